"""Bulk loading through packed binary batches, as seen from Python: 1 million
nodes and 5 million edges (the seeded power-law graph of graphs.py), each
record with a small JSON property text, loaded in batches of BATCH records:

  binary        batch_upsert_nodes_binary / batch_upsert_edges_binary
  dicts         batch_upsert_nodes / batch_upsert_edges on lists of dicts
                holding the same records (same database options)
  sqlite3       common.sqlite_bulk_load, as bench_peers.py loads it:
                executemany in one transaction per table (WAL mode,
                synchronous=NORMAL; props as JSON text), then the table's
                indexes (a unique (type, key) index on nodes, an index on
                each end of the edges), the commit and a checkpoint of the
                log into the database file

Every load is timed to the same end state, its records durable and indexed:
quillmere's node load ends with a flush, its edge load with a flush and
close() (which waits for a background compaction the load started and makes
the log durable); sqlite3's with its index builds, commit and checkpoint.

Each side makes its inputs (buffers packed with numpy, dict lists, row
lists) batch by batch from the same numpy columns. Figures in records per
second: the loading calls alone; the calls plus the making of their inputs;
and, for quillmere, the conversion alone (decoding the buffer or converting
the dicts, measured by sending each batch once more spoiled at its end, so
that it is converted whole and then refused, writing nothing). Every database is opened fresh in its own directory
(quillmere with its default options: group commit, flushes and background
compaction). Every system loads ROUNDS times, the rounds alternating between
the systems, and each figure is the best of its ROUNDS.

What the flushes cost each kind of load (dict and binary, nodes and edges):
each quillmere load runs once more with the flush thresholds off
(memtable_flush_threshold=0, memtable_hard_cap_bytes=0: no flush during
the load, and one flush of everything at its end, timed like every load's
last flush); the share is 1 - (time without flushes during the load) /
(time with them), from the best runs of each: what flushing as the memtable
fills costs beyond writing the same records out once at the end.

The figures are recorded in docs/bench-results.json (results.record) when
the run has the default size.

Usage: PYTHONPATH=<build>/python python3 bench/bench_binary.py [node_count edge_count]
"""
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import quillmere

import common
import results
from graphs import power_law_edges

NODES = int(sys.argv[1]) if len(sys.argv) > 2 else 1_000_000
EDGES = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000
BATCH = 100_000
ROUNDS = 3
KEY_DIGITS = 7
PROPS_DIGITS = 5

TARGETS = {"binary_edges_per_s": 2_000_000, "ratio_to_dicts": 2.0, "ratio_to_sqlite3": 5.0}


# ---- inputs ------------------------------------------------------------------------


def prop_values(indexes):
    """The property value of record i: a PROPS_DIGITS-digit integer (no
    leading zero, so that its fixed-width text is valid JSON)."""
    low = 10 ** (PROPS_DIGITS - 1)
    return low + indexes % (9 * low)


digits, text_column, record_array = common.digits, common.text_column, common.record_array


def node_inputs(lo, hi):
    """Records for nodes lo..hi-1: key "n" + 7 digits, props {"rank": prop_values(index)}."""
    ids = np.arange(lo, hi, dtype=np.int64)
    keys = text_column(ids, b"n", KEY_DIGITS, b"")
    props = text_column(prop_values(ids), b'{"rank":', PROPS_DIGITS, b"}")
    return record_array([
        ("type_id", "<u4", 1), ("weight", "<f4", 1.0), ("key_len", "<u2", keys.shape[1]),
        ("key", f"S{keys.shape[1]}", keys.view(f"S{keys.shape[1]}")[:, 0]),
        ("props_len", "<u4", props.shape[1]), ("props", f"S{props.shape[1]}", props.view(f"S{props.shape[1]}")[:, 0]),
    ], hi - lo)


