// Engine: one open database directory. It owns the memtable, the segment
// readers (newest first), the WAL writer or the group-commit state with its
// sync thread, the manifest state and the id counters.
//
// Thread-safety: not thread-safe. Every method must be called with the
// database mutex held (the Python binding's SharedEngine takes it), so calls
// never overlap. The only other threads are the WAL sync thread, which shares
// the GroupCommitState alone, and one background compaction thread, which
// shares only its job state (compaction.h) and never touches the engine.
//
// The implementation is split by concern: open.cc (open, close, teardown,
// clock), log.cc (append_and_apply, sync), flush.cc, writes.cc, batches.cc,
// reads.cc, listings.cc, lookups.cc, queries.cc (one hop), queries_paged.cc,
// queries_two_hop.cc, queries_top_k.cc, subgraph.cc, adjacency_export.cc,
// pagerank.cc, pruning.cc (policies), prune.cc, compaction.cc,
// background_compaction.cc.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "dir_lock.h"
#include "engine/analysis.h"
#include "engine/compaction.h"
#include "engine/inputs.h"
#include "engine/paging.h"
#include "engine/prune.h"
#include "engine/prune_policy.h"
#include "error.h"
#include "manifest.h"
#include "memory_release.h"
#include "memtable.h"
#include "records.h"
#include "segment_reader.h"
#include "segment_writer.h"
#include "wal_sync.h"
#include "wal_writer.h"

namespace quillmere {

struct GroupCommitOptions {
  uint64_t interval_ms = 10;
  uint64_t soft_trigger_bytes = 4ull << 20;
  uint64_t hard_cap_bytes = 16ull << 20;
};

struct WalSyncMode {
  enum class Kind : uint8_t { Immediate, GroupCommit };
  Kind kind = Kind::GroupCommit;
  GroupCommitOptions group_commit;  // meaningful in GroupCommit mode only

  static WalSyncMode immediate() { return {Kind::Immediate, {}}; }
  static WalSyncMode group(GroupCommitOptions options) { return {Kind::GroupCommit, options}; }
  bool is_immediate() const { return kind == Kind::Immediate; }
};

struct DbOptions {
  WalSyncMode wal_sync_mode;
  uint64_t memtable_flush_threshold = 32ull << 20;  // 0: never flush on threshold
  uint64_t memtable_hard_cap_bytes = 64ull << 20;   // 0: never flush before a write
  uint32_t compact_after_n_flushes = 5;             // 0: no automatic compaction
  bool create_if_missing = true;
  bool edge_uniqueness = false;
  // The WAL's fsync and truncate; tests replace them to inject failures.
  WalFileOps wal_file_ops;
};

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
int64_t now_ms();
// Test seam: replaces the wall clock (nullptr restores it). Not for production.
void set_clock_for_testing(int64_t (*clock)());

struct NeighborQuery {
  Direction direction = Direction::Outgoing;
  // Absent lets every edge type through; an empty list lets none through.
  std::optional<TypeFilter> type_filter;
  uint64_t limit = 0;                  // 0: no limit
  std::optional<int64_t> at_epoch;     // absent: now_ms(), read once per call
  std::optional<float> decay_lambda;   // per hour; absent counts as 0
};

enum class ScoringMode : uint8_t { Weight, Recency, Decay };

struct TopKQuery {
  Direction direction = Direction::Outgoing;
  std::optional<TypeFilter> type_filter;  // absent: every type; empty: none
  ScoringMode scoring = ScoringMode::Weight;
  std::optional<int64_t> at_epoch;  // absent: now_ms(), read once per call
  float decay_lambda = 0.0f;        // per hour; Decay mode only
};

class Engine {
 public:
  // Opens (or creates) the database directory at `path`, recovering the
  // manifest, replaying the WAL and opening the listed segments. A failed open
  // releases everything it opened and leaves no thread running.
  static Result<std::unique_ptr<Engine>> open(const std::string& path, const DbOptions& options);

  // Orderly close of the engine in `slot`, which is emptied first so the
  // database counts as closed even if a later step fails. An empty slot is a
  // no-op. Makes the WAL durable, writes the manifest, releases everything.
  static Status close(std::unique_ptr<Engine>& slot, bool force);

