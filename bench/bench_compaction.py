"""Compaction as seen from Python, each figure against a baseline from the
same run:

  memory       resident bytes per edge after loading the Debian package graph
               with the demo's loader (default options: segments mapped,
               freed memtables returned to the system)        target <= 120;
               then after one more flush, and after reading every node's
               record and neighbours (what a reader makes resident)
  8 segments   neighbours and key lookups with the edges spread over 8
               flushed segments, then after one compaction
  long run     200 flushes of the Debian graph with background compaction
               (compact_after_n_flushes=5), read rates after the run against
               the one-segment rates after a final compaction  target <= 1.5x
               (and the same run without compaction, for contrast); twice:
               edges written in the graph's order (each segment's adjacency
               then covers a narrow range of source nodes, which its filters
               use to skip it) and in a seeded random order (every segment
               covers every node)
  latency      upsert_node p99 while a background compaction merges a
               2M-edge power-law graph, against the idle p99  target <= 2x
  growing      a store that only writes, with the default options (flushes
               as the memtable fills, a background compaction of every
               segment after every fifth flush): for each of GROWING_SIZES
               edges, a tenth as many nodes, then the edges of the seeded
               power-law graph (sources
               uniform, so every segment covers every node) in binary
               batches of 100,000, timed in GROWING_CHUNKS equal chunks of
               edges; the write rate of the first three chunks against the
               last three (one chunk's rate depends on whether a compaction
               ran beside it), and every chunk's;
               then, right after the last write (the memtable's tail
               unflushed, a background compaction perhaps running), its
               neighbour and key reads against the same after one final
               compaction. How many segments the store has at its last
               write, and so its reads then, depends on when the
               compactions ran, which the machine's load moves: each size
               is grown GROWING_RUNS times (--runs), each in a new store,
               the sizes alternating, and the figures give the range over
               the runs with each run's segment count

Reads answer plain Python values: neighbours as (node id, weight) tuples,
nodes as (id, key, props). A run of every part records its figures in
docs/bench-results.json (results.record).

Usage: PYTHONPATH=<build>/python python3 bench/bench_compaction.py [--runs N] [part ...]
(parts: memory, eight, long, latency, growing[:EDGES]; all when none is named,
and only then are the figures recorded; EDGES: one growing store of that many
edges instead of GROWING_SIZES; --runs: how many times each growing store is
grown, GROWING_RUNS unless given)
"""
import argparse
import collections
import ctypes
import gc
import itertools
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import common  # noqa: E402
import graphs  # noqa: E402
import quillmere  # noqa: E402
import results  # noqa: E402

Q = quillmere.Quillmere
READS = 50_000
FLUSHES = 200
GROWING_SIZES = (10_000_000, 20_000_000)  # edges; a tenth as many nodes
GROWING_CHUNKS = 10
GROWING_RUNS = 5
resident_bytes = common.resident_bytes
FIGURES = {}  # label -> published text


def settled_resident_bytes():
    """Resident bytes once the database is idle: the lowest seen over a wait
    longer than the quiet period after which the engine hands freed memory
    back, so that a figure does not catch a thread of the database (a
    background compaction) between allocating and freeing."""
    lowest = resident_bytes()
    for _ in range(75):
        time.sleep(0.02)
        lowest = min(lowest, resident_bytes())
    return lowest


def rate(calls, run, repeats=3):
    """Calls per second of the best of `repeats` runs (the machine is shared)."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return calls / best


def neighbour_pairs(db, node_id):
    return [(e.node_id, e.weight) for e in db.neighbors(node_id)]


def node_values(node):
    return node.id, node.key, node.props


def read_rates(db, node_ids, keys):
    rng = random.Random(5)
    sample = [rng.choice(node_ids) for _ in range(READS)]
    key_sample = [rng.choice(keys) for _ in range(READS)]
    for n in node_ids:  # maps every page once, so that no run pays the first faults
        neighbour_pairs(db, n)
    neighbors = rate(READS, lambda: [neighbour_pairs(db, n) for n in sample])
    by_key = rate(READS, lambda: [node_values(db.get_node_by_key(1, k)) for k in key_sample])
    return neighbors, by_key


def write_graph(db, count, sources, targets, weights, chunks, order="ordered"):
    """Writes nodes and edges in `chunks` equal parts, flushing after each;
    returns the node ids (a fresh database numbers its nodes from 1, and an
    edge needs no node record to be written). order "random" writes the
    edges in a seeded random order instead of the graph's."""
    edges = list(range(len(sources)))
    if order == "random":
        random.Random(3).shuffle(edges)
    node_step = (count + chunks - 1) // chunks
    edge_step = (len(sources) + chunks - 1) // chunks
    for c in range(chunks):
        for i in range(c * node_step, min(count, (c + 1) * node_step)):
            db.upsert_node(1, f"p{i}")
        for i in edges[c * edge_step:(c + 1) * edge_step]:
            db.upsert_edge(sources[i] + 1, targets[i] + 1, 1, None, weights[i])
        db.flush()
    return list(range(1, count + 1))