def edge_inputs(sources, targets, weights, node_ids, first):
    """Records for edges first, first + 1, ...: props {"w": prop_values(index)}."""
    n = len(sources)
    props = text_column(prop_values(np.arange(first, first + n, dtype=np.int64)), b'{"w":', PROPS_DIGITS, b"}")
    return record_array([
        ("from", "<u8", node_ids[sources]), ("to", "<u8", node_ids[targets]), ("type_id", "<u4", 1),
        ("weight", "<f4", weights), ("valid_from", "<i8", 0), ("valid_to", "<i8", 0),
        ("props_len", "<u4", props.shape[1]), ("props", f"S{props.shape[1]}", props.view(f"S{props.shape[1]}")[:, 0]),
    ], n)


# ---- loaders -----------------------------------------------------------------------


def timed_batches(batches, prep):
    """The batches of an iterator, the time spent making each one added to prep."""
    it = iter(batches)
    while True:
        batch = prep.timed(next, it, None)
        if batch is None:
            return
        yield batch


def refused(call, batch, spoil, error):
    """call(spoil(batch)), which must fail with `error` once the whole batch
    has been converted: the conversion's cost alone, nothing written."""
    try:
        call(spoil(batch))
    except error:
        return
    raise AssertionError("a spoiled batch was accepted")


NO_FLUSHES = {"memtable_flush_threshold": 0, "memtable_hard_cap_bytes": 0}


def load_quillmere(root, name, options, node_batches, edge_batches_of, upsert_nodes, upsert_edges, spoil, error):
    """Loads the node batches, then the edge batches made from the node ids,
    each load timed until its records are durable and in segments: the node
    load ends with a flush, the edge load with a flush and close() (which
    waits for a background compaction and makes the log durable). Answers,
    for nodes and for edges, the seconds of the calls, of making their
    inputs and of the conversion alone (each batch also sent spoiled at its
    end, so that the call converts all of it and then refuses it), and the
    node ids."""
    db = quillmere.Quillmere.open(os.path.join(root, name), **options)
    clocks = {kind: (common.Clock(), common.Clock(), common.Clock()) for kind in ("nodes", "edges")}
    node_ids = []

    def load(kind, batches, upsert):
        calls, prep, conversion = clocks[kind]
        for batch in timed_batches(batches, prep):
            conversion.timed(refused, upsert, batch, spoil, error)
            ids = calls.timed(upsert, batch)
            if kind == "nodes":
                node_ids.extend(ids)
        calls.timed(db.flush)

    load("nodes", node_batches(), getattr(db, upsert_nodes))
    load("edges", edge_batches_of(np.asarray(node_ids, np.uint64)), getattr(db, upsert_edges))
    clocks["edges"][0].timed(db.close)
    shutil.rmtree(os.path.join(root, name))
    seconds = {kind: tuple(clock.seconds for clock in clocks[kind]) for kind in clocks}
    return seconds["nodes"], seconds["edges"], node_ids


def load_sqlite(root, name, node_batches, edge_batches):
    """sqlite3's node load, then its edge load, each by common.sqlite_bulk_load;
    answers the seconds of each load and of making its rows."""
    path = os.path.join(root, name)
    db = common.sqlite_graph(path, indexed=False)

    def table(name, batches):
        clock, prep = common.Clock(), common.Clock()
        common.sqlite_bulk_load(db, [(name, timed_batches(batches, prep))], clock)
        return clock.seconds, prep.seconds

    node_seconds = table("nodes", node_batches)
    edge_seconds = table("edges", edge_batches)
    db.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return node_seconds, edge_seconds


# ---- report ------------------------------------------------------------------------


def rates(count, seconds):
    """Records per second of the calls, of the calls and their inputs, and of
    the conversion alone (None when not measured)."""
    calls, prep, conversion = seconds
    return count / calls, count / (calls + prep), (count / conversion if conversion else None)


