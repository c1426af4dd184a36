/*
 * Lets Python coroutines report how a job ended and give back the dispatch slot it used. Each
 * report method parses its arguments into one JobResult variant and passes it to offer, which
 * first asks the HandedAttempts, if there is one, whether the answer still counts and then tries
 * the channel without waiting. The caller reads the returned bool: False means report again, True
 * means finished with this result. Permits take a separate path: release and deallocation both end
 * in give_back, which empties the permit under its mutex, so the slot returns to the semaphore a
 * single time.
 */
#include "worker/result_sender.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "kestal/common/log.hpp"

namespace kestal::py {

namespace {

constexpr std::string_view kTarget = "_kestal::native_async::pool";
using scheduler::JobResult;
namespace result = scheduler::result;

// The members are plain pointers because Python allocates the object as zeroed memory and runs no
// C++ constructors or destructors on it. new_result_sender creates what they point to and
// sender_dealloc deletes it; a member with a constructor placed here directly would never be
// constructed.
struct SenderObject {
  PyObject_HEAD
  std::shared_ptr<worker::ResultChannel>* channel;
  std::shared_ptr<scheduler::HandedAttempts>* handed;  // null, or the attempts it answers
};

struct Held {
  std::shared_ptr<worker::Semaphore> semaphore;
  std::uint32_t count = 0;
  std::function<void()> done;  // told once the permits are back
};

struct PermitObject {
  PyObject_HEAD
  // Guards held. Taken with the interpreter lock held, never across a wait.
  std::mutex* mu;
  // Empty once the permits are back; the pointer itself stays valid until permit_dealloc.
  std::optional<Held>* held;
};

// A full channel asks the caller to try again; a closed one has nobody left
// to tell, so the report counts as delivered. So does the late answer of an
// attempt whose deadline was reported in its place: it is dropped.
PyObject* offer(PyObject* self, JobResult r) {
  auto* sender = reinterpret_cast<SenderObject*>(self);
  // Asked before the channel, so an answer that came too late takes no place in it.
  // start_native_pool gives the same HandedAttempts to the pool that times the attempts; a sender
  // made without one skips this check and offers every result.
  if (sender->handed && !(*sender->handed)->answer(scheduler::job_id_of(r))) {
    KESTAL_WARN(kTarget, "[kestal] Task {}[{}] ended after its timeout was reported; its result is dropped",
                escaped(scheduler::task_name_of(r)), scheduler::job_id_of(r));
    Py_RETURN_TRUE;
  }
  // Only Full maps to False. A closed channel must give True, or a coroutine that retries on False
  // would go on retrying after the run has closed its results.
  return PyBool_FromLong((*sender->channel)->try_send(r) != SendStatus::Full);
}

PyObject* try_report_success(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    // The trailing 4 is the number of required arguments, here all of them; run_worker's table has
    // 13 names and a 2, for its two leading required ones. Keep it in step with the names and with
    // the order of the variables given to parse.
    static constexpr Params kParams{"PyResultSender.try_report_success", {"job_id", "task_name", "result", "wall_time_ns"}, 4};
    std::string job_id, task_name;
    std::optional<Bytes> bytes;
    std::int64_t wall = 0;
    if (!parse(kParams, args, nargs, kwnames, job_id, task_name, bytes, wall)) return nullptr;
    return offer(self, result::Success{std::move(job_id), std::move(task_name), std::move(bytes), wall, {}});
  });
}

PyObject* try_report_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    static constexpr Params kParams{"PyResultSender.try_report_failure",
                                    {"job_id", "task_name", "error", "retry_count", "max_retries", "wall_time_ns",
                                     "should_retry"},
                                    7};
    std::string job_id, task_name, error;
    std::int32_t retry_count = 0, max_retries = 0;
    std::int64_t wall = 0;
    bool should_retry = true;
    if (!parse(kParams, args, nargs, kwnames, job_id, task_name, error, retry_count, max_retries, wall,
               should_retry))
      return nullptr;
    // The closing false is fixed here: Python has no argument for that field, unlike should_retry
    // just before it.
    return offer(self, result::Failure{std::move(job_id), std::move(task_name), std::move(error), retry_count,
                                       max_retries, wall, should_retry, false});
  });
}

PyObject* try_report_cancelled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    static constexpr Params kParams{"PyResultSender.try_report_cancelled", {"job_id", "task_name", "wall_time_ns"}, 3};
    std::string job_id, task_name;
    std::int64_t wall = 0;
    if (!parse(kParams, args, nargs, kwnames, job_id, task_name, wall)) return nullptr;
    return offer(self, result::Cancelled{std::move(job_id), std::move(task_name), wall, {}});
  });
}

PyObject* try_report_slept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    static constexpr Params kParams{"PyResultSender.try_report_slept", {"job_id", "task_name", "wake_at", "wall_time_ns"}, 4};
    std::string job_id, task_name;
    std::int64_t wake_at = 0, wall = 0;
    if (!parse(kParams, args, nargs, kwnames, job_id, task_name, wake_at, wall)) return nullptr;
    return offer(self, result::Slept{std::move(job_id), std::move(task_name), wake_at, wall});
  });
}

// The functions take four parameters while PyCFunction takes two. The method flags tell the
// interpreter the real signature, so they must match the function; the step through void (*)(void)
// keeps compilers from warning about the mismatched cast.
#define KESTAL_FASTCALL_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

