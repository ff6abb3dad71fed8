"""Type listings and property lookups of the quillmere module as seen from
Python, each against the standard library's sqlite3 doing the equivalent work
on an indexed table in the same run:

  nodes_by_type_paged  walk every id of a type of 1,000,000 nodes in pages of
                       1,000 (cursor = the page's next_cursor); sqlite3: keyset
                       pages over an index on (type, id)
  find_nodes           ids of the nodes whose property equals a value, for
                       random values matching 1 node and 1,000 nodes; sqlite3:
                       the same over an index on (type, property)

Every compared call answers a list of ints, as sqlite3's fetchall does, made
inside the timing (IdArray.to_list()). The quillmere walk is also timed
taking the pages only (the ids stay in C++, in the pages' IdArrays), and
with a prune policy registered (which hides none of these nodes but makes
every page read its nodes to test them). The nodes are flushed into segments before anything is timed (the load
flushes on its own as the memtable fills, so they lie in several segments);
where the module can compact, the walk and the lookups are timed again on the
one compacted segment.

The figures are recorded in docs/bench-results.json (results.record) when
the run has the default size.

Usage: PYTHONPATH=<build>/python python3 bench/bench_listings.py [node_count]
"""
import os
import random
import sys
import tempfile
import time

import quillmere

import common
import results

NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
PAGE = 1_000
GROUPS = NODES // 1_000  # each group value matches 1,000 nodes
LOOKUPS = 2_000
REPEATS = 3
TYPE = 1

TARGETS = {"walk ids/s": 20_000_000}


def best_time(run):
    return common.best_seconds(run, REPEATS)


def props_of(i):
    return {"group": i % GROUPS, "tag": i}


# ---- quillmere ---------------------------------------------------------------------


def load_quillmere(path):
    db = quillmere.Quillmere.open(path, wal_sync_mode="group_commit")
    start = time.perf_counter()
    batch = getattr(db, "batch_upsert_nodes", None)
    if batch is not None:
        for first in range(0, NODES, 10_000):
            batch([{"type_id": TYPE, "key": f"n{i}", "props": props_of(i)}
                   for i in range(first, min(first + 10_000, NODES))])
    else:
        upsert = db.upsert_node
        for i in range(NODES):
            upsert(TYPE, f"n{i}", props_of(i))
    db.flush()
    return db, time.perf_counter() - start


def walk_pages(db, to_list):
    paged = db.nodes_by_type_paged
    count, after = 0, None
    while True:
        page = paged(TYPE, PAGE, after)
        count += len(page.items.to_list()) if to_list else len(page)
        after = page.next_cursor
        if after is None:
            return count


def find_loop(find, prop, values):
    for value in values:
        find(TYPE, prop, value).to_list()


# ---- sqlite3 -----------------------------------------------------------------------


def load_sqlite(path):
    db = common.sqlite_connect(path)
    db.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, type INTEGER NOT NULL, key TEXT NOT NULL, "
               "grp INTEGER, tag INTEGER)")
    db.execute("CREATE INDEX nodes_type_id ON nodes (type, id)")
    db.execute("CREATE INDEX nodes_type_grp ON nodes (type, grp)")
    db.execute("CREATE INDEX nodes_type_tag ON nodes (type, tag)")
    start = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO nodes (id, type, key, grp, tag) VALUES (?, ?, ?, ?, ?)",
                   ((i + 1, TYPE, f"n{i}", i % GROUPS, i) for i in range(NODES)))
    db.execute("COMMIT")
    return db, time.perf_counter() - start


def sqlite_walk(db):
    statement = "SELECT id FROM nodes WHERE type = ? AND id > ? ORDER BY id LIMIT ?"
    execute = db.execute
    count, after = 0, -1
    while True:
        rows = execute(statement, (TYPE, after, PAGE)).fetchall()
        count += len(rows)
        if len(rows) < PAGE:
            return count
        after = rows[-1][0]


def sqlite_find_loop(db, column, values):
    statement = f"SELECT id FROM nodes WHERE type = ? AND {column} = ?"
    execute = db.execute
    for value in values:
        execute(statement, (TYPE, value)).fetchall()


def lookups(db, sq, note):
    rng = random.Random(11)
    for prop, column, domain, matches in (("tag", "tag", NODES, 1), ("group", "grp", GROUPS, NODES // GROUPS)):
        values = [rng.randrange(domain) for _ in range(LOOKUPS)]
        assert len(db.find_nodes(TYPE, prop, values[0])) == matches
        ours = LOOKUPS / best_time(lambda: find_loop(db.find_nodes, prop, values))
        theirs = LOOKUPS / best_time(lambda: sqlite_find_loop(sq, column, values))
        report(f"find_nodes, {matches:,} match{'es' if matches > 1 else ''}, ids read{note}", "calls/s", ours,
               theirs)


# ---- report ------------------------------------------------------------------------

FIGURES = {}  # label -> published text


def report(name, unit, ours, theirs, target=None):
    FIGURES[name] = common.against(ours, theirs, "sqlite3", unit.removesuffix("/s"))
    line = f"  {name:<50} {ours:>14,.0f} {unit:<8} sqlite3 {theirs:>14,.0f}   ratio {ours / theirs:6.2f}x"
    if target is not None:
        line += f"   target {target:,} ({'met' if ours >= target else 'MISSED'})"
    print(line)


def main():
    with tempfile.TemporaryDirectory() as root:
        db, load_q = load_quillmere(os.path.join(root, "qm"))
        sq, load_s = load_sqlite(os.path.join(root, "bench.sqlite"))
        print(f"{NODES:,} nodes of one type, pages of {PAGE:,}; loaded in {load_q:.1f} s (quillmere, "
              f"{db.stats().segment_count} segments) and {load_s:.1f} s (sqlite3)")
        assert walk_pages(db, False) == walk_pages(db, True) == sqlite_walk(sq) == NODES

        sqlite_walk_rate = NODES / best_time(lambda: sqlite_walk(sq))
        report("nodes_by_type_paged, ids read into lists", "ids/s",
               NODES / best_time(lambda: walk_pages(db, True)), sqlite_walk_rate, TARGETS["walk ids/s"])
        report("nodes_by_type_paged, pages only (ids not read)", "ids/s",
               NODES / best_time(lambda: walk_pages(db, False)), sqlite_walk_rate)
        # With a prune policy registered every page's nodes are read to test it.
        db.set_prune_policy("other-type", max_weight=0.5, type_id=TYPE + 1)
        report("nodes_by_type_paged, prune policy set, ids read", "ids/s",
               NODES / best_time(lambda: walk_pages(db, True)), sqlite_walk_rate)
        db.remove_prune_policy("other-type")

        lookups(db, sq, "")
        if hasattr(db, "compact"):
            db.compact()
            report("nodes_by_type_paged, ids read, compacted", "ids/s",
                   NODES / best_time(lambda: walk_pages(db, True)), sqlite_walk_rate)
            lookups(db, sq, ", compacted")
        db.close()
        sq.close()
    if len(sys.argv) == 1:
        results.record(
            "bench_listings",
            f"{NODES:,} nodes of one type with two integer properties, loaded in batches and flushed (several "
            f"segments, then one after compaction): every id of the type walked in pages of {PAGE:,}, and "
            f"find_nodes of random values matching 1 and {NODES // GROUPS:,} nodes; against sqlite3 keyset pages "
            f"and indexed lookups on the same rows, best of {REPEATS}.", FIGURES)


if __name__ == "__main__":
    main()