  // Teardown without close: stops the sync thread after a last sync, writes
  // no manifest, reports nothing.
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Writes (writes.cc) ----------------------------------------------------
  Result<uint64_t> upsert_node(uint32_t type_id, std::string key, Props props, float weight);
  Result<uint64_t> upsert_edge(uint64_t from_id, uint64_t to_id, uint32_t type_id, Props props, float weight,
                               std::optional<int64_t> valid_from, std::optional<int64_t> valid_to);
  Status delete_node(uint64_t id);
  Status delete_edge(uint64_t id);
  Result<std::optional<EdgeRecord>> invalidate_edge(uint64_t id, int64_t valid_to);

  // Logs one operation (or a batch as one unit) and applies it to the
  // memtable. On failure the memtable is unchanged.
  Status append_and_apply(WalOp op);
  Status append_and_apply_batch(std::vector<WalOp> ops);
  // Makes every logged write durable now.
  Status sync();

  // ---- Batch writes and graph patches (batches.cc) -----------------------------
  // Each logs and applies its whole list of operations as one unit; identity
  // lookups see the database as it stood before the call. Ids, one per input.
  Result<std::vector<uint64_t>> batch_upsert_nodes(std::vector<NodeInput> nodes);
  Result<std::vector<uint64_t>> batch_upsert_edges(std::vector<EdgeInput> edges);
  Result<PatchResult> graph_patch(GraphPatch patch);

  // ---- Flush (flush.cc) ------------------------------------------------------
  // Writes the memtable into a new segment; none when there was nothing to flush.
  // A failure before the segment is installed leaves no directory of it and
  // keeps the records in the memtable. A failure after it (the manifest's
  // write or the log's cut) is reported, but the segment stays readable,
  // counts toward compact_after_n_flushes and ends the log bytes' count
  // toward the flush limits; the log keeps its records until a later flush
  // cuts it (replaying them again at an open is harmless).
  Result<std::optional<SegmentInfo>> flush();
  // flush() when the memtable's estimated size or the log's bytes since the
  // last flush have reached memtable_flush_threshold (0: never).
  Status maybe_flush();

  // ---- Point reads (reads.cc) --------------------------------------------------
  Result<std::optional<NodeRecord>> get_node_unfiltered(uint64_t id) const;
  Result<std::optional<NodeRecord>> get_node(uint64_t id) const;
  Result<std::optional<EdgeRecord>> get_edge(uint64_t id) const;
  Result<std::vector<std::optional<NodeRecord>>> get_nodes_unfiltered(const std::vector<uint64_t>& ids) const;
  Result<std::vector<std::optional<NodeRecord>>> get_nodes(const std::vector<uint64_t>& ids) const;
  Result<std::vector<std::optional<EdgeRecord>>> get_edges(const std::vector<uint64_t>& ids) const;
  Result<std::optional<NodeRecord>> get_node_by_key_unfiltered(uint32_t type_id, std::string_view key) const;
  Result<std::optional<NodeRecord>> get_node_by_key(uint32_t type_id, std::string_view key) const;
  // A live edge of (from, to, type) whenever one exists: the one the memtable
  // last upserted there while it is live, else the live one with the highest
  // id. Edge uniqueness upserts identify edges through it.
  Result<std::optional<EdgeRecord>> get_edge_by_triple(uint64_t from_id, uint64_t to_id, uint32_t type_id) const;
  // The subset of `ids` whose live nodes a prune policy hides now.
  Result<absl::flat_hash_set<uint64_t>> policy_hidden_ids(const std::vector<uint64_t>& ids) const;

  // ---- Type listings (listings.cc) ----------------------------------------------
  // Live ids of one type: the memtable's in arbitrary order, then each
  // segment's new ids ascending. nodes_by_type leaves out policy-hidden nodes.
  Result<std::vector<uint64_t>> nodes_by_type_unfiltered(uint32_t type_id) const;
  Result<std::vector<uint64_t>> nodes_by_type(uint32_t type_id) const;
  Result<std::vector<uint64_t>> edges_by_type(uint32_t type_id) const;
  Result<IdPage> nodes_by_type_paged(uint32_t type_id, const PageRequest& page) const;
  Result<IdPage> edges_by_type_paged(uint32_t type_id, const PageRequest& page) const;

