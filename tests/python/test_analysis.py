import math
import random
import struct

import pytest

import quillmere

INVALID_DIRECTION = r"^Invalid direction '{}'\. Must be 'outgoing', 'incoming', or 'both'\.$"
DAMPING_ERROR = r"^invalid operation: damping_factor must be in \(0\.0, 1\.0\)$"


def ids_of(records):
    return [r.id for r in records]


# ---- extract_subgraph --------------------------------------------------------------------


@pytest.fixture
def chain(db):
    """a -> b -> c -> d (edge type 1), a -> d (type 2), valid from time 1000."""
    a, b, c, d = (db.upsert_node(1, k) for k in "abcd")
    edges = [db.upsert_edge(f, t, k, valid_from=1_000) for f, t, k in [(a, b, 1), (b, c, 1), (c, d, 1), (a, d, 2)]]
    return (a, b, c, d), edges


def test_subgraph_walks_level_by_level(db, chain):
    (a, b, c, d), (ab, bc, cd, ad) = chain
    g = db.extract_subgraph(a)
    assert type(g) is quillmere.PySubgraph and repr(g) == "Subgraph(nodes=4, edges=3)"
    assert ids_of(g.nodes) == [a, b, d, c] and ids_of(g.edges) == [ab, ad, bc]
    assert type(g.nodes[0]) is quillmere.PyNodeRecord and type(g.edges[0]) is quillmere.PyEdgeRecord
    assert ids_of(db.extract_subgraph(a, 0).nodes) == [a] and db.extract_subgraph(a, 0).edges == []
    assert ids_of(db.extract_subgraph(a, max_depth=1, edge_type_filter=[1]).nodes) == [a, b]
    assert ids_of(db.extract_subgraph(a, 5, "outgoing", []).nodes) == [a]
    back = db.extract_subgraph(d, 1, "incoming")
    assert ids_of(back.nodes) == [d, c, a]
    assert [(e.from_id, e.to_id) for e in back.edges] == [(c, d), (a, d)]
    db.flush()
    assert ids_of(db.extract_subgraph(b, 1, direction="both").nodes) == [b, c, a]


def test_subgraph_skips_what_is_gone_hidden_or_not_valid(db, chain):
    (a, b, c, d), (ab, bc, cd, ad) = chain
    db.invalidate_edge(ab, 2_000)
    assert ids_of(db.extract_subgraph(a, 3).nodes) == [a, d]
    assert ids_of(db.extract_subgraph(a, 3, at_epoch=1_500).nodes) == [a, b, d, c]
    db.delete_node(d)
    assert ids_of(db.extract_subgraph(a, 3, at_epoch=1_500).edges) == [ab, bc]
    db.upsert_node(1, "c", weight=0.1)
    db.set_prune_policy("light", max_weight=0.5)
    assert ids_of(db.extract_subgraph(a, 3, at_epoch=1_500).nodes) == [a, b]
    for start in (c, d, 10**9):
        g = db.extract_subgraph(start, 3, "both")
        assert g.nodes == [] and g.edges == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_depth": None}, TypeError, r"^argument 'max_depth': "),
    ({"max_depth": -1}, OverflowError, None),
    ({"max_depth": 2**32}, OverflowError, None),
    ({"direction": "Both"}, ValueError, INVALID_DIRECTION.format("Both")),
    ({"direction": None}, TypeError, r"^argument 'direction': "),
    ({"edge_type_filter": "1"}, TypeError, r"^argument 'edge_type_filter': Can't extract `str` to `Vec`$"),
    ({"at_epoch": 1.0}, TypeError, r"^argument 'at_epoch': "),
])
def test_subgraph_argument_errors(db, kwargs, error, message):
    with pytest.raises(error, match=message):
        db.extract_subgraph(1, **kwargs)


def test_subgraph_checks_direction_before_the_database(db):
    db.close()
    with pytest.raises(ValueError, match=INVALID_DIRECTION.format("up")):
        db.extract_subgraph(1, direction="up")
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        db.extract_subgraph(1)


# ---- personalized_pagerank ----------------------------------------------------------------


def reference_pagerank(edges, seeds, damping, rounds):
    """The walk written out: edges are (from, to, weight) valid now between live nodes."""
    out = {}
    for f, t, w in edges:
        out.setdefault(f, []).append((t, w))
    reached, frontier = set(seeds), list(seeds)
    while frontier:
        nxt = []
        for u in frontier:
            for t, _ in out.get(u, []):
                if t not in reached:
                    reached.add(t)
                    nxt.append(t)
        frontier = nxt
    s = len(seeds)
    v = {n: (1.0 / s if n in seeds else 0.0) for n in reached}
    for _ in range(rounds):
        new = dict.fromkeys(reached, 0.0)
        dangling = 0.0
        for n, score in v.items():
            row = out.get(n, [])
            total = math.fsum(w for _, w in row)
            if not row or not (0.0 < total < math.inf):
                dangling += score
                continue
            for t, w in row:
                new[t] += damping * score * (w / total)
        for n in seeds:
            new[n] += (1.0 - damping) / s + damping * dangling / s
        v = new
    return {n: x for n, x in v.items() if x > 0.0}


