// Memtable: every node and edge write since the last flush, the deletions, and
// the indexes that reads need (by id, (type id, key), (from, to, type id),
// type, property value, (type id, updated_at) and adjacency), so that the same
// questions can be asked of it as of a segment.
//
// It changes only through apply(), one logged operation at a time. Hash
// containers iterate in an arbitrary order that differs between processes;
// only timestamp_index() is ordered. Callers must not rely on any other order.
//
// Pointers and references handed out (records, index containers) stay valid
// until the next apply(), move or destruction of the memtable.
//
// Thread-safety: not synchronised. Only the thread holding the engine mutex may
// call it; const methods may run concurrently with each other only. The bulk
// path of apply_batch() runs helper threads of its own, joined before it
// returns.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "dense_id_set.h"
#include "props.h"
#include "records.h"

namespace quillmere {

// Key of the edge triple index.
struct EdgeTriple {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;

  bool operator==(const EdgeTriple&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const EdgeTriple& t) {
    return H::combine(std::move(h), t.from_id, t.to_id, t.type_id);
  }
};

// Key of the property index: (type id, fnv1a64 of the name, value_hash of the
// value). Distinct (name, value) pairs may collide; lookups confirm.
struct PropIndexKey {
  uint32_t type_id = 0;
  uint64_t name_hash = 0;
  uint64_t value_hash = 0;

  bool operator==(const PropIndexKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const PropIndexKey& k) {
    return H::combine(std::move(h), k.type_id, k.name_hash, k.value_hash);
  }
};

// Element of the time index, ordered by type id, then updated_at (signed),
// then node id.
struct TimeKey {
  uint32_t type_id = 0;
  int64_t updated_at = 0;
  uint64_t node_id = 0;

  auto operator<=>(const TimeKey&) const = default;
};

// Transparent hash and equality for std::string keys, so that lookups by
// std::string_view do not allocate. Hashes through absl::string_view: with
// this abseil build std::string_view would fall back to std::hash, an
// out-of-line call several times the cost for short keys.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
  }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// One node's adjacency list: edge id to the NeighborEntry of that edge as seen
// from the node. Reads like a map (iteration yields (edge id, entry) slots, so
// `for (const auto& [edge_id, entry] : list)` works), in arbitrary order.
// Short lists are scanned; a list that grows past INDEX_THRESHOLD entries keeps
// a hash index from edge id to position, so every operation stays O(1)
// expected for hub nodes too. The first entry is stored inline.
class AdjacencyList {
 public:
  // One entry. It binds as an (edge id, entry) pair, but holds the edge id
  // once, in the entry: the lists take two slots an edge.
  struct Slot {
    NeighborEntry entry;

    template <size_t I>
    const auto& get() const {
      if constexpr (I == 0) {
        return entry.edge_id;
      } else {
        return entry;
      }
    }
  };
  using value_type = Slot;
  using const_iterator = const Slot*;
  using iterator = const_iterator;

  static constexpr size_t INDEX_THRESHOLD = 16;

  AdjacencyList() = default;
  AdjacencyList(AdjacencyList&&) noexcept = default;
  AdjacencyList& operator=(AdjacencyList&&) noexcept = default;
  AdjacencyList(const AdjacencyList&) = delete;
  AdjacencyList& operator=(const AdjacencyList&) = delete;
  ~AdjacencyList() = default;

  const_iterator begin() const { return slots_.data(); }
  const_iterator end() const { return slots_.data() + slots_.size(); }
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  const_iterator find(uint64_t edge_id) const;
  bool contains(uint64_t edge_id) const { return find(edge_id) != end(); }

  // Stores `entry` under entry.edge_id, replacing an entry already there in
  // place. Returns true when the edge id was new.
  bool put(const NeighborEntry& entry);
  // Appends `entry`, whose edge id the caller knows is not in the list.
  void add_new(const NeighborEntry& entry);
  // Returns true when the edge id was present.
  bool erase(uint64_t edge_id);
  // A hint only: starts fetching the memory the next add_new() writes to.
  void prefetch_append() const {
    if (slots_.size() < slots_.capacity()) __builtin_prefetch(slots_.data() + slots_.size(), 1);
  }

