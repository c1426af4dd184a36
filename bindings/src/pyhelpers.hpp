// The small layer between the engine and the CPython C API: owned references,
// a scope that releases the interpreter lock, and exception mapping.
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

namespace kestal::py {

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null after a failed call).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for its lifetime. Nothing inside may touch a
// Python object.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Sets a Python exception of the given type with a UTF-8 message; returns null
// so that callers can `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);

// Runs `fn` and turns any C++ exception escaping it into a Python RuntimeError
// (MemoryError for allocation failures). Returns null when one was raised.
template <class F>
PyObject* guarded(F&& fn) noexcept;

PyObject* raise_current_exception() noexcept;

template <class F>
PyObject* guarded(F&& fn) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace kestal::py