def main():
    node_count, sources, targets, weights = power_law_edges(NODES, EDGES)
    sources, targets = np.asarray(sources, np.int64), np.asarray(targets, np.int64)
    weights = np.asarray(weights, np.float32)
    spans = lambda count: [(i, min(i + BATCH, count)) for i in range(0, count, BATCH)]  # noqa: E731
    now = int(time.time() * 1000)

    # Each side makes its batches from the same numpy columns, batch by batch.
    def node_buffers():
        for lo, hi in spans(node_count):
            yield np.uint32(hi - lo).tobytes() + node_inputs(lo, hi).tobytes()

    def edge_buffers_of(ids):
        for lo, hi in spans(EDGES):
            yield np.uint32(hi - lo).tobytes() + edge_inputs(sources[lo:hi], targets[lo:hi], weights[lo:hi], ids,
                                                             lo).tobytes()

    def node_columns(lo, hi):
        return zip(range(lo, hi), prop_values(np.arange(lo, hi)).tolist())

    def edge_columns(ids, lo, hi):
        return zip(prop_values(np.arange(lo, hi)).tolist(), ids[sources[lo:hi]].tolist(),
                   ids[targets[lo:hi]].tolist(), weights[lo:hi].astype(np.float64).tolist())

    def node_dicts():
        for lo, hi in spans(node_count):
            yield [{"type_id": 1, "key": f"n{i:0{KEY_DIGITS}d}", "props": {"rank": v}, "weight": 1.0}
                   for i, v in node_columns(lo, hi)]

    def edge_dicts_of(ids):
        for lo, hi in spans(EDGES):
            yield [{"from_id": f, "to_id": t, "type_id": 1, "props": {"w": v}, "weight": w}
                   for v, f, t, w in edge_columns(ids, lo, hi)]

    def node_rows():
        for lo, hi in spans(node_count):
            yield [(1, f"n{i:0{KEY_DIGITS}d}", f'{{"rank":{v}}}', 1.0, now, now) for i, v in node_columns(lo, hi)]

    def edge_rows_of(ids):
        for lo, hi in spans(EDGES):
            yield [(f, t, 1, f'{{"w":{v}}}', w, now, 2**63 - 1) for v, f, t, w in edge_columns(ids, lo, hi)]

    sides = {
        "binary": (node_buffers, edge_buffers_of, "batch_upsert_nodes_binary", "batch_upsert_edges_binary",
                   lambda buffer: buffer + b"\0", ValueError),  # a trailing byte
        "dicts": (node_dicts, edge_dicts_of, "batch_upsert_nodes", "batch_upsert_edges",
                  lambda dicts: dicts + [None], TypeError),  # a last entry that is not a dict
    }
    best = {}  # (side, "nodes" or "edges") -> best rates (calls, calls + inputs, conversion)
    root = tempfile.mkdtemp(prefix="quillmere-bench-binary-")

    def keep_best(key, count, seconds):
        new, old = rates(count, seconds), best.get(key)
        best[key] = new if old is None else [None if n is None else max(o, n) for o, n in zip(old, new)]

    try:
        node_ids = None
        for run in range(ROUNDS):  # alternating, so that no system always meets a fresh heap or page cache
            for side, args in sides.items():
                for variant, options in (("", {}), (" no flushes", NO_FLUSHES)):
                    nodes, edges, ids = load_quillmere(root, f"{side}-{run}", options, *args)
                    assert node_ids is None or ids == node_ids
                    node_ids = ids
                    keep_best((side + variant, "nodes"), node_count, nodes)
                    keep_best((side + variant, "edges"), EDGES, edges)
            ids = np.asarray(node_ids, np.uint64)
            lite_nodes, lite_edges = load_sqlite(root, f"sqlite-{run}", node_rows(), edge_rows_of(ids))
            keep_best(("sqlite3", "nodes"), node_count, lite_nodes + (None,))
            keep_best(("sqlite3", "edges"), EDGES, lite_edges + (None,))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(f"binary batch ingest: {node_count:,} nodes and {EDGES:,} edges in batches of {BATCH:,}, "
          f"small JSON props (records per second of one calling thread, each load until durable and indexed; "
          f"best of {ROUNDS} runs)")
    print(f"{'':22} {'binary':>11} {'dicts':>11} {'sqlite3':>11} {'binary ÷ dicts':>15} {'binary ÷ sqlite3':>17}")
    for kind in ("nodes", "edges"):
        for i, label in enumerate(("calls", "calls + inputs", "conversion")):
            binary, dicts, lite = (best[side, kind][i] for side in ("binary", "dicts", "sqlite3"))
            lite_text = f"{lite:11,.0f}" if lite else f"{'':11}"
            ratio_text = f"{binary / lite:16.1f}x" if lite else ""
            print(f"{kind + ', ' + label:22} {binary:11,.0f} {dicts:11,.0f} {lite_text} {binary / dicts:14.1f}x "
                  f"{ratio_text}")
    binary_edges = best["binary", "edges"][0]
    checks = [
        (f"binary edges >= {TARGETS['binary_edges_per_s']:,}/s", binary_edges >= TARGETS["binary_edges_per_s"]),
        (f"binary >= {TARGETS['ratio_to_dicts']:.0f}x the dict batches (edges)",
         binary_edges >= TARGETS["ratio_to_dicts"] * best["dicts", "edges"][0]),
        (f"binary >= {TARGETS['ratio_to_sqlite3']:.0f}x sqlite3 (edges)",
         binary_edges >= TARGETS["ratio_to_sqlite3"] * best["sqlite3", "edges"][0]),
    ]
    print("targets: " + "; ".join(f"{text} {'met' if ok else 'missed'}" for text, ok in checks))
    shares = {}
    for side in sides:
        for kind in ("nodes", "edges"):
            with_flushes, without = best[side, kind][0], best[side + " no flushes", kind][0]
            shares[side, kind] = common.share(1 / with_flushes - 1 / without, 1 / with_flushes)
            print(f"{side} {kind}: {without:,.0f}/s with the flush thresholds off (one flush at the end); "
                  f"flushes during the load take {shares[side, kind]} of it")
    if len(sys.argv) == 1:
        publish(node_count, best, shares)


