/*
 * Turns a core error into a raised Python exception. The error's kind picks a class name and a
 * retry flag, then the class is looked up by name at the time of the raise and called with the
 * error's text. Every step from the import to the call runs only if the one before it succeeded,
 * so a single check at the end decides between the built instance and the RuntimeError fallback.
 */
#include "steps/step_errors.hpp"

#include "errors.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

namespace {

using Kind = CoreError::Kind;

struct StepClass {
  const char* name;
  bool should_retry;
};

constexpr StepClass kDiverged{"StepDivergedError", false};
constexpr StepClass kLimit{"StepLimitExceededError", false};
constexpr StepClass kSuperseded{"StepSupersededError", false};
constexpr StepClass kPermanent{"StepError", false};
constexpr StepClass kUnavailable{"StepUnavailableError", true};

// Kinds not listed fall to the default and are retried, so a new permanent kind needs a case of
// its own. A Storage error with a constraint violation gives StepError and false; any other
// Storage error gives StepUnavailableError and true.
StepClass class_of(const CoreError& e) {
  switch (e.kind()) {
    case Kind::StepDivergence:
    case Kind::StepSequenceChanged: return kDiverged;
    case Kind::StepLimitExceeded: return kLimit;
    case Kind::ClaimLost: return kSuperseded;
    case Kind::Permanent:
    case Kind::ContractTooLow:
    case Kind::Config:
    case Kind::TaskNotRegistered:
    case Kind::Serialization:
    case Kind::Json: return kPermanent;
    // A broken constraint breaks again on every retry.
    case Kind::Storage: return e.constraint_violation() ? kPermanent : kUnavailable;
    default: return kUnavailable;
  }
}

}  // namespace

PyObject* raise_step_error(const CoreError& error) {
  // A signal handler's exception that stopped the call is what it raises.
  if (PyErr_Occurred()) return raise_core(error);
  const std::string message = error.message();
  const StepClass c = class_of(error);
  Ref module = Ref::steal(PyImport_ImportModule("kestal.steps.errors"));
  Ref cls = module ? Ref::steal(PyObject_GetAttrString(module.get(), c.name)) : Ref();
  Ref text = cls ? Ref::steal(to_str(message)) : Ref();
  Ref args = text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
  Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
  if (kwargs && PyDict_SetItemString(kwargs.get(), "should_retry", c.should_retry ? Py_True : Py_False) < 0)
    kwargs = Ref();
  Ref instance =
      kwargs ? Ref::steal(calling_python([&] { return PyObject_Call(cls.get(), args.get(), kwargs.get()); })) : Ref();
  // The attribute found under the class's name may be any callable, so its answer is checked
  // before it is raised.
  if (!instance || !PyExceptionInstance_Check(instance.get())) {
    PyErr_Clear();
    return raise(PyExc_RuntimeError, message);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return nullptr;
}

}  // namespace kestal::py
