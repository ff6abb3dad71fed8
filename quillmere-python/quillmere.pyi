"""quillmere: an embedded, log-structured, time-aware property-graph database.

Open a database directory with `Quillmere.open(path)` and call methods on the
returned object. Nodes have an id assigned by the database, a caller-chosen
32-bit type id, a key unique within its type, properties, a weight and
creation/update times. Edges have their own id, source and target node ids, a
type id, properties, a weight, creation/update times and a validity interval
`[valid_from, valid_to)`. All times are milliseconds since the Unix epoch.

Property values may be None, bool, int (signed 64-bit; larger ints are stored
as float), float, str, bytes, list and dict (str keys), nested within one
property's value up to 1,022 lists and dicts deep with data at the bottom
(`[[1]]` is 2 deep), or 1,023 deep when the innermost list or dict is empty:
the stored form holds 1,023 levels, the value itself counting as the first
and anything inside a list or dict, a scalar included, as one level more.
Deeper nesting raises RecursionError "maximum nesting depth exceeded while
converting a property value" before anything is written, whatever the
interpreter's recursion limit.

Weights are stored as 32-bit floats, so 0.1 reads back as 0.10000000149011612,
1e300 as inf and 1e-50 as 0.0. Any float is accepted, NaN, infinite and
negative ones included, and then:
- `personalized_pagerank` treats a node whose valid out-edges' weights sum
  to NaN, an infinity, 0 or less as dangling: none of its edges is followed,
  so one such edge cuts its node's other edges off. A negative weight in a
  positive sum hands its target a negative share of its source's score,
  which the target passes on along its own edges or, having none, back to
  the seeds. The scores are then no distribution: with the negative ones
  they still add up to 1 (but for rounding), yet every node whose score is 0
  or less, a seed included, is left out of the result, so the scores
  returned can add up to more than 1, and they can swing wider every round
  without bound instead of settling. With edges a->b of weight -1, a->c of 2
  and c->d of 1, seeded at a, the scores returned are a 20.6 and c 16.1
  after the default 20 rounds, and c 4.9e15 and d 4.3e15 after 200, a left
  out; with -0.5 for a->b, a is left out after 20 rounds (c 0.85, d 0.38).
- `top_k_neighbors` by "weight" or "decay" ranks a NaN first, above +inf
  (one with its sign bit set, as -float("nan"), last).
- The sorts by decayed weight (`neighbors`, `neighbors_2hop*`,
  `neighbors_batch` and the paged traversals with a positive `decay_lambda`)
  put NaN weights last, in their order.
- A NaN node weight matches every `max_weight` of `prune` and of a prune
  policy.
Keep weights finite and non-negative.

Result objects are read-only snapshots: they cannot be constructed, keep no
reference to the database, stay valid after it is closed, and compare equal
only to themselves. Their list and dict attributes are built anew on every
access, so keep the returned value when you read it repeatedly.
"""

# Lets the stub also run as plain Python, e.g. for `python -m pydoc quillmere.pyi`,
# on every Python the module imports on (3.8 and later): annotations are not
# evaluated, and the type aliases below, which are, use typing's Union, Dict,
# List and Sequence rather than `X | Y`, dict[...] and collections.abc
# generics, which Python 3.8 cannot subscript or combine at run time.
from __future__ import annotations

from collections.abc import Callable
from typing import Any, ClassVar, Dict, List, Literal, Sequence, SupportsFloat, SupportsIndex, Union, final

__all__ = [
    "Quillmere",
    "PyDbStats",
    "PyNodeRecord",
    "PyEdgeRecord",
    "PyPatchResult",
    "PyNeighborEntry",
    "PySubgraph",
    "PyPruneResult",
    "PyNamedPrunePolicy",
    "PySegmentInfo",
    "PyCompactionStats",
    "PyCompactionProgress",
    "PyIdPageResult",
    "PyNodePageResult",
    "PyEdgePageResult",
    "PyNeighborPageResult",
    "PyPprResult",
    "PyExportEdge",
    "PyAdjacencyExport",
    "IdArray",
    "PyIdArrayIter",
    "QuillmereError",
]

# An integer argument: an int or any object with __index__ (numpy integers too).
_Int = SupportsIndex
# A float argument: anything float() accepts except str.
_Float = Union[SupportsFloat, SupportsIndex]
# A list of ids or type ids: any sequence of integers except str (list, tuple, range).
_Ids = Sequence[SupportsIndex]
# A property map: str keys; values as described in the module docstring.
_Props = Dict[str, Any]
# One property value, as a query argument.
_PropValue = Union[None, bool, SupportsIndex, SupportsFloat, str, bytes, List[Any], Dict[str, Any]]
_Direction = Literal["outgoing", "incoming", "both"]
_Scoring = Literal["weight", "recency", "decay"]
_Phase = Literal["collecting_tombstones", "merging_nodes", "merging_edges", "writing_output"]

class QuillmereError(Exception):
    """An error reported by the database engine.

    Its only argument, and so its str(), is the error text, which starts with
    the kind of failure: "I/O error: ...", "corrupt record: ...",
    "corrupt WAL: ...", "serialization error: ...", "manifest error: ...",
    "database not found: ...", "invalid operation: ...",
    "compaction cancelled by callback" or "WAL sync failed: ...".
    Calling a method of a closed database raises it with "Database is closed".
    """