def chunks(inputs, size=10_000):
    inputs = iter(inputs)
    while chunk := list(itertools.islice(inputs, size)):
        yield chunk


class KeyedIds:
    """Node ids by (type id, key), from a dict of dicts."""

    def __init__(self, by_type):
        self.by_type = by_type

    def __getitem__(self, type_and_key):
        return self.by_type[type_and_key[0]][type_and_key[1]]


def load_in_chunks(db, packages):
    """The demo's graph (its packages, virtual packages and maintainers, and
    the relations between them) written in batches made one chunk at a time,
    so that what the process holds afterwards is the database's, not a list
    of every input dict; returns the edge count and the node ids."""
    import demo
    known = {p.name for p in packages}
    virtual = sorted({name for p in packages for names in p.relations.values() for name in names} - known)
    nodes = itertools.chain((demo.package_input(p) for p in packages),
                            ({"type_id": demo.PACKAGE, "key": name, "props": {"virtual": True}, "weight": 0.5}
                             for name in virtual),
                            demo.maintainer_inputs(packages))
    # Node ids by type id, then key; relation_inputs looks them up by (type
    # id, key), which ids answers without a tuple kept per node.
    by_type = collections.defaultdict(dict)
    for chunk in chunks(nodes):
        for node, node_id in zip(chunk, db.batch_upsert_nodes(chunk)):
            by_type[node["type_id"]][node["key"]] = node_id
    ids = KeyedIds(by_type)
    edges = 0
    # The relations of a chunk of packages at a time: a list of every edge's
    # input would leave the interpreter's heap larger after the load. A
    # relation to a package outside the chunk gets the demo's least weight,
    # a float like any other.
    for packages_chunk in chunks(packages, 2_000):
        for chunk in chunks(demo.relation_inputs(packages_chunk, ids)):
            edges += len(db.batch_upsert_edges(chunk))
    return edges, [node_id for keyed in by_type.values() for node_id in keyed.values()]


def memory_per_edge(root):
    import demo
    packages = demo.read_apt_packages() or demo.generate_packages()
    gc.collect()
    # The baseline without the heap pages that reading the archive freed but
    # the allocator still holds.
    ctypes.CDLL(None).malloc_trim(0)
    before = resident_bytes()
    db = Q.open(os.path.join(root, "memory"))
    edges, node_ids = load_in_chunks(db, packages)
    gc.collect()
    after = settled_resident_bytes()
    stats = db.stats()
    db.flush()
    flushed = settled_resident_bytes()
    for n in node_ids:
        node_values(db.get_node(n))
        neighbour_pairs(db, n)
    gc.collect()
    read = settled_resident_bytes()
    db.close()
    per_edge = [(b - before) / edges for b in (after, flushed, read)]
    print(f"memory      {per_edge[0]:8.1f} resident bytes per edge after loading {edges} edges "
          f"({stats.segment_count} segments and the memtable's tail)  target <= 120")
    print(f"            {per_edge[1]:8.1f} after one more flush (everything in mapped segments), before any read")
    print(f"            {per_edge[2]:8.1f} after reading every node's record and neighbours")
    FIGURES["memory per edge after the Debian load, before any read (memtable tail unflushed)"] = \
        f"{per_edge[0]:.0f} B"
    FIGURES["memory per edge after one more flush, before any read"] = f"{per_edge[1]:.0f} B"
    FIGURES["memory per edge after reading every node's record and neighbours"] = f"{per_edge[2]:.0f} B"


