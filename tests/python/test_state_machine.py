"""Stateful property test of the Python API against a plain Python model.

The model keeps the storage layers the way the engine keeps them (the
memtable, then the segments newest first, each with its records, its
deletions and its adjacency lists) because several visible answers depend on
where a record lives: a traversal tests memtable entries only against the
memtable's own deletions, compaction drops deleted and policy-matched nodes
with the edges that meet them, and a background compaction becomes visible
only when a flush, a compaction or a close installs it. Reads are then
computed from the layers by the documented read rules and compared with the
database's answers.

Times: every edge is written with explicit `valid_from` / `valid_to` far
from now (1970 or 2096+), and every traversal asks at a fixed epoch or at
now, which lies between those, so the wall clock never decides an answer.
Weights are exact 32-bit values, prune policies and prune use only weight and
type criteria (no age).
"""
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, field

import hypothesis.strategies as st
from hypothesis import HealthCheck, event, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import quillmere


FOREVER = 2**63 - 1
FUTURE = 4_000_000_000_000      # 2096: not yet valid now
FAR_FUTURE = 5_000_000_000_000
VALID_FROM = [1000, 2000, 3000, FUTURE]
VALID_TO = [FOREVER, 2500, FAR_FUTURE, 3500]
AT = [None, 1500, 2500, 3500, 4_500_000_000_000]
WEIGHTS = [0.25, 1.0, 0.5, 2.0]
CUT_WEIGHTS = [0.5, 0.25]  # limits of policies and prune: they match some weights, not all
NODE_TYPES = [1, 2]
EDGE_TYPES = [1, 2]
KEYS = ["a", "b", "c"]
PROP_VALUES = [1, None, 2]
POLICY_NAMES = ["p1", "p2"]
DIRECTIONS = ["outgoing", "incoming", "both"]

# Storage modes: flushes on request only; the same with background compaction
# after two flushes; a flush after every write that leaves the memtable
# non-empty (threshold 1) with background compaction after two flushes.
MODES = {
    "manual": {"memtable_flush_threshold": 0, "compact_after_n_flushes": 0},
    "background": {"memtable_flush_threshold": 0, "compact_after_n_flushes": 2},
    "every_write": {"memtable_flush_threshold": 1, "compact_after_n_flushes": 2},
}


@dataclass(frozen=True)
class Node:
    id: int
    type_id: int
    key: str
    value: object  # the "k" property, None for an empty map
    weight: float

    @property
    def props(self):
        return {} if self.value is None else {"k": self.value}


@dataclass(frozen=True)
class Edge:
    id: int
    from_id: int
    to_id: int
    type_id: int
    weight: float
    valid_from: int
    valid_to: int

    def valid_at(self, t):
        return self.valid_from <= t < self.valid_to


@dataclass
class Layer:
    """The memtable or one segment: records, deletions, adjacency lists and
    (memtable only) the key and triple indexes with their overwrite rules."""
    nodes: dict = field(default_factory=dict)
    edges: dict = field(default_factory=dict)
    deleted_nodes: set = field(default_factory=set)
    deleted_edges: set = field(default_factory=set)
    adj_out: dict = field(default_factory=dict)
    adj_in: dict = field(default_factory=dict)
    key_index: dict = field(default_factory=dict)
    triple_index: dict = field(default_factory=dict)

    def empty(self):
        return not (self.nodes or self.edges or self.deleted_nodes or self.deleted_edges)

    def upsert_node(self, n):
        self.nodes[n.id] = n
        self.deleted_nodes.discard(n.id)
        self.key_index[(n.type_id, n.key)] = n.id

    def delete_node(self, node_id):
        old = self.nodes.pop(node_id, None)
        if old is not None:
            self.key_index.pop((old.type_id, old.key), None)
        self.deleted_nodes.add(node_id)
        # A node delete drops the node's own adjacency lists, not its edges.
        self.adj_out.pop(node_id, None)
        self.adj_in.pop(node_id, None)

    def upsert_edge(self, e):
        self.edges[e.id] = e
        self.deleted_edges.discard(e.id)
        self.triple_index[(e.from_id, e.to_id, e.type_id)] = e.id
        self.adj_out.setdefault(e.from_id, set()).add(e.id)
        self.adj_in.setdefault(e.to_id, set()).add(e.id)

    def delete_edge(self, edge_id):
        old = self.edges.pop(edge_id, None)
        if old is not None:
            self.triple_index.pop((old.from_id, old.to_id, old.type_id), None)
            self.adj_out.get(old.from_id, set()).discard(edge_id)
            self.adj_in.get(old.to_id, set()).discard(edge_id)
        self.deleted_edges.add(edge_id)

    def entries(self, node_id, direction, deleted_nodes):
        """This layer's adjacency entries of one node as (far node, edge),
        outgoing then incoming, an edge listed once; far nodes in
        `deleted_nodes` skipped."""
        out = []
        seen = set()
        if direction in ("outgoing", "both"):
            for eid in sorted(self.adj_out.get(node_id, ())):
                e = self.edges[eid]
                if e.to_id not in deleted_nodes:
                    out.append((e.to_id, e))
                    seen.add(eid)
        if direction in ("incoming", "both"):
            for eid in sorted(self.adj_in.get(node_id, ())):
                e = self.edges[eid]
                if eid not in seen and e.from_id not in deleted_nodes:
                    out.append((e.from_id, e))
        return out


