/*
 * Moves values between Python objects and C++ types for the bindings. The bind functions sort a
 * call's arguments into one slot per parameter, and the convert overloads then check and unpack
 * single objects; both return false with a Python exception set on failure. In the other
 * direction, functions build new Python objects and return null on failure. Byte payloads can
 * cross without a copy: a SharedBytes may hold a reference to a Python bytes object, which
 * payload_object later hands back. Callers must hold the interpreter lock, except for dropping
 * such a reference or asking for a buffer, which take it themselves.
 */
#include "convert.hpp"

#include <cstring>
#include <limits>

namespace kestal::py {

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

bool type_error(const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "expected %s, got '%.200s'", expected, Py_TYPE(got)->tp_name);
  return false;
}

bool overflow() {
  PyErr_SetString(PyExc_OverflowError, kOutOfRange);
  return false;
}

// Index of the keyword among the parameter names, or -1.
Py_ssize_t find_keyword(const Params& p, std::size_t n, PyObject* key) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &len);
  if (!text) {
    // A key with no UTF-8 form, such as one with a lone surrogate, matches no parameter. The error
    // is cleared so that the caller can raise its own about an unexpected keyword.
    PyErr_Clear();
    return -1;
  }
  // Length and bytes are both compared, so a key with an embedded NUL can't match on its first
  // part alone.
  for (std::size_t i = 0; i < n; ++i)
    if (std::strlen(p.names[i]) == static_cast<std::size_t>(len) && std::memcmp(p.names[i], text, len) == 0)
      return static_cast<Py_ssize_t>(i);
  return -1;
}

bool put_keyword(const Params& p, std::size_t n, PyObject* key, PyObject* value, PyObject** slots) {
  const Py_ssize_t i = find_keyword(p, n, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function, key);
    return false;
  }
  // A filled slot means the parameter was already given, by position or by an earlier keyword.
  // This works only if the slots start out null.
  if (slots[i]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.function, p.names[i]);
    return false;
  }
  slots[i] = value;
  return true;
}

// The required parameters are the first ones in the list. An optional one that wasn't passed is
// left as a null slot for the caller to handle.
bool check_required(const Params& p, PyObject** slots) {
  for (std::size_t i = 0; i < p.required; ++i)
    if (!slots[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", p.function, p.names[i], i + 1);
      return false;
    }
  return true;
}

bool check_positional(const Params& p, std::size_t n, Py_ssize_t nargs) {
  if (static_cast<std::size_t>(nargs) <= n) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)", p.function, n, nargs);
  return false;
}

}  // namespace

// Takes the vectorcall layout: args holds the nargs positional values, followed by the keyword
// values in the order of kwnames. With nargs = 2, the first keyword's value is args[2]. The caller
// provides p.count() slots, all null; they receive borrowed references, valid only while the
// arguments live.
bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const std::size_t n = p.count();
  if (!check_positional(p, n, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k)
      if (!put_keyword(p, n, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
  }
  return check_required(p, slots);
}

// The same for a tuple and dict call, where either may be null. The slots again hold borrowed
// references.
bool bind(const Params& p, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const std::size_t n = p.count();
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (!check_positional(p, n, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!put_keyword(p, n, key, value, slots)) return false;
  }
  return check_required(p, slots);
}

// The view points into UTF-8 text cached in the str object, so it must not outlive that object.
// The std::string overload copies the text instead.
bool convert(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return type_error("str", o);
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &len);
  if (!text) return false;
  out = std::string_view(text, static_cast<std::size_t>(len));
  return true;
}

bool convert(PyObject* o, std::string& out) {
  std::string_view v;
  if (!convert(o, v)) return false;
  out.assign(v);
  return true;
}

// Only True and False pass; the ints 0 and 1 are refused.
bool convert(PyObject* o, bool& out) {
  if (!PyBool_Check(o)) return type_error("bool", o);
  out = o == Py_True;
  return true;
}

bool convert(PyObject* o, double& out) {
  if (PyFloat_Check(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (!PyLong_Check(o)) return type_error("float", o);
  out = PyLong_AsDouble(o);
  // -1.0 is both a valid value and the error mark, so the pending exception decides. An int too
  // large for a double ends up here.
  return !(out == -1.0 && PyErr_Occurred());
}

bool convert(PyObject* o, std::int64_t& out) {
  if (!PyLong_Check(o)) return type_error("int", o);
  // Python reports an overflow through this flag without raising, so the exception is set by
  // overflow().
  int over = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &over);
  if (over) return overflow();
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert(PyObject* o, std::int32_t& out) {
  std::int64_t v = 0;
  if (!convert(o, v)) return false;
  // Narrowing goes through the 64-bit overload: 2147483648 converts there but is one past the
  // limit here and raises OverflowError.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return overflow();
  out = static_cast<std::int32_t>(v);
  return true;
}

bool convert(PyObject* o, std::uint64_t& out) {
  if (!PyLong_Check(o)) return type_error("int", o);
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // The largest uint64 value equals the error mark, hence the check for an exception. Negative
  // ints also raise OverflowError, and the swap below gives them the same message as the other
  // overloads.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return overflow();
  }
  out = v;
  return true;
}

bool convert(PyObject* o, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!convert(o, v)) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) return overflow();
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool check_sequence(PyObject* o) {
  // A str would pass the sequence check below and be taken apart into characters, so it is refused
  // first.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted where a sequence is expected");
    return false;
  }
  if (!PySequence_Check(o)) return type_error("a sequence", o);
  return true;
}

