#include "engine/paging.h"

#include <algorithm>
#include <utility>

namespace quillmere {

uint64_t IdRun::first_after(uint64_t after) const {
  uint64_t lo = 0;
  uint64_t hi = size_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if ((*this)[mid] <= after) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

namespace {

// The memtable's ids, sorted one chunk at a time as the merge reaches them:
// a short page over a large memtable selects and sorts only its first chunk
// (O(n) for the selection) instead of sorting every id.
class SortedOnDemand {
 public:
  SortedOnDemand(std::vector<uint64_t> ids, uint64_t limit)
      : ids_(std::move(ids)), chunk_(limit == 0 ? ids_.size() : std::max<uint64_t>(limit, 64)) {
    extend();
  }

  // The sorted prefix; every id after it is greater than all of it.
  IdRun ready() const { return IdRun::of(std::span<const uint64_t>(ids_.data(), ready_)); }
  bool has_more() const { return ready_ < ids_.size(); }

  // Sorts the next chunk (twice the size of the last one).
  void extend() {
    const uint64_t remaining = ids_.size() - ready_;
    const uint64_t take = std::min<uint64_t>(remaining, chunk_);
    const auto begin = ids_.begin() + static_cast<ptrdiff_t>(ready_);
    const auto end = begin + static_cast<ptrdiff_t>(take);
    if (take < remaining) std::nth_element(begin, end, ids_.end());
    std::sort(begin, end);
    ready_ += take;
    chunk_ = chunk_ > UINT64_MAX / 2 ? UINT64_MAX : chunk_ * 2;
  }

 private:
  std::vector<uint64_t> ids_;
  uint64_t ready_ = 0;
  uint64_t chunk_;
};

struct HeapEntry {
  uint64_t id;
  uint32_t run;
};

// std::push_heap keeps the greatest on top; this puts the smallest (id, run) there.
struct LaterFirst {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    return a.id != b.id ? a.id > b.id : a.run > b.run;
  }
};

IdPage cut_page(std::vector<uint64_t> ids, uint64_t limit) {
  IdPage page;
  if (limit != 0 && limit < ids.size()) {
    // A copy of the page rather than the whole candidate list's capacity.
    page.items.assign(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(limit));
    page.next_cursor = page.items.back();
  } else {
    page.items = std::move(ids);
  }
  return page;
}

}  // namespace

IdPage merge_sorted_id_runs(std::vector<uint64_t> memtable_ids, std::span<const IdRun> segment_runs,
                            const DeletedIds& deleted, const PageRequest& request) {
  const uint64_t limit = request.effective_limit();
  if (request.after) std::erase_if(memtable_ids, [after = *request.after](uint64_t id) { return id <= after; });
  SortedOnDemand memtable(std::move(memtable_ids), limit);

  // Run 0 is the memtable's sorted prefix, runs 1.. the segments'.
  struct Cursor {
    IdRun run;
    uint64_t next;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(1 + segment_runs.size());
  cursors.push_back({memtable.ready(), 0});
  for (const IdRun& run : segment_runs) {
    cursors.push_back({run, request.after ? run.first_after(*request.after) : 0});
  }

  std::vector<HeapEntry> heap;
  heap.reserve(cursors.size());
  // Puts the run's next id on the heap, if it has one.
  auto advance = [&](uint32_t r) {
    Cursor& cursor = cursors[r];
    if (cursor.next == cursor.run.size() && r == 0 && memtable.has_more()) {
      memtable.extend();
      cursor.run = memtable.ready();
    }
    if (cursor.next == cursor.run.size()) return;
    heap.push_back({cursor.run[cursor.next++], r});
    std::push_heap(heap.begin(), heap.end(), LaterFirst());
  };
  for (uint32_t r = 0; r < cursors.size(); ++r) advance(r);

  IdPage page;
  page.items.reserve(limit == 0 ? PAGE_PREALLOC_UNLIMITED : std::min(limit, PAGE_PREALLOC_MAX));
  // Ids at or below `floor` are repeats (or out of order in a damaged run).
  std::optional<uint64_t> floor = request.after;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), LaterFirst());
    const HeapEntry top = heap.back();
    heap.pop_back();
    advance(top.run);
    if (floor && top.id <= *floor) continue;
    floor = top.id;
    if (deleted.contains(top.id)) continue;
    page.items.push_back(top.id);
    if (limit != 0 && page.items.size() == limit) {
      if (!heap.empty()) page.next_cursor = top.id;
      break;
    }
  }
  return page;
}

Result<IdPage> filtered_id_page(std::vector<uint64_t> memtable_ids, std::span<const IdRun> segment_runs,
                                const DeletedIds& deleted, const PageRequest& request, IdFilter keep) {
  const uint64_t limit = request.effective_limit();
  // Candidates are merged in chunks that double in size, the first one a
  // page plus one id: once more ids than the page holds have passed the
  // filter, the page and whether another follows are known. The answer is the
  // one a single merge without a limit would give, at a cost that follows the
  // page rather than every candidate after the cursor.
  uint64_t chunk = (limit == 0 || limit == UINT64_MAX) ? 0 : limit + 1;
  std::optional<uint64_t> after = request.after;
  std::vector<uint64_t> kept;
  while (true) {
    if (after) std::erase_if(memtable_ids, [a = *after](uint64_t id) { return id <= a; });
    IdPage merged = merge_sorted_id_runs(memtable_ids, segment_runs, deleted, PageRequest{chunk, after});
    QM_ASSIGN_OR_RETURN(std::vector<uint64_t> passed, keep(std::move(merged.items)));
    if (kept.empty()) {
      kept = std::move(passed);
    } else {
      kept.insert(kept.end(), passed.begin(), passed.end());
    }
    if (!merged.next_cursor || (limit != 0 && kept.size() > limit)) break;
    after = merged.next_cursor;
    chunk = chunk > UINT64_MAX / 2 ? 0 : chunk * 2;
  }
  return cut_page(std::move(kept), limit);
}

}  // namespace quillmere
