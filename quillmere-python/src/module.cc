// The extension module quillmere: initialisation.
//
// PyInit_quillmere creates the module object once per process and keeps it:
// a repeated import in the same interpreter returns that same object, and an
// import from any other interpreter fails with ImportError, since the classes
// and the exception class are process-wide. Importing opens nothing, starts
// no thread and touches no file; it registers the fork handler by which a
// database handle tells that it was carried into a fork() child.
//
// Thread-safety: runs with the interpreter lock held (the import lock too).
#include <cstdint>

#include "database.h"
#include "errors.h"
#include "idarray.h"
#include "pyref.h"
#include "python_api.h"
#include "results.h"

namespace quillmere::py {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quillmere",
    "",  // the module's __doc__ is the empty string
    0,   // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;      // kept for the life of the process
int64_t g_interpreter_id = -1;     // the interpreter that imported it first

struct Registration {
  const char* name;
  PyObject* (*create)();  // returns a borrowed class, or null with an exception set
};

// Registration order, which is also the order of __all__.
const Registration kRegistrations[] = {
    {"Quillmere", database_class},
    {"PyDbStats", [] { return result_class(0); }},
    {"PyNodeRecord", [] { return result_class(1); }},
    {"PyEdgeRecord", [] { return result_class(2); }},
    {"PyPatchResult", [] { return result_class(3); }},
    {"PyNeighborEntry", [] { return result_class(4); }},
    {"PySubgraph", [] { return result_class(5); }},
    {"PyPruneResult", [] { return result_class(6); }},
    {"PyNamedPrunePolicy", [] { return result_class(7); }},
    {"PySegmentInfo", [] { return result_class(8); }},
    {"PyCompactionStats", [] { return result_class(9); }},
    {"PyCompactionProgress", [] { return result_class(10); }},
    {"PyIdPageResult", [] { return result_class(11); }},
    {"PyNodePageResult", [] { return result_class(12); }},
    {"PyEdgePageResult", [] { return result_class(13); }},
    {"PyNeighborPageResult", [] { return result_class(14); }},
    {"PyPprResult", [] { return result_class(15); }},
    {"PyExportEdge", [] { return result_class(16); }},
    {"PyAdjacencyExport", [] { return result_class(17); }},
    {"IdArray", id_array_class},
    {"PyIdArrayIter", id_array_iter_class},
    {"QuillmereError", create_quillmere_error},
};

bool current_interpreter_id(int64_t* id) {
  PyInterpreterState* interpreter = nullptr;
  if (PyInterpreterState_Get != nullptr) {
    interpreter = PyInterpreterState_Get();
  } else if (_PyInterpreterState_Get != nullptr) {
    interpreter = _PyInterpreterState_Get();
  } else {
    PyErr_SetString(PyExc_ImportError, "quillmere cannot identify the current interpreter");
    return false;
  }
  *id = PyInterpreterState_GetID(interpreter);
  return !(*id == -1 && PyErr_Occurred());
}

// Appends `name` to the module's __all__ (creating the list if absent), then
// binds the attribute.
bool add_to_module(PyObject* module, const char* name, PyObject* object) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, object) == 0;
}

PyObject* init_module() {
  int64_t interpreter_id;
  if (!current_interpreter_id(&interpreter_id)) return nullptr;
  if (g_interpreter_id != -1 && g_interpreter_id != interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "quillmere does not support sub-interpreters: it is already loaded in another interpreter "
                    "of this process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  if (!SharedEngine::watch_forks()) {
    PyErr_SetString(PyExc_ImportError, "quillmere cannot register its fork handler");
    return nullptr;
  }
  PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  for (const Registration& registration : kRegistrations) {
    PyObject* object = registration.create();
    if (object == nullptr || !add_to_module(module.get(), registration.name, object)) return nullptr;
  }
  g_module = module.release();
  g_interpreter_id = interpreter_id;
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace
}  // namespace quillmere::py

PyMODINIT_FUNC PyInit_quillmere(void) {
  return quillmere::py::guarded([] { return quillmere::py::init_module(); });
}
