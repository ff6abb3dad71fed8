// Paged neighbours, two-hop neighbourhoods (plain, constrained, paged) and
// top-k neighbours.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "query_args.h"
#include "results.h"

namespace quillmere::py {

namespace {

// The arguments of the neighbour traversals, converted.
struct Traversal {
  uint64_t node_id = 0;
  NeighborQuery query;                      // limit: the list methods' limit
  std::optional<TypeFilter> target_types;   // constrained forms only
  PageRequest page;                         // paged forms only
};

// Which optional parameters a traversal method has. Every such method lists
// node_id, direction, its edge type filter, [target_node_types], limit,
// [after], at_epoch, decay_lambda, in this order.
struct TraversalShape {
  bool constrained;
  bool paged;
};

// Extracts the arguments in signature order (the first failure raises),
// then parses the direction and narrows decay_lambda.
template <size_t N>
bool extract_traversal(const BoundArgs<N>& arg, TraversalShape shape, Traversal* out) {
  // The index advances once per parameter the shape has, so the optional target_node_types and
  // after slots shift every later argument: the plain list form reads at_epoch at 4 and
  // decay_lambda at 5, while the constrained paged form reads them at 6 and 7.
  size_t i = 0;
  if (!arg_u64(arg[i++], "node_id", &out->node_id)) return false;
  // A null direction means the caller left it out, and the query keeps its own direction. The text
  // is only extracted here. It is parsed at the end, so a conversion error in any later argument
  // is reported before an invalid direction string.
  PyObject* direction = arg[i++];
  std::string direction_text;
  if (direction != nullptr && !arg_string(direction, "direction", &direction_text)) return false;
  // The same slot is called traverse_edge_types in the constrained signatures and type_filter in
  // the others, so a conversion error names the parameter the caller actually used.
  if (!opt_u32_sequence(arg[i++], shape.constrained ? "traverse_edge_types" : "type_filter",
                        &out->query.type_filter)) {
    return false;
  }
  if (shape.constrained && !opt_u32_sequence(arg[i++], "target_node_types", &out->target_types)) return false;
  // Limit goes into a local first because where it ends up depends on the shape, which is decided
  // only after every argument has converted.
  std::optional<uint64_t> limit;
  if (!opt_u64(arg[i++], "limit", &limit)) return false;
  if (shape.paged && !opt_u64(arg[i++], "after", &out->page.after)) return false;
  if (!opt_i64(arg[i++], "at_epoch", &out->query.at_epoch) || !opt_decay_lambda(arg[i++], &out->query.decay_lambda)) {
    return false;
  }
  if (direction != nullptr && !parse_direction(direction_text, direction, &out->query.direction)) return false;
  // Paged forms keep an omitted limit as absent in the page request. List forms store it in the
  // query, where an omitted limit becomes 0.
  if (shape.paged) {
    out->page.limit = limit;
  } else {
    out->query.limit = limit.value_or(0);
  }
  return true;
}

// The entries are converted with neighbor_entries_to_py, and the engine's next_cursor is passed
// through unchanged.
PyObject* neighbor_page_to_py(const NeighborPage& page) {
  return make_neighbor_page_result(NeighborPageFields{neighbor_entries_to_py(page.items), page.next_cursor});
}

// The two-hop list methods, plain and constrained.
template <size_t N>
PyObject* run_2hop(PyObject* self, const BoundArgs<N>& arg, bool constrained) {
  Traversal t;
  // The list form passes paged=false, so after is never read and t.page keeps its defaults. For
  // the plain form, target_types stays unset and is passed to the engine as such.
  if (!extract_traversal(arg, {constrained, false}, &t)) return nullptr;
  std::optional<std::vector<NeighborEntry>> entries =
      call_engine(self, [&](Engine& engine) { return engine.neighbors_2hop(t.node_id, t.query, t.target_types); });
  // An empty optional means call_engine gave no result, and the entry point returns null.
  if (!entries) return nullptr;
  return make_neighbor_entry_list(*entries);
}

// The two-hop paged methods, plain and constrained.
template <size_t N>
PyObject* run_2hop_paged(PyObject* self, const BoundArgs<N>& arg, bool constrained) {
  Traversal t;
  // Both paged forms share this path. Only target_types differs between plain and constrained, and
  // the engine receives it alongside the page request.
  if (!extract_traversal(arg, {constrained, true}, &t)) return nullptr;
  std::optional<NeighborPage> page = call_engine(
      self, [&](Engine& engine) { return engine.neighbors_2hop_paged(t.node_id, t.query, t.target_types, t.page); });
  if (!page) return nullptr;
  return neighbor_page_to_py(*page);
}

// Only these three exact strings are accepted, so "Weight" or " decay" fail. text_object, not the
// C++ copy, is formatted with %U, so the message quotes the str the caller passed.
bool parse_scoring(const std::string& text, PyObject* text_object, ScoringMode* out) {
  if (text == "weight") {
    *out = ScoringMode::Weight;
  } else if (text == "recency") {
    *out = ScoringMode::Recency;
  } else if (text == "decay") {
    *out = ScoringMode::Decay;
  } else {
    PyErr_Format(PyExc_ValueError, "Invalid scoring mode '%U'. Must be 'weight', 'recency', or 'decay'.", text_object);
    return false;
  }
  return true;
}

// Decay mode's rate: required, narrowed to 32 bits, then finite and not
// negative (-0.0, and a negative double that narrows to it, pass).
bool decay_rate(const std::optional<double>& given, float* out) {
  if (!given) {
    PyErr_SetString(PyExc_ValueError, "scoring='decay' requires decay_lambda parameter");
    return false;
  }
  // The range check runs on the narrowed value, so what is tested is exactly the float the engine
  // will receive.
  const float narrowed = narrow_to_f32(*given);
  if (!std::isfinite(narrowed) || narrowed < 0.0f) {
    PyErr_SetString(PyExc_ValueError, "decay_lambda must be a finite non-negative number");
    return false;
  }
  *out = narrowed;
  return true;
}

}  // namespace

PyObject* db_neighbors_2hop(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The order of these names must match the order extract_traversal reads its slots: node_id,
  // direction, filter, limit, at_epoch, decay_lambda.
  static constexpr Signature<6> kSignature{
      "Quillmere.neighbors_2hop", {"node_id", "direction", "type_filter", "limit", "at_epoch", "decay_lambda"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<6>& arg) { return run_2hop(self, arg, false); });
}

PyObject* db_neighbors_2hop_constrained(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<7> kSignature{"Quillmere.neighbors_2hop_constrained",
                                           {"node_id", "direction", "traverse_edge_types", "target_node_types",
                                            "limit", "at_epoch", "decay_lambda"},
                                           1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<7>& arg) { return run_2hop(self, arg, true); });
}

