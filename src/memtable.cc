#include "memtable.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "error.h"

namespace quillmere {

namespace {

using PropKeys = Memtable::PropKeys;

bool prop_key_less(const PropIndexKey& a, const PropIndexKey& b) {
  return std::tie(a.type_id, a.name_hash, a.value_hash) < std::tie(b.type_id, b.name_hash, b.value_hash);
}

bool contains_sorted(const PropKeys& keys, const PropIndexKey& key) {
  return std::binary_search(keys.begin(), keys.end(), key, prop_key_less);
}

bool type_passes(const std::vector<uint32_t>* filter, uint32_t type_id) {
  return filter == nullptr || std::find(filter->begin(), filter->end(), type_id) != filter->end();
}

// The largest MessagePack pieces of a property's encoding.
constexpr uint64_t kMaxTagBytes = 8;     // a one-entry map and the variant's name
constexpr uint64_t kMaxHeaderBytes = 5;  // a length header (str32, array32, map32)
constexpr uint64_t kMaxScalarBytes = 9;  // an integer or a float
constexpr uint64_t kMaxByteBytes = 2;    // one element of Bytes (above 127)

// At least the encoded size of `entry`, found without visiting its value's
// contents; nullopt for an array or a map, whose size only a walk finds.
std::optional<uint64_t> encoded_size_bound(const PropEntry& entry) {
  const uint64_t head = kMaxHeaderBytes + entry.name.size() + kMaxTagBytes;
  const PropVariant& value = entry.value.v;
  if (const auto* text = std::get_if<std::string>(&value)) return head + kMaxHeaderBytes + text->size();
  if (const auto* bytes = std::get_if<Bytes>(&value)) return head + kMaxHeaderBytes + kMaxByteBytes * bytes->size();
  if (std::holds_alternative<PropArray>(value) || std::holds_alternative<PropMap>(value)) return std::nullopt;
  return head + kMaxScalarBytes;
}

// Frees the properties of every record of `records` in the map's order. A
// record is fetched kRecordAhead steps ahead of the walk and its property
// array kPropsAhead steps ahead, by when the record itself should be cached:
// freed by the map's own destructor, each would cost a cache miss after the
// last. The records stay valid, with no properties.
template <class Map>
void free_props_ahead(Map& records) noexcept {
  constexpr size_t kRecordAhead = 8;
  constexpr size_t kPropsAhead = 4;
  auto record_ahead = records.begin();
  auto props_ahead = records.begin();
  for (size_t i = 0; i < kRecordAhead && record_ahead != records.end(); ++i, ++record_ahead) {
    __builtin_prefetch(&*record_ahead);
    if (i >= kRecordAhead - kPropsAhead) ++props_ahead;
  }
  for (auto& [id, record] : records) {
    if (record_ahead != records.end()) __builtin_prefetch(&*record_ahead++);
    if (props_ahead != records.end()) __builtin_prefetch((props_ahead++)->second.props.data());
    Props().swap(record.props);
  }
}

}  // namespace

// ---- AdjacencyList ----

AdjacencyList::const_iterator AdjacencyList::find(uint64_t edge_id) const {
  if (index_ != nullptr) {
    auto it = index_->find(edge_id);
    return it == index_->end() ? end() : begin() + it->second;
  }
  for (const Slot& slot : slots_) {
    if (slot.entry.edge_id == edge_id) return &slot;
  }
  return end();
}

bool AdjacencyList::put(const NeighborEntry& entry) {
  const_iterator found = find(entry.edge_id);
  if (found != end()) {
    slots_[static_cast<size_t>(found - begin())].entry = entry;
    return false;
  }
  add_new(entry);
  return true;
}

void AdjacencyList::add_new(const NeighborEntry& entry) {
  // Spilling from the inline slot straight to four saves a reallocation for
  // the many short lists.
  if (slots_.size() == slots_.capacity() && slots_.size() < 4) slots_.reserve(4);
  slots_.push_back(Slot{entry});
  if (index_ != nullptr) {
    index_->emplace(entry.edge_id, static_cast<uint32_t>(slots_.size() - 1));
  } else if (slots_.size() > INDEX_THRESHOLD) {
    build_index();
  }
}

bool AdjacencyList::erase(uint64_t edge_id) {
  const_iterator found = find(edge_id);
  if (found == end()) return false;
  const size_t pos = static_cast<size_t>(found - begin());
  const size_t last = slots_.size() - 1;
  if (pos != last) {
    slots_[pos] = slots_[last];
    if (index_ != nullptr) (*index_)[slots_[pos].entry.edge_id] = static_cast<uint32_t>(pos);
  }
  slots_.pop_back();
  if (index_ != nullptr) {
    index_->erase(edge_id);
    if (slots_.size() <= INDEX_THRESHOLD / 2) index_.reset();
  }
  return true;
}

void AdjacencyList::build_index() {
  index_ = std::make_unique<absl::flat_hash_map<uint64_t, uint32_t>>();
  index_->reserve(slots_.size() * 2);
  for (size_t i = 0; i < slots_.size(); ++i) index_->emplace(slots_[i].entry.edge_id, static_cast<uint32_t>(i));
}

bool value_hash_worth_keeping(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::String: return std::get<std::string>(value.v).size() >= KEPT_HASH_MIN_BYTES;
    case PropKind::Bytes: return std::get<Bytes>(value.v).size() >= KEPT_HASH_MIN_BYTES;
    case PropKind::Array: return std::get<PropArray>(value.v).size() >= KEPT_HASH_MIN_ITEMS;
    case PropKind::Map: return std::get<PropMap>(value.v).size() >= KEPT_HASH_MIN_ITEMS;
    default: return false;
  }
}

