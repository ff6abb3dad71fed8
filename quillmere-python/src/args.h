// Argument binding and value extraction for the methods of Quillmere.
//
// Binding maps a call's positional and keyword arguments onto a method's
// parameter list (every parameter positional-or-keyword; the required ones
// first) and keeps a strong reference to each bound value, so Python code run
// by a later conversion cannot free one under us.
//
// Extraction converts one Python value to a C++ value. The extract_* functions
// raise the interpreter's own errors; the arg_* functions are the same
// conversions for a named parameter: a TypeError they raise gets the prefix
// "argument '<name>': ", every other error passes unchanged. None for a
// parameter whose default is None means "not given" (the opt_* functions).
//
// Thread-safety: interpreter lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pyref.h"
#include "python_api.h"

namespace quillmere::py {

// ---- Binding -------------------------------------------------------------------

template <size_t N>
struct Signature {
  const char* method;  // as named in errors: "Quillmere.upsert_node"
  std::array<const char*, N> params;
  size_t required;  // the first `required` parameters have no default
};

// Binds `args` (a tuple) and `kwargs` (a dict or null) onto `params`; out[i]
// stays null for a parameter that was not given. TypeError for too many
// positional arguments, an unknown keyword, a parameter given twice or a
// missing required one.
bool bind_arguments(const char* method, const char* const* params, size_t count, size_t required,
                    PyObject* args, PyObject* kwargs, PyRef* out);

template <size_t N>
class BoundArgs {
 public:
  bool bind(const Signature<N>& signature, PyObject* args, PyObject* kwargs) {
    return bind_arguments(signature.method, signature.params.data(), N, signature.required, args, kwargs,
                          values_.data());
  }
  // The value bound to parameter `i`, or null when it was not given.
  PyObject* operator[](size_t i) const { return values_[i].get(); }

 private:
  std::array<PyRef, N> values_;
};

// ---- Extraction without a parameter name ---------------------------------------

// An int or any object with __index__, within unsigned 64 bits.
bool extract_u64(PyObject* object, uint64_t* out);
// An int or __index__ object within signed 64 bits.
bool extract_i64(PyObject* object, int64_t* out);
// An int or __index__ object within unsigned 32 bits. Values that fit signed
// 64 bits but not the field raise OverflowError "out of range integral type
// conversion attempted".
bool extract_u32(PyObject* object, uint32_t* out);
// Anything Python converts to a float (float, int, __float__, __index__).
bool extract_f64(PyObject* object, double* out);
// True, False or a NumPy boolean scalar.
bool extract_bool(PyObject* object, bool* out);
// A NumPy boolean scalar (its type's __module__ is "numpy" and __name__ is
// "bool_" or "bool") whose type's __bool__ answers a bool. False with no
// Python exception set when the object is not one.
bool extract_numpy_bool(PyObject* object, bool* out);
// A str (or subclass), as UTF-8. A lone surrogate raises UnicodeEncodeError.
bool extract_string(PyObject* object, std::string* out);
// The UTF-8 encoding of a str known to be one.
bool utf8_of_str(PyObject* str, std::string* out);

// A sequence (not a str: TypeError "Can't extract `str` to `Vec`") of
// unsigned 64-bit integers, in order, duplicates kept.
bool extract_u64_sequence(PyObject* object, std::vector<uint64_t>* out);

// The __name__ / __qualname__ of the object's type, for messages.
std::string type_name(PyObject* object);
std::string type_qualname(PyObject* object);
// TypeError "'<type qualname>' object cannot be converted to '<expected>'".
void raise_cannot_convert(PyObject* object, const char* expected);

// Rounds a double to the nearest 32-bit float (out of range: an infinity).
float narrow_to_f32(double value);

// ---- Extraction of a named parameter ------------------------------------------

// Replaces a pending TypeError by "argument '<name>': <message>" (the original
// becomes its __cause__); any other pending exception is left alone.
void prefix_type_error(const char* name);

bool arg_u64(PyObject* object, const char* name, uint64_t* out);
bool arg_i64(PyObject* object, const char* name, int64_t* out);
bool arg_u32(PyObject* object, const char* name, uint32_t* out);
bool arg_f64(PyObject* object, const char* name, double* out);
bool arg_bool(PyObject* object, const char* name, bool* out);
bool arg_string(PyObject* object, const char* name, std::string* out);
// A dict (or subclass); the object is returned borrowed.
bool arg_dict(PyObject* object, const char* name, PyObject** out);
// A list (or subclass); the object is returned borrowed.
bool arg_list(PyObject* object, const char* name, PyObject** out);
// A sequence (not a str) of unsigned 64-bit ids, in order, duplicates kept.
bool arg_u64_sequence(PyObject* object, const char* name, std::vector<uint64_t>* out);
// A sequence (not a str) of unsigned 32-bit type ids.
bool arg_u32_sequence(PyObject* object, const char* name, std::vector<uint32_t>* out);

// The same for parameters whose default is None: null or None leaves *out
// empty (std::nullopt / null).
bool opt_u64(PyObject* object, const char* name, std::optional<uint64_t>* out);
bool opt_i64(PyObject* object, const char* name, std::optional<int64_t>* out);
bool opt_u32(PyObject* object, const char* name, std::optional<uint32_t>* out);
bool opt_f64(PyObject* object, const char* name, std::optional<double>* out);
bool opt_dict(PyObject* object, const char* name, PyObject** out);
bool opt_u32_sequence(PyObject* object, const char* name, std::optional<std::vector<uint32_t>>* out);

// For parameters with a non-None default: null keeps *out (the default); None
// is a value like any other and is refused by the conversion.
inline bool default_f64(PyObject* object, const char* name, double* out) {
  return object == nullptr || arg_f64(object, name, out);
}
inline bool default_bool(PyObject* object, const char* name, bool* out) {
  return object == nullptr || arg_bool(object, name, out);
}
inline bool default_u32(PyObject* object, const char* name, uint32_t* out) {
  return object == nullptr || arg_u32(object, name, out);
}
inline bool default_string(PyObject* object, const char* name, std::string* out) {
  return object == nullptr || arg_string(object, name, out);
}

}  // namespace quillmere::py
