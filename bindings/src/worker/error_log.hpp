// A failed attempt's error text as the worker's log shows it.
//
// The stored error is the exception's traceback as Python formats it, kept
// exactly as the task raised it. Its messages are the task's own text, and
// they often carry the job's arguments: a message's line break would start a
// record of its own in the log, and an escape sequence would drive the
// terminal that shows it. So the log line is not the stored text but the same
// traceback rendered again with each text the exception carries put in
// escaped (log_text.hpp): the message of every exception of the chain and of
// every member of an exception group, the names of its class (its module and
// qualified name: a class made at run time may be named after anything), its
// notes, a syntax error's message, source text and file name, and the file
// and function name of each frame.
// What is left are the traceback's own lines, whose line breaks stay.
//
// Which line break is the traceback's own is decided by where it came from,
// never by how the text looks: a message may well hold a line that reads like
// a frame ("  File ..."). When the stored text is not the standard rendering
// of the exception (the package formats errors its own way, or only the
// display form "Type: message" could be made), nothing tells its layout from
// its messages, and the whole text is shown escaped on one line.
#pragma once

#include <Python.h>

#include <string>

namespace kestal::py::worker {

// The text to log for an attempt that raised `value` (its traceback `tb`,
// which may be null) and whose error is stored as `stored`; every control
// character in it is escaped but the line breaks of the traceback's own
// layout. Never fails: a Python error met on the way is cleared and the
// whole of `stored` is shown escaped. Call with the interpreter lock held.
std::string logged_error_text(PyObject* value, PyObject* tb, const std::string& stored);

}  // namespace kestal::py::worker