 private:
  void build_index();

  absl::InlinedVector<Slot, 1> slots_;
  // Edge id to position in slots_; present only above INDEX_THRESHOLD.
  std::unique_ptr<absl::flat_hash_map<uint64_t, uint32_t>> index_;
};

// The memtable's hash tables use the default allocator. Their blocks are not
// advised for transparent huge pages: with the kernel's default "madvise"
// defrag policy a fault in an advised region compacts memory synchronously,
// and loads measured 1.3-1.6x slower with the advice than the TLB misses it
// saves.
template <class K, class V, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>>
using TableMap = absl::flat_hash_map<K, V, Hash, Eq>;
// Node records are large (key, properties and times): a table that keeps
// them apart from its slots grows by moving pointers rather than records,
// and the records' memory is touched once, not again at every doubling.
// Edge records stay flat: the flush walks edges in table order, and a
// pointer per edge made that walk and the freeing dearer than the growth
// it saved.
template <class K, class V>
using RecordTable = absl::node_hash_map<K, V>;

// The ids filed under one property-index key. Most (name, value) pairs of a
// memtable belong to a single node (names, sizes, timestamps), so one id is
// held inline and a DenseIdSet is made only when a second id arrives:
// loading nodes with distinct values then costs no allocation per property.
// Iteration is in arbitrary order.
class PropIdSet {
 public:
  using Set = DenseIdSet;

  class const_iterator : public IdIteratorBase<const_iterator> {
   public:
    using IdIteratorBase::operator++;

    const_iterator() = default;
    uint64_t operator*() const { return inline_ != nullptr ? *inline_ : *it_; }
    const_iterator& operator++() {
      if (inline_ != nullptr) {
        inline_ = nullptr;
      } else {
        ++it_;
      }
      return *this;
    }
    bool operator==(const const_iterator& other) const {
      if (in_set_ != other.in_set_) return false;
      return in_set_ ? it_ == other.it_ : inline_ == other.inline_;
    }

   private:
    friend class PropIdSet;
    explicit const_iterator(const uint64_t* id) : inline_(id) {}
    explicit const_iterator(Set::const_iterator it) : it_(it), in_set_(true) {}

    const uint64_t* inline_ = nullptr;  // the inline id until passed; null at the end
    Set::const_iterator it_{};          // meaningful only in_set_
    bool in_set_ = false;
  };
  using iterator = const_iterator;

  PropIdSet() = default;
  PropIdSet(PropIdSet&&) noexcept = default;
  PropIdSet& operator=(PropIdSet&&) noexcept = default;

