// PyResultSender and PyJobPermit: how the package's coroutine executor hands
// outcomes back (never blocking) and holds one async-dispatch slot per job.
// Python cannot construct either; the worker makes them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "kestal/scheduler/handed_attempts.hpp"
#include "worker/sync.hpp"

namespace kestal::py {

PyType_Spec* result_sender_type_spec();
PyType_Spec* job_permit_type_spec();

// A new PyResultSender over `channel`; null with an exception set on failure.
// With `handed`, an answer for an attempt whose deadline was reported in its
// place is dropped.
PyObject* new_result_sender(PyObject* type, std::shared_ptr<worker::ResultChannel> channel,
                            std::shared_ptr<scheduler::HandedAttempts> handed = nullptr);
// A new PyJobPermit holding `count` permits of `semaphore`; `done` is told
// once they are given back. Null with an exception set on failure (the caller
// then gives the permits back itself).
PyObject* new_job_permit(PyObject* type, std::shared_ptr<worker::Semaphore> semaphore, std::uint32_t count,
                         std::function<void()> done = {});

}  // namespace kestal::py
