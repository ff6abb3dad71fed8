import pytest

import quillmere


@pytest.fixture
def ids(db):
    return [db.upsert_node(7, key) for key in ("a", "b", "c")]


@pytest.fixture
def array(db, ids):
    array = db.nodes_by_type(7)
    assert sorted(array) == ids
    return db.nodes_by_type_paged(7).items  # ascending


def test_indexing(array, ids):
    assert (array[0], array[-1], array[-3], array[True]) == (ids[0], ids[2], ids[0], ids[1])
    for bad in (3, -4):
        with pytest.raises(IndexError, match=r"^index out of range$"):
            array[bad]
    for bad in (1.0, slice(0, 2), "0"):
        with pytest.raises(TypeError, match=r"^argument 'index': "):
            array[bad]
    with pytest.raises(OverflowError):
        array[2**63]


def test_membership(array, ids):
    assert ids[1] in array and max(ids) + 1 not in array
    with pytest.raises(OverflowError):
        -1 in array
    with pytest.raises(TypeError, match=r"^argument 'val': "):
        float(ids[1]) in array


def test_equality(array, ids):
    a, b, c = ids
    assert array == [a, b, c] and array == (a, b, c) and [a, b, c] == array
    assert c - a == 2 and array == range(a, c + 1)
    for other in ([c, b, a], [a, b], "abc", 5, [a, -b, c], {a, b, c}, None, [a, b, c, 2**64]):
        assert not (array == other)
    assert not (array != [a, b, c]) and array != [a]
    with pytest.raises(TypeError):
        array < array
    with pytest.raises(TypeError):
        hash(array)


def test_sequence_protocol(db, array, ids):
    assert len(array) == 3 and array and repr(array) == str(array) == "IdArray(len=3)"
    assert array.to_list() == ids and array.to_list() is not array.to_list()
    iterator = iter(array)
    assert type(iterator) is quillmere.PyIdArrayIter and iter(iterator) is iterator
    assert list(iterator) == ids
    with pytest.raises(StopIteration):
        next(iterator)
    with pytest.raises(StopIteration):
        next(iterator)
    assert list(iter(array)) == ids
    db.close()
    assert array.to_list() == ids  # a snapshot outlives its database


def test_empty_array(db):
    empty = db.nodes_by_type(99)
    assert len(empty) == 0 and not empty and repr(empty) == "IdArray(len=0)"
    assert empty.to_list() == [] and list(empty) == []
    for index in (0, -1):
        with pytest.raises(IndexError):
            empty[index]


def test_arrays_from_one_page_share_their_ids(db, ids):
    page = db.nodes_by_type_paged(7, limit=2)
    first, second = page.items, page.items
    assert first is not second and first == second == ids[:2]
    del page
    assert first.to_list() == ids[:2]
