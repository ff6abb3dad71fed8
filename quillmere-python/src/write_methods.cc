// Write methods: upsert_node, upsert_edge, delete_node, delete_edge and
// invalidate_edge. Arguments are converted in parameter order, then the
// props dict's content; only then is the engine reached, so a bad argument
// writes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "convert.h"
#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "results.h"

namespace quillmere::py {

PyObject* db_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<4> kSignature{"Quillmere.upsert_node", {"type_id", "key", "props", "weight"}, 2};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<4>& arg) -> PyObject* {
    uint32_t type_id;
    std::string key;
    PyObject* props_dict;
    double weight = 1.0;
    if (!arg_u32(arg[0], "type_id", &type_id) || !arg_string(arg[1], "key", &key) ||
        !opt_dict(arg[2], "props", &props_dict) || !default_f64(arg[3], "weight", &weight)) {
      return nullptr;
    }
    Props props;
    if (!dict_to_props(props_dict, &props)) return nullptr;
    // The engine takes a float, so the weight is narrowed once here and the stored value is what
    // later reads widen back to double; a weight such as 0.1 has no exact float, so it does not
    // read back equal to the value passed.
    const float weight32 = narrow_to_f32(weight);
    // call_engine wraps the engine's result in an optional; an empty one means the call failed and
    // a Python exception is already set, so nullptr is returned as is.
    std::optional<uint64_t> id = call_engine(self, [&](Engine& engine) {
      // Moving key and props is sound because the lambda runs at most once, and neither is used
      // after the call.
      return engine.upsert_node(type_id, std::move(key), std::move(props), weight32);
    });
    if (!id) return nullptr;
    // The new or existing node's id, as a Python int built from the unsigned 64-bit value.
    return PyLong_FromUnsignedLongLong(*id);
  });
}

PyObject* db_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<7> kSignature{
      "Quillmere.upsert_edge", {"from_id", "to_id", "type_id", "props", "weight", "valid_from", "valid_to"}, 3};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<7>& arg) -> PyObject* {
    uint64_t from_id, to_id;
    uint32_t type_id;
    PyObject* props_dict;
    double weight = 1.0;
    // Left empty when not given, and passed on empty so the engine applies its own validity
    // defaults.
    std::optional<int64_t> valid_from, valid_to;
    if (!arg_u64(arg[0], "from_id", &from_id) || !arg_u64(arg[1], "to_id", &to_id) ||
        !arg_u32(arg[2], "type_id", &type_id) || !opt_dict(arg[3], "props", &props_dict) ||
        !default_f64(arg[4], "weight", &weight) || !opt_i64(arg[5], "valid_from", &valid_from) ||
        !opt_i64(arg[6], "valid_to", &valid_to)) {
      return nullptr;
    }
    Props props;
    if (!dict_to_props(props_dict, &props)) return nullptr;
    const float weight32 = narrow_to_f32(weight);
    std::optional<uint64_t> id = call_engine(self, [&](Engine& engine) {
      // The same float narrowing as upsert_node applies to the edge weight.
      return engine.upsert_edge(from_id, to_id, type_id, std::move(props), weight32, valid_from, valid_to);
    });
    if (!id) return nullptr;
    return PyLong_FromUnsignedLongLong(*id);
  });
}

PyObject* db_delete_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.delete_node", {"id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint64_t id;
    if (!arg_u64(arg[0], "id", &id)) return nullptr;
    // Only whether call_engine produced a value is tested; the engine's own result is discarded
    // and the Python caller gets None.
    if (!call_engine(self, [id](Engine& engine) { return engine.delete_node(id); })) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* db_delete_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.delete_edge", {"id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint64_t id;
    if (!arg_u64(arg[0], "id", &id)) return nullptr;
    // As in delete_node, success yields None and any failure leaves the exception set by
    // call_engine.
    if (!call_engine(self, [id](Engine& engine) { return engine.delete_edge(id); })) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* db_invalidate_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<2> kSignature{"Quillmere.invalidate_edge", {"id", "valid_to"}, 2};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<2>& arg) -> PyObject* {
    uint64_t id;
    int64_t valid_to;
    if (!arg_u64(arg[0], "id", &id) || !arg_i64(arg[1], "valid_to", &valid_to)) return nullptr;
    // Two levels: the outer optional is empty when the call failed (exception set), the inner one
    // is empty when the engine returned no edge.
    std::optional<std::optional<EdgeRecord>> edge =
        call_engine(self, [&](Engine& engine) { return engine.invalidate_edge(id, valid_to); });
    if (!edge) return nullptr;
    // An absent edge becomes None; otherwise a new edge record object carrying the engine's
    // returned fields.
    return make_optional_edge_record(std::move(*edge));
  });
}

}  // namespace quillmere::py