PropIndexKey prop_index_key(uint32_t type_id, std::string_view name, const PropValue& value) {
  return PropIndexKey{type_id, fnv1a64(name), value.value_hash()};
}

// Most properties are short scalars or strings, which the bound settles
// without a walk; only a larger or nested one is measured.
uint64_t Memtable::prop_cost(const PropEntry& entry) {
  const std::optional<uint64_t> bound = encoded_size_bound(entry);
  if (bound && *bound <= PROP_BYTES) return PROP_BYTES;
  return std::max(PROP_BYTES, encoded_entry_size(entry));
}

uint64_t Memtable::props_cost(const Props& props) {
  uint64_t total = 0;
  for (const PropEntry& entry : props) total += prop_cost(entry);
  return total;
}

uint64_t Memtable::node_cost(const NodeRecord& node) {
  return node.key.size() + props_cost(node.props) + NODE_BASE_BYTES;
}

uint64_t Memtable::edge_cost(const EdgeRecord& edge) { return props_cost(edge.props) + EDGE_BASE_BYTES; }

NeighborEntry Memtable::entry_toward(const EdgeRecord& edge, uint64_t far_node_id) {
  return NeighborEntry{far_node_id, edge.id, edge.type_id, edge.weight, edge.valid_from, edge.valid_to};
}

void Memtable::fill_sorted_prop_keys(uint32_t type_id, const Props& props, PropKeys& keys) {
  keys.clear();
  for (const PropEntry& entry : props) keys.push_back(prop_index_key(type_id, entry.name, entry.value));
  std::sort(keys.begin(), keys.end(), prop_key_less);
}

Memtable::Memtable(Memtable&& other) noexcept
    : nodes_(std::move(other.nodes_)),
      edges_(std::move(other.edges_)),
      deleted_nodes_(std::move(other.deleted_nodes_)),
      deleted_edges_(std::move(other.deleted_edges_)),
      key_index_(std::move(other.key_index_)),
      edge_triple_index_(std::move(other.edge_triple_index_)),
      adj_out_(std::move(other.adj_out_)),
      adj_in_(std::move(other.adj_in_)),
      node_type_index_(std::move(other.node_type_index_)),
      edge_type_index_(std::move(other.edge_type_index_)),
      prop_index_(std::move(other.prop_index_)),
      timestamp_index_(std::move(other.timestamp_index_)),
      orphaned_triples_(std::move(other.orphaned_triples_)),
      listless_nodes_(std::move(other.listless_nodes_)),
      kept_value_hashes_(std::move(other.kept_value_hashes_)),
      estimated_bytes_(std::exchange(other.estimated_bytes_, 0)),
      applies_since_check_(std::exchange(other.applies_since_check_, 0)),
      highest_node_id_(std::exchange(other.highest_node_id_, std::nullopt)),
      highest_edge_id_(std::exchange(other.highest_edge_id_, std::nullopt)) {
  other.clear();
}

Memtable& Memtable::operator=(Memtable&& other) noexcept {
  if (this == &other) return *this;
  free_record_props();
  nodes_ = std::move(other.nodes_);
  edges_ = std::move(other.edges_);
  deleted_nodes_ = std::move(other.deleted_nodes_);
  deleted_edges_ = std::move(other.deleted_edges_);
  key_index_ = std::move(other.key_index_);
  edge_triple_index_ = std::move(other.edge_triple_index_);
  adj_out_ = std::move(other.adj_out_);
  adj_in_ = std::move(other.adj_in_);
  node_type_index_ = std::move(other.node_type_index_);
  edge_type_index_ = std::move(other.edge_type_index_);
  prop_index_ = std::move(other.prop_index_);
  timestamp_index_ = std::move(other.timestamp_index_);
  orphaned_triples_ = std::move(other.orphaned_triples_);
  listless_nodes_ = std::move(other.listless_nodes_);
  kept_value_hashes_ = std::move(other.kept_value_hashes_);
  estimated_bytes_ = std::exchange(other.estimated_bytes_, 0);
  applies_since_check_ = std::exchange(other.applies_since_check_, 0);
  highest_node_id_ = std::exchange(other.highest_node_id_, std::nullopt);
  highest_edge_id_ = std::exchange(other.highest_edge_id_, std::nullopt);
  other.clear();
  return *this;
}

void Memtable::free_record_props() noexcept {
  free_props_ahead(nodes_);
  free_props_ahead(edges_);
}

