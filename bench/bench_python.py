"""Per-call rates of the quillmere module as seen from Python, each against
the standard library's sqlite3 doing the equivalent work and against a plain
dict for the floor, all measured in the same run:

  upsert_node        new keys, no properties          (group-commit mode)
  upsert_node+props  new keys, three properties
                     (each run writes node_count keys into a new database)
  get_node           by id, random order
  get_node_by_key    by (type, key), random order
  neighbors          outgoing edges of a degree-20 node

Every read answers the same plain Python values on each side, made inside
the timing: a node as (id, key, weight, property dict), neighbours as a list
of (node id, weight) tuples. The dict floor stores them in that form.

sqlite3 runs in WAL mode with synchronous=NORMAL, each write its own
transaction (autocommit), on a nodes table with a unique (type, key) index and
an edges table indexed by both ends. Properties go to sqlite as JSON text.

The figures are recorded in docs/bench-results.json (results.record) when
the run has the default size.

Usage: PYTHONPATH=<build>/python python3 bench/bench_python.py [node_count]
"""
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

import quillmere

import common
import results

NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
READS = 200_000
HUBS = 5_000
DEGREE = 20
REPEATS = 3
T0 = 1_700_000_000_000
PROPS = {"name": "alice", "age": 42, "score": 0.5}

TARGETS = {  # calls per second on one core, and the least ratio to sqlite3
    "upsert_node": 400_000,
    "get_node": 800_000,
    "neighbors": 150_000,
}
SQLITE_RATIO = 5.0


def best_rate(calls, run, prepare=None, finish=None):
    """Calls per second of the fastest of REPEATS runs of run(state), where
    state is what prepare(repeat) made (untimed); finish(state) cleans up."""
    return calls / common.best_seconds(run, REPEATS, prepare or (lambda repeat: None), finish)


def write_loop(upsert, keys, props):
    if props is None:
        for key in keys:
            upsert(1, key)
    else:
        for key in keys:
            upsert(1, key, props)


def read_loop(read, args):
    for arg in args:
        read(arg)


def keyed_read_loop(read, type_id, keys):
    for key in keys:
        read(type_id, key)


def query_loop(execute, statement, rows, fetch):
    for row in rows:
        fetch(execute(statement, row))


# ---- quillmere ---------------------------------------------------------------------


class QuillmereSide:
    def __init__(self, root):
        self.root = root
        self.db = quillmere.Quillmere.open(os.path.join(root, "qm"), wal_sync_mode="group_commit")

    def upsert(self, keys, props):
        def prepare(repeat):
            path = os.path.join(self.root, f"qm-write-{repeat}")
            return path, quillmere.Quillmere.open(path, wal_sync_mode="group_commit")

        def finish(state):
            path, db = state
            db.close()
            shutil.rmtree(path)

        return best_rate(len(keys), lambda state: write_loop(state[1].upsert_node, keys, props), prepare, finish)

    def build_graph(self):
        upsert, edge = self.db.upsert_node, self.db.upsert_edge
        self.ids = [upsert(2, f"g{i}") for i in range(NODES)]
        rng = random.Random(7)
        self.hubs = self.ids[:HUBS]
        for hub in self.hubs:
            for _ in range(DEGREE):
                edge(hub, rng.choice(self.ids), 1, None, rng.random(), T0)
        self.db.flush()

    def get_node(self, ids):
        get = self.db.get_node

        def read(node_id):
            r = get(node_id)
            return r.id, r.key, r.weight, r.props
        assert read(ids[0])[0] == ids[0]
        return best_rate(len(ids), lambda _: read_loop(read, ids))

    def get_node_by_key(self, keys):
        get = self.db.get_node_by_key

        def read(type_id, key):
            r = get(type_id, key)
            return r.id, r.key, r.weight, r.props
        assert read(2, keys[0])[1] == keys[0]
        return best_rate(len(keys), lambda _: keyed_read_loop(read, 2, keys))

    def neighbors(self, hubs):
        neighbors = self.db.neighbors

        def read(node_id):
            return [(e.node_id, e.weight) for e in neighbors(node_id)]
        assert len(read(hubs[0])) == DEGREE
        return best_rate(len(hubs), lambda _: read_loop(read, hubs))

    def close(self):
        self.db.close()


# ---- sqlite3 -----------------------------------------------------------------------


