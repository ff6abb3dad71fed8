// Pages of ids and of neighbours, walked with an exclusive cursor, and the
// k-way merge of ascending id runs that every id page is cut from.
//
// Thread-safety: plain values and functions of their arguments. An IdRun
// views memory it does not own (a vector, or a segment's mapped index) and
// must not outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "coding.h"
#include "error.h"
#include "memtable.h"
#include "records.h"
#include "segment_reader.h"

namespace quillmere {

// One page's request: at most `limit` items (absent or 0: no limit), all
// strictly greater than `after` when it is given.
struct PageRequest {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> after;

  // The limit in force, 0 meaning none.
  uint64_t effective_limit() const { return limit.value_or(0); }
};

// Ascending ids; next_cursor, when present, is the `after` of the next page.
struct IdPage {
  std::vector<uint64_t> items;
  std::optional<uint64_t> next_cursor;
};

// Neighbour entries; next_cursor, when present, is an edge id to pass as the
// next page's `after`.
struct NeighborPage {
  std::vector<NeighborEntry> items;
  std::optional<uint64_t> next_cursor;
};

// The most items a page reserves room for up front.
constexpr uint64_t PAGE_PREALLOC_MAX = 1024;
// What a page without a limit reserves up front.
constexpr uint64_t PAGE_PREALLOC_UNLIMITED = 64;

// A run of ids in ascending order, read in place: a vector's elements, or the
// bytes of an id array that a segment reader has bounds-checked as a whole
// (SegmentReader::node_type_id_array and the like), so reading an id is one
// unaligned load and nothing is copied.
class IdRun {
 public:
  IdRun() = default;
  static IdRun of(std::span<const uint64_t> ids) {
    return IdRun(reinterpret_cast<const char*>(ids.data()), ids.size());
  }
  // `bytes`: whole u64 ids as stored (a size not a multiple of 8 drops the tail).
  static IdRun of_bytes(std::string_view bytes) { return IdRun(bytes.data(), bytes.size() / 8); }

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Requires i < size().
  uint64_t operator[](uint64_t i) const { return decode_fixed64(data_ + 8 * i); }
  // Position of the first id greater than `after` (size() when none), by
  // binary search.
  uint64_t first_after(uint64_t after) const;

 private:
  IdRun(const char* data, uint64_t size) : data_(data), size_(size) {}

  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

// The ids a listing or lookup drops: those the memtable or any open segment
// records as deleted (the engine keeps the segments' union up to date).
class DeletedIds {
 public:
  DeletedIds(const Memtable::DeletionMap& memtable, const IdSet& segments)
      : memtable_(memtable), segments_(segments) {}
  bool contains(uint64_t id) const {
    return (!memtable_.empty() && memtable_.contains(id)) || (!segments_.empty() && segments_.contains(id));
  }

 private:
  const Memtable::DeletionMap& memtable_;
  const IdSet& segments_;
};

// One page of the union of the runs: ids strictly greater than request.after,
// ascending, each once, none in `deleted`, at most the request's limit.
// `memtable_ids` may be in any order (they are sorted here, only as far as the
// merge reaches); each segment run is ascending, newest segment first. A page
// the limit cut while candidates remained carries next_cursor (its last id),
// so the page after it may be empty; a merge that ran out of candidates
// carries none. A run that is not ascending (a damaged index) cannot make the
// page unordered or repeat a cursor: an id not above the last one taken off
// the heap, or not above the cursor, is skipped.
IdPage merge_sorted_id_runs(std::vector<uint64_t> memtable_ids, std::span<const IdRun> segment_runs,
                            const DeletedIds& deleted, const PageRequest& request);

// One run per segment, in the segments' order: the id array that
// `id_array_of(segment)` (a SegmentReader id-array reader) answers, read in
// place. The first failure is returned.
template <class IdArrayOf>
Result<std::vector<IdRun>> segment_id_runs(std::span<const std::shared_ptr<const SegmentReader>> segments,
                                           IdArrayOf&& id_array_of) {
  std::vector<IdRun> runs;
  runs.reserve(segments.size());
  for (const auto& segment : segments) {
    QM_ASSIGN_OR_RETURN(std::string_view array, id_array_of(*segment));
    runs.push_back(IdRun::of_bytes(array));
  }
  return runs;
}

// Keeps, in order, the ids of an ascending list that a filter lets through
// (confirmation against current versions, prune policies); may fail.
using IdFilter = absl::FunctionRef<Result<std::vector<uint64_t>>(std::vector<uint64_t>)>;

// A page that is filtered after the merge: the page that merging every
// candidate after the cursor without a limit, keeping those `keep` lets
// through and cutting at the limit gives. next_cursor is present only when
// kept ids remain past the cut, so such a page is always full unless the
// matches ran out. `keep` sees the candidates in ascending chunks (more than
// one call per page is possible) and must judge each id alone, the same in
// every chunk. A failure of `keep` is returned as is.
Result<IdPage> filtered_id_page(std::vector<uint64_t> memtable_ids, std::span<const IdRun> segment_runs,
                                const DeletedIds& deleted, const PageRequest& request, IdFilter keep);

}  // namespace quillmere