void Memtable::clear() {
  nodes_.clear();
  edges_.clear();
  deleted_nodes_.clear();
  deleted_edges_.clear();
  key_index_.clear();
  edge_triple_index_.clear();
  adj_out_.clear();
  adj_in_.clear();
  node_type_index_.clear();
  edge_type_index_.clear();
  prop_index_.clear();
  timestamp_index_.clear();
  orphaned_triples_.clear();
  listless_nodes_.clear();
  kept_value_hashes_.clear();
  estimated_bytes_ = 0;
  applies_since_check_ = 0;
  highest_node_id_.reset();
  highest_edge_id_.reset();
}

// ---- apply ----

void Memtable::apply(const WalOp& op) { apply_op(op, nullptr); }

void Memtable::apply(WalOp&& op) { apply_op(std::move(op), nullptr); }

void Memtable::apply_op(const WalOp& op, const PropKeys* node_keys) {
  switch (op.index()) {
    case 0: upsert_node(NodeRecord(std::get<UpsertNodeOp>(op).node), node_keys); break;
    case 1: upsert_edge(EdgeRecord(std::get<UpsertEdgeOp>(op).edge)); break;
    case 2: delete_node(std::get<DeleteNodeOp>(op).id, std::get<DeleteNodeOp>(op).timestamp); break;
    case 3: delete_edge(std::get<DeleteEdgeOp>(op).id, std::get<DeleteEdgeOp>(op).timestamp); break;
    default: throw BrokenInvariant("memtable: valueless WalOp");
  }
  after_apply();
}

void Memtable::apply_op(WalOp&& op, const PropKeys* node_keys) {
  switch (op.index()) {
    case 0: upsert_node(std::move(std::get<UpsertNodeOp>(op).node), node_keys); break;
    case 1: upsert_edge(std::move(std::get<UpsertEdgeOp>(op).edge)); break;
    case 2: delete_node(std::get<DeleteNodeOp>(op).id, std::get<DeleteNodeOp>(op).timestamp); break;
    case 3: delete_edge(std::get<DeleteEdgeOp>(op).id, std::get<DeleteEdgeOp>(op).timestamp); break;
    default: throw BrokenInvariant("memtable: valueless WalOp");
  }
  after_apply();
}

// Operation i's property keys are computed by its prefetch, BATCH_PREFETCH_
// DISTANCE operations early, and kept in slot i % slots until it is applied:
// the keys are hashed once and the index slots they name arrive in time.
template <class ApplyOne>
void Memtable::apply_ahead(std::span<const WalOp> ops, ApplyOne&& apply_one) {
  constexpr size_t slots = BATCH_PREFETCH_DISTANCE + 1;
  std::array<PropKeys, slots> keys;
  std::array<bool, slots> known{};
  const size_t n = ops.size();
  for (size_t i = 0; i < std::min(BATCH_PREFETCH_DISTANCE, n); ++i) known[i] = prefetch_for(ops[i], keys[i]);
  for (size_t i = 0; i < n; ++i) {
    const size_t ahead = i + BATCH_PREFETCH_DISTANCE;
    if (ahead < n) known[ahead % slots] = prefetch_for(ops[ahead], keys[ahead % slots]);
    // Half way, the property-index slots have arrived: the id sets they
    // hold can be fetched in turn.
    const size_t half = i + BATCH_PREFETCH_DISTANCE / 2;
    if (half < n && known[half % slots]) prefetch_prop_sets(ops[half], keys[half % slots]);
    apply_one(i, known[i % slots] ? &keys[i % slots] : nullptr);
  }
}

void Memtable::apply_batch(std::span<const WalOp> ops) {
  apply_ahead(ops, [&](size_t i, const PropKeys* node_keys) { apply_op(ops[i], node_keys); });
}

void Memtable::apply_batch(std::vector<WalOp>&& ops) {
  if (apply_fresh_batch(ops)) {
    ops.clear();
    return;
  }
  apply_ahead(ops, [&](size_t i, const PropKeys* node_keys) { apply_op(std::move(ops[i]), node_keys); });
  ops.clear();
}

// Only hints: touches no state, so a later change of the containers by the
// operations in between does no harm. A node's property keys are stable
// too: they depend on its type and properties alone.
bool Memtable::prefetch_for(const WalOp& op, PropKeys& node_keys) const {
  if (const auto* e = std::get_if<UpsertEdgeOp>(&op)) {
    edges_.prefetch(e->edge.id);
    edge_triple_index_.prefetch(EdgeTriple{e->edge.from_id, e->edge.to_id, e->edge.type_id});
    adj_out_.prefetch(e->edge.from_id);
    adj_in_.prefetch(e->edge.to_id);
    if (auto ids = edge_type_index_.find(e->edge.type_id); ids != edge_type_index_.end()) {
      ids->second.prefetch(e->edge.id);
    }
  } else if (const auto* n = std::get_if<UpsertNodeOp>(&op)) {
    nodes_.prefetch(n->node.id);
    if (auto keys = key_index_.find(n->node.type_id); keys != key_index_.end()) {
      keys->second.prefetch(std::string_view(n->node.key));
    }
    if (auto ids = node_type_index_.find(n->node.type_id); ids != node_type_index_.end()) {
      ids->second.prefetch(n->node.id);
    }
    try {
      fill_sorted_prop_keys(n->node.type_id, n->node.props, node_keys);
    } catch (const BrokenInvariant&) {
      return false;  // the apply computes them again and throws in its turn
    }
    for (const PropIndexKey& key : node_keys) prop_index_.prefetch(key);
    return true;
  } else if (const auto* dn = std::get_if<DeleteNodeOp>(&op)) {
    nodes_.prefetch(dn->id);
    adj_out_.prefetch(dn->id);
    adj_in_.prefetch(dn->id);
  } else if (const auto* de = std::get_if<DeleteEdgeOp>(&op)) {
    edges_.prefetch(de->id);
  }
  return false;
}

