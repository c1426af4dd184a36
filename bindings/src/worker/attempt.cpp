/*
 * Carries a job's attempt between Python and the native code: the payload and the result pass
 * through one shared choice of codec, and a raised exception is tested as a sleep, then as a
 * cancellation, and is otherwise a failure. The classifying helpers clear the Python errors they
 * meet and fall back, while the lookup, decoding and serializing functions leave the exception set
 * for their caller. The functions in the table at the end parse Python arguments, call those same
 * functions and turn the answers into Python objects. Ending a forked child stands apart, since it
 * never returns to its caller.
 */
#include "worker/attempt.hpp"

#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "kestal/common/log.hpp"
#include "worker/error_log.hpp"
#include "worker/python_calls.hpp"

namespace kestal::py::worker {

namespace {

constexpr std::string_view kClassifyTarget = "_kestal::py_worker";

// Whether `type` is a subclass of module.name; errors answer no and are cleared.
bool is_subclass_of(PyObject* type, const char* module, const char* name) {
  Ref cls = module_attr(module, name);
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  // The check can run a metaclass's own Python code, so it may raise; -1 then reads as no.
  const int r = PyObject_IsSubclass(type, cls.get());
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// Python bool, or a NumPy-style bool (its type is named "bool_" or "bool" and
// it converts to truth), without importing numpy.
std::optional<bool> as_bool(PyObject* o) {
  // An empty answer is not the same as false: it tells should_retry that the flag says nothing and
  // the filters decide.
  if (PyBool_Check(o)) return o == Py_True;
  const std::string_view type = _PyType_Name(Py_TYPE(o));
  if (type != "bool_" && type != "bool") return std::nullopt;
  // The type's name alone could belong to an unrelated class, so its module must start with
  // "numpy" as well. The characters compared belong to the module string, which has to stay
  // referenced until then.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  const char* m = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (!m || !std::string_view(m).starts_with("numpy")) {
    PyErr_Clear();
    return std::nullopt;
  }
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

// Tries three renderings in turn: the package's own encoder, the traceback module, and last the
// class name with str(value), as in "ValueError: bad". Whatever a failed try left set is cleared
// before the next one, because Python code must not be called with an exception pending.
std::string error_text(PyObject* type, PyObject* value, PyObject* tb) {
  // A null pointer would end the argument lists below one argument early, so a missing traceback
  // is passed as None.
  PyObject* trace = tb ? tb : Py_None;
  if (Ref encode = module_attr("kestal.task_errors", "encode_from_parts")) {
    Ref text = Ref::steal(
        calling_python([&] { return PyObject_CallFunctionObjArgs(encode.get(), type, value, trace, nullptr); }));
    if (auto s = text_of(text.get())) return *s;
  }
  PyErr_Clear();
  if (Ref format = module_attr("traceback", "format_exception")) {
    Ref lines = Ref::steal(
        calling_python([&] { return PyObject_CallFunctionObjArgs(format.get(), type, value, trace, nullptr); }));
    // A str is a sequence too and would be taken apart into characters, so it is refused here.
    if (lines && !PyUnicode_Check(lines.get()) && PySequence_Check(lines.get())) {
      Ref seq = Ref::steal(PySequence_Fast(lines.get(), "lines"));
      if (seq) {
        std::string out;
        bool ok = true;
        // One piece that is not text discards the whole rendering, so a traceback with holes in it
        // is not returned.
        for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
          auto piece = text_of(PySequence_Fast_GET_ITEM(seq.get(), i));
          if (piece)
            out += *piece;
          else
            ok = false;
        }
        if (ok) return out;
      }
    }
  }
  PyErr_Clear();
  Ref qualname = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
  std::string out = text_of(qualname.get()).value_or(_PyType_Name(reinterpret_cast<PyTypeObject*>(type)));
  PyErr_Clear();
  // This runs the exception's own __str__, which may itself raise; the placeholder then takes the
  // message's place.
  Ref str = Ref::steal(calling_python([&] { return PyObject_Str(value); }));
  if (auto s = text_of(str.get())) {
    out += ": " + *s;
  } else {
    PyErr_Clear();
    out += ": <exception str() failed>";
  }
  return out;
}

// The first item of a list filter that `type` subclasses (items whose check
// raises are skipped); nullopt when the value is not a list.
std::optional<bool> list_matches(PyObject* list, PyObject* type) {
  if (!list || !PyList_Check(list)) return std::nullopt;
  // The size is read again on each pass, since a subclass check can run Python code that changes
  // the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const int r = PyObject_IsSubclass(type, PyList_GET_ITEM(list, i));
    if (r < 0) {
      PyErr_Clear();
      continue;
    }
    if (r == 1) return true;
  }
  return false;
}

// The exception's own flag wins over the filters, and dont_retry_on wins over retry_on. With
// dont_retry_on [OSError] and retry_on [ConnectionError], a ConnectionError is not retried,
// because it is an OSError too. Where no flag or usable filter speaks, the answer is to retry.
bool should_retry(PyObject* retry_filters, const std::string& task_name, PyObject* type, PyObject* value) {
  if (Ref flag = Ref::steal(PyObject_GetAttrString(value, "kestal_should_retry"))) {
    // Only a real bool counts: a flag set to the int 1 is passed over and the filters decide.
    if (auto b = as_bool(flag.get())) return *b;
  }
  PyErr_Clear();
  if (!retry_filters || !PyDict_Check(retry_filters)) return true;
  Ref key = Ref::steal(to_str(task_name));
  // The lookup gives a borrowed reference, and null without an exception for a task that has no
  // entry; both that and an entry that is not a dict mean no filters.
  PyObject* filters = key ? PyDict_GetItemWithError(retry_filters, key.get()) : nullptr;
  if (!filters || !PyDict_Check(filters)) {
    PyErr_Clear();
    return true;
  }
  PyObject* dont = PyDict_GetItemString(filters, "dont_retry_on");
  if (list_matches(dont, type).value_or(false)) return false;
  PyObject* only = PyDict_GetItemString(filters, "retry_on");
  // An empty retry_on restricts nothing, whereas a list with items that do not match refuses the
  // retry.
  if (!only || !PyList_Check(only) || PyList_GET_SIZE(only) == 0) return true;
  return list_matches(only, type).value_or(true);
}

// A str is turned away before the general conversion sees it; every other type is left to convert
// to accept or refuse.
bool serialized_bytes(PyObject* o, Bytes& out) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  return convert(o, out);
}