// Copies bytes and bytearray contents in one go; any other sequence is read item by item, each an
// int from 0 to 255. On a bad item out keeps what came before it: [1, 256] fails with the 1
// already stored.
bool convert(PyObject* o, Bytes& out) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out.assign(p, p + PyByteArray_GET_SIZE(o));
    return true;
  }
  if (!check_sequence(o)) return false;
  Ref seq = Ref::steal(PySequence_Fast(o, "expected bytes or a sequence of ints"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::int64_t v = 0;
    if (!convert(items[i], v)) return false;
    if (v < 0 || v > 255) return overflow();
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Keeps the dict's iteration order. On a bad key or value out holds the entries converted so far.
bool convert(PyObject* o, std::vector<std::pair<std::string, std::int64_t>>& out) {
  if (!PyDict_Check(o)) return type_error("dict", o);
  out.clear();
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::pair<std::string, std::int64_t> entry;
    if (!convert(key, entry.first) || !convert(value, entry.second)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

PyObject* to_bytes(const Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

namespace {

// Tells a SharedBytes lent by a Python bytes object from any other.
constexpr char kPyBytesOwner = 0;

// One reference to a bytes object, dropped under the interpreter lock from
// whichever thread lets the last share go. Once the interpreter is shutting
// down the reference is left alone.
struct PyBytesRef {
  // Takes over a reference the caller has already counted; it doesn't add one itself.
  explicit PyBytesRef(PyObject* o) : obj(o) {}
  PyBytesRef(const PyBytesRef&) = delete;
  PyBytesRef& operator=(const PyBytesRef&) = delete;
  PyObject* obj;
  ~PyBytesRef() {
    if (interpreter_ending()) return;
    WithGil gil;
    Py_DECREF(obj);
  }
};

// Shares the object's own memory, which stays valid because the share holds a reference. An empty
// object gives a SharedBytes without an owner.
SharedBytes lend(PyObject* bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes));
  const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
  if (n == 0) return SharedBytes{};
  Py_INCREF(bytes);
  return SharedBytes(std::make_shared<const PyBytesRef>(bytes), std::span<const std::uint8_t>(p, n),
                     &kPyBytesOwner);
}

// The large-buffer provider: a new bytes object of n bytes, filled by the caller
// (possibly on a thread without the interpreter lock) before anyone reads it.
bool python_buffer(std::size_t n, SharedBytes& out, std::uint8_t*& data) {
  if (interpreter_ending()) return false;
  WithGil gil;
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  // The failure is reported by the return value, so no Python exception may be left pending on
  // this thread.
  if (!b) PyErr_Clear();
  else {
    data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b));
    out = lend(b);
    // The share has taken its own reference, so dropping the one from creation leaves it as the
    // sole owner.
    Py_DECREF(b);
  }
  return b != nullptr;
}

}  // namespace

// Only bytes is shared, being immutable. A bytearray can change later, so it is copied like the
// other sequences.
bool convert(PyObject* o, SharedBytes& out) {
  if (PyBytes_Check(o)) {
    out = lend(o);
    return true;
  }
  Bytes copy;
  if (!convert(o, copy)) return false;
  out = SharedBytes(std::move(copy));
  return true;
}

PyObject* to_bytes(const SharedBytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// Returns the original bytes object when the view covers all of it, and a copy otherwise. The tag
// is compared by address and must match before the owner may be cast. A view of the first 4 bytes
// of a 10-byte object has the same start but another size, so it is copied.
PyObject* payload_object(const SharedBytes& b) {
  if (b.owner_tag() == &kPyBytesOwner) {
    PyObject* obj = static_cast<const PyBytesRef*>(b.owner())->obj;
    if (reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)) == b.data() &&
        static_cast<std::size_t>(PyBytes_GET_SIZE(obj)) == b.size())
      return Py_NewRef(obj);
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// Buffers from this provider carry the bytes tag, which lets payload_object return them without
// copying.
void install_shared_bytes_provider() { shared_bytes_provider.store(python_buffer, std::memory_order_release); }

PyObject* to_str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = to_str(items[i]);
    if (!s) return nullptr;
    // The list takes over the reference to the string. If a later item fails, the Ref frees the
    // partly filled list and the strings in it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

}  // namespace kestal::py
