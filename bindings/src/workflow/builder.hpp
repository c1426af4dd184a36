// PyWorkflowBuilder: assembles a workflow before submission. Steps are added
// one at a time into a DAG of step names and a step-metadata map; serialize()
// gives the two documents PyQueue.submit_workflow takes. Never touches storage.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace kestal::py {

PyType_Spec* workflow_builder_type_spec();

// False with ValueError "timeout_ms must be non-negative" for a negative time
// limit of a step's jobs, which would time every attempt out at once (enqueue
// refuses a negative timeout the same way).
bool step_timeout_ok(std::optional<std::int64_t> timeout_ms);

}  // namespace kestal::py
