import pytest

import quillmere

ATTRIBUTES = {
    "PyDbStats": ["pending_wal_bytes", "segment_count", "node_tombstone_count", "edge_tombstone_count",
                  "last_compaction_ms", "wal_sync_mode"],
    "PyNodeRecord": ["id", "type_id", "key", "created_at", "updated_at", "weight", "props"],
    "PyEdgeRecord": ["id", "from_id", "to_id", "type_id", "created_at", "updated_at", "weight", "valid_from",
                     "valid_to", "props"],
    "PyPatchResult": ["node_ids", "edge_ids"],
    "PyNeighborEntry": ["node_id", "edge_id", "edge_type_id", "weight", "valid_from", "valid_to"],
    "PySubgraph": ["nodes", "edges"],
    "PyPruneResult": ["nodes_pruned", "edges_pruned"],
    "PyNamedPrunePolicy": ["name", "max_age_ms", "max_weight", "type_id"],
    "PySegmentInfo": ["id", "node_count", "edge_count"],
    "PyCompactionStats": ["segments_merged", "nodes_kept", "nodes_removed", "edges_kept", "edges_removed",
                          "duration_ms", "output_segment_id", "nodes_auto_pruned", "edges_auto_pruned"],
    "PyCompactionProgress": ["phase", "segments_processed", "total_segments", "records_processed",
                             "total_records"],
    "PyIdPageResult": ["items", "next_cursor"],
    "PyNodePageResult": ["items", "next_cursor"],
    "PyEdgePageResult": ["items", "next_cursor"],
    "PyNeighborPageResult": ["items", "next_cursor"],
    "PyPprResult": ["node_ids", "scores", "iterations", "converged"],
    "PyExportEdge": ["from_id", "to_id", "type_id", "weight"],
    "PyAdjacencyExport": ["node_ids", "edges"],
}
PAGES = {"PyIdPageResult", "PyNodePageResult", "PyEdgePageResult", "PyNeighborPageResult"}


@pytest.mark.parametrize("name", ATTRIBUTES)
def test_result_classes_have_read_only_attributes_in_field_order(name):
    cls = getattr(quillmere, name)
    assert cls.__doc__ is None
    descriptors = {k: v for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"}
    assert list(descriptors) == ATTRIBUTES[name]
    for descriptor in descriptors.values():
        with pytest.raises(TypeError):
            descriptor.__set__(object(), 1)  # no instance of another class gets through
    assert ("__len__" in vars(cls)) == (name in PAGES)
    assert ("__bool__" in vars(cls)) == (name in PAGES)
    assert "__eq__" not in vars(cls) and "__iter__" not in vars(cls) and "__getitem__" not in vars(cls)


def test_node_record_snapshot(db):
    node_id = db.upsert_node(2, "it's\nkey", {"b": [1], "a": "x"}, weight=0.1)
    node = db.get_node(node_id)
    assert (node.id, node.type_id, node.key) == (node_id, 2, "it's\nkey")
    assert node.weight == 0.10000000149011612
    assert repr(node) == f"NodeRecord(id={node_id}, type_id=2, key='it's\nkey')" == str(node)
    first, second = node.props, node.props
    assert first == second == {"a": "x", "b": [1]} and first is not second
    first["a"] = "changed"
    assert node.props["a"] == "x"
    with pytest.raises(AttributeError):
        node.id = 5
    with pytest.raises(AttributeError):
        node.other = 5
    again = db.get_node(node_id)
    assert again != node and node == node and hash(node) == hash(node)
    db.close()
    assert node.key == "it's\nkey" and node.created_at <= node.updated_at


def test_edge_record_snapshot(db):
    edge_id = db.upsert_edge(1, 2, 9, weight=0.5)
    edge = db.get_edge(edge_id)
    assert (edge.from_id, edge.to_id, edge.type_id, edge.weight) == (1, 2, 9, 0.5)
    assert edge.valid_to == 2**63 - 1 and edge.props == {}
    assert repr(edge) == f"EdgeRecord(id={edge_id}, 1->2)"


def test_page_results(db):
    ids = [db.upsert_node(4, f"k{i}") for i in range(10)]
    page = db.nodes_by_type_paged(4, limit=3)
    assert len(page) == 3 and page and page.next_cursor == ids[2]
    assert repr(page) == "IdPageResult(count=3, has_next=true)"
    items, again = page.items, page.items
    assert type(items) is quillmere.IdArray and items is not again and items == again == ids[:3]
    empty = db.nodes_by_type_paged(5)
    assert len(empty) == 0 and not empty and empty.next_cursor is None
    assert repr(empty) == "IdPageResult(count=0, has_next=false)" and len(empty.items) == 0
    records = db.get_nodes_by_type_paged(4, limit=2)
    assert repr(records) == "NodePageResult(count=2, has_next=true)"
    assert [r.id for r in records.items] == ids[:2] and records.items != records.items
    with pytest.raises(TypeError):
        iter(page)


def test_prune_policy_repr_uses_debug_forms(db):
    db.set_prune_policy("daily", max_age_ms=500, max_weight=0.5)
    db.set_prune_policy("tiny", max_weight=0.00001, type_id=3)
    daily, tiny = db.list_prune_policies()
    assert repr(daily) == "PrunePolicy(name='daily', max_age_ms=Some(500), max_weight=Some(0.5), type_id=None)"
    assert repr(tiny) == "PrunePolicy(name='tiny', max_age_ms=None, max_weight=Some(9.999999747378752e-6), type_id=Some(3))"
    assert tiny.max_weight == 9.999999747378752e-06 and daily.type_id is None


def test_export_edge_repr_prints_plain_floats(db):
    a, b, c = (db.upsert_node(1, key) for key in "abc")
    db.upsert_edge(a, b, 1, weight=1.0)
    db.upsert_edge(a, c, 1, weight=0.1)
    edges = sorted(db.export_adjacency().edges, key=lambda e: e.to_id)
    assert repr(edges[0]) == f"ExportEdge(from={a}, to={b}, type=1, weight=1)"
    assert repr(edges[1]).endswith(", weight=0.10000000149011612)")