// `value` through the codec of the context's queue (`codec_method`, given the
// task's name), or through cloudpickle's `fallback` when the context has no
// queue; null with an exception set.
Ref through_codec(PyObject* cloudpickle, PyObject* context, const char* fallback, const char* codec_method,
                  const std::string& task_name, PyObject* value) {
  // The attribute is read anew on each call. None means there is no queue, but a context without
  // the attribute is an error, not a reason to fall back.
  Ref codec = Ref::steal(PyObject_GetAttrString(context, "_queue_ref"));
  if (!codec) return Ref();
  return Ref::steal(calling_python([&] {
    if (codec.get() == Py_None) return PyObject_CallMethod(cloudpickle, fallback, "O", value);
    // The name is passed with its length, so a NUL character inside it does not cut it short.
    return PyObject_CallMethod(codec.get(), codec_method, "s#O", task_name.data(),
                               static_cast<Py_ssize_t>(task_name.size()), value);
  }));
}

// The exit code that the SystemExit being raised asks for, read as the
// interpreter reads it when one ends a program; a code that is neither None
// nor an int is printed on stderr first. Clears the exception.
int system_exit_code() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // The value may not be an exception instance yet, and its code attribute can be read only from
  // one.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  Ref code = v ? Ref::steal(PyObject_GetAttrString(v.get(), "code")) : Ref();
  if (!code) {
    // Without a code attribute the value itself stands for the code.
    PyErr_Clear();
    code = std::move(v);
  }
  if (!code || code.get() == Py_None) return 0;
  if (PyLong_Check(code.get())) {
    // An int too large for a long gives -1 with an OverflowError, which is cleared, and the
    // process then ends with status 255. A bool is an int here, so True gives 1 and False gives 0.
    const long n = PyLong_AsLong(code.get());
    PyErr_Clear();
    return static_cast<int>(n);
  }
  PySys_FormatStderr("%S\n", code.get());
  PyErr_Clear();
  return 1;
}