void Memtable::prefetch_prop_sets(const WalOp& op, const PropKeys& node_keys) const {
  const uint64_t id = std::get<UpsertNodeOp>(op).node.id;
  for (const PropIndexKey& key : node_keys) {
    if (auto ids = prop_index_.find(key); ids != prop_index_.end()) ids->second.prefetch(id);
  }
}

void Memtable::after_apply() {
#ifdef QM_DEBUG_CHECKS
  // A full walk after every apply would make debug runs quadratic; checking
  // once every (elements / DEBUG_CHECK_ELEMENTS_PER_APPLY) applies keeps the
  // amortised cost per apply constant while small memtables (every test
  // fixture) are checked after each apply.
  ++applies_since_check_;
  const uint64_t elements = nodes_.size() + edges_.size() + deleted_nodes_.size() + deleted_edges_.size();
  if (applies_since_check_ * DEBUG_CHECK_ELEMENTS_PER_APPLY >= elements) {
    applies_since_check_ = 0;
    verify_estimate();
  }
#endif
}

void Memtable::verify_estimate() const {
  const uint64_t walked = estimated_bytes_full_walk();
  if (walked != estimated_bytes_) {
    throw BrokenInvariant("memtable size estimate drifted: running " + std::to_string(estimated_bytes_) +
                          ", walked " + std::to_string(walked));
  }
}

// ---- index helpers ----

void Memtable::add_to_type_set(TypeIndex& index, uint32_t type_id, uint64_t id) {
  if (index[type_id].insert(id)) estimated_bytes_ += TYPE_INDEX_ID_BYTES;
}

void Memtable::remove_from_type_set(TypeIndex& index, uint32_t type_id, uint64_t id) {
  auto it = index.find(type_id);
  if (it == index.end() || !it->second.erase(id)) return;
  estimated_bytes_ -= TYPE_INDEX_ID_BYTES;
  if (it->second.empty()) index.erase(it);
}

bool PropIdSet::insert(uint64_t id) {
  if (many_) return many_->insert(id);
  if (!has_one_) {
    one_ = id;
    has_one_ = true;
    return true;
  }
  if (one_ == id) return false;
  many_ = std::make_unique<Set>();
  many_->insert(one_);
  many_->insert(id);
  has_one_ = false;
  return true;
}

bool PropIdSet::erase(uint64_t id) {
  if (many_) return many_->erase(id);
  if (!has_one_ || one_ != id) return false;
  has_one_ = false;
  return true;
}

PropIdSet::const_iterator PropIdSet::begin() const {
  if (many_) return const_iterator(many_->begin());
  return has_one_ ? const_iterator(&one_) : const_iterator();
}

PropIdSet::const_iterator PropIdSet::end() const {
  return many_ ? const_iterator(many_->end()) : const_iterator();
}

void Memtable::add_to_prop_set(const PropIndexKey& key, uint64_t id) {
  auto [it, created] = prop_index_.try_emplace(key);
  if (created) estimated_bytes_ += PROP_INDEX_KEY_BYTES;
  if (it->second.insert(id)) estimated_bytes_ += PROP_INDEX_ID_BYTES;
}

void Memtable::remove_from_prop_set(const PropIndexKey& key, uint64_t id) {
  auto it = prop_index_.find(key);
  if (it == prop_index_.end() || !it->second.erase(id)) return;
  estimated_bytes_ -= PROP_INDEX_ID_BYTES;
  if (it->second.empty()) {
    prop_index_.erase(it);
    estimated_bytes_ -= PROP_INDEX_KEY_BYTES;
  }
}

// An adjacency entry exists only for an edge held in edges_ (every removal
// of an edge or of its endpoints takes its entries along), so a new edge can
// be appended without searching the list.
void Memtable::put_adjacency(AdjacencyList& list, const NeighborEntry& entry, bool is_new) {
  if (is_new) {
#ifdef QM_DEBUG_CHECKS
    if (list.contains(entry.edge_id)) throw BrokenInvariant("memtable: adjacency entry of an unknown edge");
#endif
    list.add_new(entry);
    estimated_bytes_ += ADJACENCY_ENTRY_BYTES;
  } else if (list.put(entry)) {
    estimated_bytes_ += ADJACENCY_ENTRY_BYTES;
  }
}

