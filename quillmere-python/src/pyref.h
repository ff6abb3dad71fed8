// PyRef: an owned (strong) reference to a Python object, released on
// destruction. Move-only.
//
// Thread-safety: like any Python object reference, use and destroy it only
// with the interpreter lock held.
#pragma once

#include <utility>

#include "python_api.h"

namespace quillmere::py {

class PyRef {
 public:
  PyRef() = default;
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a new reference (for example a C API return value); null is allowed.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace quillmere::py