  // ---- Property and time-range lookups (lookups.cc) -------------------------------
  Result<std::vector<uint64_t>> find_nodes(uint32_t type_id, std::string_view prop_name,
                                           const PropValue& value) const;
  Result<IdPage> find_nodes_paged(uint32_t type_id, std::string_view prop_name, const PropValue& value,
                                  const PageRequest& page) const;
  // Both bounds inclusive.
  Result<IdPage> find_nodes_by_time_range_paged(uint32_t type_id, int64_t from_ms, int64_t to_ms,
                                                const PageRequest& page) const;

  // ---- Graph queries (queries_*.cc) ------------------------------------------------
  // Every traversal tests its entries as the one-hop reads do; a start node
  // recorded as deleted has its segment entries replaced by their edges'
  // newest versions (settle_newest_versions).

  // Neighbours of one node by ascending edge id, a page at a time
  // (queries_paged.cc). `query.limit` is ignored: the page's limit counts.
  // Every entry, the memtable's included, is tested against all deletions.
  // With a decay rate above 0 the page is ordered by decayed weight, ignores
  // `page.after` and has no next_cursor.
  Result<NeighborPage> neighbors_paged(uint64_t node_id, const NeighborQuery& query, const PageRequest& page) const;

  // The edges from the start node's neighbours on to nodes that are neither
  // the start node nor a neighbour (queries_two_hop.cc). `target_node_types`,
  // when given, keeps only second-hop nodes of those types (an empty list
  // keeps none). The list form groups the entries by first-hop entry (or by
  // decayed weight) and honours `query.limit`; the paged form orders them by
  // edge id (or by decayed weight, then without cursor) and ignores it.
  Result<std::vector<NeighborEntry>> neighbors_2hop(uint64_t node_id, const NeighborQuery& query,
                                                    const std::optional<TypeFilter>& target_node_types) const;
  Result<NeighborPage> neighbors_2hop_paged(uint64_t node_id, const NeighborQuery& query,
                                            const std::optional<TypeFilter>& target_node_types,
                                            const PageRequest& page) const;

  // The k valid entries of one node with the highest score, best first
  // (queries_top_k.cc). Scores rank by numeric value (a positive NaN above
  // +infinity, a negative one below -infinity, -0.0 just below +0.0); equal
  // scores keep the earlier entry when the heap is full. `decay_lambda` is
  // read in Decay mode only and must then be finite and not below 0
  // (InvalidOperation otherwise; the binding checks it first). k = 0: empty.
  Result<std::vector<NeighborEntry>> top_k_neighbors(uint64_t node_id, uint64_t k, const TopKQuery& query) const;

  // ---- One-hop neighbours (queries.cc) ----------------------------------------
  Result<std::vector<NeighborEntry>> neighbors_unfiltered(uint64_t node_id, const NeighborQuery& query) const;
  Result<std::vector<NeighborEntry>> neighbors(uint64_t node_id, const NeighborQuery& query) const;
  // `query.limit` is ignored: batches have no limit.
  Result<NeighborMap> neighbors_batch_unfiltered(const std::vector<uint64_t>& node_ids,
                                                 const NeighborQuery& query) const;
  Result<NeighborMap> neighbors_batch(const std::vector<uint64_t>& node_ids, const NeighborQuery& query) const;

  // subgraph, export, PageRank (subgraph.cc, adjacency_export.cc, pagerank.cc)
  // Breadth-first from a visible start node, `max_depth` levels, through
  // neighbors_batch at one time (`at_epoch`, else now). An absent, deleted or
  // policy-hidden start node gives an empty subgraph.
  Result<Subgraph> extract_subgraph(uint64_t start_node_id, uint32_t max_depth, Direction direction,
                                    const std::optional<TypeFilter>& edge_type_filter,
                                    std::optional<int64_t> at_epoch) const;
  // The visible nodes of the node types present (those `node_type_filter`
  // keeps) and the outgoing edges valid now that run between them.
  Result<AdjacencyExport> export_adjacency(const std::optional<std::vector<uint32_t>>& node_type_filter,
                                           const std::optional<TypeFilter>& edge_type_filter,
                                           bool include_weights) const;
  // Ranks the nodes reachable from the live seeds along outgoing edges valid
  // now; InvalidOperation unless 0 < damping_factor < 1 (NaN included).
  Result<PprResult> personalized_pagerank(const PprRequest& request) const;

