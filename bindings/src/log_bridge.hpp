// The bridge from the engine's log records into Python's `logging`.
#pragma once

#include <Python.h>

namespace kestal::py {

// Installs the bridge as the process-wide sink, at most once. False with an
// exception set when Python's logging cannot be imported.
bool install_log_bridge();

}  // namespace kestal::py
