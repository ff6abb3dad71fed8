"""The comparison benchmark's answer checks, on a small graph, for the peers
that are installed (the benchmark's requirements are not the tests')."""
import os
import sys

import pytest

np = pytest.importorskip("numpy")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))

import bench_peers  # noqa: E402
import common  # noqa: E402

PEERS = [name for name in bench_peers.PEERS if bench_peers.importable(name)]


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    """The small graph, loaded into quillmere and every installed peer."""
    graph = bench_peers.small_graph()
    root = tmp_path_factory.mktemp("peers")
    systems = {}
    for name in ["quillmere"] + PEERS:
        systems[name] = bench_peers.CLASSES[name].bulk(graph, str(root / name), common.Clock())
        systems[name].settle()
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
    if "PageRank" in report:
        assert report["PageRank"] >= bench_peers.MIN_OVERLAP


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
    ("two-hop", lambda s: set(list(s)[1:]) if s else {10**9}),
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
    node_rate, node_calls, edge_rate, edge_calls = bench_peers.single_rates(cls, graph, str(tmp_path / "single"))
    assert node_rate > 0 and node_calls > 0 and edge_calls > 0
    if system in bench_peers.PERSISTENT:
        path = str(tmp_path / "bulk")
        cls.bulk(graph, path, common.Clock()).close()
        assert bench_peers.reopen_seconds(cls, path, graph) > 0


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
    "two-hop": lambda r: isinstance(r, list) and all(type(v) is int for v in r),
    "top-k": lambda r: isinstance(r, list) and all(
        isinstance(p, tuple) and [type(v) for v in p] == [int, float] for p in r),
    "PageRank": lambda r: isinstance(r, list) and len(r) > 0,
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
