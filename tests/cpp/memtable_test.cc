/*
 * Checks the Memtable against worked cases and against a plain ordered model of its algorithms.
 * Builders turn ids, types and props into records and WAL operations; each test applies operations
 * to a fresh memtable through apply or apply_batch, then reads it back through the lookups and the
 * exposed index containers. Nearly every test ends by requiring that the running size estimate
 * equals the full-walk estimate, so each change must keep the incremental accounting exact. The
 * model (std::map and std::set containers) is driven by seeded random and large-batch sequences,
 * and expect_same_state compares every container and both estimates with it after each step.
 */
#include "memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "support/neighbors.h"

namespace quillmere {
namespace {

using testing::sorted_edge_ids;

// ---- builders ----

NodeRecord node(uint64_t id, uint32_t type_id, std::string key, Props props = {}, int64_t updated_at = 100) {
  // Only id, type, key, props and updated_at vary; created_at is fixed at 50 and weight at 1.0, so
  // time-range tests steer results through updated_at alone, which defaults to 100.
  NodeRecord n;
  n.id = id;
  n.type_id = type_id;
  n.key = std::move(key);
  n.props = std::move(props);
  n.created_at = 50;
  n.updated_at = updated_at;
  n.weight = 1.0f;
  return n;
}

// Edges get created_at 50, updated_at 100 and valid_from 0; weight and valid_to are the only entry
// fields a test can vary besides ends and type, which is what re-upsert cases use to see in-place
// replacement.
EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t type_id, Props props = {}, float weight = 1.0f,
                int64_t valid_to = VALID_FOREVER) {
  EdgeRecord e;
  e.id = id;
  e.from_id = from;
  e.to_id = to;
  e.type_id = type_id;
  e.props = std::move(props);
  e.created_at = 50;
  e.updated_at = 100;
  e.weight = weight;
  e.valid_from = 0;
  e.valid_to = valid_to;
  return e;
}

// Each helper wraps one record or one deletion into the WalOp variant; the deletion's timestamp is
// what node_deletion_time and edge_deletion_time later report.
WalOp up(NodeRecord n) { return UpsertNodeOp{std::move(n)}; }
WalOp up(EdgeRecord e) { return UpsertEdgeOp{std::move(e)}; }
WalOp del_node(uint64_t id, int64_t t) { return DeleteNodeOp{id, t}; }
WalOp del_edge(uint64_t id, int64_t t) { return DeleteEdgeOp{id, t}; }

Props props_of(std::vector<PropEntry> entries) { return make_props(std::move(entries)); }

// Takes the vector by value and returns it sorted, so results whose order the memtable does not
// fix can be compared with literal expectations.
std::vector<uint64_t> sorted(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The bytes `entry` takes in an encoded property map: the map's less a
// one-entry map header.
uint64_t encoded_size(const PropEntry& entry) {
  // Encodes a one-entry map and drops its one-byte header; e.g. the int entry {"n", 5} gives a
  // 9-byte map and so 8 bytes, matching the hand count 2 + 5 + 1 below.
  std::string bytes;
  EXPECT_TRUE(encode_props(Props{entry}, bytes).has_value());
  return bytes.size() - 1;
}

// The id of the edge get_edge_by_triple answers, if any.
std::optional<uint64_t> found_by_triple(const Memtable& mt, uint64_t from, uint64_t to, uint32_t type_id) {
  // Turning the pointer into an optional lets table rows compare against an expected id or
  // std::nullopt with a single EXPECT_EQ.
  const EdgeRecord* edge = mt.get_edge_by_triple(from, to, type_id);
  return edge == nullptr ? std::nullopt : std::optional<uint64_t>(edge->id);
}

// Applies in order and by const reference, so this path exercises the copying overload of apply.
void apply_all(Memtable& mt, const std::vector<WalOp>& ops) {
  for (const WalOp& op : ops) mt.apply(op);
}

// ---- the documented edge cases, one table ----

struct EdgeCase {
  // The name feeds SCOPED_TRACE, the ops are applied to a fresh memtable, and check runs on the
  // result.
  const char* name;
  std::vector<WalOp> ops;
  std::function<void(const Memtable&)> check;
};

TEST(Memtable, EdgeCases) {
  // An empty filter, captured by the filter case; it must match no type at all, unlike an absent
  // filter.
  const std::vector<uint32_t> no_types;
  const std::vector<EdgeCase> cases = {
      {"upsert revives a deleted node",
       {up(node(1, 7, "a")), del_node(1, 500), up(node(1, 7, "a", props_of({{"x", PropValue::make_int(2)}}), 600))},
       [](const Memtable& mt) {
         // The later upsert clears the deletion mark, restores the record with its new updated_at
         // of 600 and makes the key index answer again.
         EXPECT_FALSE(mt.is_node_deleted(1));
         ASSERT_NE(mt.get_node(1), nullptr);
         EXPECT_EQ(mt.get_node(1)->updated_at, 600);
         EXPECT_NE(mt.get_node_by_key(7, "a"), nullptr);
       }},
      {"upsert revives a deleted edge",
       {up(edge(10, 1, 2, 3)), del_edge(10, 500), up(edge(10, 1, 2, 3))},
       [](const Memtable& mt) {
         EXPECT_FALSE(mt.is_edge_deleted(10));
         EXPECT_NE(mt.get_edge(10), nullptr);
         // The revived edge is back in node 1's outgoing list, so the deletion's removal of its
         // entries is undone by the upsert.
         EXPECT_EQ(sorted_edge_ids(mt.neighbors(1, Direction::Outgoing)), std::vector<uint64_t>{10});
       }},
      {"delete of a never-held node records the time and drops its lists",
       {up(edge(10, 5, 6, 1)), up(edge(11, 4, 5, 1)), del_node(5, 700)},
       [](const Memtable& mt) {
         // Node 5 was never upserted, only touched by edges 10 (out of 5) and 11 (into 5); the
         // deletion still records 700 and drops both lists keyed by 5, while the other ends keep
         // theirs.
         EXPECT_EQ(mt.node_deletion_time(5), 700);
         EXPECT_FALSE(mt.adj_out().contains(5));
         EXPECT_FALSE(mt.adj_in().contains(5));
         EXPECT_TRUE(mt.adj_in().contains(6));
         EXPECT_TRUE(mt.adj_out().contains(4));
       }},
      {"delete of a node with edges",
       {up(node(1, 7, "a")), up(node(2, 7, "b")), up(node(3, 7, "c")), up(edge(10, 1, 2, 1)),
        up(edge(11, 3, 1, 1)), up(edge(12, 2, 3, 1)), del_node(1, 700)},
       [](const Memtable& mt) {
         // Deleting node 1 empties its neighbour answer but keeps edges 10 and 11 as records.
         EXPECT_TRUE(mt.neighbors(1, Direction::Both).empty());
         EXPECT_NE(mt.get_edge(10), nullptr);
         EXPECT_NE(mt.get_edge(11), nullptr);
         // The neighbours still hold their lists, but entries toward 1 are hidden.
         EXPECT_EQ(sorted_edge_ids(mt.neighbors(2, Direction::Both)), std::vector<uint64_t>{12});
         EXPECT_EQ(sorted_edge_ids(mt.neighbors(3, Direction::Both)), std::vector<uint64_t>{12});
         // The hiding happens at query time: node 2's incoming list still holds edge 10 and the
         // triple entry for edge 10 survives.
         EXPECT_TRUE(mt.adj_in().at(2).contains(10));
         EXPECT_TRUE(mt.edge_triple_index().contains(EdgeTriple{1, 2, 1}));
       }},
      {"second node delete replaces the time",
       {del_node(4, 100), del_node(4, 200)},
       [](const Memtable& mt) {
         // Only one deletion entry remains, charged 16 bytes; a second delete overwrites the time
         // without a second charge.
         EXPECT_EQ(mt.node_deletion_time(4), 200);
         EXPECT_EQ(mt.estimated_bytes(), 16u);
       }},
      {"second edge delete replaces the time",
       {up(edge(10, 1, 2, 1)), del_edge(10, 100), del_edge(10, 200)},
       [](const Memtable& mt) {
         // Deleting edge 10 takes away its record, adjacency entries and type id, leaving just the
         // 16 bytes of its deletion entry.
         EXPECT_EQ(mt.edge_deletion_time(10), 200);
         EXPECT_EQ(mt.estimated_bytes(), 16u);
       }},
      {"re-upsert with the same endpoints replaces entries in place",
       {up(edge(10, 1, 2, 1, {}, 1.0f)), up(edge(10, 1, 2, 5, {}, 0.25f, 900))},
       [](const Memtable& mt) {
         // The second upsert keeps ends 1 -> 2 but changes type, weight and valid_to; each side
         // still has one entry carrying the new values, and type 1's set, now empty, is removed.
         for (Direction d : {Direction::Outgoing, Direction::Both}) {
           auto n = mt.neighbors(1, d);
           ASSERT_EQ(n.size(), 1u);
           EXPECT_EQ(n[0].node_id, 2u);
           EXPECT_EQ(n[0].edge_type_id, 5u);
           EXPECT_EQ(n[0].weight, 0.25f);
           EXPECT_EQ(n[0].valid_to, 900);
         }
         EXPECT_EQ(mt.neighbors(2, Direction::Incoming).size(), 1u);
         EXPECT_FALSE(mt.edge_type_index().contains(1));
       }},
      {"two edges on one triple: the last upserted answers",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1))},
       [](const Memtable& mt) {
         // The triple index names the last upserted edge, 11, while both edges keep their
         // adjacency entries.
         EXPECT_EQ(mt.edge_id_by_triple(1, 2, 1), 11u);
         EXPECT_EQ(mt.get_edge_by_triple(1, 2, 1)->id, 11u);
         EXPECT_EQ(sorted_edge_ids(mt.neighbors(1, Direction::Outgoing)), (std::vector<uint64_t>{10, 11}));
       }},
      {"two edges on one triple: deleting the older leaves the newer's entry",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), del_edge(10, 5)},
       [](const Memtable& mt) {
         // Edge 10 is not the one named, so its deletion leaves the entry for 11 alone.
         EXPECT_EQ(mt.edge_id_by_triple(1, 2, 1), 11u);
         EXPECT_EQ(found_by_triple(mt, 1, 2, 1), 11u);
       }},
      {"two edges on one triple: deleting the last upserted drops the triple",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), del_edge(11, 5)},
       [](const Memtable& mt) {
         // Deleting the named edge drops the entry even though edge 10 still runs on the same
         // triple; such edges are found only by append_unnamed_edge_ids.
         EXPECT_EQ(mt.edge_id_by_triple(1, 2, 1), std::nullopt);
         EXPECT_EQ(mt.get_edge_by_triple(1, 2, 1), nullptr);
       }},
      {"deleting a higher id than the last upserted leaves the entry",
       {up(edge(12, 1, 2, 1)), up(edge(10, 1, 2, 1)), del_edge(12, 5)},
       [](const Memtable& mt) {
         // Naming follows upsert order, not id order: 10 came after 12, so deleting 12 does not
         // touch the entry.
         EXPECT_EQ(mt.edge_id_by_triple(1, 2, 1), 10u);
         EXPECT_EQ(found_by_triple(mt, 1, 2, 1), 10u);
       }},
      {"changed properties leave the old value's set",
       {up(node(1, 7, "a", props_of({{"color", PropValue::make_string("red")}}))),
        up(node(1, 7, "a", props_of({{"color", PropValue::make_string("blue")}})))},
       [](const Memtable& mt) {
         // Re-upserting with blue removes node 1 from red's id set and, the set being empty, the
         // red key itself, leaving one key in the index.
         EXPECT_TRUE(mt.find_nodes_by_prop(7, "color", PropValue::make_string("red")).empty());
         EXPECT_EQ(mt.find_nodes_by_prop(7, "color", PropValue::make_string("blue")), std::vector<uint64_t>{1});
         EXPECT_EQ(mt.prop_index().size(), 1u);
       }},
      {"direction both lists a self-loop once",
       {up(edge(10, 1, 1, 1)), up(edge(11, 1, 2, 1)), up(edge(12, 3, 1, 1))},
       [](const Memtable& mt) {
         // The self-loop 10 sits in both of node 1's lists; Outgoing gives 10 and 11, Incoming
         // gives 10 and 12, and Both gives three ids, not four.
         auto both = mt.neighbors(1, Direction::Both);
         EXPECT_EQ(sorted_edge_ids(both), (std::vector<uint64_t>{10, 11, 12}));
         EXPECT_EQ(mt.neighbors(1, Direction::Outgoing).size(), 2u);
         EXPECT_EQ(mt.neighbors(1, Direction::Incoming).size(), 2u);
       }},
      {"empty type filter yields nothing, absent yields all",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 3, 2)), up(edge(12, 4, 1, 3))},
       [no_types](const Memtable& mt) {
         // The empty filter yields nothing in every direction, the absent filter yields all three
         // edges, and {2, 3} keeps edges 11 and 12.
         for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
           EXPECT_TRUE(mt.neighbors(1, d, no_types).empty());
         }
         EXPECT_EQ(mt.neighbors(1, Direction::Both).size(), 3u);
         EXPECT_EQ(sorted_edge_ids(mt.neighbors(1, Direction::Both, std::vector<uint32_t>{2, 3})),
                   (std::vector<uint64_t>{11, 12}));
       }},
      {"only deletions: not empty, 16 bytes each",
       {del_node(1, 1), del_node(2, 1), del_edge(3, 1)},
       [](const Memtable& mt) {
         // Deletion entries alone keep the memtable non-empty and cost 3 x 16 = 48 bytes.
         EXPECT_FALSE(mt.is_empty());
         EXPECT_EQ(mt.estimated_bytes(), 48u);
         EXPECT_EQ(mt.estimated_bytes_full_walk(), 48u);
       }},
  };
  // Every case runs on its own memtable, and after its own check the running estimate must equal
  // the full walk.
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Memtable mt;
    apply_all(mt, c.ops);
    c.check(mt);
    EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
  }
}

