"""quillmere side by side with what a Python user would pick instead, on the
same data in one run: sqlite3 (standard library; WAL mode,
synchronous=NORMAL, indexed tables), NetworkX, python-igraph and Kuzu.

Graphs (graphs.py): the Debian package graph, and the seeded power-law graph
of 1 million nodes and 10 million edges. NetworkX would need many GB and
minutes for the latter, so it runs on a smaller graph of the same generator
(100,000 nodes, 1 million edges), against quillmere on that same graph; the
table says which peer ran on which graph. Every node i has type 1, key
"n%07d" % i and weight 1; every edge has type 1 and the graph's weight (as a
32-bit float, which is what quillmere and Kuzu store).

Every timed call answers plain Python data, the same for every system, and
the time includes making it: a node record is (id, key, weight, property
dict); neighbours and top-k are lists of (node id, weight) tuples; two-hop a
list of node ids (quillmere and sqlite3 list a node once per second edge that
reaches it, the others once); PageRank quillmere's (node id, score) pairs and
the peers' scores by node index.

Workloads, each per system that can express it:

  bulk ingest       nodes, then edges, by each system's fastest bulk path:
                    quillmere binary batches (and dict batches, a second row),
                    sqlite3 executemany in one transaction then its indexes,
                    Kuzu COPY FROM a CSV file, NetworkX add_*_from, igraph
                    Graph(edges=...). Inputs (buffers, rows, CSV files, edge
                    arrays) are made untimed; the loading calls and the last
                    commit or sync are timed. Run in a fresh child process
                    per system, which also measures its resident memory.
  single ingest     one call per node, then per edge (the first EDGES_SINGLE
                    edges of the graph and their end nodes, in a new store);
                    each system gets SINGLE_BUDGET seconds per phase.
  get by id         the node record of a node id
  get by key        the node record of a (type, key); Kuzu has no secondary index,
                    so it scans; NetworkX answers from a dict kept beside the
                    graph
  neighbours        the outgoing edges of a node (target and weight)
  two-hop           the nodes two outgoing hops away that are neither the
                    node nor a direct neighbour
  top-k             the K heaviest outgoing edges of a node
  PageRank          personalized PageRank from one seed, damping 0.85, each
                    system with its default stopping rule (quillmere, igraph,
                    NetworkX)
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
                    quillmere is flushed and compacted first (untimed)
  disk              bytes allocated on disk per edge, store closed

The query nodes are a seeded sample of the nodes that have outgoing edges.
Every peer's answers are checked against quillmere's on the first CHECKED of
them (same neighbour sets, same two-hop sets, same top-k weights, the key of
a node and the node of a key, PageRank top-10 overlap of at least
MIN_OVERLAP) before any of its times is taken; a mismatch stops the run.

Rates are best effort on a shared machine: each query runs over the sample
for at most QUERY_BUDGET seconds. Ratios are quillmere / peer of the figure
shown, so above 1 means quillmere is faster for rates, and below 1 means it
uses less for seconds and bytes. The figures go to docs/peers.json, from
which render_figures.py renders docs/peers.md and the README's summary; the
chart goes to docs/peers.png. A partial run (--quick, --graphs) writes to a
new temporary directory unless --out names one, so that the published files
always come from a full run.

Usage: PYTHONPATH=<build>/python python3 bench/bench_peers.py [--graphs debian,powerlaw] [--quick] [--out DIR]
"""
from __future__ import annotations

import argparse
import datetime
import functools
import gc
import heapq
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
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
# processes inherit it).
os.environ.setdefault("OMP_NUM_THREADS", "4")
SYSTEMS = ("quillmere", "sqlite3", "networkx", "igraph", "kuzu")
PEERS = SYSTEMS[1:]
LABELS = {"quillmere": "quillmere", "sqlite3": "sqlite3", "networkx": "NetworkX", "igraph": "igraph", "kuzu": "Kùzu"}
PERSISTENT = ("quillmere", "sqlite3", "kuzu")
NODE_TYPE = EDGE_TYPE = 1
KEY_DIGITS = 7
K = 10
DAMPING = 0.85
TOP = 10
MIN_OVERLAP = 8           # of the PageRank top 10
SAMPLE = 2_000            # query nodes
CHECKED = 200             # of them checked against quillmere before timing
KEY_CHECKED = 50          # of them for get by key (Kuzu scans for each)
QUERY_BUDGET = 2.0        # seconds per query kind and system
EDGES_SINGLE = 20_000
SINGLE_BUDGET = 3.0       # seconds per phase (nodes, edges) and system
BATCH = 100_000
REOPENS = 3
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


