// Batch methods: batch_upsert_nodes, batch_upsert_edges and graph_patch. The
// whole input is converted before the engine is reached, so a bad entry
// anywhere writes nothing, not even the entries before it.

#include <optional>
#include <utility>
#include <vector>

#include "database.h"
#include "engine/engine.h"
#include "idarray.h"
#include "input_dicts.h"
#include "methods.h"
#include "results.h"

namespace quillmere::py {

PyObject* db_batch_upsert_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  // One parameter, "nodes", and it is required, so a call that omits it fails in binding with
  // TypeError before the lambda runs.
  static constexpr Signature<1> kSignature{"Quillmere.batch_upsert_nodes", {"nodes"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    PyObject* list;
    std::vector<NodeInput> nodes;
    // The list is borrowed from the bound arguments, which hold it alive while its entries are
    // converted; a non-list is refused before any entry is read.
    if (!arg_list(arg[0], "nodes", &list) || !node_inputs_from_list(list, &nodes)) return nullptr;
    // The converted inputs are moved into the engine. An empty optional means the call failed, and
    // returning null passes that failure to Python.
    std::optional<std::vector<uint64_t>> ids =
        call_engine(self, [&](Engine& engine) { return engine.batch_upsert_nodes(std::move(nodes)); });
    if (!ids) return nullptr;
    return make_id_list(*ids);
  });
}

PyObject* db_batch_upsert_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.batch_upsert_edges", {"edges"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    PyObject* list;
    std::vector<EdgeInput> edges;
    // The same steps as for nodes: the "edges" argument must be a list, and it is converted whole
    // first.
    if (!arg_list(arg[0], "edges", &list) || !edge_inputs_from_list(list, &edges)) return nullptr;
    std::optional<std::vector<uint64_t>> ids =
        call_engine(self, [&](Engine& engine) { return engine.batch_upsert_edges(std::move(edges)); });
    if (!ids) return nullptr;
    return make_id_list(*ids);
  });
}

PyObject* db_graph_patch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.graph_patch", {"patch"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    PyObject* dict;
    GraphPatch patch;
    // The patch must be a dict (or subclass), borrowed as the list is above.
    if (!arg_dict(arg[0], "patch", &dict) || !patch_from_dict(dict, &patch)) return nullptr;
    std::optional<PatchResult> result =
        call_engine(self, [&](Engine& engine) { return engine.graph_patch(std::move(patch)); });
    if (!result) return nullptr;
    // Only the node and edge ids of the engine's result are moved into the Python result.
    return make_patch_result(PatchResultFields{std::move(result->node_ids), std::move(result->edge_ids)});
  });
}

}  // namespace quillmere::py
