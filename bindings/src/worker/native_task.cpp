#include "worker/native_task.hpp"

#include <chrono>
#include <optional>

#include "convert.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "worker/python_calls.hpp"

namespace kestal::py::worker {

namespace {

constexpr std::string_view kClassifyTarget = "_kestal::py_worker";
constexpr std::string_view kRunTarget = "_kestal::native_async::task_executor";

namespace result = scheduler::result;

// Whether `type` is a subclass of module.name; errors answer no and are cleared.
bool is_subclass_of(PyObject* type, const char* module, const char* name) {
  Ref cls = module_attr(module, name);
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  const int r = PyObject_IsSubclass(type, cls.get());
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// Python bool, or a NumPy-style bool (its type is named "bool_" or "bool" and
// it converts to truth), without importing numpy.
std::optional<bool> as_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  const std::string_view type = _PyType_Name(Py_TYPE(o));
  if (type != "bool_" && type != "bool") return std::nullopt;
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

std::optional<std::string> text_of(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

std::string error_text(PyObject* type, PyObject* value, PyObject* tb) {
  PyObject* trace = tb ? tb : Py_None;
  if (Ref encode = module_attr("kestal.task_errors", "encode_from_parts")) {
    Ref text = Ref::steal(PyObject_CallFunctionObjArgs(encode.get(), type, value, trace, nullptr));
    if (auto s = text_of(text.get())) return *s;
  }
  PyErr_Clear();
  if (Ref format = module_attr("traceback", "format_exception")) {
    Ref lines = Ref::steal(PyObject_CallFunctionObjArgs(format.get(), type, value, trace, nullptr));
    if (lines && !PyUnicode_Check(lines.get()) && PySequence_Check(lines.get())) {
      Ref seq = Ref::steal(PySequence_Fast(lines.get(), "lines"));
      if (seq) {
        std::string out;
        bool ok = true;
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
  Ref str = Ref::steal(PyObject_Str(value));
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

bool should_retry(PyObject* retry_filters, const std::string& task_name, PyObject* type, PyObject* value) {
  if (Ref flag = Ref::steal(PyObject_GetAttrString(value, "kestal_should_retry"))) {
    if (auto b = as_bool(flag.get())) return *b;
  }
  PyErr_Clear();
  if (!retry_filters || !PyDict_Check(retry_filters)) return true;
  Ref key = Ref::steal(to_str(task_name));
  PyObject* filters = key ? PyDict_GetItemWithError(retry_filters, key.get()) : nullptr;
  if (!filters || !PyDict_Check(filters)) {
    PyErr_Clear();
    return true;
  }
  PyObject* dont = PyDict_GetItemString(filters, "dont_retry_on");
  if (list_matches(dont, type).value_or(false)) return false;
  PyObject* only = PyDict_GetItemString(filters, "retry_on");
  if (!only || !PyList_Check(only) || PyList_GET_SIZE(only) == 0) return true;
  return list_matches(only, type).value_or(true);
}

bool serialized_bytes(PyObject* o, Bytes& out) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  return convert(o, out);
}

// Steps 4 to 10 of one attempt; false with the exception set when any raised.
bool call_task(const TaskRefs& refs, const Job& job, std::optional<Bytes>& out) {
  Ref cloudpickle = import_module("cloudpickle");
  if (!cloudpickle) return false;
  if (!PyDict_Check(refs.registry)) {
    PyErr_SetString(PyExc_TypeError, "task registry must be a dict");
    return false;
  }
  Ref fn = resolve_callable(refs.registry, job.task_name);
  if (!fn) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, Ref::steal(to_str("task '" + job.task_name + "' not registered")).get());
    return false;
  }
  Ref context = import_module("kestal.context");
  if (!context) return false;
  Ref ns = job.namespace_ ? Ref::steal(to_str(*job.namespace_)) : Ref::borrow(Py_None);
  Ref set = Ref::steal(PyObject_CallMethod(context.get(), "_set_context", "s#s#iOOO", job.id.data(),
                                           static_cast<Py_ssize_t>(job.id.size()), job.task_name.data(),
                                           static_cast<Py_ssize_t>(job.task_name.size()), job.retry_count,
                                           Ref::steal(to_str(job.queue)).get(), ns.get(),
                                           refs.worker_steps ? refs.worker_steps : Py_None));
  if (!set) return false;

  Ref returned;
  {
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(job.payload.data()),
                                                       static_cast<Py_ssize_t>(job.payload.size())));
    Ref codec = payload ? Ref::steal(PyObject_GetAttrString(context.get(), "_queue_ref")) : Ref();
    Ref decoded;
    if (codec) {
      decoded = codec.get() == Py_None
                    ? Ref::steal(PyObject_CallMethod(cloudpickle.get(), "loads", "O", payload.get()))
                    : Ref::steal(PyObject_CallMethod(codec.get(), "_deserialize_payload", "s#O",
                                                     job.task_name.data(),
                                                     static_cast<Py_ssize_t>(job.task_name.size()), payload.get()));
    }
    if (decoded) {
      if (!PyTuple_Check(decoded.get())) {
        PyErr_Format(PyExc_TypeError, "expected payload to be a tuple, got %.100s", Py_TYPE(decoded.get())->tp_name);
      } else if (PyTuple_GET_SIZE(decoded.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected payload to be a 2-tuple (args, kwargs), got %zd-tuple",
                     PyTuple_GET_SIZE(decoded.get()));
      } else {
        PyObject* args = PyTuple_GET_ITEM(decoded.get(), 0);
        PyObject* kwargs = PyTuple_GET_ITEM(decoded.get(), 1);
        if (!PyTuple_Check(args))
          PyErr_Format(PyExc_TypeError, "expected args to be a tuple, got %.100s", Py_TYPE(args)->tp_name);
        else if (kwargs != Py_None && !PyDict_Check(kwargs))
          PyErr_Format(PyExc_TypeError, "expected kwargs to be a dict, got %.100s", Py_TYPE(kwargs)->tp_name);
        else
          returned = Ref::steal(PyObject_Call(fn.get(), args, kwargs == Py_None ? nullptr : kwargs));
      }
    }
  }
  // The context is cleared on every path once it was set; its own error is
  // discarded, keeping the attempt's exception.
  {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    Ref cleared = Ref::steal(PyObject_CallMethod(context.get(), "_clear_context", nullptr));
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  if (!returned) return false;
  if (returned.get() == Py_None) return true;
  Ref codec = Ref::steal(PyObject_GetAttrString(context.get(), "_queue_ref"));
  if (!codec) return false;
  Ref bytes = codec.get() == Py_None
                  ? Ref::steal(PyObject_CallMethod(cloudpickle.get(), "dumps", "O", returned.get()))
                  : Ref::steal(PyObject_CallMethod(codec.get(), "_serialize_result", "s#O", job.task_name.data(),
                                                   static_cast<Py_ssize_t>(job.task_name.size()), returned.get()));
  if (!bytes) return false;
  Bytes b;
  if (!serialized_bytes(bytes.get(), b)) return false;
  out = std::move(b);
  return true;
}

}  // namespace

scheduler::JobResult classify_task_outcome(PyObject* retry_filters, const Job& job, std::int64_t wall_time_ns) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  if (!t) {
    t = Ref::borrow(PyExc_RuntimeError);
    v = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "unknown failure"));
  }