// ---- size estimate, by hand ----

TEST(Memtable, SizeEstimateOfSmallFixture) {
  Memtable mt;
  EXPECT_TRUE(mt.is_empty());
  // A new memtable is empty and charges nothing.
  EXPECT_EQ(mt.estimated_bytes(), 0u);
  apply_all(mt, {
                    up(node(1, 7, "alice",
                            props_of({{"age", PropValue::make_int(30)}, {"name", PropValue::make_string("A")}}))),
                    up(node(2, 7, "bob", props_of({{"age", PropValue::make_int(30)}}))),
                    up(edge(10, 1, 2, 3, props_of({{"since", PropValue::make_int(2020)}}))),
                    up(edge(11, 2, 2, 4)),
                    del_node(99, 1),
                    del_edge(98, 1),
                });
  // nodes (5 + 160 + 120) + (3 + 80 + 120) = 488; edges 180 + 100 = 280;
  // deletions 32; adjacency 4 x 48 = 192; type sets 4 x 16 = 64;
  // prop keys (2 x 16 + 40) + (16 + 40) = 128; time index 2 x 48 = 96.
  EXPECT_EQ(mt.estimated_bytes(), 1280u);
  EXPECT_EQ(mt.estimated_bytes_full_walk(), 1280u);
  EXPECT_FALSE(mt.is_empty());

  // Dropping node 1 takes its record, two type/prop ids, a prop key and its
  // time entry; its outgoing list (edge 10) goes too; edge 10 stays.
  mt.apply(del_node(1, 2));
  // In bytes: 285 for node 1's record (5 + 160 + 120); 16 for its id in type 7's set; 16 for its
  // id in the shared age key, which stays for node 2; 56 for the name key, which held only node 1;
  // 48 for its time entry; 48 for edge 10's entry in node 1's outgoing list; plus 16 for the new
  // deletion entry.
  EXPECT_EQ(mt.estimated_bytes(), 1280u - 285 - 16 - 16 - 56 - 48 - 48 + 16);
  EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
}

