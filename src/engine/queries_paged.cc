// Paged neighbours: each source's entries (the memtable, then the segments
// newest first) sorted by edge id into a run, the runs merged by edge id so
// that each edge is visited once in its newest source's version, and the
// page cut by one of three paths: without decay or prune policy the merge
// stops at the limit; with a policy it runs to the end, drops hidden
// neighbours and then cuts; with decay it ignores the cursor, orders by
// decayed weight and gives no cursor.

#include <algorithm>
#include <queue>

#include "engine/engine.h"
#include "engine/traversal.h"

namespace quillmere {

namespace {

// Room reserved by the paths that filter after merging.
constexpr size_t kUnlimitedPageReserve = 64;

// One source's entries by ascending edge id, consumed from `next` on.
struct Run {
  std::vector<NeighborEntry> entries;
  size_t next = 0;
};

// Heap element: a run's next entry, by edge id, then by source rank (0 the
// memtable, then the segments newest first), so equal edge ids pop newest
// source first.
struct Head {
  uint64_t edge_id;
  size_t rank;
  bool operator>(const Head& other) const {
    return edge_id != other.edge_id ? edge_id > other.edge_id : rank > other.rank;
  }
};

class RunMerge {
 public:
  // `after`: each run starts at its first entry with a greater edge id.
  RunMerge(std::vector<Run> runs, std::optional<uint64_t> after) : runs_(std::move(runs)) {
    std::vector<Head> heads;
    heads.reserve(runs_.size());
    for (size_t rank = 0; rank < runs_.size(); ++rank) {
      Run& run = runs_[rank];
      if (after) {
        run.next = static_cast<size_t>(
            std::upper_bound(run.entries.begin(), run.entries.end(), *after,
                             [](uint64_t id, const NeighborEntry& e) { return id < e.edge_id; }) -
            run.entries.begin());
      }
      if (run.next < run.entries.size()) heads.push_back({run.entries[run.next].edge_id, rank});
    }
    heap_ = Heap(std::greater<Head>(), std::move(heads));
  }

  bool empty() const { return heap_.empty(); }

  // The next edge in ascending id order in its newest source's version, or
  // nullptr when every run is consumed. Older versions are passed over.
  const NeighborEntry* next() {
    while (!heap_.empty()) {
      const Head head = heap_.top();
      heap_.pop();
      Run& run = runs_[head.rank];
      const NeighborEntry* entry = &run.entries[run.next++];
      if (run.next < run.entries.size()) heap_.push({run.entries[run.next].edge_id, head.rank});
      if (last_ && *last_ == head.edge_id) continue;
      last_ = head.edge_id;
      return entry;
    }
    return nullptr;
  }

 private:
  using Heap = std::priority_queue<Head, std::vector<Head>, std::greater<Head>>;
  std::vector<Run> runs_;
  Heap heap_;
  std::optional<uint64_t> last_;
};

}  // namespace

Result<NeighborPage> Engine::neighbors_paged(uint64_t node_id, const NeighborQuery& query,
                                             const PageRequest& page) const {
  QM_RETURN_IF_ERROR(check_decay(query.decay_lambda));
  const Deletions deletions(memtable_, segment_deleted_nodes_, segment_deleted_edges_);
  const int64_t at = query.at_epoch ? *query.at_epoch : now_ms();
  const TypeFilter* type_filter = type_filter_ptr(query);
  const bool start_deleted = deletions.node_deleted(node_id);

  std::vector<Run> runs;
  runs.reserve(segments_.size() + 1);
  auto add_run = [&](std::vector<NeighborEntry> entries) -> Status {
    if (start_deleted) QM_RETURN_IF_ERROR(settle_newest_versions(node_id, entries, 0));
    if (entries.empty()) return {};
    std::sort(entries.begin(), entries.end(),
              [](const NeighborEntry& a, const NeighborEntry& b) { return a.edge_id < b.edge_id; });
    runs.push_back(Run{std::move(entries)});
    return {};
  };
  std::vector<NeighborEntry> memtable_entries;
  memtable_.append_neighbors(node_id, query.direction, type_filter, memtable_entries);
  QM_RETURN_IF_ERROR(add_run(std::move(memtable_entries)));
  for (const auto& segment : segments_) {
    QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> entries, segment->neighbors(node_id, query.direction, type_filter));
    QM_RETURN_IF_ERROR(add_run(std::move(entries)));
  }

  const bool decayed = decays(query.decay_lambda);
  const bool filtered = !manifest_.prune_policies.empty();
  const uint64_t limit = page.effective_limit();
  NeighborPage result;
  // Bounded by PAGE_PREALLOC_MAX, so that a huge limit reserves nothing huge.
  result.items.reserve(decayed || filtered || !page.limit
                           ? kUnlimitedPageReserve
                           : static_cast<size_t>(std::min(*page.limit, PAGE_PREALLOC_MAX)));
  // Without decay or policy the merge stops once the page is full.
  const bool stops_at_limit = !decayed && !filtered && limit != 0;
  RunMerge merge(std::move(runs), decayed ? std::nullopt : page.after);
  while (const NeighborEntry* entry = merge.next()) {
    if (deletions.drops(*entry) || !valid_at(*entry, at)) continue;
    result.items.push_back(*entry);
    if (stops_at_limit && result.items.size() == limit) {
      if (!merge.empty()) result.next_cursor = entry->edge_id;
      return result;
    }
  }
  if (!decayed && !filtered) return result;

  if (decayed) {
    decay_all(result.items, at, *query.decay_lambda);
    if (result.items.size() >= 2) sort_by_weight(result.items);
  }
  QM_RETURN_IF_ERROR(drop_policy_hidden(result.items));
  if (limit != 0 && limit < result.items.size()) {
    result.items.resize(static_cast<size_t>(limit));
    if (!decayed) result.next_cursor = result.items.back().edge_id;
  }
  return result;
}

}  // namespace quillmere
