import sys
import threading
import time

import pytest

import quillmere


Q = quillmere.Quillmere
THREADS = 8
PER_THREAD = 300


def run_threads(count, target):
    errors = []
    barrier = threading.Barrier(count)

    def body(index):
        try:
            barrier.wait()
            target(index)
        except BaseException as error:  # reported by the caller
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def test_threads_writing_and_reading_one_database(db_path):
    db = Q.open(db_path, memtable_flush_threshold=256 * 1024)  # several flushes while running
    shared_ids = [dict() for _ in range(THREADS)]
    own_ids = [dict() for _ in range(THREADS)]

    def work(t):
        hub = db.upsert_node(2, f"hub-{t}")
        for j in range(PER_THREAD):
            own = db.upsert_node(1, f"t{t}-{j}", {"t": t, "j": j})
            own_ids[t][j] = own
            shared_ids[t][j % 50] = db.upsert_node(3, f"shared-{j % 50}")
            db.upsert_edge(hub, own, 1, {"j": j})
            node = db.get_node(own)
            assert (node.key, node.props) == (f"t{t}-{j}", {"t": t, "j": j})
            if j % 25 == 0:
                assert len(db.neighbors(hub)) == j + 1
                batch = db.get_nodes(list(own_ids[t].values()))
                assert [n.id for n in batch] == list(own_ids[t].values())
        own_ids[t]["hub"] = hub

    run_threads(THREADS, work)
    # Every thread saw the same id for every shared key.
    for j in range(50):
        assert len({shared_ids[t][j] for t in range(THREADS)}) == 1
        assert db.get_node_by_key(3, f"shared-{j}").id == shared_ids[0][j]
    all_own = [own_ids[t][j] for t in range(THREADS) for j in range(PER_THREAD)]
    assert len(set(all_own)) == len(all_own)
    hubs = [own_ids[t]["hub"] for t in range(THREADS)]
    batch = db.neighbors_batch(hubs)
    for t in range(THREADS):
        assert sorted(e.node_id for e in batch[hubs[t]]) == sorted(own_ids[t][j] for j in range(PER_THREAD))
    assert db.stats().segment_count >= 1
    db.close()


def test_readers_see_consistent_states_while_a_writer_deletes(db_path):
    db = Q.open(db_path)
    hub = db.upsert_node(1, "hub")
    leaves = [db.upsert_node(1, f"leaf{i}") for i in range(200)]
    for leaf in leaves:
        db.upsert_edge(hub, leaf, 1)
    db.flush()
    kept = set(leaves[1::2])

    def work(index):
        if index == 0:
            for leaf in leaves[::2]:
                db.delete_node(leaf)
            return
        previous = len(leaves)
        while previous > len(kept):
            seen = {e.node_id for e in db.neighbors(hub)}
            # Each answer is one state: never-deleted leaves are always there,
            # and deletions only accumulate.
            assert kept <= seen and len(seen) <= previous
            previous = len(seen)

    run_threads(4, work)
    assert sorted(e.node_id for e in db.neighbors(hub)) == leaves[1::2]
    db.close()


@pytest.fixture
def quiet_switching():
    """No forced switches of the interpreter lock: another thread runs only
    when this one releases the lock itself."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    yield
    sys.setswitchinterval(previous)


def progress_during(call, attempts=20):
    """Whether a thread that yields the interpreter lock at every step made
    progress while `call` ran, in any of `attempts` calls."""
    counter = [0]
    stop = threading.Event()
    started = threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # releases the lock, so the caller gets it back

    thread = threading.Thread(target=spin)
    thread.start()
    started.wait()
    try:
        for _ in range(attempts):
            before = counter[0]
            call()
            if counter[0] != before:
                return True
        return False
    finally:
        stop.set()
        thread.join()


def test_engine_work_runs_without_the_interpreter_lock(db_path, quiet_switching):
    db = Q.open(db_path, memtable_flush_threshold=0)
    hub = db.upsert_node(1, "hub")
    ids = [db.upsert_node(1, f"n{i}") for i in range(20000)]
    for leaf in ids[:2000]:
        db.upsert_edge(hub, leaf, 1)
    many = ids * 5
    assert progress_during(lambda: db.get_nodes(many))
    assert progress_during(lambda: db.neighbors_batch(ids))
    assert progress_during(lambda: db.flush() or db.upsert_node(1, "again"), attempts=5)
    db.close()