void Memtable::remove_adjacency(Adjacency& adjacency, uint64_t node_id, uint64_t edge_id) {
  auto it = adjacency.find(node_id);
  if (it == adjacency.end() || it->second.erase(edge_id) == 0) return;
  estimated_bytes_ -= ADJACENCY_ENTRY_BYTES;
  if (it->second.empty()) adjacency.erase(it);
}

bool Memtable::remove_adjacency_list(Adjacency& adjacency, uint64_t node_id) {
  auto it = adjacency.find(node_id);
  if (it == adjacency.end()) return false;
  estimated_bytes_ -= ADJACENCY_ENTRY_BYTES * it->second.size();
  adjacency.erase(it);
  return true;
}

void Memtable::insert_time_key(const TimeKey& key) {
  // Writes arrive in time order, so a key usually goes after the last one:
  // the end hint then skips the descent from the root (a wrong hint costs
  // one comparison before the ordinary insert).
  const size_t before = timestamp_index_.size();
  timestamp_index_.insert(timestamp_index_.end(), key);
  if (timestamp_index_.size() != before) estimated_bytes_ += TIMESTAMP_ENTRY_BYTES;
}

void Memtable::erase_time_key(const TimeKey& key) {
  if (timestamp_index_.erase(key) != 0) estimated_bytes_ -= TIMESTAMP_ENTRY_BYTES;
}

// An entry that names another edge stays: that edge is held here with the
// triple and is still the last one upserted with it.
void Memtable::drop_triple_entry(const EdgeTriple& triple, uint64_t edge_id) {
  auto it = edge_triple_index_.find(triple);
  if (it == edge_triple_index_.end() || it->second != edge_id) return;
  edge_triple_index_.erase(it);
  orphaned_triples_.insert(triple);
}

void Memtable::set_deletion(DeletionMap& deletions, uint64_t id, int64_t timestamp) {
  if (deletions.insert_or_assign(id, timestamp).second) estimated_bytes_ += DELETION_BYTES;
}

void Memtable::clear_deletion(DeletionMap& deletions, uint64_t id) {
  if (!deletions.empty() && deletions.erase(id) != 0) estimated_bytes_ -= DELETION_BYTES;
}

// ---- the four operations ----

// The containers a node upsert touches are independent; starting every
// fetch at once overlaps their cache misses instead of paying them in turn.
// The key index is left out: the writer's identity lookup (or a batch's
// prefetch_for) has just brought its slot in.
void Memtable::prefetch_node_slots(const NodeRecord& node, std::span<const PropIndexKey> prop_keys) const {
  nodes_.prefetch(node.id);
  if (auto ids = node_type_index_.find(node.type_id); ids != node_type_index_.end()) ids->second.prefetch(node.id);
  for (const PropIndexKey& key : prop_keys) {
    if (auto ids = prop_index_.find(key); ids != prop_index_.end()) ids->second.prefetch(node.id);
  }
}

void Memtable::upsert_node(NodeRecord&& node, const PropKeys* known_keys) {
  const uint64_t id = node.id;
  note_id(highest_node_id_, id);
  // Hashed first: a value too deep to encode (never logged, so never applied
  // by the engine) throws before anything changes.
  PropKeys computed;
  if (known_keys == nullptr) fill_sorted_prop_keys(node.type_id, node.props, computed);
  const PropKeys& new_keys = known_keys != nullptr ? *known_keys : computed;
  // Keys known beforehand come from a batch's look-ahead, which has fetched
  // the slots already.
  if (known_keys == nullptr) prefetch_node_slots(node, new_keys);
  clear_deletion(deleted_nodes_, id);

  // One probe finds the old version or makes the slot the new one goes to.
  auto [slot, inserted] = nodes_.try_emplace(id);
  const NodeRecord* old = inserted ? nullptr : &slot->second;
  if (old != nullptr) {
    erase_time_key(TimeKey{old->type_id, old->updated_at, id});
    if (old->type_id != node.type_id) remove_from_type_set(node_type_index_, old->type_id, id);
  }

  KeyMap& keys = key_index_[node.type_id];
  if (auto [key_it, key_added] = keys.try_emplace<std::string_view>(std::string_view(node.key), id); !key_added) {
    key_it->second = id;
  }

  add_to_type_set(node_type_index_, node.type_id, id);

  // Only keys the new version no longer has are removed, so an unchanged
  // property costs no set churn.
  if (old != nullptr) {
    PropKeys old_keys;
    fill_held_prop_keys(*old, old_keys);
    for (const PropIndexKey& key : old_keys) {
      if (!contains_sorted(new_keys, key)) remove_from_prop_set(key, id);
    }
  }
  for (const PropIndexKey& key : new_keys) add_to_prop_set(key, id);

  insert_time_key(TimeKey{node.type_id, node.updated_at, id});

  estimated_bytes_ += node_cost(node);
  if (old != nullptr) estimated_bytes_ -= node_cost(*old);
  slot->second = std::move(node);
  keep_value_hashes(slot->second, new_keys);
}

