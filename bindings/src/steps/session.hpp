// StepSession, StepDecision and StepSleepOutcome: the Python face of one
// attempt's durable steps (kestal/step/session.hpp).
#pragma once

#include <Python.h>

#include "kestal/step/session.hpp"

namespace kestal::py {

struct ModuleState;

PyType_Spec* step_session_type_spec();
PyType_Spec* step_decision_type_spec();
PyType_Spec* step_sleep_outcome_type_spec();

// A new StepSession owning the opened attempt; null with the exception set.
// Called with the interpreter lock held.
PyObject* new_step_session(ModuleState* st, StepAttempt&& attempt);

// The limits every session opens with, whoever opens it.
StepLimits session_limits();

}  // namespace kestal::py
