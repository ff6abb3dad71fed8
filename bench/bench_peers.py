"""quillmere side by side with what a Python user would pick instead, on the
same data in one run: sqlite3 (standard library; WAL mode, indexed tables),
NetworkX, python-igraph and Kuzu.

Graphs (graphs.py): the Debian package graph, and the seeded power-law graph
of 1 million nodes and 10 million edges. NetworkX would need many GB and
minutes for the latter, so it runs on a smaller graph of the same generator
(100,000 nodes, 1 million edges), against quillmere on that same graph; the
table says which peer ran on which graph. Every node i has type 1, key
"n%07d" % i and weight 1; every edge has type 1 and the graph's weight (as a
32-bit float, which is what quillmere and Kuzu store).

Every timed call does the same work for every system: it answers the same
plain Python values, and the time includes making them. A node record is (id,
key, weight, property dict); neighbours and top-k are lists of (node id,
weight) tuples, read through each system's own API (no lists prepared
beside it); two-hop a list of distinct node ids; PageRank quillmere's (node
id, score) pairs and the peers' scores by node index.

Workloads, each per system that can express it:

  bulk ingest       nodes, then edges, by each system's fastest bulk path,
                    timed to the same end state: every record stored and
                    indexed, and for the stored systems durable in their
                    files with the store closed. quillmere: binary batches
                    (and dict batches, a second row), then flush(), compact()
                    (which waits for a background compaction the load
                    started and merges every segment into one) and close();
                    sqlite3: executemany in one transaction, its indexes,
                    COMMIT and close (which checkpoints the log into the
                    database file); Kuzu: COPY FROM CSV files, CHECKPOINT and
                    close; NetworkX add_*_from, igraph Graph(edges=...) and
                    its attributes. Every input (buffers, rows, dicts, CSV
                    files, edge arrays) is made before the clock starts, and
                    the load is timed as one window, so that work a system
                    leaves to background threads counts wherever it runs.
                    The wall time and the CPU seconds of the whole process
                    (every thread) are both recorded. Run in a fresh child
                    process per system, which also measures its memory.
  single ingest     one call per node, then per edge (the first EDGES_SINGLE
                    edges of the graph and their end nodes, in a new store);
                    each system gets SINGLE_BUDGET seconds per phase, in
                    ROUNDS rounds with the systems interleaved, each round
                    going on where the last stopped; the best round counts. Two
                    rows: each system's default (quillmere group commit,
                    whose writes wait in the process for a background sync;
                    sqlite3 autocommit with synchronous=NORMAL, which
                    survives a killed process; Kuzu a commit per call;
                    NetworkX and igraph in memory), and durable per call
                    (quillmere wal_sync_mode="immediate", sqlite3
                    synchronous=FULL, Kuzu its default commit, which syncs
                    its log; NetworkX and igraph cannot). A synced call's
                    time follows the disk's fsync rate, which swings widely
                    on a shared machine within seconds, so the durable rows
                    are timed in short slices instead: DURABLE_SLICE
                    seconds per system in turn, the order rotating each
                    round, for DURABLE_BUDGET seconds per phase and system
                    (on the first EDGES_DURABLE edges and their end nodes,
                    enough for every slice). Each system's figure is the
                    median of its slices' rates; each ratio is the median,
                    over the rounds, of quillmere's rate in its slice
                    against the peer's in the same round, published with
                    the lowest and highest round's. Those ratios depend on
                    the disk as much as on the systems, so the disk's fsync
                    rate (appends of FSYNC_PROBE_BYTES to a file in the
                    stores' directory, each fsynced, for FSYNC_PROBE_SECONDS
                    just before the slices and just after) is published
                    beside them.
  get by id         the node record of a node id
  get by key        the node record of a (type, key); Kuzu has no secondary index,
                    so it scans; NetworkX answers from a dict kept beside the
                    graph
  neighbours        the outgoing edges of a node (target and weight)
  two-hop           the distinct nodes two outgoing hops away that are
                    neither the node nor a direct neighbour (quillmere lists
                    a node once per second edge, so its call makes a set)
  top-k             the K heaviest outgoing edges of a node
  PageRank          personalized PageRank from one seed, damping 0.85, every
                    system to one stopping rule where it takes one: power
                    iteration until a round changes the scores by less than
                    PPR_EPSILON in L1 (quillmere's epsilon; NetworkX's tol,
                    which it multiplies by the node count, given as
                    PPR_EPSILON / nodes). igraph (PRPACK) takes no rule and
                    solves to its own precision. Each answer's L1 error
                    against the exact vector (solved untimed, power iteration
                    in numpy until a round changes it by less than 1e-13) is
                    recorded beside its time. igraph runs on OpenMP threads
                    (OMP_NUM_THREADS, 4 here unless set), and a second row
                    runs it on one, as quillmere and NetworkX run.
  reopen            open the persisted store and answer one get by id
                    (quillmere, sqlite3, Kuzu; their files are read once
                    before, so every stored system starts from a warm page
                    cache)
  memory            resident bytes per edge gained by the fresh child
                    process of the bulk load, once it has read every node's
                    record and outgoing neighbours (quillmere through
                    get_node and neighbors per node, sqlite3 and Kuzu by a
                    scan of both tables; the in-memory peers hold everything
                    already), after quillmere's deferred release of freed
                    memory has run, garbage collection and malloc_trim. A
                    second row gives the same before any read (quillmere's
                    segments are mapped, so untouched pages are not resident).
  disk              bytes allocated on disk per edge, store closed

The query nodes are a seeded sample of the nodes that have outgoing edges.
Every peer's answers are checked against quillmere's on the first CHECKED of
them (same neighbour lists, same two-hop lists, duplicates included, same
top-k weights, the key of a node and the node of a key, PageRank top-10
overlap of at least MIN_OVERLAP) before any of its times is taken; a
mismatch stops the run.

Rates are best effort on a shared machine: each query kind runs ROUNDS
rounds, the systems interleaved within each round, each round one pass over
the sample cut off after QUERY_BUDGET / ROUNDS seconds; the best round
counts.
Ratios read one way everywhere: how many times better quillmere did, so
above 1 means quillmere is faster (rates) or uses less (seconds, bytes). The
figures go to docs/peers.json, from which render_figures.py renders
docs/peers.md and the README's summary; the chart goes to docs/peers.png. A
partial run (--quick, --graphs) writes to a new temporary directory unless
--out names one, so that the published files always come from a full run.
--only durable times the durable per call rows alone, on the graphs named,
and merges them into the peers.json already in the output directory (docs/
for the full set of graphs), which then names the run each row came from.

Usage: PYTHONPATH=<build>/python python3 bench/bench_peers.py [--graphs debian,powerlaw] [--quick] [--out DIR]
       [--only durable]
"""
from __future__ import annotations

import argparse
import ctypes
import datetime
import functools
import gc
import glob
import heapq
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from operator import itemgetter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import graphs  # noqa: E402
import render_figures  # noqa: E402
import results  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# igraph's PageRank runs on OpenMP threads, one per core by default; on a
# machine shared with other work their spinning barriers made it tens of
# times slower than on one thread. Set before igraph is imported (child
# processes inherit it); the one-thread row lowers it at run time.
os.environ.setdefault("OMP_NUM_THREADS", "4")
SYSTEMS = ("quillmere", "sqlite3", "networkx", "igraph", "kuzu")
PEERS = SYSTEMS[1:]
LABELS = {"quillmere": "quillmere", "sqlite3": "sqlite3", "networkx": "NetworkX", "igraph": "igraph", "kuzu": "Kùzu"}
PERSISTENT = ("quillmere", "sqlite3", "kuzu")
DURABLE = PERSISTENT      # the systems that can make each single call durable
NODE_TYPE = EDGE_TYPE = 1
KEY_DIGITS = 7
K = 10
DAMPING = 0.85
PPR_EPSILON = 1e-10       # stop once a round changes the scores by less than this (L1)
PPR_MAX_ROUNDS = 1000
EXACT_EPSILON = 1e-13     # the same, for the exact vector the errors are measured against
TOP = 10
MIN_OVERLAP = 8           # of the PageRank top 10
SAMPLE = 50_000           # query nodes: a pass over them is a round, unless its budget ends it
CHECKED = 200             # of them checked against quillmere before timing
KEY_CHECKED = 50          # of them for get by key (Kuzu scans for each)
QUERY_BUDGET = 2.0        # seconds per query kind and system, over all rounds
ROUNDS = 3                # rounds per query kind, the systems interleaved in each
PAGERANK_ROUNDS = 2
EDGES_SINGLE = 20_000
SINGLE_BUDGET = 3.0       # seconds per phase (nodes, edges) and system
DURABLE_SLICE = 0.25      # seconds per slice of the durable single calls, the systems taking turns
DURABLE_BUDGET = 6.0      # seconds per phase and system over all slices
EDGES_DURABLE = 200_000
FSYNC_PROBE_SECONDS = 1.0  # the disk's fsync rate is probed this long before the durable slices and after them
FSYNC_PROBE_BYTES = common.FSYNC_PROBE_BYTES
BATCH = 100_000
REOPENS = 3
CAPTION_WIDTH = 190       # characters per line of the chart's caption
RELEASE_WAIT = 1.5        # seconds: longer than quillmere's quiet period before it releases freed memory


