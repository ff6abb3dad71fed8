"""The comparison benchmark's answer checks, on a small graph, for the peers
that are installed (the benchmark's requirements are not the tests')."""
import os
import sys

import pytest

np = pytest.importorskip("numpy")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))

import bench_peers  # noqa: E402

PEERS = [name for name in bench_peers.PEERS if bench_peers.importable(name)]


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    """The small graph, loaded into quillmere and every installed peer."""
    graph = bench_peers.small_graph()
    root = tmp_path_factory.mktemp("peers")
    systems = {}
    for name in ["quillmere"] + PEERS:
        systems[name] = bench_peers.CLASSES[name].bulk(graph, str(root / name))
    yield graph, systems
    for system in systems.values():
        system.close()


def test_our_answers_match_the_graph(loaded):
    graph, systems = loaded
    bench_peers.check_ours(systems["quillmere"], graph, graph.query_nodes(40))


@pytest.mark.parametrize("peer", PEERS)
def test_peer_answers_match_ours(loaded, peer):
    graph, systems = loaded
    report = bench_peers.cross_check(systems["quillmere"], systems[peer], graph, graph.query_nodes(40))
    assert "two-hop" in report and "top-k" in report
    for op in ("PageRank", "PageRank, one thread"):
        if op in report:
            assert report[op] >= bench_peers.MIN_OVERLAP


def test_pagerank_answers_are_near_the_exact_vector(loaded):
    """Every system's PageRank, at the shared stopping rule, is within a small
    L1 distance of the exact vector (which is itself a distribution)."""
    graph, systems = loaded
    exact = graph.exact_pagerank()
    assert abs(exact.sum() - 1.0) < 1e-9 and exact[graph.seed] == exact.max()
    errors = bench_peers.pagerank_errors(systems, graph)
    assert "quillmere" in errors
    assert all(error < 1e-6 for error in errors.values()), errors


class Lying:
    """A peer whose answers are right except for one query kind."""

    def __init__(self, honest, op, twist):
        self.name = "liar"
        self.arg = honest.arg
        self.ops = dict(honest.ops)
        call, answer = self.ops[op]
        self.ops[op] = (call, lambda raw: twist(answer(raw)))


@pytest.mark.parametrize("op, twist", [
    ("neighbours", lambda pairs: pairs + [(10**9, 1.0)]),
    ("neighbours", lambda pairs: [(n, w / 2) for n, w in pairs]),
    ("two-hop", lambda nodes: nodes[1:] if nodes else [10**9]),
    ("two-hop", lambda nodes: sorted(nodes + nodes[:1]) if nodes else [10**9]),  # a node twice
    ("top-k", lambda w: w[:-1] + (w[-1] / 2,) if w else (1.0,)),
    ("get by key", lambda i: i + 1),
    ("get by id", lambda record: (record[0] + "x",) + record[1:]),
    ("get by id", lambda record: record[:2] + ({"extra": 1},)),
])
def test_a_wrong_answer_is_caught(loaded, op, twist):
    graph, systems = loaded
    liar = Lying(systems["quillmere"], op, twist)
    with pytest.raises(bench_peers.Mismatch, match=op):
        bench_peers.cross_check(systems["quillmere"], liar, graph, graph.query_nodes(40))


def test_a_pagerank_far_from_ours_is_caught(loaded):
    graph, systems = loaded
    liar = Lying(systems["quillmere"], "PageRank", lambda top: [i + 1000 for i in top])
    with pytest.raises(bench_peers.Mismatch, match="PageRank"):
        bench_peers.cross_check(systems["quillmere"], liar, graph, graph.query_nodes(5))


@pytest.mark.parametrize("system", ["quillmere"] + PEERS)
def test_single_calls_and_reopen_run(tmp_path, monkeypatch, system):
    monkeypatch.setattr(bench_peers, "SINGLE_BUDGET", 0.05)
    graph = bench_peers.small_graph()
    cls = bench_peers.CLASSES[system]
    for durable in (False, True) if system in bench_peers.DURABLE else (False,):
        rates = bench_peers.single_rates({system: cls}, graph, str(tmp_path / f"single-{durable}"), durable)
        node_rate, node_calls, edge_rate, edge_calls = rates[system]
        assert node_rate > 0 and node_calls > 0 and edge_rate > 0 and edge_calls > 0
    if system in bench_peers.PERSISTENT:
        path = str(tmp_path / "bulk")
        cls.bulk(graph, path).close()
        assert bench_peers.reopen_seconds(cls, path, graph) > 0


