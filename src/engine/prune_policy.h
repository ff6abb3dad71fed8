// PrunePredicate: a prune policy resolved at one wall-clock time, and the
// match test that decides whether a node is hidden by it. Compiled once per
// read (or per compaction) so that every node of that read is judged against
// the same time.
//
// Thread-safety: plain values and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manifest.h"
#include "records.h"

namespace quillmere {

struct PrunePredicate {
  bool has_age_limit = false;
  // Nodes updated strictly before this time match the age limit.
  int64_t cutoff_ms = 0;
  std::optional<float> max_weight;
  std::optional<uint32_t> type_id;

  // True when every criterion this predicate sets holds for `node`. The
  // weight test is !(weight > max_weight), so a NaN weight matches any limit.
  bool matches(const NodeRecord& node) const { return matches(node.type_id, node.updated_at, node.weight); }
  // The same test on a node's stored metadata (compaction judges NodeMeta
  // entries without decoding records).
  bool matches(uint32_t node_type_id, int64_t updated_at, float weight) const {
    if (type_id && node_type_id != *type_id) return false;
    if (has_age_limit && !(updated_at < cutoff_ms)) return false;
    if (max_weight && weight > *max_weight) return false;
    return true;
  }
};

// Resolves one policy at `now_ms`. cutoff = now - max_age_ms, saturating at
// the ends of the signed 64-bit range (a manifest may carry any age).
PrunePredicate compile_prune_predicate(const PrunePolicy& policy, int64_t now_ms);

// One predicate per policy, in the given (map or snapshot) order.
std::vector<PrunePredicate> compile_prune_predicates(const std::map<std::string, PrunePolicy>& policies,
                                                     int64_t now_ms);
std::vector<PrunePredicate> compile_prune_predicates(std::span<const PrunePolicy> policies, int64_t now_ms);

// True when some predicate matches `node` (a node is hidden by the union).
inline bool any_predicate_matches(std::span<const PrunePredicate> predicates, const NodeRecord& node) {
  for (const PrunePredicate& predicate : predicates) {
    if (predicate.matches(node)) return true;
  }
  return false;
}

}  // namespace quillmere