class Mismatch(AssertionError):
    """A peer answered a sampled query differently from quillmere."""


def node_key(i: int) -> str:
    return f"n{i:0{KEY_DIGITS}d}"


# ---- graphs ------------------------------------------------------------------------


class Graph:
    """A graph as dense node indexes 0..node_count-1 and numpy edge columns;
    weights are float32, as stored."""

    def __init__(self, graph_name, node_count, sources, targets, weights, seed):
        self.graph_name = graph_name
        self.node_count = node_count
        self.sources = np.asarray(sources, np.int64)
        self.targets = np.asarray(targets, np.int64)
        self.weights = np.asarray(weights, np.float32)
        self.seed = seed  # the PageRank seed

    @property
    def edge_count(self):
        return len(self.sources)

    @property
    def label(self):
        if self.graph_name == "debian":
            return f"Debian package graph ({self.node_count:,} nodes, {self.edge_count:,} edges)"
        return (f"power-law graph of {render_figures.short(self.node_count)} nodes and "
                f"{render_figures.short(self.edge_count)} edges")

    def keys(self, lo=0, hi=None):
        return [node_key(i) for i in range(lo, self.node_count if hi is None else hi)]

    def query_nodes(self, count, seed=5):
        """A seeded sample of nodes with outgoing edges, in random order."""
        candidates = np.unique(self.sources)
        rng = random.Random(seed)
        return [int(candidates[rng.randrange(len(candidates))]) for _ in range(count)]

    def subset(self, edge_count):
        """The first edge_count edges over their end nodes, renumbered densely
        in order of appearance: (node indexes, sources, targets, weights)."""
        ends = np.stack([self.sources[:edge_count], self.targets[:edge_count]], axis=1).ravel()
        nodes, first = np.unique(ends, return_index=True)
        order = nodes[np.argsort(first)]
        local = {int(n): i for i, n in enumerate(order)}
        sources = [local[int(s)] for s in self.sources[:edge_count]]
        targets = [local[int(t)] for t in self.targets[:edge_count]]
        return order, sources, targets, self.weights[:edge_count].astype(np.float64).tolist()

    def exact_pagerank(self):
        """The personalized PageRank vector from self.seed by node index, as
        every system defines it (each out-edge taken in proportion to its
        weight, parallel edges apart; the teleport and the score of nodes
        without out-edges go to the seed), by power iteration until a round
        changes it by less than EXACT_EPSILON in L1."""
        n = self.node_count
        weights = self.weights.astype(np.float64)
        out_total = np.bincount(self.sources, weights, minlength=n)
        # Each edge's share of its source's out-weight.
        share = weights / out_total[self.sources]
        dangling = out_total <= 0
        scores = np.zeros(n)
        scores[self.seed] = 1.0
        for _ in range(100_000):
            following = DAMPING * np.bincount(self.targets, share * scores[self.sources], minlength=n)
            following[self.seed] += 1.0 - DAMPING + DAMPING * scores[dangling].sum()
            change = np.abs(following - scores).sum()
            scores = following
            if change < EXACT_EPSILON:
                return scores
        raise RuntimeError("the exact PageRank did not converge")


def make_graph(graph_name: str) -> Graph:
    """graph_name: "debian" or "powerlaw:NODES:EDGES"."""
    if graph_name == "debian":
        node_count, sources, targets, weights, names = graphs.debian_graph()
        seed = names.index("python3") if "python3" in names else int(np.bincount(sources).argmax())
        return Graph(graph_name, node_count, sources, targets, weights, seed)
    _, nodes, edges = graph_name.split(":")
    node_count, sources, targets, weights = graphs.power_law_edges(int(nodes), int(edges), arrays=True)
    degree = np.bincount(sources, minlength=node_count)
    seed = int(np.flatnonzero(degree == int(np.median(degree)))[0])
    return Graph(graph_name, node_count, sources, targets, weights, seed)


def small_graph(node_count=200, edge_count=1_000) -> Graph:
    """A small power-law graph, for checking the answer checks."""
    return make_graph(f"powerlaw:{node_count}:{edge_count}")


# ---- timing ------------------------------------------------------------------------


def budgeted_rate(call, args, budget):
    """Calls per second of call(a) over args, stopping once budget seconds
    have passed; answers (rate, calls made)."""
    gc.collect()
    gc.disable()
    done = 0
    start = time.perf_counter()
    try:
        for a in args:
            call(a)
            done += 1
            if done % 8 == 0 and time.perf_counter() - start > budget:
                break
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    return done / elapsed, done


def spans(count, step=BATCH):
    return [(lo, min(lo + step, count)) for lo in range(0, count, step)]


def bulk_load(cls, graph, path):
    """Loads graph into cls's system, its inputs made first and the load
    timed as one window: answers (the system, open on the loaded graph; wall
    seconds; CPU seconds of the whole process, every thread; {phase: wall
    seconds from its start to the end of the load})."""
    inputs = cls.prepare(graph, path)
    marks = {}
    gc.collect()
    gc.disable()
    start_wall, start_cpu = time.perf_counter(), time.process_time()
    try:
        loaded = cls.load(inputs, path, marks)
    finally:
        end_wall, end_cpu = time.perf_counter(), time.process_time()
        gc.enable()
    del inputs
    tails = {phase: end_wall - at for phase, at in marks.items()}
    return cls.opened(loaded, graph, path), end_wall - start_wall, end_cpu - start_cpu, tails


# ---- the systems -------------------------------------------------------------------
#
# Each system is a class with:
#   prepare(graph, path)         the load's inputs, made untimed
#   load(inputs, path, marks)    the timed load, ending in the system's
#                                durable state (stored systems: closed);
#                                marks[phase] = time.perf_counter() names
#                                where its finishing phases start
#   opened(loaded, graph, path)  untimed: the loaded system, open
#   bulk(graph, path)            the three in turn, untimed (tests, peers rebuilt)
#   close()
#   reopen(path, graph)          (persistent systems) open the stored graph
#   single(nodes, sources, targets, weights, path, durable) -> ((node call,
#                                edge call), close), callables taking the
#                                i-th node or edge; durable: every call
#                                durable before it returns
#   arg(i)                       the argument that names node index i
#   ops                          query name -> (call(arg or key), answer(raw)
#                                -> comparable value in node indexes)
#   pagerank_vector(raw, n)      (PageRank systems) a PageRank answer as
#                                scores by node index


class System:
    @classmethod
    def opened(cls, loaded, graph, path):
        return loaded

    @classmethod
    def bulk(cls, graph, path):
        return bulk_load(cls, graph, path)[0]

    def read_all(self, graph):
        pass

    def close(self):
        pass


