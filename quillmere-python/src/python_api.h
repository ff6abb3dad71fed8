// Includes Python.h restricted to the stable ABI (one abi3 module for CPython
// 3.8 and later), plus the few exported interpreter functions the module uses
// when the running interpreter provides them.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03080000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Functions that every CPython 3.8+ exports but that the 3.8 stable ABI does
// not declare. They are linked weakly: a null address means "not provided",
// and every caller has a path for that case.
extern "C" {
// Stable ABI since 3.10; exported since 3.3. Returns the cached UTF-8 form.
PyAPI_FUNC(const char*) PyUnicode_AsUTF8AndSize(PyObject* unicode, Py_ssize_t* size) __attribute__((weak));
// The current interpreter: public since 3.9, underscored in 3.8.
PyAPI_FUNC(PyInterpreterState*) PyInterpreterState_Get(void) __attribute__((weak));
PyAPI_FUNC(PyInterpreterState*) _PyInterpreterState_Get(void) __attribute__((weak));
}
