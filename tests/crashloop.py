"""Kills a writing process again and again and checks what survives.

Each cycle starts a child process that opens the database and writes: single
node upserts, batches of nodes, edges, node deletes (with their edge
cascades) and graph patches, with flushes and compactions in between and
thresholds so small that flushes and background compactions happen all the
time. The child notes each write's result in an acknowledgement log once the
call has returned, and in group-commit mode also each successful sync(). The
parent SIGKILLs the child at a random moment, reopens the database and checks:

  - every acknowledged write is there exactly (immediate mode: every write
    whose call returned; group commit: every write before a returned sync());
  - every acknowledged delete holds: the node is gone, and so are its edges;
  - no batch or patch is half applied;
  - nothing that is there is garbled: every node of the cycle carries exactly
    the properties its key implies, every edge joins two live nodes;
  - what an earlier cycle left behind is still there, unchanged, after all the
    flushes and compactions since.

Then the next cycle writes on in the same directory.

Usage: python3 tests/crashloop.py [--cycles N] [--modes immediate,group_commit]
Prints per mode: cycles, writes verified, losses; exits 1 on any violation.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import quillmere

NODE_T, EDGE_T = 7, 3
OPTIONS = {"memtable_flush_threshold": 64 << 10, "compact_after_n_flushes": 2}


def node_props(cycle: int, key: str) -> dict:
    """The properties a node's key implies (deterministic)."""
    blob = "x" * (sum(map(ord, key)) % 97)
    return {"c": cycle, "key": key, "blob": blob}


def group_keys(cycle: int, kind: str, op: int, size: int) -> list[str]:
    """Keys of the nodes one batch ("b") or patch ("p") writes: each names
    its group and the group's size, so a half-applied group shows."""
    return [f"{cycle}:{kind}{op}.{size}:{j}" for j in range(size)]


# ---------------------------------------------------------------------------
# The child: writes until killed (or until its op budget is spent)
# ---------------------------------------------------------------------------

class Acks:
    def __init__(self, path: str):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def note(self, *fields) -> None:
        os.write(self.fd, (json.dumps(fields) + "\n").encode())


def run_child(path: str, mode: str, cycle: int, seed: int, ack_path: str, max_ops: int) -> None:
    rng = random.Random(seed)
    acks = Acks(ack_path)
    db = quillmere.Quillmere.open(path, wal_sync_mode=mode, **OPTIONS)
    live: list[tuple[str, int]] = []  # (key, id) of this cycle's nodes not deleted
    for op in range(max_ops):
        roll = rng.random()
        if roll < 0.35 or len(live) < 4:
            key = f"{cycle}:n{op}"
            node_id = db.upsert_node(NODE_T, key, node_props(cycle, key))
            live.append((key, node_id))
            acks.note("node", op, key, node_id)
        elif roll < 0.50:
            keys = group_keys(cycle, "b", op, rng.randint(2, 40))
            ids = db.batch_upsert_nodes([{"type_id": NODE_T, "key": k, "props": node_props(cycle, k)} for k in keys])
            live.extend(zip(keys, ids))
            acks.note("batch", op, len(keys), ids)
        elif roll < 0.75:
            (a_key, a), (b_key, b) = rng.sample(live, 2)
            edge_id = db.upsert_edge(a, b, EDGE_T, {"c": cycle, "op": op}, 0.5)
            acks.note("edge", op, edge_id, a_key, b_key)
        elif roll < 0.82:
            key, node_id = live.pop(rng.randrange(len(live)))
            acks.note("deleting", op, key)
            db.delete_node(node_id)
            acks.note("delete", op, key)
        elif roll < 0.95:
            victim_key, victim = live.pop(rng.randrange(len(live)))
            acks.note("deleting", op, victim_key)
            keys = group_keys(cycle, "p", op, rng.randint(2, 10))
            result = db.graph_patch({
                "upsert_nodes": [{"type_id": NODE_T, "key": k, "props": node_props(cycle, k)} for k in keys],
                "delete_node_ids": [victim],
            })
            ids = list(result.node_ids)
            # Chain the patch's nodes with edges in a second patch of their own.
            db.graph_patch({"upsert_edges": [{"from_id": x, "to_id": y, "type_id": EDGE_T,
                                              "props": {"c": cycle, "op": op}}
                                             for x, y in zip(ids, ids[1:])]})
            live.extend(zip(keys, ids))
            acks.note("patch", op, len(keys), ids, victim_key)
        elif roll < 0.98:
            db.flush()
        else:
            db.compact()
        if mode == "group_commit" and rng.random() < 0.2:
            db.sync()
            acks.note("sync", op)
    db.close()
    acks.note("closed", max_ops)


# ---------------------------------------------------------------------------
# The parent: kills, reopens, verifies
# ---------------------------------------------------------------------------

class Violation(Exception):
    pass


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise Violation(message)


def read_acks(ack_path: str) -> list[list]:
    if not os.path.exists(ack_path):
        return []
    with open(ack_path) as f:
        # A line cut by the kill is not an acknowledgement.
        return [json.loads(line) for line in f if line.endswith("\n")]