// A property costs 80 bytes, or its encoded size (name and value) when
// larger; short scalars and strings are settled without measuring.
TEST(Memtable, PropertyCostIsTheEncodedSizeAboveEightyBytes) {
  // One property per case, checked against both encoders and against the three cost functions
  // built on them.
  struct Case {
    const char* what;
    PropEntry entry;
    uint64_t encoded;  // by hand: name, variant tag, payload
  };
  // The 67, 68 and 69 strings bracket the threshold: they encode to 79, 80 and 81 bytes, so their
  // costs are 80, 80 and 81.
  const Case cases[] = {
      {"int", {"n", PropValue::make_int(5)}, 2 + 5 + 1},
      {"float", {"n", PropValue::make_float(0.5)}, 2 + 7 + 9},
      {"null", {"n", PropValue()}, 2 + 5},
      {"string of 67", {"n", PropValue::make_string(std::string(67, 's'))}, 2 + 8 + 2 + 67},
      {"string of 68", {"n", PropValue::make_string(std::string(68, 's'))}, 2 + 8 + 2 + 68},
      {"string of 69", {"n", PropValue::make_string(std::string(69, 's'))}, 2 + 8 + 2 + 69},
      {"string of 10 kB", {"n", PropValue::make_string(std::string(10'000, 's'))}, 2 + 8 + 3 + 10'000},
      {"long name", {std::string(100, 'n'), PropValue::make_int(1)}, 2 + 100 + 5 + 1},
      {"small bytes, bound above 80", {"n", PropValue(Bytes(40, 1))}, 2 + 7 + 3 + 40},
      {"bytes above 127 take two", {"n", PropValue(Bytes(40, 200))}, 2 + 7 + 3 + 80},
      {"short array", {"n", PropValue(PropArray(2, PropValue::make_int(1)))}, 2 + 7 + 1 + 2 * 6},
      {"long array", {"n", PropValue(PropArray(100, PropValue::make_int(1)))}, 2 + 7 + 3 + 100 * 6},
      {"map",
       {"n", PropValue(PropMap{{"k", PropValue::make_string(std::string(90, 'v'))}})},
       2 + 5 + 1 + 2 + 8 + 2 + 90},
  };
  // For each case, the test's own encoded_size and the library's encoded_entry_size must agree
  // with the hand count, and prop_cost must be max(80, encoded).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoded_size(c.entry), c.encoded);
    EXPECT_EQ(encoded_entry_size(c.entry), c.encoded);
    EXPECT_EQ(Memtable::prop_cost(c.entry), std::max<uint64_t>(80, c.encoded));
    const Props props{c.entry};
    // A node costs its key (3 bytes for "key") plus its properties plus 120; an edge costs its
    // properties plus 100 and nothing for keys.
    EXPECT_EQ(Memtable::node_cost(node(1, 1, "key", props)), 3 + std::max<uint64_t>(80, c.encoded) + 120);
    EXPECT_EQ(Memtable::edge_cost(edge(1, 1, 2, 1, props)), std::max<uint64_t>(80, c.encoded) + 100);
  }
}

// ---- lookups ----

TEST(Memtable, LookupsByKeyTripleTypeAndTime) {
  Memtable mt;
  // Node 3 reuses the key "alice" under type 8, so key lookups are scoped by type and must not
  // cross between 7 and 8.
  apply_all(mt, {up(node(1, 7, "alice", {}, 300)), up(node(2, 7, "bob", {}, 100)), up(node(3, 8, "alice", {}, 200)),
                 up(node(4, 7, "carol", {}, 200)), up(edge(10, 1, 2, 3))});
  const std::string key = "alice";
  EXPECT_EQ(mt.get_node_by_key(7, std::string_view(key))->id, 1u);
  EXPECT_EQ(mt.get_node_by_key(8, "alice")->id, 3u);
  EXPECT_EQ(mt.get_node_by_key(9, "alice"), nullptr);
  EXPECT_EQ(mt.get_edge_by_triple(1, 2, 3)->id, 10u);
  EXPECT_EQ(mt.get_edge_by_triple(2, 1, 3), nullptr);
  EXPECT_EQ(sorted(mt.node_ids_by_type(7)), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_TRUE(mt.node_ids_by_type(99).empty());
  EXPECT_EQ(mt.edge_ids_by_type(3), std::vector<uint64_t>{10});
  // Both bounds are inclusive: updated_at 100 (node 2) and 200 (node 4) both fall in [100, 200].
  // Results are compared unsorted and come out in ascending id order, as the full range {1, 2, 4}
  // shows; a reversed range gives nothing.
  EXPECT_EQ(mt.node_ids_by_time_range(7, 100, 200), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(mt.node_ids_by_time_range(7, 200, 300), (std::vector<uint64_t>{1, 4}));
  EXPECT_TRUE(mt.node_ids_by_time_range(7, 300, 200).empty());
  EXPECT_EQ(mt.node_ids_by_time_range(7, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
            (std::vector<uint64_t>{1, 2, 4}));

  // Time moves with the update; the key index does not answer for a deleted id.
  mt.apply(up(node(2, 7, "bob", {}, 999)));
  // Node 2's time entry moved from 100 to 999, so only node 4 is left in [100, 200].
  EXPECT_EQ(mt.node_ids_by_time_range(7, 100, 200), std::vector<uint64_t>{4});
  mt.apply(del_node(4, 1));
  EXPECT_EQ(mt.get_node_by_key(7, "carol"), nullptr);
  // Type 7's key map survives because alice and bob remain, but carol's key is removed from it,
  // not merely hidden.
  EXPECT_FALSE(mt.key_index().at(7).contains(std::string_view("carol")));
  EXPECT_TRUE(mt.node_ids_by_time_range(7, 100, 200).empty());
}

TEST(Memtable, PropertyLookupUsesExactEquality) {
  Memtable mt;
  // Int 1 and uint 1 are different values for the index, and a NaN query matches nothing, not even
  // the stored NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  apply_all(mt, {up(node(1, 7, "a", props_of({{"n", PropValue::make_int(1)}}))),
                 up(node(2, 7, "b", props_of({{"n", PropValue::make_uint(1)}}))),
                 up(node(3, 7, "c", props_of({{"n", PropValue::make_float(nan)}}))),
                 up(node(4, 8, "d", props_of({{"n", PropValue::make_int(1)}})))});
  EXPECT_EQ(mt.find_nodes_by_prop(7, "n", PropValue::make_int(1)), std::vector<uint64_t>{1});
  EXPECT_EQ(mt.find_nodes_by_prop(7, "n", PropValue::make_uint(1)), std::vector<uint64_t>{2});
  EXPECT_TRUE(mt.find_nodes_by_prop(7, "n", PropValue::make_float(nan)).empty());
  EXPECT_TRUE(mt.find_nodes_by_prop(7, "m", PropValue::make_int(1)).empty());
  EXPECT_EQ(mt.find_nodes_by_prop(8, "n", PropValue::make_int(1)), std::vector<uint64_t>{4});

  // A query value nested too deep to encode matches nothing instead of throwing.
  PropValue deep = PropValue::make_int(1);
  // Nesting MSGPACK_DEPTH_LIMIT + 2 arrays deep puts the value past the encoder's depth limit.
  for (uint32_t i = 0; i < MSGPACK_DEPTH_LIMIT + 2; ++i) deep = PropValue(PropArray{std::move(deep)});
  EXPECT_TRUE(mt.find_nodes_by_prop(7, "n", deep).empty());
}

TEST(Memtable, UnencodableNodeIsRefusedWithoutChange) {
  // The engine logs (and so encodes) every operation before applying it; a
  // value too deep to encode reaching apply() is a broken invariant, refused
  // before the memtable changes.
  Memtable mt;
  mt.apply(up(node(1, 7, "a", props_of({{"x", PropValue::make_int(1)}}))));
  const uint64_t before = mt.estimated_bytes();
  PropValue deep = PropValue::make_int(1);
  for (uint32_t i = 0; i < MSGPACK_DEPTH_LIMIT + 2; ++i) deep = PropValue(PropArray{std::move(deep)});
  // The refused upsert must leave the size estimate, node 1's updated_at of 100 and its indexed
  // property exactly as they were.
  EXPECT_THROW(mt.apply(up(node(1, 7, "a", props_of({{"x", std::move(deep)}}), 900))), BrokenInvariant);
  EXPECT_EQ(mt.estimated_bytes(), before);
  EXPECT_EQ(mt.get_node(1)->updated_at, 100);
  EXPECT_EQ(mt.find_nodes_by_prop(7, "x", PropValue::make_int(1)), std::vector<uint64_t>{1});
  EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
}

TEST(Memtable, UnencodableNodeInABatchIsRefusedAtItsTurn) {
  // The batch hashes a node's properties ahead of its apply (a large one all
  // of them first); a value too deep to hash still throws only when that
  // node's turn comes, after the operations before it are applied and before
  // it changes anything. The small batch is copied, the large one moved.
  for (const uint64_t count : {uint64_t{5}, uint64_t{Memtable::PARALLEL_APPLY_MIN_OPS + 10}}) {
    // Five operations stay below PARALLEL_APPLY_MIN_OPS and go in as a copied span; the other
    // count is ten above it and goes in by move.
    SCOPED_TRACE(count);
    PropValue deep = PropValue::make_int(1);
    for (uint32_t i = 0; i < MSGPACK_DEPTH_LIMIT + 2; ++i) deep = PropValue(PropArray{std::move(deep)});
    std::vector<WalOp> ops;
    for (uint64_t id = 1; id <= count; ++id) {
      ops.push_back(up(node(id, 7, "k" + std::to_string(id), props_of({{"x", PropValue::make_int(1)}}))));
    }
    // The deep value goes at index count / 2; for count 5 that is node 3, so nodes 1 and 2 are
    // applied and node 3 is absent, as the checks below require.
    std::get<UpsertNodeOp>(ops[count / 2]).node.props = props_of({{"x", std::move(deep)}});
    Memtable mt;
    if (count < Memtable::PARALLEL_APPLY_MIN_OPS) {
      EXPECT_THROW(mt.apply_batch(std::span<const WalOp>(ops)), BrokenInvariant);
    } else {
      EXPECT_THROW(mt.apply_batch(std::move(ops)), BrokenInvariant);
    }
    EXPECT_EQ(mt.nodes().size(), count / 2);
    EXPECT_EQ(mt.get_node(count / 2 + 1), nullptr);
    EXPECT_EQ(mt.find_nodes_by_prop(7, "x", PropValue::make_int(1)).size(), count / 2);
    EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
  }
}

TEST(Memtable, EndpointAndTypeChangesMoveIndexEntries) {
  Memtable mt;
  // Node 1 moves from type 7 to 8 and edge 10 from 1 -> 2 type 1 to 3 -> 4 type 2; each old set or
  // list is emptied and so removed.
  apply_all(mt, {up(node(1, 7, "a")), up(node(1, 8, "a")), up(edge(10, 1, 2, 1)), up(edge(10, 3, 4, 2))});
  EXPECT_FALSE(mt.node_type_index().contains(7));
  EXPECT_EQ(mt.node_ids_by_type(8), std::vector<uint64_t>{1});
  EXPECT_FALSE(mt.adj_out().contains(1));
  EXPECT_FALSE(mt.adj_in().contains(2));
  EXPECT_EQ(sorted_edge_ids(mt.neighbors(3, Direction::Outgoing)), std::vector<uint64_t>{10});
  EXPECT_EQ(mt.edge_ids_by_type(2), std::vector<uint64_t>{10});
  EXPECT_FALSE(mt.edge_type_index().contains(1));
  EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
}

// After a deletion has dropped a triple's entry, the edges still held with
// the triple are found by a walk: of the adjacency list of `from`, of `to`
// when a node deletion dropped that list, of every edge when it dropped both.
TEST(Memtable, UnnamedEdgesOfATripleAreFoundAfterItsEntryIsDropped) {
  // named is what get_edge_by_triple answers, unnamed what append_unnamed_edge_ids collects for
  // the same triple.
  struct Case {
    const char* name;
    std::vector<WalOp> ops;
    EdgeTriple triple;
    std::optional<uint64_t> named;  // what get_edge_by_triple answers
    std::vector<uint64_t> unnamed;
  };
  // Edges 20 and 21 run 1 -> 2 with other types or ends: never found.
  const std::vector<WalOp> around = {up(edge(20, 1, 2, 2)), up(edge(21, 1, 3, 1)), up(edge(22, 3, 2, 1))};
  // In the "one deleted after another took the entry" row, 12 is named after three upserts,
  // deleting 11 leaves that, re-upserting 10 names 10, and deleting 12 no longer touches the
  // entry.
  const Case cases[] = {
      {"no deletion: the entry names the last, nothing to walk", {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1))},
       {1, 2, 1}, 11, {}},
      {"older deleted: the entry still names the newer",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), del_edge(10, 5)}, {1, 2, 1}, 11, {}},
      {"newer deleted: the older",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), del_edge(11, 5)}, {1, 2, 1}, std::nullopt, {10}},
      {"three, last upserted deleted: both others",
       {up(edge(10, 1, 2, 1)), up(edge(12, 1, 2, 1)), up(edge(11, 1, 2, 1)), del_edge(11, 5)},
       {1, 2, 1},
       std::nullopt,
       {10, 12}},
      {"three, one deleted after another took the entry: the entry answers",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), up(edge(12, 1, 2, 1)), del_edge(11, 5), up(edge(10, 1, 2, 1)),
        del_edge(12, 6)},
       {1, 2, 1},
       10,
       {}},
      {"only edge deleted: none", {up(edge(10, 1, 2, 1)), del_edge(10, 5)}, {1, 2, 1}, std::nullopt, {}},
      {"another triple's deletion drops nothing here",
       {up(edge(10, 1, 2, 1)), del_edge(20, 5)}, {1, 2, 1}, 10, {}},
      {"the named edge rewritten with other ends: the others",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), up(edge(11, 1, 3, 1))}, {1, 2, 1}, std::nullopt, {10}},
      {"the named edge rewritten with another type: the others",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), up(edge(11, 1, 2, 4))}, {1, 2, 1}, std::nullopt, {10}},
      {"self-loop", {up(edge(10, 4, 4, 1)), up(edge(11, 4, 4, 1)), del_edge(11, 5)}, {4, 4, 1}, std::nullopt, {10}},
      {"from's lists dropped by a node deletion: walked from `to`",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), del_node(1, 5), del_edge(11, 6)},
       {1, 2, 1},
       std::nullopt,
       {10}},
      {"from's lists dropped, an edge added since",
       {up(edge(10, 1, 2, 1)), del_node(1, 5), up(node(1, 7, "back")), up(edge(11, 1, 2, 1)), up(edge(12, 1, 2, 1)),
        del_edge(12, 6)},
       {1, 2, 1},
       std::nullopt,
       {10, 11}},
      {"both ends' lists dropped: every edge walked",
       {up(edge(10, 1, 2, 1)), up(edge(11, 1, 2, 1)), del_node(1, 5), del_node(2, 5), del_edge(11, 6)},
       {1, 2, 1},
       std::nullopt,
       {10}},
  };
  // Each case starts from the surrounding edges, so a walk that matched on ends or type alone
  // would report 20, 21 or 22.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memtable mt;
    apply_all(mt, around);
    apply_all(mt, c.ops);
    std::vector<uint64_t> got;
    // Collected ids are sorted before comparing because the walk's order is not fixed.
    mt.append_unnamed_edge_ids(c.triple.from_id, c.triple.to_id, c.triple.type_id, got);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.unnamed);
    EXPECT_EQ(found_by_triple(mt, c.triple.from_id, c.triple.to_id, c.triple.type_id), c.named);
    // Moved into a frozen memtable, the same; the emptied one remembers none.
    Memtable frozen = std::move(mt);
    got.clear();
    frozen.append_unnamed_edge_ids(c.triple.from_id, c.triple.to_id, c.triple.type_id, got);
    // Only the count is compared after the move, since the moved memtable's walk is not re-sorted
    // here.
    EXPECT_EQ(got.size(), c.unnamed.size());
    got.clear();
    // NOLINTNEXTLINE(bugprone-use-after-move): documented state
    mt.append_unnamed_edge_ids(c.triple.from_id, c.triple.to_id, c.triple.type_id, got);
    EXPECT_TRUE(got.empty());
  }
}

