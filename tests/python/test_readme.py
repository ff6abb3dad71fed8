"""Every Python snippet of the README runs as it stands, and every published
figure is the one its benchmark recorded."""
import pathlib
import re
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
