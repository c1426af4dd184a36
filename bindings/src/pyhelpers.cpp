#include "pyhelpers.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace kestal::py {

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(),
                                             static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise(PyExc_RuntimeError, e.what());
  } catch (...) {
    raise(PyExc_RuntimeError, "unknown native error");
  }
  return nullptr;
}

}  // namespace kestal::py
