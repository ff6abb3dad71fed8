/*
 * Converts Python call arguments into C++ values for the bindings. bind_arguments maps positional
 * and keyword arguments onto a fixed parameter list, raising CPython-style TypeErrors. extract_*
 * convert one object, arg_* add the parameter name to a TypeError, and opt_* turn a missing or
 * None argument into an empty optional. On failure the converters return false with a Python
 * exception set. extract_numpy_bool is the exception: it returns false with nothing raised.
 */
#include "args.h"

#include <limits>
#include <string>

namespace quillmere::py {

// extract_i64 reads through PyLong_AsLong, so long must be 64 bits for every int64_t value to be
// reachable.
static_assert(sizeof(long) == 8, "PyLong_AsLong must read signed 64-bit integers");
// narrow_to_f32 is a plain cast, so these checks pin its result to IEEE 754 float and double.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "narrowing relies on IEEE 754 rounding");

namespace {

constexpr char kOutOfRangeIntegral[] = "out of range integral type conversion attempted";

// Reads an attribute of the object's type. Any failure (missing, not a str, or not encodable)
// clears the error and yields "?", so messages built from it can still be raised.
std::string type_attribute(PyObject* object, const char* attribute) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), attribute));
  std::string text;
  if (!value || !PyUnicode_Check(value.get()) || !utf8_of_str(value.get(), &text)) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

// A missing attribute clears the error and counts as a mismatch. So does a non-str value.
bool type_attribute_is(PyObject* type, const char* attribute, const char* expected) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(type, attribute));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(value.get()) && PyUnicode_CompareWithASCIIString(value.get(), expected) == 0;
}

// Runs `index_reader` on the object itself when it is an int, else on the
// result of its __index__.
template <class Reader>
bool read_integer(PyObject* object, Reader&& index_reader) {
  if (PyLong_Check(object)) return index_reader(object);
  // Objects without __index__ make PyNumber_Index raise TypeError, which is returned as failure.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  return index_reader(index.get());
}

