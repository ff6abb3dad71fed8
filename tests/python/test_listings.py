import random

import pytest

import quillmere


def walk(paged, limits=(2,)):
    """Joins the pages of `paged(limit, after)`, checking each page's shape."""
    joined, after = [], None
    rng = random.Random(7)
    while True:
        limit = rng.choice(limits)
        page = paged(limit, after)
        items = page.items.to_list()
        assert items == sorted(items) and (not limit or len(items) <= limit)
        joined += items
        if page.next_cursor is None:
            return joined
        assert len(items) == limit and page.next_cursor == items[-1]
        after = page.next_cursor


@pytest.fixture
def graph(db):
    """Five nodes of type 1 (two flushed, one of them updated since), two of
    type 2, three edges of type 5."""
    a, b = db.upsert_node(1, "a", {"colour": "red"}), db.upsert_node(1, "b", {"colour": "blue"})
    db.flush()
    db.upsert_node(1, "b", {"colour": "red"})
    c, d, e = (db.upsert_node(1, key, {"colour": "red"}) for key in "cde")
    x, y = db.upsert_node(2, "x"), db.upsert_node(2, "y")
    edges = [db.upsert_edge(a, b, 5), db.upsert_edge(b, c, 5)]
    db.flush()
    edges.append(db.upsert_edge(c, d, 5))
    return [a, b, c, d, e], [x, y], edges


def test_listings_counts_and_records_agree(db, graph):
    ones, twos, edges = graph
    assert sorted(db.nodes_by_type(1)) == ones and sorted(db.nodes_by_type(2)) == twos
    assert db.count_nodes_by_type(1) == len(db.get_nodes_by_type(1)) == 5
    assert db.count_nodes_by_type(3) == db.count_edges_by_type(3) == 0 and len(db.nodes_by_type(3)) == 0
    records = db.get_nodes_by_type(1)
    assert [r.id for r in records] == list(db.nodes_by_type(1))
    assert {r.props["colour"] for r in records} == {"red"}
    assert sorted(db.edges_by_type(5)) == edges and db.count_edges_by_type(5) == 3
    assert sorted((e.id, e.type_id) for e in db.get_edges_by_type(5)) == [(i, 5) for i in edges]


def test_pages_walk_every_id_once(db, graph):
    ones, _, edges = graph
    first = db.nodes_by_type_paged(1, limit=2)
    assert first.items == ones[:2] and first.next_cursor == ones[1]
    assert db.nodes_by_type_paged(1, 2, first.next_cursor).items == ones[2:4]
    last = db.nodes_by_type_paged(1, limit=2, after=ones[3])
    assert last.items == ones[4:] and last.next_cursor is None
    for limit in (0, None):
        whole = db.nodes_by_type_paged(1, limit=limit)
        assert whole.items == ones and whole.next_cursor is None
    assert walk(lambda limit, after: db.edges_by_type_paged(5, limit, after), (1, 2, 0)) == edges
    records = db.get_nodes_by_type_paged(1, limit=2, after=ones[0])
    ids = db.nodes_by_type_paged(1, limit=2, after=ones[0])
    assert [r.id for r in records.items] == ids.items.to_list() and records.next_cursor == ids.next_cursor
    edge_page = db.get_edges_by_type_paged(5, limit=2)
    assert [e.id for e in edge_page.items] == edges[:2] and edge_page.next_cursor == edges[1]


def test_a_deleted_node_leaves_every_listing(db, graph):
    ones, _, _ = graph
    db.delete_node(ones[0])  # flushed before its deletion
    assert sorted(db.nodes_by_type(1)) == ones[1:] and db.count_nodes_by_type(1) == 4
    assert ones[0] not in db.find_nodes(1, "colour", "red")
    assert db.nodes_by_type_paged(1).items == ones[1:]
    assert ones[0] not in db.find_nodes_by_time_range(1, 0, 2**63 - 1)


def test_policy_hidden_nodes_come_back_when_the_policy_goes(db):
    heavy = db.upsert_node(1, "heavy", weight=1.0)
    light = db.upsert_node(1, "light", weight=0.25)
    other = db.upsert_node(1, "other", weight=1.0)
    db.set_prune_policy("light", max_weight=0.5)
    assert sorted(db.nodes_by_type(1)) == [heavy, other] and db.count_nodes_by_type(1) == 2
    assert [r.id for r in db.get_nodes_by_type(1)] == list(db.nodes_by_type(1))
    page = db.nodes_by_type_paged(1, limit=2)
    assert page.items == [heavy, other] and page.next_cursor is None
    db.remove_prune_policy("light")
    assert sorted(db.nodes_by_type(1)) == [heavy, light, other] and db.count_nodes_by_type(1) == 3


def test_find_nodes_confirms_the_current_value(db, graph):
    ones, _, _ = graph
    assert sorted(db.find_nodes(1, "colour", "red")) == ones
    assert list(db.find_nodes(1, "colour", "blue")) == []  # b's old value, still in a segment
    assert walk(lambda limit, after: db.find_nodes_paged(1, "colour", "red", limit, after), (1, 2, 3)) == ones
    page = db.find_nodes_paged(1, "colour", "red", limit=3)
    assert page.items == ones[:3] and page.next_cursor == ones[2]
    assert db.find_nodes_paged(1, "colour", "red", 2, ones[2]).next_cursor is None


def test_time_ranges_are_inclusive_and_pages_join_to_the_whole(db, graph):
    ones, _, _ = graph
    times = {node.id: node.updated_at for node in db.get_nodes(ones)}
    low, high = min(times.values()), max(times.values())
    assert list(db.find_nodes_by_time_range(1, low, high)) == ones
    assert list(db.find_nodes_by_time_range(1, high, low)) == ([] if high > low else ones)
    assert list(db.find_nodes_by_time_range(1, high + 1, high + 10)) == []
    at_low = [i for i in ones if times[i] == low]
    assert list(db.find_nodes_by_time_range(1, low, low)) == at_low
    joined = walk(lambda limit, after: db.find_nodes_by_time_range_paged(1, low, high, limit, after), (1, 2))
    assert joined == list(db.find_nodes_by_time_range(1, low, high))


def test_argument_errors_come_first_and_in_order(db):
    for bad in (2**32, -1):
        with pytest.raises(OverflowError, match=r"^out of range integral type conversion attempted$"):
            db.nodes_by_type(bad)
    with pytest.raises(OverflowError):
        db.nodes_by_type_paged(1, limit=-1)
    with pytest.raises(TypeError, match=r"^argument 'after': "):
        db.edges_by_type_paged(1, after="x")
    with pytest.raises(TypeError, match=r"^argument 'from_ms': "):
        db.find_nodes_by_time_range(1, 1.5, 2)
    # The property value is converted after the page arguments.
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        db.find_nodes_paged(1, "p", (1,), limit="x")
    with pytest.raises(TypeError, match=r"^Unsupported property value type: tuple$"):
        db.find_nodes_paged(1, "p", (1,), limit=1)
    db.close()
    with pytest.raises(TypeError, match=r"^argument 'type_id': "):
        db.count_nodes_by_type("1")
    for call in (lambda: db.count_nodes_by_type(1), lambda: db.find_nodes(1, "p", 1),
                 lambda: db.get_edges_by_type_paged(1), lambda: db.find_nodes_by_time_range(1, 0, 1)):
        with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
            call()