# ---- the systems -------------------------------------------------------------------
#
# Each system is a class with:
#   bulk(graph, path, clock)  load the graph, the timed parts on clock, and
#                             answer the loaded system
#   settle()                  untimed work after the load (flush, checkpoint)
#   close()
#   reopen(path, graph)       (persistent systems) open the stored graph
#   single(nodes, sources, targets, weights, path) -> (node call, edge call),
#                             callables taking the i-th node or edge
#   arg(i)                    the argument that names node index i
#   ops                       query name -> (call(arg or key), answer(raw) ->
#                             comparable value in node indexes)


class Quillmere:
    name = "quillmere"

    def __init__(self, db, ids):
        self.db = db
        self.ids = np.asarray(ids, np.uint64)
        self._index = None
        get_node, get_node_by_key, neighbors = db.get_node, db.get_node_by_key, db.neighbors

        def record(r):
            return r.id, r.key, r.weight, r.props

        def pagerank(n):
            ranked = db.personalized_pagerank([n], damping_factor=DAMPING)
            return list(zip(ranked.node_ids, ranked.scores))

        self.ops = {
            "get by id": (lambda n: record(get_node(n)), node_answer),
            "get by key": (lambda key: record(get_node_by_key(NODE_TYPE, key)), lambda r: self.index(r[0])),
            "neighbours": (lambda n: [(e.node_id, e.weight) for e in neighbors(n)],
                           lambda r: edge_answer(r, self.index)),
            "two-hop": (lambda n: [e.node_id for e in db.neighbors_2hop(n)], lambda r: {self.index(i) for i in r}),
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

    @staticmethod
    def open_db(path, **options):
        import quillmere
        return quillmere.Quillmere.open(path, **options)

    @classmethod
    def bulk(cls, graph, path, clock, binary=True):
        db = cls.open_db(os.path.join(path, "db"))
        ids = []
        for lo, hi in spans(graph.node_count):
            if binary:
                buffer = np.uint32(hi - lo).tobytes() + node_records(lo, hi).tobytes()
                ids.extend(clock.timed(db.batch_upsert_nodes_binary, buffer))
            else:
                batch = [{"type_id": NODE_TYPE, "key": k} for k in graph.keys(lo, hi)]
                ids.extend(clock.timed(db.batch_upsert_nodes, batch))
        id_array = np.asarray(ids, np.uint64)
        for lo, hi in spans(graph.edge_count):
            s, t, w = graph.sources[lo:hi], graph.targets[lo:hi], graph.weights[lo:hi]
            if binary:
                clock.timed(db.batch_upsert_edges_binary, np.uint32(hi - lo).tobytes() +
                            edge_records(id_array[s], id_array[t], w).tobytes())
            else:
                batch = [{"from_id": f, "to_id": to, "type_id": EDGE_TYPE, "weight": x}
                         for f, to, x in zip(id_array[s].tolist(), id_array[t].tolist(), w.tolist())]
                clock.timed(db.batch_upsert_edges, batch)
        clock.timed(db.sync)
        np.save(os.path.join(path, "ids.npy"), id_array)
        return cls(db, id_array)

    def settle(self):
        self.db.flush()
        self.db.compact()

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
    def single(cls, nodes, sources, targets, weights, path):
        db = cls.open_db(os.path.join(path, "db"))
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

    @classmethod
    def bulk(cls, graph, path, clock, binary=False):
        return super().bulk(graph, path, clock, binary=False)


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


class Sqlite:
    name = "sqlite3"
    FILE = "graph.sqlite"
    TWO_HOP = ("SELECT e2.to_id FROM edges e1 JOIN edges e2 ON e2.from_id = e1.to_id "
               "WHERE e1.from_id = ?1 AND e2.to_id != ?1 AND e2.to_id NOT IN (SELECT to_id FROM edges WHERE "
               "from_id = ?1) GROUP BY e2.id")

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
                        lambda r: {i - 1 for i in r}),
            "top-k": (lambda n: run("SELECT to_id, weight FROM edges WHERE from_id = ? ORDER BY weight DESC "
                                    "LIMIT ?", (n, K)).fetchall(), lambda r: top_weights(w for _, w in r)),
        }

    @staticmethod
    def arg(i):
        return i + 1  # rowids given in node order

    @classmethod
    def bulk(cls, graph, path, clock):
        os.makedirs(path, exist_ok=True)
        db = common.sqlite_graph(os.path.join(path, cls.FILE), indexed=False)
        now = int(time.time() * 1000)
        clock.timed(db.execute, "BEGIN")
        for lo, hi in spans(graph.node_count):
            rows = [(i + 1, NODE_TYPE, node_key(i), 1.0, now, now) for i in range(lo, hi)]
            clock.timed(db.executemany, "INSERT INTO nodes (id, type, key, weight, created_at, updated_at) "
                                        "VALUES (?, ?, ?, ?, ?, ?)", rows)
        for lo, hi in spans(graph.edge_count):
            rows = list(zip((graph.sources[lo:hi] + 1).tolist(), (graph.targets[lo:hi] + 1).tolist(),
                            [EDGE_TYPE] * (hi - lo), [None] * (hi - lo),
                            graph.weights[lo:hi].astype(np.float64).tolist(), [now] * (hi - lo),
                            [2**63 - 1] * (hi - lo)))
            clock.timed(db.executemany, common.SQLITE_INSERT_EDGE, rows)
        clock.timed(common.sqlite_graph_indexes, db)
        clock.timed(db.execute, "COMMIT")
        return cls(db)

    def settle(self):
        pass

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
    def single(cls, nodes, sources, targets, weights, path):
        os.makedirs(path, exist_ok=True)
        db = common.sqlite_graph(os.path.join(path, cls.FILE))
        run = db.execute
        now = int(time.time() * 1000)
        keys = [node_key(int(n)) for n in nodes]
        ids = []
        node_sql = common.SQLITE_UPSERT_NODE + " RETURNING id"
        return (lambda i: ids.append(run(node_sql, (NODE_TYPE, keys[i], None, 1.0, now, now)).fetchone()[0]),
                lambda i: run(common.SQLITE_INSERT_EDGE, (ids[sources[i]], ids[targets[i]], EDGE_TYPE, None,
                                                          weights[i], now, 2**63 - 1))), db.close


