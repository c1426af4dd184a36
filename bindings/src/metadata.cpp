#include "metadata.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kestal/common/json.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

namespace {

// How deep containers may nest in metadata, the object itself the first: as
// deep as the engine's reader reads.
constexpr int kMaxLevels = json::Reader::kMaxDepth - 1;

// A type's name as Python shows it (no module path).
std::string_view type_name(PyObject* o) {
  const std::string_view name = Py_TYPE(o)->tp_name;
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

PyObject* metadata_text(PyObject*, PyObject* text) {
  if (!PyUnicode_Check(text))
    return raise(PyExc_TypeError, fmt::format("metadata must be a dict or JSON text, not {}", type_name(text)));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) return nullptr;  // a lone surrogate, which UTF-8 cannot hold
  const json::Reader start(std::string_view(utf8, static_cast<std::size_t>(size)));
  // As the engine reads metadata: numbers are kept as written, of any size.
  json::Reader r = start;
  auto read = r.skip_value(json::Reader::Numbers::AsWritten);
  auto whole = read ? r.finish() : json::Expected<void>(std::unexpected(std::move(read.error())));
  if (!whole)
    return raise(PyExc_ValueError, fmt::format("metadata must be JSON text of an object; it is not JSON ({})",
                                               whole.error().render()));
  json::Reader again = start;
  if (auto object = again.begin_object(); !object)
    return raise(PyExc_ValueError,
                 fmt::format("metadata must be JSON text of an object ({})", object.error().render()));
  Py_RETURN_NONE;
}

// Writes a dict's JSON as json.dumps(value, ensure_ascii=False,
// allow_nan=False) does, and refuses what that would refuse or change: a key
// that is not a str (json.dumps writes some as text), NaN and the infinities,
// any other type, text that UTF-8 cannot hold, and nesting deeper than the
// engine reads (which a dict that holds itself reaches too).
class Writer {
 public:
  std::string out;

  // False with the exception set.
  bool value(PyObject* o, int open) {
    if (o == Py_None) {
      out += "null";
      return true;
    }
    if (o == Py_True || o == Py_False) {
      out += o == Py_True ? "true" : "false";
      return true;
    }
    if (PyUnicode_Check(o)) return text(o);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return real(o);
    const bool object = PyDict_Check(o);
    if (!object && !PyList_Check(o) && !PyTuple_Check(o)) {
      raise(PyExc_TypeError, fmt::format("metadata holds a {}, which JSON cannot hold", type_name(o)));
      return false;
    }
    if (open >= kMaxLevels) {
      raise(PyExc_ValueError,
            fmt::format("metadata nests deeper than {} levels, which the engine does not read", kMaxLevels));
      return false;
    }
    return object ? members(o, open + 1) : items(o, open + 1);
  }

 private:
  bool members(PyObject* o, int open) {
    out += '{';
    bool first = true;
    auto member = [&](PyObject* key, PyObject* v) {
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError,
              fmt::format("metadata has a key of type {}; JSON object keys are str", type_name(key)));
        return false;
      }
      if (!first) out += ", ";
      first = false;
      if (!text(key)) return false;
      out += ": ";
      return value(v, open);
    };
    if (PyDict_CheckExact(o)) {
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *v = nullptr;
      while (PyDict_Next(o, &pos, &key, &v)) {
        // Held: writing a member may run a dict subclass's items().
        Ref k = Ref::borrow(key), held = Ref::borrow(v);
        if (!member(k.get(), held.get())) return false;
      }
    } else {
      // A dict subclass is written by its items(), as json.dumps writes it.
      Ref pairs = Ref::steal(PyMapping_Items(o));
      if (!pairs) return false;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
          raise(PyExc_ValueError, "items must return 2-tuples");
          return false;
        }
        if (!member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) return false;
      }
    }
    out += '}';
    return true;
  }

  bool items(PyObject* o, int open) {
    out += '[';
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      if (i) out += ", ";
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(o, i));
      if (!value(item.get(), open)) return false;
    }
    out += ']';
    return true;
  }

  bool text(PyObject* o) {
    if (PyUnicode_IS_ASCII(o)) {
      json::write_string(out, std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))));
      return true;
    }
    // Encoded apart rather than through the str's UTF-8 cache, which would
    // stay with the caller's dict.
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(o));
    if (!bytes) return false;  // a lone surrogate
    json::write_string(out, std::string_view(PyBytes_AS_STRING(bytes.get()),
                                             static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
    return true;
  }

  bool integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (!overflow) {
      json::write_i64(out, v);
      return true;
    }
    // int's own digits, as json.dumps writes an int (a subclass's repr aside).
    Ref digits = Ref::steal(PyLong_Type.tp_repr(o));
    if (!digits) return false;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(digits.get(), &size);
    if (!s) return false;
    out.append(s, static_cast<std::size_t>(size));
    return true;
  }

  bool real(PyObject* o) {
    const double v = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(v)) {
      raise(PyExc_ValueError, fmt::format("metadata holds {}, which JSON cannot hold",
                                          std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf"));
      return false;
    }
    write_repr(v);
    return true;
  }

  // A finite double as float's repr writes it, which json.dumps does: the
  // shortest digits that read back as it, in fixed notation (with ".0" when
  // whole) while the power of the first digit is from -4 to 15, otherwise
  // in exponent form (1e-05, 1.5e+300).
  void write_repr(double v) {
    const json::ShortestDigits d = json::shortest_digits(v);
    const std::string& digits = d.digits;
    const int count = static_cast<int>(digits.size());
    const int whole = d.exponent + 1;  // digits before the decimal point
    if (d.negative) out += '-';
    if (d.exponent < -4 || d.exponent > 15) {
      out += digits[0];
      if (count > 1) {
        out += '.';
        out.append(digits, 1);
      }
      out += fmt::format("e{}{:02}", d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
    } else if (whole <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-whole), '0');
      out += digits;
    } else if (whole >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(whole - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(whole));
      out += '.';
      out.append(digits, static_cast<std::size_t>(whole));
    }
  }
};

PyObject* metadata_json(PyObject*, PyObject* value) {
  if (!PyDict_Check(value))
    return raise(PyExc_TypeError, fmt::format("metadata must be a dict or JSON text, not {}", type_name(value)));
  Writer w;
  w.out.reserve(1024);
  if (!w.value(value, 0)) return nullptr;
  return PyUnicode_DecodeUTF8(w.out.data(), static_cast<Py_ssize_t>(w.out.size()), nullptr);
}

}  // namespace

PyMethodDef metadata_functions[] = {
    {"_metadata_text", metadata_text, METH_O,
     "_metadata_text(text, /)\n--\n\n"
     "None when the text is one JSON object as the engine's reader reads it (UTF-8, nested at most as deep\n"
     "as the engine reads, nothing after it); ValueError with the reader's message otherwise, and TypeError\n"
     "for a value that is not a str."},
    {"_metadata_json", metadata_json, METH_O,
     "_metadata_json(value, /)\n--\n\n"
     "The JSON text of a dict, as json.dumps(value, ensure_ascii=False, allow_nan=False) writes it.\n"
     "TypeError for a key that is not a str or a value of a type JSON has no form for; ValueError for NaN,\n"
     "an infinity, a lone surrogate or nesting deeper than the engine reads. The messages do not say where\n"
     "the fault is."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
