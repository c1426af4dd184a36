// Engine errors and faults as Python exceptions.
#pragma once

#include <Python.h>

#include "kestal/model/error.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

// The Python exception class a CoreError of each kind becomes.
PyObject* exception_for(CoreError::Kind kind);

// Raises the error's text as the exception of its kind; returns null.
PyObject* raise_core(const CoreError& error);
// Raises the error's text as `type`, for the methods whose contract names
// another exception class; returns null. Either raises the exception of a
// signal handler that stopped the call instead, when one is set.
PyObject* raise_core_as(PyObject* type, const CoreError& error);

// Whether a method's store call reads only or writes.
enum class Access { Reads, Writes };

// Runs a method's store call `fn` (returning a Result) under the signal
// stop, as read_until_signal or, for one that writes, as
// without_gil_until_signal ended by after_write; raises its error, or
// returns what `convert` makes of its answer (called without an argument for
// a Result<void>). Needs the lock.
template <class F, class Convert>
PyObject* call_store(Access access, F&& fn, Convert&& convert) {
  auto r = access == Access::Reads ? read_until_signal(std::forward<F>(fn)) : without_gil_until_signal(fn);
  if (!r) return raise_core(r.error());
  const auto make = [&]() -> PyObject* {
    if constexpr (std::is_void_v<typename decltype(r)::value_type>)
      return convert();
    else
      return convert(std::move(*r));
  };
  if (access == Access::Reads) return make();
  return after_write(r, make);
}

// Raises the C++ exception being handled as the module's internal fault
// (MemoryError for allocation failures); returns null.
PyObject* raise_internal_fault(PyTypeObject* owner) noexcept;

// Runs a method body, turning any C++ exception escaping it into the module's
// internal fault instead of letting it unwind into the interpreter. A thread
// the ending interpreter ends inside the body stops here for good (see
// calling_python): that unwinding may be neither swallowed nor let through.
template <class F>
auto guarded(PyTypeObject* owner, F&& fn) noexcept -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (abi::__forced_unwind&) {
    stop_for_good();
  } catch (...) {
    raise_internal_fault(owner);
    return {};
  }
}

}  // namespace kestal::py
