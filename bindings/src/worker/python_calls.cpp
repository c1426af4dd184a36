/*
 * Turns Python strings, exceptions and registry entries into C++ values for the worker. The text
 * helpers clear errors raised while converting, so a broken str() cannot hide the failure being
 * reported; resolve_callable leaves lookup errors set for its caller.
 */
#include "worker/python_calls.hpp"

#include <string_view>

namespace kestal::py::worker {

std::optional<std::string> text_of(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t n = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(o, &n)) return std::string(s, static_cast<std::size_t>(n));
  // The failed conversion left an exception, which must go before the next Python call.
  PyErr_Clear();
  Ref encoded = Ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "replace"));
  if (!encoded) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

std::string error_display(PyObject* exc) {
  std::string out = exc ? _PyType_Name(Py_TYPE(exc)) : "Exception";
  out += ": ";
  // str() may run the exception class's own code and raise; the placeholder below covers that.
  Ref text = Ref::steal(exc ? PyObject_Str(exc) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8) {
    out += utf8;
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

std::string fetch_error_display() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = error_display(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return out;
}

Ref resolve_callable(PyObject* registry, const std::string& task_name) {
  if (!PyDict_Check(registry)) return Ref();
  Ref key = Ref::steal(PyUnicode_FromStringAndSize(task_name.data(), static_cast<Py_ssize_t>(task_name.size())));
  if (!key) return Ref();
  PyObject* found = PyDict_GetItemWithError(registry, key.get());
  if (found) return Ref::borrow(found);
  // A null result means either a missing key or a failed lookup; only a missing key goes on to the
  // suffix search.
  if (PyErr_Occurred()) return Ref();
  constexpr std::string_view kMain = "__main__.";
  if (!std::string_view(task_name).starts_with(kMain)) return Ref();
  // Keeping the dot makes whole names match: "__main__.add" gives ".add", which fits "app.add" but
  // not "app.readd".
  const std::string_view tail = std::string_view(task_name).substr(kMain.size() - 1);  // from the dot on
  PyObject* match = nullptr;
  each_str_key(registry, [&](std::string_view key, PyObject* value) {
    if (!key.ends_with(tail)) return false;
    match = value;
    return true;
  });
  return match ? Ref::borrow(match) : Ref();
}

}  // namespace kestal::py::worker
