"""Every Python snippet of the README runs as it stands, and every published
figure is the one its benchmark recorded."""
import pathlib
import re
import struct
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SNIPPETS = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)

sys.path.insert(0, str(ROOT / "bench"))

import render_figures  # noqa: E402


@pytest.mark.parametrize("code", SNIPPETS, ids=[f"snippet{i}" for i in range(len(SNIPPETS))])
def test_readme_snippet_runs(code, capsys):
    exec(compile(code, str(README), "exec"), {})


def test_the_readme_has_its_snippets():
    assert len(SNIPPETS) >= 6


def test_published_figures_are_rendered_from_the_recorded_results():
    stale = [str(pathlib.Path(p).relative_to(ROOT)) for p in render_figures.stale()]
    assert stale == [], "figures typed by hand or results recorded without rendering: run bench/render_figures.py"


def test_the_readme_quotes_its_figures_from_rendered_blocks():
    text = README.read_text()
    for name in ("peers-summary", "performance-summary"):
        assert f"<!-- figures:begin {name} -->" in text and f"<!-- figures:end {name} -->" in text


def test_a_figure_typed_into_a_block_is_replaced_by_the_recorded_one():
    text = "before\n<!-- figures:begin results:x -->\n| f | 9.9x |\n<!-- figures:end results:x -->\nafter\n"
    recorded = {"x": {"workload": "w.", "date": "d", "machine": "m", "figures": {"f": "1.0x"}}}
    out = render_figures.fill(text, render_figures.block_renderer(None, recorded, text))
    assert "9.9x" not in out and "| f | 1.0x |" in out
    assert out.startswith("before\n<!-- figures:begin results:x -->\n") and out.endswith("-->\nafter\n")


def test_an_unknown_block_is_refused():
    text = "<!-- figures:begin typed -->\n<!-- figures:end typed -->\n"
    with pytest.raises(ValueError, match="typed"):
        render_figures.fill(text, render_figures.block_renderer(None, {}, text))


def test_peer_ratios_read_as_quillmere_better_above_one():
    report = {"date": "d", "machine": "m", "labels": {"quillmere": "quillmere", "igraph": "igraph"},
              "rows": [["calls", "calls/s", "rate"], ["memory", "bytes", "cost"]],
              "graphs": [{"name": "g", "label": "g", "nodes": 10, "edges": 20, "systems": ["quillmere", "igraph"],
                          "figures": {"calls": {"quillmere": 3.0, "igraph": 1.0},
                                      "memory": {"quillmere": 10.0, "igraph": 40.0}}, "notes": {}}]}
    table = render_figures.peers_summary(report)
    assert "| calls | 3.00x |" in table and "| memory | 4.00x |" in table
    # docs/peers.md reads its ratios the same way, and a plain row has none.
    report["rows"].append(["error", "L1", "plain"])
    report["graphs"][0]["figures"]["error"] = {"quillmere": 1e-9, "igraph": 1e-12}
    tables = render_figures.peers_tables(report)
    assert "(3.00x)" in tables and "(4.00x)" in tables and "| 1.0e-12 |" in tables
    assert "error" not in render_figures.peers_summary(report)


def test_the_readme_table_names_figures_its_benchmarks_record():
    recorded = render_figures.results.load()
    missing = [(name, label) for name, label in render_figures.SUMMARY
               if name in recorded and label not in recorded[name]["figures"]]
    assert missing == []


@pytest.mark.parametrize("recorded, expected", [
    ({"x": {"workload": "w.", "date": "d", "machine": "m", "figures": {"f": "1.0x"}}}, ""),
    ({"x": {"workload": "w.", "date": "d", "machine": "m", "figures": {"f": "1.0x"}},
      "y": {"workload": "v.", "date": "d", "machine": "m", "figures": {"g": "2.0x"}}}, "## Other recorded figures"),
])
def test_other_figures_get_a_section_only_when_some_benchmark_has_no_block(recorded, expected):
    text = ("<!-- figures:begin results:x -->\n<!-- figures:end results:x -->\n"
            "<!-- figures:begin results:other -->\n<!-- figures:end results:other -->\n")
    out = render_figures.fill(text, render_figures.block_renderer(None, recorded, text))
    other = out.split("<!-- figures:begin results:other -->\n", 1)[1].split("<!-- figures:end results:other -->")[0]
    assert other.startswith(expected) and ("| g | 2.0x |" in other) == bool(expected)
    assert "None." not in other