PyObject* db_top_k_neighbors(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<7> kSignature{
      "Quillmere.top_k_neighbors",
      {"node_id", "k", "direction", "type_filter", "scoring", "at_epoch", "decay_lambda"},
      2};
  // Top-k does not use extract_traversal because k sits second and scoring takes the place of
  // limit and after.
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<7>& arg) -> PyObject* {
    uint64_t node_id;
    uint64_t k;
    TopKQuery query;
    std::string direction_text;
    std::string scoring_text = "weight";
    // decay_lambda is read as a plain double here, not through opt_decay_lambda. Its rate is
    // checked only in decay mode, so in other modes a given value is converted (a wrong type still
    // raises) but never stored in the query.
    std::optional<double> decay_lambda;
    if (!arg_u64(arg[0], "node_id", &node_id) || !arg_u64(arg[1], "k", &k)) return nullptr;
    if (arg[2] != nullptr && !arg_string(arg[2], "direction", &direction_text)) return nullptr;
    if (!opt_u32_sequence(arg[3], "type_filter", &query.type_filter) ||
        !default_string(arg[4], "scoring", &scoring_text) || !opt_i64(arg[5], "at_epoch", &query.at_epoch) ||
        !opt_f64(arg[6], "decay_lambda", &decay_lambda)) {
      return nullptr;
    }
    if (arg[2] != nullptr && !parse_direction(direction_text, arg[2], &query.direction)) return nullptr;
    // When scoring is omitted, parsing is skipped and query.scoring keeps the value TopKQuery
    // starts with.
    if (arg[4] != nullptr && !parse_scoring(scoring_text, arg[4], &query.scoring)) return nullptr;
    // scoring='decay' with decay_lambda omitted raises ValueError here, before the engine is
    // called. A value of -1.0 fails the non-negative check.
    if (query.scoring == ScoringMode::Decay && !decay_rate(decay_lambda, &query.decay_lambda)) return nullptr;
    std::optional<std::vector<NeighborEntry>> entries =
        call_engine(self, [&](Engine& engine) { return engine.top_k_neighbors(node_id, k, query); });
    if (!entries) return nullptr;
    return make_neighbor_entry_list(*entries);
  });
}

// The one-hop paged listing. It is the only form whose lambda calls extract_traversal directly,
// with constrained=false and paged=true.
PyObject* db_neighbors_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<7> kSignature{
      "Quillmere.neighbors_paged",
      {"node_id", "direction", "type_filter", "limit", "after", "at_epoch", "decay_lambda"},
      1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<7>& arg) -> PyObject* {
    Traversal t;
    if (!extract_traversal(arg, {false, true}, &t)) return nullptr;
    std::optional<NeighborPage> page =
        call_engine(self, [&](Engine& engine) { return engine.neighbors_paged(t.node_id, t.query, t.page); });
    if (!page) return nullptr;
    return neighbor_page_to_py(*page);
  });
}

PyObject* db_neighbors_2hop_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<7> kSignature{
      "Quillmere.neighbors_2hop_paged",
      {"node_id", "direction", "type_filter", "limit", "after", "at_epoch", "decay_lambda"},
      1};
  return run_method(kSignature, args, kwargs,
                    [self](const BoundArgs<7>& arg) { return run_2hop_paged(self, arg, false); });
}

// The widest signature has eight slots, one for each optional parameter extract_traversal knows.
PyObject* db_neighbors_2hop_constrained_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<8> kSignature{"Quillmere.neighbors_2hop_constrained_paged",
                                           {"node_id", "direction", "traverse_edge_types", "target_node_types",
                                            "limit", "after", "at_epoch", "decay_lambda"},
                                           1};
  return run_method(kSignature, args, kwargs,
                    [self](const BoundArgs<8>& arg) { return run_2hop_paged(self, arg, true); });
}

}  // namespace quillmere::py
