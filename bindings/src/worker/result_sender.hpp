// PyResultSender and PyJobPermit: how the package's coroutine executor hands
// outcomes back (never blocking) and holds one async-dispatch slot per job.
// Python cannot construct either; the worker makes them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "worker/sync.hpp"

namespace kestal::py {

PyType_Spec* result_sender_type_spec();
PyType_Spec* job_permit_type_spec();

// A new PyResultSender over `channel`; null with an exception set on failure.
PyObject* new_result_sender(PyObject* type, std::shared_ptr<worker::ResultChannel> channel);
// A new PyJobPermit holding `count` permits of `semaphore`; null with an
// exception set on failure (the caller then gives the permits back itself).
PyObject* new_job_permit(PyObject* type, std::shared_ptr<worker::Semaphore> semaphore, std::uint32_t count);

}  // namespace kestal::py