@final
class Quillmere:
    """An open quillmere database.

    Made only by `Quillmere.open`; calling the class raises TypeError. Safe to
    use from several threads: calls on one database run one at a time, and the
    interpreter lock is released while the engine works. Use it as a context
    manager to close it at the end of a `with` block.

    Arguments are checked before the database is touched, so a bad argument
    changes nothing and is reported even on a closed database. A value of the
    wrong type raises TypeError naming the argument; an integer out of range
    for its field (ids and sizes: 0..2**64-1, type ids: 0..2**32-1, times:
    signed 64-bit) raises OverflowError. After `close` every method but
    `close`, `__enter__` and `__exit__` raises QuillmereError
    "Database is closed". Every method raises RuntimeError "Lock poisoned: ..."
    once an internal fault has broken the database's lock.

    A write may flush the in-memory table to a segment: before it, once the
    table's estimated size or the write-ahead log's bytes since the last flush
    have reached `memtable_hard_cap_bytes`, and after it, once either has
    reached `memtable_flush_threshold`. The log counts too because rewriting
    the same records replaces them in the table without growing it while
    every version is appended to the log; so the two limits bound both, and
    a reopen replays at most about `memtable_flush_threshold` bytes of log.
    The methods that write
    (`upsert_node`, `upsert_edge`, `delete_node`, `delete_edge`,
    `invalidate_edge`, `batch_upsert_nodes`, `batch_upsert_edges`,
    `batch_upsert_nodes_binary`, `batch_upsert_edges_binary`, `graph_patch`
    and `prune`) raise the QuillmereError of a failed flush (a full disk:
    "I/O error: ..."). A flush that fails before the write leaves nothing
    written, like a failed log write. One that fails after it leaves the write
    logged and applied: it is readable at once, is made durable like any
    other, and stays in the log until a later flush succeeds (call `flush()`
    again once there is room, or `close()`: the next open replays it). So
    read back before doing again a write that raised "I/O error": an edge
    upserted twice without `edge_uniqueness` is two edges.

    A database belongs to the process that opened it. In a child made by
    `os.fork()` (multiprocessing's "fork" start method included) the same
    methods raise QuillmereError "Database was opened by another process:
    open it again in this one", and closing or dropping the object there
    touches nothing the parent uses.
    """

    @staticmethod
    def open(
        path: str,
        *,
        create_if_missing: bool = True,
        edge_uniqueness: bool = False,
        memtable_flush_threshold: _Int = 33554432,
        compact_after_n_flushes: _Int = 5,
        wal_sync_mode: Literal["immediate", "group_commit"] = "group_commit",
        group_commit_interval_ms: _Int = 10,
        memtable_hard_cap_bytes: _Int = 67108864,
    ) -> Quillmere:
        """Open the database in directory `path`, replaying its write-ahead log.

        Args:
            path: The database directory.
            create_if_missing: Create the directory when it does not exist.
            edge_uniqueness: Identify edges by (from_id, to_id, type_id), so an
                upsert of an existing triple updates that edge instead of
                adding a new one.
            memtable_flush_threshold: Flush the in-memory table to a segment
                after a write once its estimated size, or the write-ahead
                log's bytes since the last flush, reach this many bytes (0:
                never). An open whose replayed log has already reached it
                flushes before it returns (a failure of that flush is left
                to the next write to report). A smaller threshold slows a
                loop that rewrites the same records: it flushes once per
                threshold of log bytes, and each flush writes and syncs a
                segment (23 fsyncs), so at 64 KiB a loop rewriting one small
                record runs about 50 to 100 times slower than at the default
                on a disk that syncs a few hundred times a second.
            compact_after_n_flushes: Start a background compaction after this
                many flushes (0: never).
            wal_sync_mode: "immediate" makes every write durable before it
                returns; "group_commit" makes writes durable in the background
                every `group_commit_interval_ms` (call `sync` to wait for it).
            group_commit_interval_ms: Sync interval of group-commit mode, in
                ms; must be greater than 0. Read only together with an
                explicit `wal_sync_mode="group_commit"`: without it (group
                commit by default, or immediate mode) the option is ignored
                unchecked and group commit syncs every 10 ms.
            memtable_hard_cap_bytes: Flush before a write once the in-memory
                table's estimated size, or the write-ahead log's bytes since
                the last flush, have reached this many bytes (0: no cap).
                With both limits 0 writes never flush and the log grows
                until `flush()`. A cap below the threshold slows a loop
                that rewrites the same records the same way: it flushes,
                23 fsyncs, once per cap of log bytes.

        Returns:
            The open database.

        Raises:
            TypeError: `path` is not a str, or an option has the wrong type
                (None included; `group_commit_interval_ms` only with
                `wal_sync_mode="group_commit"`).
            OverflowError: An integer option is negative or too large
                (`group_commit_interval_ms` only with
                `wal_sync_mode="group_commit"`).
            ValueError: An unknown option name, or a `wal_sync_mode` other than
                "immediate" and "group_commit".
            QuillmereError: The directory does not exist and
                `create_if_missing` is False ("database not found: ..."),
                `group_commit_interval_ms` is 0 with
                `wal_sync_mode="group_commit"` ("invalid operation: GroupCommit
                interval_ms must be > 0"), or the files cannot be read or
                written.
        """

    def close(self, force: bool = False) -> None:
        """Close the database.

        Waits for a background compaction and installs its result (with
        `force`, cancels and discards it instead), makes the write-ahead log
        durable and writes the manifest. Unflushed writes stay in the log and
        are replayed at the next open. The database counts as closed even when
        this raises; closing twice does nothing. In a forked child of the
        process that opened it, this only returns: the parent's database,
        files and lock stay as they are.

        Args:
            force: Cancel a running background compaction instead of waiting
                for it. Must be a bool.

        Raises:
            TypeError: `force` is not a bool.
            QuillmereError: The final log sync or manifest write failed.
            RuntimeError: The database lock is poisoned.
        """

    def __enter__(self) -> Quillmere:
        """Return the database itself; it is closed when the block ends."""

    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> Literal[False]:
        """Close the database like `close()`; exceptions of the block propagate.

        Returns:
            False, so an exception raised in the `with` block is never suppressed.

        Raises:
            QuillmereError: The final log sync or manifest write failed.
            RuntimeError: The database lock is poisoned.
        """

    def stats(self) -> PyDbStats:
        """Report counters of the open database.

        Returns:
            Pending log bytes, segment and tombstone counts, the time of the
            last compaction and the sync mode.

        Raises:
            QuillmereError: The database is closed.
            RuntimeError: The database lock is poisoned.
        """

    def upsert_node(self, type_id: _Int, key: str, props: _Props | None = None, weight: _Float = 1.0) -> int:
        """Insert a node, or replace the live node with the same type id and key.

        A replaced node keeps its id and creation time; its properties and
        weight are replaced entirely, never merged.

        Args:
            type_id: The node's type id (0..2**32-1).
            key: The node's key within its type, at most 65535 bytes of UTF-8.
            props: The node's properties; None for none.
            weight: The node's weight, stored as a 32-bit float (see the
                module docstring on NaN, infinite and negative weights).

        Returns:
            The node's id.

        Raises:
            TypeError: An argument has the wrong type (`weight` None included),
                a property name is not a str, or a property value has an
                unsupported type ("Unsupported property value type: ...").
            OverflowError: `type_id` is out of range.
            RecursionError: A property's value nests lists and dicts more than
                1,022 deep with data at the bottom (1,023 when the innermost
                is empty), or refers to itself; nothing is written.
            QuillmereError: The database is closed, the key is longer than
                65535 bytes or the properties too large (a record, properties
                included, holds at most 64 MiB) ("serialization error: ..."),
                the log write failed, or a flush failed; a flush failing after
                the write leaves the write applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def upsert_edge(
        self,
        from_id: _Int,
        to_id: _Int,
        type_id: _Int,
        props: _Props | None = None,
        weight: _Float = 1.0,
        valid_from: _Int | None = None,
        valid_to: _Int | None = None,
    ) -> int:
        """Insert an edge from `from_id` to `to_id`.

        Without `edge_uniqueness` every call adds a new edge. With it, the live
        edge with the same (from_id, to_id, type_id) is replaced and keeps its
        id and creation time.

        The nodes need not exist, nor be live: an edge to a node that
        `delete_node` deleted before is acknowledged, with or without
        `edge_uniqueness`, and is readable by `get_edge`, `get_edges`,
        `get_edge_by_triple` and the listings by type until the next
        compaction drops it (a compaction drops every edge that meets a
        deleted node). Until then traversals may list it, and
        `personalized_pagerank` walk to the deleted node: those from the
        deleted node once the deletion is flushed, those from the other node
        while the edge is unflushed and the deletion was flushed before it.
        Check that both nodes exist first.

        Args:
            from_id: The source node id.
            to_id: The target node id.
            type_id: The edge's type id (0..2**32-1).
            props: The edge's properties; None for none.
            weight: The edge's weight, stored as a 32-bit float (see the
                module docstring on NaN, infinite and negative weights).
            valid_from: Start of validity in ms (inclusive); None: the edge's
                creation time.
            valid_to: End of validity in ms (exclusive); None: no end
                (2**63-1).

        Returns:
            The edge's id.

        Raises:
            TypeError: An argument has the wrong type (`weight` None included),
                a property name is not a str, or a property value has an
                unsupported type.
            OverflowError: An id, type id or time is out of range.
            RecursionError: A property's value nests lists and dicts more than
                1,022 deep with data at the bottom (1,023 when the innermost
                is empty), or refers to itself; nothing is written.
            QuillmereError: The database is closed, the properties are too
                large (a record, properties included, holds at most 64 MiB)
                ("serialization error: ..."), the log write failed, or a flush
                failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def get_node(self, id: _Int) -> PyNodeRecord | None:
        """Read a node by id.

        Args:
            id: The node id.

        Returns:
            The node's current version, or None when it does not exist, was
            deleted or is hidden by a prune policy.

        Raises:
            TypeError: `id` is not an integer.
            OverflowError: `id` is negative or too large.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_edge(self, id: _Int) -> PyEdgeRecord | None:
        """Read an edge by id, whatever its validity.

        Args:
            id: The edge id.

        Returns:
            The edge's current version, or None when it does not exist or was
            deleted.

        Raises:
            TypeError: `id` is not an integer.
            OverflowError: `id` is negative or too large.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_node_by_key(self, type_id: _Int, key: str) -> PyNodeRecord | None:
        """Read the live node with this type id and key.

        Args:
            type_id: The node's type id.
            key: The node's key.

        Returns:
            The node, or None when there is none or a prune policy hides it.

        Raises:
            TypeError: `type_id` is not an integer or `key` is not a str.
            OverflowError: `type_id` is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_edge_by_triple(self, from_id: _Int, to_id: _Int, type_id: _Int) -> PyEdgeRecord | None:
        """Read a live edge by source, target and type.

        Meant for databases opened with `edge_uniqueness`. Of several live
        edges with the triple: while the in-memory table's entry for the
        triple names a live edge, that one (the edge of the triple last
        written by `upsert_edge`, a batch, a patch or `invalidate_edge` since
        the last flush); otherwise the live edge of the triple with the
        highest id. Validity does not count: an expired edge is returned too.

        Args:
            from_id: The source node id.
            to_id: The target node id.
            type_id: The edge's type id.

        Returns:
            The edge, or None when no edge of the triple is live.

        Raises:
            TypeError: An argument is not an integer.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def delete_node(self, id: _Int) -> None:
        """Delete a node and its edges that are valid now.

        Edges of the node that have expired or are not yet valid are not
        deleted: traversals leave them out (they lead to a deleted node), but
        `get_edge`, `get_edges`, `get_edge_by_triple` and the edge listings
        by type still return them until the next compaction drops them. An
        id that names no node is recorded as deleted all the same.

        The deletion does not stop later writes: `upsert_edge` to or from the
        deleted id is acknowledged and the edge stays readable by id, triple
        and type until the next compaction drops it (see `upsert_edge`).

        Args:
            id: The node id.

        Raises:
            TypeError: `id` is not an integer.
            OverflowError: `id` is negative or too large.
            QuillmereError: The database is closed, the log write failed, or a
                flush failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def delete_edge(self, id: _Int) -> None:
        """Delete an edge. An id that names no edge is recorded as deleted all the same.

        Args:
            id: The edge id.

        Raises:
            TypeError: `id` is not an integer.
            OverflowError: `id` is negative or too large.
            QuillmereError: The database is closed, the log write failed, or a
                flush failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def invalidate_edge(self, id: _Int, valid_to: _Int) -> PyEdgeRecord | None:
        """End an edge's validity at `valid_to`, keeping its history readable.

        Traversals at a time before `valid_to` still see the edge; later ones
        do not. `valid_to` is not checked against `valid_from`.

        Args:
            id: The edge id.
            valid_to: The new end of validity in ms (exclusive).

        Returns:
            The edge's new version, or None (nothing written) when no live edge
            has that id.

        Raises:
            TypeError: An argument is not an integer (`valid_to` None included).
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed, the log write failed, or a
                flush failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def batch_upsert_nodes(self, nodes: list[dict[str, Any]]) -> list[int]:
        """Upsert many nodes as one atomic write.

        Each entry is a dict with "type_id" (int) and "key" (str), and
        optionally "props" (dict or None) and "weight" (float, default 1.0);
        other keys are ignored. Entries follow the rules of `upsert_node`;
        repeated (type_id, key) pairs get the same id and the last entry wins.
        Either every entry is written or none.

        Args:
            nodes: A list of node dicts.

        Returns:
            The node ids, one per entry, in entry order.

        Raises:
            TypeError: `nodes` is not a list, an entry is not a dict, or a
                value has the wrong type.
            ValueError: An entry lacks "type_id" or "key"
                ("Node input missing 'type_id'").
            OverflowError: A type id is out of range.
            RecursionError: A property's value nests lists and dicts more than
                1,022 deep with data at the bottom (1,023 when the innermost
                is empty), or refers to itself; nothing is written.
            QuillmereError: The database is closed, a key is too long, the log
                write failed, or a flush failed; a flush failing after the write
                leaves the write applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def batch_upsert_edges(self, edges: list[dict[str, Any]]) -> list[int]:
        """Upsert many edges as one atomic write.

        Each entry is a dict with "from_id", "to_id" and "type_id" (int), and
        optionally "props" (dict or None), "weight" (float, default 1.0),
        "valid_from" and "valid_to" (int or None); other keys are ignored.
        Entries follow the rules of `upsert_edge`. Either every entry is
        written or none.

        Args:
            edges: A list of edge dicts.

        Returns:
            The edge ids, one per entry, in entry order.

        Raises:
            TypeError: `edges` is not a list, an entry is not a dict, or a
                value has the wrong type.
            ValueError: An entry lacks "from_id", "to_id" or "type_id"
                ("Edge input missing 'from_id'").
            OverflowError: An id, type id or time is out of range.
            RecursionError: A property's value nests lists and dicts more than
                1,022 deep with data at the bottom (1,023 when the innermost
                is empty), or refers to itself; nothing is written.
            QuillmereError: The database is closed, the log write failed, or a
                flush failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def get_nodes(self, ids: _Ids) -> list[PyNodeRecord | None]:
        """Read many nodes by id in one call.

        Args:
            ids: Node ids (a list, tuple or range; not a str). Repeats are
                answered at each position.

        Returns:
            One entry per id, in the order of `ids`: the node, or None where
            it does not exist, was deleted or is hidden by a prune policy.

        Raises:
            TypeError: `ids` is a str or not a sequence, or an element is not
                an integer.
            OverflowError: An id is negative or too large.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_edges(self, ids: _Ids) -> list[PyEdgeRecord | None]:
        """Read many edges by id in one call.

        Args:
            ids: Edge ids (a list, tuple or range; not a str).

        Returns:
            One entry per id, in the order of `ids`: the edge, or None where it
            does not exist or was deleted.

        Raises:
            TypeError: `ids` is a str or not a sequence, or an element is not
                an integer.
            OverflowError: An id is negative or too large.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def graph_patch(self, patch: dict[str, Any]) -> PyPatchResult:
        """Apply several kinds of change as one atomic write.

        The patch dict may hold, each optional (absent or None: empty):
        "upsert_nodes" (list of node dicts as for `batch_upsert_nodes`),
        "upsert_edges" (list of edge dicts as for `batch_upsert_edges`),
        "invalidate_edges" (list of {"edge_id": int, "valid_to": int}),
        "delete_edge_ids" and "delete_node_ids" (sequences of ints). They are
        applied in that order; every lookup sees the database as it was before
        the patch, so an edge created by the patch is neither invalidated nor
        removed with a node that the patch deletes. A deleted node's edges go
        with it as with `delete_node`: those not valid now stay readable by id
        until the next compaction. Missing ids are skipped.

        Args:
            patch: The patch dict.

        Returns:
            The ids of the upserted nodes and edges, in entry order.

        Raises:
            TypeError: `patch` is not a dict, or a part has the wrong type.
            ValueError: An entry lacks a required key ("Missing 'edge_id'").
            OverflowError: An id, type id or time is out of range.
            RecursionError: A property's value nests lists and dicts more than
                1,022 deep with data at the bottom (1,023 when the innermost
                is empty), or refers to itself; nothing is written.
            QuillmereError: The database is closed, the log write failed, or a
                flush failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def find_nodes(self, type_id: _Int, prop_key: str, prop_value: _PropValue) -> IdArray:
        """Find the nodes of a type whose property `prop_key` equals `prop_value`.

        Values compare exactly: same kind and equal value (1 does not match
        1.0 or True; NaN never matches). Nodes hidden by a prune policy are
        left out.

        Args:
            type_id: The node type id.
            prop_key: The property name.
            prop_value: The value to match.

        Returns:
            The matching node ids, in no particular order.

        Raises:
            TypeError: `type_id` is not an integer, `prop_key` is not a str, or
                `prop_value` has an unsupported type.
            OverflowError: `type_id` is out of range.
            RecursionError: `prop_value` nests lists and dicts more than 1,023
                deep with data at the bottom (1,024 when the innermost is
                empty; itself counting as the first), or refers to itself.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def nodes_by_type(self, type_id: _Int) -> IdArray:
        """List the ids of the live nodes of a type.

        Args:
            type_id: The node type id.

        Returns:
            The node ids, in no particular order; nodes hidden by a prune
            policy are left out.

        Raises:
            TypeError: `type_id` is not an integer.
            OverflowError: `type_id` is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_nodes_by_type(self, type_id: _Int) -> list[PyNodeRecord]:
        """Read every live node of a type.

        Args:
            type_id: The node type id.

        Returns:
            The nodes, in the order of `nodes_by_type`.

        Raises:
            TypeError: `type_id` is not an integer.
            OverflowError: `type_id` is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def edges_by_type(self, type_id: _Int) -> IdArray:
        """List the ids of the live edges of a type, whatever their validity.

        Args:
            type_id: The edge type id.

        Returns:
            The edge ids, in no particular order.

        Raises:
            TypeError: `type_id` is not an integer.
            OverflowError: `type_id` is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_edges_by_type(self, type_id: _Int) -> list[PyEdgeRecord]:
        """Read every live edge of a type.

        Args:
            type_id: The edge type id.

        Returns:
            The edges, in the order of `edges_by_type`.

        Raises:
            TypeError: `type_id` is not an integer.
            OverflowError: `type_id` is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def count_nodes_by_type(self, type_id: _Int) -> int:
        """Count the live nodes of a type (those hidden by a prune policy excluded).

        The cost grows with the number of nodes of the type.

        Args:
            type_id: The node type id.

        Returns:
            The number of nodes; 0 for a type never used.

        Raises:
            TypeError: `type_id` is not an integer.
            OverflowError: `type_id` is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def count_edges_by_type(self, type_id: _Int) -> int:
        """Count the live edges of a type.

        The cost grows with the number of edges of the type.

        Args:
            type_id: The edge type id.

        Returns:
            The number of edges; 0 for a type never used.

        Raises:
            TypeError: `type_id` is not an integer.
            OverflowError: `type_id` is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def find_nodes_by_time_range(self, type_id: _Int, from_ms: _Int, to_ms: _Int) -> IdArray:
        """Find the nodes of a type last updated between `from_ms` and `to_ms`, both included.

        Args:
            type_id: The node type id.
            from_ms: Earliest update time in ms.
            to_ms: Latest update time in ms.

        Returns:
            The node ids in ascending order; nodes hidden by a prune policy are
            left out.

        Raises:
            TypeError: An argument is not an integer.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def neighbors(
        self,
        node_id: _Int,
        direction: _Direction = "outgoing",
        type_filter: _Ids | None = None,
        limit: _Int | None = None,
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> list[PyNeighborEntry]:
        """List the edges of a node that are valid at a point in time.

        An edge is valid at time t when valid_from <= t < valid_to. Entries
        leading to deleted nodes or to nodes hidden by a prune policy are left
        out. Without decay the entries come unsorted, recent writes first;
        with decay they are sorted by decayed weight, largest first, NaN
        weights last.

        Args:
            node_id: The node.
            direction: "outgoing", "incoming" or "both" (a self-loop is listed
                once).
            type_filter: Edge type ids to follow; None for every type, an empty
                list for none.
            limit: At most this many entries; None or 0 for all.
            at_epoch: The time in ms to judge validity at; None for now.
            decay_lambda: Decay rate per hour: each weight becomes
                weight * exp(-decay_lambda * age_hours), the age counted from
                the edge's valid_from. None or 0 for no decay.

        Returns:
            One entry per edge, holding the node at the other end.

        Raises:
            TypeError: An argument has the wrong type (`direction` None
                included), or a filter is a str.
            OverflowError: An id, type id, limit or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed, `decay_lambda` is negative
                ("invalid operation: decay_lambda must be non-negative"), or a
                stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def neighbors_2hop(
        self,
        node_id: _Int,
        direction: _Direction = "outgoing",
        type_filter: _Ids | None = None,
        limit: _Int | None = None,
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> list[PyNeighborEntry]:
        """List the nodes two hops away, with the second edge that reaches each.

        Nodes that are the start node or one of its direct neighbours are left
        out; a node reached by several second edges is listed once per edge.
        Both hops follow `direction` and `type_filter` and are judged at
        `at_epoch`; decay applies to the second edge's weight and then sorts
        the result by weight, largest first, NaN weights last.

        Args:
            node_id: The start node.
            direction: "outgoing", "incoming" or "both".
            type_filter: Edge type ids to follow on both hops; None for every
                type, an empty list for none.
            limit: At most this many entries; None or 0 for all.
            at_epoch: The time in ms to judge validity at; None for now.
            decay_lambda: Decay rate per hour of the second edge's weight; None
                or 0 for no decay.

        Returns:
            One entry per second edge: `node_id` is the node two hops away.

        Raises:
            TypeError: An argument has the wrong type, or a filter is a str.
            OverflowError: An id, type id, limit or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed, `decay_lambda` is negative,
                or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def neighbors_2hop_constrained(
        self,
        node_id: _Int,
        direction: _Direction = "outgoing",
        traverse_edge_types: _Ids | None = None,
        target_node_types: _Ids | None = None,
        limit: _Int | None = None,
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> list[PyNeighborEntry]:
        """Like `neighbors_2hop`, keeping only nodes of the given types.

        Args:
            node_id: The start node.
            direction: "outgoing", "incoming" or "both".
            traverse_edge_types: Edge type ids to follow on both hops; None for
                every type, an empty list for none.
            target_node_types: Node type ids the nodes two hops away must have;
                None for any type, an empty list for none.
            limit: At most this many entries; None or 0 for all.
            at_epoch: The time in ms to judge validity at; None for now.
            decay_lambda: Decay rate per hour of the second edge's weight; None
                or 0 for no decay.

        Returns:
            One entry per second edge: `node_id` is the node two hops away.

        Raises:
            TypeError: An argument has the wrong type, or a filter is a str.
            OverflowError: An id, type id, limit or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed, `decay_lambda` is negative,
                or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def top_k_neighbors(
        self,
        node_id: _Int,
        k: _Int,
        direction: _Direction = "outgoing",
        type_filter: _Ids | None = None,
        scoring: _Scoring = "weight",
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> list[PyNeighborEntry]:
        """Return the k best-scored edges of a node that are valid at a point in time.

        Scores: "weight" the edge weight, "recency" the edge's valid_from,
        "decay" weight * exp(-decay_lambda * age_hours) (the entry's weight is
        then the decayed one). Scores rank in numeric order, except that a NaN
        score ranks above +inf, so first (one with its sign bit set, as
        -float("nan"), below -inf, so last).

        Args:
            node_id: The node.
            k: How many entries at most; 0 gives an empty list.
            direction: "outgoing", "incoming" or "both".
            type_filter: Edge type ids to follow; None for every type, an empty
                list for none.
            scoring: "weight", "recency" or "decay".
            at_epoch: The time in ms to judge validity and age at; None for now.
            decay_lambda: Decay rate per hour; required with scoring="decay",
                ignored otherwise.

        Returns:
            Up to k entries, best first.

        Raises:
            TypeError: An argument has the wrong type, or a filter is a str.
            OverflowError: An id, k, type id or time is out of range.
            ValueError: `direction` or `scoring` is not one of its strings, or
                scoring="decay" lacks a finite non-negative `decay_lambda`.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def extract_subgraph(
        self,
        start_node_id: _Int,
        max_depth: _Int = 2,
        direction: _Direction = "outgoing",
        edge_type_filter: _Ids | None = None,
        at_epoch: _Int | None = None,
    ) -> PySubgraph:
        """Walk breadth-first from a node and return the nodes and edges met.

        Each level follows the edges valid at `at_epoch`; an edge crossed while
        a level is expanded is returned even when its far node was met before
        or does not exist. A missing, deleted or hidden start node gives an
        empty subgraph.

        Args:
            start_node_id: The start node.
            max_depth: Number of levels to expand (0: the start node alone).
            direction: "outgoing", "incoming" or "both".
            edge_type_filter: Edge type ids to follow; None for every type, an
                empty list for none.
            at_epoch: The time in ms to judge validity at; None for now.

        Returns:
            The nodes (start node first, then in the order met) and the edges
            (in the order crossed).

        Raises:
            TypeError: An argument has the wrong type (`max_depth` None
                included), or a filter is a str.
            OverflowError: An id, depth, type id or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def neighbors_batch(
        self,
        node_ids: _Ids,
        direction: _Direction = "outgoing",
        type_filter: _Ids | None = None,
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> dict[int, list[PyNeighborEntry]]:
        """Run `neighbors` for many nodes in one pass over the storage.

        Args:
            node_ids: The nodes (not a str); repeats count once.
            direction: "outgoing", "incoming" or "both".
            type_filter: Edge type ids to follow; None for every type, an empty
                list for none.
            at_epoch: The time in ms to judge validity at; None for now.
            decay_lambda: Decay rate per hour; None or 0 for no decay.

        Returns:
            A dict from node id to its entries, in no particular key order;
            nodes without any entry are not keys.

        Raises:
            TypeError: An argument has the wrong type, or `node_ids` or a filter
                is a str.
            OverflowError: An id, type id or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed, `decay_lambda` is negative,
                or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def batch_upsert_nodes_binary(self, buffer: bytes) -> list[int]:
        """Upsert many nodes from one packed buffer, as one atomic write.

        Layout, little-endian, records back to back: a u32 count, then per
        node u32 type_id, f32 weight, u16 key length, the UTF-8 key, u32 props
        length and the props as JSON object text (length 0: no props).
        Records follow the rules of `upsert_node`.

        Args:
            buffer: The packed nodes; must be bytes (not bytearray or
                memoryview).

        Returns:
            The node ids, one per record, in record order.

        Raises:
            TypeError: `buffer` is not bytes.
            ValueError: The buffer is truncated or has trailing bytes, a key is
                not UTF-8, or props are not valid JSON object text (bad syntax,
                invalid UTF-8, nesting too deep); nothing is written.
            QuillmereError: The database is closed, the log write failed, or a
                flush failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def batch_upsert_edges_binary(self, buffer: bytes) -> list[int]:
        """Upsert many edges from one packed buffer, as one atomic write.

        Layout, little-endian, records back to back: a u32 count, then per
        edge u64 from_id, u64 to_id, u32 type_id, f32 weight, i64 valid_from,
        i64 valid_to (0: not given, the defaults of `upsert_edge` apply), u32
        props length and the props as JSON object text (length 0: no props).

        Args:
            buffer: The packed edges; must be bytes (not bytearray or
                memoryview).

        Returns:
            The edge ids, one per record, in record order.

        Raises:
            TypeError: `buffer` is not bytes.
            ValueError: The buffer is truncated or has trailing bytes, or props
                are not valid JSON object text (bad syntax, invalid UTF-8,
                nesting too deep); nothing is written.
            QuillmereError: The database is closed, the log write failed, or a
                flush failed; a flush failing after the write leaves the write
                applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def prune(
        self, max_age_ms: _Int | None = None, max_weight: _Float | None = None, type_id: _Int | None = None
    ) -> PyPruneResult:
        """Delete now every live node matching all given criteria, with its valid edges.

        Prune policies are not consulted. Without `max_age_ms` and
        `max_weight` nothing is deleted. As with `delete_node`, a pruned node's
        edges that are not valid now stay readable by id until the next
        compaction drops them.

        Args:
            max_age_ms: Match nodes last updated more than this many ms ago;
                must be positive.
            max_weight: Match nodes whose weight is at most this (rounded to a
                32-bit float), and nodes whose weight is NaN.
            type_id: Match only nodes of this type.

        Returns:
            How many nodes and edges were deleted.

        Raises:
            TypeError: An argument has the wrong type.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed, `max_age_ms` is not positive
                ("invalid operation: max_age_ms must be positive"), the log
                write failed, or a flush failed; a flush failing after the write
                leaves the write applied (see the class docstring).
            RuntimeError: The database lock is poisoned.
        """

    def set_prune_policy(
        self,
        name: str,
        max_age_ms: _Int | None = None,
        max_weight: _Float | None = None,
        type_id: _Int | None = None,
    ) -> None:
        """Add or replace a named prune policy, saved in the manifest at once.

        Nodes matching every criterion the policy sets are hidden from reads,
        listings and traversals right away, and dropped with their edges by
        the next compaction. At least one of `max_age_ms` and `max_weight`
        must be given.

        Args:
            name: The policy's name.
            max_age_ms: Match nodes last updated more than this many ms ago;
                must be positive.
            max_weight: Match nodes whose weight is at most this (rounded to a
                32-bit float), and nodes whose weight is NaN; must not be
                negative or NaN.
            type_id: Match only nodes of this type.

        Raises:
            TypeError: An argument has the wrong type.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed, the criteria are invalid
                ("invalid operation: ..."), or the manifest write failed.
            RuntimeError: The database lock is poisoned.
        """

    def remove_prune_policy(self, name: str) -> bool:
        """Remove a named prune policy; the nodes it hid become visible again.

        Args:
            name: The policy's name.

        Returns:
            True when a policy of that name existed and was removed.

        Raises:
            TypeError: `name` is not a str.
            QuillmereError: The database is closed or the manifest write failed.
            RuntimeError: The database lock is poisoned.
        """

    def list_prune_policies(self) -> list[PyNamedPrunePolicy]:
        """List the prune policies in name order.

        Raises:
            QuillmereError: The database is closed.
            RuntimeError: The database lock is poisoned.
        """

    def sync(self) -> None:
        """Make every write so far durable (group-commit mode; a no-op in immediate mode).

        Raises:
            QuillmereError: The database is closed, or the log sync failed
                ("WAL sync failed: ..."); after repeated background failures
                every later write and sync reports that error.
            RuntimeError: The database lock is poisoned.
        """

    def flush(self) -> PySegmentInfo | None:
        """Write the in-memory table to a new segment and reset the log.

        Returns:
            The new segment, or None when there was nothing to flush.

        Raises:
            QuillmereError: The database is closed or writing failed.
            RuntimeError: The database lock is poisoned.
        """

    def compact(self) -> PyCompactionStats | None:
        """Flush, then merge every segment into one, on the calling thread.

        Keeps the newest version of each record; drops deleted records and the
        nodes matched by prune policies, with the edges that depend on them.
        Waits first for a running background compaction to finish. With fewer
        than two segments on disk (the in-memory table does not count) it does
        nothing, not even the flush: the in-memory writes stay unflushed and
        deleted records stay until a later compaction. Call `flush()` first to
        have the in-memory writes merged as a segment of their own.

        Returns:
            Statistics of the merge, or None (nothing flushed or merged) when
            fewer than two segments exist.

        Raises:
            QuillmereError: The database is closed or reading or writing failed.
            RuntimeError: The database lock is poisoned.
        """

    def compact_with_progress(self, callback: Callable[[PyCompactionProgress], object]) -> PyCompactionStats | None:
        """Compact like `compact`, reporting progress to `callback`.

        The callback is called on this thread with one PyCompactionProgress
        per step; returning False cancels the compaction (the flush made
        before it stays), any other value continues. The callback must not
        call methods of this database.

        Args:
            callback: Called with each progress report.

        Returns:
            Statistics of the merge, or None when fewer than two segments exist
            (nothing is then flushed or merged, as with `compact`, and the
            callback is never called).

        Raises:
            Exception: Whatever the callback raised (a non-callable raises
                TypeError at the first report); the compaction is cancelled.
            QuillmereError: The database is closed, the callback returned False
                ("compaction cancelled by callback"), or reading or writing
                failed.
            RuntimeError: The database lock is poisoned.
        """

    def nodes_by_type_paged(self, type_id: _Int, limit: _Int | None = None, after: _Int | None = None) -> PyIdPageResult:
        """List the ids of the live nodes of a type one page at a time, ascending.

        Args:
            type_id: The node type id.
            limit: Page size; None or 0 for everything.
            after: Start after this id (the previous page's `next_cursor`).

        Returns:
            The page; pass its `next_cursor` as `after` for the next one. A
            page may be empty while a cursor is still given.

        Raises:
            TypeError: An argument is not an integer.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def edges_by_type_paged(self, type_id: _Int, limit: _Int | None = None, after: _Int | None = None) -> PyIdPageResult:
        """List the ids of the live edges of a type one page at a time, ascending.

        Args:
            type_id: The edge type id.
            limit: Page size; None or 0 for everything.
            after: Start after this id (the previous page's `next_cursor`).

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument is not an integer.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_nodes_by_type_paged(
        self, type_id: _Int, limit: _Int | None = None, after: _Int | None = None
    ) -> PyNodePageResult:
        """Read the live nodes of a type one page at a time, in ascending id order.

        Args:
            type_id: The node type id.
            limit: Page size; None or 0 for everything.
            after: Start after this id (the previous page's `next_cursor`).

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument is not an integer.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def get_edges_by_type_paged(
        self, type_id: _Int, limit: _Int | None = None, after: _Int | None = None
    ) -> PyEdgePageResult:
        """Read the live edges of a type one page at a time, in ascending id order.

        Args:
            type_id: The edge type id.
            limit: Page size; None or 0 for everything.
            after: Start after this id (the previous page's `next_cursor`).

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument is not an integer.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def find_nodes_paged(
        self,
        type_id: _Int,
        prop_key: str,
        prop_value: _PropValue,
        limit: _Int | None = None,
        after: _Int | None = None,
    ) -> PyIdPageResult:
        """Like `find_nodes`, one page of ascending ids at a time.

        Args:
            type_id: The node type id.
            prop_key: The property name.
            prop_value: The value to match.
            limit: Page size; None or 0 for everything.
            after: Start after this id (the previous page's `next_cursor`).

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument has the wrong type, or `prop_value` has an
                unsupported type.
            OverflowError: An argument is out of range.
            RecursionError: `prop_value` nests lists and dicts more than 1,023
                deep with data at the bottom (1,024 when the innermost is
                empty; itself counting as the first), or refers to itself.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def find_nodes_by_time_range_paged(
        self,
        type_id: _Int,
        from_ms: _Int,
        to_ms: _Int,
        limit: _Int | None = None,
        after: _Int | None = None,
    ) -> PyIdPageResult:
        """Like `find_nodes_by_time_range`, one page of ascending ids at a time.

        Args:
            type_id: The node type id.
            from_ms: Earliest update time in ms (included).
            to_ms: Latest update time in ms (included).
            limit: Page size; None or 0 for everything.
            after: Start after this id (the previous page's `next_cursor`).

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument is not an integer.
            OverflowError: An argument is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def neighbors_paged(
        self,
        node_id: _Int,
        direction: _Direction = "outgoing",
        type_filter: _Ids | None = None,
        limit: _Int | None = None,
        after: _Int | None = None,
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> PyNeighborPageResult:
        """Like `neighbors`, one page at a time in ascending edge-id order.

        With a positive `decay_lambda` the page is sorted by decayed weight
        instead (largest first, NaN weights last), `after` is ignored and no
        cursor is given.

        Args:
            node_id: The node.
            direction: "outgoing", "incoming" or "both".
            type_filter: Edge type ids to follow; None for every type, an empty
                list for none.
            limit: Page size; None or 0 for everything.
            after: Start after this edge id (the previous page's `next_cursor`).
            at_epoch: The time in ms to judge validity at; None for now.
            decay_lambda: Decay rate per hour; None or 0 for no decay.

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument has the wrong type, or a filter is a str.
            OverflowError: An id, type id, limit or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed, `decay_lambda` is negative,
                or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def neighbors_2hop_paged(
        self,
        node_id: _Int,
        direction: _Direction = "outgoing",
        type_filter: _Ids | None = None,
        limit: _Int | None = None,
        after: _Int | None = None,
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> PyNeighborPageResult:
        """Like `neighbors_2hop`, one page at a time in ascending id order of the second edge.

        With a positive `decay_lambda` the page is sorted by decayed weight
        instead (largest first, NaN weights last), `after` is ignored and no
        cursor is given.

        Args:
            node_id: The start node.
            direction: "outgoing", "incoming" or "both".
            type_filter: Edge type ids to follow on both hops; None for every
                type, an empty list for none.
            limit: Page size; None or 0 for everything.
            after: Start after this edge id (the previous page's `next_cursor`).
            at_epoch: The time in ms to judge validity at; None for now.
            decay_lambda: Decay rate per hour of the second edge's weight; None
                or 0 for no decay.

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument has the wrong type, or a filter is a str.
            OverflowError: An id, type id, limit or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed, `decay_lambda` is negative,
                or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def neighbors_2hop_constrained_paged(
        self,
        node_id: _Int,
        direction: _Direction = "outgoing",
        traverse_edge_types: _Ids | None = None,
        target_node_types: _Ids | None = None,
        limit: _Int | None = None,
        after: _Int | None = None,
        at_epoch: _Int | None = None,
        decay_lambda: _Float | None = None,
    ) -> PyNeighborPageResult:
        """Like `neighbors_2hop_constrained`, one page at a time in ascending id order of the second edge.

        With a positive `decay_lambda` the page is sorted by decayed weight
        instead (largest first, NaN weights last), `after` is ignored and no
        cursor is given.

        Args:
            node_id: The start node.
            direction: "outgoing", "incoming" or "both".
            traverse_edge_types: Edge type ids to follow on both hops; None for
                every type, an empty list for none.
            target_node_types: Node type ids the nodes two hops away must have;
                None for any type, an empty list for none.
            limit: Page size; None or 0 for everything.
            after: Start after this edge id (the previous page's `next_cursor`).
            at_epoch: The time in ms to judge validity at; None for now.
            decay_lambda: Decay rate per hour of the second edge's weight; None
                or 0 for no decay.

        Returns:
            The page; pass its `next_cursor` as `after` for the next one.

        Raises:
            TypeError: An argument has the wrong type, or a filter is a str.
            OverflowError: An id, type id, limit or time is out of range.
            ValueError: `direction` is not one of the three strings.
            QuillmereError: The database is closed, `decay_lambda` is negative,
                or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def personalized_pagerank(
        self,
        seed_node_ids: _Ids,
        damping_factor: _Float | None = None,
        max_iterations: _Int | None = None,
        epsilon: _Float | None = None,
        edge_type_filter: _Ids | None = None,
        max_results: _Int | None = None,
    ) -> PyPprResult:
        """Rank the nodes reachable from the seeds by personalized PageRank.

        The walk follows outgoing edges valid now, in proportion to their
        weights, and jumps back to the seeds. A node whose valid out-edges'
        weights sum to NaN, an infinity, 0 or less is dangling: none of its
        edges is followed and its score jumps back to the seeds. A negative
        weight in a positive sum makes the scores no distribution: those
        returned can add up to more than 1 and grow without bound with more
        rounds, and a seed whose score falls to 0 or less is left out (the
        module notes have an example). Seeds that name no node are ignored
        (repeats count once); nodes hidden by a prune policy are not walked
        to.

        Args:
            seed_node_ids: The seed nodes (not a str).
            damping_factor: Probability of following an edge, strictly between
                0 and 1; None for 0.85.
            max_iterations: Most power-iteration rounds; None for 20.
            epsilon: Stop once the scores change by less than this in total;
                None for 1e-6.
            edge_type_filter: Edge type ids to follow; None for every type, an
                empty list for none.
            max_results: Keep at most this many nodes; None for all.

        Returns:
            The nodes with a positive score, best first (equal scores by
            ascending id), and how the iteration ended.

        Raises:
            TypeError: An argument has the wrong type, or a list is a str.
            OverflowError: An id, count or type id is out of range.
            QuillmereError: The database is closed, `damping_factor` is outside
                (0, 1) ("invalid operation: damping_factor must be in
                (0.0, 1.0)"), or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

    def export_adjacency(
        self, node_type_filter: _Ids | None = None, edge_type_filter: _Ids | None = None, include_weights: bool = True
    ) -> PyAdjacencyExport:
        """Export the visible graph as node ids and the outgoing edges between them, valid now.

        Edges to nodes outside the exported set are left out.

        Args:
            node_type_filter: Node type ids to export; None for every type, an
                empty list for none.
            edge_type_filter: Edge type ids to export; None for every type, an
                empty list for none.
            include_weights: Export edge weights; when False every weight is 0.0.

        Returns:
            The node ids (ascending) and the edges (by ascending source id).

        Raises:
            TypeError: An argument has the wrong type, or a filter is a str.
            OverflowError: A type id is out of range.
            QuillmereError: The database is closed or a stored file is damaged.
            RuntimeError: The database lock is poisoned.
        """

@final
class PyDbStats:
    """Counters of an open database, as returned by `Quillmere.stats`."""

    @property
    def pending_wal_bytes(self) -> int:
        """Log bytes written but not yet durable (always 0 in immediate mode)."""

    @property
    def segment_count(self) -> int:
        """Number of segments on disk."""

    @property
    def node_tombstone_count(self) -> int:
        """Node deletions held in memory since the last flush."""

    @property
    def edge_tombstone_count(self) -> int:
        """Edge deletions held in memory since the last flush."""

    @property
    def last_compaction_ms(self) -> int | None:
        """When the last compaction since opening was installed (ms), or None."""

    @property
    def wal_sync_mode(self) -> Literal["immediate", "group-commit"]:
        """The durability mode: "immediate" or "group-commit"."""

@final
class PyNodeRecord:
    """One version of a node."""

    @property
    def id(self) -> int:
        """The node's id."""

    @property
    def type_id(self) -> int:
        """The node's type id (0..2**32-1)."""

    @property
    def key(self) -> str:
        """The node's key, unique within its type."""

    @property
    def created_at(self) -> int:
        """When the node was first written (ms since the epoch)."""

    @property
    def updated_at(self) -> int:
        """When this version was written (ms since the epoch)."""

    @property
    def weight(self) -> float:
        """The node's weight (a 32-bit float, so 0.1 reads 0.10000000149011612)."""

    @property
    def props(self) -> dict[str, Any]:
        """The node's properties, as a new dict on every access."""

@final
class PyEdgeRecord:
    """One version of an edge."""

    @property
    def id(self) -> int:
        """The edge's id."""

    @property
    def from_id(self) -> int:
        """The source node id."""

    @property
    def to_id(self) -> int:
        """The target node id."""

    @property
    def type_id(self) -> int:
        """The edge's type id (0..2**32-1)."""

    @property
    def created_at(self) -> int:
        """When the edge was first written (ms since the epoch)."""

    @property
    def updated_at(self) -> int:
        """When this version was written (ms since the epoch)."""

    @property
    def weight(self) -> float:
        """The edge's weight (a 32-bit float, widened)."""

    @property
    def valid_from(self) -> int:
        """Start of validity in ms, included."""

    @property
    def valid_to(self) -> int:
        """End of validity in ms, excluded; 2**63-1 for an edge without an end."""

    @property
    def props(self) -> dict[str, Any]:
        """The edge's properties, as a new dict on every access."""

@final
class PyPatchResult:
    """The ids assigned by `Quillmere.graph_patch`."""

    @property
    def node_ids(self) -> list[int]:
        """Ids of the patch's "upsert_nodes" entries, in entry order."""

    @property
    def edge_ids(self) -> list[int]:
        """Ids of the patch's "upsert_edges" entries, in entry order."""

@final
class PyNeighborEntry:
    """One edge found by a traversal, seen from the node it was reached from."""

    @property
    def node_id(self) -> int:
        """The node at the other end of the edge."""

    @property
    def edge_id(self) -> int:
        """The edge's id."""

    @property
    def edge_type_id(self) -> int:
        """The edge's type id."""

    @property
    def weight(self) -> float:
        """The edge's weight, decayed when the query asked for decay."""

    @property
    def valid_from(self) -> int:
        """Start of the edge's validity in ms, included."""

    @property
    def valid_to(self) -> int:
        """End of the edge's validity in ms, excluded."""

@final
class PySubgraph:
    """The nodes and edges met by `Quillmere.extract_subgraph`."""

    @property
    def nodes(self) -> list[PyNodeRecord]:
        """The nodes: the start node first, then in the order met."""

    @property
    def edges(self) -> list[PyEdgeRecord]:
        """The edges, in the order crossed."""

@final
class PyPruneResult:
    """What `Quillmere.prune` deleted."""

    @property
    def nodes_pruned(self) -> int:
        """Number of nodes deleted."""

    @property
    def edges_pruned(self) -> int:
        """Number of distinct edges deleted."""

@final
class PyNamedPrunePolicy:
    """A named prune policy, as listed by `Quillmere.list_prune_policies`."""

    @property
    def name(self) -> str:
        """The policy's name."""

    @property
    def max_age_ms(self) -> int | None:
        """Matches nodes last updated more than this many ms ago; None if unset."""

    @property
    def max_weight(self) -> float | None:
        """Matches nodes whose weight is at most this (a 32-bit float); None if unset."""

    @property
    def type_id(self) -> int | None:
        """Matches only nodes of this type; None for every type."""

@final
class PySegmentInfo:
    """The segment written by `Quillmere.flush`."""

    @property
    def id(self) -> int:
        """The segment's id."""

    @property
    def node_count(self) -> int:
        """Node records in the segment."""

    @property
    def edge_count(self) -> int:
        """Edge records in the segment."""

@final
class PyCompactionStats:
    """Statistics of one compaction."""

    @property
    def segments_merged(self) -> int:
        """Number of segments merged."""

    @property
    def nodes_kept(self) -> int:
        """Node records in the output segment."""

    @property
    def nodes_removed(self) -> int:
        """Node records dropped (old versions, deletions, pruned nodes)."""

    @property
    def edges_kept(self) -> int:
        """Edge records in the output segment."""

    @property
    def edges_removed(self) -> int:
        """Edge records dropped (old versions, deletions, edges of pruned nodes)."""

    @property
    def duration_ms(self) -> int:
        """How long the compaction took, in ms."""

    @property
    def output_segment_id(self) -> int:
        """The id of the merged segment."""

    @property
    def nodes_auto_pruned(self) -> int:
        """Nodes dropped because a prune policy matched them."""

    @property
    def edges_auto_pruned(self) -> int:
        """Edges dropped because one of their nodes was pruned."""

@final
class PyCompactionProgress:
    """One progress report passed to the callback of `Quillmere.compact_with_progress`."""

    @property
    def phase(self) -> _Phase:
        """The current phase: "collecting_tombstones", "merging_nodes", "merging_edges" or "writing_output"."""

    @property
    def segments_processed(self) -> int:
        """Segments processed so far in this phase."""

    @property
    def total_segments(self) -> int:
        """Segments to process."""

    @property
    def records_processed(self) -> int:
        """Records processed so far in this phase."""

    @property
    def total_records(self) -> int:
        """Records to process in this phase."""

@final
class PyIdPageResult:
    """One page of ids. len() is the number of ids; the page is true when it holds any."""

    @property
    def items(self) -> IdArray:
        """The page's ids, ascending (a new IdArray sharing the ids on every access)."""

    @property
    def next_cursor(self) -> int | None:
        """Pass as `after` to get the next page; None when no further page exists."""

    def __len__(self) -> int:
        """The number of ids on the page."""

    def __bool__(self) -> bool:
        """Whether the page holds any id (the cursor does not count)."""

@final
class PyNodePageResult:
    """One page of node records. len() is the number of records; the page is true when it holds any."""

    @property
    def items(self) -> list[PyNodeRecord]:
        """The page's nodes in ascending id order, as a new list on every access."""

    @property
    def next_cursor(self) -> int | None:
        """Pass as `after` to get the next page; None when no further page exists."""

    def __len__(self) -> int:
        """The number of records on the page."""

    def __bool__(self) -> bool:
        """Whether the page holds any record (the cursor does not count)."""

@final
class PyEdgePageResult:
    """One page of edge records. len() is the number of records; the page is true when it holds any."""

    @property
    def items(self) -> list[PyEdgeRecord]:
        """The page's edges in ascending id order, as a new list on every access."""

    @property
    def next_cursor(self) -> int | None:
        """Pass as `after` to get the next page; None when no further page exists."""

    def __len__(self) -> int:
        """The number of records on the page."""

    def __bool__(self) -> bool:
        """Whether the page holds any record (the cursor does not count)."""

@final
class PyNeighborPageResult:
    """One page of a paged traversal. len() is the number of entries; the page is true when it holds any."""

    @property
    def items(self) -> list[PyNeighborEntry]:
        """The page's entries, as a new list on every access."""

    @property
    def next_cursor(self) -> int | None:
        """The last entry's edge id, to pass as `after` for the next page; None when no further page exists."""

    def __len__(self) -> int:
        """The number of entries on the page."""

    def __bool__(self) -> bool:
        """Whether the page holds any entry (the cursor does not count)."""

@final
class PyPprResult:
    """The ranking computed by `Quillmere.personalized_pagerank`."""

    @property
    def node_ids(self) -> list[int]:
        """The ranked node ids, best first."""

    @property
    def scores(self) -> list[float]:
        """The scores, one per entry of `node_ids`, in the same order."""

    @property
    def iterations(self) -> int:
        """Number of power-iteration rounds run."""

    @property
    def converged(self) -> bool:
        """Whether the scores settled below epsilon before the round limit."""

@final
class PyExportEdge:
    """One edge of an adjacency export."""

    @property
    def from_id(self) -> int:
        """The source node id."""

    @property
    def to_id(self) -> int:
        """The target node id."""

    @property
    def type_id(self) -> int:
        """The edge's type id."""

    @property
    def weight(self) -> float:
        """The edge's weight, or 0.0 when exported without weights."""

@final
class PyAdjacencyExport:
    """The graph exported by `Quillmere.export_adjacency`."""

    @property
    def node_ids(self) -> list[int]:
        """The exported node ids, ascending."""

    @property
    def edges(self) -> list[PyExportEdge]:
        """The outgoing edges between exported nodes, by ascending source id."""

@final
class IdArray:
    """An immutable list of node or edge ids, held without one Python int per id.

    Supports len(), indexing with an int (negative counts from the end;
    slices are not supported), `in`, iteration, truth value and == against
    another IdArray or any sequence of ints. It is not hashable and not
    orderable. Use `to_list()` for a plain list.
    """

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __len__(self) -> int:
        """The number of ids."""

    def __getitem__(self, index: SupportsIndex, /) -> int:
        """The id at `index`; a negative index counts from the end.

        Raises:
            IndexError: The index is out of range ("index out of range").
            TypeError: The index is not an integer (a slice included).
            OverflowError: The index does not fit in 64 bits.
        """

    def __contains__(self, val: SupportsIndex, /) -> bool:
        """Whether the id `val` is in the array (a linear scan).

        Raises:
            TypeError: `val` is not an integer.
            OverflowError: `val` is negative or too large.
        """

    def __iter__(self) -> PyIdArrayIter:
        """An iterator over the ids, in order."""

    def __bool__(self) -> bool:
        """Whether the array holds any id."""

    def __eq__(self, other: object, /) -> bool:
        """Whether `other` holds the same ids in the same order.

        `other` may be an IdArray or any sequence of ints (list, tuple,
        range); anything else, a str included, compares unequal. Never raises.
        """

    def __ne__(self, other: object, /) -> bool:
        """The negation of ==."""

    def to_list(self) -> list[int]:
        """Materialize as a plain Python list."""

@final
class PyIdArrayIter:
    """An iterator over the ids of an IdArray."""

    def __iter__(self) -> PyIdArrayIter:
        """The iterator itself."""

    def __next__(self) -> int:
        """The next id; StopIteration at the end, and on every later call."""