  // ---- Prune policies (pruning.cc) ----------------------------------------------
  Status set_prune_policy(const std::string& name, const PrunePolicy& policy);
  Result<bool> remove_prune_policy(const std::string& name);
  const std::map<std::string, PrunePolicy>& prune_policies() const { return manifest_.prune_policies; }
  bool is_policy_hidden(const NodeRecord& node) const;

  // ---- Prune operation and compaction (pruning.cc, compaction*.cc) ---------------
  // Prune (prune.cc): deletes every live node of `type_id` (any type when
  // absent) updated before now - max_age_ms and weighing no more than
  // max_weight (NaN weights match), each limit applied when given, judged by
  // its newest version and ignoring prune policies; with it go its edges
  // valid now, all in one logged batch. Without an age or weight limit
  // nothing happens. InvalidOperation for a max_age_ms not above 0 or a NaN
  // max_weight, before anything is written; read errors end it before
  // anything is logged.
  Result<PruneResult> prune(std::optional<int64_t> max_age_ms, std::optional<float> max_weight,
                            std::optional<uint32_t> type_id);

  // Merges every segment into one (compaction.cc): first installs a held
  // background job (waiting for it), then, with at least two segments,
  // flushes the memtable and merges. None when fewer than two segments exist
  // (nothing flushed). On failure the segments, the manifest and memory are
  // as before; the reserved output id is given back once its directory is
  // gone.
  Result<std::optional<CompactionStats>> compact();
  // The same with progress reports; a report answered false ends it with
  // CompactionCancelled, an exception thrown by the callback ends it and is
  // rethrown after the compaction has been undone.
  Result<std::optional<CompactionStats>> compact_with_progress(const ProgressCallback& callback);
  // The policies as a compaction snapshots them, in name order.
  std::vector<PrunePolicy> snapshot_prune_policies() const;
  // True while a background compaction is held (running or finished but not
  // yet installed).
  bool background_compaction_pending() const { return background_compaction_.has_value(); }
  // True when a held background compaction's thread has finished its work.
  bool background_compaction_finished() const {
    return background_compaction_ && background_compaction_->finished();
  }

  // ---- Introspection ------------------------------------------------------------
  const std::string& path() const { return path_; }
  const Memtable& memtable() const { return memtable_; }
  const std::vector<std::shared_ptr<const SegmentReader>>& segments() const { return segments_; }
  const ManifestState& manifest() const { return manifest_; }
  uint64_t next_node_id() const { return next_node_id_; }
  uint64_t next_edge_id() const { return next_edge_id_; }
  uint64_t next_segment_id() const { return next_segment_id_; }
  const WalSyncMode& wal_sync_mode() const { return wal_sync_mode_; }
  // Bytes appended since the last successful sync (0 in Immediate mode).
  uint64_t pending_wal_bytes() const;
  // Bytes of records appended to the log since the last flush put the log's
  // records in a segment (at open: the replayed log's), synced or not: what
  // the flush limits count besides the memtable's estimate.
  uint64_t wal_bytes_since_flush() const { return wal_bytes_since_flush_; }
  // The group-commit sync thread's standing error, once it has given up.
  std::optional<std::string> wal_standing_error() const;
  std::optional<int64_t> last_compaction_ms() const { return last_compaction_ms_; }

 private:
  Engine() = default;

  static const TypeFilter* type_filter_ptr(const NeighborQuery& q) {
    return q.type_filter ? &*q.type_filter : nullptr;
  }
  // ---- open.cc ----
  // Raises the id counters past every id the replayed memtable names.
  void init_id_counters();
  Status open_listed_segments();
  // Sets next_segment_id past every segment name found or listed, and
  // removes the segment directories the manifest does not list.
  void settle_segment_directories();
  // Close's WAL step: stops the sync thread after a last sync, or syncs.
  Status shut_down_wal();

