"""What NaN, infinite, negative and out-of-range weights do: where they land in
the rankings and sorts by weight, and how PageRank walks them."""

import math

import pytest

import quillmere

NAN, INF = float("nan"), float("inf")
T0 = 1_600_000_000_000
HOUR = 3_600_000


@pytest.mark.parametrize("given, stored", [(1e300, INF), (-1e300, -INF), (1e-50, 0.0), (NAN, NAN), (-2.5, -2.5)])
def test_any_float_is_accepted_and_narrowed_to_32_bits(db, given, stored):
    weight = db.get_edge(db.upsert_edge(1, 2, 1, weight=given)).weight
    assert weight == stored or (math.isnan(weight) and math.isnan(stored))


def star(db, weights):
    """A hub with one edge per weight, all valid from T0; the edge ids in order."""
    hub = db.upsert_node(1, "hub")
    return hub, [db.upsert_edge(hub, db.upsert_node(2, f"n{i}"), 1, weight=w, valid_from=T0)
                 for i, w in enumerate(weights)]


# Weights, and the order top_k_neighbors ranks them in, by index.
@pytest.mark.parametrize("weights, order", [
    ([1.0, NAN, INF], [1, 2, 0]),            # NaN first, above +inf
    ([-NAN, -INF, -1.0, 0.0], [3, 2, 1, 0]),  # a NaN with its sign bit set last, below -inf
])
@pytest.mark.parametrize("scoring", ["weight", "decay"])
def test_top_k_ranks_a_nan_first_and_a_negative_nan_last(db, weights, order, scoring):
    hub, ids = star(db, weights)
    ranked = db.top_k_neighbors(hub, 10, scoring=scoring, at_epoch=T0 + HOUR, decay_lambda=0.1)
    assert [e.edge_id for e in ranked] == [ids[i] for i in order]


# Each traversal sorting by decayed weight, as a function of the hub's
# neighbour (the node two hops from the root) and the decay rate.
SORTS = {
    "neighbors": lambda db, hub, root, rate: db.neighbors(hub, at_epoch=T0 + HOUR, decay_lambda=rate),
    "neighbors_paged": lambda db, hub, root, rate:
        db.neighbors_paged(hub, at_epoch=T0 + HOUR, decay_lambda=rate).items,
    "neighbors_batch": lambda db, hub, root, rate: db.neighbors_batch([hub], at_epoch=T0 + HOUR,
                                                                      decay_lambda=rate)[hub],
    "neighbors_2hop": lambda db, hub, root, rate: db.neighbors_2hop(root, at_epoch=T0 + HOUR, decay_lambda=rate),
    "neighbors_2hop_paged": lambda db, hub, root, rate:
        db.neighbors_2hop_paged(root, at_epoch=T0 + HOUR, decay_lambda=rate).items,
}


@pytest.mark.parametrize("sort", SORTS.values(), ids=SORTS)
def test_the_sorts_by_decayed_weight_put_nan_weights_last_in_their_order(db, sort):
    hub, ids = star(db, [NAN, 1.0, -NAN, -1.0, INF, 0.5])
    root = db.upsert_node(1, "root")
    db.upsert_edge(root, hub, 2, valid_from=T0)
    assert [e.edge_id for e in sort(db, hub, root, 0.1)] == [ids[i] for i in (4, 1, 5, 3, 0, 2)]


def ranks(db, weights):
    """Personalized PageRank from a seed with one edge per weight: the seed's
    score and each target's (None for a target left out, score 0 or less)."""
    seed = db.upsert_node(1, "seed")
    targets = [db.upsert_node(1, f"t{i}") for i in range(len(weights))]
    for target, weight in zip(targets, weights):
        db.upsert_edge(seed, target, 1, weight=weight)
    result = db.personalized_pagerank([seed])
    scores = dict(zip(result.node_ids, result.scores))
    return scores[seed], [scores.get(t) for t in targets]


@pytest.mark.parametrize("weights", [[1.0, NAN], [1.0, INF], [1.0, 1e300], [1.0, -1.0], [1e-50, 1e-50], [0.0]])
def test_pagerank_cuts_every_edge_off_a_node_whose_weights_sum_to_no_finite_positive_total(db, weights):
    assert ranks(db, weights) == (1.0, [None] * len(weights))


def test_pagerank_lets_a_negative_weight_in_a_positive_total_take_score_from_its_target(tmp_path):
    found = {}
    for weights in ([1.0, 1.0], [2.0, -1.0]):
        with quillmere.Quillmere.open(str(tmp_path / str(weights))) as db:
            found[weights[1]] = ranks(db, weights)
    (seed, (share, _)), (same_seed, (more, taken)) = found[1.0], found[-1.0]
    # Shares 2 and -1 of a total of 1: the first target gets four times its
    # even share, the second less than nothing and is left out.
    assert same_seed == pytest.approx(seed) and more == pytest.approx(4 * share) and taken is None


# Edges a->b (weight to_b), a->c (2) and c->d (1), seeded at a: the scores
# returned after `rounds` rounds. b and d are dangling and hand their scores,
# negative ones included, back to a.
@pytest.mark.parametrize("to_b, rounds, returned", [
    (-1.0, 20, {"a": 20.59, "c": 16.09}),
    (-1.0, 200, {"c": 4.864e15, "d": 4.344e15}),  # grown without bound, the seed left out
    (-0.5, 20, {"c": 0.8466, "d": 0.3815}),       # the seed's score below 0: left out
])
def test_pagerank_scores_with_a_negative_weight_are_no_distribution(db, to_b, rounds, returned):
    a, b, c, d = (db.upsert_node(1, name) for name in "abcd")
    for source, target, weight in ((a, b, to_b), (a, c, 2.0), (c, d, 1.0)):
        db.upsert_edge(source, target, 1, weight=weight)
    result = db.personalized_pagerank([a], max_iterations=rounds)
    names = {a: "a", b: "b", c: "c", d: "d"}
    assert {names[n]: s for n, s in zip(result.node_ids, result.scores)} == pytest.approx(returned, rel=1e-3)
    assert sum(result.scores) > 1 and not result.converged and result.iterations == rounds
