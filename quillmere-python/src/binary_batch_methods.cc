// Packed binary batches: batch_upsert_nodes_binary and
// batch_upsert_edges_binary. The buffer is decoded in place (binary_batch.h)
// while the interpreter lock is held; a buffer that fails to decode raises
// ValueError before the engine is reached, so it writes nothing and takes no
// id. The decoded records then go to the same engine batch upserts as the
// list-of-dicts methods.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "binary_batch.h"
#include "database.h"
#include "engine/engine.h"
#include "idarray.h"
#include "methods.h"
#include "pyref.h"

namespace quillmere::py {
namespace {

// The contents of a bytes object (or subclass), read in place: bytes are
// immutable and the bound argument keeps the object alive while the records
// are decoded. Other objects, those that export a buffer (bytearray,
// memoryview) included, are refused as the wrong type: the buffer protocol
// joined the limited API only in 3.11, below the oldest interpreter served.
bool arg_bytes(PyObject* object, const char* name, std::string_view* out) {
  if (!PyBytes_Check(object)) {
    raise_cannot_convert(object, "PyBytes");
    prefix_type_error(name);
    return false;
  }
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

void raise_decode_error(const BinaryBatchError& error) {
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

// Decodes the "buffer" argument with `decode` and upserts the records with
// `upsert` (an Engine member); answers the ids as a list of ints.
template <class Inputs, class Decode, class Upsert>
PyObject* upsert_packed(PyObject* self, PyObject* buffer_arg, Decode decode, Upsert upsert) {
  std::string_view buffer;
  if (!arg_bytes(buffer_arg, "buffer", &buffer)) return nullptr;
  std::expected<Inputs, BinaryBatchError> records = decode(buffer);
  if (!records) {
    raise_decode_error(records.error());
    return nullptr;
  }
  std::optional<std::vector<uint64_t>> ids =
      call_engine(self, [&](Engine& engine) { return (engine.*upsert)(std::move(*records)); });
  if (!ids) return nullptr;
  return make_id_list(*ids);
}

}  // namespace

PyObject* db_batch_upsert_nodes_binary(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.batch_upsert_nodes_binary", {"buffer"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    return upsert_packed<std::vector<NodeInput>>(self, arg[0], decode_node_batch, &Engine::batch_upsert_nodes);
  });
}

PyObject* db_batch_upsert_edges_binary(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.batch_upsert_edges_binary", {"buffer"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    return upsert_packed<std::vector<EdgeInput>>(self, arg[0], decode_edge_batch, &Engine::batch_upsert_edges);
  });
}

}  // namespace quillmere::py