class SqliteSide:
    def __init__(self, root):
        self.root = root
        self.db = self.connect(os.path.join(root, "bench.sqlite"))

    @staticmethod
    def connect(path):
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=NORMAL")
        db.execute(
            "CREATE TABLE nodes (id INTEGER PRIMARY KEY, type INTEGER NOT NULL, key TEXT NOT NULL, props TEXT, "
            "weight REAL NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)")
        db.execute("CREATE UNIQUE INDEX nodes_type_key ON nodes (type, key)")
        db.execute(
            "CREATE TABLE edges (id INTEGER PRIMARY KEY, from_id INTEGER NOT NULL, to_id INTEGER NOT NULL, "
            "type INTEGER NOT NULL, props TEXT, weight REAL NOT NULL, valid_from INTEGER NOT NULL, "
            "valid_to INTEGER NOT NULL)")
        db.execute("CREATE INDEX edges_from ON edges (from_id, type)")
        db.execute("CREATE INDEX edges_to ON edges (to_id, type)")
        return db

    UPSERT = ("INSERT INTO nodes (type, key, props, weight, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (type, key) DO UPDATE SET props = excluded.props, weight = excluded.weight, "
              "updated_at = excluded.updated_at RETURNING id")

    @classmethod
    def upsert_node_into(cls, db):
        execute = db.execute

        def upsert_node(type_id, key, props=None, weight=1.0):
            now = int(time.time() * 1000)
            text = json.dumps(props) if props else None
            return execute(cls.UPSERT, (type_id, key, text, weight, now, now)).fetchone()[0]

        return upsert_node

    def upsert(self, keys, props):
        # sqlite3 is an order of magnitude slower here: a quarter of the keys
        # gives a stable rate in a quarter of the time.
        keys = keys[:len(keys) // 4]

        def prepare(repeat):
            path = os.path.join(self.root, f"write-{repeat}.sqlite")
            return path, self.connect(path)

        def finish(state):
            path, db = state
            db.close()
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)

        return best_rate(len(keys), lambda state: write_loop(self.upsert_node_into(state[1]), keys, props),
                         prepare, finish)

    def build_graph(self, quill):
        db = self.db
        db.execute("BEGIN")
        now = int(time.time() * 1000)
        db.executemany("INSERT INTO nodes (id, type, key, props, weight, created_at, updated_at) "
                       "VALUES (?, 2, ?, NULL, 1.0, ?, ?)",
                       ((node_id, f"g{i}", now, now) for i, node_id in enumerate(quill.ids)))
        rng = random.Random(7)
        rows = []
        for hub in quill.hubs:
            for _ in range(DEGREE):
                rows.append((hub, rng.choice(quill.ids), rng.random()))
        db.executemany("INSERT INTO edges (from_id, to_id, type, props, weight, valid_from, valid_to) "
                       f"VALUES (?, ?, 1, NULL, ?, {T0}, {2**63 - 1})", rows)
        db.execute("COMMIT")

    @staticmethod
    def record(cursor):
        node_id, key, weight, props = cursor.fetchone()
        return node_id, key, weight, json.loads(props) if props is not None else {}

    def get_node(self, ids):
        statement = "SELECT id, key, weight, props FROM nodes WHERE id = ?"
        rows = [(i,) for i in ids]
        return best_rate(len(ids), lambda _: query_loop(self.db.execute, statement, rows, self.record))

    def get_node_by_key(self, keys):
        statement = "SELECT id, key, weight, props FROM nodes WHERE type = ? AND key = ?"
        rows = [(2, k) for k in keys]
        return best_rate(len(keys), lambda _: query_loop(self.db.execute, statement, rows, self.record))

    def neighbors(self, hubs):
        statement = "SELECT to_id, weight FROM edges WHERE from_id = ? AND valid_from <= ? AND valid_to > ?"
        execute = self.db.execute
        now = int(time.time() * 1000)
        assert len(execute(statement, (hubs[0], now, now)).fetchall()) == DEGREE
        rows = [(h, now, now) for h in hubs]
        return best_rate(len(hubs), lambda _: query_loop(execute, statement, rows, sqlite3.Cursor.fetchall))

    def close(self):
        self.db.close()


# ---- dict floor ----------------------------------------------------------------------


class DictStore:
    def __init__(self):
        self.by_key = {}
        self.by_id = {}
        self.next_id = 1

    def upsert_node(self, type_id, key, props=None, weight=1.0):
        slot = (type_id, key)
        node_id = self.by_key.get(slot)
        if node_id is None:
            node_id = self.by_key[slot] = self.next_id
            self.next_id += 1
        self.by_id[node_id] = (node_id, type_id, key, dict(props) if props else None, weight)
        return node_id