void Memtable::fill_held_prop_keys(const NodeRecord& node, PropKeys& keys) const {
  keys.clear();
  const std::span<const uint64_t> kept = kept_value_hashes(node.id);
  // Kept hashes come one per property; any other count is not trusted.
  const bool use_kept = kept.size() == node.props.size();
  for (size_t i = 0; i < node.props.size(); ++i) {
    const PropEntry& entry = node.props[i];
    keys.push_back(use_kept ? PropIndexKey{node.type_id, fnv1a64(entry.name), kept[i]}
                            : prop_index_key(node.type_id, entry.name, entry.value));
  }
}

std::span<const uint64_t> Memtable::kept_value_hashes(uint64_t id) const {
  if (kept_value_hashes_.empty()) return {};
  auto it = kept_value_hashes_.find(id);
  if (it == kept_value_hashes_.end()) return {};
  return {it->second.data(), it->second.size()};
}

// Each property's key is found among the sorted keys by its name's hash; two
// names of the node hashing alike leave its hashes unkept.
void Memtable::keep_value_hashes(const NodeRecord& node, std::span<const PropIndexKey> sorted_keys) {
  const auto worth = [](const PropEntry& entry) { return value_hash_worth_keeping(entry.value); };
  if (std::none_of(node.props.begin(), node.props.end(), worth)) {
    if (!kept_value_hashes_.empty()) kept_value_hashes_.erase(node.id);
    return;
  }
  absl::InlinedVector<uint64_t, 2> hashes;
  hashes.reserve(node.props.size());
  for (const PropEntry& entry : node.props) {
    const PropIndexKey probe{node.type_id, fnv1a64(entry.name), 0};
    auto first = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), probe, prop_key_less);
    if (first == sorted_keys.end() || first->type_id != probe.type_id || first->name_hash != probe.name_hash ||
        (first + 1 != sorted_keys.end() && (first + 1)->type_id == probe.type_id &&
         (first + 1)->name_hash == probe.name_hash)) {
      kept_value_hashes_.erase(node.id);
      return;
    }
    hashes.push_back(first->value_hash);
  }
  kept_value_hashes_.insert_or_assign(node.id, std::move(hashes));
}

void Memtable::keep_value_hashes_in_order(const NodeRecord& node, std::span<const PropIndexKey> keys) {
  const auto worth = [](const PropEntry& entry) { return value_hash_worth_keeping(entry.value); };
  if (std::none_of(node.props.begin(), node.props.end(), worth)) return;
  absl::InlinedVector<uint64_t, 2> hashes;
  hashes.reserve(keys.size());
  for (const PropIndexKey& key : keys) hashes.push_back(key.value_hash);
  kept_value_hashes_.insert_or_assign(node.id, std::move(hashes));
}

void Memtable::upsert_edge(EdgeRecord&& edge) {
  const uint64_t id = edge.id;
  note_id(highest_edge_id_, id);
  const EdgeTriple triple{edge.from_id, edge.to_id, edge.type_id};
  // The containers below are independent; starting every fetch now overlaps
  // their cache misses instead of paying them one after another.
  edges_.prefetch(id);
  edge_triple_index_.prefetch(triple);
  adj_out_.prefetch(edge.from_id);
  adj_in_.prefetch(edge.to_id);
  auto type_set = edge_type_index_.find(edge.type_id);
  if (type_set != edge_type_index_.end()) type_set->second.prefetch(id);

  clear_deletion(deleted_edges_, id);

  auto [slot, inserted] = edges_.try_emplace(id);
  if (!inserted) {
    const EdgeRecord& old = slot->second;
    if (old.type_id != edge.type_id) remove_from_type_set(edge_type_index_, old.type_id, id);
    if (old.from_id != edge.from_id || old.to_id != edge.to_id) {
      remove_adjacency(adj_out_, old.from_id, id);
      remove_adjacency(adj_in_, old.to_id, id);
    }
    if (const EdgeTriple old_triple{old.from_id, old.to_id, old.type_id}; old_triple != triple) {
      drop_triple_entry(old_triple, id);
    }
    estimated_bytes_ -= edge_cost(old);
  }

  // Looked up after the removals above, which may erase a list; the list
  // storage is fetched while the other indexes are updated.
  AdjacencyList& out_list = adj_out_[edge.from_id];
  AdjacencyList& in_list = adj_in_[edge.to_id];
  out_list.prefetch_append();
  in_list.prefetch_append();
  edge_triple_index_.insert_or_assign(triple, id);
  add_to_type_set(edge_type_index_, edge.type_id, id);
  put_adjacency(out_list, entry_toward(edge, edge.to_id), inserted);
  put_adjacency(in_list, entry_toward(edge, edge.from_id), inserted);

  estimated_bytes_ += edge_cost(edge);
  slot->second = std::move(edge);
}

