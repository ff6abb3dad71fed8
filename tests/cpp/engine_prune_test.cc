// Prune policies: validation, the manifest round trip, and the match test
// that the read filter applies.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/prune_policy.h"
#include "engine_test_util.h"
#include "file_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::make_node;
using testing::must;

// Fixture for the prune tests; it adds one helper to EngineFixture so a test can tell whether an
// operation rewrote the manifest.
class EnginePruneTest : public EngineFixture {
 public:
  // Reads the whole "manifest.current" file under the fixture's path_, so a test can compare its
  // bytes before and after a call.
  std::string manifest_text() { return must(read_whole_file(join_path(path_, "manifest.current"))); }
};

// A quiet NaN, used both as a rejected max_weight and as a node weight the weight criterion must
// still match.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a PrunePolicy from its fields in the order max age, max weight, type; a type left out
// means the policy covers every type.
PrunePolicy policy(std::optional<int64_t> age, std::optional<float> weight, std::optional<uint32_t> type = {}) {
  return PrunePolicy{age, weight, type};
}

TEST_F(EnginePruneTest, ValidationMessagesInOrder) {
  struct Case {
    PrunePolicy policy;
    const char* error;  // nullptr: accepted
  };
  // The expected messages fix the order of the checks. Having neither criterion is reported first,
  // even when a type is set. The age check runs before the weight check, so (0, -1.0) reports the
  // age. -0.0 passes because it compares equal to zero and not below it. Infinity passes because
  // only negative values and NaN are refused.
  const Case cases[] = {
      {policy(std::nullopt, std::nullopt, 3), "Prune policy must set at least max_age_ms or max_weight"},
      {policy(std::nullopt, std::nullopt), "Prune policy must set at least max_age_ms or max_weight"},
      {policy(0, std::nullopt), "max_age_ms must be positive"},
      {policy(-1, std::nullopt), "max_age_ms must be positive"},
      {policy(0, -1.0f), "max_age_ms must be positive"},
      {policy(std::nullopt, -0.5f), "max_weight must be non-negative and not NaN"},
      {policy(std::nullopt, kNaN), "max_weight must be non-negative and not NaN"},
      {policy(1, std::nullopt), nullptr},
      {policy(std::nullopt, 0.0f), nullptr},
      {policy(std::nullopt, -0.0f), nullptr},
      {policy(std::nullopt, std::numeric_limits<float>::infinity()), nullptr},
  };
  // Every case reuses the name "p", so an accepted case replaces the previous one rather than
  // adding a policy.
  for (const Case& c : cases) {
    auto status = db().set_prune_policy("p", c.policy);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().fmt();
      continue;
    }
    ASSERT_FALSE(status.has_value());
    // Each rejection must carry the InvalidOperation kind as well as the exact message.
    EXPECT_EQ(status.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// Setting "old" twice keeps only the second policy, and the empty string is an ordinary name, so
// the map holds two entries.
TEST_F(EnginePruneTest, SetReplacesAndPersistsRemoveReportsPresence) {
  must(db().set_prune_policy("old", policy(1000, std::nullopt)));
  must(db().set_prune_policy("old", policy(std::nullopt, 0.5f, 2)));
  must(db().set_prune_policy("", policy(5, std::nullopt)));
  ASSERT_EQ(db().prune_policies().size(), 2u);
  EXPECT_EQ(db().prune_policies().at("old"), policy(std::nullopt, 0.5f, 2));

  // Reopening the database reloads the policies from the manifest, including the type field.
  open(testing::quiet_options());
  EXPECT_EQ(db().prune_policies().size(), 2u);
  EXPECT_EQ(db().prune_policies().at("old"), policy(std::nullopt, 0.5f, 2));

  // Removing a name that is absent returns false and leaves the manifest bytes as they were.
  // Removing one that is present returns true and rewrites the manifest, and after a reopen only
  // the empty-named policy remains.
  const std::string before = manifest_text();
  EXPECT_FALSE(must(db().remove_prune_policy("missing")));
  EXPECT_EQ(manifest_text(), before);  // nothing written
  EXPECT_TRUE(must(db().remove_prune_policy("old")));
  EXPECT_NE(manifest_text(), before);
  open(testing::quiet_options());
  EXPECT_EQ(db().prune_policies().size(), 1u);
  EXPECT_TRUE(db().prune_policies().contains(""));
}

// "hidden" means the compiled predicate matches the node. With now = 10000 and max age 1000, the
// cutoff is 9000. A node updated at 9000 does not match and one updated at 8999 does, so the age
// test is updated < cutoff. A weight matches when it is at or below the limit, and a NaN weight
// matches any limit. A node of another type never matches, and when a policy has no criteria,
// every node of its type matches.
TEST(PrunePredicateTest, MatchTest) {
  const int64_t now = 10'000;
  struct Case {
    const char* name;
    PrunePolicy policy;
    NodeRecord node;
    bool hidden;
  };
  const Case cases[] = {
      {"weight equal to the limit", policy(std::nullopt, 1.0f), make_node(1, 0, "a", 1.0f), true},
      {"weight above the limit", policy(std::nullopt, 1.0f), make_node(1, 0, "a", 1.5f), false},
      {"NaN weight matches any limit", policy(std::nullopt, 0.0f), make_node(1, 0, "a", kNaN), true},
      {"updated exactly at the cutoff", policy(1000, std::nullopt), make_node(1, 0, "a", 1.0f, 9000), false},
      {"one millisecond older", policy(1000, std::nullopt), make_node(1, 0, "a", 1.0f, 8999), true},
      {"other type", policy(1000, 5.0f, 7), make_node(1, 6, "a", 1.0f, 0), false},
      {"same type, all criteria hold", policy(1000, 5.0f, 7), make_node(1, 7, "a", 1.0f, 0), true},
      {"same type, too heavy", policy(1000, 5.0f, 7), make_node(1, 7, "a", 6.0f, 0), false},
      // Policies loaded from a manifest may carry fewer criteria.
      {"type only", policy(std::nullopt, std::nullopt, 7), make_node(1, 7, "a"), true},
      {"no criterion", policy(std::nullopt, std::nullopt), make_node(1, 3, "a"), true},
  };
  for (const Case& c : cases) {
    // A fixed now is passed in, so these cases never depend on the engine clock.
    EXPECT_EQ(compile_prune_predicate(c.policy, now).matches(c.node), c.hidden) << c.name;
  }
}

// now - max_age_ms clamps: a manifest may hold an age that a plain
// subtraction would overflow.
TEST(PrunePredicateTest, CutoffSaturates) {
  // The cutoff is now minus max_age_ms. 1000 - INT64_MIN overflows upward and clamps to INT64_MAX,
  // and -10 - INT64_MAX overflows downward and clamps to INT64_MIN. 0 - INT64_MAX is exactly
  // -INT64_MAX, so it is kept unclamped.
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const int64_t hi = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(compile_prune_predicate(policy(lo, std::nullopt), 1000).cutoff_ms, hi);
  EXPECT_EQ(compile_prune_predicate(policy(hi, std::nullopt), -10).cutoff_ms, lo);
  EXPECT_EQ(compile_prune_predicate(policy(hi, std::nullopt), 0).cutoff_ms, -hi);
  // With the cutoff clamped to INT64_MAX, a node updated at INT64_MAX - 1 is older than the cutoff
  // and therefore matches.
  EXPECT_TRUE(compile_prune_predicate(policy(lo, std::nullopt), 1000).matches(make_node(1, 0, "a", 1.0f, hi - 1)));
}

TEST(PrunePredicateTest, CompiledInOrder) {
  // A std::map iterates its names in order, so "a" compiles before "b" whatever order the
  // initializer lists them in.
  std::map<std::string, PrunePolicy> policies = {{"b", policy(10, std::nullopt)}, {"a", policy(std::nullopt, 2.0f)}};
  auto predicates = compile_prune_predicates(policies, 100);
  ASSERT_EQ(predicates.size(), 2u);
  EXPECT_FALSE(predicates[0].has_age_limit);
  EXPECT_EQ(predicates[0].max_weight, 2.0f);
  EXPECT_TRUE(predicates[1].has_age_limit);
  // The cutoff is 100 - 10 = 90; the weight-only predicate has no age limit.
  EXPECT_EQ(predicates[1].cutoff_ms, 90);
}

TEST_F(EnginePruneTest, TwoPoliciesHideTheUnion) {
  // At 100000 the age policy's cutoff is 99000, and it applies to type 3 only. Node 1 (type 3,
  // updated 98000) is hidden. Node 2 (updated 99500) is not. Node 3 is type 4 and weighs 1.0,
  // above 0.2, so neither policy hides it. Nodes 4 and 5 weigh 0.1, so "light" hides them. A node
  // is hidden when any one policy matches.
  testing::g_clock_ms = 100'000;
  must(db().set_prune_policy("old-type-3", policy(1000, std::nullopt, 3)));
  must(db().set_prune_policy("light", policy(std::nullopt, 0.2f)));
  struct Case {
    NodeRecord node;
    bool hidden;
  };
  const Case cases[] = {
      {make_node(1, 3, "old", 1.0f, 98'000), true},
      {make_node(2, 3, "fresh", 1.0f, 99'500), false},
      {make_node(3, 4, "old-other-type", 1.0f, 0), false},
      {make_node(4, 4, "light", 0.1f, 99'999), true},
      {make_node(5, 3, "both", 0.1f, 0), true},
  };
  for (const Case& c : cases) {
    // The record is judged before it is applied, so is_policy_hidden looks only at the record
    // passed in.
    EXPECT_EQ(db().is_policy_hidden(c.node), c.hidden) << c.node.key;
    apply(testing::put(c.node));
  }
  // Id 6 was never written, so it is left out of the hidden set rather than reported.
  EXPECT_EQ(must(db().policy_hidden_ids({1, 2, 3, 4, 5, 6})), (absl::flat_hash_set<uint64_t>{1, 4, 5}));
  // Time moves on: node 2 ages past the limit.
  testing::g_clock_ms = 100'600;
  // The clock is read at query time: at 100600 the cutoff is 99600, node 2 (updated 99500) now
  // falls below it, and the filtered get_node no longer returns it.
  EXPECT_TRUE(must(db().policy_hidden_ids({2})).contains(2));
  EXPECT_FALSE(must(db().get_node(2)).has_value());
}

}  // namespace
}  // namespace quillmere