class Quillmere(System):
    name = "quillmere"
    BINARY = True

    def __init__(self, db, ids):
        self.db = db
        self.ids = np.asarray(ids, np.uint64)
        self._index = None
        get_node, get_node_by_key, neighbors, two_hop = db.get_node, db.get_node_by_key, db.neighbors, db.neighbors_2hop

        def record(r):
            return r.id, r.key, r.weight, r.props

        def pagerank(n):
            ranked = db.personalized_pagerank([n], damping_factor=DAMPING, max_iterations=PPR_MAX_ROUNDS,
                                              epsilon=PPR_EPSILON)
            return list(zip(ranked.node_ids, ranked.scores))

        self.ops = {
            "get by id": (lambda n: record(get_node(n)), node_answer),
            "get by key": (lambda key: record(get_node_by_key(NODE_TYPE, key)), lambda r: self.index(r[0])),
            "neighbours": (lambda n: [(e.node_id, e.weight) for e in neighbors(n)],
                           lambda r: edge_answer(r, self.index)),
            # One entry per second edge: a set makes the nodes distinct.
            "two-hop": (lambda n: list({e.node_id for e in two_hop(n)}),
                        lambda r: sorted(self.index(i) for i in r)),
            "top-k": (lambda n: [(e.node_id, e.weight) for e in db.top_k_neighbors(n, K)],
                      lambda r: top_weights(w for _, w in r)),
            "PageRank": (pagerank, lambda r: [self.index(i) for i, _ in r[:TOP]]),
        }

    def index(self, node_id):
        if self._index is None:
            self._index = {int(v): i for i, v in enumerate(self.ids)}
        return self._index[node_id]

    def arg(self, i):
        return int(self.ids[i])

    def pagerank_vector(self, raw, node_count):
        scores = np.zeros(node_count)
        for node_id, score in raw:
            scores[self.index(node_id)] = score
        return scores

    def pagerank_rounds(self, seed):
        """(rounds run, converged) of the PageRank from node index seed."""
        ranked = self.db.personalized_pagerank([self.arg(seed)], damping_factor=DAMPING,
                                               max_iterations=PPR_MAX_ROUNDS, epsilon=PPR_EPSILON, max_results=1)
        return ranked.iterations, ranked.converged

    @staticmethod
    def open_db(path, **options):
        import quillmere
        return quillmere.Quillmere.open(path, **options)

    @classmethod
    def prepare(cls, graph, path):
        """The open store and its batches. The edges name their ends by the
        ids a new store gives, 1, 2, ... in the order the nodes are written
        (opened() checks that it gave those)."""
        ids = np.arange(1, graph.node_count + 1, dtype=np.uint64)
        node_batches, edge_batches = [], []
        for lo, hi in spans(graph.node_count):
            if cls.BINARY:
                node_batches.append(np.uint32(hi - lo).tobytes() + node_records(lo, hi).tobytes())
            else:
                node_batches.append([{"type_id": NODE_TYPE, "key": k} for k in graph.keys(lo, hi)])
        for lo, hi in spans(graph.edge_count):
            s, t, w = graph.sources[lo:hi], graph.targets[lo:hi], graph.weights[lo:hi]
            if cls.BINARY:
                edge_batches.append(np.uint32(hi - lo).tobytes() + edge_records(ids[s], ids[t], w).tobytes())
            else:
                edge_batches.append([{"from_id": f, "to_id": to, "type_id": EDGE_TYPE, "weight": x}
                                     for f, to, x in zip(ids[s].tolist(), ids[t].tolist(), w.tolist())])
        return cls.open_db(os.path.join(path, "db")), node_batches, edge_batches, ids

    @classmethod
    def load(cls, inputs, path, marks):
        db, node_batches, edge_batches, _ = inputs
        upsert_nodes = db.batch_upsert_nodes_binary if cls.BINARY else db.batch_upsert_nodes
        upsert_edges = db.batch_upsert_edges_binary if cls.BINARY else db.batch_upsert_edges
        ids = []
        for batch in node_batches:
            ids.extend(upsert_nodes(batch))
        for batch in edge_batches:
            upsert_edges(batch)
        # The rest of the load: the memtable flushed, a background compaction
        # the flushes started waited for and every segment merged into one
        # (what the queries and the memory figures then read), the store closed.
        marks["flush, compaction and close"] = time.perf_counter()
        db.flush()
        db.compact()
        db.close()
        return ids, inputs[3]

    @classmethod
    def opened(cls, loaded, graph, path):
        ids, expected = loaded
        if not np.array_equal(np.asarray(ids, np.uint64), expected):
            raise RuntimeError("quillmere gave the new nodes other ids than 1, 2, ...: the edges name wrong nodes")
        np.save(os.path.join(path, "ids.npy"), expected)
        return cls.reopen(path, graph)

    def read_all(self, graph):
        get, neighbours = self.ops["get by id"][0], self.ops["neighbours"][0]
        for i in range(graph.node_count):
            get(self.arg(i))
            neighbours(self.arg(i))

    def close(self):
        self.db.close()

    _ids = {}  # path -> the node ids a bulk load saved beside the database

    @classmethod
    def reopen(cls, path, graph):
        if path not in cls._ids:
            cls._ids[path] = np.load(os.path.join(path, "ids.npy"))
        return cls(cls.open_db(os.path.join(path, "db")), cls._ids[path])

    @classmethod
    def single(cls, nodes, sources, targets, weights, path, durable=False):
        db = cls.open_db(os.path.join(path, "db"), wal_sync_mode="immediate" if durable else "group_commit")
        ids = []
        keys = [node_key(int(n)) for n in nodes]
        return (lambda i: ids.append(db.upsert_node(NODE_TYPE, keys[i])),
                lambda i: db.upsert_edge(ids[sources[i]], ids[targets[i]], EDGE_TYPE, None, weights[i])), db.close


def node_records(lo, hi):
    """Packed node records for indexes lo..hi-1: type 1, weight 1, the key, no props."""
    keys = common.text_column(np.arange(lo, hi, dtype=np.int64), b"n", KEY_DIGITS, b"")
    width = keys.shape[1]
    return common.record_array([
        ("type_id", "<u4", NODE_TYPE), ("weight", "<f4", 1.0), ("key_len", "<u2", width),
        ("key", f"S{width}", keys.view(f"S{width}")[:, 0]), ("props_len", "<u4", 0)], hi - lo)


def edge_records(from_ids, to_ids, weights):
    """Packed edge records: type 1, the weight, default validity, no props."""
    return common.record_array([
        ("from", "<u8", from_ids), ("to", "<u8", to_ids), ("type_id", "<u4", EDGE_TYPE),
        ("weight", "<f4", weights), ("valid_from", "<i8", 0), ("valid_to", "<i8", 0),
        ("props_len", "<u4", 0)], len(from_ids))


class QuillmereDicts(Quillmere):
    """quillmere loaded through dict batches instead of binary ones."""
    name = "quillmere-dicts"
    BINARY = False


def node_answer(record):
    """A node record (id, key, weight, props) as compared: all but the id."""
    _, key, weight, props = record
    return key, float(np.float32(weight)), props


def edge_answer(pairs, index=int):
    """(node, weight) pairs as compared: sorted node indexes and float32 weights."""
    return sorted((index(n), float(np.float32(w))) for n, w in pairs)


def top_weights(weights):
    """The K largest weights, largest first, compared as the float32 they are stored as."""
    return tuple(float(np.float32(w)) for w in heapq.nlargest(K, weights))


def top_indexes(scores):
    """The TOP indexes of the highest scores."""
    return [int(i) for i in np.argsort(-np.asarray(scores), kind="stable")[:TOP]]


class Sqlite(System):
    name = "sqlite3"
    FILE = "graph.sqlite"
    TWO_HOP = ("SELECT DISTINCT e2.to_id FROM edges e1 JOIN edges e2 ON e2.from_id = e1.to_id "
               "WHERE e1.from_id = ?1 AND e2.to_id != ?1 AND e2.to_id NOT IN (SELECT to_id FROM edges WHERE "
               "from_id = ?1)")

    def __init__(self, db):
        self.db = db
        run = db.execute
        loads = json.loads

        def record(row):
            node_id, key, weight, props = row
            return node_id, key, weight, loads(props) if props is not None else {}

        self.ops = {
            "get by id": (lambda n: record(run("SELECT id, key, weight, props FROM nodes WHERE id = ?", (n,))
                                           .fetchone()), node_answer),
            "get by key": (lambda key: record(run("SELECT id, key, weight, props FROM nodes WHERE type = ? AND key = ?",
                                                  (NODE_TYPE, key)).fetchone()), lambda r: r[0] - 1),
            "neighbours": (lambda n: run("SELECT to_id, weight FROM edges WHERE from_id = ?", (n,)).fetchall(),
                           lambda r: edge_answer(r, lambda i: i - 1)),
            "two-hop": (lambda n: [row[0] for row in run(self.TWO_HOP, (n,)).fetchall()],
                        lambda r: sorted(i - 1 for i in r)),
            "top-k": (lambda n: run("SELECT to_id, weight FROM edges WHERE from_id = ? ORDER BY weight DESC "
                                    "LIMIT ?", (n, K)).fetchall(), lambda r: top_weights(w for _, w in r)),
        }

    @staticmethod
    def arg(i):
        return i + 1  # rowids given in node order

    @classmethod
    def prepare(cls, graph, path):
        os.makedirs(path, exist_ok=True)
        db = common.sqlite_graph(os.path.join(path, cls.FILE), indexed=False)
        now = int(time.time() * 1000)
        # No ids: an empty table numbers its rows 1, 2, ... in insertion order.
        node_rows = [[(NODE_TYPE, node_key(i), None, 1.0, now, now) for i in range(lo, hi)]
                     for lo, hi in spans(graph.node_count)]
        edge_rows = [list(zip((graph.sources[lo:hi] + 1).tolist(), (graph.targets[lo:hi] + 1).tolist(),
                              [EDGE_TYPE] * (hi - lo), [None] * (hi - lo),
                              graph.weights[lo:hi].astype(np.float64).tolist(), [now] * (hi - lo),
                              [2**63 - 1] * (hi - lo)))
                     for lo, hi in spans(graph.edge_count)]
        return db, node_rows, edge_rows

    @classmethod
    def load(cls, inputs, path, marks):
        db, node_rows, edge_rows = inputs

        def finishing():
            marks["indexes, commit and close"] = time.perf_counter()

        # The load every benchmark times sqlite3 by: indexes built after the
        # rows, committed, the log checkpointed into the database file.
        common.sqlite_bulk_load(db, [("nodes", node_rows), ("edges", edge_rows)], finishing=finishing)
        db.close()

    @classmethod
    def opened(cls, loaded, graph, path):
        return cls.reopen(path, graph)

    def read_all(self, graph):
        # Scans in the engine: every row is read, none crosses into Python.
        self.db.execute("SELECT count(*), sum(weight), max(key) FROM nodes").fetchall()
        self.db.execute("SELECT count(*), sum(weight), sum(to_id) FROM edges").fetchall()

    def close(self):
        self.db.close()

    @classmethod
    def reopen(cls, path, graph):
        return cls(common.sqlite_connect(os.path.join(path, cls.FILE)))

    @classmethod
    def single(cls, nodes, sources, targets, weights, path, durable=False):
        os.makedirs(path, exist_ok=True)
        db = common.sqlite_graph(os.path.join(path, cls.FILE))
        if durable:
            db.execute("PRAGMA synchronous=FULL")  # in WAL mode: the log synced at every commit
        run = db.execute
        now = int(time.time() * 1000)
        keys = [node_key(int(n)) for n in nodes]
        ids = []
        node_sql = common.SQLITE_UPSERT_NODE + " RETURNING id"
        return (lambda i: ids.append(run(node_sql, (NODE_TYPE, keys[i], None, 1.0, now, now)).fetchone()[0]),
                lambda i: run(common.SQLITE_INSERT_EDGE, (ids[sources[i]], ids[targets[i]], EDGE_TYPE, None,
                                                          weights[i], now, 2**63 - 1))), db.close