  if (is_subclass_of(t.get(), "kestal.steps.errors", "StepSleepSignal")) {
    Ref wake = Ref::steal(PyObject_GetAttrString(v.get(), "wake_at"));
    if (wake && PyLong_Check(wake.get())) {
      int over = 0;
      const long long at = PyLong_AsLongLongAndOverflow(wake.get(), &over);
      if (!over && !(at == -1 && PyErr_Occurred())) {
        KESTAL_INFO(kClassifyTarget, "[kestal] Task {}[{}] sleeping until {}", job.task_name, job.id, at);
        return result::Slept{job.id, job.task_name, at, wall_time_ns};
      }
    }
    PyErr_Clear();
  }
  if (is_subclass_of(t.get(), "kestal.exceptions", "TaskCancelledError"))
    return result::Cancelled{job.id, job.task_name, wall_time_ns, job.retry_count};

  std::string text = error_text(t.get(), v.get(), trace.get());
  const bool retry = should_retry(retry_filters, job.task_name, t.get(), v.get());
  PyErr_Clear();
  KESTAL_ERROR(kClassifyTarget, "[kestal] Task {}[{}] failed: {}", job.task_name, job.id, text);
  return result::Failure{job.id, job.task_name, std::move(text), job.retry_count, job.max_retries,
                         wall_time_ns, retry, false};
}

scheduler::JobResult run_native_task(const TaskRefs& refs, const Job& job,
                                     std::chrono::steady_clock::time_point started) {
  KESTAL_INFO(kRunTarget, "[kestal] Task {}[{}] received", job.task_name, job.id);
  std::optional<Bytes> value;
  const bool ok = call_task(refs, job, value);
  const std::int64_t wall = elapsed_ns(started);
  if (!ok) return classify_task_outcome(refs.retry_filters, job, wall);
  KESTAL_INFO(kRunTarget, "[kestal] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
              static_cast<double>(wall) / 1e9);
  return result::Success{job.id, job.task_name, std::move(value), wall, job.retry_count};
}

}  // namespace kestal::py::worker