def as_f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_pagerank_matches_a_reference_on_a_random_graph(db):
    rng = random.Random(7)
    nodes = [db.upsert_node(1, f"n{i}") for i in range(120)]
    edges = []
    for i in range(700):
        f, t = rng.choice(nodes), rng.choice(nodes)
        w = rng.choice([0.0, rng.uniform(0.05, 4.0), rng.uniform(0.05, 4.0)])
        db.upsert_edge(f, t, 1 + i % 2, weight=w)
        edges.append((f, t, as_f32(w)))
        if i == 350:
            db.flush()
    gone = nodes[5]
    db.delete_node(gone)
    live = [(f, t, w) for f, t, w in edges if gone not in (f, t)]
    seeds = [nodes[0], nodes[17], nodes[60]]
    result = db.personalized_pagerank(seeds + [gone, nodes[0]], max_iterations=50, epsilon=-1.0)
    assert result.iterations == 50 and result.converged is False
    want = reference_pagerank(live, seeds, 0.85, 50)
    assert len(want) > 50 and set(result.node_ids) == set(want)
    for node, score in zip(result.node_ids, result.scores):
        assert abs(score - want[node]) <= 1e-12
    pairs = list(zip(result.scores, result.node_ids))
    assert pairs == sorted(pairs, key=lambda p: (-p[0], p[1]))


def test_pagerank_defaults_and_result_shape(db):
    a, b, c = (db.upsert_node(1, k) for k in "abc")
    db.upsert_edge(a, b, 1, weight=1.0)
    db.upsert_edge(a, c, 1, weight=3.0)
    r = db.personalized_pagerank([a])
    assert type(r) is quillmere.PyPprResult
    assert r.node_ids == [a, c, b] and len(r.scores) == 3
    # Mass comes back through the dangling targets slowly: the default 20 rounds end first.
    assert r.converged is False and r.iterations == 20
    assert repr(r) == "PprResult(nodes=3, iterations=20, converged=false)"
    assert db.personalized_pagerank([a], max_iterations=500).converged is True
    explicit = db.personalized_pagerank([a], damping_factor=0.85, max_iterations=20, epsilon=1e-6)
    assert (explicit.node_ids, explicit.scores) == (r.node_ids, r.scores)
    one = db.personalized_pagerank([a], max_iterations=1)
    assert one.node_ids == [c, b, a] and one.converged is False
    assert one.scores == pytest.approx([0.85 * 0.75, 0.85 * 0.25, 0.15], rel=1e-15)
    assert db.personalized_pagerank([a], max_results=2).node_ids == [a, c]
    assert db.personalized_pagerank([a], max_results=0).node_ids == []
    assert db.personalized_pagerank([a], edge_type_filter=[]).node_ids == [a]
    zero = db.personalized_pagerank([b, a, a], max_iterations=0)
    assert (zero.node_ids, zero.scores, zero.iterations, zero.converged) == ([a, b], [0.5, 0.5], 0, False)


def test_pagerank_empty_and_dangling_seeds(db):
    empty = db.personalized_pagerank([], damping_factor=5.0)
    assert (empty.node_ids, empty.scores, empty.iterations, empty.converged) == ([], [], 0, True)
    none = db.personalized_pagerank([10**9])
    assert (none.node_ids, none.iterations, none.converged) == ([], 0, True)
    lone = db.upsert_node(1, "lone")
    r = db.personalized_pagerank([lone])
    assert (r.node_ids, r.scores, r.iterations, r.converged) == ([lone], [1.0], 1, True)


@pytest.mark.parametrize("damping", [0.0, 1.0, -0.1, 2.0, float("nan"), float("inf")])
def test_pagerank_rejects_damping_outside_the_open_interval(db, damping):
    a = db.upsert_node(1, "a")
    with pytest.raises(quillmere.QuillmereError, match=DAMPING_ERROR):
        db.personalized_pagerank([a], damping_factor=damping)


def test_pagerank_on_a_closed_database_reports_that_first(db):
    assert db.personalized_pagerank([1], damping_factor=0.999).node_ids == []
    db.close()
    for damping in (0.5, 1.0):
        with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
            db.personalized_pagerank([1], damping_factor=damping)