def entry(machine="m", **run):
    return dict({"workload": "w.", "date": "d", "machine": machine, "figures": {"f": "1.0x"}}, **run)


@pytest.mark.parametrize("run, names", [
    ({"commit": "abc1234", "exported": True, "changed": [], "build": "Release"},
     "Release build, commit abc1234 (the module built from an export of it)"),
    ({"commit": "abc1234", "changed": ["src/x.cc"]}, "commit abc1234, with changes to src/x.cc not in it"),
    ({}, "commit not recorded"),
    ({"commit": None}, "commit not recorded"),
])
def test_every_results_block_names_its_commit_and_machine(run, names):
    block = render_figures.results_block("x", entry("the machine", **run))
    assert names in block and "the machine" in block


def test_the_summary_table_names_the_run_of_every_row():
    label = render_figures.SUMMARY[0][1], render_figures.SUMMARY[-1][1]
    first, last = render_figures.SUMMARY[0][0], render_figures.SUMMARY[-1][0]
    one = {first: entry("m1", commit="aaa", figures={label[0]: "1/s"}),
           last: entry("m1", figures={label[1]: "2/s"})}
    table = render_figures.performance_summary(one)
    assert "one machine (m1)" in table and "machine A" not in table
    assert "commit aaa" in table and "commit not recorded" in table
    two = dict(one, **{last: entry("m2", commit="bbb", figures={label[1]: "2/s"})})
    table = render_figures.performance_summary(two)
    assert "A, m1" in table and "B, m2" in table
    row = {line.split(" | ")[0][2:]: line for line in table.splitlines() if line.startswith("| ")}
    assert "commit aaa" in row[label[0]] and row[label[0]].endswith("machine A |")
    assert "commit bbb" in row[label[1]] and row[label[1]].endswith("machine B |")


def peers_report(partial=False, fsync=True):
    rows = ["single ingest, nodes", "single ingest, edges", "bulk ingest (dict batches)", "bulk ingest"]
    durable = list(render_figures.DURABLE_ROWS)
    graph = {"name": "g", "label": "the graph", "nodes": 10, "edges": 20, "systems": ["quillmere", "kuzu"],
             "figures": dict({row: {"quillmere": 1000.0} for row in rows},
                             **{row: {"quillmere": 500.0, "kuzu": 100.0} for row in durable}),
             "notes": {}}
    if fsync:
        graph["fsync"] = {"before": 480.4, "after": 512.0, "seconds": 1.0, "bytes": 64}
    report = {"command": "c", "commit": "full", "date": "d", "machine": "m1", "seconds": 600, "versions": "v",
              "batch": 100000, "labels": {"quillmere": "quillmere", "kuzu": "Kùzu"},
              "rows": [[row, "calls/s", "rate"] for row in rows + durable], "graphs": [graph]}
    if partial:
        report["partial"] = [{"rows": durable, "command": "c --only durable", "commit": "later", "date": "d2",
                              "window": "w", "seconds": 90, "machine": "m2"}]
    return report


@pytest.mark.parametrize("partial", [False, True])
def test_peer_renderings_name_the_commit_and_machine_of_every_row(partial):
    report = peers_report(partial)
    for text in (render_figures.peers_summary(report), render_figures.batches_block(report),
                 render_figures.peers_markdown(report)):
        assert "commit full" in text and "m1" in text
        assert ("commit later" in text and "m2" in text) == partial
    assert "in one run of" in render_figures.batches_block(report) or partial