class Kuzu(System):
    name = "kuzu"
    FILE = "graph.kuzu"
    SCHEMA = ("CREATE NODE TABLE N(id INT64, key STRING, w FLOAT, PRIMARY KEY(id))",
              "CREATE REL TABLE E(FROM N TO N, w FLOAT)")
    # A two-hop path pattern ran about four times faster here than two single
    # hops with the same filter.
    TWO_HOP = ("MATCH (a:N {id: $id})-[:E*2..2]->(c:N) WHERE c.id <> $id "
               "AND NOT EXISTS { MATCH (a)-[:E]->(c) } RETURN DISTINCT c.id")

    def __init__(self, database, conn):
        self.database, self.conn = database, conn

        def query(text, name="id"):
            return lambda value: conn.execute(text, {name: value}).get_all()

        def pairs(text):
            rows = query(text)
            return lambda n: [(node, weight) for node, weight in rows(n)]

        def record(rows):
            node_id, key, weight = rows[0]
            return node_id, key, weight, {}  # the schema has no property column

        two_hop = query(self.TWO_HOP)
        by_key = query("MATCH (n:N) WHERE n.key = $key RETURN n.id, n.key, n.w", "key")
        # A lookup by primary key runs several times faster with the id
        # written into the query than passed as a parameter (measured with
        # Kuzu 0.11); the other queries run alike either way.
        self.ops = {
            "get by id": (lambda n: record(conn.execute(f"MATCH (n:N) WHERE n.id = {int(n)} RETURN n.id, n.key, n.w")
                                           .get_all()), node_answer),
            "get by key": (lambda key: record(by_key(key)), lambda r: r[0]),
            "neighbours": (pairs("MATCH (a:N {id: $id})-[e:E]->(b:N) RETURN b.id, e.w"), edge_answer),
            "two-hop": (lambda n: [row[0] for row in two_hop(n)], sorted),
            "top-k": (pairs(f"MATCH (a:N {{id: $id}})-[e:E]->(b:N) RETURN b.id, e.w ORDER BY e.w DESC LIMIT {K}"),
                      lambda r: top_weights(w for _, w in r)),
        }

    @staticmethod
    def arg(i):
        return i

    @classmethod
    def connect(cls, path):
        import kuzu
        database = kuzu.Database(os.path.join(path, cls.FILE))
        return database, kuzu.Connection(database)

    @classmethod
    def prepare(cls, graph, path):
        os.makedirs(path, exist_ok=True)
        database, conn = cls.connect(path)
        for statement in cls.SCHEMA:
            conn.execute(statement)
        nodes_csv, edges_csv = os.path.join(path, "nodes.csv"), os.path.join(path, "edges.csv")
        with open(nodes_csv, "w") as out:
            out.writelines(f"{i},{node_key(i)},1.0\n" for i in range(graph.node_count))
        with open(edges_csv, "w") as out:
            for lo, hi in spans(graph.edge_count):
                out.writelines(f"{s},{t},{w!r}\n" for s, t, w in zip(
                    graph.sources[lo:hi].tolist(), graph.targets[lo:hi].tolist(),
                    graph.weights[lo:hi].astype(np.float64).tolist()))
        return database, conn, nodes_csv, edges_csv

    @classmethod
    def load(cls, inputs, path, marks):
        database, conn, nodes_csv, edges_csv = inputs
        conn.execute(f"COPY N FROM '{nodes_csv}' (HEADER=false)")
        conn.execute(f"COPY E FROM '{edges_csv}' (HEADER=false)")
        marks["checkpoint and close"] = time.perf_counter()
        conn.execute("CHECKPOINT")
        conn.close()
        database.close()
        return nodes_csv, edges_csv

    @classmethod
    def opened(cls, loaded, graph, path):
        for csv in loaded:
            os.remove(csv)
        return cls.reopen(path, graph)

    def read_all(self, graph):
        # Scans in the engine: every row is read, none crosses into Python.
        self.conn.execute("MATCH (n:N) RETURN count(*), sum(n.w), max(n.key)").get_all()
        self.conn.execute("MATCH (a:N)-[e:E]->(b:N) RETURN count(*), sum(e.w), sum(b.id)").get_all()

    def close(self):
        self.conn.close()
        self.database.close()

    @classmethod
    def reopen(cls, path, graph):
        return cls(*cls.connect(path))

    @classmethod
    def single(cls, nodes, sources, targets, weights, path, durable=False):
        # Kuzu commits every statement by itself and syncs its log at each
        # commit (two fdatasync calls per statement under strace, Kuzu 0.11):
        # its default is already durable per call.
        os.makedirs(path, exist_ok=True)
        database, conn = cls.connect(path)
        for statement in cls.SCHEMA:
            conn.execute(statement)
        keys = [node_key(int(n)) for n in nodes]
        add_edge = "MATCH (a:N), (b:N) WHERE a.id = $a AND b.id = $b CREATE (a)-[:E {w: $w}]->(b)"

        def close():
            conn.close()
            database.close()
        return (lambda i: conn.execute("CREATE (:N {id: $id, key: $key, w: 1.0})", {"id": i, "key": keys[i]}),
                lambda i: conn.execute(add_edge, {"a": sources[i], "b": targets[i], "w": weights[i]})), close


@functools.cache
def igraph_openmp():
    """The OpenMP runtime igraph's wheel bundles (beside the module), through
    which its later parallel work from this thread can be given fewer
    threads; None when there is none."""
    import igraph
    folder = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(igraph.__file__))), "igraph.libs")
    found = glob.glob(os.path.join(folder, "libgomp*")) or glob.glob(os.path.join(folder, "libomp*"))
    return ctypes.CDLL(found[0]) if found else None


