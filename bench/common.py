"""Helpers the Python benchmarks share: the sqlite3 baseline's connection,
graph schema and statements, best-of timing, the disk's fsync rate, resident
memory, and the packing of fixed-width record arrays for the binary batches."""
from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import shutil
import sqlite3
import tempfile
import time


def sqlite_connect(path: str) -> sqlite3.Connection:
    """sqlite3 as the baselines run it: WAL mode, synchronous=NORMAL, explicit
    transactions."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    return db


def sqlite_graph(path: str, indexed: bool = True) -> sqlite3.Connection:
    """A connection over the graph schema: nodes unique by (type, key), edges
    indexed by both ends. With indexed=False the indexes are left for
    sqlite_graph_indexes, to be built after a bulk load."""
    db = sqlite_connect(path)
    db.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, type INTEGER NOT NULL, key TEXT NOT NULL, props TEXT, "
               "weight REAL NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)")
    db.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, from_id INTEGER NOT NULL, to_id INTEGER NOT NULL, "
               "type INTEGER NOT NULL, props TEXT, weight REAL NOT NULL, valid_from INTEGER NOT NULL, "
               "valid_to INTEGER NOT NULL)")
    if indexed:
        sqlite_graph_indexes(db)
    return db


SQLITE_INDEXES = {
    "nodes": ("CREATE UNIQUE INDEX nodes_type_key ON nodes (type, key)",),
    "edges": ("CREATE INDEX edges_from ON edges (from_id, type)", "CREATE INDEX edges_to ON edges (to_id, type)"),
}


def sqlite_graph_indexes(db: sqlite3.Connection, tables=("nodes", "edges")) -> None:
    for table in tables:
        for statement in SQLITE_INDEXES[table]:
            db.execute(statement)


# Writes as the graph schema takes them: a node upsert keyed by (type, key), as
# batch_upsert_nodes does, and an edge insert. SQLITE_INSERT_NODE is the bulk
# load's node insert, into a table whose unique index is built afterwards.
SQLITE_UPSERT_NODE = (
    "INSERT INTO nodes (type, key, props, weight, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (type, key) DO UPDATE SET props = excluded.props, weight = excluded.weight, "
    "updated_at = excluded.updated_at")
SQLITE_INSERT_NODE = "INSERT INTO nodes (type, key, props, weight, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)"
SQLITE_INSERT_EDGE = ("INSERT INTO edges (from_id, to_id, type, props, weight, valid_from, valid_to) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)")
SQLITE_BULK_INSERTS = {"nodes": SQLITE_INSERT_NODE, "edges": SQLITE_INSERT_EDGE}


def sqlite_bulk_load(db: sqlite3.Connection, tables, clock: "Clock | None" = None, finishing=None) -> None:
    """sqlite3's bulk load into sqlite_graph(indexed=False), as every benchmark
    times it: one transaction of executemany over each table's row batches
    (tables: [(table, batches)] in load order, rows in the column order of
    SQLITE_BULK_INSERTS[table]), then the loaded tables' indexes built after
    their rows, the commit, and a checkpoint of the write-ahead log into the
    database file. With synchronous=NORMAL a commit is not fsynced; the
    checkpoint syncs the log and the file, so the load ends durable and
    indexed, the end state every system's load is timed to.

    Only these steps go to `clock` when one is given: making the batches
    (iterating them) is the caller's to time or not. finishing(), when given,
    is called where the finishing steps (indexes, commit, checkpoint) start.
    A load that fails (a duplicate key fails its unique index) is rolled back
    whole."""
    timed = clock.timed if clock is not None else (lambda run, *args: run(*args))
    timed(db.execute, "BEGIN")
    try:
        for table, batches in tables:
            for rows in batches:
                timed(db.executemany, SQLITE_BULK_INSERTS[table], rows)
        if finishing is not None:
            finishing()
        timed(sqlite_graph_indexes, db, [table for table, _ in tables])
    except BaseException:
        db.execute("ROLLBACK")
        raise
    timed(db.execute, "COMMIT")
    busy, _, _ = timed(lambda: db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone())
    assert busy == 0, "the checkpoint was blocked"


def best_seconds(run, repeats: int = 3, prepare=None, finish=None) -> float:
    """The fastest of `repeats` runs of run(), garbage collection held off.
    With prepare, each run is run(state) on the state prepare(repeat) made,
    untimed, and finish(state) cleans up after it, untimed too."""
    best = float("inf")
    for repeat in range(repeats):
        state = prepare(repeat) if prepare else None
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        run(state) if prepare else run()
        best = min(best, time.perf_counter() - start)
        gc.enable()
        if finish:
            finish(state)
    return best


# ---- two builds compared -------------------------------------------------------------


def run_script_under(script: str, pythonpath: str, *args: str) -> dict:
    """Runs `script` with `args` in a new interpreter whose quillmere module
    comes from `pythonpath`; the figures it prints as a JSON object on its
    last line."""
    import json
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, os.path.abspath(script), *args], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def interleaved_runs(script: str, workloads, builds: dict, rounds: int) -> dict:
    """{label: [figures of each run]}: `rounds` rounds in which every workload
    runs under each of `builds` ({label: module directory}), one process a
    run, the builds' order reversed every other round. Each run is printed
    to stderr as it ends."""
    import json
    import sys
    runs = {label: [] for label in builds}
    for r in range(rounds):
        for workload in workloads:
            labels = list(builds) if r % 2 == 0 else list(reversed(builds))
            for label in labels:
                figures = run_script_under(script, builds[label], workload)
                runs[label].append(figures)
                print(f"round {r + 1} {workload} {label}: {json.dumps(figures)}", file=sys.stderr)
    return runs


def median_rows(runs: dict, baseline: str, measured: str, fmt):
    """(figure name, baseline cell, measured cell, ratio of the medians or
    None when the baseline's median is 0) for every figure of `runs` in the
    order the measured build's runs name them; a cell is "median
    [lowest-highest]" written with fmt."""
    import statistics
    names = []
    for figures in runs[measured]:
        names += [name for name in figures if name not in names]
    rows = []
    for name in names:
        cells, medians = [], []
        for label in (baseline, measured):
            values = [figures[name] for figures in runs[label] if name in figures]
            medians.append(statistics.median(values))
            cells.append(f"{fmt(medians[-1])} [{fmt(min(values))}-{fmt(max(values))}]")
        rows.append((name, cells[0], cells[1], medians[1] / medians[0] if medians[0] else None))
    return rows


def run_workload(workloads, name: str, scratch_dir: "str | None" = None) -> None:
    """Runs workloads[name](root) in a new directory under scratch_dir (the
    system's temporary directory by default), removed afterwards, and prints
    the figures it returns as one JSON line: what interleaved_runs reads."""
    root = tempfile.mkdtemp(prefix=f"qm_bench_{name}_", dir=scratch_dir)
    try:
        figures = workloads[name](root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(figures))


def comparison_main(doc: str, workloads, compare, rounds: int, scratch_dir: "str | None" = None) -> None:
    """The command line of a benchmark that compares two builds: a workload
    name runs that workload alone in this process (run_workload, what
    interleaved_runs starts), --against PYTHONPATH compares this process's
    build with the one there over --rounds rounds, and no argument runs every
    workload once."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("workload", nargs="?", choices=tuple(workloads))
    parser.add_argument("--against", metavar="PYTHONPATH", help="the baseline build's module directory")
    parser.add_argument("--rounds", type=int, default=rounds)
    args = parser.parse_args()
    if args.workload:
        run_workload(workloads, args.workload, scratch_dir)
    elif args.against:
        compare(args.against, args.rounds)
    else:
        for workload in workloads:
            print(workload, flush=True)
            run_workload(workloads, workload, scratch_dir)


# ---- the disk ------------------------------------------------------------------------

FSYNC_PROBE_BYTES = 64


def fsync_rate(directory: str, seconds: float) -> float:
    """Appends of FSYNC_PROBE_BYTES bytes to a new file in directory, each
    fsynced before the next, per second over `seconds`: how fast the disk
    under directory makes a small append durable. What waits for fsyncs (a
    durable call, a flush) depends on it, so it is published beside such
    figures."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "fsync-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    record = b"\0" * FSYNC_PROBE_BYTES
    done = 0
    start = time.perf_counter()
    try:
        while True:
            os.write(fd, record)
            os.fsync(fd)
            done += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds:
                return done / elapsed
    finally:
        os.close(fd)
        os.unlink(path)


def fsync_rates_around(directory: str, run, seconds: float):
    """(run()'s answer, the disk's fsync rate in directory just before run
    and just after: {"before", "after" (fsyncs/s), "seconds", "bytes" (of
    the probe)}), each probe taking `seconds`."""
    before = fsync_rate(directory, seconds)
    answer = run()
    return answer, {"before": before, "after": fsync_rate(directory, seconds), "seconds": seconds,
                    "bytes": FSYNC_PROBE_BYTES}


# ---- memory ------------------------------------------------------------------------

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def settled_resident_bytes() -> int:
    """Resident bytes once garbage is collected and the C allocator has handed
    back the free pages it keeps, so that only live memory counts."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    return resident_bytes()


def directory_bytes(path: str) -> int:
    """Bytes allocated on disk by the files under path (a file or a directory)."""
    if os.path.isfile(path):
        return os.stat(path).st_blocks * 512
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            total += os.stat(os.path.join(folder, name)).st_blocks * 512
    return total


# ---- packed records ----------------------------------------------------------------


def digits(values, width):
    """An (n, width) uint8 array of the decimal digits of values (zero-padded)."""
    import numpy as np
    powers = 10 ** np.arange(width - 1, -1, -1, dtype=np.int64)
    return (48 + (values[:, None] // powers) % 10).astype(np.uint8)


def text_column(values, prefix, digit_count, suffix):
    """Fixed-width texts prefix + digits + suffix, one row per value."""
    import numpy as np
    n = len(values)
    head = np.frombuffer(prefix, np.uint8)
    tail = np.frombuffer(suffix, np.uint8)
    return np.hstack([np.broadcast_to(head, (n, len(head))), digits(values, digit_count),
                      np.broadcast_to(tail, (n, len(tail)))])


def record_array(fields, n):
    """A packed little-endian record array: fields is [(name, dtype, column)]."""
    import numpy as np
    dtype = np.dtype([(name, dt) for name, dt, _ in fields])  # packed: no alignment
    out = np.empty(n, dtype)
    for name, _, column in fields:
        out[name] = column
    return out


class Clock:
    """Sums the time spent in timed() calls; what runs between them is free."""

    def __init__(self):
        self.seconds = 0.0

    def timed(self, run, *args):
        gc.disable()
        start = time.perf_counter()
        try:
            return run(*args)
        finally:
            self.seconds += time.perf_counter() - start
            gc.enable()


# ---- published figures ---------------------------------------------------------------


def per_second(rate: float, unit: str = "") -> str:
    """A rate as published: three significant digits, "1,070,000/s"."""
    text = f"{rate:.3g}" if rate < 1000 else f"{round(rate, 3 - len(str(int(rate)))):,.0f}"
    return f"{text}{' ' + unit if unit else ''}/s"


def against(ours: float, theirs: float, peer: str, unit: str = "") -> str:
    """Our rate, then the peer's and ours / theirs: "1,070,000/s; sqlite3 218,000/s (4.9x)"."""
    return f"{per_second(ours, unit)}; {peer} {per_second(theirs, unit)} ({ratio(ours / theirs)})"


def ratio(value: float) -> str:
    return f"{value:.2f}x" if value < 10 else f"{value:,.0f}x"


def share(part: float, whole: float) -> str:
    return f"{100 * part / whole:.0f} %"


def flush_share_text(share_text: str, with_flushes: float, without: float) -> str:
    """The flushes' share of a load as published, its meaning beside it (below
    zero, the load with the flush thresholds off and one flush at the end
    was the slower one). Rates in records per second."""
    return (f"{share_text} (the same load with the flush thresholds off and one flush at the end ran "
            f"{'slower' if without < with_flushes else 'faster'}: {per_second(without)}, against "
            f"{per_second(with_flushes)} flushing as the memtable filled)")