def eight_segments(root, graph):
    count, sources, targets, weights = graph
    db = Q.open(os.path.join(root, "eight"), memtable_flush_threshold=0, compact_after_n_flushes=0)
    ids = write_graph(db, count, sources, targets, weights, 8)
    keys = [f"p{i}" for i in range(count)]
    before = read_rates(db, ids, keys)
    segments = db.stats().segment_count
    stats = db.compact()
    after = read_rates(db, ids, keys)
    db.close()
    print(f"8 segments  neighbours {before[0]:9.0f}/s  key lookups {before[1]:9.0f}/s  ({segments} segments)")
    print(f"compacted   neighbours {after[0]:9.0f}/s  key lookups {after[1]:9.0f}/s  "
          f"(x{after[0] / before[0]:.2f}, x{after[1] / before[1]:.2f}; merged in {stats.duration_ms} ms)")
    for i, what in enumerate(("neighbour reads", "key lookups")):
        FIGURES[f"{what} over 8 segments, then compacted into one"] = (
            f"{common.per_second(before[i])} → {common.per_second(after[i])} ({common.ratio(after[i] / before[i])})")


def long_run(root, graph, compact_after, order):
    count, sources, targets, weights = graph
    db = Q.open(os.path.join(root, f"long{compact_after}{order}"), memtable_flush_threshold=0,
                compact_after_n_flushes=compact_after)
    ids = write_graph(db, count, sources, targets, weights, FLUSHES, order)
    keys = [f"p{i}" for i in range(count)]
    segments = db.stats().segment_count
    after_run = read_rates(db, ids, keys)
    db.compact()
    single = read_rates(db, ids, keys)
    db.close()
    label = f"compact_after_n_flushes={compact_after}, {order} edges"
    print(f"{FLUSHES} flushes {label}: {segments} segments, neighbours {after_run[0]:9.0f}/s  "
          f"key lookups {after_run[1]:9.0f}/s")
    print(f"            one segment: neighbours {single[0]:9.0f}/s  key lookups {single[1]:9.0f}/s  "
          f"slowdown x{single[0] / after_run[0]:.2f} / x{single[1] / after_run[1]:.2f}"
          + ("  target <= 1.5x" if compact_after else ""))
    mode = "background compaction" if compact_after else "no compaction"
    edges = "ordered edges" if order == "ordered" else "random-order edges"
    for i, what in enumerate(("neighbour reads", "key lookups")):
        FIGURES[f"{what} after {FLUSHES} flushes, {mode}, {edges}"] = (
            f"{common.ratio(single[i] / after_run[i])} the time of one segment ({segments} segments)")


def p99(latencies):
    latencies.sort()
    return latencies[int(len(latencies) * 0.99)]


def timed_writes(db, prefix, seconds):
    latencies = []
    end = time.perf_counter() + seconds
    i = 0
    clock = time.perf_counter_ns
    while time.perf_counter() < end:
        start = clock()
        db.upsert_node(2, f"{prefix}{i}")
        latencies.append(clock() - start)
        i += 1
    return latencies


def write_latency(root):
    count, sources, targets, weights = graphs.power_law_edges(200_000, 2_000_000)
    db = Q.open(os.path.join(root, "latency"), memtable_flush_threshold=0, compact_after_n_flushes=2)
    ids = [db.upsert_node(1, f"p{i}") for i in range(count)]
    half = len(sources) // 2
    for i in range(half):
        db.upsert_edge(ids[sources[i]], ids[targets[i]], 1, None, weights[i])
    db.flush()
    for i in range(half, len(sources)):
        db.upsert_edge(ids[sources[i]], ids[targets[i]], 1, None, weights[i])
    gc.collect()
    gc.disable()
    idle = timed_writes(db, "idle", 1.0)
    db.flush()  # the second counted flush starts the background compaction
    busy = timed_writes(db, "busy", 1.0)
    gc.enable()
    db.close()  # waits for the job and installs it
    idle_p99, busy_p99 = p99(idle), p99(busy)
    print(f"latency     upsert_node p99 idle {idle_p99 / 1000:.1f} us, during background compaction "
          f"{busy_p99 / 1000:.1f} us  (x{busy_p99 / idle_p99:.2f}, target <= 2x; "
          f"p50 {sorted(idle)[len(idle) // 2] / 1000:.1f} / {sorted(busy)[len(busy) // 2] / 1000:.1f} us)")
    FIGURES["upsert_node p99 during a background compaction"] = (
        f"{busy_p99 / 1000:.1f} µs; idle {idle_p99 / 1000:.1f} µs ({common.ratio(busy_p99 / idle_p99)})")


def binary_nodes(lo, hi):
    """A packed batch of nodes lo..hi-1: type 1, key "n" + 7 digits, no props."""
    keys = common.text_column(np.arange(lo, hi, dtype=np.int64), b"n", 7, b"")
    width = keys.shape[1]
    records = common.record_array([
        ("type_id", "<u4", 1), ("weight", "<f4", 1.0), ("key_len", "<u2", width),
        ("key", f"S{width}", keys.view(f"S{width}")[:, 0]), ("props_len", "<u4", 0)], hi - lo)
    return np.uint32(hi - lo).tobytes() + records.tobytes()


