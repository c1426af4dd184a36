/*
 * Implements the Python type PyTaskConfig around a heap-allocated TaskConfigValue. Overloads of
 * read turn a Python object into a field and overloads of show turn a field back, so the
 * constructor, getters and setters pick the conversion by the field's C++ type. The constructor
 * fills a local value before it allocates the Python object, and a setter converts into a copy
 * before storing, so a failed conversion leaves no half-changed configuration. task_config_of
 * hands C++ callers a copy that later attribute changes do not reach.
 */
#include "worker/task_config.hpp"

#include <new>

#include "convert.hpp"
#include "errors.hpp"
#include "state.hpp"

namespace kestal::py {

namespace {

// Floats take whatever Python turns into a float (int, float, __float__).
bool to_float(PyObject* o, double& out) {
  // PyFloat_AsDouble reports failure as -1.0, which is also a valid input. Only a pending Python
  // error tells the two apart, so a delay of -1.0 converts normally.
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

bool read(PyObject* o, std::string& out) { return convert(o, out); }
bool read(PyObject* o, std::int32_t& out) { return convert(o, out); }
bool read(PyObject* o, std::int64_t& out) { return convert(o, out); }
bool read(PyObject* o, double& out) { return to_float(o, out); }
// Collects into a local vector and moves it to `out` at the end, so a bad item, such as the second
// of [1.0, "x"], leaves `out` as it was.
bool read(PyObject* o, std::vector<double>& out) {
  if (!check_sequence(o)) return false;
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    double d = 0;
    if (!to_float(PySequence_Fast_GET_ITEM(seq.get(), i), d)) return false;
    values.push_back(d);
  }
  out = std::move(values);
  return true;
}
// None clears the field; anything else goes through the overload for T. This template comes after
// the plain overloads because overloads for standard types such as double are found only if
// declared before it.
template <class T>
bool read(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  // Converted into a fresh T, so a failure does not disturb the value `out` already holds.
  T v{};
  if (!read(o, v)) return false;
  out = std::move(v);
  return true;
}

PyObject* show(const std::string& v) { return to_str(v); }
PyObject* show(std::int32_t v) { return PyLong_FromLong(v); }
PyObject* show(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* show(double v) { return PyFloat_FromDouble(v); }
PyObject* show(const std::vector<double>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    // The Ref frees the partly filled list; a list whose remaining slots are still null can be
    // released.
    if (!f) return nullptr;
    // PyList_SET_ITEM takes over the reference to f, so f must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}
template <class T>
PyObject* show(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return show(*v);
}

// Unchecked cast: self must already be known to be a PyTaskConfig, which Python ensures for the
// slots and task_config_of tests first.
TaskConfigValue& value_of(PyObject* self) { return *reinterpret_cast<TaskConfigObject*>(self)->v; }

// One getter is instantiated per field, with the member pointer as template argument. It builds a
// new Python object on each read, so changing a returned retry_delays list does not change the
// configuration.
template <auto Member>
PyObject* get(PyObject* self, void*) {
  return guarded(Py_TYPE(self), [&] { return show(value_of(self).*Member); });
}

template <auto Member>
int set(PyObject* self, PyObject* value, void* closure) {
  // Python calls a setter with a null value for `del config.field`.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return guarded(Py_TYPE(self), [&]() -> int {
    // Starts as a copy of the field, mainly to get its type; the field itself is written only
    // after read succeeds.
    auto converted = value_of(self).*Member;
    if (!read(value, converted)) {
      // The closure is the field's name, placed there by KESTAL_CONFIG_ATTR.
      add_argument_note(static_cast<const char*>(closure));
      return -1;
    }
    value_of(self).*Member = std::move(converted);
    return 0;
  });
}

// One token gives the attribute name, the member and the setter's closure, so the three cannot
// drift apart.
#define KESTAL_CONFIG_ATTR(field) \
  {#field, get<&TaskConfigValue::field>, set<&TaskConfigValue::field>, nullptr, const_cast<char*>(#field)}

PyGetSetDef task_config_getset[] = {
    KESTAL_CONFIG_ATTR(name),
    KESTAL_CONFIG_ATTR(max_retries),
    KESTAL_CONFIG_ATTR(retry_backoff),
    KESTAL_CONFIG_ATTR(timeout),
    KESTAL_CONFIG_ATTR(priority),
    KESTAL_CONFIG_ATTR(rate_limit),
    KESTAL_CONFIG_ATTR(queue),
    KESTAL_CONFIG_ATTR(circuit_breaker_threshold),
    KESTAL_CONFIG_ATTR(circuit_breaker_window),
    KESTAL_CONFIG_ATTR(circuit_breaker_cooldown),
    KESTAL_CONFIG_ATTR(retry_delays),
    KESTAL_CONFIG_ATTR(max_retry_delay),
    KESTAL_CONFIG_ATTR(max_concurrent),
    KESTAL_CONFIG_ATTR(circuit_breaker_half_open_probes),
    KESTAL_CONFIG_ATTR(circuit_breaker_half_open_success_rate),
    KESTAL_CONFIG_ATTR(max_in_flight_per_task),
    KESTAL_CONFIG_ATTR(retry_budget),
    KESTAL_CONFIG_ATTR(on_excess),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KESTAL_CONFIG_ATTR

// A null slot is an argument that was not passed: the field keeps its default from
// TaskConfigValue. That differs from None, which read accepts only for optional fields.
template <class T>
bool read_slot(PyObject* o, const char* name, T& out) {
  if (!o) return true;
  if (read(o, out)) return true;
  add_argument_note(name);
  return false;
}

PyObject* task_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(type, [&]() -> PyObject* {
    static constexpr Params kParams{
        "PyTaskConfig",
        {"name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit", "queue",
         "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown", "retry_delays",
         "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
         "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess"},
        1};
    PyObject* slots[kMaxParams] = {};
    if (!bind(kParams, args, kwargs, slots)) return nullptr;
    TaskConfigValue v;
    std::size_t i = 0;
    // Pairs the next slot with the given field, so the calls below must follow the order of
    // kParams.names. Swapping two of them would put values in the wrong fields, silently where the
    // types agree.
    auto next = [&](auto& field) {
      const std::size_t at = i++;
      return read_slot(slots[at], kParams.names[at], field);
    };
    // && runs left to right and stops at the first failure, so i stays in step with the names and
    // the first bad argument is the one reported.
    if (!(next(v.name) && next(v.max_retries) && next(v.retry_backoff) && next(v.timeout) && next(v.priority) &&
          next(v.rate_limit) && next(v.queue) && next(v.circuit_breaker_threshold) &&
          next(v.circuit_breaker_window) && next(v.circuit_breaker_cooldown) && next(v.retry_delays) &&
          next(v.max_retry_delay) && next(v.max_concurrent) && next(v.circuit_breaker_half_open_probes) &&
          next(v.circuit_breaker_half_open_success_rate) && next(v.max_in_flight_per_task) &&
          next(v.retry_budget) && next(v.on_excess)))
      return nullptr;
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // tp_alloc zeroes the object, so if this allocation throws, v is still null and the dealloc
    // run by the Ref deletes nothing.
    reinterpret_cast<TaskConfigObject*>(self.get())->v = new TaskConfigValue(std::move(v));
    return self.release();
  });
}

void task_config_dealloc(PyObject* self) {
  // An instance of a heap type holds a reference to its type. The type is read before the memory
  // is freed and released last, since tp_free is reached through it.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<TaskConfigObject*>(self)->v;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* task_config_repr(PyObject* self) {
  const TaskConfigValue& v = value_of(self);
  Ref name = Ref::steal(to_str(v.name));
  if (!name) return nullptr;
  // %R inserts the repr of the name, quotes included: a task named send gives
  // PyTaskConfig(name='send').
  return PyUnicode_FromFormat("PyTaskConfig(name=%R)", name.get());
}

PyType_Slot task_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(task_config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(task_config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(task_config_repr)},
    {Py_tp_getset, task_config_getset},
    {Py_tp_doc, const_cast<char*>(
                    "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, "
                    "queue=..., circuit_breaker_threshold=None, circuit_breaker_window=None, "
                    "circuit_breaker_cooldown=None, retry_delays=None, max_retry_delay=None, max_concurrent=None, "
                    "circuit_breaker_half_open_probes=None, circuit_breaker_half_open_success_rate=None, "
                    "max_in_flight_per_task=None, retry_budget=None, on_excess=None)\n--\n\n"
                    "Task configuration exposed to Python.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec* task_config_type_spec() {
  static PyType_Spec spec = {
      "PyTaskConfig",
      sizeof(TaskConfigObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      task_config_slots,
  };
  return &spec;
}

bool task_config_of(PyObject* o, PyObject* type, TaskConfigValue& out) {
  // The check must come before value_of, which casts blindly. A null type is refused with the same
  // TypeError.
  if (!type || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object cannot be converted to 'PyTaskConfig'", Py_TYPE(o)->tp_name);
    return false;
  }
  out = value_of(o);
  return true;
}

}  // namespace kestal::py