class Igraph(System):
    name = "igraph"

    def __init__(self, graph):
        self.graph = graph
        vertices, edges, successors, incident = graph.vs, graph.es, graph.successors, graph.incident

        def record(vertex):
            attributes = vertex.attributes()
            return vertex.index, attributes.pop("name"), attributes.pop("weight"), attributes

        def out_pairs(n):
            # successors and incident list the out-edges in the same order
            # (the answer checks would see pairs mixed up).
            return list(zip(successors(n), edges[incident(n, mode="out")]["weight"]))

        def pagerank(n):
            return graph.personalized_pagerank(reset_vertices=[n], directed=True, damping=DAMPING, weights="weight")

        openmp = igraph_openmp()

        def pagerank_one_thread(n):
            before = openmp.omp_get_max_threads()
            openmp.omp_set_num_threads(1)
            try:
                return pagerank(n)
            finally:
                openmp.omp_set_num_threads(before)

        self.ops = {
            "get by id": (lambda n: record(vertices[n]), node_answer),
            "get by key": (lambda key: record(vertices.find(name=key)), lambda r: r[0]),
            "neighbours": (out_pairs, edge_answer),
            "two-hop": (lambda n: graph.neighborhood(n, order=2, mode="out", mindist=2), sorted),
            "top-k": (lambda n: heapq.nlargest(K, out_pairs(n), key=itemgetter(1)),
                      lambda r: top_weights(w for _, w in r)),
            "PageRank": (pagerank, top_indexes),
        }
        if openmp is not None:
            self.ops["PageRank, one thread"] = (pagerank_one_thread, top_indexes)

    @staticmethod
    def arg(i):
        return i

    @staticmethod
    def pagerank_vector(raw, node_count):
        return np.asarray(raw, np.float64)

    @classmethod
    def prepare(cls, graph, path):
        return (np.stack([graph.sources, graph.targets], axis=1), graph.node_count, graph.keys(),
                graph.weights.astype(np.float64).tolist())

    @classmethod
    def load(cls, inputs, path, marks):
        import igraph
        edges, node_count, keys, weights = inputs
        g = igraph.Graph(node_count, edges, True)
        g.vs["name"] = keys
        g.vs["weight"] = [1.0] * node_count
        g.es["weight"] = weights
        return cls(g)

    @classmethod
    def single(cls, nodes, sources, targets, weights, path, durable=False):
        import igraph
        g = igraph.Graph(directed=True)
        keys = [node_key(int(n)) for n in nodes]
        return (lambda i: g.add_vertex(keys[i], weight=1.0),
                lambda i: g.add_edge(sources[i], targets[i], weight=weights[i])), lambda: None


class NetworkX(System):
    name = "networkx"

    def __init__(self, graph, key_index):
        self.graph = graph
        succ, nodes, out_edges = graph.succ, graph.nodes, graph.out_edges

        def record(n):
            attributes = dict(nodes[n])
            return n, attributes.pop("key"), attributes.pop("weight"), attributes

        def two_hop(n):
            first = set(succ[n])
            second = set()
            for m in first:
                second.update(succ[m])
            second -= first
            second.discard(n)
            return list(second)

        self.ops = {
            "get by id": (record, node_answer),
            "get by key": (lambda key: record(key_index[key]), lambda r: r[0]),
            "neighbours": (lambda n: [(v, w) for _, v, w in out_edges(n, data="weight")], edge_answer),
            "two-hop": (two_hop, sorted),
            "top-k": (lambda n: heapq.nlargest(K, ((v, w) for _, v, w in out_edges(n, data="weight")),
                                               key=itemgetter(1)), lambda r: top_weights(w for _, w in r)),
            "PageRank": (lambda n: self.pagerank(n), top_indexes),
        }

    def pagerank(self, seed):
        import networkx as nx
        # NetworkX stops once a round's L1 change is below tol times the node
        # count: this tol makes that PPR_EPSILON, as quillmere's rule.
        count = self.graph.number_of_nodes()
        scores = nx.pagerank(self.graph, alpha=DAMPING, personalization={seed: 1.0}, weight="weight",
                             max_iter=PPR_MAX_ROUNDS, tol=PPR_EPSILON / count)
        return [scores[i] for i in range(count)]

    @staticmethod
    def arg(i):
        return i

    @staticmethod
    def pagerank_vector(raw, node_count):
        return np.asarray(raw, np.float64)

    @classmethod
    def prepare(cls, graph, path):
        edges = [list(zip(graph.sources[lo:hi].tolist(), graph.targets[lo:hi].tolist(),
                          graph.weights[lo:hi].astype(np.float64).tolist())) for lo, hi in spans(graph.edge_count)]
        return graph.keys(), edges

    @classmethod
    def load(cls, inputs, path, marks):
        import networkx as nx
        keys, edge_batches = inputs
        g = nx.MultiDiGraph()  # keeps parallel edges, as every other system does
        key_index = {k: i for i, k in enumerate(keys)}
        g.add_nodes_from((i, {"key": k, "weight": 1.0}) for i, k in enumerate(keys))
        for edges in edge_batches:
            g.add_weighted_edges_from(edges)
        return cls(g, key_index)

    @classmethod
    def single(cls, nodes, sources, targets, weights, path, durable=False):
        import networkx as nx
        g = nx.MultiDiGraph()
        keys = [node_key(int(n)) for n in nodes]
        return (lambda i: g.add_node(i, key=keys[i], weight=1.0),
                lambda i: g.add_edge(sources[i], targets[i], weight=weights[i])), lambda: None


CLASSES = {c.name: c for c in (Quillmere, QuillmereDicts, Sqlite, Kuzu, Igraph, NetworkX)}
MODULES = {"quillmere": "quillmere", "quillmere-dicts": "quillmere", "sqlite3": "sqlite3", "kuzu": "kuzu",
           "igraph": "igraph", "networkx": "networkx"}


def importable(name):
    try:
        __import__(MODULES[name])
        return True
    except ImportError:
        return False


# ---- answer checks -----------------------------------------------------------------


def cross_check(ours, peer, graph, nodes):
    """Compares peer's answers with ours on the sampled nodes, every query
    both can answer; PageRank by top-10 overlap. Raises Mismatch on the first
    difference; answers {query: detail} (PageRank: the overlap)."""
    report = {}
    for op, (call, answer) in peer.ops.items():
        checked = nodes[:KEY_CHECKED] if op == "get by key" else nodes
        if op.startswith("PageRank"):
            mine = set(ours.ops["PageRank"][1](ours.ops["PageRank"][0](ours.arg(graph.seed))))
            theirs = set(answer(call(peer.arg(graph.seed))))
            overlap = len(mine & theirs)
            if overlap < min(MIN_OVERLAP, len(mine)):
                raise Mismatch(f"{peer.name}: {op} top {TOP} shares {overlap} with quillmere's")
            report[op] = overlap
            continue
        for i in checked:
            if op == "get by key":
                mine, theirs = i, answer(call(node_key(i)))
            else:
                mine, theirs = ours.ops[op][1](ours.ops[op][0](ours.arg(i))), answer(call(peer.arg(i)))
            if mine != theirs:
                raise Mismatch(f"{peer.name}: {op} of node {i} differs: quillmere {sorted_view(mine)}, "
                               f"{peer.name} {sorted_view(theirs)}")
        report[op] = len(checked)
    return report


def sorted_view(value):
    return sorted(value)[:20] if isinstance(value, (set, list)) else value


def check_ours(ours, graph, nodes):
    """Our own answers against the graph's columns, so that the reference is right."""
    order = np.argsort(graph.sources, kind="stable")
    by_source = graph.sources[order]

    def out(n):
        lo, hi = np.searchsorted(by_source, [n, n + 1])
        return zip(graph.targets[order[lo:hi]].tolist(), graph.weights[order[lo:hi]].tolist())

    for i in nodes:
        edges = list(out(i))
        first = {t for t, _ in edges}
        second = {u for t in first for u, _ in out(t)} - first - {i}
        expected = {"get by id": (node_key(i), 1.0, {}), "neighbours": edge_answer(edges),
                    "two-hop": sorted(second), "top-k": top_weights(w for _, w in edges)}
        for op, want in expected.items():
            got = ours.ops[op][1](ours.ops[op][0](ours.arg(i)))
            if got != want:
                raise Mismatch(f"quillmere: {op} of node {i} differs from the graph: {sorted_view(got)} vs "
                               f"{sorted_view(want)}")
        if ours.ops["get by key"][1](ours.ops["get by key"][0](node_key(i))) != i:
            raise Mismatch(f"quillmere: get by key of node {i} differs from the graph")


def pagerank_errors(opened, graph):
    """{system: L1 distance of its PageRank answer from the exact vector}, untimed."""
    exact = graph.exact_pagerank()
    errors = {}
    for system, peer in opened.items():
        if "PageRank" in peer.ops:
            raw = peer.ops["PageRank"][0](peer.arg(graph.seed))
            errors[system] = float(np.abs(peer.pagerank_vector(raw, graph.node_count) - exact).sum())
    return errors


# ---- the child process: bulk load, memory and disk ---------------------------------


def idle_resident_bytes():
    """Resident bytes once quillmere's deferred release of freed memory has
    run (it waits for writes to pause for about a second) and garbage is
    collected and trimmed."""
    time.sleep(RELEASE_WAIT)
    return common.settled_resident_bytes()