  // ---- flush.cc ----
  Status make_wal_durable();
  // Writes `frozen` as segment `id` under its .tmp name and renames it into
  // place; on failure nothing of it is left.
  Result<SegmentInfo> write_and_install_segment(const Memtable& frozen, uint64_t id);
  static Result<SegmentCounts> write_tmp_segment(const std::string& tmp_dir, const Memtable& frozen);
  Status reset_wal();
  // After a flush installed a segment: counts it toward compact_after_n_flushes
  // and starts a background compaction when the count is reached.
  void count_flush_toward_compaction();

  // Replaces the segment list and rebuilds the cached union of the segments'
  // deletions. Every change of segments_ goes through here.
  void set_segments(std::vector<std::shared_ptr<const SegmentReader>> segments);
  // Takes a node / edge id for a new record, or InvalidOperation when the id
  // space is exhausted.
  Result<uint64_t> take_node_id();
  Result<uint64_t> take_edge_id();
  // Raises the id counters past ids named by a logged operation (deletes of
  // ids not yet handed out included), as open does after replay.
  void raise_id_counters(const WalOp& op);
  // flush() before a write when the memtable or the log has reached
  // memtable_hard_cap_bytes (0: never).
  Status hard_cap_flush();
  bool reached_flush_limit(uint64_t limit) const;

  // ---- writes.cc: pieces shared by single and batch writes ----
  // What a write keeps of the live record it replaces, or what a new record
  // gets: a fresh id and the write's time.
  struct RecordIdentity {
    uint64_t id = 0;
    int64_t created_at = 0;
  };
  // The live node with (type_id, key), prune policies ignored, else a new id.
  Result<RecordIdentity> node_identity(uint32_t type_id, std::string_view key, int64_t now);
  // With edge_uniqueness the live edge with the triple, else (and always
  // without it) a new id.
  Result<RecordIdentity> edge_identity(uint64_t from_id, uint64_t to_id, uint32_t type_id, int64_t now);
  // The records a write logs; they take over the input's key and props.
  static NodeRecord node_record(RecordIdentity identity, NodeInput&& input, int64_t now);
  static EdgeRecord edge_record(RecordIdentity identity, EdgeInput&& input, int64_t now);
  // Turns a stored edge into its invalidated version written at `now`.
  static void invalidated(EdgeRecord& edge, int64_t valid_to, int64_t now);
  // Appends a node delete to `ops`: a DeleteEdge for each edge of the node
  // valid at `now` (both directions, as the database stands), then DeleteNode.
  Status append_node_delete(uint64_t id, int64_t now, std::vector<WalOp>& ops) const;

  // ---- batches.cc ----
  // Append the operations of a batch's node or edge entries to `ops` and
  // their ids to `ids`, in input order, taking over the inputs' keys and props.
  Status append_node_entries(std::vector<NodeInput>&& nodes, int64_t now, std::vector<WalOp>& ops,
                             std::vector<uint64_t>& ids);
  Status append_edge_entries(std::vector<EdgeInput>&& edges, int64_t now, std::vector<WalOp>& ops,
                             std::vector<uint64_t>& ids);
  // Appends the invalidated version of each live edge named in
  // `invalidations` (edge id, new valid_to), in order; others are skipped.
  Status append_invalidations(const std::vector<std::pair<uint64_t, int64_t>>& invalidations, int64_t now,
                              std::vector<WalOp>& ops) const;

  // ---- listings.cc, lookups.cc ----
  // Every id the memtable or a segment records as deleted.
  DeletedIds deleted_node_ids() const { return DeletedIds(memtable_.deleted_nodes(), segment_deleted_nodes_); }
  DeletedIds deleted_edge_ids() const { return DeletedIds(memtable_.deleted_edges(), segment_deleted_edges_); }
  // The prune policies resolved at the current time; empty, without reading
  // the clock, when none is registered.
  std::vector<PrunePredicate> current_prune_predicates() const;
  // `ids` without the nodes one of `predicates` hides, order kept; reads
  // nothing when there are no predicates.
  Result<std::vector<uint64_t>> without_policy_hidden(std::vector<uint64_t> ids,
                                                      const std::vector<PrunePredicate>& predicates) const;

