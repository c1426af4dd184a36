// What the module asks of a fork made through os.fork (multiprocessing's fork
// start method, a pre-forking server): no SQLite connection of the engine is
// open at the moment of the fork (kestal/db/fork_hold.hpp), nor is a thread
// of the engine making its thread state (pyhelpers.hpp); and of the child,
// that the signal actions the parent's worker set are not its own.
#pragma once

#include <Python.h>

namespace kestal::py {

// Registers the hooks with os.register_at_fork; -1 with a Python error set on
// failure.
int register_fork_hooks(PyObject* module);

}  // namespace kestal::py
