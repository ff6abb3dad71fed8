// Conversion of property values between Python objects and PropValue / Props.
// (JSON property text is read into Props by json_props.h.)
//
// Python to engine: None -> Null; bool or NumPy bool -> Bool; anything with a
// signed 64-bit integer value (int, __index__) -> Int; anything with a float
// value (float, large int, __float__) -> Float; str -> String; bytes -> Bytes;
// list -> Array; dict with str keys -> Map. No conversion produces UInt.
// Nesting deeper than the stored form allows (MSGPACK_DEPTH_LIMIT, counted as
// the encoder counts it) raises RecursionError, so a self-containing list or
// dict is refused instead of recursing without bound.
//
// Thread-safety: interpreter lock held; the conversions may run Python code
// (__index__, __float__, NumPy __bool__) on the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "props.h"
#include "python_api.h"

namespace quillmere::py {

// False with a Python exception set when the object cannot be converted.
bool py_to_prop_value(PyObject* object, PropValue* out);
// `dict` is a dict (or subclass), or null for "no properties" (an empty map).
bool dict_to_props(PyObject* dict, Props* out);

// New references; null with a Python exception set only when the interpreter
// cannot build the objects.
PyObject* prop_value_to_py(const PropValue& value);
PyObject* props_to_dict(const Props& props);

// "Unsupported property value type: <type name>".
std::string unsupported_prop_type_message(std::string_view type_name);

}  // namespace quillmere::py