class Kuzu:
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
            "two-hop": (lambda n: [row[0] for row in two_hop(n)], set),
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
    def bulk(cls, graph, path, clock):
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
        clock.timed(conn.execute, f"COPY N FROM '{nodes_csv}' (HEADER=false)")
        clock.timed(conn.execute, f"COPY E FROM '{edges_csv}' (HEADER=false)")
        os.remove(nodes_csv)
        os.remove(edges_csv)
        return cls(database, conn)

    def settle(self):
        self.conn.execute("CHECKPOINT")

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
    def single(cls, nodes, sources, targets, weights, path):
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


class InMemory:
    """A peer that lives in this process only: nothing to settle or close,
    and nothing to read in before its memory counts."""

    def settle(self):
        pass

    def read_all(self, graph):
        pass

    def close(self):
        pass


class Igraph(InMemory):
    name = "igraph"

    def __init__(self, graph):
        self.graph = graph

    @functools.cached_property
    def ops(self):
        # Plain lists, read once: the edges' targets and weights by edge index.
        # Made on first use, so that the bulk load's memory does not count them.
        graph = self.graph
        weights = graph.es["weight"]
        targets = [t for _, t in graph.get_edgelist()]
        incident, vertices = graph.incident, graph.vs

        def record(vertex):
            attributes = vertex.attributes()
            return vertex.index, attributes.pop("name"), attributes.pop("weight"), attributes

        def out_pairs(n):
            return [(targets[e], weights[e]) for e in incident(n, mode="out")]

        return {
            "get by id": (lambda n: record(vertices[n]), node_answer),
            "get by key": (lambda key: record(vertices.find(name=key)), lambda r: r[0]),
            "neighbours": (out_pairs, edge_answer),
            "two-hop": (lambda n: graph.neighborhood(n, order=2, mode="out", mindist=2), set),
            "top-k": (lambda n: heapq.nlargest(K, ((targets[e], weights[e]) for e in incident(n, mode="out")),
                                               key=itemgetter(1)), lambda r: top_weights(w for _, w in r)),
            "PageRank": (lambda n: graph.personalized_pagerank(reset_vertices=[n], directed=True, damping=DAMPING,
                                                               weights="weight"), top_indexes),
        }

    @staticmethod
    def arg(i):
        return i

    @classmethod
    def bulk(cls, graph, path, clock):
        import igraph
        edges = np.stack([graph.sources, graph.targets], axis=1)
        keys = graph.keys()
        weights = graph.weights.astype(np.float64)
        g = clock.timed(igraph.Graph, graph.node_count, edges, True)
        clock.timed(g.vs.__setitem__, "name", keys)
        clock.timed(g.vs.__setitem__, "weight", [1.0] * graph.node_count)
        clock.timed(g.es.__setitem__, "weight", weights.tolist())
        return cls(g)

    @classmethod
    def single(cls, nodes, sources, targets, weights, path):
        import igraph
        g = igraph.Graph(directed=True)
        keys = [node_key(int(n)) for n in nodes]
        return (lambda i: g.add_vertex(keys[i], weight=1.0),
                lambda i: g.add_edge(sources[i], targets[i], weight=weights[i])), lambda: None