def binary_edges(from_ids, to_ids, weights):
    """A packed batch of edges: type 1, the weight, default validity, no props."""
    records = common.record_array([
        ("from", "<u8", from_ids), ("to", "<u8", to_ids), ("type_id", "<u4", 1),
        ("weight", "<f4", weights), ("valid_from", "<i8", 0), ("valid_to", "<i8", 0),
        ("props_len", "<u4", 0)], len(from_ids))
    return np.uint32(len(from_ids)).tobytes() + records.tobytes()


def growing_store(root, edge_count, graph):
    """One growing store of edge_count edges in a new directory under root;
    answers what it measured: {"segments", "reads" (neighbour and key reads'
    slowdown against one segment), "first", "last" (the write rates of the
    first and last three tenths), "chunk_rates"}. graph: growing_graph's
    (sources, targets, weights) of edge_count edges."""
    node_count = max(1, edge_count // 10)
    sources, targets, weights = graph
    path = tempfile.mkdtemp(prefix="growing-", dir=root)
    db = Q.open(path)  # the defaults: flushes as the memtable fills, compact_after_n_flushes=5
    for lo in range(0, node_count, 100_000):
        db.batch_upsert_nodes_binary(binary_nodes(lo, min(node_count, lo + 100_000)))
    ids = np.arange(1, node_count + 1, dtype=np.uint64)  # a fresh database numbers its nodes from 1
    step = (edge_count + GROWING_CHUNKS - 1) // GROWING_CHUNKS
    chunk_rates, chunk_times = [], []
    for first in range(0, edge_count, step):
        batches = [binary_edges(ids[sources[lo:hi]], ids[targets[lo:hi]], weights[lo:hi])
                   for lo in range(first, min(edge_count, first + step), 100_000)
                   for hi in (min(edge_count, first + step, lo + 100_000),)]
        gc.disable()
        start = time.perf_counter()
        for batch in batches:
            db.batch_upsert_edges_binary(batch)
        chunk_times.append((min(edge_count, first + step) - first, time.perf_counter() - start))
        chunk_rates.append(chunk_times[-1][0] / chunk_times[-1][1])
        gc.enable()
        del batches
    segments = db.stats().segment_count
    node_ids = ids.tolist()
    keys = [f"n{i:07d}" for i in range(node_count)]
    grown = read_rates(db, node_ids, keys)
    db.compact()
    single = read_rates(db, node_ids, keys)
    db.close()
    shutil.rmtree(path, ignore_errors=True)
    # A chunk's rate depends on whether a compaction ran beside it, so the
    # rates compared are those of the first and the last three chunks together.
    ends = max(1, GROWING_CHUNKS * 3 // 10)
    first, last = (sum(n for n, _ in part) / sum(t for _, t in part)
                   for part in (chunk_times[:ends], chunk_times[-ends:]))
    print(f"growing     {edge_count:,} edges in {GROWING_CHUNKS} chunks: write rates "
          + " ".join(f"{r / 1000:.0f}k" for r in chunk_rates) + f" records/s (last / first three tenths "
          f"x{last / first:.2f})")
    print(f"            then {segments} segments: neighbours {grown[0]:9.0f}/s  key lookups {grown[1]:9.0f}/s; "
          f"one segment: {single[0]:9.0f}/s  {single[1]:9.0f}/s  slowdown x{single[0] / grown[0]:.2f} / "
          f"x{single[1] / grown[1]:.2f}")
    return {"segments": segments, "reads": [single[i] / grown[i] for i in range(2)], "first": first, "last": last,
            "chunk_rates": chunk_rates}


def growing_graph(edge_count):
    _, sources, targets, weights = graphs.power_law_edges(max(1, edge_count // 10), edge_count, arrays=True)
    return sources, targets, weights.astype(np.float32)


def span(values):
    """ "1.36-2.18x": the lowest and highest of ratios."""
    return f"{common.ratio(min(values))[:-1]}-{common.ratio(max(values))}"


def middle_run(runs, key):
    """The run whose key(run) is the median (the lower middle one of an even count)."""
    return sorted(runs, key=key)[(len(runs) - 1) // 2]


def growing_figures(edge_count, runs):
    """The figures of the runs of one growing store size: each as the range
    over the runs, with the median and every run's segment count."""
    size = f"a store grown to {edge_count:,} edges"
    count = f"{len(runs)} run{'s' if len(runs) > 1 else ''}"
    ratios = [run["last"] / run["first"] for run in runs]
    middle = middle_run(runs, lambda run: run["last"] / run["first"])
    FIGURES[f"edge write rate of {size}, background compaction: first three tenths → last three"] = (
        f"{span(ratios)} over {count}; median run {common.per_second(middle['first'])} → "
        f"{common.per_second(middle['last'])} ({common.ratio(middle['last'] / middle['first'])})")
    FIGURES[f"edge write rate of {size}, background compaction, each tenth"] = "; ".join(
        f"run {i}: " + " ".join(f"{r / 1000:.0f}k" for r in run["chunk_rates"]) for i, run in enumerate(runs, 1)
    ) + " records/s"
    for i, what in enumerate(("neighbour reads", "key lookups")):
        slowdowns = [run["reads"][i] for run in runs]
        segments = [run["segments"] for run in runs]
        middle = middle_run(runs, lambda run: run["reads"][i])
        FIGURES[f"{what} of {size}, background compaction"] = (
            f"{span(slowdowns)} the time of one segment over {count} "
            f"({'-'.join(dict.fromkeys(str(n) for n in (min(segments), max(segments))))} segments at the last "
            f"write; median {common.ratio(middle['reads'][i])}; by run: "
            + ", ".join(f"{common.ratio(run['reads'][i])} at {run['segments']}" for run in runs) + ")")


def growing_runs(root, sizes, count):
    """count runs of every size, the sizes alternating; records their figures."""
    made = {size: growing_graph(size) for size in sizes}
    runs = {size: [] for size in sizes}
    for r in range(count):
        for size in sizes:
            print(f"growing run {r + 1} of {count}, {size:,} edges ({time.strftime('%H:%M:%S')})", flush=True)
            runs[size].append(growing_store(root, size, made[size]))
    for size in sizes:
        growing_figures(size, runs[size])
        print(f"growing {size:,} edges over {count} runs: " + "; ".join(
            f"{what} {FIGURES[f'{what} of a store grown to {size:,} edges, background compaction']}"
            for what in ("neighbour reads", "key lookups")))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=GROWING_RUNS, help="runs of each growing store")
    parser.add_argument("parts", nargs="*", help="memory, eight, long, latency, growing[:EDGES]")
    args = parser.parse_args(argv)
    named = dict((arg.split(":") + [None])[:2] for arg in args.parts)
    parts = set(named) or {"memory", "eight", "long", "latency", "growing"}
    root = tempfile.mkdtemp(prefix="qm_bench_compaction_")
    try:
        if "memory" in parts:
            memory_per_edge(root)
        if parts & {"eight", "long"}:
            graph = graphs.debian_edges()
            if "eight" in parts:
                eight_segments(root, graph)
            if "long" in parts:
                for order in ("ordered", "random"):
                    long_run(root, graph, 5, order)
                    long_run(root, graph, 0, order)
        if "latency" in parts:
            write_latency(root)
        if "growing" in parts:
            growing_runs(root, [int(named["growing"])] if named.get("growing") else GROWING_SIZES, args.runs)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if not args.parts:
        publish(args.runs)
    return 0


def publish(runs):
    results.record(
        "bench_compaction",
        "the Debian package graph from Python: loaded by the demo's loader in dict batches (memory); written by "
        f"single calls and flushed into 8 segments, then compacted (reads); written in {FLUSHES} flushed chunks, "
        "nodes in order and edges in the graph's order or in a seeded random order, with background compaction "
        "after every fifth flush or none, read rates against one segment after a final compaction; and "
        "upsert_node latency while a 2M-edge power-law graph compacts in the background; and a store that only "
        f"writes, with the default options (flushes as the memtable fills, background compaction of every segment "
        "after every fifth flush), grown by a tenth as many nodes, then "
        f"{' or '.join(f'{n:,}' for n in GROWING_SIZES)} edges of the seeded power-law graph (sources uniform, "
        "so that every segment covers every node) in binary batches of 100,000 without properties, the edge "
        "write rate of its first three tenths against its last three (and of each tenth), "
        f"and its reads right after the last write against one segment after a final compaction, each size grown "
        f"{runs} times in a new store, the sizes alternating. Reads answer plain "
        f"Python values (neighbours as (id, weight) tuples, nodes as (id, key, props)), best of 3 runs of "
        f"{READS:,} random reads.", FIGURES,
        scripts=["bench/bench_compaction.py", "bench/common.py", "bench/graphs.py", "bench/results.py",
                 "examples/demo.py"])


if __name__ == "__main__":
    sys.exit(main())
