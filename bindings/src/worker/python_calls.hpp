// Small helpers for the worker's calls into the package's Python layer.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "pyhelpers.hpp"

namespace kestal::py::worker {

// The module, from sys.modules when already imported; null with an exception set.
inline Ref import_module(const char* name) {
  Ref found = Ref::steal(PyImport_GetModule(Ref::steal(PyUnicode_FromString(name)).get()));
  if (found) return found;
  if (PyErr_Occurred()) return Ref();
  return Ref::steal(PyImport_ImportModule(name));
}

// module.attribute; null with an exception set.
inline Ref module_attr(const char* module, const char* attr) {
  Ref m = import_module(module);
  if (!m) return Ref();
  return Ref::steal(PyObject_GetAttrString(m.get(), attr));
}

// Calls `visit(key, value)` for each str key of `dict` in the dict's order,
// until it returns true; keys that cannot be read as UTF-8 are passed over.
// True when a visit stopped the walk.
template <class Visit>
bool each_str_key(PyObject* dict, Visit&& visit) {
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) continue;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(k, &n);
    if (!s) {
      PyErr_Clear();
      continue;
    }
    if (visit(std::string_view(s, static_cast<std::size_t>(n)), v)) return true;
  }
  return false;
}

// The text as UTF-8; a lone surrogate (from bytes that did not decode)
// becomes "?" rather than losing the whole text. Nullopt for what is not a
// str (no exception is left set).
std::optional<std::string> text_of(PyObject* o);

// "TypeName: message" of the exception being handled, which is cleared.
std::string fetch_error_display();
// The same for an exception object.
std::string error_display(PyObject* exc);

// The callable registered for `task_name`: the exact key, else, for a name
// that begins with "__main__.", the first str key (in the dict's order) that
// ends with the name's tail from the dot on. Null without an exception when
// nothing matches (or the registry is not a dict); null with one when a
// lookup raised.
Ref resolve_callable(PyObject* registry, const std::string& task_name);

}  // namespace kestal::py::worker