class NetworkX(InMemory):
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
            "two-hop": (two_hop, set),
            "top-k": (lambda n: heapq.nlargest(K, ((v, w) for _, v, w in out_edges(n, data="weight")),
                                               key=itemgetter(1)), lambda r: top_weights(w for _, w in r)),
            "PageRank": (lambda n: self.pagerank(n), top_indexes),
        }

    def pagerank(self, seed):
        import networkx as nx
        scores = nx.pagerank(self.graph, alpha=DAMPING, personalization={seed: 1.0}, weight="weight")
        return [scores[i] for i in range(self.graph.number_of_nodes())]

    @staticmethod
    def arg(i):
        return i

    @classmethod
    def bulk(cls, graph, path, clock):
        import networkx as nx
        g = nx.MultiDiGraph()  # keeps parallel edges, as every other system does
        keys = graph.keys()
        key_index = clock.timed(lambda: {k: i for i, k in enumerate(keys)})
        clock.timed(g.add_nodes_from, ((i, {"key": k, "weight": 1.0}) for i, k in enumerate(keys)))
        for lo, hi in spans(graph.edge_count):
            edges = list(zip(graph.sources[lo:hi].tolist(), graph.targets[lo:hi].tolist(),
                             graph.weights[lo:hi].astype(np.float64).tolist()))
            clock.timed(g.add_weighted_edges_from, edges)
        return cls(g, key_index)

    @classmethod
    def single(cls, nodes, sources, targets, weights, path):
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
        if op == "PageRank":
            mine = set(ours.ops[op][1](ours.ops[op][0](ours.arg(graph.seed))))
            theirs = set(answer(call(peer.arg(graph.seed))))
            overlap = len(mine & theirs)
            if overlap < min(MIN_OVERLAP, len(mine)):
                raise Mismatch(f"{peer.name}: PageRank top {TOP} shares {overlap} with quillmere's")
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
        expected = {"get by id": (node_key(i), 1.0, {}), "neighbours": edge_answer(edges), "two-hop": second,
                    "top-k": top_weights(w for _, w in edges)}
        for op, want in expected.items():
            got = ours.ops[op][1](ours.ops[op][0](ours.arg(i)))
            if got != want:
                raise Mismatch(f"quillmere: {op} of node {i} differs from the graph: {sorted_view(got)} vs "
                               f"{sorted_view(want)}")
        if ours.ops["get by key"][1](ours.ops["get by key"][0](node_key(i))) != i:
            raise Mismatch(f"quillmere: get by key of node {i} differs from the graph")


# ---- the child process: bulk load, memory and disk ---------------------------------


def idle_resident_bytes():
    """Resident bytes once quillmere's deferred release of freed memory has
    run (it waits for writes to pause for about a second) and garbage is
    collected and trimmed."""
    time.sleep(RELEASE_WAIT)
    return common.settled_resident_bytes()


def child_main(system, graph_name, path):
    """Bulk-loads graph_name's graph into system in this fresh process and prints one
    JSON line: the timed seconds, resident bytes gained once settled (before
    any read) and after reading every node's record and neighbours, bytes on
    disk."""
    graph = make_graph(graph_name)
    __import__(MODULES[system])
    before = idle_resident_bytes()
    clock = common.Clock()
    loaded = CLASSES[system].bulk(graph, path, clock)
    loaded.settle()
    unread = idle_resident_bytes()
    loaded.read_all(graph)
    read = idle_resident_bytes()
    loaded.close()
    disk = common.directory_bytes(path) if os.path.isdir(path) else None
    if disk is not None and system.startswith("quillmere"):
        disk -= common.directory_bytes(os.path.join(path, "ids.npy"))
    print(json.dumps({"seconds": clock.seconds, "unread": unread - before, "resident": read - before,
                      "disk": disk}))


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