def publish(node_count, best, shares):
    figures = {}
    for kind in ("nodes", "edges"):
        lite = best["sqlite3", kind][0]
        figures[f"batch_upsert_{kind}_binary"] = common.against(best["binary", kind][0], lite, "sqlite3")
        figures[f"batch_upsert_{kind} (dicts)"] = common.against(best["dicts", kind][0], lite, "sqlite3")
        figures[f"{kind}: binary ÷ dicts"] = common.ratio(best["binary", kind][0] / best["dicts", kind][0])
    for side in ("dict", "binary"):
        for kind in ("nodes", "edges"):
            name = "dicts" if side == "dict" else side
            figures[f"flushes' share of a load: {side} {kind}"] = common.flush_share_text(
                shares[name, kind], best[name, kind][0], best[name + " no flushes", kind][0])
    results.record(
        "bench_binary",
        f"bulk load of {node_count:,} nodes, then {EDGES:,} edges of the seeded power-law graph, each record with "
        f"a small JSON property text, in batches of {BATCH:,} from one Python thread: packed binary batches and "
        "lists of dicts (quillmere, default options: group commit, flushes, background compaction; and again with "
        "the flush thresholds off, one flush at the end), and sqlite3 executemany in one transaction per table "
        "(WAL, synchronous=NORMAL), its indexes built after the rows; every load timed until its records are "
        "durable and indexed (quillmere's last flush, and close() waiting for a background compaction, after "
        "the edges; sqlite3's index builds, commit and log checkpoint); records per second, every system the "
        f"best of {ROUNDS} runs.", figures)


if __name__ == "__main__":
    main()
