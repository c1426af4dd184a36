// The shared frame of the workflow methods of PyQueue: the queue's workflow
// store is fetched and the store work runs with the interpreter lock
// released; a failure comes back as the CoreError the method raises.
#pragma once

#include <Python.h>

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "kestal/workflow/store.hpp"
#include "pyhelpers.hpp"
#include "queue.hpp"
#include "store_slot.hpp"

namespace kestal::py::workflow_ops {

// Runs `work(store)` without the interpreter lock, under the signal stop
// (pyhelpers.hpp); `work` returns a Result and must not touch a Python
// object. A signal whose handler raised at a check the work went on past
// ends the method too, its exception saying that the work was stored.
template <class F>
auto with_store(QueueState& q, F&& work) -> std::invoke_result_t<F, workflow::WorkflowStore&> {
  using R = std::invoke_result_t<F, workflow::WorkflowStore&>;
  R done = without_gil_until_signal([&]() -> R {
    auto store = q.workflow->store();
    if (!store) return std::unexpected(std::move(store.error()));
    return work(**store);
  });
  if (done && PyErr_Occurred())
    return std::unexpected(
        CoreError::interrupted("the call had done its work in the store before this exception was raised"));
  return done;
}

// None, or RuntimeError with the error's text; a signal that came once the
// work was stored raises with a note saying so.
inline PyObject* none_or_raise(const Result<void>& done) {
  if (!done) return raise_core_as(PyExc_RuntimeError, done.error());
  return after_write(done, [] { Py_RETURN_NONE; });
}

// A str, or None for an absent text.
inline PyObject* opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_str(*s);
}

}  // namespace kestal::py::workflow_ops
