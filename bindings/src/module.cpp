// Entry point of kestal._kestal: multi-phase initialisation with one exec step
// that adds the functions, constants and classes in their fixed order, each
// name appended to __all__ before it is set.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "errors.hpp"
#include "executor/executor.hpp"
#include "fork_hooks.hpp"
#include "job.hpp"
#include "kestal/protocol/handshake.hpp"
#include "log_bridge.hpp"
#include "metadata.hpp"
#include "pyhelpers.hpp"
#include "queue.hpp"
#include "signal_hold.hpp"
#include "state.hpp"
#include "steps/openers.hpp"
#include "steps/session.hpp"
#include "worker/attempt.hpp"
#include "worker/result_sender.hpp"
#include "worker/task_config.hpp"
#include "workflow/builder.hpp"
#include "workflow/values.hpp"

namespace kestal::py {

namespace {

// The state block is allocated zero-filled before the exec step runs, so every field starts null.
// The result is null while the module has no block yet, which the collector's callbacks below must
// allow for.
ModuleState* module_state(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// The settings-key prefixes a generic settings editor must hide.
constexpr std::array<std::string_view, 7> kReservedSettingPrefixes = {
    "auth:", "contract:", "middleware:disabled:", "retention:", "kestal.webhooks", "webhook:", "webhooks:",
};

// A repeated call succeeds without doing anything, since install_log_bridge returns true once the
// bridge is installed. On failure the import error is replaced by InternalFault, or by
// RuntimeError when the state or that class is gone, as after clear_module.
PyObject* init_brane_logging(PyObject* module, PyObject*) {
  if (!install_log_bridge()) {
    PyErr_Clear();
    ModuleState* st = module_state(module);
    return raise(st && st->internal_fault ? st->internal_fault : PyExc_RuntimeError,
                 "Failed to initialize python logging");
  }
  Py_RETURN_NONE;
}

PyObject* reserved_setting_prefixes(PyObject*, PyObject*) {
  // The list starts with null slots and PyList_SET_ITEM hands each string over to it. An early
  // return with some slots still null is fine, because a list being freed skips them.
  Ref list = Ref::steal(PyList_New(kReservedSettingPrefixes.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < kReservedSettingPrefixes.size(); ++i) {
    PyObject* s = to_str(kReservedSettingPrefixes[i]);
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// A function object keeps a pointer to its definition rather than a copy, so the definitions need
// static storage. The part of the text before the "--" line becomes the function's
// __text_signature__.
PyMethodDef init_brane_logging_def = {
    "_init_brane_logging", init_brane_logging, METH_NOARGS,
    "_init_brane_logging()\n--\n\n"
    "Activate the bridge that forwards the engine's log records into Python's\n"
    "logging. The package calls it from kestal.log_config.configure() rather\n"
    "than at import: an import can happen while a connection pool keeps the\n"
    "interpreter busy retrying a connection, and the bridge's flush path must\n"
    "not run then."};

PyMethodDef reserved_setting_prefixes_def = {
    "reserved_setting_prefixes", reserved_setting_prefixes, METH_NOARGS,
    "reserved_setting_prefixes()\n--\n\n"
    "The settings-key prefixes the dashboard's generic key-value editor must\n"
    "hide, taken from the core so that every front end hides the same keys."};

// Appends the name to __all__ (created on first use), then sets the attribute.
int add(PyObject* module, const char* name, PyObject* value) {
  // Takes over the reference to `value`, on failure too. A null `value` counts as a failed
  // constructor whose exception is already set, so callers can pass a constructor's result
  // straight in.
  Ref owned = Ref::steal(value);
  if (!owned) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is created here; another error from the lookup goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, owned.get());
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  // The module becomes the function's `self`, and its name the function's __module__.
  return add(module, def->ml_name, PyCFunction_NewEx(def, module, name.get()));
}

// Sets each function of a table that ends with an empty entry, leaving
// __all__ as it is: the package's own helpers.
int add_private_functions(PyObject* module, PyMethodDef* defs) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  // Each function is released by its Ref once the module holds it. The loop stops at the entry
  // whose ml_name is null, so a table without that entry would be read past its end.
  for (PyMethodDef* def = defs; def->ml_name; ++def) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
    if (!fn || PyObject_SetAttrString(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

// Builds a type whose name carries no module path. The interpreter warns that
// such a type has no __module__; the bare name is what the class is meant to
// show, so the warning is silenced for this one call.
PyObject* type_with_bare_name(PyObject* module, PyType_Spec* spec) {
  // Between __enter__ and __exit__ the warning filters are changed, so from a successful __enter__
  // on, every path must reach __exit__, which puts the saved filters back. A failed simplefilter
  // therefore leaves `type` null instead of returning at once.
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  Ref guard = warnings ? Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr)) : Ref();
  Ref entered = guard ? Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr)) : Ref();
  if (!entered) return nullptr;
  Ref filtered = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  PyObject* type = filtered ? PyType_FromModuleAndSpec(module, spec, nullptr) : nullptr;
  PyObject *et = nullptr, *ev = nullptr, *tb = nullptr;
  // An error from building the type is set aside, because Python code must not be called with an
  // exception pending. It is restored afterwards and wins over an error from __exit__.
  PyErr_Fetch(&et, &ev, &tb);
  Ref exited = Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (et) {
    PyErr_Restore(et, ev, tb);
  } else if (!exited) {
    // The type was built but the filters could not be restored: the type is dropped, so that null
    // is returned together with the exception from __exit__.
    Py_XDECREF(type);
    return nullptr;
  }
  return type;
}

// Builds the class, keeps it in the module state, adds it to the module.
int add_class(PyObject* module, const char* name, PyType_Spec* spec, PyObject*& slot) {
  // A name with a dot, such as "package.Name", gives the class its __module__ from the part before
  // the last dot. Both ways tie the type to the module, which state_of depends on.
  PyObject* type = std::strchr(spec->name, '.') ? PyType_FromModuleAndSpec(module, spec, nullptr)
                                                 : type_with_bare_name(module, spec);
  if (!type) return -1;
  // Two references are needed: one stays in the state until clear_module, the other is given up to
  // add. The slot is filled first, so a type whose add fails is still released with the state.
  slot = Py_NewRef(type);
  return add(module, name, type);
}

int exec_module(PyObject* module) {
  // Without a real module there is no state, and `st` below would be null when its fields are
  // written.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the exec step needs a module");
    return -1;
  }
  ModuleState* st = module_state(module);
  install_shared_bytes_provider();
  // Deriving from BaseException keeps an `except Exception` in Python code from swallowing it. It
  // is kept in the state, and this step does not set it as an attribute of the module.
  st->internal_fault = PyErr_NewExceptionWithDoc(
      "kestal._kestal.InternalFault",
      "A fault inside the native engine, raised instead of letting it unwind into the interpreter.",
      PyExc_BaseException, nullptr);
  if (!st->internal_fault) return -1;
  if (register_fork_hooks(module) < 0) return -1;

  // Goes through add_function, so despite its underscore the name is listed in __all__, unlike the
  // private tables below.
  if (add_function(module, &init_brane_logging_def) < 0) return -1;
  if (add_function(module, &reserved_setting_prefixes_def) < 0) return -1;
  // Private: the package's Python runners make their attempts' outcomes
  // with these, as the native pool does; kestal.app checks metadata with
  // the next, and its worker runs note the program's signal actions and
  // hold the signals through their end with the last two.
  if (add_private_functions(module, kestal::py::worker::attempt_functions) < 0) return -1;
  if (add_private_functions(module, metadata_functions) < 0) return -1;
  if (add_private_functions(module, kestal::py::signal_hold_functions) < 0) return -1;

  namespace protocol = kestal::protocol;
  if (add(module, "WORKER_PROTOCOL_VERSION", PyLong_FromUnsignedLong(protocol::WORKER_PROTOCOL_VERSION)) < 0)
    return -1;
  if (add(module, "CAP_STEPS", to_str(protocol::CAP_STEPS)) < 0) return -1;
  if (add(module, "CAP_LEASE", to_str(protocol::CAP_LEASE)) < 0) return -1;

  // A further class needs its state field in both traverse_module and clear_module, or the
  // collector cannot see the reference and it is never released.
  if (add_class(module, "PyQueue", queue_type_spec(), st->queue_type) < 0) return -1;
  if (add_class(module, "PyJob", job_type_spec(), st->job_type) < 0) return -1;
  if (add_class(module, "PyTaskConfig", task_config_type_spec(), st->task_config_type) < 0) return -1;
  if (add_class(module, "StepSession", step_session_type_spec(), st->step_session_type) < 0) return -1;
  if (add_class(module, "StepDecision", step_decision_type_spec(), st->step_decision_type) < 0) return -1;
  if (add_class(module, "StepSleepOutcome", step_sleep_outcome_type_spec(), st->step_sleep_outcome_type) < 0)
    return -1;
  if (add_class(module, "WorkerSteps", worker_steps_type_spec(), st->worker_steps_type) < 0) return -1;
  if (add_class(module, "AttachedSteps", attached_steps_type_spec(), st->attached_steps_type) < 0) return -1;
  // Stands among the classes because the order of these calls is the order of names in __all__.
  if (add_function(module, &derive_step_key_def) < 0) return -1;
  if (add_class(module, "Executor", executor_type_spec(), st->executor_type) < 0) return -1;
  if (add_class(module, "PyResultSender", result_sender_type_spec(), st->result_sender_type) < 0) return -1;
  if (add_class(module, "PyJobPermit", job_permit_type_spec(), st->job_permit_type) < 0) return -1;
  if (add_class(module, "PyWorkflowBuilder", workflow_builder_type_spec(), st->workflow_builder_type) < 0)
    return -1;
  if (add_class(module, "PyWorkflowHandle", workflow_handle_type_spec(), st->workflow_handle_type) < 0) return -1;
  if (add_class(module, "PyWorkflowRunStatus", workflow_run_status_type_spec(), st->workflow_run_status_type) < 0)
    return -1;
  if (add_class(module, "PyWorkflowRun", workflow_run_type_spec(), st->workflow_run_type) < 0) return -1;
  if (add_class(module, "PyWorkflowRunNode", workflow_run_node_type_spec(), st->workflow_run_node_type) < 0)
    return -1;
  return 0;
}

// The types refer to the module and its state refers back to them, a cycle the collector can only
// find when each owned field is visited. Py_VISIT skips fields still null after a partial exec
// step.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = module_state(module);
  if (!st) return 0;
  Py_VISIT(st->queue_type);
  Py_VISIT(st->job_type);
  Py_VISIT(st->task_config_type);
  Py_VISIT(st->step_session_type);
  Py_VISIT(st->step_decision_type);
  Py_VISIT(st->step_sleep_outcome_type);
  Py_VISIT(st->worker_steps_type);
  Py_VISIT(st->attached_steps_type);
  Py_VISIT(st->executor_type);
  Py_VISIT(st->result_sender_type);
  Py_VISIT(st->job_permit_type);
  Py_VISIT(st->workflow_builder_type);
  Py_VISIT(st->workflow_handle_type);
  Py_VISIT(st->workflow_run_status_type);
  Py_VISIT(st->workflow_run_type);
  Py_VISIT(st->workflow_run_node_type);
  Py_VISIT(st->internal_fault);
  return 0;
}

// Py_CLEAR nulls a field before dropping its reference, so this can run twice: once from the
// collector, again from free_module.
int clear_module(PyObject* module) {
  ModuleState* st = module_state(module);
  if (!st) return 0;
  Py_CLEAR(st->queue_type);
  Py_CLEAR(st->job_type);
  Py_CLEAR(st->task_config_type);
  Py_CLEAR(st->step_session_type);
  Py_CLEAR(st->step_decision_type);
  Py_CLEAR(st->step_sleep_outcome_type);
  Py_CLEAR(st->worker_steps_type);
  Py_CLEAR(st->attached_steps_type);
  Py_CLEAR(st->executor_type);
  Py_CLEAR(st->result_sender_type);
  Py_CLEAR(st->job_permit_type);
  Py_CLEAR(st->workflow_builder_type);
  Py_CLEAR(st->workflow_handle_type);
  Py_CLEAR(st->workflow_run_status_type);
  Py_CLEAR(st->workflow_run_type);
  Py_CLEAR(st->workflow_run_node_type);
  Py_CLEAR(st->internal_fault);
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

}  // namespace

// The non-negative size gives each module object its own state. The address of this definition is
// also the key by which state_of recognises the module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kestal",
    nullptr,
    sizeof(ModuleState),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

// The search follows the type's base classes, so a Python subclass of PyQueue also finds the
// state. Null comes with an exception set when no class on the way belongs to this module.
ModuleState* state_of(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &module_def);
  if (!module) return nullptr;
  return module_state(module);
}

}  // namespace kestal::py

// Returns the definition, not a module; the import system then creates the module and runs
// exec_module. The name must be PyInit_ followed by the module's own name.
PyMODINIT_FUNC PyInit__kestal(void) { return PyModuleDef_Init(&kestal::py::module_def); }
