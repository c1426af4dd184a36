// PyWorkflowBuilder: assembles a workflow before submission. Steps are added
// one at a time into a DAG of step names and a step-metadata map; serialize()
// gives the two documents PyQueue.submit_workflow takes. Never touches storage.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestal::py {

PyType_Spec* workflow_builder_type_spec();

// False with a ValueError for a value no job of a step may have, as enqueue
// refuses it: "queue must not be empty" (no worker serves that queue) or
// "timeout_ms must be non-negative" (every attempt would time out at once).
// The rule is the engine's (workflow::step_job_fault); a value not given is
// not checked.
bool step_job_values_ok(std::optional<std::string_view> queue, std::optional<std::int64_t> timeout_ms);

}  // namespace kestal::py
