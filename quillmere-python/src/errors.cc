/*
 * Creates the QuillmereError type once and turns engine errors, a closed database, a fork child, a
 * poisoned lock, broken invariants and in-flight C++ exceptions into Python exceptions;
 * create_quillmere_error must succeed before any raise that uses QuillmereError.
 */
#include "errors.h"

#include <new>
#include <string>

#include "instance.h"
#include "pyref.h"

namespace quillmere::py {
namespace {

PyObject* g_quillmere_error = nullptr;  // kept for the life of the process

constexpr char kPoisonedText[] = "Lock poisoned: poisoned lock: another task failed inside";

// Sets `type` with one str argument decoded from UTF-8 text that may not be
// valid UTF-8 (engine messages can quote raw bytes); never fails to raise.
void raise_with_text(PyObject* type, std::string_view text) {
  // The "replace" handler turns each invalid byte sequence into U+FFFD, so only a failed
  // allocation leaves message null.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return;  // MemoryError is already set
  PyErr_SetObject(type, message.get());
}

}  // namespace

PyObject* quillmere_error_class() { return g_quillmere_error; }

PyObject* create_quillmere_error() {
  // Repeated calls return the type already made instead of building another.
  if (g_quillmere_error != nullptr) return g_quillmere_error;
  PyObject* type = PyErr_NewException("quillmere.QuillmereError", PyExc_Exception, nullptr);
  if (type == nullptr) {
    // On failure the original exception becomes the __cause__ of a RuntimeError, so the caller
    // sees a fixed message and still the reason behind it.
    PyObject *cause_type, *cause_value, *cause_tb;
    PyErr_Fetch(&cause_type, &cause_value, &cause_tb);
    PyErr_NormalizeException(&cause_type, &cause_value, &cause_tb);
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    if (cause_value != nullptr) {
      PyObject *type2, *value2, *tb2;
      PyErr_Fetch(&type2, &value2, &tb2);
      PyErr_NormalizeException(&type2, &value2, &tb2);
      PyException_SetCause(value2, cause_value);  // steals cause_value
      PyErr_Restore(type2, value2, tb2);
    }
    return nullptr;
  }
  // The new reference is kept in the global and never released.
  g_quillmere_error = type;
  return type;
}

void raise_engine_error(const EngineError& error) { raise_with_text(g_quillmere_error, error.fmt()); }

void raise_database_closed() { PyErr_SetString(g_quillmere_error, "Database is closed"); }

void raise_opened_by_another_process() {
  PyErr_SetString(g_quillmere_error, "Database was opened by another process: open it again in this one");
}

void raise_lock_poisoned() { PyErr_SetString(PyExc_RuntimeError, kPoisonedText); }

void raise_broken_invariant(std::string_view message) { raise_with_text(PyExc_RuntimeError, message); }

// Valid only inside a catch block, where the bare throw rethrows the exception being handled;
// bad_alloc becomes MemoryError and every other C++ exception a RuntimeError.
void raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_broken_invariant(e.what());
  } catch (...) {
    raise_broken_invariant("unknown C++ exception");
  }
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  // The class name comes from __name__, e.g. "No constructor defined for Quillmere"; a failed
  // lookup leaves its own exception set.
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace quillmere::py