void Memtable::delete_node(uint64_t id, int64_t timestamp) {
  note_id(highest_node_id_, id);
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    const NodeRecord& old = it->second;
    erase_time_key(TimeKey{old.type_id, old.updated_at, id});
    remove_from_type_set(node_type_index_, old.type_id, id);
    if (auto keys = key_index_.find(old.type_id); keys != key_index_.end()) {
      keys->second.erase(std::string_view(old.key));
      if (keys->second.empty()) key_index_.erase(keys);
    }
    PropKeys old_keys;
    fill_held_prop_keys(old, old_keys);
    for (const PropIndexKey& key : old_keys) remove_from_prop_set(key, id);
    estimated_bytes_ -= node_cost(old);
    if (!kept_value_hashes_.empty()) kept_value_hashes_.erase(id);
    nodes_.erase(it);
  }
  // Edges of the dropped lists that the deletion leaves (the engine deletes
  // those valid at the time) are now listed under their other end only.
  const bool had_out = remove_adjacency_list(adj_out_, id);
  const bool had_in = remove_adjacency_list(adj_in_, id);
  if (had_out || had_in) listless_nodes_.insert(id);
  set_deletion(deleted_nodes_, id, timestamp);
}

void Memtable::delete_edge(uint64_t id, int64_t timestamp) {
  note_id(highest_edge_id_, id);
  if (auto it = edges_.find(id); it != edges_.end()) {
    const EdgeRecord& old = it->second;
    drop_triple_entry(EdgeTriple{old.from_id, old.to_id, old.type_id}, id);
    remove_from_type_set(edge_type_index_, old.type_id, id);
    remove_adjacency(adj_out_, old.from_id, id);
    remove_adjacency(adj_in_, old.to_id, id);
    estimated_bytes_ -= edge_cost(old);
    edges_.erase(it);
  }
  set_deletion(deleted_edges_, id, timestamp);
}

// ---- lookups ----

