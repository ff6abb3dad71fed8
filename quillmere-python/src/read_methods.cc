// Point and batch reads: get_node, get_edge, get_node_by_key,
// get_edge_by_triple, get_nodes and get_edges. Each answers a record (or
// None), or a list with one record or None per requested id.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "results.h"

namespace quillmere::py {

// The engine answers an optional of an optional. An empty outer layer means the call failed and
// null goes back to Python. An empty inner layer means no node has this id, and
// make_optional_node_record turns that into None.
PyObject* db_get_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.get_node", {"id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint64_t id;
    if (!arg_u64(arg[0], "id", &id)) return nullptr;
    std::optional<std::optional<NodeRecord>> node =
        call_engine(self, [id](Engine& engine) { return engine.get_node(id); });
    if (!node) return nullptr;
    // Moving the record lets node_fields move its key and props into the new object rather than
    // copy them.
    return make_optional_node_record(std::move(*node));
  });
}

// Mirrors db_get_node for edges: same failure and None handling, same move of the record so its
// props are not copied.
PyObject* db_get_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.get_edge", {"id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint64_t id;
    if (!arg_u64(arg[0], "id", &id)) return nullptr;
    std::optional<std::optional<EdgeRecord>> edge =
        call_engine(self, [id](Engine& engine) { return engine.get_edge(id); });
    if (!edge) return nullptr;
    return make_optional_edge_record(std::move(*edge));
  });
}

// Both arguments are required. The type id must convert as a 32-bit value and the key as a string,
// and conversion stops at the first one that fails.
PyObject* db_get_node_by_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<2> kSignature{"Quillmere.get_node_by_key", {"type_id", "key"}, 2};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<2>& arg) -> PyObject* {
    uint32_t type_id;
    std::string key;
    if (!arg_u32(arg[0], "type_id", &type_id) || !arg_string(arg[1], "key", &key)) return nullptr;
    std::optional<std::optional<NodeRecord>> node =
        call_engine(self, [&](Engine& engine) { return engine.get_node_by_key(type_id, key); });
    if (!node) return nullptr;
    return make_optional_node_record(std::move(*node));
  });
}

// The short-circuit chain converts from_id, then to_id, then type_id. The first argument that
// fails is the one whose error Python sees.
PyObject* db_get_edge_by_triple(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{"Quillmere.get_edge_by_triple", {"from_id", "to_id", "type_id"}, 3};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    uint64_t from_id, to_id;
    uint32_t type_id;
    if (!arg_u64(arg[0], "from_id", &from_id) || !arg_u64(arg[1], "to_id", &to_id) ||
        !arg_u32(arg[2], "type_id", &type_id)) {
      return nullptr;
    }
    // Same two-layer optional as the point reads: outer empty for a failed call, inner empty for
    // no edge with this triple, which becomes None.
    std::optional<std::optional<EdgeRecord>> edge =
        call_engine(self, [&](Engine& engine) { return engine.get_edge_by_triple(from_id, to_id, type_id); });
    if (!edge) return nullptr;
    return make_optional_edge_record(std::move(*edge));
  });
}

// Converts the whole id sequence before calling the engine, so one bad element fails the call
// without a lookup. Each element of the engine's vector becomes one list slot, either a node
// record or None.
PyObject* db_get_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.get_nodes", {"ids"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    std::vector<uint64_t> ids;
    if (!arg_u64_sequence(arg[0], "ids", &ids)) return nullptr;
    std::optional<std::vector<std::optional<NodeRecord>>> nodes =
        call_engine(self, [&](Engine& engine) { return engine.get_nodes(ids); });
    if (!nodes) return nullptr;
    // The vector is moved in so that record_list can move each record's key and props into its
    // result object.
    return make_node_record_list(std::move(*nodes));
  });
}

// Edge counterpart of db_get_nodes: one list slot per element of the engine's vector, either an
// edge record or None. The vector is moved in the same way.
PyObject* db_get_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.get_edges", {"ids"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    std::vector<uint64_t> ids;
    if (!arg_u64_sequence(arg[0], "ids", &ids)) return nullptr;
    std::optional<std::vector<std::optional<EdgeRecord>>> edges =
        call_engine(self, [&](Engine& engine) { return engine.get_edges(ids); });
    if (!edges) return nullptr;
    return make_edge_record_list(std::move(*edges));
  });
}

}  // namespace quillmere::py