void raise_str_to_vec() { PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`"); }

// Converts each item of a sequence (not a str) with `extract_item`.
template <class T, class Extract>
bool extract_sequence(PyObject* object, std::vector<T>* out, Extract&& extract_item) {
  // out is cleared first. On failure it may still hold the items converted before the bad one.
  out->clear();
  // A str is itself a Python sequence, so it has to be rejected before the sequence check.
  if (PyUnicode_Check(object)) {
    raise_str_to_vec();
    return false;
  }
  if (!PySequence_Check(object)) {
    raise_cannot_convert(object, "Sequence");
    return false;
  }
  // The exact-list path re-reads PyList_Size on every step. If an item's __index__ shrinks the
  // list, the loop ends instead of indexing past it.
  if (PyList_CheckExact(object)) {
    // Items are held while converted: an __index__ may change the list.
    for (Py_ssize_t i = 0; i < PyList_Size(object); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(object, i));
      T value;
      if (!extract_item(item.get(), &value)) return false;
      out->push_back(value);
    }
    return true;
  }
  // The size is only a reservation hint. A failing __len__ is cleared, and iteration decides the
  // real length.
  Py_ssize_t size_hint = PySequence_Size(object);
  if (size_hint < 0) {
    PyErr_Clear();
  } else {
    out->reserve(static_cast<size_t>(size_hint));
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  // PyIter_Next returns null both at the end and on error. The final PyErr_Occurred tells the two
  // apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    T value;
    if (!extract_item(item.get(), &value)) return false;
    out->push_back(value);
  }
  return !PyErr_Occurred();
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'": CPython's list of missing names.
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name gets ", and " when there are three or more, " and " when there are two, and
    // other names get ", ". For a, b, c the text is 'a', 'b', and 'c'.
    if (i > 0) text += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

}  // namespace

// ---- Binding -------------------------------------------------------------------

bool bind_arguments(const char* method, const char* const* params, size_t count, size_t required,
                    PyObject* args, PyObject* kwargs, PyRef* out) {
  // A null args counts as zero positional arguments.
  const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_Size(args);
  if (positional < 0) return false;
  if (static_cast<size_t>(positional) > count) {
    // When every parameter is required, the message names one count. Otherwise it names a range:
    // with 1 of 3 required and 4 given, it reads "takes from 1 to 3 positional arguments but 4
    // were given".
    if (required == count) {
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", method, count,
                   count == 1 ? "" : "s", positional, positional == 1 ? "was" : "were");
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", method,
                   required, count, positional, positional == 1 ? "was" : "were");
    }
    return false;
  }
  // out must arrive with count empty slots. The positional arguments fill the first ones in order.
  for (Py_ssize_t i = 0; i < positional; ++i) out[i] = PyRef::borrow(PyTuple_GetItem(args, i));

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // index == count means no match. A non-str key never matches and is reported as unexpected.
      size_t index = count;
      if (PyUnicode_Check(key)) {
        for (size_t j = 0; j < count; ++j) {
          if (PyUnicode_CompareWithASCIIString(key, params[j]) == 0) {
            index = j;
            break;
          }
        }
      }
      if (index == count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", method, key);
        return false;
      }
      // A slot already filled, positionally or by an earlier keyword, means the argument was given
      // twice.
      if (out[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method, params[index]);
        return false;
      }
      out[index] = PyRef::borrow(value);
    }
  }

  std::vector<const char*> missing;
  // Only the first `required` slots are checked. Later empty slots are left for the callers'
  // defaults.
  for (size_t i = 0; i < required; ++i) {
    if (!out[i]) missing.push_back(params[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", method, missing.size(),
                 missing.size() == 1 ? "" : "s", quoted_name_list(missing).c_str());
    return false;
  }
  return true;
}

// ---- Extraction without a parameter name ---------------------------------------

bool extract_u64(PyObject* object, uint64_t* out) {
  return read_integer(object, [out](PyObject* index) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    // The error sentinel equals 2**64 - 1, a real value, so PyErr_Occurred decides. Negative ints
    // raise OverflowError here.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = value;
    return true;
  });
}

bool extract_i64(PyObject* object, int64_t* out) {
  return read_integer(object, [out](PyObject* index) {
    const long value = PyLong_AsLong(index);
    // -1 is also a valid result, so only a pending error marks failure. Values outside 64 bits
    // raise OverflowError.
    if (value == -1 && PyErr_Occurred()) return false;
    *out = value;
    return true;
  });
}

bool extract_u32(PyObject* object, uint32_t* out) {
  int64_t wide;
  if (!extract_i64(object, &wide)) return false;
  // The value is read as signed 64-bit and then range-checked. 4294967295 passes, while 4294967296
  // and -1 both raise this OverflowError.
  if (wide < 0 || wide > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRangeIntegral);
    return false;
  }
  *out = static_cast<uint32_t>(wide);
  return true;
}

bool extract_f64(PyObject* object, double* out) {
  // Accepts whatever PyFloat_AsDouble converts, ints included. -1.0 is a legal value, so only a
  // pending error marks failure.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

// Matches types whose __module__ is numpy and whose __name__ is bool_ or bool, then calls the
// type's __bool__ and requires a real bool back. Every failure clears its error and returns false,
// leaving extract_bool to raise.
bool extract_numpy_bool(PyObject* object, bool* out) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  if (!type_attribute_is(type, "__module__", "numpy")) return false;
  if (!type_attribute_is(type, "__name__", "bool_") && !type_attribute_is(type, "__name__", "bool")) return false;
  PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    PyErr_Clear();
    return false;
  }
  PyRef answer = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), object, nullptr));
  if (!answer) {
    PyErr_Clear();
    return false;
  }
  if (!PyBool_Check(answer.get())) return false;
  *out = answer.get() == Py_True;
  return true;
}

bool extract_bool(PyObject* object, bool* out) {
  if (PyBool_Check(object)) {
    *out = object == Py_True;
    return true;
  }
  // None never reaches the NumPy probe. Any other non-bool that the probe rejects gets the
  // cannot-be-converted TypeError.
  if (object != Py_None && extract_numpy_bool(object, out)) return true;
  raise_cannot_convert(object, "PyBool");
  return false;
}

bool utf8_of_str(PyObject* str, std::string* out) {
  // When PyUnicode_AsUTF8AndSize is unavailable, the text is encoded into a temporary bytes object
  // and copied from there.
  if (PyUnicode_AsUTF8AndSize != nullptr) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) return false;
    out->assign(data, static_cast<size_t>(size));
    return true;
  }
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(str));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out->assign(data, static_cast<size_t>(size));
  return true;
}

bool extract_string(PyObject* object, std::string* out) {
  if (!PyUnicode_Check(object)) {
    raise_cannot_convert(object, "PyString");
    return false;
  }
  return utf8_of_str(object, out);
}

bool extract_u64_sequence(PyObject* object, std::vector<uint64_t>* out) {
  return extract_sequence(object, out, extract_u64);
}

std::string type_name(PyObject* object) { return type_attribute(object, "__name__"); }

std::string type_qualname(PyObject* object) { return type_attribute(object, "__qualname__"); }

// The message uses the type's qualified name, for example "'list' object cannot be converted to
// 'PyString'".
void raise_cannot_convert(PyObject* object, const char* expected) {
  const std::string name = type_qualname(object);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name.c_str(), expected);
}

float narrow_to_f32(double value) { return static_cast<float>(value); }

// ---- Extraction of a named parameter ------------------------------------------

void prefix_type_error(const char* name) {
  // Only TypeErrors are rewritten. Other errors, such as the OverflowError from extract_u32, pass
  // through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes value an exception instance. Its traceback is attached before the separate
  // type and traceback references are dropped.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef original = PyRef::steal(value);
  PyRef reason = PyRef::steal(original ? PyObject_Str(original.get()) : nullptr);
  // If str() of the original fails, an empty reason is used instead. If even that fails, the
  // memory error from it is left set.
  if (!reason) {
    PyErr_Clear();
    reason = PyRef::steal(PyUnicode_FromString(""));
    if (!reason) return;
  }
  // Builds "argument 'name': <original message>" as a fresh TypeError.
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, reason.get()));
  if (!message) return;
  PyRef replacement = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replacement) return;
  // PyException_SetCause steals a reference, so release() hands over the original without a second
  // decref. It then shows as __cause__.
  if (original) PyException_SetCause(replacement.get(), original.release());
  // If any step from building the message onward fails, that step's own exception stays set
  // instead of the rewritten one.
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

namespace {

template <class T, class Extract>
bool named(PyObject* object, const char* name, T* out, Extract&& extract) {
  if (extract(object, out)) return true;
  prefix_type_error(name);
  return false;
}

}  // namespace

bool arg_u64(PyObject* object, const char* name, uint64_t* out) { return named(object, name, out, extract_u64); }
bool arg_i64(PyObject* object, const char* name, int64_t* out) { return named(object, name, out, extract_i64); }
bool arg_u32(PyObject* object, const char* name, uint32_t* out) { return named(object, name, out, extract_u32); }
bool arg_f64(PyObject* object, const char* name, double* out) { return named(object, name, out, extract_f64); }
bool arg_bool(PyObject* object, const char* name, bool* out) { return named(object, name, out, extract_bool); }
bool arg_string(PyObject* object, const char* name, std::string* out) {
  return named(object, name, out, extract_string);
}

// Dict subclasses are accepted, and the object is handed back without a new reference being taken.
bool arg_dict(PyObject* object, const char* name, PyObject** out) {
  if (PyDict_Check(object)) {
    *out = object;
    return true;
  }
  raise_cannot_convert(object, "PyDict");
  prefix_type_error(name);
  return false;
}

// List subclasses are accepted, and the object is handed back as is.
bool arg_list(PyObject* object, const char* name, PyObject** out) {
  if (PyList_Check(object)) {
    *out = object;
    return true;
  }
  raise_cannot_convert(object, "PyList");
  prefix_type_error(name);
  return false;
}

bool arg_u64_sequence(PyObject* object, const char* name, std::vector<uint64_t>* out) {
  return named(object, name, out, extract_u64_sequence);
}

bool arg_u32_sequence(PyObject* object, const char* name, std::vector<uint32_t>* out) {
  // Items go through extract_u32 one by one, so a single out-of-range item fails the whole
  // sequence with OverflowError.
  return named(object, name, out,
               [](PyObject* o, std::vector<uint32_t>* v) { return extract_sequence(o, v, extract_u32); });
}

namespace {

// A parameter that was not bound (null) and an explicit None are treated alike.
bool absent(PyObject* object) { return object == nullptr || object == Py_None; }

template <class T, class Arg>
bool optional_arg(PyObject* object, const char* name, std::optional<T>* out, Arg&& arg) {
  // out is reset first, so absence and a failed conversion both leave it empty.
  out->reset();
  if (absent(object)) return true;
  T value;
  if (!arg(object, name, &value)) return false;
  *out = std::move(value);
  return true;
}

}  // namespace

bool opt_u64(PyObject* object, const char* name, std::optional<uint64_t>* out) {
  return optional_arg(object, name, out, arg_u64);
}
bool opt_i64(PyObject* object, const char* name, std::optional<int64_t>* out) {
  return optional_arg(object, name, out, arg_i64);
}
bool opt_u32(PyObject* object, const char* name, std::optional<uint32_t>* out) {
  return optional_arg(object, name, out, arg_u32);
}
bool opt_f64(PyObject* object, const char* name, std::optional<double>* out) {
  return optional_arg(object, name, out, arg_f64);
}
bool opt_u32_sequence(PyObject* object, const char* name, std::optional<std::vector<uint32_t>>* out) {
  return optional_arg(object, name, out, arg_u32_sequence);
}

bool opt_dict(PyObject* object, const char* name, PyObject** out) {
  *out = nullptr;
  return absent(object) || arg_dict(object, name, out);
}

}  // namespace quillmere::py