const NodeRecord* Memtable::get_node(uint64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const EdgeRecord* Memtable::get_edge(uint64_t id) const {
  auto it = edges_.find(id);
  return it == edges_.end() ? nullptr : &it->second;
}

std::optional<int64_t> Memtable::node_deletion_time(uint64_t id) const {
  auto it = deleted_nodes_.find(id);
  if (it == deleted_nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> Memtable::edge_deletion_time(uint64_t id) const {
  auto it = deleted_edges_.find(id);
  if (it == deleted_edges_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Memtable::node_id_by_key(uint32_t type_id, std::string_view key) const {
  auto keys = key_index_.find(type_id);
  if (keys == key_index_.end()) return std::nullopt;
  auto it = keys->second.find(key);
  if (it == keys->second.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Memtable::edge_id_by_triple(uint64_t from_id, uint64_t to_id, uint32_t type_id) const {
  auto it = edge_triple_index_.find(EdgeTriple{from_id, to_id, type_id});
  if (it == edge_triple_index_.end()) return std::nullopt;
  return it->second;
}

const NodeRecord* Memtable::get_node_by_key(uint32_t type_id, std::string_view key) const {
  const std::optional<uint64_t> id = node_id_by_key(type_id, key);
  if (!id || is_node_deleted(*id)) return nullptr;
  return get_node(*id);
}

const EdgeRecord* Memtable::get_edge_by_triple(uint64_t from_id, uint64_t to_id, uint32_t type_id) const {
  const std::optional<uint64_t> id = edge_id_by_triple(from_id, to_id, type_id);
  if (!id || is_edge_deleted(*id)) return nullptr;
  const EdgeRecord* edge = get_edge(*id);
  if (edge == nullptr || edge->from_id != from_id || edge->to_id != to_id || edge->type_id != type_id) return nullptr;
  return edge;
}

void Memtable::append_unnamed_edge_ids(uint64_t from_id, uint64_t to_id, uint32_t type_id,
                                       std::vector<uint64_t>& out) const {
  if (orphaned_triples_.empty() || !orphaned_triples_.contains(EdgeTriple{from_id, to_id, type_id})) return;
  // Every edge held here is in the lists of both its ends unless a node
  // deletion dropped one; the entries carry the current far end and type.
  auto walk = [&](const Adjacency& adjacency, uint64_t node_id, uint64_t far_id) {
    auto list = adjacency.find(node_id);
    if (list == adjacency.end()) return;
    for (const auto& [edge_id, entry] : list->second) {
      if (entry.node_id == far_id && entry.edge_type_id == type_id) out.push_back(edge_id);
    }
  };
  if (!listless_nodes_.contains(from_id)) {
    walk(adj_out_, from_id, to_id);
  } else if (!listless_nodes_.contains(to_id)) {
    walk(adj_in_, to_id, from_id);
  } else {
    for (const auto& [edge_id, edge] : edges_) {
      if (edge.from_id == from_id && edge.to_id == to_id && edge.type_id == type_id) out.push_back(edge_id);
    }
  }
}

const Memtable::IdSet* Memtable::node_id_set_by_type(uint32_t type_id) const {
  auto it = node_type_index_.find(type_id);
  return it == node_type_index_.end() ? nullptr : &it->second;
}

const Memtable::IdSet* Memtable::edge_id_set_by_type(uint32_t type_id) const {
  auto it = edge_type_index_.find(type_id);
  return it == edge_type_index_.end() ? nullptr : &it->second;
}

std::vector<uint64_t> Memtable::node_ids_by_type(uint32_t type_id) const {
  const IdSet* ids = node_id_set_by_type(type_id);
  return ids == nullptr ? std::vector<uint64_t>() : std::vector<uint64_t>(ids->begin(), ids->end());
}

std::vector<uint64_t> Memtable::edge_ids_by_type(uint32_t type_id) const {
  const IdSet* ids = edge_id_set_by_type(type_id);
  return ids == nullptr ? std::vector<uint64_t>() : std::vector<uint64_t>(ids->begin(), ids->end());
}

std::vector<uint64_t> Memtable::find_nodes_by_prop(uint32_t type_id, std::string_view name,
                                                   const PropValue& value) const {
  // Every stored value was encoded when it was logged, so a query value too
  // deep to encode cannot equal any of them.
  const Result<uint64_t> value_hash = checked_value_hash(value);
  if (!value_hash) return {};
  return find_nodes_by_prop(type_id, name, value, *value_hash);
}

std::vector<uint64_t> Memtable::find_nodes_by_prop(uint32_t type_id, std::string_view name, const PropValue& value,
                                                   uint64_t value_hash) const {
  std::vector<uint64_t> result;
  auto it = prop_index_.find(PropIndexKey{type_id, fnv1a64(name), value_hash});
  if (it == prop_index_.end()) return result;
  result.reserve(it->second.size());
  for (uint64_t id : it->second) {
    const NodeRecord* node = get_node(id);
    if (node == nullptr) continue;
    const PropValue* stored = props_find(node->props, name);
    if (stored != nullptr && stored->eq(value)) result.push_back(id);
  }
  return result;
}

std::vector<uint64_t> Memtable::node_ids_by_time_range(uint32_t type_id, int64_t from, int64_t to) const {
  std::vector<uint64_t> ids;
  if (from > to) return ids;
  for (auto it = timestamp_index_.lower_bound(TimeKey{type_id, from, 0});
       it != timestamp_index_.end() && it->type_id == type_id && it->updated_at <= to; ++it) {
    ids.push_back(it->node_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<NeighborEntry> Memtable::neighbors(uint64_t node_id, Direction direction,
                                               const std::optional<std::vector<uint32_t>>& type_filter) const {
  std::vector<NeighborEntry> out;
  append_neighbors(node_id, direction, type_filter ? &*type_filter : nullptr, out);
  return out;
}

void Memtable::append_neighbors(uint64_t node_id, Direction direction, const std::vector<uint32_t>* type_filter,
                                std::vector<NeighborEntry>& out) const {
  if (is_node_deleted(node_id)) return;
  auto passes = [&](const NeighborEntry& entry) {
    return type_passes(type_filter, entry.edge_type_id) && !is_node_deleted(entry.node_id);
  };
  const AdjacencyList* outgoing = nullptr;
  if (direction != Direction::Incoming) {
    if (auto it = adj_out_.find(node_id); it != adj_out_.end()) outgoing = &it->second;
  }
  if (outgoing != nullptr) {
    for (const auto& [edge_id, entry] : *outgoing) {
      if (passes(entry)) out.push_back(entry);
    }
  }
  if (direction == Direction::Outgoing) return;
  auto incoming = adj_in_.find(node_id);
  if (incoming == adj_in_.end()) return;
  for (const auto& [edge_id, entry] : incoming->second) {
    if (!passes(entry)) continue;
    // With Both, an edge already listed as outgoing (a self-loop) stays once.
    if (outgoing != nullptr) {
      auto earlier = outgoing->find(edge_id);
      if (earlier != outgoing->end() && passes(earlier->entry)) continue;
    }
    out.push_back(entry);
  }
}

// ---- size ----

uint64_t Memtable::estimated_bytes_full_walk() const {
  uint64_t total = 0;
  for (const auto& [id, node] : nodes_) total += node_cost(node);
  for (const auto& [id, edge] : edges_) total += edge_cost(edge);
  total += DELETION_BYTES * (deleted_nodes_.size() + deleted_edges_.size());
  for (const Adjacency* adjacency : {&adj_out_, &adj_in_}) {
    for (const auto& [id, list] : *adjacency) total += ADJACENCY_ENTRY_BYTES * list.size();
  }
  for (const TypeIndex* index : {&node_type_index_, &edge_type_index_}) {
    for (const auto& [type_id, ids] : *index) total += TYPE_INDEX_ID_BYTES * ids.size();
  }
  for (const auto& [key, ids] : prop_index_) total += PROP_INDEX_ID_BYTES * ids.size() + PROP_INDEX_KEY_BYTES;
  total += TIMESTAMP_ENTRY_BYTES * timestamp_index_.size();
  return total;
}

bool Memtable::is_empty() const {
  return nodes_.empty() && edges_.empty() && deleted_nodes_.empty() && deleted_edges_.empty();
}

}  // namespace quillmere
