#include "errors.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "state.hpp"

namespace kestal::py {

namespace {

using Kind = CoreError::Kind;

// Every kind of engine failure reaches Python as a RuntimeError carrying the
// error's text; a kind that needs its own class changes its line here.
constexpr std::array<std::pair<Kind, PyObject**>, 24> kExceptionOfKind = {{
    {Kind::Storage, &PyExc_RuntimeError},
    {Kind::Pool, &PyExc_RuntimeError},
    {Kind::Redis, &PyExc_RuntimeError},
    {Kind::Json, &PyExc_RuntimeError},
    {Kind::JobNotFound, &PyExc_RuntimeError},
    {Kind::TaskNotRegistered, &PyExc_RuntimeError},
    {Kind::Serialization, &PyExc_RuntimeError},
    {Kind::Worker, &PyExc_RuntimeError},
    {Kind::Scheduler, &PyExc_RuntimeError},
    {Kind::RateLimited, &PyExc_RuntimeError},
    {Kind::QueueFull, &PyExc_RuntimeError},
    {Kind::Timeout, &PyExc_RuntimeError},
    {Kind::Config, &PyExc_RuntimeError},
    {Kind::DependencyNotFound, &PyExc_RuntimeError},
    {Kind::LockNotAcquired, &PyExc_RuntimeError},
    {Kind::SettingContended, &PyExc_RuntimeError},
    {Kind::ContractTooLow, &PyExc_RuntimeError},
    {Kind::ClaimLost, &PyExc_RuntimeError},
    {Kind::StepDivergence, &PyExc_RuntimeError},
    {Kind::StepSequenceChanged, &PyExc_RuntimeError},
    {Kind::StepLimitExceeded, &PyExc_RuntimeError},
    {Kind::Permanent, &PyExc_RuntimeError},
    {Kind::Other, &PyExc_RuntimeError},
    // Raised as the signal handler's own exception when one is set (below).
    {Kind::Interrupted, &PyExc_KeyboardInterrupt},
}};

constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < kExceptionOfKind.size(); ++i)
    if (static_cast<std::size_t>(kExceptionOfKind[i].first) != i) return false;
  return true;
}
static_assert(table_in_kind_order(), "one line per CoreError kind, in declaration order");

}  // namespace

PyObject* exception_for(CoreError::Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kExceptionOfKind.size() ? *kExceptionOfKind[i].second : PyExc_RuntimeError;
}

PyObject* raise_core(const CoreError& error) {
  // A call that a signal handler's exception stopped (SignalStop) raises
  // that exception, which is set already; what the error says beyond the
  // stop itself (what a call cut part way had done, a write that may have
  // been stored, or another error the call met) is a note on it.
  if (PyErr_Occurred()) {
    if (db::stopped_with_nothing_stored(error)) return nullptr;
    std::string_view more = error.kind() == Kind::Interrupted ? std::string_view(error.text()) : std::string_view();
    const std::string plain = db::stopped_error().message;
    if (more.starts_with(plain)) more.remove_prefix(std::min(more.size(), plain.size() + 2));  // and its "; "
    add_note(error.kind() == Kind::Interrupted ? std::string(more) : error.message());
    return nullptr;
  }
  return raise(exception_for(error.kind()), error.message());
}

PyObject* raise_core_as(PyObject* type, const CoreError& error) {
  if (PyErr_Occurred()) return raise_core(error);
  return raise(type, error.message());
}

PyObject* raise_internal_fault(PyTypeObject* owner) noexcept {
  PyObject* type = PyExc_RuntimeError;
  if (owner) {
    if (ModuleState* st = state_of(owner); st && st->internal_fault)
      type = st->internal_fault;
    else
      PyErr_Clear();
  }
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise(type, e.what());
  } catch (...) {
    raise(type, "unknown native fault");
  }
  return nullptr;
}

}  // namespace kestal::py
