// The two openers of durable-step sessions, WorkerSteps (a worker holding the
// execution claim and the database) and AttachedSteps (a job run for an
// attached executor), and derive_step_key for the inline path.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "kestal/storage/storage.hpp"

namespace kestal::py {

struct ModuleState;

PyType_Spec* worker_steps_type_spec();
PyType_Spec* attached_steps_type_spec();

// The module function derive_step_key.
extern PyMethodDef derive_step_key_def;

// A WorkerSteps fenced on `owner` (the worker id that wins the claims), over
// the queue's storage and namespace; null with the exception set.
PyObject* new_worker_steps(ModuleState* st, std::string owner, std::optional<std::string> ns,
                           std::shared_ptr<Storage> storage);

}  // namespace kestal::py
