// Argument binding and conversion for every function and method of the module.
//
// A method declares its parameters once, in order, with how many are required,
// and parses straight into typed locals that already hold their defaults:
//
//   static constexpr Params kParams{"PyQueue.get_job", {"job_id"}, 1};
//   std::string_view job_id;
//   if (!parse(kParams, args, nargs, kwnames, job_id)) return nullptr;
//
// A method's name carries its class ("PyQueue.get_job"), as CPython names
// methods in its own argument errors ("PyQueue.get_job() missing required
// argument 'job_id' (pos 1)"); a constructor or a module function is named
// alone.
//
// Binding (positional or keyword) happens first; then each given argument is
// converted in parameter order. A value of the wrong Python type raises
// TypeError, an int outside the target's range OverflowError "out of range
// integral type conversion attempted"; both carry the note "while processing
// '{name}'". An argument left out keeps the local's default; None is accepted
// only by std::optional targets.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestal/common/json.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

inline constexpr std::size_t kMaxParams = 24;

struct Params {
  const char* function;  // "Class.method", or the bare name of a constructor or function
  std::array<const char*, kMaxParams> names;
  std::size_t required = 0;

  constexpr std::size_t count() const {
    std::size_t n = 0;
    while (n < kMaxParams && names[n]) ++n;
    return n;
  }
};

// Binds fast-call arguments to parameter slots (borrowed; null when absent).
bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
// The same from a tuple and an optional dict (constructors).
bool bind(const Params& p, PyObject* args, PyObject* kwargs, PyObject** slots);

// ---- conversions ------------------------------------------------------------
// Each returns false with the exception set (the note is added by the caller).

bool convert(PyObject* o, std::string_view& out);  // borrowed from the str; valid while it lives
bool convert(PyObject* o, std::string& out);
bool convert(PyObject* o, bool& out);
bool convert(PyObject* o, double& out);
bool convert(PyObject* o, std::int32_t& out);
bool convert(PyObject* o, std::int64_t& out);
bool convert(PyObject* o, std::uint32_t& out);
bool convert(PyObject* o, std::uint64_t& out);
bool convert(PyObject* o, Bytes& out);
// A bytes object is lent, not copied: `out` holds a reference to it (given
// back under the interpreter lock when the last share goes). Any other
// bytes-like value or sequence of ints is copied.
bool convert(PyObject* o, SharedBytes& out);
// A dict of str to int, kept in the dict's order.
bool convert(PyObject* o, std::vector<std::pair<std::string, std::int64_t>>& out);

template <class T>
bool convert(PyObject* o, std::optional<T>& out);
template <class T>
bool convert(PyObject* o, std::vector<T>& out);

template <class T>
bool convert(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!convert(o, value)) return false;
  out = std::move(value);
  return true;
}

// Refuses a str (and bytes) where a sequence is expected.
bool check_sequence(PyObject* o);

template <class T>
bool convert(PyObject* o, std::vector<T>& out) {
  if (!check_sequence(o)) return false;
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T value{};
    if (!convert(items[i], value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// An argument taken as the Python object itself.
inline bool convert(PyObject* o, PyObject*& out) {
  out = o;
  return true;
}

template <class... T>
bool parse_slots([[maybe_unused]] const Params& p, [[maybe_unused]] PyObject** slots, T&... out) {
  static_assert(sizeof...(T) <= kMaxParams);
  [[maybe_unused]] std::size_t i = 0;
  bool ok = true;
  (
      [&] {
        if (!ok) return;
        PyObject* o = slots[i];
        if (o && !convert(o, out)) {
          add_argument_note(p.names[i]);
          ok = false;
        }
        ++i;
      }(),
      ...);
  return ok;
}

template <class... T>
bool parse(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, T&... out) {
  PyObject* slots[kMaxParams] = {};
  if (!bind(p, args, nargs, kwnames, slots)) return false;
  return parse_slots(p, slots, out...);
}

template <class... T>
bool parse(const Params& p, PyObject* args, PyObject* kwargs, T&... out) {
  PyObject* slots[kMaxParams] = {};
  if (!bind(p, args, kwargs, slots)) return false;
  return parse_slots(p, slots, out...);
}

// ---- results ----------------------------------------------------------------

PyObject* to_bytes(const Bytes& b);
// A new bytes object (each call another, as the job snapshots promise).
PyObject* to_bytes(const SharedBytes& b);
// The very bytes object the bytes came from when Python lent them (convert,
// or the large-buffer provider); else a new one. For handing a payload to the
// task that decodes it without a second copy.
PyObject* payload_object(const SharedBytes& b);
// Makes buffers of a megabyte or more (payloads read from storage) Python
// bytes objects, so that to_bytes hands them over without a copy.
void install_shared_bytes_provider();
PyObject* to_str_list(const std::vector<std::string>& items);

template <class T>
PyObject* to_optional_int(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(static_cast<long long>(*v));
}
inline PyObject* to_optional_str(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return to_str(*v);
}

}  // namespace kestal::py
