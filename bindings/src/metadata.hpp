// A job's metadata as kestal.app takes it: JSON text of one object that the
// engine's reader reads, or a dict written as that text. The package words a
// refusal with where its fault is; these only decide, in one pass.
#pragma once

#include <Python.h>

namespace kestal::py {

// The module's private functions _metadata_text and _metadata_json (not in
// __all__), for kestal.app; the table ends with an empty entry.
extern PyMethodDef metadata_functions[];

}  // namespace kestal::py