def guaranteed(acks: list[list], mode: str) -> list[list]:
    """The acknowledged writes that must have survived the kill."""
    writes = [a for a in acks if a[0] not in ("sync", "closed", "deleting")]
    if mode == "immediate" or (acks and acks[-1][0] == "closed"):
        return writes
    last_sync = max((a[1] for a in acks if a[0] == "sync"), default=-1)
    return [a for a in writes if a[1] <= last_sync]


def cycle_snapshot(db, cycle: int) -> dict:
    """What the database holds of one cycle: key -> (id, neighbour edge ids)."""
    ids = list(db.find_nodes(NODE_T, "c", cycle))
    snapshot = {}
    for node in db.get_nodes(ids):
        expect(node is not None, f"cycle {cycle}: find_nodes listed a node that get_nodes cannot read")
        expect(node.props == node_props(cycle, node.key), f"garbled node {node.key!r}: {node.props!r}")
        edges = sorted(e.edge_id for e in db.neighbors(node.id, "both"))
        snapshot[node.key] = (node.id, edges)
    return snapshot


def verify_cycle(db, cycle: int, mode: str, acks: list[list]) -> tuple[dict, int]:
    """Checks one cycle after its kill; returns its snapshot and the count of
    acknowledged writes verified."""
    snapshot = cycle_snapshot(db, cycle)
    present = set(snapshot)
    # Nodes a delete or patch was asked to remove, acknowledged or not.
    deleted = {a[2] for a in acks if a[0] == "deleting"}
    verified = 0

    for ack in guaranteed(acks, mode):
        kind, op = ack[0], ack[1]
        verified += 1
        if kind == "node" and ack[2] not in deleted:
            expect(ack[2] in present, f"lost acknowledged node {ack[2]!r}")
            expect(snapshot[ack[2]][0] == ack[3], f"node {ack[2]!r} changed id")
        elif kind == "batch":
            keys = group_keys(cycle, "b", op, ack[2])
            expect(all(k in present or k in deleted for k in keys), f"lost part of acknowledged batch {op}")
        elif kind == "edge" and ack[3] not in deleted and ack[4] not in deleted:
            edge = db.get_edge(ack[2])
            expect(edge is not None and edge.props == {"c": cycle, "op": op}, f"lost acknowledged edge {ack[2]}")
        elif kind == "delete":
            expect(ack[2] not in present, f"acknowledged delete of {ack[2]!r} undone")
        elif kind == "patch":
            expect(ack[4] not in present, f"acknowledged patch {op} did not delete {ack[4]!r}")

    # All or nothing, acknowledged or not.
    for key in present:
        group = key.split(":")[1]
        if group[0] in "bp":
            op, size = (int(x) for x in group[1:].split("."))
            keys = group_keys(cycle, group[0], op, size)
            expect(all(k in present or k in deleted for k in keys), f"half-applied group {group}")
    # Every edge joins two live nodes of the cycle (cascades applied whole).
    ids = {node_id for node_id, _ in snapshot.values()}
    for key, (node_id, edges) in snapshot.items():
        for edge_id in edges:
            edge = db.get_edge(edge_id)
            expect(edge is not None and edge.from_id in ids and edge.to_id in ids,
                   f"edge {edge_id} of {key!r} leads to a missing node")
    return snapshot, verified


def run_mode(mode: str, cycles: int, seed: int, workdir: str) -> tuple[int, int, int]:
    path = os.path.join(workdir, mode)
    rng = random.Random(seed)
    snapshots: dict[int, dict] = {}
    verified = losses = 0
    for cycle in range(cycles):
        ack_path = os.path.join(workdir, f"{mode}-{cycle}.acks")
        child = subprocess.Popen([sys.executable, __file__, "--child", path, mode, str(cycle),
                                  str(rng.getrandbits(32)), ack_path, "4000"],
                                 stdin=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.05, 0.6))
        child.send_signal(signal.SIGKILL)
        child.wait()
        acks = read_acks(ack_path)
        try:
            with quillmere.Quillmere.open(path, wal_sync_mode=mode, **OPTIONS) as db:
                snapshots[cycle], count = verify_cycle(db, cycle, mode, acks)
                verified += count
                for old in rng.sample(sorted(snapshots), min(3, len(snapshots))):
                    expect(cycle_snapshot(db, old) == snapshots[old], f"cycle {old} changed after cycle {cycle}")
        except Violation as violation:
            losses += 1
            print(f"{mode} cycle {cycle}: {violation}", file=sys.stderr)
        if os.path.exists(ack_path):
            os.unlink(ack_path)
    return cycles, verified, losses


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        path, mode, cycle, seed, ack_path, max_ops = sys.argv[2:8]
        run_child(path, mode, int(cycle), int(seed), ack_path, int(max_ops))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1000, help="kills per durability mode")
    parser.add_argument("--modes", default="immediate,group_commit")
    parser.add_argument("--seed", type=int, default=20261212)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="quillmere-crashloop-")
    failed = False
    try:
        for mode in args.modes.split(","):
            start = time.perf_counter()
            cycles, verified, losses = run_mode(mode, args.cycles, args.seed, workdir)
            print(f"crashloop {mode}: {cycles} cycles, {verified:,} acknowledged writes verified, "
                  f"{losses} violations ({time.perf_counter() - start:.0f} s)")
            failed |= losses > 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
