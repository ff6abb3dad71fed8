// Whole-graph queries: extract_subgraph, export_adjacency and
// personalized_pagerank.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "query_args.h"
#include "results.h"

namespace quillmere::py {

// Only start_node_id is required. max_depth defaults to 2 and direction to outgoing. Returns
// nullptr on any conversion or engine failure.
PyObject* db_extract_subgraph(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The trailing count is the number of leading parameters that must be given. Here that is
  // start_node_id alone.
  static constexpr Signature<5> kSignature{
      "Quillmere.extract_subgraph", {"start_node_id", "max_depth", "direction", "edge_type_filter", "at_epoch"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<5>& arg) -> PyObject* {
    uint64_t start_node_id;
    uint32_t max_depth = 2;
    std::string direction_text = "outgoing";
    std::optional<std::vector<uint32_t>> edge_type_filter;
    std::optional<int64_t> at_epoch;
    // The checks short-circuit, so the first argument that fails to convert stops the rest, and
    // its error is the one raised.
    if (!arg_u64(arg[0], "start_node_id", &start_node_id) || !default_u32(arg[1], "max_depth", &max_depth) ||
        !default_string(arg[2], "direction", &direction_text) ||
        !opt_u32_sequence(arg[3], "edge_type_filter", &edge_type_filter) ||
        !opt_i64(arg[4], "at_epoch", &at_epoch)) {
      return nullptr;
    }
    Direction direction = Direction::Outgoing;
    // The text is parsed only when direction was passed. Otherwise the Outgoing default above
    // stands, and the "outgoing" text is never parsed.
    if (arg[2] != nullptr && !parse_direction(direction_text, arg[2], &direction)) return nullptr;
    // call_engine returns an empty optional when the engine call fails, and the binding then
    // returns nullptr.
    std::optional<Subgraph> subgraph = call_engine(self, [&](Engine& engine) {
      return engine.extract_subgraph(start_node_id, max_depth, direction, edge_type_filter, at_epoch);
    });
    if (!subgraph) return nullptr;
    SubgraphFields fields;
    // The engine's node and edge vectors are moved into the Python conversion, so subgraph is not
    // used after this.
    fields.nodes = node_records_to_py(std::move(subgraph->nodes));
    fields.edges = edge_records_to_py(std::move(subgraph->edges));
    return make_subgraph(std::move(fields));
  });
}

// All three parameters are optional. The type filters stay empty when omitted or None, and
// include_weights defaults to true.
PyObject* db_export_adjacency(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{
      "Quillmere.export_adjacency", {"node_type_filter", "edge_type_filter", "include_weights"}, 0};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    std::optional<std::vector<uint32_t>> node_type_filter;
    std::optional<std::vector<uint32_t>> edge_type_filter;
    bool include_weights = true;
    if (!opt_u32_sequence(arg[0], "node_type_filter", &node_type_filter) ||
        !opt_u32_sequence(arg[1], "edge_type_filter", &edge_type_filter) ||
        !default_bool(arg[2], "include_weights", &include_weights)) {
      return nullptr;
    }
    std::optional<AdjacencyExport> exported = call_engine(self, [&](Engine& engine) {
      return engine.export_adjacency(node_type_filter, edge_type_filter, include_weights);
    });
    if (!exported) return nullptr;
    AdjacencyExportFields fields;
    fields.node_ids = std::move(exported->node_ids);
    // The Python-side edge list is reserved to the engine's edge count, since each engine edge
    // yields exactly one entry.
    fields.edges.reserve(exported->edges.size());
    for (const ExportEdge& edge : exported->edges) {
      // The weight is cast to double for the Python result.
      fields.edges.push_back(ExportEdgeFields{edge.from_id, edge.to_id, edge.type_id, static_cast<double>(edge.weight)});
    }
    return make_adjacency_export(std::move(fields));
  });
}

// Only seed_node_ids is required. The filter and max_results go straight into the request, while
// the three tuning values are read as optionals.
PyObject* db_personalized_pagerank(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<6> kSignature{"Quillmere.personalized_pagerank",
                                           {"seed_node_ids", "damping_factor", "max_iterations", "epsilon",
                                            "edge_type_filter", "max_results"},
                                           1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<6>& arg) -> PyObject* {
    PprRequest request;
    std::optional<double> damping_factor;
    std::optional<uint32_t> max_iterations;
    std::optional<double> epsilon;
    if (!arg_u64_sequence(arg[0], "seed_node_ids", &request.seed_node_ids) ||
        !opt_f64(arg[1], "damping_factor", &damping_factor) ||
        !opt_u32(arg[2], "max_iterations", &max_iterations) || !opt_f64(arg[3], "epsilon", &epsilon) ||
        !opt_u32_sequence(arg[4], "edge_type_filter", &request.edge_type_filter) ||
        !opt_u64(arg[5], "max_results", &request.max_results)) {
      return nullptr;
    }
    // An omitted argument and None both leave the optional empty, and the DEFAULT_PPR_* constants
    // then apply.
    request.damping_factor = damping_factor.value_or(DEFAULT_PPR_DAMPING);
    request.max_iterations = max_iterations.value_or(DEFAULT_PPR_MAX_ITERATIONS);
    request.epsilon = epsilon.value_or(DEFAULT_PPR_EPSILON);
    std::optional<PprResult> ranked =
        call_engine(self, [&](Engine& engine) { return engine.personalized_pagerank(request); });
    if (!ranked) return nullptr;
    PprResultFields fields;
    fields.node_ids = std::move(ranked->node_ids);
    fields.scores = std::move(ranked->scores);
    // Iteration count and convergence flag are copied as reported, so a caller can tell a result
    // cut off by max_iterations.
    fields.iterations = ranked->iterations;
    fields.converged = ranked->converged;
    return make_ppr_result(std::move(fields));
  });
}

}  // namespace quillmere::py
