#include "input_dicts.h"

#include <cstdint>
#include <optional>

#include "args.h"
#include "convert.h"
#include "pyref.h"

namespace quillmere::py {

namespace {

// The dict keys read here, interned once and kept for the life of the
// process: a lookup with an interned str hashes nothing and mostly compares
// pointers.
enum Key : int {
  kTypeId,
  kKey,
  kProps,
  kWeight,
  kFromId,
  kToId,
  kValidFrom,
  kValidTo,
  kEdgeId,
  kUpsertNodes,
  kUpsertEdges,
  kInvalidateEdges,
  kDeleteNodeIds,
  kDeleteEdgeIds,
  kKeyCount
};

constexpr const char* kKeyNames[kKeyCount] = {
    "type_id", "key",          "props",        "weight",           "from_id",         "to_id",          "valid_from",
    "valid_to", "edge_id",     "upsert_nodes", "upsert_edges",     "invalidate_edges", "delete_node_ids", "delete_edge_ids",
};

PyObject* g_keys[kKeyCount] = {};

// Plain lookup of `key` in `dict` (no __getitem__ or __missing__ of a
// subclass). *out is the value, or null when the key is absent; false only
// when the lookup itself raised.
bool lookup(PyObject* dict, Key key, PyRef* out) {
  *out = PyRef();
  PyObject*& name = g_keys[key];
  if (name == nullptr) {
    name = PyUnicode_InternFromString(kKeyNames[key]);
    if (name == nullptr) return false;
  }
  PyObject* value = PyDict_GetItemWithError(dict, name);
  if (value == nullptr) return !PyErr_Occurred();
  // Held while converted: a later conversion may run code that changes the dict.
  *out = PyRef::borrow(value);
  return true;
}

// As lookup, but an absent key raises ValueError `missing`.
bool required(PyObject* dict, Key key, const char* missing, PyRef* out) {
  if (!lookup(dict, key, out)) return false;
  if (*out) return true;
  PyErr_SetString(PyExc_ValueError, missing);
  return false;
}

// Absent or None: an empty map; a dict: its properties; else TypeError.
bool props_entry(PyObject* dict, Props* out) {
  PyRef value;
  if (!lookup(dict, kProps, &value)) return false;
  if (!value || value.get() == Py_None) {
    out->clear();
    return true;
  }
  if (!PyDict_Check(value.get())) {
    raise_cannot_convert(value.get(), "PyDict");
    return false;
  }
  return dict_to_props(value.get(), out);
}

// Absent: 1.0; present (None included): converted as a float, then rounded
// to the nearest 32-bit float.
bool weight_entry(PyObject* dict, float* out) {
  PyRef value;
  if (!lookup(dict, kWeight, &value)) return false;
  if (!value) {
    *out = 1.0f;
    return true;
  }
  double weight;
  if (!extract_f64(value.get(), &weight)) return false;
  *out = narrow_to_f32(weight);
  return true;
}

// Absent or None: not given.
bool optional_i64_entry(PyObject* dict, Key key, std::optional<int64_t>* out) {
  PyRef value;
  if (!lookup(dict, key, &value)) return false;
  out->reset();
  if (!value || value.get() == Py_None) return true;
  int64_t v;
  if (!extract_i64(value.get(), &v)) return false;
  *out = v;
  return true;
}

bool check_dict(PyObject* object) {
  if (PyDict_Check(object)) return true;
  raise_cannot_convert(object, "PyDict");
  return false;
}

// Converts each item of a list into a new element of `out`, in order. Items
// are held while converted, and the length is read anew at each step, since
// conversions may run code that changes the list.
template <class T, class Convert>
bool list_items(PyObject* list, std::vector<T>* out, Convert&& convert) {
  out->clear();
  const Py_ssize_t size = PyList_Size(list);
  if (size < 0) return false;
  out->reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return false;
    if (!convert(item.get(), &out->emplace_back())) return false;
  }
  return true;
}

// A patch key holding a list: absent or None gives null in *out, anything
// but a list (or subclass) is TypeError.
bool patch_list(PyObject* patch, Key key, PyRef* out) {
  if (!lookup(patch, key, out)) return false;
  if (*out && out->get() == Py_None) *out = PyRef();
  if (!*out || PyList_Check(out->get())) return true;
  raise_cannot_convert(out->get(), "PyList");
  return false;
}

bool invalidation_from_dict(PyObject* object, std::pair<uint64_t, int64_t>* out) {
  if (!check_dict(object)) return false;
  PyRef value;
  if (!required(object, kEdgeId, "Missing 'edge_id'", &value) || !extract_u64(value.get(), &out->first)) return false;
  return required(object, kValidTo, "Missing 'valid_to'", &value) && extract_i64(value.get(), &out->second);
}

// A patch key holding ids: absent or None gives none; else any sequence but
// a str.
bool patch_ids(PyObject* patch, Key key, std::vector<uint64_t>* out) {
  PyRef value;
  if (!lookup(patch, key, &value)) return false;
  out->clear();
  if (!value || value.get() == Py_None) return true;
  return extract_u64_sequence(value.get(), out);
}

}  // namespace

bool node_input_from_dict(PyObject* object, NodeInput* out) {
  if (!check_dict(object)) return false;
  PyRef value;
  if (!required(object, kTypeId, "Node input missing 'type_id'", &value) || !extract_u32(value.get(), &out->type_id)) {
    return false;
  }
  if (!required(object, kKey, "Node input missing 'key'", &value) || !extract_string(value.get(), &out->key)) {
    return false;
  }
  return props_entry(object, &out->props) && weight_entry(object, &out->weight);
}

bool edge_input_from_dict(PyObject* object, EdgeInput* out) {
  if (!check_dict(object)) return false;
  PyRef value;
  if (!required(object, kFromId, "Edge input missing 'from_id'", &value) || !extract_u64(value.get(), &out->from_id)) {
    return false;
  }
  if (!required(object, kToId, "Edge input missing 'to_id'", &value) || !extract_u64(value.get(), &out->to_id)) {
    return false;
  }
  if (!required(object, kTypeId, "Edge input missing 'type_id'", &value) || !extract_u32(value.get(), &out->type_id)) {
    return false;
  }
  return props_entry(object, &out->props) && weight_entry(object, &out->weight) &&
         optional_i64_entry(object, kValidFrom, &out->valid_from) &&
         optional_i64_entry(object, kValidTo, &out->valid_to);
}

bool node_inputs_from_list(PyObject* list, std::vector<NodeInput>* out) {
  return list_items(list, out, node_input_from_dict);
}

bool edge_inputs_from_list(PyObject* list, std::vector<EdgeInput>* out) {
  return list_items(list, out, edge_input_from_dict);
}

bool patch_from_dict(PyObject* dict, GraphPatch* out) {
  *out = GraphPatch();
  PyRef list;
  if (!patch_list(dict, kUpsertNodes, &list)) return false;
  if (list && !node_inputs_from_list(list.get(), &out->upsert_nodes)) return false;
  if (!patch_list(dict, kUpsertEdges, &list)) return false;
  if (list && !edge_inputs_from_list(list.get(), &out->upsert_edges)) return false;
  if (!patch_list(dict, kInvalidateEdges, &list)) return false;
  if (list && !list_items(list.get(), &out->invalidate_edges, invalidation_from_dict)) return false;
  return patch_ids(dict, kDeleteNodeIds, &out->delete_node_ids) &&
         patch_ids(dict, kDeleteEdgeIds, &out->delete_edge_ids);
}

}  // namespace quillmere::py