def segment_from_records(nodes, edges):
    seg = Layer(nodes=dict(nodes))
    for e in edges.values():
        seg.upsert_edge(e)
    seg.triple_index = {}
    return seg


def policy_matches(policies, n):
    return any((t is None or n.type_id == t) and n.weight <= w for w, t in policies.values())


def merge(inputs, policies):
    """Compaction of `inputs` (newest first): the newest version wins;
    deleted records, policy-matched nodes and edges meeting either go;
    an edge whose endpoint has no record among the inputs is kept."""
    deleted_nodes = set().union(*(s.deleted_nodes for s in inputs))
    deleted_edges = set().union(*(s.deleted_edges for s in inputs))
    seen, pruned, nodes = set(), set(), {}
    for seg in inputs:
        for nid, n in seg.nodes.items():
            if nid in seen:
                continue
            seen.add(nid)
            if nid in deleted_nodes:
                continue
            if policy_matches(policies, n):
                pruned.add(nid)
            else:
                nodes[nid] = n
    seen, edges, edges_pruned = set(), {}, 0
    for seg in inputs:
        for eid, e in seg.edges.items():
            if eid in seen:
                continue
            seen.add(eid)
            if eid in deleted_edges or e.from_id in deleted_nodes or e.to_id in deleted_nodes:
                continue
            if e.from_id in pruned or e.to_id in pruned:
                edges_pruned += 1
                continue
            edges[eid] = e
    return segment_from_records(nodes, edges), len(pruned), edges_pruned


@dataclass
class Job:
    inputs: list
    policies: dict


def node_input(t, k, v, w):
    return {"type_id": t, "key": k, "props": {} if v is None else {"k": v}, "weight": w}


def edge_input(f, o, t, w, vf, vt):
    return {"from_id": f, "to_id": o, "type_id": t, "weight": w, "valid_from": vf, "valid_to": vt}


node_specs = st.tuples(st.sampled_from(NODE_TYPES), st.sampled_from(KEYS), st.sampled_from(PROP_VALUES),
                       st.sampled_from(WEIGHTS))
edge_specs = st.tuples(st.integers(0, 4), st.integers(0, 4), st.sampled_from(EDGE_TYPES),
                       st.sampled_from(WEIGHTS), st.sampled_from(VALID_FROM), st.sampled_from(VALID_TO))
picks = st.integers(0, 1000)


class GraphMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="qm-state-")
        self.path = self.dir + "/db"
        self.db = None
        self.mem = Layer()
        self.segs = []          # newest first
        self.job = None         # a started background compaction not yet installed
        self.flushes_since = 0
        self.policies = {}      # name -> (max_weight, type_id)
        self.next_node = 1
        self.next_edge = 1
        self.node_created = {}  # id -> created_at as first read
        self.edge_created = {}
        self.steps = 0
        # The engine reports a discarded background compaction on standard
        # error only; the model reads it to know what a flush did.
        self.stderr_file = tempfile.TemporaryFile("w+", dir=self.dir)
        self.stderr_seen = 0
        sys.stderr.flush()
        self.saved_stderr = os.dup(2)
        os.dup2(self.stderr_file.fileno(), 2)

    # ---- lifecycle ----

    @initialize(mode=st.sampled_from(sorted(MODES)))
    def open_db(self, mode):
        self.mode = MODES[mode]
        self.db = quillmere.Quillmere.open(self.path, wal_sync_mode="immediate", **self.mode)

    def teardown(self):
        event(f"steps >= {self.steps // 10 * 10}")
        try:
            if self.db is not None:
                self.db.close()
        finally:
            os.dup2(self.saved_stderr, 2)
            os.close(self.saved_stderr)
            self.stderr_file.close()
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- helpers of the model ----

    def pick(self, ids, i):
        ids = sorted(ids)
        return ids[i % len(ids)] if ids else 10_000 + i

    def known_nodes(self):
        return range(1, self.next_node)

    def known_edges(self):
        return range(1, self.next_edge)

    def layers(self):
        return [self.mem] + self.segs

    def all_deleted_nodes(self):
        return set().union(*(s.deleted_nodes for s in self.layers()))

    def all_deleted_edges(self):
        return set().union(*(s.deleted_edges for s in self.layers()))

    def node_unfiltered(self, node_id):
        for layer in self.layers():
            if node_id in layer.deleted_nodes:
                return None
            if node_id in layer.nodes:
                return layer.nodes[node_id]
        return None

    def hidden(self, node_id):
        n = self.node_unfiltered(node_id)
        return n is not None and policy_matches(self.policies, n)

    def node(self, node_id):
        n = self.node_unfiltered(node_id)
        return None if n is None or policy_matches(self.policies, n) else n

    def edge(self, edge_id):
        for layer in self.layers():
            if edge_id in layer.deleted_edges:
                return None
            if edge_id in layer.edges:
                return layer.edges[edge_id]
        return None

    def node_by_key_unfiltered(self, t, k):
        nid = self.mem.key_index.get((t, k))
        if nid is not None and nid in self.mem.nodes:
            return self.mem.nodes[nid]
        for i, seg in enumerate(self.segs):
            found = [n for n in seg.nodes.values() if (n.type_id, n.key) == (t, k)]
            if found:
                newer = [self.mem] + self.segs[:i]
                if any(found[0].id in s.deleted_nodes for s in newer):
                    return None
                return found[0]
        return None

    def edge_by_triple_answers(self, f, o, t):
        """The answer the triple lookup must give, as a set of one: the edge
        the memtable's triple index names while it is held there, else the
        live edge of the triple with the highest id, else None."""
        eid = self.mem.triple_index.get((f, o, t))
        if eid is not None and eid in self.mem.edges:
            return {self.mem.edges[eid]}
        ids = {e.id for layer in self.layers() for e in layer.edges.values()
               if (e.from_id, e.to_id, e.type_id) == (f, o, t)}
        live = [e for e in map(self.edge, sorted(ids, reverse=True)) if e is not None]
        return {live[0] if live else None}

    def cascade(self, node_id):
        """Edges that a delete of `node_id` removes: its traversal in both
        directions at the current time, without policies."""
        return [e.id for _, e in self.neighbors_unfiltered(node_id, "both", None)]

    def neighbors_unfiltered(self, node_id, direction, at):
        dn, de = self.all_deleted_nodes(), self.all_deleted_edges()
        if node_id in self.mem.deleted_nodes:
            result = []
        else:
            result = self.mem.entries(node_id, direction, self.mem.deleted_nodes)
        seen = {e.id for _, e in result}
        for seg in self.segs:
            for far, e in seg.entries(node_id, direction, seg.deleted_nodes):
                if e.id in seen or e.id in de or far in dn:
                    continue
                seen.add(e.id)
                result.append((far, e))
        return [(far, e) for far, e in result if at is None and e.valid_from <= NOW_MARK < e.valid_to
                or at is not None and e.valid_at(at)]

    def neighbors(self, node_id, direction, at):
        return [(far, e) for far, e in self.neighbors_unfiltered(node_id, direction, at) if not self.hidden(far)]

    def neighbors_paged(self, node_id, direction, at):
        dn, de = self.all_deleted_nodes(), self.all_deleted_edges()
        runs = [[] if node_id in self.mem.deleted_nodes else self.mem.entries(node_id, direction,
                                                                              self.mem.deleted_nodes)]
        runs += [seg.entries(node_id, direction, seg.deleted_nodes) for seg in self.segs]
        newest = {}
        for run in runs:
            for far, e in run:
                newest.setdefault(e.id, (far, e))
        t = NOW_MARK if at is None else at
        out = []
        for eid in sorted(newest):
            far, e = newest[eid]
            if eid in de or far in dn or not e.valid_at(t) or self.hidden(far):
                continue
            out.append((far, e))
        return out

    def live_ids(self, attr, type_id):
        deleted = set().union(*(getattr(s, "deleted_" + attr) for s in self.layers()))
        ids = set()
        for layer in self.layers():
            ids |= {i for i, r in getattr(layer, attr).items() if r.type_id == type_id}
        return ids - deleted

    # ---- flushes and compactions, as the engine runs them ----

    def after_flush(self):
        """One engine flush has run: install the background job if the
        segment count says the flush found it finished, write the memtable,
        count the flush and maybe start a job."""
        count = self.db.stats().segment_count
        wrote = 0 if self.mem.empty() else 1
        if self.job is not None:
            # A job still running is left alone; a finished one is installed,
            # or discarded with a line on standard error when stale.
            installed = len(self.segs) - len(self.job.inputs) + 1 + wrote
            assert count in (installed, len(self.segs) + wrote), (count, len(self.segs), wrote)
            if "written again" in self.new_stderr():
                assert self.job_is_stale() and count == len(self.segs) + wrote
                event("stale background compaction discarded")
                self.job = None
            elif count == installed:
                event("background compaction installed by a flush")
                self.install_job()
        else:
            assert count == len(self.segs) + wrote
        if not wrote:
            return
        self.segs.insert(0, self.freeze())
        if self.mode["compact_after_n_flushes"] and self.job is None:
            self.flushes_since += 1
            if self.flushes_since >= self.mode["compact_after_n_flushes"] and len(self.segs) >= 2:
                self.job = Job(list(self.segs), dict(self.policies))
                self.flushes_since = 0

    def freeze(self):
        seg, self.mem = self.mem, Layer()
        seg.key_index, seg.triple_index = {}, {}
        return seg

    def install_job(self):
        output, _, _ = merge(self.job.inputs, self.job.policies)
        inputs = {id(s) for s in self.job.inputs}
        self.segs = [s for s in self.segs if id(s) not in inputs] + [output]
        self.job = None

    def job_is_stale(self):
        """A finished job is discarded instead of installed when a node it
        pruned has been written again outside its inputs (installing it would
        lose that node's edges)."""
        inputs = {id(s) for s in self.job.inputs}
        pruned = set()
        for seg in self.job.inputs:
            pruned |= {nid for nid, n in seg.nodes.items() if policy_matches(self.job.policies, n)}
        for nid in pruned:
            for layer in [self.mem] + [s for s in self.segs if id(s) not in inputs]:
                if nid in layer.nodes:
                    return True
                if nid in layer.deleted_nodes:
                    break
        return False

    def settle_job(self):
        """Compaction and close wait for the job, then install or discard it."""
        if self.job is None:
            return
        stale = self.job_is_stale()
        assert ("written again" in self.new_stderr()) == stale
        if stale:
            self.job = None
        else:
            self.install_job()

    def new_stderr(self):
        self.stderr_file.seek(self.stderr_seen)
        text = self.stderr_file.read()
        self.stderr_seen += len(text)
        return text

    def after_write(self, logged=True):
        if logged and self.mode["memtable_flush_threshold"] and not self.mem.empty():
            self.after_flush()

    # ---- writes ----

    def new_node_id(self, t, k, table):
        if (t, k) in table:
            return table[(t, k)]
        found = self.node_by_key_unfiltered(t, k)
        if found is not None:
            nid = found.id
        else:
            nid, self.next_node = self.next_node, self.next_node + 1
        table[(t, k)] = nid
        return nid

    def log_delete_node(self, node_id):
        # A logged deletion moves the id counter past the deleted id, so an id
        # that was ever deleted is never handed out afterwards.
        self.next_node = max(self.next_node, node_id + 1)
        self.mem.delete_node(node_id)

    def log_delete_edge(self, edge_id):
        self.next_edge = max(self.next_edge, edge_id + 1)
        self.mem.delete_edge(edge_id)

    def new_edge_id(self):
        eid, self.next_edge = self.next_edge, self.next_edge + 1
        return eid

    def endpoint(self, i):
        # Mostly nodes that were written (live, deleted or pruned), sometimes
        # an id that never named a node.
        return 1 + i % max(self.next_node + 1, 2)

    @rule(spec=node_specs)
    def upsert_node(self, spec):
        t, k, v, w = spec
        nid = self.new_node_id(t, k, {})
        assert self.db.upsert_node(t, k, {} if v is None else {"k": v}, w) == nid
        self.mem.upsert_node(Node(nid, t, k, v, w))
        self.after_write()

    @rule(spec=edge_specs)
    def upsert_edge(self, spec):
        f, o, t, w, vf, vt = spec
        f, o = self.endpoint(f), self.endpoint(o)
        eid = self.new_edge_id()
        assert self.db.upsert_edge(f, o, t, None, w, valid_from=vf, valid_to=vt) == eid
        self.mem.upsert_edge(Edge(eid, f, o, t, w, vf, vt))
        self.after_write()

    @rule(i=picks)
    def delete_node(self, i):
        nid = self.pick(self.known_nodes(), i)
        doomed = self.cascade(nid)
        self.db.delete_node(nid)
        for eid in doomed:
            self.log_delete_edge(eid)
        self.log_delete_node(nid)
        self.after_write()

    @rule(i=picks)
    def delete_edge(self, i):
        eid = self.pick(self.known_edges(), i)
        self.db.delete_edge(eid)
        self.log_delete_edge(eid)
        self.after_write()

    @rule(i=picks, valid_to=st.sampled_from(VALID_TO + [500]))
    def invalidate_edge(self, i, valid_to):
        eid = self.pick(self.known_edges(), i)
        old = self.edge(eid)
        got = self.db.invalidate_edge(eid, valid_to)
        if old is None:
            assert got is None
            return
        new = Edge(old.id, old.from_id, old.to_id, old.type_id, old.weight, old.valid_from, valid_to)
        self.check_edge_record(got, new)
        self.mem.upsert_edge(new)
        self.after_write()

    def build_nodes(self, specs, table):
        return [Node(self.new_node_id(t, k, table), t, k, v, w) for t, k, v, w in specs]

    def build_edges(self, specs):
        return [Edge(self.new_edge_id(), self.endpoint(f), self.endpoint(o), t, w, vf, vt)
                for f, o, t, w, vf, vt in specs]

    @rule(specs=st.lists(node_specs, max_size=4))
    def batch_upsert_nodes(self, specs):
        nodes = self.build_nodes(specs, {})
        assert self.db.batch_upsert_nodes([node_input(*s) for s in specs]) == [n.id for n in nodes]
        for n in nodes:
            self.mem.upsert_node(n)
        self.after_write()

    @rule(specs=st.lists(edge_specs, max_size=4))
    def batch_upsert_edges(self, specs):
        edges = self.build_edges(specs)
        got = self.db.batch_upsert_edges([edge_input(e.from_id, e.to_id, e.type_id, e.weight, e.valid_from,
                                                     e.valid_to) for e in edges])
        assert got == [e.id for e in edges]
        for e in edges:
            self.mem.upsert_edge(e)
        self.after_write()

    @rule(node_specs_=st.lists(node_specs, max_size=3), edge_specs_=st.lists(edge_specs, max_size=2),
          invalidations=st.lists(st.tuples(picks, st.sampled_from(VALID_TO)), max_size=2),
          edge_deletes=st.lists(picks, max_size=2), node_deletes=st.lists(picks, max_size=2))
    def graph_patch(self, node_specs_, edge_specs_, invalidations, edge_deletes, node_deletes):
        # Every lookup sees the database as it stood before the patch.
        nodes = self.build_nodes(node_specs_, {})
        edges = self.build_edges(edge_specs_)
        invalidated = [(self.pick(self.known_edges(), i), vt) for i, vt in invalidations]
        edge_ids = [self.pick(self.known_edges(), i) for i in edge_deletes]
        node_ids = [self.pick(self.known_nodes(), i) for i in node_deletes]
        stored = {eid: self.edge(eid) for eid, _ in invalidated}
        cascades = {nid: self.cascade(nid) for nid in node_ids}
        result = self.db.graph_patch({
            "upsert_nodes": [node_input(n.type_id, n.key, n.value, n.weight) for n in nodes],
            "upsert_edges": [edge_input(e.from_id, e.to_id, e.type_id, e.weight, e.valid_from, e.valid_to)
                             for e in edges],
            "invalidate_edges": [{"edge_id": eid, "valid_to": vt} for eid, vt in invalidated],
            "delete_edge_ids": edge_ids,
            "delete_node_ids": node_ids,
        })
        assert result.node_ids == [n.id for n in nodes]
        assert result.edge_ids == [e.id for e in edges]
        for n in nodes:
            self.mem.upsert_node(n)
        for e in edges:
            self.mem.upsert_edge(e)
        for eid, vt in invalidated:
            old = stored[eid]
            if old is not None:
                self.mem.upsert_edge(Edge(old.id, old.from_id, old.to_id, old.type_id, old.weight,
                                          old.valid_from, vt))
        for eid in edge_ids:
            self.log_delete_edge(eid)
        for nid in node_ids:
            for eid in cascades[nid]:
                self.log_delete_edge(eid)
            self.log_delete_node(nid)
        self.after_write()

    # ---- pruning ----

    @rule(name=st.sampled_from(POLICY_NAMES), max_weight=st.sampled_from(CUT_WEIGHTS),
          type_id=st.sampled_from([None] + NODE_TYPES))
    def set_prune_policy(self, name, max_weight, type_id):
        self.db.set_prune_policy(name, max_weight=max_weight, type_id=type_id)
        self.policies[name] = (max_weight, type_id)

    @rule(name=st.sampled_from(POLICY_NAMES))
    def remove_prune_policy(self, name):
        assert self.db.remove_prune_policy(name) == (self.policies.pop(name, None) is not None)

    @rule(max_weight=st.sampled_from(CUT_WEIGHTS), type_id=st.sampled_from([None] + NODE_TYPES))
    def prune(self, max_weight, type_id):
        matched = []
        for layer in self.layers():
            matched += [nid for nid in layer.nodes]
        matched = sorted({nid for nid in matched if (n := self.node_unfiltered(nid)) is not None
                          and (type_id is None or n.type_id == type_id) and n.weight <= max_weight})
        doomed = {nid: self.cascade(nid) for nid in matched}
        edges = {eid for ids in doomed.values() for eid in ids}
        got = self.db.prune(max_weight=max_weight, type_id=type_id)
        assert (got.nodes_pruned, got.edges_pruned) == (len(matched), len(edges))
        for nid in matched:
            for eid in doomed[nid]:
                self.log_delete_edge(eid)
            self.log_delete_node(nid)
        self.after_write(logged=bool(matched))

    # ---- maintenance ----

    @rule()
    def flush(self):
        had = not self.mem.empty()
        info = self.db.flush()
        assert (info is not None) == had
        if had:
            assert (info.node_count, info.edge_count) == (len(self.mem.nodes), len(self.mem.edges))
        self.after_flush()

    @rule()
    def compact(self):
        stats = self.db.compact()
        self.settle_job()
        if len(self.segs) < 2:
            assert stats is None
            return
        if not self.mem.empty():
            self.segs.insert(0, self.freeze())
        output, nodes_pruned, edges_pruned = merge(self.segs, self.policies)
        assert stats is not None
        assert (stats.segments_merged, stats.nodes_kept, stats.edges_kept) == (
            len(self.segs), len(output.nodes), len(output.edges))
        assert (stats.nodes_auto_pruned, stats.edges_auto_pruned) == (nodes_pruned, edges_pruned)
        event("compaction pruned nodes" if nodes_pruned else "compaction")
        self.segs = [output]
        self.flushes_since = 0
        assert self.db.stats().segment_count == 1

    @rule()
    def reopen(self):
        self.db.close()
        self.settle_job()
        self.flushes_since = 0
        self.db = quillmere.Quillmere.open(self.path, wal_sync_mode="immediate", **self.mode)
        assert self.db.stats().segment_count == len(self.segs)

    # ---- reads ----

    def check_node_record(self, got, want):
        if want is None:
            assert got is None
            return
        assert got is not None, want
        assert (got.id, got.type_id, got.key, got.props, got.weight) == (
            want.id, want.type_id, want.key, want.props, want.weight)
        assert self.node_created.setdefault(want.id, got.created_at) == got.created_at
        assert got.updated_at >= got.created_at

    def check_edge_record(self, got, want):
        if want is None:
            assert got is None
            return
        assert got is not None, want
        assert (got.id, got.from_id, got.to_id, got.type_id, got.weight, got.valid_from, got.valid_to) == (
            want.id, want.from_id, want.to_id, want.type_id, want.weight, want.valid_from, want.valid_to)
        assert self.edge_created.setdefault(want.id, got.created_at) == got.created_at

    @rule(i=picks, t=st.sampled_from(NODE_TYPES), k=st.sampled_from(KEYS))
    def point_reads(self, i, t, k):
        nid = self.pick(self.known_nodes(), i)
        self.check_node_record(self.db.get_node(nid), self.node(nid))
        eid = self.pick(self.known_edges(), i)
        self.check_edge_record(self.db.get_edge(eid), self.edge(eid))
        self.read_edge_by_triple(eid)
        want = self.node_by_key_unfiltered(t, k)
        if want is not None and policy_matches(self.policies, want):
            want = None
        self.check_node_record(self.db.get_node_by_key(t, k), want)

    def read_edge_by_triple(self, eid):
        e = self.edge(eid) or Edge(0, 1, 2, 1, 1.0, 0, 0)
        answers = self.edge_by_triple_answers(e.from_id, e.to_id, e.type_id)
        got = self.db.get_edge_by_triple(e.from_id, e.to_id, e.type_id)
        if got is None:
            assert None in answers, answers
        else:
            want = next((a for a in answers if a is not None and a.id == got.id), None)
            assert want is not None, (got.id, answers)
            self.check_edge_record(got, want)

    @invariant()
    def listings(self):
        if self.db is None:
            return
        self.steps += 1
        for t in NODE_TYPES:
            want = sorted(nid for nid in self.live_ids("nodes", t) if not self.hidden(nid))
            assert sorted(self.db.nodes_by_type(t)) == want
            assert self.db.count_nodes_by_type(t) == len(want)
            for v in (1, 2):
                found = sorted(nid for nid in want if self.node_unfiltered(nid).value == v)
                assert sorted(self.db.find_nodes(t, "k", v)) == found
        for t in EDGE_TYPES:
            assert sorted(self.db.edges_by_type(t)) == sorted(self.live_ids("edges", t))
        for nid in (1, 2, 3):  # the endpoints most edges are drawn on
            self.read_neighbors(nid, "both", None)
            self.walk_neighbors_paged(nid, "both", None, 2)

    @rule(i=st.integers(0, 4), direction=st.sampled_from(DIRECTIONS), at=st.sampled_from(AT),
          limit=st.integers(1, 3))
    def traverse(self, i, direction, at, limit):
        nid = self.endpoint(i)  # drawn like the edges' endpoints
        self.read_neighbors(nid, direction, at)
        self.walk_neighbors_paged(nid, direction, at, limit)

    def read_neighbors(self, nid, direction, at):
        want = self.neighbors(nid, direction, at)
        got = self.db.neighbors(nid, direction, at_epoch=at)
        event(f"neighbors: {min(len(want), 3)} entries")
        assert len({g.edge_id for g in got}) == len(got)
        assert sorted(entry_tuple(g) for g in got) == sorted(model_entry(far, e) for far, e in want)

    def walk_neighbors_paged(self, nid, direction, at, limit):
        want = [model_entry(far, e) for far, e in self.neighbors_paged(nid, direction, at)]
        got, after = [], None
        for _ in range(len(want) + 2):
            page = self.db.neighbors_paged(nid, direction, limit=limit, after=after, at_epoch=at)
            assert len(page.items) <= limit
            got += [entry_tuple(g) for g in page.items]
            if page.next_cursor is None:
                break
            assert page.next_cursor == page.items[-1].edge_id
            after = page.next_cursor
        else:
            raise AssertionError("paging did not end")
        event(f"paged walk: {min(len(want), 4)} entries")
        assert got == want


# Now lies between every fixed time the edges use (1970 and 2096+).
NOW_MARK = 3_000_000_000_000


def entry_tuple(g):
    return (g.edge_id, g.node_id, g.edge_type_id, g.weight, g.valid_from, g.valid_to)


def model_entry(far, e):
    return (e.id, far, e.type_id, e.weight, e.valid_from, e.valid_to)


GraphMachine.TestCase.settings = settings(
    max_examples=60, stateful_step_count=40, deadline=None, derandomize=True, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
test_graph_machine = GraphMachine.TestCase
