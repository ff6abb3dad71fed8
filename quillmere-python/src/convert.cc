#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "args.h"
#include "errors.h"
#include "pyref.h"

namespace quillmere::py {
namespace {

// Depth of a PropValue as the encoder counts it: a standalone value is 1, the
// values of a Props map are 2, each Array or Map level adds one, and a scalar
// inside one takes a level too. So a property value nests 1,022 lists or dicts
// around a scalar, 1,023 when the innermost is empty; a query value one more.
constexpr uint32_t kValueRootDepth = 1;
constexpr uint32_t kPropsValueDepth = 2;

bool too_deep(uint32_t depth) {
  if (depth <= MSGPACK_DEPTH_LIMIT) return false;
  PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while converting a property value");
  return true;
}

bool refuse(PyObject* object) {
  PyErr_SetString(PyExc_TypeError, unsupported_prop_type_message(type_name(object)).c_str());
  return false;
}

// Values are built in place in the slot the caller provides (a map entry,
// an array element), without a temporary PropValue.
void set_bool(PropValue* out, bool b) { out->v.emplace<1>(b); }
void set_int(PropValue* out, int64_t n) { out->v.emplace<2>(n); }
void set_float(PropValue* out, double x) { out->v.emplace<4>(x); }

bool convert_value(PyObject* object, uint32_t depth, PropValue* out);

bool convert_list(PyObject* list, uint32_t depth, PropValue* out) {
  PropArray& items = out->v.emplace<PropArray>();
  items.reserve(static_cast<size_t>(PyList_Size(list)));
  // Each item is held while converted: an __index__ may shrink the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!convert_value(item.get(), depth + 1, &items.emplace_back())) return false;
  }
  return true;
}

// Converts a dict's entries, whose values sit at `value_depth`, into a map
// ordered by name. Two keys of one dict can still carry the same text (a str
// subclass may compare by identity); of such names the last in the dict's
// order is kept, as the stored form's decoder keeps the last, so that what
// is indexed now is what a reopen reads back.
bool convert_dict(PyObject* dict, uint32_t value_depth, PropMap* out) {
  const Py_ssize_t start_size = PyDict_Size(dict);
  PropMap& entries = *out;
  entries.clear();
  entries.reserve(static_cast<size_t>(start_size));
  Py_ssize_t position = 0;
  Py_ssize_t visited = 0;
  PyObject* borrowed_key;
  PyObject* borrowed_value;
  for (;;) {
    // Python code run by a conversion (__index__, __float__, __bool__) may
    // change the dict; the walk stops rather than read a changed table.
    if (PyDict_Size(dict) != start_size) {
      raise_broken_invariant("dictionary changed size during iteration");
      return false;
    }
    if (!PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) break;
    if (++visited > start_size) {
      raise_broken_invariant("dictionary keys changed during iteration");
      return false;
    }
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    if (!PyUnicode_Check(key.get())) {
      raise_cannot_convert(key.get(), "PyString");
      return false;
    }
    PropEntry& entry = entries.emplace_back();
    if (!utf8_of_str(key.get(), &entry.name)) return false;
    if (!convert_value(value.get(), value_depth, &entry.value)) return false;
  }
  entries = make_props(std::move(entries));
  return true;
}

// The text goes straight into the value's own string.
bool convert_string(PyObject* str, PropValue* out) {
  if (utf8_of_str(str, &out->v.emplace<std::string>())) return true;
  PyErr_Clear();
  out->v.emplace<Null>();
  return refuse(str);
}

bool convert_bytes(PyObject* bytes, PropValue* out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
  const auto* first = reinterpret_cast<const uint8_t*>(data);
  out->v.emplace<Bytes>(first, first + size);
  return true;
}

bool convert_map(PyObject* dict, uint32_t depth, PropValue* out) {
  return convert_dict(dict, depth + 1, &out->v.emplace<PropMap>());
}

// An int's value as Int when it fits signed 64 bits, else as Float; refused
// when it does not fit a double either.
bool convert_exact_int(PyObject* object, PropValue* out) {
  const long value = PyLong_AsLong(object);
  if (!(value == -1 && PyErr_Occurred())) {
    set_int(out, value);
    return true;
  }
  PyErr_Clear();
  const double wide = PyFloat_AsDouble(object);
  if (!(wide == -1.0 && PyErr_Occurred())) {
    set_float(out, wide);
    return true;
  }
  PyErr_Clear();
  return refuse(object);
}

// The tests in order for objects that are not of an exact builtin type; the
// first that succeeds decides and a failed test's error is discarded.
bool convert_general(PyObject* object, uint32_t depth, PropValue* out) {
  bool flag;
  if (extract_numpy_bool(object, &flag)) {
    set_bool(out, flag);
    return true;
  }
  {
    PyRef index = PyLong_Check(object) ? PyRef::borrow(object) : PyRef::steal(PyNumber_Index(object));
    if (index) {
      const long value = PyLong_AsLong(index.get());
      if (!(value == -1 && PyErr_Occurred())) {
        set_int(out, value);
        return true;
      }
    }
    PyErr_Clear();
  }
  {
    const double value = PyFloat_AsDouble(object);
    if (!(value == -1.0 && PyErr_Occurred())) {
      set_float(out, value);
      return true;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(object)) return convert_string(object, out);
  if (PyBytes_Check(object)) return convert_bytes(object, out);
  if (PyList_Check(object)) return convert_list(object, depth, out);
  if (PyDict_Check(object)) return convert_map(object, depth, out);
  return refuse(object);
}

bool convert_value(PyObject* object, uint32_t depth, PropValue* out) {
  if (too_deep(depth)) return false;
  // Exact builtin types: the same outcome as the general tests, without the
  // lookups (none of them has __index__ or __float__ but int and float).
  if (object == Py_None) {
    out->v.emplace<Null>();
    return true;
  }
  if (PyBool_Check(object)) {
    set_bool(out, object == Py_True);
    return true;
  }
  if (PyLong_CheckExact(object)) return convert_exact_int(object, out);
  if (PyFloat_CheckExact(object)) {
    set_float(out, PyFloat_AsDouble(object));
    return true;
  }
  if (PyUnicode_CheckExact(object)) return convert_string(object, out);
  if (PyBytes_CheckExact(object)) return convert_bytes(object, out);
  if (PyList_CheckExact(object)) return convert_list(object, depth, out);
  if (PyDict_CheckExact(object)) return convert_map(object, depth, out);
  if (PyTuple_CheckExact(object)) return refuse(object);
  return convert_general(object, depth, out);
}

// ---- Back to Python ------------------------------------------------------------

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* value_to_py(const PropValue& value, uint32_t depth);

PyObject* map_to_py(const PropMap& map, uint32_t value_depth) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const PropEntry& entry : map) {
    PyRef key = PyRef::steal(text_to_py(entry.name));
    if (!key) return nullptr;
    PyRef item = PyRef::steal(value_to_py(entry.value, value_depth));
    if (!item) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* array_to_py(const PropArray& items, uint32_t item_depth) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = value_to_py(items[i], item_depth);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

PyObject* value_to_py(const PropValue& value, uint32_t depth) {
  if (too_deep(depth)) return nullptr;
  switch (value.kind()) {
    case PropKind::Null:
      Py_INCREF(Py_None);
      return Py_None;
    case PropKind::Bool:
      return PyBool_FromLong(std::get<bool>(value.v) ? 1 : 0);
    case PropKind::Int:
      return PyLong_FromLongLong(std::get<int64_t>(value.v));
    case PropKind::UInt:
      return PyLong_FromUnsignedLongLong(std::get<uint64_t>(value.v));
    case PropKind::Float:
      return PyFloat_FromDouble(std::get<double>(value.v));
    case PropKind::String:
      return text_to_py(std::get<std::string>(value.v));
    case PropKind::Bytes: {
      const Bytes& bytes = std::get<Bytes>(value.v);
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size()));
    }
    case PropKind::Array:
      return array_to_py(std::get<PropArray>(value.v), depth + 1);
    case PropKind::Map:
      return map_to_py(std::get<PropMap>(value.v), depth + 1);
  }
  raise_broken_invariant("unknown property value kind");
  return nullptr;
}

}  // namespace

std::string unsupported_prop_type_message(std::string_view type_name) {
  std::string message = "Unsupported property value type: ";
  message += type_name;
  return message;
}

bool py_to_prop_value(PyObject* object, PropValue* out) { return convert_value(object, kValueRootDepth, out); }

bool dict_to_props(PyObject* dict, Props* out) {
  out->clear();
  if (dict == nullptr) return true;
  return convert_dict(dict, kPropsValueDepth, out);
}

PyObject* prop_value_to_py(const PropValue& value) { return value_to_py(value, kValueRootDepth); }

PyObject* props_to_dict(const Props& props) { return map_to_py(props, kPropsValueDepth); }


}  // namespace quillmere::py