@pytest.mark.parametrize("fsync, says", [(True, "480 fsyncs/s before, 512 after"),
                                         (False, "did not record the disk's fsync rate")])
def test_the_durable_rows_say_they_depend_on_the_disk_and_its_fsync_rate(fsync, says):
    report = peers_report(fsync=fsync)
    summary = render_figures.peers_summary(report)
    assert "depend on the disk" in summary and says in summary
    durable_lines = [line for line in summary.splitlines() if line.startswith("| single ingest, nodes, durable")]
    assert len(durable_lines) == 1 and "depend on the disk" in durable_lines[0]
    markdown = render_figures.peers_markdown(report)
    assert "depend on the disk" in markdown
    assert ("480 fsyncs/s" if fsync else "fsync rate not recorded") in markdown


FLUSH_LIMITS_PROBES = {"before": [300.0, 4000.0, 560.0], "after": [270.0, 5500.0, 900.0], "seconds": 1.0, "bytes": 64}


@pytest.mark.parametrize("fsync, says", [
    (FLUSH_LIMITS_PROBES, "for 1 s just before the rewrite loops and just after): 300-4,000 (median 560) fsyncs/s "
                          "before, 270-5,500 (median 900) after, over 3 runs."),
    (None, "The run that made them did not record the disk's fsync rate."),
])
def test_the_flush_limits_block_says_its_rewrite_rates_depend_on_the_disk(fsync, says):
    bound = render_figures.FSYNC_BOUND["bench_flush_limits"][0]
    figures = dict({label: "1 → 2 (2.00x)" for label in bound}, **{"one node rewritten: flushes": "0 → 2 (–)"})
    block = render_figures.results_block("bench_flush_limits", entry(figures=figures, **({"fsync": fsync} if fsync
                                                                                         else {})))
    assert "write rates depend on the disk's fsync rate: every flush writes and syncs a segment, 23 fsyncs" in block
    assert says in block
    marked = [line for line in block.splitlines() if "(depends on the disk: see under the table)" in line]
    assert [line.split(" (depends")[0][2:] for line in marked] == list(bound)
    # A benchmark that waits for no fsync says nothing of the disk.
    assert "fsync" not in render_figures.results_block("bench_python", entry(figures=figures, fsync=fsync))


def test_the_disk_bound_figures_are_ones_their_benchmarks_record():
    recorded = render_figures.results.load()
    for name, (labels, _, _) in render_figures.FSYNC_BOUND.items():
        assert name in recorded and set(labels) <= set(recorded[name]["figures"])


def test_the_batches_block_quotes_the_rates_of_one_run():
    block = render_figures.batches_block(peers_report())
    assert "| the graph | 1,000/s, 1,000/s | 500/s, 500/s | 1,000/s | 1,000/s |" in block
    assert "batches of 100,000" in block


def test_a_recorded_entry_names_the_commit_measured(tmp_path, monkeypatch):
    # Also when the benchmark never loaded the module.
    monkeypatch.delitem(sys.modules, "quillmere", raising=False)
    path = str(tmp_path / "results.json")
    render_figures.results.record("x", "w.", {"f": "1.0x"}, path=path)
    recorded = render_figures.results.load(path)["x"]
    assert recorded["commit"] and isinstance(recorded["changed"], list)
    assert "commit not recorded" not in render_figures.results_block("x", recorded)


# ---- the README's error messages and limits ---------------------------------------------


def readme_section(title):
    """The text under the README's heading `### title`, up to the next heading."""
    return README.read_text().split(f"\n### {title}\n", 1)[1].split("\n#", 1)[0]


def code_span(cell):
    """The text of a table cell that is one code span: `x`, or `` x `` when x holds backticks."""
    return cell[3:-3] if cell.startswith("`` ") else cell[1:-1]


def error_table():
    """{message: where it comes from} of the README's table of error messages."""
    rows = {}
    for line in readme_section("Error messages").splitlines():
        if line.startswith("| `"):
            message, _, where = [cell.strip() for cell in line.strip().strip("|").split(" | ")]
            rows[code_span(message)] = where
    return rows


