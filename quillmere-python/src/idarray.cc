/*
 * Implements the IdArray sequence and its iterator as heap types built from specs; each object is
 * an Instance whose payload holds a SharedIds handle to an immutable id list. Length, truth,
 * indexing, membership, repr, equality and to_list all read that list in place and convert only
 * the ids they return into Python ints. An iterator copies the SharedIds handle together with a
 * position, so the list stays alive as long as any array or iterator holds it. The two classes are
 * created on first use and cached in process-wide globals. make_id_array and make_id_list are how
 * other code builds results.
 */
#include "idarray.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "args.h"
#include "errors.h"
#include "instance.h"
#include "pyref.h"

namespace quillmere::py {
namespace {

struct IdArrayPayload {
  SharedIds ids;
};

struct IdArrayIterPayload {
  SharedIds ids;
  uint64_t position = 0;  // only grows, up to the length
};

PyTypeObject* g_id_array_type = nullptr;       // kept for the life of the process
PyTypeObject* g_id_array_iter_type = nullptr;  // kept for the life of the process

// The caller must pass an IdArray. The payload is reinterpreted without any type check, and the
// shared handle is dereferenced.
const std::vector<uint64_t>& ids_of(PyObject* self) { return *payload_of<IdArrayPayload>(self).ids; }

Py_ssize_t id_array_len(PyObject* self) { return static_cast<Py_ssize_t>(ids_of(self).size()); }

int id_array_bool(PyObject* self) { return ids_of(self).empty() ? 0 : 1; }

PyObject* id_array_subscript(PyObject* self, PyObject* key) {
  int64_t index;
  if (!arg_i64(key, "index", &index)) return nullptr;
  const std::vector<uint64_t>& ids = ids_of(self);
  const auto length = static_cast<int64_t>(ids.size());
  // Negative indexes count from the end as in Python. With 5 ids, -1 becomes 4, while -6 becomes
  // -1 and raises IndexError below.
  if (index < 0) index += length;
  if (index < 0 || index >= length) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(ids[static_cast<size_t>(index)]);
}

int id_array_contains(PyObject* self, PyObject* value) {
  uint64_t wanted;
  // A value that does not convert to u64 (negative, too large, or not an int) makes arg_u64 raise,
  // and -1 propagates that exception instead of answering False. The search is a linear scan.
  if (!arg_u64(value, "val", &wanted)) return -1;
  const std::vector<uint64_t>& ids = ids_of(self);
  return std::find(ids.begin(), ids.end(), wanted) != ids.end() ? 1 : 0;
}

PyObject* id_array_repr(PyObject* self) {
  // Only the length is shown, so repr stays the same size whatever the number of ids.
  const std::string text = "IdArray(len=" + std::to_string(ids_of(self).size()) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* id_array_to_list(PyObject* self, PyObject*) { return make_id_list(ids_of(self)); }

PyObject* id_array_iter(PyObject* self) {
  PyObject* type = id_array_iter_class();
  if (type == nullptr) return nullptr;
  // The iterator copies the shared handle and starts at position 0. Iterating never copies the
  // list, and the array may be dropped while an iterator is still running.
  return new_instance(reinterpret_cast<PyTypeObject*>(type), IdArrayIterPayload{payload_of<IdArrayPayload>(self).ids, 0});
}

// Whether `other` (any object but an IdArray or a str) is a sequence whose
// items are, in order, exactly `ids`. Every failure of the conversion, an
// exception included, reads as "not equal".
bool sequence_equals(PyObject* other, const std::vector<uint64_t>& ids) {
  // Objects that are not sequences, such as generators, compare unequal without being iterated.
  if (!PySequence_Check(other)) return false;
  PyRef iterator = PyRef::steal(PyObject_GetIter(other));
  if (!iterator) {
    PyErr_Clear();
    return false;
  }
  size_t count = 0;
  // With ids {1, 2}: [1, 2] ends with count 2 and is equal; [1, 2, 3] fails at its third item
  // because count has reached the size; [1] ends with count 1 and is unequal.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    uint64_t value;
    if (!extract_u64(item.get(), &value)) {
      PyErr_Clear();
      return false;
    }
    if (count >= ids.size() || ids[count] != value) return false;
    ++count;
  }
  // PyIter_Next returns null both at the end and on error, so the error indicator is what tells
  // the two apart.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return count == ids.size();
}

PyObject* id_array_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // != is the negation of ==, and PyObject_RichCompareBool answers equal at once when both
    // operands are the same object.
    const int equal = PyObject_RichCompareBool(self, other, Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(!equal);
  }
  // Ordering comparisons return NotImplemented, leaving the decision to the other operand or to
  // Python's default.
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  bool equal;
  // An exact type match is enough because the spec does not set Py_TPFLAGS_BASETYPE, so IdArray
  // cannot be subclassed.
  if (Py_TYPE(other) == g_id_array_type) {
    const SharedIds& mine = payload_of<IdArrayPayload>(self).ids;
    const SharedIds& theirs = payload_of<IdArrayPayload>(other).ids;
    // Arrays that share one list are equal without comparing any elements.
    equal = mine == theirs || *mine == *theirs;
  } else if (PyUnicode_Check(other)) {
    equal = false;
  } else {
    equal = sequence_equals(other, ids_of(self));
  }
  return PyBool_FromLong(equal ? 1 : 0);
}

PyObject* id_array_iter_next(PyObject* self) {
  IdArrayIterPayload& iterator = payload_of<IdArrayIterPayload>(self);
  // The position never passes the size, so calling next again after exhaustion keeps ending the
  // iteration.
  if (iterator.position >= iterator.ids->size()) return nullptr;  // StopIteration
  return PyLong_FromUnsignedLongLong((*iterator.ids)[iterator.position++]);
}

PyMethodDef id_array_methods[] = {
    {"to_list", id_array_to_list, METH_NOARGS, "to_list($self)\n--\n\nMaterialize as a plain Python list."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kIdArrayDoc[] =
    "Lazy sequence wrapper around the engine's list of unsigned 64-bit ids.\n"
    "The ids stay in the extension's own memory; individual elements are converted to Python ints only on "
    "access.\n"
    "One Python object regardless of result set size.";

PyTypeObject* create_type(PyType_Spec* spec) { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec)); }

}  // namespace

