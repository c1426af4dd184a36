// PyWorkflowBuilder: assembles a workflow before submission. Steps are added
// one at a time into a DAG of step names and a step-metadata map; serialize()
// gives the two documents PyQueue.submit_workflow takes. Never touches storage.
#pragma once

#include <Python.h>

namespace kestal::py {

PyType_Spec* workflow_builder_type_spec();

}  // namespace kestal::py