def nested(depth, bottom):
    """`depth` lists one inside the other around `bottom` (an empty list is one more)."""
    for _ in range(depth):
        bottom = [bottom]
    return bottom


import quillmere  # noqa: E402

# Every message of the README's table, each with calls that raise it: (the
# argument the message names, None when it names none; the call on an open
# database and a path where none is).
ERROR_TRIGGERS = {
    "TypeError: 'int' object cannot be converted to 'PyString'": [
        ("key", lambda db, path: db.upsert_node(1, 5)),
        ("prop_key", lambda db, path: db.find_nodes(1, 5, 1)),
        ("path", lambda db, path: quillmere.Quillmere.open(5)),
        (None, lambda db, path: db.batch_upsert_nodes([{"type_id": 1, "key": 5}])),
        (None, lambda db, path: db.graph_patch({"upsert_nodes": [{"type_id": 1, "key": 5}]})),
        (None, lambda db, path: db.upsert_node(1, "k", {5: 1})),
        (None, lambda db, path: quillmere.Quillmere.open(path, wal_sync_mode=5)),
    ],
    "TypeError: 'list' object cannot be converted to 'PyDict'": [
        ("props", lambda db, path: db.upsert_node(1, "k", [1])),
        ("patch", lambda db, path: db.graph_patch([1])),
        (None, lambda db, path: db.batch_upsert_nodes([[1]])),
        (None, lambda db, path: db.graph_patch({"upsert_edges": [[1]]})),
        (None, lambda db, path: db.batch_upsert_edges([{"from_id": 1, "to_id": 1, "type_id": 1, "props": [1]}])),
    ],
    "TypeError: 'tuple' object cannot be converted to 'PyList'": [
        ("nodes", lambda db, path: db.batch_upsert_nodes(({"type_id": 1, "key": "k"},))),
        ("edges", lambda db, path: db.batch_upsert_edges(())),
        (None, lambda db, path: db.graph_patch({"upsert_nodes": ()})),
    ],
    "TypeError: 'int' object cannot be converted to 'PyBool'": [
        ("include_weights", lambda db, path: db.export_adjacency(include_weights=1)),
        ("force", lambda db, path: db.close(force=1)),
        (None, lambda db, path: quillmere.Quillmere.open(path, edge_uniqueness=1)),
        (None, lambda db, path: quillmere.Quillmere.open(path, create_if_missing=1)),
    ],
    "TypeError: 'bytearray' object cannot be converted to 'PyBytes'": [
        ("buffer", lambda db, path: db.batch_upsert_nodes_binary(bytearray(4))),
        ("buffer", lambda db, path: db.batch_upsert_edges_binary(bytearray(4))),
    ],
    "TypeError: 'int' object cannot be converted to 'Sequence'": [
        ("ids", lambda db, path: db.get_nodes(1)),
        ("node_ids", lambda db, path: db.neighbors_batch(1)),
        ("seed_node_ids", lambda db, path: db.personalized_pagerank(1)),
        ("type_filter", lambda db, path: db.neighbors(1, type_filter=1)),
        ("edge_type_filter", lambda db, path: db.export_adjacency(edge_type_filter=1)),
    ],
    "TypeError: Can't extract `str` to `Vec`": [
        ("ids", lambda db, path: db.get_edges("12")),
        ("node_ids", lambda db, path: db.neighbors_batch("12")),
        ("seed_node_ids", lambda db, path: db.personalized_pagerank("12")),
        ("type_filter", lambda db, path: db.neighbors(1, type_filter="12")),
        ("edge_type_filter", lambda db, path: db.extract_subgraph(1, edge_type_filter="12")),
        (None, lambda db, path: db.graph_patch({"delete_node_ids": "12"})),
        (None, lambda db, path: db.graph_patch({"delete_edge_ids": "12"})),
    ],
    "OverflowError: out of range integral type conversion attempted": [
        (None, lambda db, path: db.upsert_node(2**32, "k")),
        (None, lambda db, path: db.upsert_node(-1, "k")),
        (None, lambda db, path: db.batch_upsert_nodes([{"type_id": 2**32, "key": "k"}])),
        (None, lambda db, path: db.neighbors(1, type_filter=[2**32])),
        (None, lambda db, path: db.extract_subgraph(1, max_depth=2**32)),
        (None, lambda db, path: db.personalized_pagerank([1], max_iterations=-1)),
        (None, lambda db, path: quillmere.Quillmere.open(path, compact_after_n_flushes=2**32)),
    ],
    "OverflowError: can't convert negative int to unsigned": [
        (None, lambda db, path: db.get_node(-1)),
        (None, lambda db, path: db.get_nodes([-1])),
        (None, lambda db, path: db.batch_upsert_edges([{"from_id": -1, "to_id": 1, "type_id": 1}])),
        (None, lambda db, path: db.graph_patch({"invalidate_edges": [{"edge_id": -1, "valid_to": 0}]})),
        (None, lambda db, path: db.top_k_neighbors(1, -1)),
        (None, lambda db, path: db.nodes_by_type_paged(1, limit=-1)),
        (None, lambda db, path: quillmere.Quillmere.open(path, memtable_flush_threshold=-1)),
        (None, lambda db, path: quillmere.Quillmere.open(path, memtable_hard_cap_bytes=-1)),
    ],
    "OverflowError: int too big to convert": [
        (None, lambda db, path: db.get_node(2**64)),
        (None, lambda db, path: db.upsert_edge(2**64, 1, 1)),
        (None, lambda db, path: db.top_k_neighbors(1, 2**64)),
    ],
    "OverflowError: Python int too large to convert to C long": [
        (None, lambda db, path: db.neighbors(1, at_epoch=2**63)),
        (None, lambda db, path: db.upsert_edge(1, 1, 1, valid_from=-2**63 - 1)),
        (None, lambda db, path: db.batch_upsert_edges([{"from_id": 1, "to_id": 1, "type_id": 1, "valid_to": 2**63}])),
        (None, lambda db, path: db.upsert_node(2**63, "k")),
    ],
    "TypeError: must be real number, not str": [
        ("weight", lambda db, path: db.upsert_node(1, "k", weight="1")),
        ("decay_lambda", lambda db, path: db.neighbors(1, decay_lambda="1")),
        ("max_weight", lambda db, path: db.prune(max_weight="1")),
        (None, lambda db, path: db.batch_upsert_nodes([{"type_id": 1, "key": "k", "weight": "1"}])),
    ],
}