  // ---- queries_*.cc ----
  // For a start node recorded as deleted: replaces each entry of `list` from
  // `first` on by its edge's newest version (memtable, then segments newest
  // first), dropping it when that version is deleted or no longer joins
  // `start` to the entry's node. Deleting a node drops its memtable
  // adjacency, so a segment may still list an older version of an edge
  // whose newest version no adjacency list of the node names.
  Status settle_newest_versions(uint64_t start, std::vector<NeighborEntry>& list, size_t first) const;
  // The first hop and the collected second-hop entries of both two-hop forms.
  Result<std::vector<NeighborEntry>> collect_2hop(uint64_t node_id, const NeighborQuery& query,
                                                  const std::optional<TypeFilter>& target_node_types) const;
  // Removes the entries whose far node a prune policy hides now, order kept
  // (nothing without policies).
  Status drop_policy_hidden(std::vector<NeighborEntry>& list) const;

  // ---- compaction*.cc, pruning.cc ----
  Result<std::optional<CompactionStats>> run_compaction(const ProgressCallback* callback);
  // Gives a reserved segment id back when no directory of it is left and no
  // later id has been taken since.
  void give_back_segment_id(uint64_t id);
  // Installs the merged output in the manifest (written) and the reader list;
  // on a failed manifest write nothing changes and the output stays on disk.
  Status install_compaction_output(const absl::flat_hash_set<uint64_t>& merged_ids, const SegmentInfo& info,
                                   std::shared_ptr<const SegmentReader> output, bool output_is_oldest);
  // Background compaction (background_compaction.cc). Start reserves the
  // output id and starts the thread (a thread that cannot start is ignored).
  void start_background_compaction();
  // Waits for the held job and installs its result; failures go to stderr.
  std::optional<CompactionStats> finish_background_compaction();
  // Flush's first step: installs the held job if its thread has finished.
  void collect_finished_background_compaction();
  // Forced close: sets the cancel flag, waits, discards the result silently.
  void cancel_background_compaction();
  // prune.cc: the ids prune deletes, in the order it deletes them.
  Result<std::vector<uint64_t>> prune_candidates_of_type(uint32_t type_id, const PrunePredicate& match) const;
  Result<std::vector<uint64_t>> prune_candidates_by_walk(const PrunePredicate& match) const;

  // First, so that it is destroyed last: a release still pending at teardown
  // then also returns what the other members freed.
  DeferredMemoryRelease memory_release_;
  WalSyncMode wal_sync_mode_;
  std::optional<int64_t> last_compaction_ms_;
  std::string path_;
  ManifestState manifest_;
  // Newest first. Shared so that a background compaction can keep reading
  // the segments it merges.
  std::vector<std::shared_ptr<const SegmentReader>> segments_;
  // Union of every segment's tombstones; rebuilt by set_segments.
  absl::flat_hash_set<uint64_t> segment_deleted_nodes_;
  absl::flat_hash_set<uint64_t> segment_deleted_edges_;
  std::optional<WalWriter> wal_writer_;                   // Immediate mode
  std::shared_ptr<GroupCommitState> group_commit_;        // GroupCommit mode
  std::thread sync_thread_;                               // GroupCommit mode
  Memtable memtable_;
  uint64_t next_node_id_ = 1;
  uint64_t next_edge_id_ = 1;
  uint64_t next_segment_id_ = 1;
  uint64_t memtable_flush_threshold_ = 0;
  uint64_t memtable_hard_cap_bytes_ = 0;
  // Record bytes appended to the log since the last flush (header excluded).
  // Zero once a flush's segment is readable, even when the log could not be
  // cut after it: those records no longer need the log.
  uint64_t wal_bytes_since_flush_ = 0;
  // Started by a flush, installed by a later flush, compaction, close or
  // teardown; cancelled by a forced close.
  std::optional<BackgroundCompaction> background_compaction_;
  uint32_t compact_after_n_flushes_ = 0;
  uint32_t flushes_since_compaction_ = 0;
  bool edge_uniqueness_ = false;
  bool compaction_in_progress_ = false;
  // Exclusive lock on the database directory, held while open (and given up
  // by a fork child, which leaves it to this process).
  std::unique_ptr<DirLock> dir_lock_;
};

}  // namespace quillmere
