"""A database handle carried into a fork() child: every call there is refused, and closing or dropping it there
neither hangs nor crashes nor touches the parent's files, locks or pending writes. A living child does not keep the
directory locked: once the parent has closed it, the parent, the child and any other process can open it again."""
import gc
import multiprocessing
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
from contextlib import ExitStack, contextmanager, nullcontext
from functools import partial

import pytest

import quillmere

# Forking with threads running is the point here (Python 3.12 and later warn about it).
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")

Q = quillmere.Quillmere
MODES = {
    "immediate": {"wal_sync_mode": "immediate"},
    # A sync an hour away: the parent's records are still in its buffer when it forks.
    "group_commit": {"wal_sync_mode": "group_commit", "group_commit_interval_ms": 3_600_000},
}
FOREIGN = "Database was opened by another process: open it again in this one"
DEADLINE_S = 15
TYPE = 7
BATCH = 100


def nodes(label):
    return [{"type_id": TYPE, "key": f"{label}-{i}", "props": {"i": i}} for i in range(BATCH)]


def check_batches(path, mode, labels):
    """The database at `path` holds exactly the batches `labels`, each whole."""
    with Q.open(path, **MODES[mode]) as db:
        assert db.count_nodes_by_type(TYPE) == BATCH * len(labels)
        for label in labels:
            assert all(db.get_node_by_key(TYPE, f"{label}-{i}").props == {"i": i} for i in range(BATCH))


def files_of(path):
    """Each file's size and modification time."""
    found = {}
    for directory, _, names in os.walk(path):
        for name in names:
            status = os.stat(os.path.join(directory, name))
            found[os.path.join(directory, name)] = (status.st_size, status.st_mtime_ns)
    return found


def wait_for(pid):
    """Waits for child `pid` until the deadline (then kills it); fails unless it exited with status 0."""
    deadline = time.monotonic() + DEADLINE_S
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"the child still ran after {DEADLINE_S} s (hung)")
        time.sleep(0.01)
    if os.WIFSIGNALED(status):
        pytest.fail(f"the child died of {signal.Signals(os.WTERMSIG(status)).name}")
    assert os.WEXITSTATUS(status) == 0, "the child failed (its traceback is in the captured stderr)"


