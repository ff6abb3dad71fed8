// IdArray: a read-only sequence over an immutable list of unsigned 64-bit ids
// that stays in C++ memory; an id becomes a Python int only when it is read.
// Arrays share their list (through SharedIds) with the page result they came
// from and with their iterators (PyIdArrayIter); the list is freed with the
// last holder.
//
// Thread-safety: interpreter lock held. The list never changes, so arrays
// and iterators over one list may be used from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "python_api.h"
#include "results.h"

namespace quillmere::py {

// New references, or null with a Python exception set.
PyObject* make_id_array(SharedIds ids);
PyObject* make_id_array(std::vector<uint64_t> ids);
// A new list of Python ints, one per id, in order.
PyObject* make_id_list(const std::vector<uint64_t>& ids);

// The classes IdArray and PyIdArrayIter, created on first call and kept for
// the life of the process (borrowed), or null with a Python exception set.
PyObject* id_array_class();
PyObject* id_array_iter_class();

}  // namespace quillmere::py