def test_durable_single_calls_take_turns_in_slices(tmp_path):
    classes = {system: bench_peers.CLASSES[system] for system in ("quillmere", "sqlite3")}
    rates = bench_peers.sliced_single_rates(classes, bench_peers.small_graph(), str(tmp_path), slice_seconds=0.01,
                                            budget=0.04)
    for system, (node_rates, node_calls, edge_rates, edge_calls) in rates.items():
        assert len(node_rates) == len(edge_rates) == 4, system  # one slice a round
        assert all(rate is None or rate > 0 for rate in node_rates + edge_rates) and node_rates[0] > 0
        assert node_calls > 0 and edge_calls > 0


# system -> (how its single-call store reports its sync setting, the setting
# by default, the setting when durable per call).
SYNC_SETTINGS = {
    "quillmere": (lambda db: db.stats().wal_sync_mode, "group-commit", "immediate"),
    "sqlite3": (lambda db: db.execute("PRAGMA synchronous").fetchone()[0], 1, 2),  # NORMAL, FULL
}


@pytest.mark.parametrize("system", SYNC_SETTINGS)
@pytest.mark.parametrize("durable", [False, True])
def test_durable_single_calls_sync_every_call(tmp_path, system, durable):
    graph = bench_peers.small_graph()
    nodes, sources, targets, weights = graph.subset(50)
    (add_node, _), close = bench_peers.CLASSES[system].single(nodes, sources, targets, weights, str(tmp_path),
                                                              durable)
    add_node(0)
    setting, default, synced = SYNC_SETTINGS[system]
    assert setting(close.__self__) == (synced if durable else default)
    close()


# How to call a stored system's load-time handle (from its prepared inputs),
# which must fail once the timed load has closed it.
CLOSED_CALLS = {
    "quillmere": lambda inputs: inputs[0].stats(),
    "quillmere-dicts": lambda inputs: inputs[0].stats(),
    "sqlite3": lambda inputs: inputs[0].execute("SELECT 1"),
    "kuzu": lambda inputs: inputs[1].execute("RETURN 1"),
}


@pytest.mark.parametrize("system", [s for s in CLOSED_CALLS if bench_peers.importable(s)])
def test_a_timed_load_ends_with_the_store_durable_and_closed(tmp_path, system):
    """The timed part of a bulk load closes a stored system: quillmere's
    records are then in one segment with no log to replay, sqlite3's log is
    checkpointed into its file."""
    graph = bench_peers.small_graph()
    cls = bench_peers.CLASSES[system]
    path = str(tmp_path / "load")
    inputs = cls.prepare(graph, path)
    loaded = cls.load(inputs, path, {})
    with pytest.raises(Exception):
        CLOSED_CALLS[system](inputs)
    if system == "sqlite3":
        assert not os.path.exists(os.path.join(path, cls.FILE + "-wal"))
    system_open = cls.opened(loaded, graph, path)
    try:
        if system.startswith("quillmere"):
            stats = system_open.db.stats()
            assert stats.segment_count == 1 and stats.pending_wal_bytes == 0
        assert system_open.ops["get by key"][0](bench_peers.node_key(7))[1] == bench_peers.node_key(7)
    finally:
        system_open.close()


def test_bulk_load_times_wall_and_cpu_and_the_finishing_part(tmp_path):
    loaded, wall, cpu, tails = bench_peers.bulk_load(bench_peers.Quillmere, bench_peers.small_graph(),
                                                     str(tmp_path / "db"))
    loaded.close()
    assert wall > 0 and cpu > 0
    assert list(tails) == ["flush, compaction and close"] and 0 < tails["flush, compaction and close"] <= wall


def plain(value):
    """Whether value is built of plain Python values only (no result objects
    whose fields would be read later, outside the timing)."""
    if isinstance(value, (list, tuple)):
        return all(plain(v) for v in value)
    if isinstance(value, dict):
        return all(isinstance(k, str) and plain(v) for k, v in value.items())
    return isinstance(value, (int, float, str)) or value is None