  // True when `id` was not in the set.
  bool insert(uint64_t id);
  // True when `id` was in the set.
  bool erase(uint64_t id);
  bool contains(uint64_t id) const { return many_ ? many_->contains(id) : (has_one_ && one_ == id); }
  size_t size() const { return many_ ? many_->size() : (has_one_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  // Starts fetching the slot `id` would take; an inline id needs none.
  void prefetch(uint64_t id) const {
    if (many_) many_->prefetch(id);
  }
  const_iterator begin() const;
  const_iterator end() const;

 private:
  // Once made, many_ holds every id and the inline slot is unused.
  std::unique_ptr<Set> many_;
  uint64_t one_ = 0;
  bool has_one_ = false;
};

// Whether the memtable keeps the hash of a node's property value: a String or
// Bytes of at least KEPT_HASH_MIN_BYTES, or an Array or Map of at least
// KEPT_HASH_MIN_ITEMS items (each encodes to 5 bytes or more). Shorter values
// hash in about the time a lookup of a kept hash takes.
constexpr size_t KEPT_HASH_MIN_BYTES = 512;
constexpr size_t KEPT_HASH_MIN_ITEMS = 64;
bool value_hash_worth_keeping(const PropValue& value);

// The property-index key of one (name, value) pair of a node of `type_id`.
// Throws BrokenInvariant for a value nested too deep to encode.
PropIndexKey prop_index_key(uint32_t type_id, std::string_view name, const PropValue& value);

class Memtable {
 public:
  // Property-index keys of a node's properties, sorted (names are unique, but
  // two names may still hash alike, so keys may repeat). Nodes carry few
  // properties, so the keys usually stay inline.
  using PropKeys = absl::InlinedVector<PropIndexKey, 8>;
  using IdSet = DenseIdSet;
  using NodeMap = RecordTable<uint64_t, NodeRecord>;
  using EdgeMap = TableMap<uint64_t, EdgeRecord>;
  // Id to deletion time (ms).
  using DeletionMap = TableMap<uint64_t, int64_t>;
  // Key to node id; find() accepts std::string_view without allocating.
  using KeyMap = TableMap<std::string, uint64_t, KeyHash, KeyEq>;
  using KeyIndex = absl::flat_hash_map<uint32_t, KeyMap>;
  using EdgeTripleIndex = TableMap<EdgeTriple, uint64_t>;
  using AdjacencyList = quillmere::AdjacencyList;
  using Adjacency = TableMap<uint64_t, AdjacencyList>;
  using TypeIndex = absl::flat_hash_map<uint32_t, IdSet>;
  using PropIndex = TableMap<PropIndexKey, PropIdSet>;
  using TimestampIndex = absl::btree_set<TimeKey>;

  // What the size estimate charges for one record. A function of the record
  // alone, so that a replacement or deletion takes off what its upsert added.
  static uint64_t node_cost(const NodeRecord& node);
  static uint64_t edge_cost(const EdgeRecord& edge);
  // A property costs PROP_BYTES, or its encoded size (name and value) when
  // that is larger: large values then count toward the flush threshold and
  // the hard cap as they fill memory and the log.
  static uint64_t prop_cost(const PropEntry& entry);
  static uint64_t props_cost(const Props& props);
  // The adjacency entry of `edge` in the list of its other end: it names
  // `far_node_id`.
  static NeighborEntry entry_toward(const EdgeRecord& edge, uint64_t far_node_id);
  // A node's property-index keys, sorted. Throws BrokenInvariant for a value
  // too deep to encode.
  static void fill_sorted_prop_keys(uint32_t type_id, const Props& props, PropKeys& keys);

  // A batch of at least this many upserts of new records (all of nodes or all
  // of edges, ids ascending above every id applied so far) is applied by the
  // bulk path, each container on a thread of its own, with the same result.
  static constexpr size_t PARALLEL_APPLY_MIN_OPS = 4096;

  // Bytes the size estimate charges per element; PROP_BYTES is the least a
  // property costs (prop_cost).
  static constexpr uint64_t NODE_BASE_BYTES = 120;
  static constexpr uint64_t EDGE_BASE_BYTES = 100;
  static constexpr uint64_t PROP_BYTES = 80;
  static constexpr uint64_t DELETION_BYTES = 16;
  static constexpr uint64_t ADJACENCY_ENTRY_BYTES = 48;
  static constexpr uint64_t TYPE_INDEX_ID_BYTES = 16;
  static constexpr uint64_t PROP_INDEX_KEY_BYTES = 40;
  static constexpr uint64_t PROP_INDEX_ID_BYTES = 16;
  static constexpr uint64_t TIMESTAMP_ENTRY_BYTES = 48;

  Memtable() = default;
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;
  // A moved-from memtable is empty and usable.
  Memtable(Memtable&& other) noexcept;
  Memtable& operator=(Memtable&& other) noexcept;
  ~Memtable() { free_record_props(); }

  // Applies one already logged operation. Cannot fail. With QM_DEBUG_CHECKS
  // defined, verifies the running size estimate against a full walk and throws
  // BrokenInvariant on a mismatch.
  void apply(const WalOp& op);
  void apply(WalOp&& op);
  // Applies the operations in order, as apply() one by one would, while
  // fetching the memory the next operations touch ahead of time (the WAL
  // replay and logged batches). The moving form consumes `ops`, and takes a
  // bulk load's large batches by the bulk path (PARALLEL_APPLY_MIN_OPS).
  void apply_batch(std::span<const WalOp> ops);
  void apply_batch(std::vector<WalOp>&& ops);

  // The stored version, or nullptr when absent or deleted here. A caller that
  // must tell a deletion from an id never seen tests is_*_deleted().
  const NodeRecord* get_node(uint64_t id) const;
  const EdgeRecord* get_edge(uint64_t id) const;
  bool is_node_deleted(uint64_t id) const { return deleted_nodes_.contains(id); }
  bool is_edge_deleted(uint64_t id) const { return deleted_edges_.contains(id); }
  std::optional<int64_t> node_deletion_time(uint64_t id) const;
  std::optional<int64_t> edge_deletion_time(uint64_t id) const;

  // The value hashes of the properties of the node held under `id`, in the
  // order of its props, when they are kept; empty otherwise. They are kept
  // for a node with a value whose hash costs well above a lookup to compute
  // again (value_hash_worth_keeping), so that the flush takes them from here.
  // Valid until the next apply(), like the record.
  std::span<const uint64_t> kept_value_hashes(uint64_t id) const;

  // The raw index entries (possibly naming a deleted or absent id).
  std::optional<uint64_t> node_id_by_key(uint32_t type_id, std::string_view key) const;
  std::optional<uint64_t> edge_id_by_triple(uint64_t from_id, uint64_t to_id, uint32_t type_id) const;
  // The node the key index names, when it is held in nodes() and not deleted;
  // otherwise nullptr (the segments decide).
  const NodeRecord* get_node_by_key(uint32_t type_id, std::string_view key) const;
  // Likewise for the edge triple index: the edge it names (the last one
  // upserted with the triple), when held in edges() with that triple.
  const EdgeRecord* get_edge_by_triple(uint64_t from_id, uint64_t to_id, uint32_t type_id) const;
  // For a triple whose index entry names no edge held here: appends the ids
  // of the edges held here with it all the same. The entry is dropped when
  // the edge it names is deleted or rewritten with another triple, even
  // while other edges with the triple stay (the deletion of any other edge
  // leaves it); such triples are remembered until the memtable is emptied,
  // and only for them is anything walked: the adjacency list of `from_id`
  // (of `to_id` when a node deletion dropped that list, every edge when it
  // dropped both). Any other triple costs one probe of a set that is empty
  // until an entry is dropped.
  void append_unnamed_edge_ids(uint64_t from_id, uint64_t to_id, uint32_t type_id, std::vector<uint64_t>& out) const;

  // Ids listed under a type, in the set's arbitrary order; empty for an
  // unknown type. The *_set forms avoid the copy (nullptr for an unknown type).
  std::vector<uint64_t> node_ids_by_type(uint32_t type_id) const;
  std::vector<uint64_t> edge_ids_by_type(uint32_t type_id) const;
  const IdSet* node_id_set_by_type(uint32_t type_id) const;
  const IdSet* edge_id_set_by_type(uint32_t type_id) const;

  // Ids of nodes of `type_id` whose property `name` (exact bytes) equals
  // `value` by PropValue equality; arbitrary order. `value_hash` must be
  // checked_value_hash(value), which a caller that also searches the
  // segments has computed already: a large value's hash costs more than the
  // rest of the lookup.
  std::vector<uint64_t> find_nodes_by_prop(uint32_t type_id, std::string_view name, const PropValue& value,
                                           uint64_t value_hash) const;
  // The same, hashing `value` itself. A value too deep to encode has no hash
  // and matches nothing.
  std::vector<uint64_t> find_nodes_by_prop(uint32_t type_id, std::string_view name,
                                           const PropValue& value) const;

  // Node ids of the time-index triples (type_id, from..to inclusive, any id),
  // sorted ascending. Empty when from > to. The index holds the current
  // version of each node only.
  std::vector<uint64_t> node_ids_by_time_range(uint32_t type_id, int64_t from, int64_t to) const;

  // Neighbour entries of a node: none when the node is deleted here; entries
  // whose far node is deleted here, or whose edge type fails the filter, are
  // left out. Both lists outgoing entries, then incoming ones, a self-loop
  // once. An absent filter passes every type; an empty one passes none.
  // Validity, segment deletions and prune policies are the caller's concern.
  std::vector<NeighborEntry> neighbors(uint64_t node_id, Direction direction,
                                       const std::optional<std::vector<uint32_t>>& type_filter =
                                           std::nullopt) const;
  // Appending form: `type_filter` nullptr means no filter.
  void append_neighbors(uint64_t node_id, Direction direction, const std::vector<uint32_t>* type_filter,
                        std::vector<NeighborEntry>& out) const;

  // The size estimate the flush thresholds compare against, kept as a running
  // counter: O(1).
  uint64_t estimated_bytes() const { return estimated_bytes_; }
  // The same estimate recomputed by walking every container.
  uint64_t estimated_bytes_full_walk() const;
  // Throws BrokenInvariant when the running estimate differs from the walk.
  void verify_estimate() const;

  // True when nodes, edges and both deletion maps are empty; a memtable that
  // holds only deletions is not empty.
  bool is_empty() const;

  // The twelve containers, read-only.
  const NodeMap& nodes() const { return nodes_; }
  const EdgeMap& edges() const { return edges_; }
  const DeletionMap& deleted_nodes() const { return deleted_nodes_; }
  const DeletionMap& deleted_edges() const { return deleted_edges_; }
  const KeyIndex& key_index() const { return key_index_; }
  const EdgeTripleIndex& edge_triple_index() const { return edge_triple_index_; }
  const Adjacency& adj_out() const { return adj_out_; }
  const Adjacency& adj_in() const { return adj_in_; }
  const TypeIndex& node_type_index() const { return node_type_index_; }
  const TypeIndex& edge_type_index() const { return edge_type_index_; }
  const PropIndex& prop_index() const { return prop_index_; }
  const TimestampIndex& timestamp_index() const { return timestamp_index_; }

 private:
  // With QM_DEBUG_CHECKS, the estimate is verified at least once per this many
  // elements walked per apply (amortised), and after every apply while small.
  static constexpr uint64_t DEBUG_CHECK_ELEMENTS_PER_APPLY = 256;

  // How many operations ahead apply_batch() prefetches.
  static constexpr size_t BATCH_PREFETCH_DISTANCE = 4;
  // Applies `ops` by the bulk path when they qualify (their records are moved
  // out) and returns true; otherwise returns false with nothing changed.
  bool apply_fresh_batch(std::vector<WalOp>& ops);
  void apply_fresh_edges(std::vector<WalOp>& ops);
  // False, with nothing changed, when a property value is too deep to hash.
  bool apply_fresh_nodes(std::vector<WalOp>& ops);
  // Raises the highest node or edge id seen to `id`.
  static void note_id(std::optional<uint64_t>& highest, uint64_t id) {
    if (!highest || id > *highest) highest = id;
  }

  void clear();
  // Frees every node's and edge's properties ahead of the containers, with
  // the memory fetched ahead of the walk (the record maps' own destructors
  // would wait for each record in turn).
  void free_record_props() noexcept;
  void after_apply();
  // `node_keys`: the node's property-index keys when already computed, else
  // nullptr.
  void apply_op(const WalOp& op, const PropKeys* node_keys);
  void apply_op(WalOp&& op, const PropKeys* node_keys);
  template <class ApplyOne>
  void apply_ahead(std::span<const WalOp> ops, ApplyOne&& apply_one);
  // Starts fetching what applying `op` touches. For a node upsert also fills
  // `node_keys` and returns true, unless a value is too deep to hash.
  bool prefetch_for(const WalOp& op, PropKeys& node_keys) const;
  // Starts fetching the slots a node upsert's id takes in the id sets of its
  // property keys (whose index slots should be cached by now).
  void prefetch_prop_sets(const WalOp& op, const PropKeys& node_keys) const;
  void prefetch_node_slots(const NodeRecord& node, std::span<const PropIndexKey> prop_keys) const;
  void upsert_node(NodeRecord&& node, const PropKeys* known_keys);
  // The property-index keys of `node`, a held record, from its kept value
  // hashes when there are any (then only the names are hashed), in props
  // order.
  void fill_held_prop_keys(const NodeRecord& node, PropKeys& keys) const;
  // Keeps the value hashes of `node`, the record now held under its id, when
  // one of its values is worth it, and drops those of the record it replaced.
  // `sorted_keys`: its property-index keys, sorted.
  void keep_value_hashes(const NodeRecord& node, std::span<const PropIndexKey> sorted_keys);
  // The same from keys in props order (the bulk path's).
  void keep_value_hashes_in_order(const NodeRecord& node, std::span<const PropIndexKey> keys);
  void upsert_edge(EdgeRecord&& edge);
  void delete_node(uint64_t id, int64_t timestamp);
  void delete_edge(uint64_t id, int64_t timestamp);

  // Each helper keeps estimated_bytes_ in step with the change it makes and
  // removes an inner map or set, and its key, once it becomes empty.
  void add_to_type_set(TypeIndex& index, uint32_t type_id, uint64_t id);
  void remove_from_type_set(TypeIndex& index, uint32_t type_id, uint64_t id);
  void add_to_prop_set(const PropIndexKey& key, uint64_t id);
  void remove_from_prop_set(const PropIndexKey& key, uint64_t id);
  // `is_new`: the edge was not in edges_, so no list holds it yet.
  void put_adjacency(AdjacencyList& list, const NeighborEntry& entry, bool is_new);
  void remove_adjacency(Adjacency& adjacency, uint64_t node_id, uint64_t edge_id);
  // True when the node had a list.
  bool remove_adjacency_list(Adjacency& adjacency, uint64_t node_id);
  void insert_time_key(const TimeKey& key);
  void erase_time_key(const TimeKey& key);
  // Drops the triple's entry when it names `edge_id`, and remembers the
  // triple for append_unnamed_edge_ids.
  void drop_triple_entry(const EdgeTriple& triple, uint64_t edge_id);
  void set_deletion(DeletionMap& deletions, uint64_t id, int64_t timestamp);
  void clear_deletion(DeletionMap& deletions, uint64_t id);

  NodeMap nodes_;
  EdgeMap edges_;
  DeletionMap deleted_nodes_;
  DeletionMap deleted_edges_;
  KeyIndex key_index_;
  EdgeTripleIndex edge_triple_index_;
  Adjacency adj_out_;
  Adjacency adj_in_;
  TypeIndex node_type_index_;
  TypeIndex edge_type_index_;
  PropIndex prop_index_;
  TimestampIndex timestamp_index_;
  // What append_unnamed_edge_ids needs to know, since the memtable was last
  // emptied: the triples whose entry was dropped (drop_triple_entry), and the
  // nodes whose adjacency lists a node deletion dropped (the edges of those
  // lists stay, unlisted there). Neither is charged to the size estimate:
  // each grows by at most one element per deletion, which deleted_edges_ or
  // deleted_nodes_ charges, or per change of a held edge's triple, which
  // the engine never makes (an edge keeps the triple it was created with).
  absl::flat_hash_set<EdgeTriple> orphaned_triples_;
  absl::flat_hash_set<uint64_t> listless_nodes_;
  // Node id to the value hashes of its held record, in props order, for the
  // nodes with a value worth keeping the hash of (kept_value_hashes). Not
  // charged to the size estimate: an entry takes well under a tenth of what
  // the value it spares rehashing is charged.
  TableMap<uint64_t, absl::InlinedVector<uint64_t, 2>> kept_value_hashes_;
  uint64_t estimated_bytes_ = 0;
  uint64_t applies_since_check_ = 0;
  // The highest node and edge ids any applied operation named (upsert or
  // deletion): a higher id is in no container.
  std::optional<uint64_t> highest_node_id_;
  std::optional<uint64_t> highest_edge_id_;
};

}  // namespace quillmere

// `const auto& [edge_id, entry] = slot` for AdjacencyList slots.
template <>
struct std::tuple_size<quillmere::AdjacencyList::Slot> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, quillmere::AdjacencyList::Slot> {
  using type = const uint64_t;
};
template <>
struct std::tuple_element<1, quillmere::AdjacencyList::Slot> {
  using type = const quillmere::NeighborEntry;
};