def fork_running(work):
    """Forks a child that runs work() and leaves by os._exit (0 when work returned), never returning into pytest;
    the child's pid in the parent."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            work()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(code)
    return pid


def in_child(work):
    """Runs work() in a fork() child and waits for it."""
    wait_for(fork_running(work))


@contextmanager
def inside_compaction(db):
    """Holds a thread inside db.compact_with_progress (so inside the database's lock) for the block."""
    entered, leave = threading.Event(), threading.Event()

    def park(_report):
        entered.set()
        leave.wait()

    worker = threading.Thread(target=db.compact_with_progress, args=(park,))
    worker.start()
    assert entered.wait(DEADLINE_S)
    try:
        yield
    finally:
        leave.set()
        worker.join()


CALLS = {
    "upsert_node": lambda db: db.upsert_node(TYPE, "child"),
    "upsert_edge": lambda db: db.upsert_edge(1, 2, TYPE),
    "batch_upsert_nodes": lambda db: db.batch_upsert_nodes(nodes("child")),
    "graph_patch": lambda db: db.graph_patch({}),
    "delete_node": lambda db: db.delete_node(1),
    "get_node": lambda db: db.get_node(1),
    "nodes_by_type": lambda db: db.nodes_by_type(TYPE),
    "neighbors": lambda db: db.neighbors(1),
    "stats": lambda db: db.stats(),
    "prune": lambda db: db.prune(max_weight=2.0),
    "flush": lambda db: db.flush(),
    "sync": lambda db: db.sync(),
    "compact": lambda db: db.compact(),
    "compact_with_progress": lambda db: db.compact_with_progress(print),
}


def refusal(call, db):
    try:
        call(db)
    except quillmere.QuillmereError as error:
        return str(error)
    return "no error"


@pytest.mark.parametrize("mode", MODES)
def test_every_call_in_a_child_is_refused_and_changes_no_file(tmp_path, mode):
    path = str(tmp_path / "db")
    db = Q.open(path, **MODES[mode])
    db.batch_upsert_nodes(nodes("parent"))
    before = files_of(path)

    def child():
        assert {name: refusal(call, db) for name, call in CALLS.items()} == dict.fromkeys(CALLS, FOREIGN)
        # A database opened in the child is the child's own.
        with Q.open(str(tmp_path / "own"), **MODES[mode]) as own:
            assert own.get_node(own.upsert_node(TYPE, "own")).key == "own"

    in_child(child)
    assert files_of(path) == before
    db.close()
    check_batches(path, mode, ["parent"])


def drop(box):
    references = sys.getrefcount(box[0])  # outside the assert, whose rewriting keeps its operands
    assert references == 2  # the list's and the argument's: the clear frees the handle
    box.clear()
    gc.collect()


def leave_with_block(box):
    with box[0] as db:
        assert db is box[0]


EXITS = {"close": lambda box: box[0].close(), "with-block": leave_with_block, "drop": drop}
# What the parent holds at the fork: writes not yet in a segment (and, in group
# commit, not yet in the log); segments too; a thread inside a compaction,
# which holds the database's lock (and a reference, so dropping frees nothing).
STATES = ["pending", "flushed", "in-compaction"]
CASES = [(exit, state) for exit in EXITS for state in STATES if (exit, state) != ("drop", "in-compaction")]


@pytest.mark.parametrize("exit, state", CASES, ids=[f"{exit}-{state}" for exit, state in CASES])
@pytest.mark.parametrize("mode", MODES)
def test_a_child_closing_or_dropping_the_handle_leaves_the_parent_whole(tmp_path, mode, exit, state):
    path = str(tmp_path / "db")
    box = [Q.open(path, **MODES[mode])]  # the child's drop frees its only reference
    flushed = [] if state == "pending" else ["first", "second"]  # two segments give a compaction work
    for label in flushed:
        box[0].batch_upsert_nodes(nodes(label))
        box[0].flush()
    box[0].batch_upsert_nodes(nodes("before"))
    with inside_compaction(box[0]) if state == "in-compaction" else nullcontext():
        before = files_of(path)
        in_child(lambda: EXITS[exit](box))
        assert files_of(path) == before
    with pytest.raises(quillmere.QuillmereError, match="already open"):
        Q.open(path)  # the parent still holds the directory's lock
    box[0].batch_upsert_nodes(nodes("after"))
    box[0].close()
    check_batches(path, mode, flushed + ["before", "after"])


# The child leaves through the interpreter's own exit, whose finalization drops
# every object the fork carried over, the handle among them.
FINALIZING_CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    from test_fork import MODES, files_of, nodes
    import quillmere
    db = quillmere.Quillmere.open(sys.argv[2], **MODES[sys.argv[3]])
    db.batch_upsert_nodes(nodes("flushed"))
    db.flush()
    db.batch_upsert_nodes(nodes("before"))
    before = files_of(sys.argv[2])
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    status = os.waitpid(pid, 0)[1]
    assert files_of(sys.argv[2]) == before, "the child changed the database's files"
    db.batch_upsert_nodes(nodes("after"))
    db.close()
    print(status)
""")


@pytest.mark.parametrize("mode", MODES)
def test_a_child_exiting_normally_leaves_the_parent_whole(tmp_path, mode):
    path = str(tmp_path / "db")
    tests = os.path.dirname(os.path.abspath(__file__))
    parent = subprocess.Popen([sys.executable, "-c", FINALIZING_CHILD, tests, path, mode], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = parent.communicate(timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        os.killpg(parent.pid, signal.SIGKILL)
        parent.communicate()
        pytest.fail(f"the child still ran after {DEADLINE_S} s (hung)")
    assert parent.returncode == 0, err
    status = int(out)
    assert not os.WIFSIGNALED(status), f"the child died of {signal.Signals(os.WTERMSIG(status)).name}"
    assert os.WEXITSTATUS(status) == 0, err
    check_batches(path, mode, ["flushed", "before", "after"])


# ---- a living child and the directory's lock ---------------------------------------------------------------------


def meet(inbox, outbox):
    """Returns once the other process has called meet too (a barrier of two, over a pair of pipes)."""
    os.write(outbox, b".")
    ready, _, _ = select.select([inbox], [], [], DEADLINE_S)
    assert ready and os.read(inbox, 1) == b".", "the other process did not come"


@contextmanager
def living_child(work):
    """Forks a child that runs work(meet) while the block runs in the parent with a meet of its own, so the two can
    take turns; the child leaves by os._exit, and the block's end waits for it (a block that raises kills it)."""
    down, up = os.pipe(), os.pipe()  # (read end, write end): parent to child, child to parent

    def child():
        os.close(down[1])
        os.close(up[0])
        work(partial(meet, down[0], up[1]))

    pid = fork_running(child)
    os.close(down[0])
    os.close(up[1])
    try:
        yield partial(meet, up[0], down[1])
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    finally:
        os.close(down[1])
        os.close(up[0])
    wait_for(pid)


def open_refusal(path):
    """What opening `path` raises here, or "opened"."""
    try:
        Q.open(path).close()
    except quillmere.QuillmereError as error:
        return str(error)
    return "opened"


def count_own(path, mode):
    with Q.open(path, **MODES[mode]) as own:
        return own.count_nodes_by_type(TYPE)


@pytest.mark.parametrize("mode", MODES)
def test_a_fork_pool_made_while_open_leaves_the_directory_to_whoever_opens_it_after_the_close(tmp_path, mode):
    path = str(tmp_path / "db")
    db = Q.open(path, **MODES[mode])
    db.batch_upsert_nodes(nodes("parent"))
    with multiprocessing.get_context("fork").Pool(2) as pool:  # its end terminates the workers
        assert pool.map_async(abs, range(-8, 0)).get(DEADLINE_S) == list(range(8, 0, -1))
        assert "database directory is already open" in pool.apply_async(open_refusal, (path,)).get(DEADLINE_S)
        db.close()
        check_batches(path, mode, ["parent"])  # reopened while the workers live
        assert pool.apply_async(count_own, (path, mode)).get(DEADLINE_S) == BATCH


def write_until(db, stop):
    """Upserts nodes of another type one at a time until `stop` is set (each one logged, synced or queued)."""
    written = 0
    while not stop.is_set():
        db.upsert_node(TYPE + 1, f"w-{written}")
        written += 1


@contextmanager
def writing(db):
    """Keeps a thread writing for the block."""
    stop = threading.Event()
    worker = threading.Thread(target=write_until, args=(db, stop))
    worker.start()
    time.sleep(0.05)
    try:
        yield
    finally:
        stop.set()
        worker.join()


# What runs in the parent at the fork: nothing; a thread parked inside a foreground compaction (holding the
# database's lock); a background compaction started by the last flush; a thread writing, with group commit's sync
# thread syncing every millisecond.
LIVING_STATES = {
    "idle": ({}, lambda db: nullcontext()),
    "in-compaction": ({}, inside_compaction),
    "background-compaction": ({"compact_after_n_flushes": 3}, lambda db: nullcontext()),
    "writing": ({"group_commit_interval_ms": 1}, writing),
}


@pytest.mark.parametrize("state", LIVING_STATES)
@pytest.mark.parametrize("mode", MODES)
def test_a_living_child_can_open_the_directory_once_the_parent_has_closed_it(tmp_path, mode, state):
    path = str(tmp_path / "db")
    extra, during = LIVING_STATES[state]
    options = {**MODES[mode], **extra}
    if mode == "immediate":
        options.pop("group_commit_interval_ms", None)
    db = Q.open(path, **options)
    labels = ["first", "second", "before"]
    for label in labels:
        db.batch_upsert_nodes(nodes(label))
        db.flush()  # with compact_after_n_flushes=3 the last one starts a background compaction

    def child(meet):
        assert "database directory is already open" in open_refusal(path)
        meet()
        meet()  # the parent has closed, reopened and closed again
        assert refusal(CALLS["get_node"], db) == FOREIGN  # the inherited handle stays the parent's
        with Q.open(path, **MODES[mode]) as own:
            assert own.count_nodes_by_type(TYPE) == BATCH * len(labels)
            assert own.get_node_by_key(TYPE, "before-3").props == {"i": 3}
            meet()
            meet()  # the parent found the directory held by this child

    activity = ExitStack()
    activity.enter_context(during(db))
    with activity, living_child(child) as meet:
        meet()
        activity.close()
        db.close()
        check_batches(path, mode, labels)  # reopened while the child lives
        meet()
        meet()
        assert "database directory is already open" in open_refusal(path)
        meet()
    check_batches(path, mode, labels)


# Prints every path the process has a descriptor open on.
LIST_DESCRIPTORS = textwrap.dedent("""
    import os
    for fd in os.listdir("/proc/self/fd"):
        try:
            print(os.readlink("/proc/self/fd/" + fd))
        except OSError:
            pass  # the listing's own descriptor, closed since
""")


@pytest.mark.parametrize("mode", MODES)
def test_a_program_run_while_open_inherits_no_descriptor_of_the_database(tmp_path, mode):
    path = os.path.realpath(tmp_path / "db")
    with Q.open(path, **MODES[mode]) as db:
        db.batch_upsert_nodes(nodes("flushed"))
        db.flush()
        db.batch_upsert_nodes(nodes("pending"))
        ours = [os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
                if os.path.exists(f"/proc/self/fd/{fd}")]
        assert path in ours and os.path.join(path, "data.wal") in ours  # the directory's lock and the log
        # close_fds=False: the program gets every descriptor not marked close-on-exec.
        program = subprocess.run([sys.executable, "-c", LIST_DESCRIPTORS], close_fds=False, capture_output=True,
                                 text=True, timeout=DEADLINE_S, check=True)
        assert not [line for line in program.stdout.splitlines() if line.startswith(path)]


# ---- a close right after a fork ----------------------------------------------------------------------------------

TRIES = 150


def reopen_refusals(path, options, fork_children):
    """Opens `path`, then `TRIES` times: fork_children() makes children that live on, and the parent closes and at
    once reopens. The refusals of those reopens, in order."""
    refusals = []
    db = Q.open(path, **options)
    for attempt in range(TRIES):
        db.upsert_node(TYPE, f"n-{attempt}")
        with fork_children():
            db.close()
            try:
                db = Q.open(path, **options)
            except quillmere.QuillmereError as error:
                refusals.append(str(error))
                db = None
        if db is None:
            db = Q.open(path, **options)  # the children have gone
    assert db.count_nodes_by_type(TYPE) == TRIES
    db.close()
    return refusals


@contextmanager
def forked_child():
    """A child that waits on a pipe until the block ends, leaving by os._exit."""
    read_end, write_end = os.pipe()

    def wait_for_the_end():
        os.close(write_end)  # so that the parent's close ends the read
        os.read(read_end, 1)

    pid = fork_running(wait_for_the_end)
    os.close(read_end)
    try:
        yield
    finally:
        os.close(write_end)  # the child's read returns
        wait_for(pid)


@contextmanager
def fork_pool():
    with multiprocessing.get_context("fork").Pool(4):
        yield


@pytest.mark.parametrize("fork_children", [forked_child, fork_pool], ids=["fork", "pool"])
@pytest.mark.parametrize("mode", MODES)
def test_a_close_right_after_a_fork_frees_the_directory_at_once(tmp_path, mode, fork_children):
    assert reopen_refusals(str(tmp_path / "db"), MODES[mode], fork_children) == []
