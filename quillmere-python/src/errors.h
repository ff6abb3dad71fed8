// The one place where failures become Python exceptions: engine errors as
// QuillmereError, the closed and poisoned database states, broken internal
// invariants, and C++ exceptions caught at the boundary of an entry point.
//
// Thread-safety: every function must be called with the interpreter lock held.
#pragma once

#include <exception>
#include <string_view>

#include "error.h"
#include "python_api.h"

namespace quillmere::py {

// The exception class QuillmereError, created once per process (null until
// create_quillmere_error has succeeded). Borrowed reference.
PyObject* quillmere_error_class();
// Creates the class on first use and returns it (borrowed), or null with a
// Python exception set.
PyObject* create_quillmere_error();

// QuillmereError whose only argument is the error's display text.
void raise_engine_error(const EngineError& error);
// QuillmereError "Database is closed".
void raise_database_closed();
// QuillmereError "Database was opened by another process: ..." for a handle
// used in a fork() child of the process that opened it.
void raise_opened_by_another_process();
// RuntimeError "Lock poisoned: ..." for a database whose mutex is poisoned.
void raise_lock_poisoned();
// RuntimeError carrying the message of a broken internal invariant.
void raise_broken_invariant(std::string_view message);
// Turns the C++ exception being handled into a Python exception: MemoryError
// for std::bad_alloc, otherwise a broken invariant with its message. Call
// only from inside a catch block.
void raise_current_exception();

// Runs `body` (returning a new reference or null with a Python exception set)
// so that no C++ exception ever unwinds into the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace quillmere::py
