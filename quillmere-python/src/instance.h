// Instance<Payload>: the memory layout of every object of this module's
// classes: the object header followed by one C++ payload, constructed when the
// object is made from C++ and destroyed in tp_dealloc. None of these classes
// can be instantiated from Python (no_constructor is their tp_new).
//
// Thread-safety: interpreter lock held.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "python_api.h"

namespace quillmere::py {

template <class Payload>
struct Instance {
  PyObject ob_base;
  Payload payload;
};

template <class Payload>
Payload& payload_of(PyObject* self) {
  return reinterpret_cast<Instance<Payload>*>(self)->payload;
}

// A new instance of `type` (a heap type of Instance<Payload> objects) taking
// over `payload`; null with a Python exception set when allocation fails.
//
// These classes are not collected by the cycle collector and keep the
// default allocator pair, so an object is taken straight from the object
// allocator (the payload is constructed at once, so the zero fill of the
// generic allocator is not needed) and given back by the type's tp_free
// (PyObject_Free). A type under the cycle collector goes through its tp_alloc.
template <class Payload>
PyObject* new_instance(PyTypeObject* type, Payload&& payload) {
  static_assert(std::is_nothrow_move_constructible_v<Payload>);
  PyObject* self;
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) == 0) {
    void* memory = PyObject_Malloc(sizeof(Instance<Payload>));
    if (memory == nullptr) return PyErr_NoMemory();
    self = PyObject_Init(static_cast<PyObject*>(memory), type);  // holds a reference to `type`
  } else {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    self = alloc(type, 0);  // holds a reference to `type`
    if (self == nullptr) return nullptr;
  }
  new (&reinterpret_cast<Instance<Payload>*>(self)->payload) Payload(std::move(payload));
  return self;
}

// tp_dealloc of a heap type of Instance<Payload> objects.
template <class Payload>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  payload_of<Payload>(self).~Payload();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// tp_new of every class: TypeError "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quillmere::py