def single_rates(cls, graph, path):
    """(node calls/s, calls made, edge calls/s, calls made) on a new store."""
    nodes, sources, targets, weights = graph.subset(min(EDGES_SINGLE, graph.edge_count))
    (add_node, add_edge), close = cls.single(nodes, sources, targets, weights, path)
    node_rate, node_calls = budgeted_rate(add_node, range(len(nodes)), SINGLE_BUDGET)
    # The edges between the nodes written (nodes are numbered in order of
    # appearance, so these are most of the first edges).
    edges = [i for i in range(len(sources)) if sources[i] < node_calls and targets[i] < node_calls]
    edge_rate, edge_calls = budgeted_rate(add_edge, edges, SINGLE_BUDGET)
    close()
    return node_rate, node_calls, edge_rate, edge_calls


def bench_graph(graph, systems, root, log):
    """Runs every workload of systems on graph; answers {(workload, system): figure}."""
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
        log(f"  bulk load {what}: {result['seconds']:.2f} s, resident {result['unread'] / 2**20:.0f} MiB, "
            f"{result['resident'] / 2**20:.0f} MiB once read")
        if what == "dicts":
            figures["bulk ingest (dict batches)", "quillmere"] = records / result["seconds"]
        else:
            figures["bulk ingest", system] = records / result["seconds"]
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
            opened[system] = cls.bulk(graph, path, common.Clock())  # rebuilt here, untimed
    ours = opened["quillmere"]
    check_ours(ours, graph, nodes[:CHECKED // 4])
    for system in systems[1:]:
        report = cross_check(ours, opened[system], graph, nodes[:CHECKED])
        log(f"  {system} agrees with quillmere: " + ", ".join(
            f"{op} {'top-10 overlap ' if op == 'PageRank' else ''}{n}" for op, n in report.items()))
        if "PageRank" in report:
            notes["PageRank", system] = f"top-10 overlap {report['PageRank']}/10"

    for system in systems:
        peer = opened[system]
        for op, (call, _) in peer.ops.items():
            if op == "PageRank":
                repeats = 1 if system == "networkx" else 2
                seconds = common.best_seconds(lambda: call(peer.arg(graph.seed)), repeats)
                figures[op, system] = 1.0 / seconds
                continue
            args = [node_key(i) for i in nodes] if op == "get by key" else [peer.arg(i) for i in nodes]
            budgeted_rate(call, args[:50], QUERY_BUDGET)  # warm caches and lazy indexes
            rate, calls = budgeted_rate(call, args, QUERY_BUDGET)
            figures[op, system] = rate
            if calls < len(args):
                notes[op, system] = f"{calls} calls"
        log(f"  queries timed: {system}")
    for system in systems:
        opened[system].close()
        path = os.path.join(root, system)
        if system in PERSISTENT:
            shutil.rmtree(path, ignore_errors=True)

    for system in systems:
        node_rate, node_calls, edge_rate, edge_calls = single_rates(
            CLASSES[system], graph, os.path.join(root, "single-" + system))
        figures["single ingest, nodes", system] = node_rate
        figures["single ingest, edges", system] = edge_rate
        notes["single ingest, nodes", system] = f"{node_calls:,} calls"
        notes["single ingest, edges", system] = f"{edge_calls:,} calls"
        shutil.rmtree(os.path.join(root, "single-" + system), ignore_errors=True)
        log(f"  single calls: {system} {node_rate:,.0f} nodes/s, {edge_rate:,.0f} edges/s")
    return figures, notes


# ---- report ------------------------------------------------------------------------

# (row, unit, kind): kind "rate" (higher is better) or "cost" (lower is better)
ROWS = [
    ("bulk ingest", "records/s", "rate"),
    ("bulk ingest (dict batches)", "records/s", "rate"),
    ("single ingest, nodes", "calls/s", "rate"),
    ("single ingest, edges", "calls/s", "rate"),
    ("get by id", "calls/s", "rate"),
    ("get by key", "calls/s", "rate"),
    ("neighbours", "calls/s", "rate"),
    ("two-hop", "calls/s", "rate"),
    ("top-k", "calls/s", "rate"),
    ("PageRank", "runs/s", "rate"),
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


def advantage(value, ours, kind):
    """How many times better quillmere is: rates ours / peer, costs peer / ours."""
    return ours / value if kind == "rate" else value / ours


def chart(report, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"sqlite3": "#4c72b0", "networkx": "#dd8452", "igraph": "#55a868", "kuzu": "#c44e52"}
    graphs_run = report["graphs"]
    fig, axes = plt.subplots(len(graphs_run), 1, figsize=(12, 4.2 * len(graphs_run)), squeeze=False)
    for ax, graph in zip(axes[:, 0], graphs_run):
        systems, figures = graph["systems"], graph["figures"]
        rows = [(r, kind) for r, _, kind in ROWS if "quillmere" in figures.get(r, {})
                and any(s in figures[r] for s in systems if s != "quillmere")]
        peers = [s for s in systems if s != "quillmere"]
        width = 0.8 / max(1, len(peers))
        for j, peer in enumerate(peers):
            xs, ys = [], []
            for x, (row, kind) in enumerate(rows):
                value = figures[row].get(peer)
                if value:
                    xs.append(x + (j - (len(peers) - 1) / 2) * width)
                    ys.append(advantage(value, figures[row]["quillmere"], kind))
            # Bars grow from 1 up (quillmere better) or down (the peer better).
            ax.bar(xs, [y - 1.0 for y in ys], width, bottom=1.0, label=LABELS[peer], color=colours[peer])
            for x, y in zip(xs, ys):
                ax.annotate(render_figures.ratio_text(y), (x, y), ha="center", va="bottom" if y >= 1 else "top",
                            fontsize=6, xytext=(0, 1 if y >= 1 else -1), textcoords="offset points")
        ax.set_yscale("log")
        low, high = ax.get_ylim()
        ax.set_ylim(low / 2, high * 2)  # room for the labels
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xticks(range(len(rows)))
        ax.set_xticklabels([r for r, _ in rows], rotation=25, ha="right", fontsize=8)
        ax.set_ylabel("quillmere advantage (x, log)\nabove 1: quillmere better")
        ax.set_title(graph["label"], fontsize=10)
        ax.grid(axis="y", which="major", alpha=0.3)
        ax.legend(fontsize=8, loc="upper right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def module_directory():
    """Where the quillmere module measured was loaded from, relative to the repository."""
    import quillmere
    return os.path.relpath(os.path.dirname(os.path.abspath(quillmere.__file__)), REPO)


def graph_report(graph, systems, figures, notes):
    """One graph's part of peers.json: figures and notes by row, then system."""
    by_row, notes_by_row = {}, {}
    for (row, system), value in figures.items():
        by_row.setdefault(row, {})[system] = value
    for (row, system), note in notes.items():
        notes_by_row.setdefault(row, {})[system] = note
    return {"name": graph.graph_name, "label": graph.label, "nodes": graph.node_count, "edges": graph.edge_count,
            "systems": systems, "figures": by_row, "notes": notes_by_row}


FULL_RUN = "debian,powerlaw"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--graphs", default=FULL_RUN, help="comma-separated: debian, powerlaw")
    parser.add_argument("--quick", action="store_true",
                        help="the power-law graph at 100k nodes / 1M edges for every system")
    parser.add_argument("--out", help="where peers.json, peers.md and peers.png go (docs/ for a full run, "
                                      "a new temporary directory otherwise)")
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

    started = time.perf_counter()
    run = []
    root = tempfile.mkdtemp(prefix="qm-bench-peers-")
    try:
        for graph_name, systems in plan:
            graph = make_graph(graph_name)
            figures, notes = bench_graph(graph, systems, os.path.join(root, graph_name.replace(":", "-")),
                                         lambda text: print(text, flush=True))
            run.append(graph_report(graph, systems, figures, notes))
            del graph
    finally:
        shutil.rmtree(root, ignore_errors=True)

    report = {
        "command": f"PYTHONPATH={module_directory()} python3 bench/bench_peers.py" + (
            " " + " ".join(sys.argv[1:]) if sys.argv[1:] else ""),
        "date": datetime.date.today().isoformat(),
        "seconds": round(time.perf_counter() - started),
        "machine": results.machine(),
        "versions": versions(),
        "labels": LABELS,
        "rows": ROWS,
        "graphs": run,
    }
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
