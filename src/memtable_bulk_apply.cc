// The memtable's bulk path: a large batch of upserts of new records only, as
// a bulk load logs them. No container holds such a record yet, so each
// container can take the whole batch, in order, on a thread of its own, and
// the result is the one the one-by-one apply gives.
//
// What a container allocates per record (adjacency lists, node records) is
// allocated on the calling thread: the allocator keeps memory freed into
// another thread's arena at that arena's top, where trimming does not reach,
// so lists built elsewhere would stay resident after their flush.

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "concurrent_tasks.h"
#include "error.h"
#include "memtable.h"

namespace quillmere {

namespace {

// How many records ahead each container's walk fetches its slot.
constexpr size_t kAhead = 8;
// Parts of a batch whose property keys are hashed at once.
constexpr size_t kHashParts = 4;

const NodeRecord& record_of(const UpsertNodeOp& op) { return op.node; }
const EdgeRecord& record_of(const UpsertEdgeOp& op) { return op.edge; }

// True when every op is an `Op` upsert, their ids ascend strictly and the
// first is above `highest`: new records, none of which a container holds.
template <class Op>
bool all_fresh(std::span<const WalOp> ops, std::optional<uint64_t> highest) {
  for (const WalOp& op : ops) {
    const Op* upsert = std::get_if<Op>(&op);
    if (upsert == nullptr) return false;
    const uint64_t id = record_of(*upsert).id;
    if (highest && id <= *highest) return false;
    highest = id;
  }
  return true;
}

// Runs the tasks at once (the first on this thread) and returns the sum of
// their results: each counts what it adds to the size estimate.
uint64_t run_counting(const std::vector<std::function<uint64_t()>>& tasks) {
  std::vector<uint64_t> bytes(tasks.size(), 0);
  std::vector<std::function<Status()>> runs;
  for (size_t t = 0; t < tasks.size(); ++t) {
    runs.push_back([&, t]() -> Status {
      bytes[t] = tasks[t]();
      return {};
    });
  }
  (void)run_concurrently(runs);  // the tasks report no failure
  uint64_t total = 0;
  for (uint64_t b : bytes) total += b;
  return total;
}

// Runs body(begin, end) over `n` items cut into `parts` about equal ranges,
// at once.
template <class Body>
void run_in_parts(size_t n, size_t parts, Body&& body) {
  std::vector<std::function<Status()>> tasks;
  for (size_t p = 0; p < parts; ++p) {
    tasks.push_back([&, p]() -> Status {
      body(n * p / parts, n * (p + 1) / parts);
      return {};
    });
  }
  (void)run_concurrently(tasks);  // the bodies report no failure
}

// The property-index keys of every node of `ops`, those of node i at
// [first[i], first[i + 1]); nullopt when a value is too deep to hash.
struct BatchPropKeys {
  std::vector<PropIndexKey> keys;
  std::vector<size_t> first;

  std::span<const PropIndexKey> of(size_t i) const { return {keys.data() + first[i], first[i + 1] - first[i]}; }
};

std::optional<BatchPropKeys> batch_prop_keys(std::span<const WalOp> ops) {
  const size_t n = ops.size();
  BatchPropKeys result;
  result.first.resize(n + 1);
  for (size_t i = 0; i < n; ++i) {
    result.first[i + 1] = result.first[i] + std::get<UpsertNodeOp>(ops[i]).node.props.size();
  }
  result.keys.resize(result.first[n]);
  std::atomic<bool> too_deep = false;
  run_in_parts(n, kHashParts, [&](size_t begin, size_t end) {
    try {
      for (size_t i = begin; i < end; ++i) {
        const NodeRecord& node = std::get<UpsertNodeOp>(ops[i]).node;
        PropIndexKey* out = result.keys.data() + result.first[i];
        for (const PropEntry& entry : node.props) *out++ = prop_index_key(node.type_id, entry.name, entry.value);
      }
    } catch (const BrokenInvariant&) {
      too_deep = true;
    }
  });
  if (too_deep) return std::nullopt;
  return result;
}

}  // namespace

bool Memtable::apply_fresh_batch(std::vector<WalOp>& ops) {
  if (ops.size() < PARALLEL_APPLY_MIN_OPS) return false;
  if (all_fresh<UpsertEdgeOp>(ops, highest_edge_id_)) {
    apply_fresh_edges(ops);
    return true;
  }
  return all_fresh<UpsertNodeOp>(ops, highest_node_id_) && apply_fresh_nodes(ops);
}

void Memtable::apply_fresh_edges(std::vector<WalOp>& ops) {
  const size_t n = ops.size();
  auto edge = [&](size_t i) -> const EdgeRecord& { return std::get<UpsertEdgeOp>(ops[i]).edge; };
  auto ahead = [&](size_t i) { return std::min(i + kAhead, n - 1); };
  auto adjacency = [&] {
    for (size_t i = 0; i < n; ++i) {
      adj_out_.prefetch(edge(ahead(i)).from_id);
      adj_out_[edge(i).from_id].add_new(entry_toward(edge(i), edge(i).to_id));
    }
    for (size_t i = 0; i < n; ++i) {
      adj_in_.prefetch(edge(ahead(i)).to_id);
      adj_in_[edge(i).to_id].add_new(entry_toward(edge(i), edge(i).from_id));
    }
    return 2 * ADJACENCY_ENTRY_BYTES * n;
  };
  // Moves each record's properties out; the other tasks read only the fixed
  // fields, which a move leaves as they are.
  auto records = [&] {
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      edges_.prefetch(edge(ahead(i)).id);
      EdgeRecord& record = std::get<UpsertEdgeOp>(ops[i]).edge;
      const uint64_t id = record.id;
      bytes += edge_cost(record);
      edges_.try_emplace(id, std::move(record));
    }
    return bytes;
  };
  auto triples = [&] {
    for (size_t i = 0; i < n; ++i) {
      const EdgeRecord& next = edge(ahead(i));
      edge_triple_index_.prefetch(EdgeTriple{next.from_id, next.to_id, next.type_id});
      const EdgeRecord& e = edge(i);
      edge_triple_index_.insert_or_assign(EdgeTriple{e.from_id, e.to_id, e.type_id}, e.id);
    }
    return uint64_t{0};
  };
  auto types = [&] {
    uint64_t bytes = 0;
    IdSet* set = nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || edge(i).type_id != edge(i - 1).type_id) set = &edge_type_index_[edge(i).type_id];
      if (set->insert(edge(i).id)) bytes += TYPE_INDEX_ID_BYTES;
    }
    return bytes;
  };
  // Tables grown here, not by the tasks: no task allocates a table.
  edges_.reserve(edges_.size() + n);
  edge_triple_index_.reserve(edge_triple_index_.size() + n);
  highest_edge_id_ = edge(n - 1).id;
  estimated_bytes_ += run_counting({adjacency, records, triples, types});
