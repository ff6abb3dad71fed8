// One-hop traversals: neighbors and neighbors_batch.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "pyref.h"
#include "query_args.h"
#include "results.h"

namespace quillmere::py {

// Binds up to six arguments by position or keyword and converts each one before it touches the
// engine. Reading the direction as text comes first, but parsing that text comes last. So a
// direction that is not a string fails first, while an unknown direction string is reported only
// after type_filter, limit, at_epoch and decay_lambda have all converted.
PyObject* db_neighbors(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<6> kSignature{
      "Quillmere.neighbors", {"node_id", "direction", "type_filter", "limit", "at_epoch", "decay_lambda"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<6>& arg) -> PyObject* {
    uint64_t node_id;
    std::optional<uint64_t> limit;
    NeighborQuery query;
    if (!arg_u64(arg[0], "node_id", &node_id)) return nullptr;
    std::string direction_text;
    if (arg[1] != nullptr && !arg_string(arg[1], "direction", &direction_text)) return nullptr;
    if (!opt_u32_sequence(arg[2], "type_filter", &query.type_filter) || !opt_u64(arg[3], "limit", &limit) ||
        !opt_i64(arg[4], "at_epoch", &query.at_epoch) || !opt_decay_lambda(arg[5], &query.decay_lambda)) {
      return nullptr;
    }
    if (arg[1] != nullptr && !parse_direction(direction_text, arg[1], &query.direction)) return nullptr;
    // An omitted limit goes to the engine as 0, so leaving it out and passing limit=0 build the
    // same query.
    query.limit = limit.value_or(0);
    // The lambda captures by reference, which is valid because call_engine returns the engine's
    // result before this frame ends. An empty optional means the call failed, and null is returned
    // to Python as is.
    std::optional<std::vector<NeighborEntry>> entries =
        call_engine(self, [&](Engine& engine) { return engine.neighbors(node_id, query); });
    if (!entries) return nullptr;
    return make_neighbor_entry_list(*entries);
  });
}

// Same argument handling as db_neighbors but with no limit. Instead of a list it returns a dict
// that maps each node id in the engine's result to a list of neighbor entries.
PyObject* db_neighbors_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<5> kSignature{
      "Quillmere.neighbors_batch", {"node_ids", "direction", "type_filter", "at_epoch", "decay_lambda"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<5>& arg) -> PyObject* {
    std::vector<uint64_t> node_ids;
    NeighborQuery query;
    if (!arg_u64_sequence(arg[0], "node_ids", &node_ids)) return nullptr;
    std::string direction_text;
    if (arg[1] != nullptr && !arg_string(arg[1], "direction", &direction_text)) return nullptr;
    if (!opt_u32_sequence(arg[2], "type_filter", &query.type_filter) ||
        !opt_i64(arg[3], "at_epoch", &query.at_epoch) || !opt_decay_lambda(arg[4], &query.decay_lambda)) {
      return nullptr;
    }
    if (arg[1] != nullptr && !parse_direction(direction_text, arg[1], &query.direction)) return nullptr;
    std::optional<NeighborMap> map =
        call_engine(self, [&](Engine& engine) { return engine.neighbors_batch(node_ids, query); });
    if (!map) return nullptr;
    // Keys in the map's own iteration order, which is not defined.
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Each key is a new int and each value a new list built by make_neighbor_entry_list. If either
    // fails, or an insert fails, the loop stops and returns null.
    for (const auto& [node_id, entries] : *map) {
      PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(node_id));
      if (!key) return nullptr;
      PyRef list = PyRef::steal(make_neighbor_entry_list(entries));
      if (!list) return nullptr;
      // PyDict_SetItem does not steal its arguments; the dict takes its own references to key and
      // list, and the PyRefs drop theirs at the end of each iteration.
      if (PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

}  // namespace quillmere::py