def child_main(system, graph_name, path):
    """Bulk-loads graph_name's graph into system in this fresh process and
    prints one JSON line: the load's wall and CPU seconds and its finishing
    phases, resident bytes gained once settled (before any read) and after
    reading every node's record and neighbours, bytes on disk."""
    graph = make_graph(graph_name)
    __import__(MODULES[system])
    before = idle_resident_bytes()
    loaded, wall, cpu, tails = bulk_load(CLASSES[system], graph, path)
    unread = idle_resident_bytes()
    loaded.read_all(graph)
    read = idle_resident_bytes()
    loaded.close()
    disk = common.directory_bytes(path) if os.path.isdir(path) else None
    if disk is not None and system.startswith("quillmere"):
        disk -= common.directory_bytes(os.path.join(path, "ids.npy"))
    print(json.dumps({"seconds": wall, "cpu": cpu, "tails": tails, "unread": unread - before,
                      "resident": read - before, "disk": disk}))


def run_child(system, graph_name, path):
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", system, graph_name, path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"bulk load of {system} on {graph_name} failed:\n{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---- the run -----------------------------------------------------------------------


def warm_files(path):
    """Reads every file under path once, so that each stored system is
    measured with its files in the page cache, whatever ran before."""
    for folder, _, files in os.walk(path):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(1 << 24):
                    pass


def reopen_seconds(cls, path, graph):
    """The best of REOPENS times to open the stored graph and read one node."""
    best = float("inf")
    cls.reopen(path, graph).close()  # anything the harness itself loads, loaded once
    for _ in range(REOPENS):
        gc.collect()
        start = time.perf_counter()
        system = cls.reopen(path, graph)
        system.ops["get by id"][0](system.arg(graph.seed))
        best = min(best, time.perf_counter() - start)
        system.close()
    return best


def nodes_then_edges(stores, node_count, sources, targets, phase):
    """Runs phase(calls_of, args_of) -> (rates, calls made) over the node
    calls of stores ({system: ((node call, edge call), close)}), then over
    the edges between the nodes each system wrote (nodes are numbered in
    order of appearance, so these are most of the first edges), and closes
    the stores. Answers {system: (node rates, node calls made, edge rates,
    edge calls made)}."""
    node_rates, node_calls = phase(lambda system: stores[system][0][0], lambda system: range(node_count))
    edges = {system: [i for i in range(len(sources)) if sources[i] < node_calls[system]
                      and targets[i] < node_calls[system]] for system in stores}
    edge_rates, edge_calls = phase(lambda system: stores[system][0][1], lambda system: edges[system])
    for system in stores:
        stores[system][1]()
    return {system: (node_rates[system], node_calls[system], edge_rates[system], edge_calls[system])
            for system in stores}


def single_rates(classes, graph, root, durable=False):
    """Single calls into a new store of each of classes ({system: class}),
    nodes first, then the edges between the nodes written; each phase in
    ROUNDS rounds of SINGLE_BUDGET / ROUNDS seconds per system, the systems
    interleaved, each round going on where the system's last one stopped.
    Answers {system: (best round's node calls/s, node calls made, the same
    for edges)}."""
    nodes, sources, targets, weights = graph.subset(min(EDGES_SINGLE, graph.edge_count))
    stores = {system: cls.single(nodes, sources, targets, weights, os.path.join(root, system), durable)
              for system, cls in classes.items()}

    def phase(calls_of, args_of):
        best, made = dict.fromkeys(stores, 0.0), dict.fromkeys(stores, 0)
        for _ in range(ROUNDS):
            for system in stores:
                args = args_of(system)[made[system]:]
                if args:
                    rate, calls = budgeted_rate(calls_of(system), args, SINGLE_BUDGET / ROUNDS)
                    best[system], made[system] = max(best[system], rate), made[system] + calls
        return best, made

    return nodes_then_edges(stores, len(nodes), sources, targets, phase)


def sliced_single_rates(classes, graph, root, durable=True, slice_seconds=None, budget=None):
    """Single calls into a new store of each of classes ({system: class}),
    nodes first, then the edges between the nodes written, as single_rates
    makes them; each phase in rounds of one slice of slice_seconds per
    system, the order rotating by one system each round, until every system
    has had budget seconds. Answers {system: (node slice rates, node calls
    made, edge slice rates, edge calls made)}, a system's rates by round (None
    for a round it had nothing left to write in)."""
    slice_seconds = DURABLE_SLICE if slice_seconds is None else slice_seconds
    budget = DURABLE_BUDGET if budget is None else budget
    nodes, sources, targets, weights = graph.subset(min(EDGES_DURABLE, graph.edge_count))
    stores = {system: cls.single(nodes, sources, targets, weights, os.path.join(root, system), durable)
              for system, cls in classes.items()}
    order = list(stores)
    rounds = max(1, round(budget / slice_seconds))

    def phase(calls_of, args_of):
        rates, made = {system: [] for system in stores}, dict.fromkeys(stores, 0)
        for r in range(rounds):
            for system in order[r % len(order):] + order[:r % len(order)]:
                args = args_of(system)[made[system]:]
                if not args:
                    rates[system].append(None)
                    continue
                rate, calls = budgeted_rate(calls_of(system), args, slice_seconds)
                rates[system].append(rate)
                made[system] += calls
        return rates, made

    return nodes_then_edges(stores, len(nodes), sources, targets, phase)


def round_ratios(ours, theirs):
    """ours / theirs round by round, over the rounds where both wrote:
    {"median", "low", "high", "q1", "q3" (the quartiles: the middle half of
    the rounds lies between them), "rounds"}; None when no round has both."""
    ratios = [a / b for a, b in zip(ours, theirs) if a and b]
    if not ratios:
        return None
    q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else ratios * 3
    return {"median": statistics.median(ratios), "low": min(ratios), "high": max(ratios), "q1": q1, "q3": q3,
            "rounds": len(ratios)}


def durable_figures(systems, graph, root, log):
    """The durable-per-call rows of systems on graph, timed in alternated
    slices: answers ({(row, system): median slice rate}, {(row, system):
    note}, {(row, system): ratio spread against quillmere}, the disk's fsync
    rate in the stores' directory just before the slices and just after:
    {"before", "after" (fsyncs/s), "seconds", "bytes" (of the probe)})."""
    figures, notes, spreads = {}, {}, {}
    measured = [s for s in systems if s in DURABLE]
    path = os.path.join(root, "single-durable")
    rates, fsync = common.fsync_rates_around(
        path, lambda: sliced_single_rates({s: CLASSES[s] for s in measured}, graph, path), FSYNC_PROBE_SECONDS)
    shutil.rmtree(path, ignore_errors=True)
    log(f"  fsyncs of a {FSYNC_PROBE_BYTES}-byte append in the stores' directory: {fsync['before']:,.0f}/s before "
        f"the durable slices, {fsync['after']:,.0f}/s after")
    for system, (node_rates, node_calls, edge_rates, edge_calls) in rates.items():
        for phase, slice_rates, calls in (("nodes", node_rates, node_calls), ("edges", edge_rates, edge_calls)):
            row = f"single ingest, {phase}, durable per call"
            ran = [r for r in slice_rates if r]
            figures[row, system] = statistics.median(ran)
            notes[row, system] = f"{calls:,} calls, median of {len(ran)} slices of {DURABLE_SLICE:g} s"
            if system != "quillmere" and "quillmere" in rates:
                spread = round_ratios(rates["quillmere"][0 if phase == "nodes" else 2], slice_rates)
                if spread:
                    spreads[row, system] = spread
        log(f"  single calls, durable per call, alternated slices: {system} "
            f"{figures[DURABLE_ROWS[0], system]:,.0f} nodes/s, {figures[DURABLE_ROWS[1], system]:,.0f} edges/s "
            "(median slices)")
    for (row, system), spread in spreads.items():
        log(f"  {row}: quillmere / {system} {spread['median']:.2f}x median, middle half {spread['q1']:.2f}-"
            f"{spread['q3']:.2f}x, all {spread['low']:.2f}-{spread['high']:.2f}x over {spread['rounds']} rounds")
    return figures, notes, spreads, fsync


DURABLE_ROWS = ["single ingest, nodes, durable per call", "single ingest, edges, durable per call"]


def query_rates(opened, graph, nodes):
    """Times every query of every opened system, ROUNDS rounds per query kind
    with the systems interleaved in each; answers ({(query, system): best
    rate}, {(query, system): note})."""
    figures, notes = {}, {}
    queries = dict.fromkeys(op for peer in opened.values() for op in peer.ops)
    for op in queries:
        runners = [(system, peer) for system, peer in opened.items() if op in peer.ops]
        if op.startswith("PageRank"):
            for _ in range(PAGERANK_ROUNDS):
                for system, peer in runners:
                    call, arg = peer.ops[op][0], peer.arg(graph.seed)
                    rate = 1.0 / common.best_seconds(lambda: call(arg), 1)
                    figures[op, system] = max(figures.get((op, system), 0.0), rate)
            continue
        args = {system: [node_key(i) for i in nodes] if op == "get by key" else [peer.arg(i) for i in nodes]
                for system, peer in runners}
        for system, peer in runners:  # warm caches and lazy indexes
            for a in args[system][:50]:
                peer.ops[op][0](a)
        for _ in range(ROUNDS):
            for system, peer in runners:
                rate, calls = budgeted_rate(peer.ops[op][0], args[system], QUERY_BUDGET / ROUNDS)
                if rate > figures.get((op, system), 0.0):
                    figures[op, system] = rate
                    if calls < len(args[system]):
                        notes[op, system] = f"{calls:,} calls a round"
                    else:
                        notes.pop((op, system), None)
    return figures, notes


def bench_graph(graph, systems, root, log, only=None):
    """Runs every workload of systems on graph (only="durable": the durable
    per call rows alone); answers ({(workload, system): figure}, {(workload,
    system): note}, {(workload, system): ratio spread}, the disk's fsync rate
    beside the durable rows, as durable_figures gives it)."""
    if only == "durable":
        log(f"\n== {graph.label}: durable single calls of {', '.join(s for s in systems if s in DURABLE)}")
        return durable_figures(systems, graph, root, log)
    figures = {}
    notes = {}
    log(f"\n== {graph.label}: systems {', '.join(systems)}")
    nodes = graph.query_nodes(SAMPLE)
    records = graph.node_count + graph.edge_count
    # (what, system): every system's own load, then ours by dict batches.
    loads = [(s, s) for s in systems] + [("dicts", "quillmere-dicts")]
    for what, system in loads:
        path = os.path.join(root, system if what == system else "variant")
        result = run_child(system, graph.graph_name, path)
        tails = "".join(f" ({phase} {seconds:.3g} s)" for phase, seconds in result["tails"].items())
        timing = f"{result['seconds']:.3g} s{tails}, {result['cpu']:.3g} s CPU"
        log(f"  bulk load {what}: {timing}, resident {result['unread'] / 2**20:.0f} MiB, "
            f"{result['resident'] / 2**20:.0f} MiB once read")
        row, who = ("bulk ingest (dict batches)", "quillmere") if what == "dicts" else ("bulk ingest", system)
        figures[row, who] = records / result["seconds"]
        notes[row, who] = timing
        if what != "dicts":
            figures["bulk ingest, CPU time", system] = result["cpu"]
            figures["memory per edge", system] = result["resident"] / graph.edge_count
            figures["memory per edge, before any read", system] = result["unread"] / graph.edge_count
            if result["disk"] is not None:
                figures["disk per edge", system] = result["disk"] / graph.edge_count
        if what != system:
            shutil.rmtree(path, ignore_errors=True)

    opened = {}
    for system in systems:
        cls = CLASSES[system]
        path = os.path.join(root, system)
        if system in PERSISTENT:
            warm_files(path)
            figures["reopen", system] = reopen_seconds(cls, path, graph)
            opened[system] = cls.reopen(path, graph)
        else:
            opened[system] = cls.bulk(graph, path)  # rebuilt here, untimed
    ours = opened["quillmere"]
    check_ours(ours, graph, nodes[:CHECKED // 4])
    for system in systems[1:]:
        report = cross_check(ours, opened[system], graph, nodes[:CHECKED])
        log(f"  {system} agrees with quillmere: " + ", ".join(
            f"{op} {'top-10 overlap ' if op.startswith('PageRank') else ''}{n}" for op, n in report.items()))
        if "PageRank" in report:
            notes["PageRank", system] = f"top-10 overlap {report['PageRank']}/10"

    rates, rate_notes = query_rates(opened, graph, nodes)
    figures.update(rates)
    notes.update(rate_notes)
    for system, error in pagerank_errors(opened, graph).items():
        figures["PageRank L1 error", system] = error
        if ("PageRank, one thread", system) not in figures:  # it runs on one thread anyway
            figures["PageRank, one thread", system] = figures["PageRank", system]
    rounds, converged = ours.pagerank_rounds(graph.seed)
    notes["PageRank L1 error", "quillmere"] = f"{rounds} rounds{'' if converged else ', not converged'}"
    for system in opened:
        if "PageRank" in opened[system].ops:
            threads = f"{os.environ['OMP_NUM_THREADS']} OpenMP threads" if system == "igraph" else "1 thread"
            notes["PageRank", system] = ", ".join(filter(None, [notes.get(("PageRank", system)), threads]))
    log("  queries timed: " + ", ".join(f"{op} {system} {value:,.4g}" for (op, system), value in rates.items()
                                        if op in ("get by id", "neighbours", "PageRank")))
    for system in systems:
        opened[system].close()
        path = os.path.join(root, system)
        if system in PERSISTENT:
            shutil.rmtree(path, ignore_errors=True)
    # Dropped, so that the in-memory peers' graphs do not make every garbage
    # collection between the single calls' slices take seconds.
    opened.clear()
    del ours

    path = os.path.join(root, "single")
    rates = single_rates({s: CLASSES[s] for s in systems}, graph, path)
    shutil.rmtree(path, ignore_errors=True)
    for system, (node_rate, node_calls, edge_rate, edge_calls) in rates.items():
        figures["single ingest, nodes", system] = node_rate
        figures["single ingest, edges", system] = edge_rate
        notes["single ingest, nodes", system] = f"{node_calls:,} calls"
        notes["single ingest, edges", system] = f"{edge_calls:,} calls"
        log(f"  single calls: {system} {node_rate:,.0f} nodes/s, {edge_rate:,.0f} edges/s")
    durable, durable_notes, spreads, fsync = durable_figures(systems, graph, root, log)
    figures.update(durable)
    notes.update(durable_notes)
    return figures, notes, spreads, fsync


# ---- report ------------------------------------------------------------------------

# (row, unit, kind): kind "rate" (higher is better), "cost" (lower is better)
# or "plain" (no ratio: a property of the answer, not a speed or a size)
ROWS = [
    ("bulk ingest", "records/s", "rate"),
    ("bulk ingest, CPU time", "s", "cost"),
    ("bulk ingest (dict batches)", "records/s", "rate"),
    ("single ingest, nodes", "calls/s", "rate"),
    ("single ingest, edges", "calls/s", "rate"),
    ("single ingest, nodes, durable per call", "calls/s", "rate"),
    ("single ingest, edges, durable per call", "calls/s", "rate"),
    ("get by id", "calls/s", "rate"),
    ("get by key", "calls/s", "rate"),
    ("neighbours", "calls/s", "rate"),
    ("two-hop", "calls/s", "rate"),
    ("top-k", "calls/s", "rate"),
    ("PageRank", "runs/s", "rate"),
    ("PageRank, one thread", "runs/s", "rate"),
    ("PageRank L1 error", "L1", "plain"),
    ("reopen", "s", "cost"),
    ("memory per edge", "bytes", "cost"),
    ("memory per edge, before any read", "bytes", "cost"),
    ("disk per edge", "bytes", "cost"),
]


def versions():
    found = []
    for name, module in (("sqlite3", "sqlite3"), ("NetworkX", "networkx"), ("igraph", "igraph"), ("Kùzu", "kuzu")):
        try:
            mod = __import__(module)
            found.append(f"{name} {mod.sqlite_version if module == 'sqlite3' else mod.__version__}")
        except ImportError:
            pass
    return ", ".join(found)


def chart_caption(report, width=CAPTION_WIDTH):
    """The lines over the chart that name the run it was drawn from (the
    machine, the commit measured and the date, and those of a later run of
    some rows), as the tables rendered from the same report name them."""
    text = render_figures.peers_run_text(report, code="") + render_figures.later_runs_text(report)
    return textwrap.wrap(text, width)


def chart(report, path):
    """Draws docs/peers.png from a peers.json report: per graph, how many
    times better quillmere did than each peer, per workload, under a caption
    naming the run."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"sqlite3": "#4c72b0", "networkx": "#dd8452", "igraph": "#55a868", "kuzu": "#c44e52"}
    graphs_run = report["graphs"]
    caption = chart_caption(report)
    caption_inches = 0.25 + 0.2 * len(caption)
    height = 5.2 * len(graphs_run) + caption_inches
    fig, axes = plt.subplots(len(graphs_run), 1, figsize=(14, height), squeeze=False)
    fig.text(0.5, 1 - 0.12 / height, "\n".join(caption), ha="center", va="top", fontsize=9)
    for ax, graph in zip(axes[:, 0], graphs_run):
        systems, figures = graph["systems"], graph["figures"]
        rows = [(r, kind) for r, _, kind in ROWS if kind != "plain" and "quillmere" in figures.get(r, {})
                and any(s in figures[r] for s in systems if s != "quillmere")]
        peers = [s for s in systems if s != "quillmere"]
        width = 0.8 / max(1, len(peers))
        for j, peer in enumerate(peers):
            xs, ys = [], []
            for x, (row, kind) in enumerate(rows):
                value = figures[row].get(peer)
                spread = render_figures.spread_of(graph, row, peer)
                if value:
                    xs.append(x + (j - (len(peers) - 1) / 2) * width)
                    ys.append(spread["median"] if spread else
                              render_figures.advantage(figures[row]["quillmere"], value, kind))
            # Bars grow from 1 up (quillmere better) or down (the peer better).
            ax.bar(xs, [y - 1.0 for y in ys], width, bottom=1.0, label=LABELS[peer], color=colours[peer])
            # Labels stand upright past the bar's end, one bar wide each, so
            # that neighbouring bars' labels cannot run into each other.
            for x, y in zip(xs, ys):
                ax.annotate(render_figures.ratio_text(y), (x, y), ha="center", va="bottom" if y >= 1 else "top",
                            rotation=90, fontsize=7, xytext=(0, 2 if y >= 1 else -2), textcoords="offset points")
        ax.set_yscale("log")
        low, high = ax.get_ylim()
        ax.set_ylim(low / 8, high * 8)  # room for the upright labels
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xticks(range(len(rows)))
        ax.set_xticklabels([r for r, _ in rows], rotation=25, ha="right", fontsize=8)
        ax.set_xlim(-0.6, len(rows) - 0.4)
        ax.set_ylabel("how many times better quillmere is (log)\nabove 1: quillmere better")
        ax.set_title(graph["label"], fontsize=10)
        ax.grid(axis="y", which="major", alpha=0.3)
        ax.legend(fontsize=8, loc="upper right", ncol=len(peers))
    fig.tight_layout(rect=(0, 0, 1, 1 - caption_inches / height))
    fig.savefig(path, dpi=110)
    plt.close(fig)


module_directory = results.module_directory
cmake_value = results.cmake_value


def source_state():
    """(the commit measured, whether the module was built from an export of
    it, the files that differed from it): results.source_state of what runs."""
    return results.source_state(["bench/bench_peers.py", "bench/common.py", "bench/graphs.py", "examples/demo.py"])


def by_row(values):
    """{(row, system): value} as {row: {system: value}}."""
    out = {}
    for (row, system), value in values.items():
        out.setdefault(row, {})[system] = value
    return out


def graph_report(graph, systems, figures, notes, spreads=None, fsync=None):
    """One graph's part of peers.json: figures, notes and ratio spreads by
    row, then system, and the disk's fsync rate beside the durable rows."""
    report = {"name": graph.graph_name, "label": graph.label, "nodes": graph.node_count, "edges": graph.edge_count,
              "systems": systems, "figures": by_row(figures), "notes": by_row(notes),
              "spreads": by_row(spreads or {})}
    if fsync:
        report["fsync"] = fsync
    return report


def merge_rows(report, partial_graphs, rows, run, measured_with=()):
    """report (a full run's peers.json) with `rows` of every graph replaced
    by those of a later run of only those rows (partial_graphs, as
    graph_report makes them, one per graph of the report), and that run's
    description (run: command, commit, date, window...) added to
    report["partial"], replacing an earlier one of the same rows. The
    graphs' keys named in measured_with (what the run measured beside those
    rows, such as "fsync") are replaced too, or dropped when it has none."""
    by_name = {graph["name"]: graph for graph in partial_graphs}
    if sorted(by_name) != sorted(graph["name"] for graph in report["graphs"]):
        raise SystemExit("a run of some rows must cover the graphs of the run it is merged into: "
                         f"{sorted(by_name)} against {sorted(g['name'] for g in report['graphs'])}")
    for graph in report["graphs"]:
        new = by_name[graph["name"]]
        for part in ("figures", "notes", "spreads"):
            table = graph.setdefault(part, {})
            for row in rows:
                table.pop(row, None)
                if row in new.get(part, {}):
                    table[row] = new[part][row]
            if not table and part == "spreads":
                del graph[part]
        for key in measured_with:
            graph.pop(key, None)
            if key in new:
                graph[key] = new[key]
    report["partial"] = [p for p in report.get("partial", []) if p["rows"] != list(rows)] + [
        dict(run, rows=list(rows))]
    return report


FULL_RUN = "debian,powerlaw"


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--graphs", default=FULL_RUN, help="comma-separated: debian, powerlaw")
    parser.add_argument("--quick", action="store_true",
                        help="the power-law graph at 100k nodes / 1M edges for every system")
    parser.add_argument("--out", help="where peers.json, peers.md and peers.png go (docs/ for a full run, "
                                      "a new temporary directory otherwise)")
    parser.add_argument("--only", choices=["durable"],
                        help="durable: only the durable per call rows, merged into the peers.json already in the "
                             "output directory (docs/ for the full set of graphs), every other row kept from "
                             "its own run")
    parser.add_argument("--child", nargs=3, metavar=("SYSTEM", "GRAPH", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child_main(*args.child)
        return

    available = [s for s in SYSTEMS if importable(s)]
    missing = [s for s in SYSTEMS if s not in available]
    if missing:
        raise SystemExit(f"missing: {', '.join(missing)} (pip install -r bench/requirements.txt)")
    full = args.graphs == FULL_RUN and not args.quick
    out = args.out or (os.path.join(REPO, "docs") if full else tempfile.mkdtemp(prefix="qm-peers-out-"))
    plan = []  # (graph_name, systems)
    if args.only:
        base_path = os.path.join(out, "peers.json")
        if not os.path.exists(base_path):
            raise SystemExit(f"--only merges into an existing {base_path}: run the whole comparison first")
        with open(base_path) as source:
            base = json.load(source)
    for name in args.graphs.split(","):
        if name == "debian":
            plan.append(("debian", list(SYSTEMS)))
        elif name == "powerlaw" and args.quick:
            plan.append(("powerlaw:100000:1000000", list(SYSTEMS)))
        elif name == "powerlaw":
            plan.append(("powerlaw:1000000:10000000", [s for s in SYSTEMS if s != "networkx"]))
            plan.append(("powerlaw:100000:1000000", ["quillmere", "networkx"]))
        else:
            raise SystemExit(f"unknown graph {name!r}")

    commit, exported, changed = source_state()
    started_at = utc_now()
    started = time.perf_counter()
    run = []
    root = tempfile.mkdtemp(prefix="qm-bench-peers-")
    try:
        for graph_name, systems in plan:
            graph = make_graph(graph_name)
            figures, notes, spreads, fsync = bench_graph(graph, systems,
                                                         os.path.join(root, graph_name.replace(":", "-")),
                                                         lambda text: print(text, flush=True), args.only)
            run.append(graph_report(graph, systems, figures, notes, spreads, fsync))
            del graph
    finally:
        shutil.rmtree(root, ignore_errors=True)

    made = {
        "command": f"PYTHONPATH={module_directory()} python3 bench/bench_peers.py" + (
            " " + " ".join(sys.argv[1:]) if sys.argv[1:] else ""),
        "build": cmake_value("CMAKE_BUILD_TYPE") or "unknown",
        "commit": commit,
        "exported": exported,
        "changed": changed,
        "date": started_at.date().isoformat(),
        "window": f"{started_at:%H:%M}-{utc_now():%H:%M} UTC",
        "seconds": round(time.perf_counter() - started),
    }
    if args.only:
        if base.get("machine") != results.machine() or base.get("versions") != versions():
            print(f"warning: the merged run's machine or peers differ: {results.machine()}; {versions()}")
        report = merge_rows(base, run, DURABLE_ROWS, dict(made, machine=results.machine(), versions=versions(),
                                                           slice=DURABLE_SLICE, budget=DURABLE_BUDGET),
                            measured_with=("fsync",))
    else:
        report = dict(made, **{
            "machine": results.machine(),
            "versions": versions(),
            "threads": os.environ["OMP_NUM_THREADS"],
            "rounds": ROUNDS,
            "slice": DURABLE_SLICE,
            "budget": DURABLE_BUDGET,
            "epsilon": PPR_EPSILON,
            "batch": BATCH,
            "labels": LABELS,
            "rows": ROWS,
            "graphs": run,
        })
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "peers.json"), "w") as target:
        json.dump(report, target, indent=1, ensure_ascii=False)
        target.write("\n")
    markdown = render_figures.peers_markdown(report)
    print("\n" + markdown)
    with open(os.path.join(out, "peers.md"), "w") as target:
        target.write(markdown)
    chart(report, os.path.join(out, "peers.png"))
    print(f"written: peers.json, peers.md and peers.png in {out}")
    if os.path.abspath(out) == os.path.join(REPO, "docs"):
        for path in render_figures.render():
            print(f"rendered {os.path.relpath(path, REPO)}")


if __name__ == "__main__":
    main()
