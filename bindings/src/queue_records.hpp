// Building the result dicts and lists of the operational PyQueue methods, and
// the time arithmetic they share.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "convert.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

// Builds a dict key by key in the order of the calls. Each value is a new
// reference (or null after a failed conversion); the first failure empties
// the builder and leaves its exception set.
class DictBuilder {
 public:
  DictBuilder() : d_(Ref::steal(PyDict_New())) {}
  DictBuilder& set(const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (!d_) return *this;
    if (!v || PyDict_SetItemString(d_.get(), key, v.get()) < 0) d_ = Ref();
    return *this;
  }
  PyObject* release() { return d_.release(); }

 private:
  Ref d_;
};

inline PyObject* py_int(std::int64_t v) { return PyLong_FromLongLong(static_cast<long long>(v)); }
inline PyObject* py_uint(std::uint64_t v) { return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)); }
inline PyObject* py_bool(bool v) { return PyBool_FromLong(v); }

// A list of one new object per record, in the records' order.
template <class T, class F>
PyObject* to_list(const std::vector<T>& records, F&& one) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = one(records[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// `now` less `seconds`, in milliseconds, saturating at the 64-bit bounds.
inline std::int64_t seconds_before(std::int64_t now, std::int64_t seconds) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms))
    ms = seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return saturating_sub(now, ms);
}

}  // namespace kestal::py