// How a program ends on a KeyboardInterrupt that nothing caught: by SIGINT,
// as the interpreter ends it, so that whoever waits for it sees the signal;
// 128 + SIGINT should the signal not end it.
[[noreturn]] void end_by_sigint() {
  ::signal(SIGINT, SIG_DFL);
  // A blocked SIGINT would stay pending instead of ending the process. It is unblocked only after
  // the default action is restored, so that one already pending meets the default action too.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  ::kill(::getpid(), SIGINT);
  ::_exit(128 + SIGINT);
}

}  // namespace

[[noreturn]] void end_forked_child() {
  int code = 0;
  // Exactly the type, as the interpreter tells it at a program's end.
  const bool interrupted = PyErr_Occurred() == PyExc_KeyboardInterrupt;
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    code = system_exit_code();
  } else if (PyErr_Occurred()) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // The fetch takes the exception out of the interpreter's state, leaving the parts to be
    // printed and none pending for the flushes that follow.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    PyErr_Display(t.get(), v.get(), trace.get());
    PyErr_Clear();
    code = 1;
  }
  // _exit does not write out Python's buffers, so output still held in them would be lost. A
  // failed flush is cleared, so trouble with stdout does not keep stderr from being flushed.
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream && stream != Py_None) {
      Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
    }
    PyErr_Clear();
  }
  // The flag had to be taken before the exception was fetched and cleared above. The signal comes
  // after the flushes because nothing runs once it ends the process. A subclass of
  // KeyboardInterrupt does not set the flag and exits with 1.
  if (interrupted) end_by_sigint();
  ::_exit(code);
}

RaisedOutcome classify_raised(PyObject* type, PyObject* value, PyObject* tb, PyObject* retry_filters,
                              const std::string& job_id, const std::string& task_name) {
  if (is_subclass_of(type, "kestal.steps.errors", "StepSleepSignal")) {
    Ref wake = Ref::steal(PyObject_GetAttrString(value, "wake_at"));
    // A sleep signal whose wake_at is missing, not an int or beyond 64 bits is not treated as a
    // sleep; it goes on to the tests below.
    if (wake && PyLong_Check(wake.get())) {
      int over = 0;
      const long long at = PyLong_AsLongLongAndOverflow(wake.get(), &over);
      // -1 is both a possible value and the conversion's error mark, so only a pending exception
      // tells the two apart.
      if (!over && !(at == -1 && PyErr_Occurred())) {
        KESTAL_INFO(kClassifyTarget, "[kestal] Task {}[{}] sleeping until {}", escaped(task_name), job_id, at);
        return raised::Slept{at};
      }
    }
    PyErr_Clear();
  }
  // A cancellation returns before any error text is built, and writes no record.
  if (is_subclass_of(type, "kestal.exceptions", "TaskCancelledError")) return raised::Cancelled{};

  std::string text = error_text(type, value, tb);
  const bool retry = should_retry(retry_filters, task_name, type, value);
  PyErr_Clear();
  // The record shows the traceback with the task's texts in it escaped; the
  // failure keeps the text as raised (error_log.hpp).
  if (log_enabled(LogLevel::Error))
    KESTAL_ERROR(kClassifyTarget, "[kestal] Task {}[{}] failed: {}", escaped(task_name), job_id,
                 logged_error_text(value, tb, text));
  // The text is moved only here, after the record above has read it.
  return raised::Failed{std::move(text), retry};
}

Ref task_callable(PyObject* registry, const std::string& task_name) {
  if (!PyDict_Check(registry)) {
    PyErr_SetString(PyExc_TypeError, "task registry must be a dict");
    return Ref();
  }
  Ref fn = resolve_callable(registry, task_name);
  // Null without an exception means that the task was not found. An exception raised by the lookup
  // itself is kept, not replaced by the KeyError.
  if (!fn && !PyErr_Occurred())
    PyErr_SetObject(PyExc_KeyError, Ref::steal(to_str("task '" + task_name + "' not registered")).get());
  return fn;
}