def test_the_error_table_lists_the_messages_that_name_no_type_or_argument():
    assert sorted(error_table()) == sorted(ERROR_TRIGGERS)


@pytest.mark.parametrize("message", sorted(ERROR_TRIGGERS))
def test_each_tabled_error_message_is_the_one_raised(message, tmp_path):
    where = error_table()[message]
    kind, text = message.split(": ", 1)
    with quillmere.Quillmere.open(str(tmp_path / "db")) as db:
        for argument, call in ERROR_TRIGGERS[message]:
            with pytest.raises(Exception) as raised:
                call(db, str(tmp_path / "other"))
            named = f"argument '{argument}': " if argument else ""
            assert (type(raised.value).__name__, str(raised.value)) == (kind, named + text)
            # The table names every argument whose message names it.
            assert argument is None or f"`{argument}`" in where
        assert db.count_nodes_by_type(1) == 0 and db.count_edges_by_type(1) == 0
    assert not (tmp_path / "other").exists()


# The README's limits, each with a case at it and one past it: (the case, the
# call that writes or reads it, the error one step past raises: its type and
# the start of its message).
MIB = 1 << 20


def put(value):
    return lambda db: db.upsert_node(1, "k", {"p": value})


def binary_node(props_text):
    key = b"k"
    return (struct.pack("<I", 1) + struct.pack("<IfH", 1, 1.0, len(key)) + key
            + struct.pack("<I", len(props_text)) + props_text)