SHAPES = {  # query -> test of one answer's shape
    "get by id": lambda r: isinstance(r, tuple) and [type(v) for v in r] == [int, str, float, dict],
    "get by key": lambda r: isinstance(r, tuple) and [type(v) for v in r] == [int, str, float, dict],
    "neighbours": lambda r: isinstance(r, list) and all(
        isinstance(p, tuple) and [type(v) for v in p] == [int, float] for p in r),
    "two-hop": lambda r: isinstance(r, list) and all(type(v) is int for v in r) and len(set(r)) == len(r),
    "top-k": lambda r: isinstance(r, list) and all(
        isinstance(p, tuple) and [type(v) for v in p] == [int, float] for p in r),
    "PageRank": lambda r: isinstance(r, list) and len(r) > 0,
    "PageRank, one thread": lambda r: isinstance(r, list) and len(r) > 0,
}


@pytest.mark.parametrize("system", ["quillmere"] + PEERS)
def test_every_timed_call_answers_the_same_plain_values(loaded, system):
    graph, systems = loaded
    peer = systems[system]
    node = graph.query_nodes(1)[0]
    for op, (call, _) in peer.ops.items():
        answer = call(bench_peers.node_key(node) if op == "get by key" else peer.arg(node))
        assert plain(answer), (op, answer)
        assert SHAPES[op](answer), (op, answer)
    peer.read_all(graph)


def test_durable_rows_alternate_the_systems_in_slices(tmp_path, monkeypatch):
    monkeypatch.setattr(bench_peers, "DURABLE_SLICE", 0.02)
    monkeypatch.setattr(bench_peers, "DURABLE_BUDGET", 0.1)
    monkeypatch.setattr(bench_peers, "FSYNC_PROBE_SECONDS", 0.05)
    systems = [s for s in ("quillmere", "sqlite3", "kuzu") if bench_peers.importable(s)]
    figures, notes, spreads, fsync = bench_peers.durable_figures(systems, bench_peers.small_graph(), str(tmp_path),
                                                                 lambda text: None)
    # The disk's fsync rate, probed beside the slices, goes with the rows.
    assert fsync["before"] > 0 and fsync["after"] > 0 and fsync["seconds"] == 0.05
    assert os.listdir(tmp_path) == []
    for row in bench_peers.DURABLE_ROWS:
        for system in systems:
            assert figures[row, system] > 0 and "slices of 0.02 s" in notes[row, system]
        for system in systems[1:]:
            spread = spreads[row, system]
            assert 1 <= spread["rounds"] <= 5 and spread["low"] <= spread["median"] <= spread["high"]


def chart_report(partial):
    report = {"commit": "abc1234", "date": "2026-01-02", "machine": "the machine", "labels": bench_peers.LABELS,
              "graphs": [{"name": "g", "label": "the graph", "systems": ["quillmere", "sqlite3"],
                          "figures": {"get by id": {"quillmere": 2.0, "sqlite3": 1.0}}}]}
    if partial:
        report["partial"] = [{"rows": bench_peers.DURABLE_ROWS, "commit": "def5678", "date": "2026-02-03",
                              "machine": "another machine", "versions": "v"}]
    return report


@pytest.mark.parametrize("partial", [False, True])
def test_the_chart_names_the_machine_commit_and_date_of_its_run(partial, tmp_path, monkeypatch):
    report = chart_report(partial)
    caption = " ".join(bench_peers.chart_caption(report))
    assert "bench/bench_peers.py, commit abc1234, on 2026-01-02 (the machine," in caption
    assert ("commit def5678, on 2026-02-03, on another machine (another machine" in caption) == partial
    assert max(len(line) for line in bench_peers.chart_caption(report)) <= bench_peers.CAPTION_WIDTH
    plt = pytest.importorskip("matplotlib.pyplot")
    drawn = []
    monkeypatch.setattr(plt, "close", drawn.append)
    bench_peers.chart(report, str(tmp_path / "peers.png"))
    assert (tmp_path / "peers.png").stat().st_size > 0
    assert [" ".join(text.get_text().split()) for text in drawn[0].texts] == [caption]


