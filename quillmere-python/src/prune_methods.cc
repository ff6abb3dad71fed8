// The prune method: deletes, in one logged batch, the nodes that match the
// caller's age, weight and type criteria, with their edges.

#include <cstdint>
#include <optional>

#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "results.h"

namespace quillmere::py {

PyObject* db_prune(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{"Quillmere.prune", {"max_age_ms", "max_weight", "type_id"}, 0};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    std::optional<int64_t> max_age_ms;
    std::optional<double> wide_weight;
    std::optional<uint32_t> type_id;
    if (!opt_i64(arg[0], "max_age_ms", &max_age_ms) || !opt_f64(arg[1], "max_weight", &wide_weight) ||
        !opt_u32(arg[2], "type_id", &type_id)) {
      return nullptr;
    }
    // Narrowed before anything sees it: nodes are judged against the
    // 32-bit limit.
    std::optional<float> max_weight;
    if (wide_weight) max_weight = narrow_to_f32(*wide_weight);
    std::optional<PruneResult> result =
        call_engine(self, [&](Engine& engine) { return engine.prune(max_age_ms, max_weight, type_id); });
    if (!result) return nullptr;
    return make_prune_result(PruneResultFields{result->nodes_pruned, result->edges_pruned});
  });
}

}  // namespace quillmere::py