PyObject* id_array_class() {
  // If creation fails, the global stays null and the next call tries again.
  if (g_id_array_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<IdArrayPayload>)},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_doc, const_cast<char*>(kIdArrayDoc)},
        {Py_tp_repr, reinterpret_cast<void*>(id_array_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(id_array_richcompare)},
        {Py_tp_iter, reinterpret_cast<void*>(id_array_iter)},
        {Py_tp_methods, id_array_methods},
        {Py_mp_length, reinterpret_cast<void*>(id_array_len)},
        {Py_mp_subscript, reinterpret_cast<void*>(id_array_subscript)},
        {Py_sq_contains, reinterpret_cast<void*>(id_array_contains)},
        {Py_nb_bool, reinterpret_cast<void*>(id_array_bool)},
        {0, nullptr},
    };
    // With only Py_TPFLAGS_DEFAULT the type is neither collected by the cycle collector nor
    // subclassable, so new_instance takes its PyObject_Malloc path for these objects.
    PyType_Spec spec = {"builtins.IdArray", sizeof(Instance<IdArrayPayload>), 0, Py_TPFLAGS_DEFAULT, slots};
    g_id_array_type = create_type(&spec);
  }
  return reinterpret_cast<PyObject*>(g_id_array_type);
}

PyObject* id_array_iter_class() {
  if (g_id_array_iter_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<IdArrayIterPayload>)},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(id_array_iter_next)},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.PyIdArrayIter", sizeof(Instance<IdArrayIterPayload>), 0, Py_TPFLAGS_DEFAULT,
                        slots};
    g_id_array_iter_type = create_type(&spec);
  }
  return reinterpret_cast<PyObject*>(g_id_array_iter_type);
}

PyObject* make_id_array(SharedIds ids) {
  PyObject* type = id_array_class();
  if (type == nullptr) return nullptr;
  return new_instance(reinterpret_cast<PyTypeObject*>(type), IdArrayPayload{std::move(ids)});
}

PyObject* make_id_array(std::vector<uint64_t> ids) {
  // The vector is moved into a new shared list. guarded turns a std::bad_alloc from make_shared
  // into MemoryError instead of letting it unwind into the interpreter.
  return guarded([&] { return make_id_array(std::make_shared<const std::vector<uint64_t>>(std::move(ids))); });
}

PyObject* make_id_list(const std::vector<uint64_t>& ids) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(ids[i]);
    // On failure, the PyRef releases the list, which drops the items already set; the slots not
    // yet filled are still null.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace quillmere::py