PyMethodDef sender_methods[] = {
    {"try_report_success", KESTAL_FASTCALL_FN(try_report_success), METH_FASTCALL | METH_KEYWORDS,
     "try_report_success($self, job_id, task_name, result, wall_time_ns)\n--\n\n"
     "Report a successful task execution. `false` means \"channel full, retry\"."},
    {"try_report_failure", KESTAL_FASTCALL_FN(try_report_failure), METH_FASTCALL | METH_KEYWORDS,
     "try_report_failure($self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, should_retry)\n--\n\n"
     "Report a failed task execution. `false` means \"channel full, retry\"."},
    {"try_report_cancelled", KESTAL_FASTCALL_FN(try_report_cancelled), METH_FASTCALL | METH_KEYWORDS,
     "try_report_cancelled($self, job_id, task_name, wall_time_ns)\n--\n\n"
     "Report a cancelled task. `false` means \"channel full, retry\"."},
    {"try_report_slept", KESTAL_FASTCALL_FN(try_report_slept), METH_FASTCALL | METH_KEYWORDS,
     "try_report_slept($self, job_id, task_name, wake_at, wall_time_ns)\n--\n\n"
     "Report an attempt that ended in a `step.sleep`. A slept report is neither a success nor a failure: the\n"
     "sleep row is already committed, the execution claim released and the job Pending at `wake_at`, the\n"
     "deadline storage settled on (on a replay, not necessarily the one this attempt proposed)."},
    {nullptr, nullptr, 0, nullptr},
};

// Deletes this object's shared_ptrs, so the channel lives on while the run still holds it. An
// instance of a heap type owns a reference to its type, which is dropped last because tp_free is
// still read from it.
void sender_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<SenderObject*>(self)->channel;
  delete reinterpret_cast<SenderObject*>(self)->handed;
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot sender_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sender_dealloc)},
    {Py_tp_methods, sender_methods},
    {Py_tp_doc, const_cast<char*>("The worker's result channel, as the async executor reports into it.")},
    {0, nullptr},
};

// Gives the held permits back once, whichever of release and collection comes first.
void give_back(PyObject* self) {
  auto* p = reinterpret_cast<PermitObject*>(self);
  std::optional<Held> taken;
  {
    std::lock_guard lock(*p->mu);
    // Swapping under the lock decides who gives back: the first caller leaves with the value, a
    // later one finds nothing and returns. The semaphore and the callback are then used with the
    // mutex free, so neither can block or deadlock on it.
    taken.swap(*p->held);
  }
  if (!taken) return;
  // Permits go first, so done already sees the room they make. With a count of 0 nothing is
  // released, but done is still told.
  if (taken->count > 0) taken->semaphore->release(taken->count);
  if (taken->done) taken->done();
}

PyObject* permit_release(PyObject* self, PyObject*) {
  give_back(self);
  Py_RETURN_NONE;
}

PyMethodDef permit_methods[] = {
    {"release", permit_release, METH_NOARGS,
     "release($self)\n--\n\n"
     "Give the slot back now rather than waiting for the frame to be collected. "
     "Idempotent; dropping the handle does the same thing."},
    {nullptr, nullptr, 0, nullptr},
};

void permit_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Must come before the deletes, since it locks mu and reads held. After an earlier release() it
  // does nothing, so a slot of 1 permit is never returned as 2.
  give_back(self);
  auto* p = reinterpret_cast<PermitObject*>(self);
  delete p->held;
  delete p->mu;
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot permit_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(permit_dealloc)},
    {Py_tp_methods, permit_methods},
    {Py_tp_doc, const_cast<char*>("An async-dispatch slot, held by the Python coroutine that is using it.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec* result_sender_type_spec() {
  static PyType_Spec spec = {"PyResultSender", sizeof(SenderObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             sender_slots};
  return &spec;
}

PyType_Spec* job_permit_type_spec() {
  static PyType_Spec spec = {"PyJobPermit", sizeof(PermitObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             permit_slots};
  return &spec;
}

PyObject* new_result_sender(PyObject* type, std::shared_ptr<worker::ResultChannel> channel,
                            std::shared_ptr<scheduler::HandedAttempts> handed) {
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  if (!self) return nullptr;
  auto* sender = reinterpret_cast<SenderObject*>(self);
  sender->channel = new std::shared_ptr<worker::ResultChannel>(std::move(channel));
  // Left null without attempts, which offer tests before use and delete accepts.
  sender->handed = handed ? new std::shared_ptr<scheduler::HandedAttempts>(std::move(handed)) : nullptr;
  return self;
}

// Acquires nothing itself: the caller must already hold count permits, since give_back releases
// that many without checking. A count above what was taken would let more jobs run than the
// semaphore allows.
PyObject* new_job_permit(PyObject* type, std::shared_ptr<worker::Semaphore> semaphore, std::uint32_t count,
                         std::function<void()> done) {
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  // No permit exists on this path, so nothing is released and done is not told.
  if (!self) return nullptr;
  auto* p = reinterpret_cast<PermitObject*>(self);
  p->mu = new std::mutex;
  p->held = new std::optional<Held>(Held{std::move(semaphore), count, std::move(done)});
  return self;
}

}  // namespace kestal::py
