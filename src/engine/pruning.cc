// Prune policies: validation, the policy map in the manifest, and the read
// filter on one node.

#include <limits>

#include "engine/engine.h"
#include "engine/prune_policy.h"

namespace quillmere {

namespace {

// Returns a - b, or on signed overflow the end of the int64 range the true result lies past.
// Subtracting a negative b can only overflow upward, giving max; otherwise the result is min.
// Example: a = -10, b = INT64_MAX gives INT64_MIN.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

Status validate_policy(const PrunePolicy& policy) {
  // A policy that sets neither limit would match every node, or every node of its type, so it is
  // refused.
  if (!policy.max_age_ms && !policy.max_weight) {
    return fail(EngineError::invalid_operation("Prune policy must set at least max_age_ms or max_weight"));
  }
  if (policy.max_age_ms && !(*policy.max_age_ms > 0)) {
    return fail(EngineError::invalid_operation("max_age_ms must be positive"));
  }
  // Written as a negated >= so that NaN is refused too.
  if (policy.max_weight && !(*policy.max_weight >= 0.0f)) {
    return fail(EngineError::invalid_operation("max_weight must be non-negative and not NaN"));
  }
  return {};
}

}  // namespace

PrunePredicate compile_prune_predicate(const PrunePolicy& policy, int64_t now_ms) {
  PrunePredicate predicate;
  predicate.has_age_limit = policy.max_age_ms.has_value();
  // Example: now 1000 and max_age_ms 300 give cutoff 700, so nodes updated before 700 match.
  // Without an age limit cutoff_ms stays 0 and is ignored, because has_age_limit is false.
  if (policy.max_age_ms) predicate.cutoff_ms = saturating_sub(now_ms, *policy.max_age_ms);
  predicate.max_weight = policy.max_weight;
  predicate.type_id = policy.type_id;
  return predicate;
}

std::vector<PrunePredicate> compile_prune_predicates(const std::map<std::string, PrunePolicy>& policies,
                                                     int64_t now_ms) {
  std::vector<PrunePredicate> out;
  out.reserve(policies.size());
  // The loop walks the std::map, so the predicates come out in ascending name order.
  for (const auto& [name, policy] : policies) out.push_back(compile_prune_predicate(policy, now_ms));
  return out;
}

std::vector<PrunePredicate> compile_prune_predicates(std::span<const PrunePolicy> policies, int64_t now_ms) {
  std::vector<PrunePredicate> out;
  out.reserve(policies.size());
  for (const PrunePolicy& policy : policies) out.push_back(compile_prune_predicate(policy, now_ms));
  return out;
}

Status Engine::set_prune_policy(const std::string& name, const PrunePolicy& policy) {
  QM_RETURN_IF_ERROR(validate_policy(policy));
  // Any policy already under this name is replaced.
  manifest_.prune_policies.insert_or_assign(name, policy);
  // The map keeps the change even when this write fails; the next manifest
  // write persists it.
  return manifest_.write(path_);
}

Result<bool> Engine::remove_prune_policy(const std::string& name) {
  // When the name is absent, the call returns false without writing the manifest.
  if (manifest_.prune_policies.erase(name) == 0) return false;
  QM_RETURN_IF_ERROR(manifest_.write(path_));
  return true;
}

bool Engine::is_policy_hidden(const NodeRecord& node) const {
  const auto& policies = manifest_.prune_policies;
  if (policies.empty()) return false;
  // The clock is read once and every policy is compiled at that time, so all policies judge the
  // node against the same time. The first policy that matches returns true.
  const int64_t now = now_ms();
  for (const auto& [name, policy] : policies) {
    if (compile_prune_predicate(policy, now).matches(node)) return true;
  }
  return false;
}

}  // namespace quillmere