// Rewriting edge 10 onto new ends removes the triple entry that named it and adds one for the new
// triple.
TEST(Memtable, TripleEntryOfAnEdgeRewrittenWithOtherEndsAnswersNothing) {
  Memtable mt;
  apply_all(mt, {up(edge(10, 1, 2, 1)), up(edge(10, 1, 3, 1))});
  EXPECT_EQ(mt.get_edge_by_triple(1, 2, 1), nullptr);
  EXPECT_EQ(mt.get_edge_by_triple(1, 3, 1)->id, 10u);
}

// A moved-from memtable is empty with both estimates at zero, and stays usable for further
// applies.
TEST(Memtable, MoveLeavesAnEmptyMemtable) {
  Memtable mt;
  apply_all(mt, {up(node(1, 7, "a")), up(edge(10, 1, 2, 1)), del_node(5, 1)});
  const uint64_t bytes = mt.estimated_bytes();
  Memtable frozen = std::move(mt);
  EXPECT_EQ(frozen.estimated_bytes(), bytes);
  EXPECT_NE(frozen.get_node(1), nullptr);
  EXPECT_TRUE(mt.is_empty());  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(mt.estimated_bytes(), 0u);
  EXPECT_EQ(mt.estimated_bytes_full_walk(), 0u);
  mt.apply(up(node(2, 7, "b")));
  EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
  // Move-assignment replaces the contents, so node 2 added after the first move is gone and node 1
  // is back.
  mt = std::move(frozen);
  EXPECT_NE(mt.get_node(1), nullptr);
  EXPECT_EQ(mt.get_node(2), nullptr);
}

