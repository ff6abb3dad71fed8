"""Reference and memory leaks: each method called many times in a loop must
keep the process's resident memory flat and leave the reference counts of
its arguments (and of None, True and False) where they were. Memory is read
from /proc/self/statm, since the binding's own allocations are invisible to
tracemalloc. The smallest heap block is 32 bytes, so a per-call leak of any
object or buffer grows resident memory by at least CALLS * 32 bytes."""
import gc
import os
import sys

import pytest

import quillmere

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")

CALLS = 100_000
LIMIT = 1_500_000  # bytes: half of CALLS * 32
PAGE = os.sysconf("SC_PAGE_SIZE")
T0 = 1_700_000_000_000


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Setup:
    def __init__(self, db):
        self.db = db
        self.props = {"name": "some text", "n": 7, "f": 0.5, "list": [1, "two", None], "map": {"k": b"v"}}
        self.a = db.upsert_node(1, "a", self.props)
        self.b = db.upsert_node(1, "b")
        for i in range(20):
            leaf = db.upsert_node(2, f"leaf{i}")
            db.upsert_edge(self.a, leaf, 1, {"i": i}, 0.5, T0)
        self.edge = db.upsert_edge(self.a, self.b, 1, self.props, 0.5, T0)
        self.key = "a"
        self.ids = [self.a, self.b, 10**9, self.a]
        self.filter = [1, 2]
        db.set_prune_policy("p", max_age_ms=10**13)


def expect(error, call):
    def run():
        try:
            call()
        except error:
            return
        raise AssertionError("no error")
    return run


CASES = {
    "upsert_node": lambda s: lambda: s.db.upsert_node(1, s.key, s.props, 0.5),
    "upsert_edge": lambda s: lambda: s.db.upsert_edge(s.a, s.b, 1, s.props, 0.5, T0, None),
    "delete_node": lambda s: lambda: s.db.delete_node(10**9),
    "delete_edge": lambda s: lambda: s.db.delete_edge(10**9),
    "invalidate_edge": lambda s: lambda: s.db.invalidate_edge(s.edge, 2**62),
    "get_node": lambda s: lambda: s.db.get_node(s.a),
    "get_node_missing": lambda s: lambda: s.db.get_node(10**9),
    "get_edge": lambda s: lambda: s.db.get_edge(s.edge),
    "get_node_by_key": lambda s: lambda: s.db.get_node_by_key(1, s.key),
    "get_edge_by_triple": lambda s: lambda: s.db.get_edge_by_triple(s.a, s.b, 1),
    "get_nodes": lambda s: lambda: s.db.get_nodes(s.ids),
    "get_edges": lambda s: lambda: s.db.get_edges(s.ids),
    "neighbors": lambda s: lambda: s.db.neighbors(s.a, "both", s.filter, None, T0 + 1, 0.5),
    "neighbors_batch": lambda s: lambda: s.db.neighbors_batch(s.ids, "outgoing", None, T0 + 1),
    "stats": lambda s: s.db.stats,
    "sync": lambda s: s.db.sync,
    "flush_nothing": lambda s: s.db.flush,
    "list_prune_policies": lambda s: s.db.list_prune_policies,
    "remove_prune_policy": lambda s: lambda: s.db.remove_prune_policy(s.key),
    "prune_nothing": lambda s: lambda: s.db.prune(max_age_ms=10**13, max_weight=0.5, type_id=1),
    "type_error": lambda s: expect(TypeError, lambda: s.db.get_nodes([s.a, "x"])),
    "overflow_error": lambda s: expect(OverflowError, lambda: s.db.upsert_node(-1, s.key)),
    "value_error": lambda s: expect(ValueError, lambda: s.db.neighbors(s.a, s.key)),
    "props_error": lambda s: expect(TypeError, lambda: s.db.upsert_node(1, s.key, {"t": (1,)})),
    "engine_error": lambda s: expect(quillmere.QuillmereError, lambda: s.db.neighbors(s.a, decay_lambda=-1.0)),
}
SLOW_CASES = {  # each call writes a file; fewer calls, checked by reference counts
    "set_prune_policy": lambda s: lambda: s.db.set_prune_policy("p", max_age_ms=10**13, max_weight=0.5),
    "flush": lambda s: lambda: (s.db.upsert_node(1, s.key, s.props), s.db.flush()),
}


def watched(setup):
    return [None, True, False, setup.props, setup.key, setup.ids, setup.filter, setup.props["name"]]


def run_loop(call, calls):
    for _ in range(calls):
        call()


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("leaks") / "db")
    db = quillmere.Quillmere.open(path, edge_uniqueness=True)
    yield Setup(db)
    db.close()


@pytest.mark.parametrize("name", CASES)
def test_memory_stays_flat(setup, name):
    call = CASES[name](setup)
    run_loop(call, CALLS // 5)  # reach the steady state first
    gc.collect()
    objects = watched(setup)
    counts = [sys.getrefcount(o) for o in objects]
    before = resident_bytes()
    run_loop(call, CALLS)
    gc.collect()
    growth = resident_bytes() - before
    assert growth < LIMIT, f"{name}: resident memory grew by {growth} bytes over {CALLS} calls"
    drift = [sys.getrefcount(o) - c for o, c in zip(objects, counts)]
    assert all(abs(d) < CALLS // 10 for d in drift), f"{name}: reference counts drifted by {drift}"


@pytest.mark.parametrize("name", SLOW_CASES)
def test_references_stay_balanced_for_file_writing_methods(setup, name):
    call = SLOW_CASES[name](setup)
    run_loop(call, 5)
    objects = watched(setup)
    counts = [sys.getrefcount(o) for o in objects]
    run_loop(call, 40)
    drift = [sys.getrefcount(o) - c for o, c in zip(objects, counts)]
    assert all(abs(d) < 4 for d in drift), f"{name}: reference counts drifted by {drift}"