class DictSide:
    def upsert(self, keys, props):
        return best_rate(len(keys), lambda store: write_loop(store.upsert_node, keys, props),
                         lambda repeat: DictStore())

    def build_graph(self, quill):
        self.graph_by_id = {node_id: (node_id, f"g{i}", 1.0, {}) for i, node_id in enumerate(quill.ids)}
        self.graph_by_key = {(2, f"g{i}"): record for i, record in enumerate(self.graph_by_id.values())}
        rng = random.Random(7)
        self.adjacency = {hub: [(rng.choice(quill.ids), rng.random()) for _ in range(DEGREE)]
                          for hub in quill.hubs}

    def get_node(self, ids):
        get = self.graph_by_id.get
        return best_rate(len(ids), lambda _: read_loop(get, ids))

    def get_node_by_key(self, keys):
        get = self.graph_by_key.get
        slots = [(2, k) for k in keys]
        return best_rate(len(keys), lambda _: read_loop(get, slots))

    def neighbors(self, hubs):
        get = self.adjacency.get
        return best_rate(len(hubs), lambda _: read_loop(get, hubs))


# ---- report --------------------------------------------------------------------------


def main():
    root = tempfile.mkdtemp(prefix="quillmere-bench-")
    try:
        quill, lite, floor = QuillmereSide(root), SqliteSide(root), DictSide()
        rows = []
        keys = [f"key-{i}" for i in range(NODES)]
        for name, props in (("upsert_node", None), ("upsert_node+props", PROPS)):
            rows.append((name, quill.upsert(keys, props), lite.upsert(keys, props), floor.upsert(keys, props)))

        quill.build_graph()
        lite.build_graph(quill)
        floor.build_graph(quill)
        rng = random.Random(11)
        ids = [rng.choice(quill.ids) for _ in range(READS)]
        keys = [f"g{rng.randrange(NODES)}" for _ in range(READS)]
        hubs = [rng.choice(quill.hubs) for _ in range(READS // 4)]
        for name, args in (("get_node", (ids,)), ("get_node_by_key", (keys,)), ("neighbors", (hubs,))):
            rows.append((name, getattr(quill, name)(*args), getattr(lite, name)(*args),
                         getattr(floor, name)(*args)))
        quill.close()
        lite.close()

        print(f"quillmere from Python, {NODES} nodes, {HUBS} hubs of degree {DEGREE}, best of {REPEATS}")
        header = (f"{'operation':<19}{'quillmere/s':>13}{'sqlite3/s':>13}{'dict/s':>13}"
                  f"{'vs sqlite3':>12}{'vs dict':>9}  target")
        print(header)
        print("-" * len(header))
        for name, q, s, d in rows:
            target = TARGETS.get(name.split("+")[0] if name.startswith("upsert") else name)
            verdict = ""
            if target is not None:
                met = q >= target and q >= SQLITE_RATIO * s
                verdict = f">= {target:,}/s and {SQLITE_RATIO:g}x sqlite3: {'met' if met else 'MISSED'}"
            print(f"{name:<19}{q:>13,.0f}{s:>13,.0f}{d:>13,.0f}{q / s:>11.1f}x{q / d:>8.2f}x  {verdict}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if len(sys.argv) == 1:
        publish(rows)


LABELS = {
    "upsert_node": "upsert_node (new keys, group commit)",
    "upsert_node+props": "upsert_node with 3 properties",
    "get_node": "get_node, record read",
    "get_node_by_key": "get_node_by_key, record read",
    "neighbors": "neighbors of a degree-20 node, (id, weight) pairs read",
}


def publish(rows):
    results.record(
        "bench_python",
        f"one Python call per operation: {NODES:,} new keys written per run, then reads by id and by key of random "
        f"nodes of {NODES:,} and neighbour lists of {HUBS:,} nodes of degree {DEGREE}, every answer read into plain "
        "Python values inside the timing; against sqlite3 (WAL, synchronous=NORMAL, one autocommit transaction "
        f"per write, indexed tables) and a plain dict doing the same, best of {REPEATS}.",
        {LABELS[name]: f"{common.against(q, s, 'sqlite3')}; dict {common.per_second(d)}" for name, q, s, d in rows})


if __name__ == "__main__":
    main()