// Applying the same operations by copy and by move must charge the same bytes and keep the
// properties and key lookups intact.
TEST(Memtable, ApplyByMoveMatchesApplyByCopy) {
  Memtable by_copy, by_move;
  std::vector<WalOp> ops = {up(node(1, 7, "a", props_of({{"x", PropValue::make_string("v")}}))),
                            up(edge(10, 1, 2, 1, props_of({{"y", PropValue::make_int(1)}})))};
  for (const WalOp& op : ops) by_copy.apply(op);
  for (WalOp& op : ops) by_move.apply(std::move(op));
  EXPECT_EQ(by_copy.estimated_bytes(), by_move.estimated_bytes());
  EXPECT_EQ(by_move.get_node(1)->props.size(), 1u);
  EXPECT_EQ(by_move.get_node_by_key(7, "a")->id, 1u);
  EXPECT_EQ(by_move.get_edge(10)->props.size(), 1u);
}

// ---- randomized comparison with a plain ordered model ----

// The memtable's algorithms written out literally over ordered containers.
struct Model {
  // Mirrors the memtable's containers: records, deletion times, key index per type, triple index,
  // adjacency per node keyed by edge id, type sets, property sets keyed by (type, name hash, value
  // hash) and time entries (type, updated_at, id).
  std::map<uint64_t, NodeRecord> nodes;
  std::map<uint64_t, EdgeRecord> edges;
  std::map<uint64_t, int64_t> deleted_nodes, deleted_edges;
  std::map<uint32_t, std::map<std::string, uint64_t>> key_index;
  std::map<std::tuple<uint64_t, uint64_t, uint32_t>, uint64_t> triples;
  std::map<uint64_t, std::map<uint64_t, NeighborEntry>> adj_out, adj_in;
  std::map<uint32_t, std::set<uint64_t>> node_types, edge_types;
  std::map<std::tuple<uint32_t, uint64_t, uint64_t>, std::set<uint64_t>> props;
  std::set<std::tuple<uint32_t, int64_t, uint64_t>> times;

  template <class M, class K>
  static void remove_from(M& m, const K& key, uint64_t id) {
    auto it = m.find(key);
    if (it == m.end()) return;
    it->second.erase(id);
    if (it->second.empty()) m.erase(it);
  }
  static std::tuple<uint32_t, uint64_t, uint64_t> pkey(uint32_t t, const PropEntry& e) {
    // Keys by the FNV-1a hash of the name and the value's own hash, the same fields the memtable's
    // prop index exposes.
    return {t, fnv1a64(e.name), e.value.value_hash()};
  }
  // A triple's entry goes only with the edge it names.
  void drop_triple(const EdgeRecord& e) {
    // Only erases the entry if it still names this edge; another edge on the same triple keeps its
    // entry.
    auto it = triples.find({e.from_id, e.to_id, e.type_id});
    if (it != triples.end() && it->second == e.id) triples.erase(it);
  }
  // 80 bytes a property, or its encoded size when larger.
  static uint64_t props_cost(const Props& props) {
    // The flat 80-byte charge or the measured encoding, whichever is larger, per property.
    uint64_t total = 0;
    for (const PropEntry& e : props) total += std::max<uint64_t>(80, encoded_size(e));
    return total;
  }

  void apply(const WalOp& op) {
    // Upsert clears any deletion mark first; the old record's time entry and, if the type changed,
    // its type-set id are removed before the new ones are written.
    if (auto* u = std::get_if<UpsertNodeOp>(&op)) {
      const NodeRecord& r = u->node;
      deleted_nodes.erase(r.id);
      auto old = nodes.find(r.id);
      if (old != nodes.end()) {
        times.erase({old->second.type_id, old->second.updated_at, r.id});
        if (old->second.type_id != r.type_id) remove_from(node_types, old->second.type_id, r.id);
      }
      // The key maps to the upserting id, replacing any id it named before, so the last upsert
      // owns the key.
      key_index[r.type_id][r.key] = r.id;
      node_types[r.type_id].insert(r.id);
      // Old property ids are removed before the new ones are inserted, so unchanged properties end
      // up re-added rather than lost.
      if (old != nodes.end()) {
        for (const PropEntry& e : old->second.props) remove_from(props, pkey(old->second.type_id, e), r.id);
      }
      for (const PropEntry& e : r.props) props[pkey(r.type_id, e)].insert(r.id);
      times.insert({r.type_id, r.updated_at, r.id});
      nodes[r.id] = r;
    } else if (auto* ue = std::get_if<UpsertEdgeOp>(&op)) {
      const EdgeRecord& e = ue->edge;
      // With unchanged ends the adjacency entries are overwritten in place below; only moved ends
      // remove them from the old lists.
      deleted_edges.erase(e.id);
      auto old = edges.find(e.id);
      if (old != edges.end()) {
        if (old->second.type_id != e.type_id) remove_from(edge_types, old->second.type_id, e.id);
        if (old->second.from_id != e.from_id || old->second.to_id != e.to_id) {
          remove_from(adj_out, old->second.from_id, e.id);
          remove_from(adj_in, old->second.to_id, e.id);
        }
        drop_triple(old->second);
      }
      triples[{e.from_id, e.to_id, e.type_id}] = e.id;
      adj_out[e.from_id][e.id] = {e.to_id, e.id, e.type_id, e.weight, e.valid_from, e.valid_to};
      adj_in[e.to_id][e.id] = {e.from_id, e.id, e.type_id, e.weight, e.valid_from, e.valid_to};
      edge_types[e.type_id].insert(e.id);
      edges[e.id] = e;
    } else if (auto* dn = std::get_if<DeleteNodeOp>(&op)) {
      // Record indexes go only if the node is held, but both adjacency lists keyed by the id are
      // dropped in every case, and incident edges and triple entries stay.
      auto old = nodes.find(dn->id);
      if (old != nodes.end()) {
        const NodeRecord& o = old->second;
        times.erase({o.type_id, o.updated_at, o.id});
        remove_from(node_types, o.type_id, o.id);
        if (auto k = key_index.find(o.type_id); k != key_index.end()) {
          k->second.erase(o.key);
          if (k->second.empty()) key_index.erase(k);
        }
        for (const PropEntry& e : o.props) remove_from(props, pkey(o.type_id, e), o.id);
        nodes.erase(old);
      }
      adj_out.erase(dn->id);
      adj_in.erase(dn->id);
      deleted_nodes[dn->id] = dn->timestamp;
    } else {
      // A deleted edge leaves its triple entry only if it was not the named one, and always
      // records the deletion time.
      const auto& de = std::get<DeleteEdgeOp>(op);
      auto old = edges.find(de.id);
      if (old != edges.end()) {
        const EdgeRecord& o = old->second;
        drop_triple(o);
        remove_from(edge_types, o.type_id, o.id);
        remove_from(adj_out, o.from_id, o.id);
        remove_from(adj_in, o.to_id, o.id);
        edges.erase(old);
      }
      deleted_edges[de.id] = de.timestamp;
    }
  }