// The payload must decode to (args, kwargs), where kwargs may be None: ((1, 2), None) gives args
// (1, 2) and a null kwargs. Both outputs are written only after every check has passed, so a
// failure leaves them as they were.
bool call_arguments(PyObject* cloudpickle, PyObject* context, const std::string& task_name, PyObject* payload,
                    Ref& args, Ref& kwargs) {
  Ref decoded = through_codec(cloudpickle, context, "loads", "_deserialize_payload", task_name, payload);
  if (!decoded) return false;
  if (!PyTuple_Check(decoded.get())) {
    PyErr_Format(PyExc_TypeError, "expected payload to be a tuple, got %.100s", Py_TYPE(decoded.get())->tp_name);
    return false;
  }
  // The size and item macros do not check the type themselves, so the tuple check has to come
  // first.
  if (PyTuple_GET_SIZE(decoded.get()) != 2) {
    PyErr_Format(PyExc_ValueError, "expected payload to be a 2-tuple (args, kwargs), got %zd-tuple",
                 PyTuple_GET_SIZE(decoded.get()));
    return false;
  }
  PyObject* a = PyTuple_GET_ITEM(decoded.get(), 0);
  PyObject* kw = PyTuple_GET_ITEM(decoded.get(), 1);
  if (!PyTuple_Check(a)) {
    PyErr_Format(PyExc_TypeError, "expected args to be a tuple, got %.100s", Py_TYPE(a)->tp_name);
    return false;
  }
  if (kw != Py_None && !PyDict_Check(kw)) {
    PyErr_Format(PyExc_TypeError, "expected kwargs to be a dict, got %.100s", Py_TYPE(kw)->tp_name);
    return false;
  }
  // Both items are borrowed from the decoded tuple, which is released on return, so the outputs
  // take references of their own.
  args = Ref::borrow(a);
  kwargs = kw == Py_None ? Ref() : Ref::borrow(kw);
  return true;
}

bool serialized_result(PyObject* cloudpickle, PyObject* context, const std::string& task_name, PyObject* value,
                       std::optional<Bytes>& out) {
  // None bypasses the codec: it is reported as no bytes at all, not as a serialized None.
  if (value == Py_None) {
    out.reset();
    return true;
  }
  Ref bytes = through_codec(cloudpickle, context, "dumps", "_serialize_result", task_name, value);
  if (!bytes) return false;
  // The conversion fills a local first, so one that fails leaves the caller's output untouched.
  Bytes b;
  if (!serialized_bytes(bytes.get(), b)) return false;
  out = std::move(b);
  return true;
}

// ---- the private attempt functions ---------------------------------------------

namespace {

PyObject* attempt_callable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"_attempt_callable", {"registry", "task_name"}, 2};
  PyObject* registry = nullptr;
  std::string task_name;
  if (!parse(kParams, args, nargs, kwnames, registry, task_name)) return nullptr;
  // Hands the reference over to Python; when the lookup failed this is null, with the exception
  // already set.
  return task_callable(registry, task_name).release();
}

PyObject* attempt_arguments(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"_attempt_arguments", {"task_name", "payload"}, 2};
  std::string task_name;
  PyObject* payload = nullptr;
  if (!parse(kParams, args, nargs, kwnames, task_name, payload)) return nullptr;
  Ref cloudpickle = import_module("cloudpickle");
  Ref context = cloudpickle ? import_module("kestal.context") : Ref();
  Ref positional, keywords;
  // Whichever step fails first has set the exception, and the steps after it are skipped, so
  // returning null is enough.
  if (!context || !call_arguments(cloudpickle.get(), context.get(), task_name, payload, positional, keywords))
    return nullptr;
  Ref kw = keywords ? std::move(keywords) : Ref::steal(PyDict_New());
  if (!kw) return nullptr;
  // The tuple takes its own references; those held here are dropped on return.
  return PyTuple_Pack(2, positional.get(), kw.get());
}

PyObject* attempt_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"_attempt_result", {"task_name", "value"}, 2};
  std::string task_name;
  PyObject* value = nullptr;
  if (!parse(kParams, args, nargs, kwnames, task_name, value)) return nullptr;
  Ref cloudpickle = import_module("cloudpickle");
  Ref context = cloudpickle ? import_module("kestal.context") : Ref();
  std::optional<Bytes> out;
  if (!context || !serialized_result(cloudpickle.get(), context.get(), task_name, value, out)) return nullptr;
  // This tests whether there is a value, not whether it is empty: zero bytes from a codec still
  // come back as a bytes object.
  if (!out) Py_RETURN_NONE;
  return to_bytes(*out);
}

