#include "worker/error_log.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestal/common/log_text.hpp"
#include "worker/python_calls.hpp"

namespace kestal::py::worker {

namespace {

// The UTF-8 bytes of a Python text, for a log line. A lone surrogate keeps
// the byte it stands for (the byte that did not decode) or, for one that
// stands for none, its own three bytes; either way the escaping shows them as
// \xNN, where the stored text has "?". Nullopt for what is not a str.
std::optional<std::string> log_bytes(PyObject* s) {
  if (!s || !PyUnicode_Check(s)) return std::nullopt;
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
  PyErr_Clear();
  for (const char* handler : {"surrogateescape", "surrogatepass"}) {
    Ref b = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", handler));
    if (b) return std::string(PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
    PyErr_Clear();
  }
  return std::nullopt;
}

// The str with its control characters escaped; null with an exception set.
Ref escaped_str(PyObject* text) {
  auto bytes = log_bytes(text);
  if (!bytes) {
    PyErr_SetString(PyExc_TypeError, "log text: str expected");
    return Ref();
  }
  return Ref::steal(to_str(escaped_text(*bytes)));
}

// str(o), or repr(o), or the placeholder the traceback module shows when
// that raises.
Ref safe_text(PyObject* o, bool repr, const char* failed) {
  Ref s = Ref::steal(calling_python([&] { return repr ? PyObject_Repr(o) : PyObject_Str(o); }));
  if (s) return s;
  PyErr_Clear();
  return Ref::steal(PyUnicode_FromString(failed));
}

// Puts obj.name escaped in its place: a str as it is, anything else but None
// as its str() (as the rendering would write it). A missing attribute fails:
// a rendering whose texts are not where they are looked for is not shown
// with its line breaks. False with an exception set.
bool escape_attr(PyObject* obj, const char* name) {
  Ref v = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!v) return false;
  if (v.get() == Py_None) return true;
  Ref text = PyUnicode_Check(v.get()) ? std::move(v) : safe_text(v.get(), false, "<str() failed>");
  Ref e = text ? escaped_str(text.get()) : Ref();
  return e && PyObject_SetAttrString(obj, name, e.get()) == 0;
}

// Puts obj.name escaped in its place when it is a str; anything else (a
// module that is None) is left to the rendering as it is. False with an
// exception set.
bool escape_text_attr(PyObject* obj, const char* name) {
  Ref v = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!v) return false;
  if (!PyUnicode_Check(v.get())) return true;
  Ref e = escaped_str(v.get());
  return e && PyObject_SetAttrString(obj, name, e.get()) == 0;
}

// A class of the same kind as `cls` for the rendering (a syntax error's
// details are laid out by whether it is one), named as `cls` with its names
// escaped; `cls` itself when its names need nothing escaped. Null with an
// exception set.
Ref escaped_class(PyObject* cls) {
  Ref qualname = Ref::steal(PyObject_GetAttrString(cls, "__qualname__"));
  Ref module = qualname ? Ref::steal(PyObject_GetAttrString(cls, "__module__")) : Ref();
  if (!module) return Ref();
  if (!PyUnicode_Check(qualname.get())) {
    PyErr_SetString(PyExc_TypeError, "log text: a class's __qualname__ is no str");
    return Ref();
  }
  const bool module_text = PyUnicode_Check(module.get());
  Ref shown_qualname = escaped_str(qualname.get());
  Ref shown_module = module_text ? escaped_str(module.get()) : Ref::borrow(module.get());
  if (!shown_qualname || !shown_module) return Ref();
  if (PyUnicode_Compare(shown_qualname.get(), qualname.get()) == 0 &&
      (!module_text || PyUnicode_Compare(shown_module.get(), module.get()) == 0))
    return Ref::borrow(cls);
  if (PyErr_Occurred()) return Ref();
  const int syntax_error = PyObject_IsSubclass(cls, PyExc_SyntaxError);
  if (syntax_error < 0) return Ref();
  Ref body = Ref::steal(Py_BuildValue("{s:O,s:O}", "__qualname__", shown_qualname.get(), "__module__",
                                      shown_module.get()));
  if (!body) return Ref();
  PyObject* base = syntax_error ? PyExc_SyntaxError : PyExc_Exception;
  return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "O(O)O", shown_qualname.get(),
                                          base, body.get()));
}

