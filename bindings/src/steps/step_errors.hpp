// Durable-step failures as the exception classes of kestal.steps.errors.
#pragma once

#include <Python.h>

#include "kestal/model/error.hpp"

namespace kestal::py {

// Raises the error's text as the step-error class its kind maps to, called as
// class(message, should_retry=flag); RuntimeError with the same text when the
// class cannot be imported, found or called. Returns null.
PyObject* raise_step_error(const CoreError& error);

}  // namespace kestal::py
