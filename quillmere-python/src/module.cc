// The quillmere extension module: initialisation.
#include "python_api.h"

namespace {

PyModuleDef_Slot module_slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillmere",
    "Embedded, log-structured, time-aware property-graph database.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quillmere(void) { return PyModuleDef_Init(&module_def); }