  // Charges: node key + properties + 120, edge properties + 100, 16 per deletion, 48 per adjacency
  // entry, 16 per type-set id, 16 per property id plus 40 per property key, 48 per time entry.
  uint64_t estimate() const {
    uint64_t total = 0;
    for (const auto& [id, n] : nodes) total += n.key.size() + props_cost(n.props) + 120;
    for (const auto& [id, e] : edges) total += props_cost(e.props) + 100;
    total += 16 * (deleted_nodes.size() + deleted_edges.size());
    for (const auto* adj : {&adj_out, &adj_in}) {
      for (const auto& [id, list] : *adj) total += 48 * list.size();
    }
    for (const auto* types : {&node_types, &edge_types}) {
      for (const auto& [t, ids] : *types) total += 16 * ids.size();
    }
    for (const auto& [k, ids] : props) total += 16 * ids.size() + 40;
    return total + 48 * times.size();
  }

  // A deleted node has no neighbours; entries toward a deleted node are skipped; an edge already
  // listed is not repeated, which keeps a self-loop single under Both.
  std::vector<uint64_t> neighbors(uint64_t id, Direction d, const std::vector<uint32_t>* filter) const {
    std::vector<uint64_t> out;
    if (deleted_nodes.contains(id)) return out;
    auto walk = [&](const std::map<uint64_t, std::map<uint64_t, NeighborEntry>>& adj) {
      auto it = adj.find(id);
      if (it == adj.end()) return;
      for (const auto& [eid, e] : it->second) {
        if (filter && std::find(filter->begin(), filter->end(), e.edge_type_id) == filter->end()) continue;
        if (deleted_nodes.contains(e.node_id)) continue;
        if (std::find(out.begin(), out.end(), eid) != out.end()) continue;
        out.push_back(eid);
      }
    };
    if (d != Direction::Incoming) walk(adj_out);
    if (d != Direction::Outgoing) walk(adj_in);
    return sorted(out);
  }

  std::vector<uint64_t> find_by_prop(uint32_t t, const std::string& name, const PropValue& v) const {
    std::vector<uint64_t> out;
    // Walks every held node in id order, so the output is already ascending; the memtable's answer
    // is sorted before comparing.
    for (const auto& [id, n] : nodes) {
      const PropValue* p = props_find(n.props, name);
      // The index narrows by hash first, so equal values with different
      // encodings (0.0 and -0.0) do not find each other.
      if (n.type_id == t && p != nullptr && p->eq(v) && p->value_hash() == v.value_hash()) out.push_back(id);
    }
    return out;
  }

  std::vector<uint64_t> by_time(uint32_t t, int64_t from, int64_t to) const {
    std::vector<uint64_t> out;
    // Inclusive at both ends, filtered by type, then returned in id order to match the memtable.
    for (const auto& [tt, at, id] : times) {
      if (tt == t && from <= at && at <= to) out.push_back(id);
    }
    return sorted(out);
  }
};

// Compares every field of an adjacency entry, so an in-place replacement that missed weight or
// validity would be caught.
bool same_entry(const NeighborEntry& a, const NeighborEntry& b) {
  return a.node_id == b.node_id && a.edge_id == b.edge_id && a.edge_type_id == b.edge_type_id &&
         a.weight == b.weight && a.valid_from == b.valid_from && a.valid_to == b.valid_to;
}

