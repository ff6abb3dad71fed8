"""A deleted node's edges that are not valid at the delete (expired, or not yet
valid) are not deleted with it: traversals leave them out, reads by id, by
triple and by type still return them, and the next compaction drops them."""

import time

import pytest

import quillmere

HOUR = 3_600_000
# How a node is deleted, in each of the three ways.
DELETES = {
    "delete_node": lambda db, node: db.delete_node(node),
    "graph_patch": lambda db, node: db.graph_patch({"delete_node_ids": [node]}),
    "prune": lambda db, node: db.prune(max_weight=0.5, type_id=2),
}


@pytest.mark.parametrize("delete", DELETES.values(), ids=DELETES)
@pytest.mark.parametrize("kind", ["expired", "not yet valid"])
def test_edges_not_valid_at_the_delete_stay_readable_until_the_next_compaction(db_path, delete, kind):
    now = int(time.time() * 1000)
    valid_from, valid_to = (now - 2 * HOUR, now - HOUR) if kind == "expired" else (now + HOUR, now + 2 * HOUR)
    at = valid_from + 1  # a time the edge is valid at
    with quillmere.Quillmere.open(db_path, wal_sync_mode="immediate", compact_after_n_flushes=0) as db:
        gone, other = db.upsert_node(2, "gone", weight=0.1), db.upsert_node(1, "other")
        kept = db.upsert_edge(gone, other, 7, valid_from=valid_from, valid_to=valid_to)
        current = db.upsert_edge(other, gone, 8)
        db.flush()
        delete(db, gone)
        assert db.get_node(gone) is None and db.get_edge(current) is None
        assert db.get_edge(kept) is not None and db.get_edges([kept])[0] is not None
        assert db.get_edge_by_triple(gone, other, 7) is not None
        assert list(db.edges_by_type(7)) == [kept] and db.count_edges_by_type(7) == 1
        assert db.neighbors(other, "incoming", at_epoch=at) == []
        db.flush()
        assert db.compact() is not None
        assert db.get_edge(kept) is None and db.get_edge_by_triple(gone, other, 7) is None
        assert db.count_edges_by_type(7) == 0


@pytest.mark.parametrize("uniqueness", [False, True])
@pytest.mark.parametrize("end", ["from", "to"])
def test_an_edge_written_to_a_deleted_node_is_readable_until_the_next_compaction(db_path, uniqueness, end):
    with quillmere.Quillmere.open(db_path, edge_uniqueness=uniqueness, compact_after_n_flushes=0) as db:
        gone, other = db.upsert_node(1, "gone"), db.upsert_node(1, "other")
        db.flush()
        db.delete_node(gone)
        ends = (gone, other) if end == "from" else (other, gone)
        edge = db.upsert_edge(*ends, 7)
        assert db.get_edge(edge) is not None and db.get_edge_by_triple(*ends, 7).id == edge
        assert list(db.edges_by_type(7)) == [edge]
        # While the deletion is unflushed, traversals from either end leave it out.
        for node in ends:
            assert db.neighbors(node, "both") == [] and db.top_k_neighbors(node, 5, "both") == []
            assert db.extract_subgraph(node, direction="both").edges == []
        assert db.neighbors_batch(list(ends), "both") == {} and db.export_adjacency().edges == []
        db.flush()
        assert db.compact() is not None
        assert db.get_edge(edge) is None and db.get_edge_by_triple(*ends, 7) is None
        assert db.count_edges_by_type(7) == 0