@pytest.mark.parametrize("weights", [[1e39, 1.0], [float("nan"), 1.0], [float("inf"), float("-inf")], [0.0], [-1.0]])
def test_pagerank_rows_without_a_finite_positive_total_dangle(db, weights):
    seed = db.upsert_node(1, "seed")
    for i, w in enumerate(weights):
        db.upsert_edge(seed, db.upsert_node(1, f"t{i}"), 1, weight=w)
    r = db.personalized_pagerank([seed])
    assert (r.node_ids, r.scores, r.iterations, r.converged) == ([seed], [1.0], 1, True)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"seed_node_ids": "12"}, TypeError, r"^argument 'seed_node_ids': Can't extract `str` to `Vec`$"),
    ({"seed_node_ids": [-1]}, OverflowError, None),
    ({"seed_node_ids": [1], "damping_factor": "x"}, TypeError, r"^argument 'damping_factor': "),
    ({"seed_node_ids": [1], "max_iterations": 2**32}, OverflowError, None),
    ({"seed_node_ids": [1], "max_iterations": 1.0}, TypeError, r"^argument 'max_iterations': "),
    ({"seed_node_ids": [1], "epsilon": []}, TypeError, r"^argument 'epsilon': "),
    ({"seed_node_ids": [1], "edge_type_filter": "1"}, TypeError, r"^argument 'edge_type_filter': "),
    ({"seed_node_ids": [1], "max_results": -1}, OverflowError, None),
])
def test_pagerank_argument_errors(db, kwargs, error, message):
    with pytest.raises(error, match=message):
        db.personalized_pagerank(**kwargs)


# ---- export_adjacency ---------------------------------------------------------------------


def test_export_lists_visible_nodes_and_the_edges_valid_now_between_them(db):
    a, b = db.upsert_node(1, "a"), db.upsert_node(1, "b")
    c, lonely = db.upsert_node(2, "c"), db.upsert_node(3, "lonely")
    ab = db.upsert_edge(a, b, 5, weight=0.5, valid_from=0)
    db.upsert_edge(a, b, 6, weight=0.25, valid_from=0)
    db.upsert_edge(b, c, 5, valid_from=0)
    db.upsert_edge(c, a, 6, weight=0.1, valid_from=0)
    db.upsert_edge(a, 10**9, 5, valid_from=0)  # a node never written
    db.invalidate_edge(db.upsert_edge(b, a, 5, valid_from=0), 1)
    db.flush()
    x = db.export_adjacency()
    assert type(x) is quillmere.PyAdjacencyExport and repr(x) == "AdjacencyExport(nodes=4, edges=4)"
    assert x.node_ids == [a, b, c, lonely]
    edges = [(e.from_id, e.to_id, e.type_id, e.weight) for e in x.edges]
    assert sorted(edges) == [(a, b, 5, 0.5), (a, b, 6, 0.25), (b, c, 5, 1.0), (c, a, 6, 0.10000000149011612)]
    assert [f for f, *_ in edges] == sorted(f for f, *_ in edges)
    assert type(x.edges[0]) is quillmere.PyExportEdge
    assert db.export_adjacency(node_type_filter=[1]).node_ids == [a, b]
    assert len(db.export_adjacency([1]).edges) == 2
    assert db.export_adjacency([]).node_ids == [] and db.export_adjacency([77]).edges == []
    no_edges = db.export_adjacency(edge_type_filter=[])
    assert no_edges.node_ids == [a, b, c, lonely] and no_edges.edges == []
    assert {e.type_id for e in db.export_adjacency(None, [6]).edges} == {6}
    assert {e.weight for e in db.export_adjacency(include_weights=False).edges} == {0.0}
    db.upsert_node(2, "c", weight=0.01)
    db.set_prune_policy("light", max_weight=0.05)
    assert db.export_adjacency().node_ids == [a, b, lonely]
    assert [(e.from_id, e.to_id) for e in db.export_adjacency().edges] == [(a, b), (a, b)]
    db.delete_edge(ab)
    assert [e.type_id for e in db.export_adjacency().edges] == [6]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"node_type_filter": "1"}, TypeError, r"^argument 'node_type_filter': Can't extract `str` to `Vec`$"),
    ({"edge_type_filter": [2**32]}, OverflowError, None),
    ({"include_weights": None}, TypeError, r"^argument 'include_weights': "),
    ({"include_weights": 1}, TypeError, r"^argument 'include_weights': "),
])
def test_export_argument_errors(db, kwargs, error, message):
    with pytest.raises(error, match=message):
        db.export_adjacency(**kwargs)


def test_export_accepts_a_numpy_bool_and_reports_a_closed_database(db):
    np = pytest.importorskip("numpy")
    db.upsert_edge(db.upsert_node(1, "a"), db.upsert_node(1, "b"), 1, weight=2.0, valid_from=0)
    assert [e.weight for e in db.export_adjacency(include_weights=np.bool_(False)).edges] == [0.0]
    db.close()
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        db.export_adjacency()
