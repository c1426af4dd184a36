// The Executor class: a process attaching itself to a scheduler as a remote
// executor whose jobs run in prefork children.
#pragma once

#include <Python.h>

namespace kestal::py {

PyType_Spec* executor_type_spec();

}  // namespace kestal::py
