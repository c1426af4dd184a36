// Entry point of kestal._kestal: multi-phase initialisation with one exec step.
#include "pyhelpers.hpp"

namespace {

// The frame protocol version spoken between a scheduler and its executors.
constexpr long kWorkerProtocolVersion = 1;

int exec_module(PyObject* module) {
  if (PyModule_AddIntConstant(module, "WORKER_PROTOCOL_VERSION", kWorkerProtocolVersion) < 0)
    return -1;
  if (PyModule_AddStringConstant(module, "CAP_STEPS", "steps") < 0) return -1;
  if (PyModule_AddStringConstant(module, "CAP_LEASE", "lease") < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kestal",
    "Native core of the kestal task queue.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kestal(void) { return PyModuleDef_Init(&module_def); }