def binary_edge(props_text):
    return struct.pack("<I", 1) + struct.pack("<QQIfqqI", 1, 2, 1, 1.0, 0, 0, len(props_text)) + props_text


def json_nesting(depth, data):
    return ('{"p":' + "[" * depth + ("1" if data else "") + "]" * depth + "}").encode()


LIMITS = {
    "key of 65,535 bytes": (lambda db: db.upsert_node(1, "k" * 65_535), lambda db: db.upsert_node(1, "k" * 65_536),
                            "QuillmereError", "serialization error: string too long: 65536 bytes (max 65535)"),
    "record of 64 MiB": (put(b"x" * (64 * MIB - 100)), put(b"x" * 64 * MIB),
                         "QuillmereError", "serialization error: "),
    "1,022 lists with data": (put(nested(1_022, 1)), put(nested(1_023, 1)),
                              "RecursionError", "maximum nesting depth exceeded while converting a property value"),
    "1,023 lists, the innermost empty": (put(nested(1_022, [])), put(nested(1_023, [])), "RecursionError",
                                         "maximum nesting depth exceeded while converting a property value"),
    "find_nodes, one more": (lambda db: db.find_nodes(1, "p", nested(1_023, 1)),
                             lambda db: db.find_nodes(1, "p", nested(1_024, 1)),
                             "RecursionError", "maximum nesting depth exceeded while converting a property value"),
    "binary nodes, 1,022 lists with data": (
        lambda db: db.batch_upsert_nodes_binary(binary_node(json_nesting(1_022, True))),
        lambda db: db.batch_upsert_nodes_binary(binary_node(json_nesting(1_023, True))),
        "ValueError", "Invalid JSON in node props: recursion limit exceeded at line 1 column "),
    "binary edges, 1,023 lists, the innermost empty": (
        lambda db: db.batch_upsert_edges_binary(binary_edge(json_nesting(1_023, False))),
        lambda db: db.batch_upsert_edges_binary(binary_edge(json_nesting(1_024, False))),
        "ValueError", "Invalid JSON in edge props: recursion limit exceeded at line 1 column "),
    "ints past 64 bits as floats": (put(2**64), put(10**400), "TypeError", "Unsupported property value type: int"),
}


@pytest.mark.parametrize("limit", LIMITS)
def test_the_readme_limits_hold(limit, tmp_path):
    at, past, kind, message = LIMITS[limit]
    with quillmere.Quillmere.open(str(tmp_path / "db"), memtable_flush_threshold=0, memtable_hard_cap_bytes=0) as db:
        at(db)
        written = db.stats().pending_wal_bytes
        with pytest.raises(Exception) as raised:
            past(db)
        assert type(raised.value).__name__ == kind and str(raised.value).startswith(message)
        assert db.stats().pending_wal_bytes == written  # nothing written


def test_the_readme_says_which_nesting_error_each_kind_of_batch_raises():
    good_to_know = " ".join(readme_section("Good to know").split())
    assert "Deeper raises `RecursionError` (\"maximum nesting depth exceeded while converting a property value\")" \
        in good_to_know
    assert "A packed binary batch (`batch_upsert_nodes_binary`, `batch_upsert_edges_binary`)" in good_to_know
    assert "raises `ValueError` (\"Invalid JSON in node props: recursion limit exceeded" in good_to_know


def test_an_int_past_64_bits_reads_back_as_a_float(tmp_path):
    with quillmere.Quillmere.open(str(tmp_path / "db")) as db:
        for value in (2**63, 2**64, -2**63 - 1):
            node = db.upsert_node(1, str(value), {"v": value})
            assert db.get_node(node).props["v"] == float(value) and type(db.get_node(node).props["v"]) is float
        assert db.get_node(db.upsert_node(1, "w", weight=0.1)).weight == 0.10000000149011612
