/*
 * Shows engine job records to Python as read-only objects. A Job is moved into a freshly allocated
 * Python object by wrap_job, and wrap_jobs does the same for a whole vector and returns a list.
 * Attribute reads pass through one getter template, which takes a shared borrow on the object's
 * counter and then calls a small reader that converts a single field. The memory comes from
 * Python's allocator, so the C++ members are constructed and the Job destroyed by hand. Python
 * code cannot create instances itself.
 */
#include "job.hpp"

#include <fmt/format.h>

#include <new>
#include <string_view>

#include "convert.hpp"
#include "state.hpp"

namespace kestal::py {

namespace {

// Status names as Python reads them.
constexpr std::string_view kStatusNames[] = {"pending", "running", "complete", "failed", "dead", "cancelled"};

// Indexes the table without a bounds check, so kStatusNames must follow the enum's numbering and
// grow with it: value 0 reads "pending", value 2 "complete".
std::string_view status_name(JobStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }

JobObject* as_job(PyObject* self) { return reinterpret_cast<JobObject*>(self); }

// Every attribute read converts the stored field anew under a shared borrow.
template <PyObject* (*Read)(const Job&)>
PyObject* getter(PyObject* self, void*) {
  // Held until Read has returned, so the field stays borrowed for the whole conversion. If the
  // borrow is not granted, the read fails with null and the job is not touched.
  Borrow b = Borrow::shared(as_job(self)->borrow);
  if (!b) return nullptr;
  return Read(as_job(self)->job);
}

PyObject* get_id(const Job& j) { return to_str(j.id); }
PyObject* get_queue(const Job& j) { return to_str(j.queue); }
PyObject* get_task_name(const Job& j) { return to_str(j.task_name); }
PyObject* get_priority(const Job& j) { return PyLong_FromLong(j.priority); }
PyObject* get_retry_count(const Job& j) { return PyLong_FromLong(j.retry_count); }
PyObject* get_max_retries(const Job& j) { return PyLong_FromLong(j.max_retries); }
PyObject* get_created_at(const Job& j) { return PyLong_FromLongLong(j.created_at); }
PyObject* get_scheduled_at(const Job& j) { return PyLong_FromLongLong(j.scheduled_at); }
// An unset optional field reads as None, so a stored 0 remains distinct from no value.
PyObject* get_started_at(const Job& j) { return to_optional_int(j.started_at); }
PyObject* get_completed_at(const Job& j) { return to_optional_int(j.completed_at); }
PyObject* get_error(const Job& j) { return to_optional_str(j.error); }
PyObject* get_timeout_ms(const Job& j) { return PyLong_FromLongLong(j.timeout_ms); }
PyObject* get_unique_key(const Job& j) { return to_optional_str(j.unique_key); }
PyObject* get_progress(const Job& j) { return to_optional_int(j.progress); }
PyObject* get_metadata(const Job& j) { return to_optional_str(j.metadata); }
PyObject* get_notes(const Job& j) { return to_optional_str(j.notes); }
PyObject* get_namespace(const Job& j) { return to_optional_str(j.namespace_); }
PyObject* get_status(const Job& j) { return to_str(status_name(j.status)); }
// Uses to_bytes rather than payload_object, which could return the very object Python lent.
PyObject* get_payload_bytes(const Job& j) { return to_bytes(j.payload); }
// The test comes before the dereference; a job without a result reads as None, not as empty bytes.
PyObject* get_result_bytes(const Job& j) {
  if (!j.result) Py_RETURN_NONE;
  return to_bytes(*j.result);
}

// Each entry is its own instance of the getter template, so the closure pointer is not needed and
// stays null. The setters are null too, which makes assignment raise AttributeError.
PyGetSetDef job_getset[] = {
    {"id", getter<get_id>, nullptr, nullptr, nullptr},
    {"queue", getter<get_queue>, nullptr, nullptr, nullptr},
    {"task_name", getter<get_task_name>, nullptr, nullptr, nullptr},
    {"priority", getter<get_priority>, nullptr, nullptr, nullptr},
    {"retry_count", getter<get_retry_count>, nullptr, nullptr, nullptr},
    {"max_retries", getter<get_max_retries>, nullptr, nullptr, nullptr},
    {"created_at", getter<get_created_at>, nullptr, nullptr, nullptr},
    {"scheduled_at", getter<get_scheduled_at>, nullptr, nullptr, nullptr},
    {"started_at", getter<get_started_at>, nullptr, nullptr, nullptr},
    {"completed_at", getter<get_completed_at>, nullptr, nullptr, nullptr},
    {"error", getter<get_error>, nullptr, nullptr, nullptr},
    {"timeout_ms", getter<get_timeout_ms>, nullptr, nullptr, nullptr},
    {"unique_key", getter<get_unique_key>, nullptr, nullptr, nullptr},
    {"progress", getter<get_progress>, nullptr, nullptr, nullptr},
    {"metadata", getter<get_metadata>, nullptr, nullptr, nullptr},
    {"notes", getter<get_notes>, nullptr,
     "Pre-encoded canonical JSON for structured notes (\xe2\x89\xa4 15 fields).\n"
     "Python wraps this with `json.loads` via `JobResult.notes`.",
     nullptr},
    {"namespace", getter<get_namespace>, nullptr, nullptr, nullptr},
    {"status", getter<get_status>, nullptr, nullptr, nullptr},
    {"payload_bytes", getter<get_payload_bytes>, nullptr,
     "The serialized (args, kwargs) payload that was enqueued for this job; the queue's per-task serializer "
     "decodes it.",
     nullptr},
    {"result_bytes", getter<get_result_bytes>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Formats under the same shared borrow as the getters, since j refers straight into the object.
// Values appear unquoted, as in PyJob(id=a1, task=send, status=pending, priority=0).
PyObject* job_repr(PyObject* self) {
  Borrow b = Borrow::shared(as_job(self)->borrow);
  if (!b) return nullptr;
  const Job& j = as_job(self)->job;
  return to_str(fmt::format("PyJob(id={}, task={}, status={}, priority={})", j.id, j.task_name, status_name(j.status),
                            j.priority));
}

void job_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The Job was built with placement new, so its destructor must be called explicitly; tp_free
  // releases only the raw memory and would leak what the fields own.
  as_job(self)->job.~Job();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot job_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-visible handle to a queued job.")},
    {Py_tp_getset, job_getset},
    {Py_tp_repr, reinterpret_cast<void*>(job_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(job_dealloc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec* job_type_spec() {
  static PyType_Spec spec = {
      "PyJob",
      sizeof(JobObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      job_slots,
  };
  return &spec;
}

// Takes the job by rvalue but moves from it only after the allocation has succeeded. Returns a new
// reference, or null with the allocator's exception set.
PyObject* wrap_job(ModuleState* st, Job&& job) {
  auto* type = reinterpret_cast<PyTypeObject*>(st->job_type);
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;  // the record is dropped with the caller's value
  JobObject* o = as_job(self);
  // Allocated memory is zeroed but not constructed, so both members are built in place before the
  // object is handed out. The counter starts at 0, meaning no borrow is outstanding.
  new (&o->borrow) BorrowCounter(0);
  new (&o->job) Job(std::move(job));
  return self;
}

// An empty vector gives an empty list. The jobs keep their order.
PyObject* wrap_jobs(ModuleState* st, std::vector<Job>&& jobs) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    PyObject* o = wrap_job(st, std::move(jobs[i]));
    // Dropping the list also frees the jobs wrapped so far: if the third of five fails, two are
    // released with it, and list deallocation skips the slots still null.
    if (!o) return nullptr;
    // The list takes over the reference to o, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

}  // namespace kestal::py