PyObject* attempt_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"_attempt_outcome", {"exc", "retry_filters", "job_id", "task_name"}, 4};
  PyObject* exc = nullptr;
  PyObject* filters = nullptr;
  std::string job_id, task_name;
  if (!parse(kParams, args, nargs, kwnames, exc, filters, job_id, task_name)) return nullptr;
  // The traceback call below assumes an exception object, so anything else is turned away first.
  if (!PyExceptionInstance_Check(exc)) {
    PyErr_SetString(PyExc_TypeError, "_attempt_outcome needs the exception the attempt raised");
    return nullptr;
  }
  // An exception that was never raised has no traceback; the null is passed on, and error_text
  // puts None in its place.
  Ref tb = Ref::steal(PyException_GetTraceback(exc));
  const RaisedOutcome outcome = classify_raised(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc,
                                                tb ? tb.get() : nullptr, filters, job_id, task_name);
  if (const auto* s = std::get_if<raised::Slept>(&outcome)) return Py_BuildValue("(sL)", "slept", s->wake_at);
  if (std::holds_alternative<raised::Cancelled>(outcome)) return Py_BuildValue("(s)", "cancelled");
  // Failed is the one alternative left at this point; another one added to the variant would need
  // its own branch above, or this get throws.
  const auto& f = std::get<raised::Failed>(outcome);
  // The text becomes a str before the tuple is built, so a failed conversion returns its own
  // exception.
  Ref text = Ref::steal(to_str(f.error));
  if (!text) return nullptr;
  return Py_BuildValue("(sOO)", "failure", text.get(), f.should_retry ? Py_True : Py_False);
}

// Bad arguments return to Python with an exception, and the child runs on; past those checks
// control does not come back.
PyObject* attempt_forked_exit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"_attempt_forked_exit", {"exc"}, 1};
  PyObject* exc = nullptr;
  if (!parse(kParams, args, nargs, kwnames, exc)) return nullptr;
  if (exc != Py_None && !PyExceptionInstance_Check(exc)) {
    PyErr_SetString(PyExc_TypeError, "_attempt_forked_exit needs the exception the task raised, or None");
    return nullptr;
  }
  // The restore takes over one reference to each of its three arguments. The type and the
  // exception are only borrowed here and need new ones, while the traceback getter already returns
  // its own.
  if (exc != Py_None)
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), PyException_GetTraceback(exc));
  end_forked_child();
}

}  // namespace

// The cast hides the real signature from the compiler, so each function must match the flags in
// its table entry: an argument array, its count and the keyword names.
#define KESTAL_ATTEMPT_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// The first line of each text, up to the "--" line, is what Python shows as the function's
// signature, so it has to change together with the names in that function's Params.
PyMethodDef attempt_functions[] = {
    {"_attempt_callable", KESTAL_ATTEMPT_FN(attempt_callable), METH_FASTCALL | METH_KEYWORDS,
     "_attempt_callable(registry, task_name)\n--\n\n"
     "The callable registered for the task (the \"__main__.\" fallback included); TypeError when the\n"
     "registry is not a dict, KeyError when the task is not registered."},
    {"_attempt_arguments", KESTAL_ATTEMPT_FN(attempt_arguments), METH_FASTCALL | METH_KEYWORDS,
     "_attempt_arguments(task_name, payload)\n--\n\n"
     "(args, kwargs) of a job's payload, decoded by the queue object's codec (or cloudpickle) and checked\n"
     "for shape; kwargs is a new dict when the payload carries none."},
    {"_attempt_result", KESTAL_ATTEMPT_FN(attempt_result), METH_FASTCALL | METH_KEYWORDS,
     "_attempt_result(task_name, value)\n--\n\n"
     "The bytes a task's returned value is stored as, or None for None; a codec answering anything\n"
     "but bytes raises TypeError."},
    {"_attempt_outcome", KESTAL_ATTEMPT_FN(attempt_outcome), METH_FASTCALL | METH_KEYWORDS,
     "_attempt_outcome(exc, retry_filters, job_id, task_name)\n--\n\n"
     "What the exception a task raised makes of its attempt, as the plain tasks of a worker classify it:\n"
     "(\"slept\", wake_at), (\"cancelled\",) or (\"failure\", error_text, should_retry)."},
    {"_attempt_forked_exit", KESTAL_ATTEMPT_FN(attempt_forked_exit), METH_FASTCALL | METH_KEYWORDS,
     "_attempt_forked_exit(exc)\n--\n\n"
     "Ends a child forked inside a task once it has left the task function, having raised `exc` or\n"
     "returned (None): with the exit code a Python program's main thread would end with, its streams\n"
     "flushed, and nothing of the parent's program run on (no atexit handler, no finalizer). Never\n"
     "returns."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py::worker