// The names of the exception's class, which the rendering writes before its
// message ("module.Qualname: message"), escaped as the message is: a class
// made from a remote service's error name may hold anything. From 3.13 on
// the rendering keeps them as texts (exc_type_qualname, exc_type_module);
// before, it keeps the class itself (exc_type), whose place a class of the
// same kind with the escaped names takes. Read from the rendering's own
// attributes, not through its properties (3.13 warns on exc_type).
bool escape_class_names(PyObject* te) {
  Ref attrs = Ref::steal(PyObject_GetAttrString(te, "__dict__"));
  if (!attrs) return false;
  if (!PyDict_Check(attrs.get())) {
    PyErr_SetString(PyExc_TypeError, "log text: the rendering keeps no attributes");
    return false;
  }
  if (PyDict_GetItemString(attrs.get(), "exc_type_qualname"))
    return escape_attr(te, "exc_type_qualname") && escape_text_attr(te, "exc_type_module");
  Ref cls = Ref::borrow(PyDict_GetItemString(attrs.get(), "exc_type"));
  if (!cls) {
    PyErr_SetString(PyExc_LookupError, "log text: the rendering keeps no class names");
    return false;
  }
  if (cls.get() == Py_None) return true;
  Ref shown = escaped_class(cls.get());
  return shown && (shown.get() == cls.get() || PyObject_SetAttrString(te, "exc_type", shown.get()) == 0);
}

// A syntax error's source line is written without its trailing line breaks;
// they are stripped before the rest is escaped.
bool escape_source_text(PyObject* te) {
  Ref text = Ref::steal(PyObject_GetAttrString(te, "text"));
  if (!text) return false;
  if (!PyUnicode_Check(text.get())) return true;  // None, or a rendering that already failed
  Ref stripped = Ref::steal(PyObject_CallMethod(text.get(), "rstrip", "s", "\n"));
  Ref e = stripped ? escaped_str(stripped.get()) : Ref();
  return e && PyObject_SetAttrString(te, "text", e.get()) == 0;
}

// The notes, each note's lines written on lines of their own by the
// rendering: each becomes one line, escaped. Notes that are no sequence are
// rendered as their repr(), also escaped.
bool escape_notes(PyObject* te, PyObject* sequence_abc) {
  Ref notes = Ref::steal(PyObject_GetAttrString(te, "__notes__"));
  if (!notes) return false;
  if (notes.get() == Py_None) return true;
  Ref escaped_notes = Ref::steal(PyList_New(0));
  if (!escaped_notes) return false;
  const int is_sequence = PyObject_IsInstance(notes.get(), sequence_abc);
  if (is_sequence < 0) return false;
  auto add = [&](Ref text) {
    Ref e = text ? escaped_str(text.get()) : Ref();
    return e && PyList_Append(escaped_notes.get(), e.get()) == 0;
  };
  if (is_sequence) {
    Ref it = Ref::steal(PyObject_GetIter(notes.get()));
    if (!it) return false;
    while (Ref note = Ref::steal(PyIter_Next(it.get())))
      if (!add(safe_text(note.get(), false, "<note str() failed>"))) return false;
    if (PyErr_Occurred()) return false;
  } else if (!add(safe_text(notes.get(), true, "<__notes__ repr() failed>"))) {
    return false;
  }
  return PyObject_SetAttrString(te, "__notes__", escaped_notes.get()) == 0;
}

