import inspect

import quillmere

# The method table in its order, with each method's parameters.
TABLE = [
    ("open", "path, **kwargs"),
    ("close", "force=False"),
    ("__enter__", ""),
    ("__exit__", "_exc_type=None, _exc_val=None, _exc_tb=None"),
    ("stats", ""),
    ("upsert_node", "type_id, key, props=None, weight=1.0"),
    ("upsert_edge", "from_id, to_id, type_id, props=None, weight=1.0, valid_from=None, valid_to=None"),
    ("get_node", "id"),
    ("get_edge", "id"),
    ("get_node_by_key", "type_id, key"),
    ("get_edge_by_triple", "from_id, to_id, type_id"),
    ("delete_node", "id"),
    ("delete_edge", "id"),
    ("invalidate_edge", "id, valid_to"),
    ("batch_upsert_nodes", "nodes"),
    ("batch_upsert_edges", "edges"),
    ("get_nodes", "ids"),
    ("get_edges", "ids"),
    ("graph_patch", "patch"),
    ("find_nodes", "type_id, prop_key, prop_value"),
    ("nodes_by_type", "type_id"),
    ("get_nodes_by_type", "type_id"),
    ("edges_by_type", "type_id"),
    ("get_edges_by_type", "type_id"),
    ("count_nodes_by_type", "type_id"),
    ("count_edges_by_type", "type_id"),
    ("find_nodes_by_time_range", "type_id, from_ms, to_ms"),
    ("neighbors", "node_id, direction='outgoing', type_filter=None, limit=None, at_epoch=None, decay_lambda=None"),
    ("neighbors_2hop",
     "node_id, direction='outgoing', type_filter=None, limit=None, at_epoch=None, decay_lambda=None"),
    ("neighbors_2hop_constrained",
     "node_id, direction='outgoing', traverse_edge_types=None, target_node_types=None, limit=None, at_epoch=None, "
     "decay_lambda=None"),
    ("top_k_neighbors",
     "node_id, k, direction='outgoing', type_filter=None, scoring='weight', at_epoch=None, decay_lambda=None"),
    ("extract_subgraph", "start_node_id, max_depth=2, direction='outgoing', edge_type_filter=None, at_epoch=None"),
    ("neighbors_batch", "node_ids, direction='outgoing', type_filter=None, at_epoch=None, decay_lambda=None"),
    ("batch_upsert_nodes_binary", "buffer"),
    ("batch_upsert_edges_binary", "buffer"),
    ("prune", "max_age_ms=None, max_weight=None, type_id=None"),
    ("set_prune_policy", "name, max_age_ms=None, max_weight=None, type_id=None"),
    ("remove_prune_policy", "name"),
    ("list_prune_policies", ""),
    ("sync", ""),
    ("flush", ""),
    ("compact", ""),
    ("compact_with_progress", "callback"),
    ("nodes_by_type_paged", "type_id, limit=None, after=None"),
    ("edges_by_type_paged", "type_id, limit=None, after=None"),
    ("get_nodes_by_type_paged", "type_id, limit=None, after=None"),
    ("get_edges_by_type_paged", "type_id, limit=None, after=None"),
    ("find_nodes_paged", "type_id, prop_key, prop_value, limit=None, after=None"),
    ("find_nodes_by_time_range_paged", "type_id, from_ms, to_ms, limit=None, after=None"),
    ("neighbors_paged",
     "node_id, direction='outgoing', type_filter=None, limit=None, after=None, at_epoch=None, decay_lambda=None"),
    ("neighbors_2hop_paged",
     "node_id, direction='outgoing', type_filter=None, limit=None, after=None, at_epoch=None, decay_lambda=None"),
    ("neighbors_2hop_constrained_paged",
     "node_id, direction='outgoing', traverse_edge_types=None, target_node_types=None, limit=None, after=None, "
     "at_epoch=None, decay_lambda=None"),
    ("personalized_pagerank",
     "seed_node_ids, damping_factor=None, max_iterations=None, epsilon=None, edge_type_filter=None, "
     "max_results=None"),
    ("export_adjacency", "node_type_filter=None, edge_type_filter=None, include_weights=True"),
]
NAMES = [name for name, _ in TABLE]


def test_the_table_has_its_54_methods():
    assert len(TABLE) == len(set(NAMES)) == 54


def test_methods_are_registered_in_table_order_with_their_signatures():
    present = [name for name in vars(quillmere.Quillmere) if name in NAMES]
    assert present == [name for name in NAMES if name in present]
    for name, params in TABLE:
        if name not in present or name == "open":
            continue
        signature = inspect.signature(getattr(quillmere.Quillmere, name))
        expected = "(self, /" + (", " + params if params else "") + ")"
        assert str(signature) == expected, name


def test_no_method_outside_the_table():
    extra = [name for name in vars(quillmere.Quillmere)
             if not name.startswith("__") and name not in NAMES]
    assert extra == []


def test_every_method_of_the_table_exists_and_is_callable():
    missing = [name for name in NAMES if not callable(getattr(quillmere.Quillmere, name, None))]
    assert missing == []
