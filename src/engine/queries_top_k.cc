// Top-k neighbours: the node's entries collected as the one-hop read does
// (but every entry tested against all deletions), the hidden neighbours
// dropped, each valid entry scored and offered to a bounded min-heap of k
// elements, and the heap's elements returned best first.

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/engine.h"
#include "engine/traversal.h"

namespace quillmere {

namespace {

constexpr double DECAY_HOUR_MS_F64 = 3600000.0;
// Heap room reserved up front; a larger k grows the heap as entries come.
constexpr uint64_t kHeapReserveMax = 1024;

// A key whose unsigned order is the numeric order of the scores: negative
// scores have every bit inverted, the others their sign bit set. So -0.0
// ranks just below +0.0, a positive NaN above +infinity and a negative NaN
// below -infinity; among scores of +0.0 and above the order is that of the
// raw bits.
uint64_t rank_key(double score) {
  const uint64_t bits = std::bit_cast<uint64_t>(score);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

double score_of(const NeighborEntry& entry, const TopKQuery& query, int64_t at) {
  switch (query.scoring) {
    case ScoringMode::Weight:
      return static_cast<double>(entry.weight);
    case ScoringMode::Recency:
      return static_cast<double>(entry.valid_from);
    case ScoringMode::Decay:
      break;
  }
  const double age = static_cast<double>(age_ms(at, entry.valid_from));
  return std::exp(age / DECAY_HOUR_MS_F64 * -static_cast<double>(query.decay_lambda)) *
         static_cast<double>(entry.weight);
}

struct Scored {
  uint64_t key;       // rank_key of the score
  uint64_t sequence;  // order of entry into the heap
  size_t entry;       // index into the collected entries
  double score;

  bool lower_than(const Scored& other) const {
    return key != other.key ? key < other.key : sequence < other.sequence;
  }
};

// A binary min-heap of at most `capacity` elements in an array. A full heap
// takes a new element only when its key beats the root's, so a tie with the
// current minimum never displaces it; the root leaves by moving its vacancy
// down to a leaf along the lower children and filling it with the last
// element.
class BoundedMinHeap {
 public:
  explicit BoundedMinHeap(uint64_t capacity) : capacity_(capacity) {
    slots_.reserve(static_cast<size_t>(std::min(capacity, kHeapReserveMax)));
  }

  // Offers an element; its sequence number is given here, only if it enters.
  void offer(uint64_t key, size_t entry, double score) {
    if (slots_.size() == capacity_) {
      if (key <= slots_.front().key) return;
      remove_root();
    }
    slots_.push_back(Scored{key, next_sequence_++, entry, score});
    sift_up(slots_.size() - 1);
  }

  std::vector<Scored>& slots() { return slots_; }

 private:
  void sift_up(size_t pos) {
    const Scored moving = slots_[pos];
    while (pos > 0) {
      const size_t parent = (pos - 1) / 2;
      if (!moving.lower_than(slots_[parent])) break;
      slots_[pos] = slots_[parent];
      pos = parent;
    }
    slots_[pos] = moving;
  }

  void remove_root() {
    const Scored last = slots_.back();
    slots_.pop_back();
    if (slots_.empty()) return;  // the root was the last element
    size_t hole = 0;
    const size_t n = slots_.size();
    for (size_t child = 1; child < n; child = 2 * hole + 1) {
      if (child + 1 < n && slots_[child + 1].lower_than(slots_[child])) ++child;
      slots_[hole] = slots_[child];
      hole = child;
    }
    slots_[hole] = last;
    sift_up(hole);
  }

  uint64_t capacity_;
  uint64_t next_sequence_ = 0;
  std::vector<Scored> slots_;
};

}  // namespace

Result<std::vector<NeighborEntry>> Engine::top_k_neighbors(uint64_t node_id, uint64_t k,
                                                           const TopKQuery& query) const {
  if (query.scoring == ScoringMode::Decay && !(std::isfinite(query.decay_lambda) && query.decay_lambda >= 0.0f)) {
    return fail(EngineError::invalid_operation("decay_lambda must be a finite non-negative number"));
  }
  if (k == 0) return std::vector<NeighborEntry>{};
  const Deletions deletions(memtable_, segment_deleted_nodes_, segment_deleted_edges_);
  const int64_t at = query.at_epoch ? *query.at_epoch : now_ms();
  const TypeFilter* type_filter = query.type_filter ? &*query.type_filter : nullptr;

  std::vector<NeighborEntry> entries;
  memtable_.append_neighbors(node_id, query.direction, type_filter, entries);
  std::erase_if(entries, [&](const NeighborEntry& e) { return deletions.drops(e); });
  const size_t from_memtable = entries.size();
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(entries.size());
  for (const NeighborEntry& e : entries) seen.insert(e.edge_id);
  for (const auto& segment : segments_) {
    QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> listed, segment->neighbors(node_id, query.direction, type_filter));
    for (const NeighborEntry& e : listed) {
      if (deletions.drops(e) || !seen.insert(e.edge_id).second) continue;
      entries.push_back(e);
    }
  }
  if (deletions.node_deleted(node_id)) QM_RETURN_IF_ERROR(settle_newest_versions(node_id, entries, from_memtable));
  QM_RETURN_IF_ERROR(drop_policy_hidden(entries));

  BoundedMinHeap heap(k);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!valid_at(entries[i], at)) continue;
    const double score = score_of(entries[i], query, at);
    heap.offer(rank_key(score), i, score);
  }

  std::vector<Scored>& best = heap.slots();
  std::stable_sort(best.begin(), best.end(), [](const Scored& a, const Scored& b) { return a.key > b.key; });
  std::vector<NeighborEntry> result;
  result.reserve(best.size());
  for (const Scored& s : best) {
    NeighborEntry entry = entries[s.entry];
    if (query.scoring == ScoringMode::Decay) entry.weight = static_cast<float>(s.score);
    result.push_back(entry);
  }
  return result;
}

}  // namespace quillmere