// Escapes the texts of one exception of the rendering (not those chained to
// it), and queues the exceptions chained to it and the members of its group.
bool escape_exception(PyObject* te, PyObject* sequence_abc, std::vector<Ref>& queue) {
  if (!escape_class_names(te) || !escape_attr(te, "_str") || !escape_notes(te, sequence_abc)) return false;
  // The rendering keeps a syntax error's details (msg, text, filename) for
  // syntax errors only.
  const int syntax_error = PyObject_HasAttrString(te, "msg");
  if (syntax_error && (!escape_attr(te, "msg") || !escape_attr(te, "filename") || !escape_source_text(te)))
    return false;
  Ref stack = Ref::steal(PyObject_GetAttrString(te, "stack"));
  Ref frames = stack ? Ref::steal(PyObject_GetIter(stack.get())) : Ref();
  if (!frames) return false;
  while (Ref frame = Ref::steal(PyIter_Next(frames.get())))
    if (!escape_attr(frame.get(), "filename") || !escape_attr(frame.get(), "name")) return false;
  if (PyErr_Occurred()) return false;
  for (const char* chained : {"__cause__", "__context__"}) {
    Ref next = Ref::steal(PyObject_GetAttrString(te, chained));
    if (!next) return false;
    if (next.get() != Py_None) queue.push_back(std::move(next));
  }
  Ref members = Ref::steal(PyObject_GetAttrString(te, "exceptions"));
  if (!members) return false;
  if (members.get() == Py_None) return true;
  Ref it = Ref::steal(PyObject_GetIter(members.get()));
  if (!it) return false;
  while (Ref member = Ref::steal(PyIter_Next(it.get()))) queue.push_back(std::move(member));
  return !PyErr_Occurred();
}

// The rendering as one text; null with an exception set.
Ref rendered(PyObject* te) {
  Ref lines = Ref::steal(calling_python([&] { return PyObject_CallMethod(te, "format", nullptr); }));
  Ref empty = lines ? Ref::steal(PyUnicode_FromString("")) : Ref();
  return empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
}

// The traceback rendered with the exception's texts escaped, when `stored`
// is its standard rendering (traceback.format_exception's, whose steps these
// are); nullopt otherwise, or with an exception set.
std::optional<std::string> rendered_escaped(PyObject* value, PyObject* tb, const std::string& stored) {
  Ref cls = module_attr("traceback", "TracebackException");
  Ref sequence_abc = cls ? module_attr("collections.abc", "Sequence") : Ref();
  if (!sequence_abc) return std::nullopt;
  Ref args = Ref::steal(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(value)), value, tb ? tb : Py_None));
  Ref kwargs = args ? Ref::steal(Py_BuildValue("{s:O}", "compact", Py_True)) : Ref();
  Ref te = kwargs ? Ref::steal(calling_python([&] { return PyObject_Call(cls.get(), args.get(), kwargs.get()); }))
                  : Ref();
  if (!te) return std::nullopt;
  Ref raw = rendered(te.get());
  if (!raw || text_of(raw.get()) != stored) return std::nullopt;

  std::vector<Ref> queue;
  queue.push_back(Ref::borrow(te.get()));
  std::unordered_set<PyObject*> seen;
  while (!queue.empty()) {
    Ref next = std::move(queue.back());
    queue.pop_back();
    if (!seen.insert(next.get()).second) continue;
    if (!escape_exception(next.get(), sequence_abc.get(), queue)) return std::nullopt;
  }
  Ref shown = rendered(te.get());
  if (!shown) return std::nullopt;
  return log_bytes(shown.get());
}

}  // namespace

std::string logged_error_text(PyObject* value, PyObject* tb, const std::string& stored) {
  if (value) {
    if (auto shown = rendered_escaped(value, tb, stored)) return fmt::format("{}", escaped_keeping_lines(*shown));
    PyErr_Clear();
  }
  return escaped_text(stored);
}

}  // namespace kestal::py::worker