#ifdef QM_DEBUG_CHECKS
  verify_estimate();
#endif
}

bool Memtable::apply_fresh_nodes(std::vector<WalOp>& ops) {
  const size_t n = ops.size();
  auto node = [&](size_t i) -> const NodeRecord& { return std::get<UpsertNodeOp>(ops[i]).node; };
  auto ahead = [&](size_t i) { return std::min(i + kAhead, n - 1); };
  // Hashed first, so that a value too deep to encode is found before
  // anything changes (the one-by-one apply then throws at its operation).
  const std::optional<BatchPropKeys> prop_keys = batch_prop_keys(ops);
  if (!prop_keys) return false;

  // Every task reads the records; they move into their slots once all are
  // done.
  std::vector<NodeRecord*> slots(n);
  auto records_types_and_times = [&] {
    uint64_t bytes = 0;
    IdSet* set = nullptr;
    for (size_t i = 0; i < n; ++i) {
      nodes_.prefetch(node(ahead(i)).id);
      slots[i] = &nodes_.try_emplace(node(i).id).first->second;
      bytes += node_cost(node(i));
      if (i == 0 || node(i).type_id != node(i - 1).type_id) set = &node_type_index_[node(i).type_id];
      if (set->insert(node(i).id)) bytes += TYPE_INDEX_ID_BYTES;
      const size_t before = timestamp_index_.size();
      timestamp_index_.insert(timestamp_index_.end(), TimeKey{node(i).type_id, node(i).updated_at, node(i).id});
      if (timestamp_index_.size() != before) bytes += TIMESTAMP_ENTRY_BYTES;
    }
    return bytes;
  };
  auto keys = [&] {
    KeyMap* map = nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || node(i).type_id != node(i - 1).type_id) map = &key_index_[node(i).type_id];
      const NodeRecord& next = node(ahead(i));
      if (next.type_id == node(i).type_id) map->prefetch(std::string_view(next.key));
      auto [it, added] = map->try_emplace<std::string_view>(std::string_view(node(i).key), node(i).id);
      if (!added) it->second = node(i).id;
    }
    return uint64_t{0};
  };
  auto props = [&] {
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      for (const PropIndexKey& key : prop_keys->of(ahead(i))) prop_index_.prefetch(key);
      for (const PropIndexKey& key : prop_keys->of(i)) {
        auto [it, created] = prop_index_.try_emplace(key);
        if (created) bytes += PROP_INDEX_KEY_BYTES;
        if (it->second.insert(node(i).id)) bytes += PROP_INDEX_ID_BYTES;
      }
    }
    return bytes;
  };
  nodes_.reserve(nodes_.size() + n);
  highest_node_id_ = node(n - 1).id;
  estimated_bytes_ += run_counting({[&] { return records_types_and_times() + keys(); }, props});
  run_in_parts(n, kHashParts, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) *slots[i] = std::move(std::get<UpsertNodeOp>(ops[i]).node);
  });
  for (size_t i = 0; i < n; ++i) keep_value_hashes_in_order(*slots[i], prop_keys->of(i));
#ifdef QM_DEBUG_CHECKS
  verify_estimate();
#endif
  return true;
}

}  // namespace quillmere