def test_round_ratios_pair_each_round_and_skip_rounds_without_writes():
    spread = bench_peers.round_ratios([4.0, 6.0, None, 9.0], [2.0, 2.0, 1.0, 3.0])
    assert spread == {"median": 3.0, "low": 2.0, "high": 3.0, "q1": 2.5, "q3": 3.0, "rounds": 3}
    assert bench_peers.round_ratios([None], [1.0]) is None


def test_a_run_of_some_rows_replaces_only_those_rows_and_is_named():
    def graph(name, value):
        return {"name": name, "figures": {"kept": {"quillmere": 1.0}, "durable": {"quillmere": value}},
                "notes": {"durable": {"quillmere": "old"}}}
    report = {"graphs": [graph("a", 1.0), graph("b", 2.0)], "commit": "full"}
    report["graphs"][1]["fsync"] = {"before": 9000.0}
    partial = [{"name": "a", "figures": {"durable": {"quillmere": 5.0}}, "notes": {}, "fsync": {"before": 400.0},
                "spreads": {"durable": {"sqlite3": {"median": 1.3, "low": 1.2, "high": 1.4, "rounds": 9}}}},
               {"name": "b", "figures": {"durable": {"quillmere": 6.0}}, "notes": {}, "spreads": {}}]
    merged = bench_peers.merge_rows(report, partial, ["durable"], {"commit": "later"}, measured_with=("fsync",))
    a, b = merged["graphs"]
    # What was measured beside the rows comes from their run, or is gone.
    assert a["fsync"] == {"before": 400.0} and "fsync" not in b
    assert a["figures"] == {"kept": {"quillmere": 1.0}, "durable": {"quillmere": 5.0}} and a["notes"] == {}
    assert a["spreads"]["durable"]["sqlite3"]["rounds"] == 9 and "spreads" not in b
    assert b["figures"]["durable"] == {"quillmere": 6.0}
    assert merged["commit"] == "full" and merged["partial"] == [{"commit": "later", "rows": ["durable"]}]
    with pytest.raises(SystemExit):
        bench_peers.merge_rows(merged, partial[:1], ["durable"], {})


@pytest.mark.parametrize("ours, theirs", [(12.4, 0.48), (40.2, 0.68), (63, 20), (12, 0.0031), (1.3, 9.96),
                                          (259, 72), (3.0, 0.096)])
def test_a_small_figure_shows_the_digits_its_ratio_needs(ours, theirs):
    """The bytes printed beside a ratio give that ratio back, to its shown
    precision and the rounding of the two figures (no "0 B (0.04x)")."""
    render = bench_peers.render_figures
    shown = [float(render.shown(v, "bytes")[:-2].replace(",", "")) for v in (ours, theirs)]
    assert shown[1] > 0
    read_back = render.advantage(*shown, "cost")
    assert abs(read_back / render.advantage(ours, theirs, "cost") - 1) < 0.06, (shown, read_back)


def test_a_ratio_over_alternated_rounds_is_shown_as_a_median_and_range():
    render = bench_peers.render_figures
    spread = {"median": 1.3, "low": 1.29, "high": 1.32, "rounds": 20}
    report = {"command": "c", "seconds": 600, "versions": "v", "date": "d", "machine": "m",
              "labels": {"quillmere": "quillmere", "sqlite3": "sqlite3"}, "rows": [["durable", "calls/s", "rate"]],
              "graphs": [{"name": "g", "label": "g", "nodes": 10, "edges": 20, "systems": ["quillmere", "sqlite3"],
                          "figures": {"durable": {"quillmere": 5000.0, "sqlite3": 4000.0}}, "notes": {},
                          "spreads": {"durable": {"sqlite3": spread}}}],
              "partial": [{"rows": ["durable"], "command": "c", "commit": "abc", "date": "d2", "window": "w",
                           "seconds": 90}]}
    assert "| durable | 1.30x (1.29-1.32x) |" in render.peers_summary(report)
    assert "4k/s (1.30x median, all 1.29-1.32x over 20 rounds)" in render.peers_tables(report)
    assert 'The rows "durable" come from a later run of only those rows' in render.peers_markdown(report)
