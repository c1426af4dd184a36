#include "steps/step_errors.hpp"

#include <array>
#include <string_view>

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

// The database layers' own words for a unique, foreign-key, not-null or check
// constraint violation (SQLite: "UNIQUE constraint failed: ...", PostgreSQL:
// "... violates unique constraint ..."). Such a failure repeats on every
// retry, so it is no reason to run the attempt again.
bool is_constraint_violation(std::string_view text) {
  constexpr std::array<std::string_view, 8> kMarks = {
      "UNIQUE constraint failed",      "FOREIGN KEY constraint failed", "NOT NULL constraint failed",
      "CHECK constraint failed",       "violates unique constraint",    "violates foreign key constraint",
      "violates not-null constraint",  "violates check constraint",
  };
  for (auto mark : kMarks)
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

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
    case Kind::Storage: return is_constraint_violation(e.text()) ? kPermanent : kUnavailable;
    default: return kUnavailable;
  }
}

}  // namespace

PyObject* raise_step_error(const CoreError& error) {
  const std::string message = error.message();
  const StepClass c = class_of(error);
  Ref module = Ref::steal(PyImport_ImportModule("kestal.steps.errors"));
  Ref cls = module ? Ref::steal(PyObject_GetAttrString(module.get(), c.name)) : Ref();
  Ref text = cls ? Ref::steal(to_str(message)) : Ref();
  Ref args = text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
  Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
  if (kwargs && PyDict_SetItemString(kwargs.get(), "should_retry", c.should_retry ? Py_True : Py_False) < 0)
    kwargs = Ref();
  Ref instance = kwargs ? Ref::steal(PyObject_Call(cls.get(), args.get(), kwargs.get())) : Ref();
  if (!instance || !PyExceptionInstance_Check(instance.get())) {
    PyErr_Clear();
    return raise(PyExc_RuntimeError, message);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return nullptr;
}

}  // namespace kestal::py