// Compares every container of the memtable with the model's.
void expect_same_state(const Memtable& mt, const Model& m) {
  // Sizes are asserted first so the per-id lookups that follow cannot pass on a memtable holding
  // extra records.
  ASSERT_EQ(mt.nodes().size(), m.nodes.size());
  for (const auto& [id, n] : m.nodes) {
    const NodeRecord* got = mt.get_node(id);
    ASSERT_NE(got, nullptr) << id;
    EXPECT_TRUE(got->type_id == n.type_id && got->key == n.key && props_eq(got->props, n.props) &&
                got->updated_at == n.updated_at)
        << id;
  }
  ASSERT_EQ(mt.edges().size(), m.edges.size());
  for (const auto& [id, e] : m.edges) {
    const EdgeRecord* got = mt.get_edge(id);
    ASSERT_NE(got, nullptr) << id;
    EXPECT_TRUE(got->from_id == e.from_id && got->to_id == e.to_id && got->type_id == e.type_id &&
                got->weight == e.weight && got->valid_to == e.valid_to && props_eq(got->props, e.props))
        << id;
  }
  using Deletions = std::map<uint64_t, int64_t>;
  EXPECT_EQ(Deletions(mt.deleted_nodes().begin(), mt.deleted_nodes().end()), m.deleted_nodes);
  EXPECT_EQ(Deletions(mt.deleted_edges().begin(), mt.deleted_edges().end()), m.deleted_edges);

  std::map<uint32_t, std::map<std::string, uint64_t>> keys;
  // Unordered memtable containers are copied into ordered ones so whole containers compare with
  // ==.
  for (const auto& [t, inner] : mt.key_index()) keys[t] = {inner.begin(), inner.end()};
  EXPECT_EQ(keys, m.key_index);

  std::map<std::tuple<uint64_t, uint64_t, uint32_t>, uint64_t> triples;
  for (const auto& [k, id] : mt.edge_triple_index()) triples[{k.from_id, k.to_id, k.type_id}] = id;
  EXPECT_EQ(triples, m.triples);

  // Entries are looked up by edge id within each node's list, so the list's internal order does
  // not matter.
  auto same_adjacency = [](const Memtable::Adjacency& got, const auto& want) {
    if (got.size() != want.size()) return false;
    for (const auto& [node_id, list] : want) {
      auto it = got.find(node_id);
      if (it == got.end() || it->second.size() != list.size()) return false;
      for (const auto& [eid, entry] : list) {
        auto e = it->second.find(eid);
        if (e == it->second.end() || !same_entry(e->entry, entry)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(same_adjacency(mt.adj_out(), m.adj_out));
  EXPECT_TRUE(same_adjacency(mt.adj_in(), m.adj_in));

  auto as_ordered = [](const Memtable::TypeIndex& index) {
    std::map<uint32_t, std::set<uint64_t>> out;
    for (const auto& [t, ids] : index) out[t] = {ids.begin(), ids.end()};
    return out;
  };
  EXPECT_EQ(as_ordered(mt.node_type_index()), m.node_types);
  EXPECT_EQ(as_ordered(mt.edge_type_index()), m.edge_types);

  std::map<std::tuple<uint32_t, uint64_t, uint64_t>, std::set<uint64_t>> props;
  for (const auto& [k, ids] : mt.prop_index()) props[{k.type_id, k.name_hash, k.value_hash}] = {ids.begin(), ids.end()};
  EXPECT_EQ(props, m.props);

  std::set<std::tuple<uint32_t, int64_t, uint64_t>> times;
  for (const TimeKey& k : mt.timestamp_index()) times.insert({k.type_id, k.updated_at, k.node_id});
  EXPECT_EQ(times, m.times);

  // Both the running and the full-walk estimates must equal the model's charge.
  EXPECT_EQ(mt.estimated_bytes(), m.estimate());
  EXPECT_EQ(mt.estimated_bytes_full_walk(), m.estimate());
  EXPECT_EQ(mt.is_empty(),
            m.nodes.empty() && m.edges.empty() && m.deleted_nodes.empty() && m.deleted_edges.empty());
}

class RandomOps {
 public:
  // A fixed seed for std::mt19937 makes each sequence repeatable.
  explicit RandomOps(uint32_t seed) : rng_(seed) {}

  // Both bounds are inclusive, as with any std::uniform_int_distribution.
  uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }

  PropValue value() {
    // Int 1 against uint 1 and 0.0 against -0.0 exercise exact equality and hash narrowing; the
    // larger strings, bytes and arrays push some properties past the 80-byte charge.
    switch (pick(0, 12)) {
      case 0: return PropValue::make_int(1);
      case 1: return PropValue::make_uint(1);
      case 2: return PropValue::make_float(0.0);
      case 3: return PropValue::make_float(-0.0);
      case 4: return PropValue::make_string("x");
      case 5: return PropValue(true);
      case 6: return PropValue();
      case 7: return PropValue(PropArray{PropValue::make_int(1)});
      case 8: return PropValue(Bytes{1, 2});
      // Values above the flat per-property charge, each measured its own way.
      case 9: return PropValue::make_string(std::string(60 + pick(0, 40), 's'));
      case 10: return PropValue(Bytes(30 + pick(0, 20), 200));
      case 11: return PropValue(PropArray(pick(10, 20), PropValue::make_int(1000)));
      default: return PropValue::make_int(static_cast<int64_t>(pick(0, 3)));
    }
  }

  Props props() {
    static const char* names[] = {"a", "b", "c", "name"};
    std::vector<PropEntry> entries;
    // Zero to three entries drawn from four names, so the same name may be drawn twice.
    for (uint64_t i = pick(0, 3); i > 0; --i) entries.push_back({names[pick(0, 3)], value()});
    return make_props(std::move(entries));
  }

  uint32_t type() { return static_cast<uint32_t>(pick(1, 3)); }

  WalOp op() {
    // Kinds 0 to 3 upsert a node, 4 to 7 an edge, 8 delete a node, 9 delete an edge.
    const uint64_t kind = pick(0, 9);
    if (kind < 4) {
      // Keys k0 to k6 over ids 1 to 20 make keys collide across ids, and updated_at runs from -4
      // to 4.
      return up(node(pick(1, 20), type(), "k" + std::to_string(pick(0, 6)), props(),
                     static_cast<int64_t>(pick(0, 8)) - 4));
    }
    if (kind < 8) {
      // Half the edges leave node 1, so its list outgrows the scanned size
      // and is indexed, then shrinks again.
      const uint64_t from = pick(0, 1) ? 1 : pick(1, 20);
      return up(edge(pick(1, 60), from, pick(1, 20), type(), props(), static_cast<float>(pick(0, 4)) / 4,
                     static_cast<int64_t>(pick(0, 3))));
    }
    const int64_t t = static_cast<int64_t>(pick(0, 1000));
    // Node deletions pick from 2 to 20, so the hub node 1 is never deleted here.
    return kind == 8 ? del_node(pick(2, 20), t) : del_edge(pick(1, 60), t);
  }

  // Empty, single-type, two-type and absent filters, one chance in four each.
  std::optional<std::vector<uint32_t>> filter() {
    switch (pick(0, 3)) {
      case 0: return std::vector<uint32_t>{};
      case 1: return std::vector<uint32_t>{type()};
      case 2: return std::vector<uint32_t>{1, 3};
      default: return std::nullopt;
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(Memtable, RandomOperationsMatchModel) {
  // Odd seeds apply through apply_batch (seed 1 copying, the others moving)
  // in chunks of 1 to 8 operations.
  for (uint32_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomOps gen(seed);
    Memtable mt;
    Model model;
    for (int step = 0; step < 1000; ++step) {
      std::vector<WalOp> chunk;
      // Odd seeds (1 and 3) take chunks of 1 to 8 operations; even seeds (2 and 42) take one
      // operation and use apply.
      for (uint64_t n = seed % 2 ? gen.pick(1, 8) : 1; n > 0; --n) chunk.push_back(gen.op());
      // The model applies first because the chunk may be moved into the memtable afterwards.
      for (const WalOp& op : chunk) model.apply(op);
      if (seed == 1) {
        mt.apply_batch(chunk);
      } else if (seed % 2) {
        mt.apply_batch(std::move(chunk));
      } else {
        mt.apply(chunk.front());
      }
      SCOPED_TRACE("step " + std::to_string(step));
      expect_same_state(mt, model);
      // Stops the seed at the first failing step rather than reporting every later divergence.
      if (HasFailure()) return;

      // Id 21 is never a node or edge end, so some queries hit a node with no lists.
      const uint64_t id = gen.pick(1, 21);
      const Direction d = static_cast<Direction>(gen.pick(0, 2));
      const auto filter = gen.filter();
      EXPECT_EQ(sorted_edge_ids(mt.neighbors(id, d, filter)), model.neighbors(id, d, filter ? &*filter : nullptr));
      static const char* names[] = {"a", "b", "c", "name"};
      const std::string name = names[gen.pick(0, 3)];
      const PropValue v = gen.value();
      const uint32_t t = gen.type();
      EXPECT_EQ(sorted(mt.find_nodes_by_prop(t, name, v)), model.find_by_prop(t, name, v));
      // from runs -5 to 3 and to -4 to 4, so reversed, empty ranges come up as well.
      const int64_t from = static_cast<int64_t>(gen.pick(0, 8)) - 5;
      const int64_t to = static_cast<int64_t>(gen.pick(0, 8)) - 4;
      EXPECT_EQ(mt.node_ids_by_time_range(t, from, to), model.by_time(t, from, to));
    }
  }
}

// Large batches of new records take the bulk path, which fills each
// container on its own thread; batches that look alike but name a record
// the memtable has seen, or mix kinds, must not. Either way the memtable
// must match the model, also under the updates and deletions that follow.
TEST(Memtable, LargeBatchesMatchModel) {
  // Thirty-seven above PARALLEL_APPLY_MIN_OPS, so every batch here qualifies for the bulk path by
  // size.
  constexpr uint64_t kBatch = Memtable::PARALLEL_APPLY_MIN_OPS + 37;
  const std::string long_key(40, 'k');
  // Ids 1 to 9 are taken by the prelude (node 9 and edge 9 as deletions).
  auto nodes = [&](uint64_t first, bool ascending) {
    std::vector<WalOp> ops;
    for (uint64_t i = 0; i < kBatch; ++i) {
      // Descending ids run from first + kBatch down to first + 1.
      const uint64_t id = ascending ? first + i : first + kBatch - i;
      // Runs of types, long keys, a key repeated under another id (as a
      // replayed log may hold), values shared by many nodes.
      const std::string key = i % 500 == 7 ? "dup" : (i % 3 ? "n" : long_key) + std::to_string(id);
      // Every fifth name is long enough to cost more than the flat charge.
      const std::string name = i % 5 ? key : key + std::string(100, 'x');
      // Types change every 1000 operations, giving runs of 1, 2 and 3.
      ops.push_back(up(node(id, 1 + (i / 1000) % 3, key,
                            props_of({{"rank", PropValue::make_int(static_cast<int64_t>(i % 50))},
                                      {"name", PropValue::make_string(name)}}),
                            static_cast<int64_t>(i % 7))));
    }
    return ops;
  };
  auto edges = [&](uint64_t first, bool ascending) {
    std::vector<WalOp> ops;
    for (uint64_t i = 0; i < kBatch; ++i) {
      const uint64_t id = ascending ? first + i : first + kBatch - i;
      // A hub whose list grows past the indexed size, self-loops, ends that
      // already have lists, repeated triples.
      const uint64_t from = i % 4 == 0 ? 1 : 2 + i % 300;
      const uint64_t to = i % 9 == 0 ? from : 1 + i % 700;
      const PropValue w = i % 7 ? PropValue::make_int(1) : PropValue::make_string(std::string(90 + i % 20, 'w'));
      ops.push_back(up(edge(id, from, to, 1 + (i / 1500) % 2, props_of({{"w", w}}), static_cast<float>(i % 4) / 4)));
    }
    return ops;
  };
  auto mixed = [&](uint64_t first) {
    std::vector<WalOp> ops = nodes(first, true);
    // The middle node is replaced by one edge, making the batch mixed-kind.
    ops[kBatch / 2] = up(edge(first, 1, 2, 1));
    return ops;
  };
  struct Case {
    const char* name;
    std::vector<WalOp> batch;
  };
  const std::vector<Case> cases = {
      {"new nodes", nodes(100, true)},
      {"new edges", edges(100, true)},
      {"nodes, ids descending", nodes(100, false)},
      {"edges, ids descending", edges(100, false)},
      {"nodes from a deleted id", nodes(9, true)},
      {"edges from a deleted id", edges(9, true)},
      {"nodes re-upserting a held id", nodes(3, true)},
      {"edges re-upserting a held id", edges(3, true)},
      {"nodes and an edge", mixed(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memtable mt;
    Model model;
    // The model applies first since the memtable takes the batch by move.
    auto apply = [&](std::vector<WalOp> ops) {
      for (const WalOp& op : ops) model.apply(op);
      mt.apply_batch(std::move(ops));
    };
    // The prelude holds nodes 1 and 3, edges 3 and 5, and deletion entries for node 9 and edge 9;
    // nodes(9), nodes(3) and edges(3) collide with these.
    apply({up(node(1, 1, "n1")), up(node(3, 2, "three", props_of({{"rank", PropValue::make_int(4)}}))),
           up(edge(3, 1, 2, 1)), up(edge(5, 2, 1, 2)), del_node(9, 7), del_edge(9, 7)});
    apply(c.batch);
    expect_same_state(mt, model);
    if (HasFailure()) return;
    EXPECT_EQ(sorted_edge_ids(mt.neighbors(1, Direction::Both)), model.neighbors(1, Direction::Both, nullptr));
    EXPECT_EQ(sorted(mt.find_nodes_by_prop(2, "rank", PropValue::make_int(4))),
              model.find_by_prop(2, "rank", PropValue::make_int(4)));

    // What the batch built takes later changes: new types, ends and
    // properties, deletions of nodes and edges.
    std::vector<WalOp> later;
    // Every 97th id from 100 gets a new type and key, an edge moved to 5 -> 6 type 3, and a
    // deletion of the next id, alternating nodes and edges; node 1, the hub, is deleted last.
    for (uint64_t id = 100; id < 100 + kBatch; id += 97) {
      later.push_back(up(node(id, 3, "moved" + std::to_string(id), props_of({{"rank", PropValue::make_int(1)}}), 9)));
      later.push_back(up(edge(id, 5, 6, 3)));
      later.push_back(id % 2 ? del_node(id + 1, 8) : del_edge(id + 1, 8));
    }
    later.push_back(del_node(1, 9));
    apply(std::move(later));
    expect_same_state(mt, model);
    if (HasFailure()) return;
  }
}

// Enough edges that the edge map, the triple index and the adjacency maps
// are rehashed into blocks of megabytes.
TEST(Memtable, TablesGrownIntoLargeBlocksStayConsistent) {
  constexpr uint64_t kEdges = 20'000;
  Memtable mt;
  // The triple (id % 5000 + 1, id % 7000 + 1, id % 3) repeats only every 105000 ids, so each of
  // the 20000 edges has its own triple and the index names it.
  for (uint64_t id = 1; id <= kEdges; ++id) mt.apply(up(edge(id, id % 5'000 + 1, id % 7'000 + 1, id % 3)));
  // Deleting odd ids leaves 10000 even edges; the samples below, 2, 1000 and onward in steps of
  // 998, are all even and so held.
  for (uint64_t id = 1; id <= kEdges; id += 2) mt.apply(del_edge(id, 9));
  EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
  EXPECT_EQ(mt.edges().size(), kEdges / 2);
  for (uint64_t id = 2; id <= kEdges; id += 998) {
    const EdgeRecord* e = mt.get_edge(id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(mt.edge_id_by_triple(e->from_id, e->to_id, e->type_id), id);
    EXPECT_TRUE(mt.adj_out().at(e->from_id).contains(id));
    EXPECT_TRUE(mt.adj_in().at(e->to_id).contains(id));
  }
  EXPECT_EQ(mt.get_edge(1), nullptr);
  // Move construction on tables this large must carry the accounting across and leave the source
  // empty.
  Memtable moved(std::move(mt));
  EXPECT_EQ(moved.estimated_bytes(), moved.estimated_bytes_full_walk());
  EXPECT_TRUE(mt.is_empty());
}

TEST(Memtable, HubAdjacencyListStaysConsistent) {
  Memtable mt;
  // Three times INDEX_THRESHOLD edges out of node 1 put its list well past the indexed size.
  constexpr uint64_t kEdges = 3 * AdjacencyList::INDEX_THRESHOLD;
  for (uint64_t e = 1; e <= kEdges; ++e) mt.apply(up(edge(e, 1, 100 + e, 1, {}, 1.0f)));
  ASSERT_EQ(mt.adj_out().at(1).size(), kEdges);
  // Re-upserts replace in place; deletes of every other edge shrink the list
  // below the indexed size and the survivors stay reachable by id.
  for (uint64_t e = 1; e <= kEdges; ++e) mt.apply(up(edge(e, 1, 100 + e, 1, {}, 0.5f)));
  for (uint64_t e = 1; e <= kEdges; e += 2) mt.apply(del_edge(e, 9));
  // The second pass deletes 2, 6, 10 and so on, so the survivors are multiples of 4: kEdges / 4,
  // that is 0.75 x INDEX_THRESHOLD, below the indexed size.
  for (uint64_t e = 1; e <= kEdges; e += 4) mt.apply(del_edge(e + 1, 9));
  const AdjacencyList& list = mt.adj_out().at(1);
  std::vector<uint64_t> want;
  for (uint64_t e = 1; e <= kEdges; ++e) {
    const bool alive = e % 2 == 0 && (e - 2) % 4 != 0;
    if (alive) want.push_back(e);
    EXPECT_EQ(list.contains(e), alive) << e;
    if (alive) {
      EXPECT_EQ(list.find(e)->entry.node_id, 100 + e);
      EXPECT_EQ(list.find(e)->entry.weight, 0.5f);
    }
  }
  EXPECT_EQ(sorted_edge_ids(mt.neighbors(1, Direction::Outgoing)), want);
  EXPECT_EQ(mt.estimated_bytes(), mt.estimated_bytes_full_walk());
}

// The property index's id sets hold one id inline and switch to a hash set
// at the second; every step must read like a plain set.
TEST(PropIdSet, BehavesAsASetThroughTheInlineAndHashedForms) {
  // Compared after every step with a std::set through iteration, size, empty and contains for ids
  // 1 to 4.
  PropIdSet set;
  std::set<uint64_t> model;
  auto same = [&] {
    EXPECT_EQ(std::set<uint64_t>(set.begin(), set.end()), model);
    EXPECT_EQ(set.size(), model.size());
    EXPECT_EQ(set.empty(), model.empty());
    for (uint64_t id : {1u, 2u, 3u, 4u}) EXPECT_EQ(set.contains(id), model.contains(id)) << id;
  };
  same();
  struct Step {
    bool insert;
    uint64_t id;
    bool changed;
  };
  // Insert and erase report whether the set changed; the run goes inline (1), back to empty, to
  // the hashed form at the second id (2, 3), back to empty and to 4, with duplicates and absent
  // ids along the way.
  const std::vector<Step> steps = {
      {true, 1, true},  {true, 1, false},  {false, 2, false}, {false, 1, true}, {false, 1, false},
      {true, 2, true},  {true, 3, true},   {true, 2, false},  {false, 2, true}, {false, 3, true},
      {true, 4, true},  {false, 9, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.insert) + " " + std::to_string(step.id));
    EXPECT_EQ(step.insert ? set.insert(step.id) : set.erase(step.id), step.changed);
    if (step.insert) {
      model.insert(step.id);
    } else {
      model.erase(step.id);
    }
    same();
  }
  // After the last step only 4 is held, and a moved set must still yield it.
  PropIdSet moved = std::move(set);
  EXPECT_EQ(std::vector<uint64_t>(moved.begin(), moved.end()), std::vector<uint64_t>{4});
}

}  // namespace
}  // namespace quillmere
