import pytest

import quillmere


@pytest.fixture
def graph(db):
    nodes = [db.upsert_node(1, f"n{i}", {"i": i}, weight=0.1 * i) for i in range(6)]
    edges = [db.upsert_edge(nodes[0], nodes[i], 7, {"i": i}) for i in range(1, 6)]
    return nodes, edges


def node_tuple(node):
    return None if node is None else (node.id, node.type_id, node.key, node.created_at, node.updated_at,
                                      node.weight, node.props)


def edge_tuple(edge):
    return None if edge is None else (edge.id, edge.from_id, edge.to_id, edge.type_id, edge.created_at,
                                      edge.updated_at, edge.weight, edge.valid_from, edge.valid_to, edge.props)


def test_point_reads(db, graph):
    nodes, edges = graph
    node = db.get_node(nodes[2])
    assert type(node) is quillmere.PyNodeRecord
    assert (node.key, node.type_id, node.props, node.weight) == ("n2", 1, {"i": 2}, 0.20000000298023224)
    assert node_tuple(db.get_node_by_key(1, "n2")) == node_tuple(node)
    edge = db.get_edge(edges[0])
    assert type(edge) is quillmere.PyEdgeRecord and (edge.from_id, edge.to_id) == (nodes[0], nodes[1])
    assert edge_tuple(db.get_edge_by_triple(nodes[0], nodes[1], 7)) == edge_tuple(edge)
    assert db.get_edge_by_triple(nodes[1], nodes[0], 7) is None
    assert db.get_edge_by_triple(nodes[0], nodes[1], 8) is None
    assert db.get_node(10**6) is None and db.get_edge(10**6) is None
    assert db.get_node_by_key(1, "absent") is None and db.get_node_by_key(2, "n2") is None
    assert db.get_node(id=True).id == 1  # True is the id 1


def test_reads_answer_the_same_from_segments(db, graph):
    nodes, edges = graph
    before = ([node_tuple(n) for n in db.get_nodes(nodes)], [edge_tuple(e) for e in db.get_edges(edges)],
              node_tuple(db.get_node_by_key(1, "n3")), edge_tuple(db.get_edge_by_triple(nodes[0], nodes[5], 7)))
    assert db.flush().node_count == len(nodes)
    after = ([node_tuple(n) for n in db.get_nodes(nodes)], [edge_tuple(e) for e in db.get_edges(edges)],
             node_tuple(db.get_node_by_key(1, "n3")), edge_tuple(db.get_edge_by_triple(nodes[0], nodes[5], 7)))
    assert after == before


def test_batch_reads_keep_order_and_duplicates(db, graph):
    nodes, edges = graph
    assert db.get_nodes([]) == [] and db.get_edges(()) == []
    got = db.get_nodes([nodes[4], nodes[4], 77])
    assert [n and n.id for n in got] == [nodes[4], nodes[4], None] and got[0] is not got[1]
    assert [n.id for n in db.get_nodes(tuple(nodes))] == nodes
    assert [n.id for n in db.get_nodes(range(nodes[0], nodes[-1] + 1))] == nodes
    assert [e and e.id for e in db.get_edges([edges[1], 10**9, edges[0]])] == [edges[1], None, edges[0]]


@pytest.mark.parametrize("method", ["get_nodes", "get_edges"])
@pytest.mark.parametrize("ids, error, message", [
    ("12", TypeError, r"^argument 'ids': Can't extract `str` to `Vec`$"),
    ({1, 2}, TypeError, r"^argument 'ids': "),
    (5, TypeError, r"^argument 'ids': "),
    ([1, "2"], TypeError, r"^argument 'ids': "),
    ([1, 2.0], TypeError, r"^argument 'ids': "),
    ([1, -2], OverflowError, None),
    ([2**64], OverflowError, None),
])
def test_id_list_errors(db, method, ids, error, message):
    with pytest.raises(error, match=message):
        getattr(db, method)(ids)


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.get_node(-1), OverflowError, None),
    (lambda db: db.get_node(1.5), TypeError, r"^argument 'id': 'float' object cannot be interpreted as an integer$"),
    (lambda db: db.get_edge("1"), TypeError, r"^argument 'id': "),
    (lambda db: db.get_node_by_key(-1, "k"), OverflowError, r"^out of range integral type conversion attempted$"),
    (lambda db: db.get_node_by_key(2**32, "k"), OverflowError, r"^out of range integral type conversion attempted$"),
    (lambda db: db.get_node_by_key(1, 5), TypeError, r"^argument 'key': "),
    (lambda db: db.get_edge_by_triple(1, 2, None), TypeError, r"^argument 'type_id': "),
    (lambda db: db.get_edge_by_triple(1, -2, 3), OverflowError, None),
    (lambda db: db.get_edge_by_triple(1, 2), TypeError, r"missing 1 required positional argument: 'type_id'"),
])
def test_read_argument_errors(db, call, error, message):
    with pytest.raises(error, match=message):
        call(db)


def test_prune_policy_hides_nodes_from_reads(db, graph):
    nodes, _ = graph
    db.set_prune_policy("light", max_weight=0.25, type_id=1)  # hides n0, n1, n2
    assert db.get_node(nodes[1]) is None and db.get_node_by_key(1, "n1") is None
    assert [n and n.id for n in db.get_nodes(nodes)] == [None, None, None] + nodes[3:]
    assert db.remove_prune_policy("light") is True
    assert db.get_node(nodes[1]).id == nodes[1]
    assert [n.id for n in db.get_nodes(nodes)] == nodes


@pytest.mark.parametrize("method, args", [
    ("get_node", (1,)), ("get_edge", (1,)), ("get_node_by_key", (1, "k")), ("get_edge_by_triple", (1, 2, 3)),
    ("get_nodes", ([1],)), ("get_edges", ([1],)),
])
def test_closed_database(db, method, args):
    db.close()
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        getattr(db, method)(*args)
    with pytest.raises(TypeError, match=r"^argument '"):
        getattr(db, method)(*(("x",) + args[1:]))
