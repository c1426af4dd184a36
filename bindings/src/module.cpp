// Entry point of kestal._kestal: multi-phase initialisation with one exec step.
#include "pyhelpers.hpp"

#include <string>
#include <string_view>

#include "kestal/protocol/handshake.hpp"

namespace {

int add_string_constant(PyObject* module, const char* name, std::string_view value) {
  // The C API wants a terminated string; a view need not be one.
  return PyModule_AddStringConstant(module, name, std::string(value).c_str());
}

int exec_module(PyObject* module) {
  namespace protocol = kestal::protocol;
  const auto version = static_cast<long>(protocol::WORKER_PROTOCOL_VERSION);
  if (PyModule_AddIntConstant(module, "WORKER_PROTOCOL_VERSION", version) < 0) return -1;
  if (add_string_constant(module, "CAP_STEPS", protocol::CAP_STEPS) < 0) return -1;
  if (add_string_constant(module, "CAP_LEASE", protocol::CAP_LEASE) < 0) return -1;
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
