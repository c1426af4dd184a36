/*
 * Hands out durable-step sessions to Python by two routes that end alike: an attempt is checked, a
 * step store is built for it, StepAttempt::open takes the store over and new_step_session wraps
 * the result. A worker's handle checks the attempt against the job row in storage, while an
 * attached executor's handle checks it against the dispatch frame it was built from and commits
 * through the relay. A prefork child gets its worker handle from the queue, which joins its own
 * storage and namespace to the claim owner found in the environment. Both Python types keep their
 * C++ value behind a pointer, set right after allocation and deleted in the type's dealloc. A
 * step's key can also be derived here with no session open.
 */
#include "steps/openers.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "kestal/common/utf8.hpp"
#include "kestal/protocol/job_frame.hpp"
#include "kestal/protocol/scheduler_message.hpp"
#include "kestal/step/key.hpp"
#include "kestal/storage/storage_step_store.hpp"
#include "queue.hpp"
#include "state.hpp"
#include "steps/attached_store.hpp"
#include "steps/session.hpp"
#include "steps/step_errors.hpp"

namespace kestal::py {

namespace {

constexpr const char* kClaimOwnerVariable = "KESTAL_CLAIM_OWNER";

// ---- WorkerSteps --------------------------------------------------------------

struct WorkerStepsValue {
  // Goes into the Attempt that the storage step store is built with, beside the attempt number.
  std::string owner;
  // Passed to get_job with the job id, so the lookup is made in this namespace; nullopt when the
  // worker has none.
  std::optional<std::string> ns;
  // Shared with the stores built from it, so a session still open keeps the storage alive after
  // this handle is gone.
  std::shared_ptr<Storage> storage;
};

struct WorkerStepsObject {
  // The memory comes from tp_alloc zero-filled and no C++ constructor runs on it, so whoever
  // creates the object must construct `borrow` in place and set `v`, and the dealloc must undo
  // both by hand.
  PyObject_HEAD
  BorrowCounter borrow;
  WorkerStepsValue* v;
};

WorkerStepsObject* as_worker_steps(PyObject* o) { return reinterpret_cast<WorkerStepsObject*>(o); }

// The job row decides whether this attempt may open: an attempt superseded by
// a reclaim or a retry must not write into the live attempt's sequence.
Result<StepAttempt> open_worker_attempt(const WorkerStepsValue& v, const std::string& job_id, std::int32_t attempt) {
  // Two failures are kept apart: an error from storage returns here as it is, while a lookup that
  // succeeds but finds no row becomes a lost claim on the next line.
  KESTAL_TRY_ASSIGN(auto job, v.storage->get_job(job_id, v.ns));
  if (!job) return std::unexpected(CoreError::claim_lost(fmt::format("job {} no longer exists", job_id)));
  // The numbers must be equal, not merely in order: with retry_count 2 in the row, attempt 1 is
  // refused as superseded, and so is attempt 3, which the row has not reached.
  if (job->retry_count != attempt)
    return std::unexpected(CoreError::claim_lost(
        fmt::format("job {} is on attempt {} and this one is {}", job_id, job->retry_count, attempt)));
  auto store = std::make_unique<StorageStepStore>(v.storage, Attempt{v.owner, attempt, std::nullopt});
  return StepAttempt::open(std::move(store), *job, session_limits());
}

PyObject* worker_open_step_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    ModuleState* st = state_of(Py_TYPE(self));
    if (!st) return nullptr;
    // Lives until the lambda returns, so the borrow also covers the stretch below that runs
    // without the GIL.
    Borrow b = Borrow::shared(as_worker_steps(self)->borrow);
    if (!b) return nullptr;
    static constexpr Params kParams{"WorkerSteps.open_step_session", {"job_id", "attempt"}, 2};
    // Owned copies rather than views of the arguments, since they are read while the GIL is
    // released.
    std::string job_id;
    std::int32_t attempt = 0;
    if (!parse(kParams, args, nargs, kwnames, job_id, attempt)) return nullptr;
    const WorkerStepsValue& v = *as_worker_steps(self)->v;
    // The job read may block, so it runs without the GIL; the callable must therefore touch no
    // Python object, and it works on plain C++ values alone. The error is turned into an exception
    // after it, with the GIL held again.
    auto r = without_gil_until_signal([&] { return open_worker_attempt(v, job_id, attempt); });
    if (!r) return raise_step_error(r.error());
    return new_step_session(st, std::move(*r));
  });
}

PyObject* worker_owner(PyObject* self, void*) {
  Borrow b = Borrow::shared(as_worker_steps(self)->borrow);
  if (!b) return nullptr;
  return to_str(as_worker_steps(self)->v->owner);
}

PyObject* worker_namespace(PyObject* self, void*) {
  Borrow b = Borrow::shared(as_worker_steps(self)->borrow);
  if (!b) return nullptr;
  const auto& ns = as_worker_steps(self)->v->ns;
  // No namespace reads as None, which stays distinct from a namespace that is an empty string.
  if (!ns) Py_RETURN_NONE;
  return to_str(*ns);
}

void worker_steps_dealloc(PyObject* self) {
  // Read before the memory is freed: an instance of a heap type owns a reference to its type,
  // which can be given back only once tp_free, reached through that type, has run.
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the last storage handle may close a pool; other threads run meanwhile.
  WorkerStepsValue* v = as_worker_steps(self)->v;
  without_gil([&] { delete v; });
  // Matches the placement new in new_worker_steps; tp_free releases raw memory and runs no
  // destructor.
  as_worker_steps(self)->borrow.~BorrowCounter();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef worker_steps_methods[] = {
    {"open_step_session", KESTAL_FASTCALL(worker_open_step_session), METH_FASTCALL | METH_KEYWORDS,
     "open_step_session($self, job_id, attempt)\n--\n\n"
     "Open the durable-step session for one attempt of `job_id`.\n\n"
     "`attempt` is checked against the job row, not taken at its word: an attempt that has been superseded\n"
     "(reclaimed by another worker, or retried past this one) must not write into the live attempt's\n"
     "sequence, and finding out here gives a clearer error than the storage fence's refusal on the first commit."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef worker_steps_getset[] = {
    {"owner", worker_owner, nullptr,
     "The worker id every step opened here is fenced on.\n\n"
     "It is read from the worker rather than set by it: a caller that could name an owner could write into\n"
     "another worker's attempt.",
     nullptr},
    {"namespace", worker_namespace, nullptr, "The namespace of the jobs this worker runs, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot worker_steps_slots[] = {
    {Py_tp_doc, const_cast<char*>("The storage handle and execution claim one worker opens its steps under.")},
    {Py_tp_methods, worker_steps_methods},
    {Py_tp_getset, worker_steps_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(worker_steps_dealloc)},
    {0, nullptr},
};

// ---- AttachedSteps ------------------------------------------------------------

struct AttachedValue {
  // The job as the frame described it, built with empty bytes as job_from_frame's second argument;
  // its id and retry_count are what a caller's arguments are compared with.
  Job dispatch;
  // Immutable and shared, so opening a session again hands the same bytes to another store without
  // copying them.
  std::shared_ptr<const Bytes> snapshot;
  // Whether the scheduler offers a step store, as the creator of the object said; false makes
  // every open fail.
  bool supported = false;
};

struct AttachedObject {
  PyObject_HEAD
  BorrowCounter borrow;
  // A strong reference, reported to the garbage collector by attached_traverse; null once
  // attached_clear has run.
  PyObject* relay;
  AttachedValue* v;
};

AttachedObject* as_attached(PyObject* o) { return reinterpret_cast<AttachedObject*>(o); }

// Whatever can fail comes before or at tp_alloc: the arguments are parsed, the frame decoded and
// the value built first. An object that exists is thus filled in completely, and its dealloc never
// meets an unconstructed `borrow`. Keep new fallible steps above the allocation.
PyObject* attached_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(type, [&]() -> PyObject* {
    static constexpr Params kParams{"AttachedSteps", {"relay", "job_frame", "snapshot", "supported"}, 4};
    PyObject* relay = nullptr;
    // A view, not a copy: it may be read only during this call, while `args` keeps the argument
    // alive.
    std::string_view job_frame;
    Bytes snapshot;
    bool supported = false;
    if (!parse(kParams, args, kwargs, relay, job_frame, snapshot, supported)) return nullptr;
    auto message = protocol::decode_scheduler_header(job_frame);
    if (!message)
      return raise(PyExc_ValueError, "the dispatch frame could not be read back: " + message.error().render());
    // A scheduler message is one of several kinds; get_if gives null for any but a job, so a
    // well-formed control frame is refused here rather than by the decoder.
    const auto* job = std::get_if<protocol::SchedulerMessage::Job>(&message->value);
    if (!job)
      return raise(PyExc_ValueError, "durable steps need the job's own dispatch frame, not a control frame");
    auto value = std::make_unique<AttachedValue>();
    value->dispatch = protocol::job_from_frame(*job, Bytes{});
    value->snapshot = std::make_shared<const Bytes>(std::move(snapshot));
    value->supported = supported;
    PyObject* self = type->tp_alloc(type, 0);
    // The value still belongs to the unique_ptr at this point, so it is freed when the allocation
    // fails.
    if (!self) return nullptr;
    new (&as_attached(self)->borrow) BorrowCounter(0);
    // parse gave a borrowed pointer; the object needs a reference of its own to outlive the call.
    as_attached(self)->relay = Py_NewRef(relay);
    as_attached(self)->v = value.release();
    return self;
  });
}

Result<StepAttempt> open_attached_attempt(PyObject* relay, const AttachedValue& v, const std::string& job_id,
                                          std::int32_t attempt) {
  // Tested before the identity of the job, so a scheduler without a step store is named as the
  // cause even when the job or attempt would not match either.
  if (!v.supported)
    return std::unexpected(CoreError::other(fmt::format(
        "job {} uses durable steps, but the scheduler this executor is attached to offers no step store", job_id)));
  // Both must match: if the dispatch is job "a" on attempt 1, then "a" with attempt 0 and "b" with
  // attempt 1 are each refused as a lost claim.
  if (job_id != v.dispatch.id || attempt != v.dispatch.retry_count)
    return std::unexpected(CoreError::claim_lost(
        fmt::format("job {} attempt {} is not the dispatch this executor is running (job {} attempt {})", job_id,
                    attempt, v.dispatch.id, v.dispatch.retry_count)));
  // The store takes its own reference to the relay, so a session may outlive this object; taking
  // it needs the GIL, which is why the caller does not release it here.
  auto store = std::make_unique<AttachedStepStore>(relay, v.snapshot);
  return StepAttempt::open(std::move(store), v.dispatch, session_limits());
}

PyObject* attached_open_step_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    ModuleState* st = state_of(Py_TYPE(self));
    if (!st) return nullptr;
    Borrow b = Borrow::shared(as_attached(self)->borrow);
    if (!b) return nullptr;
    static constexpr Params kParams{"AttachedSteps.open_step_session", {"job_id", "attempt"}, 2};
    std::string job_id;
    std::int32_t attempt = 0;
    if (!parse(kParams, args, nargs, kwnames, job_id, attempt)) return nullptr;
    // Nothing here touches storage: the steps come from the snapshot.
    auto r = open_attached_attempt(as_attached(self)->relay, *as_attached(self)->v, job_id, attempt);
    if (!r) return raise_step_error(r.error());
    return new_step_session(st, std::move(*r));
  });
}

int attached_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance owns a reference to its heap type, so the type is visited too; otherwise a cycle
  // through the type could not be collected.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_attached(self)->relay);
  return 0;
}

int attached_clear(PyObject* self) {
  // Py_CLEAR sets the field to null before it drops the reference, so code run by that drop sees
  // no stale pointer, and the second call, from the dealloc after a collection, does nothing.
  Py_CLEAR(as_attached(self)->relay);
  return 0;
}

void attached_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Must come first: dropping the relay can run Python code and start a collection, which must not
  // traverse an object half taken apart.
  PyObject_GC_UnTrack(self);
  attached_clear(self);
  // Frees no Python object; the snapshot's bytes stay while a store still shares them.
  delete as_attached(self)->v;
  as_attached(self)->borrow.~BorrowCounter();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef attached_methods[] = {
    {"open_step_session", KESTAL_FASTCALL(attached_open_step_session), METH_FASTCALL | METH_KEYWORDS,
     "open_step_session($self, job_id, attempt)\n--\n\n"
     "Open the durable-step session for one attempt of `job_id`.\n\n"
     "Both arguments are checked against the dispatch, not taken at their word: an attempt that has been\n"
     "superseded must not write into the live attempt's sequence."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot attached_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "AttachedSteps(relay, job_frame, snapshot, supported)\n--\n\n"
                    "The channel one attached job opens its durable steps over: the twin of `WorkerSteps` for a\n"
                    "process that holds no claim and no database. Built per job, because everything it needs (the\n"
                    "job the dispatch frame described and the step snapshot sent ahead of it) arrives with the\n"
                    "dispatch.")},
    {Py_tp_new, reinterpret_cast<void*>(attached_new)},
    {Py_tp_methods, attached_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(attached_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(attached_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(attached_dealloc)},
    {0, nullptr},
};

// ---- derive_step_key and the queue methods --------------------------------------

PyObject* derive_step_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(nullptr, [&]() -> PyObject* {
    // The last number counts the required arguments: `name` must be given, while `key` and
    // `occurrence` keep the defaults set below.
    static constexpr Params kParams{"derive_step_key", {"name", "key", "occurrence"}, 1};
    std::string name;
    std::optional<std::string> key;
    std::uint32_t occurrence = 0;
    if (!parse(kParams, args, nargs, kwnames, name, key, occurrence)) return nullptr;
    // A lambda of its own, so that KESTAL_TRY can return a Result from it; the function around it
    // returns a PyObject*.
    Result<std::string> r = [&]() -> Result<std::string> {
      // A key that is given wins and `occurrence` is then ignored. An empty string counts as
      // given, so it goes to derive_key instead of falling through to the numbered form.
      if (key) return derive_key(name, *key);
      KESTAL_TRY(validate_step_name(name));
      // Without a key the position among steps of the same name tells them apart: "charge" gives
      // "charge#0" by default and "charge#2" for occurrence 2.
      return fmt::format("{}#{}", name, occurrence);
    }();
    if (!r) return raise_step_error(r.error());
    return to_str(*r);
  });
}

PyObject* supports_steps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState&) -> PyObject* {
    static constexpr Params kParams{"PyQueue.supports_steps", {}, 0};
    // Parsed although there are no parameters, so that a call with arguments is still checked
    // against the signature.
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    Py_RETURN_TRUE;
  });
}

// The claim owner a prefork child was spawned with: set, valid UTF-8 and not empty.
std::optional<std::string> claim_owner_from_env() {
  const char* value = std::getenv(kClaimOwnerVariable);
  if (!value || !*value || !utf8::is_valid(value)) return std::nullopt;
  // Copied at once, because getenv points into the environment, which a later change to it may
  // overwrite.
  return std::string(value);
}

PyObject* inherited_worker_steps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.inherited_worker_steps", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto owner = claim_owner_from_env();
    if (!owner) Py_RETURN_NONE;
    // Builds a new handle at each call, with copies of the queue's namespace and storage pointer,
    // so it does not depend on the queue staying alive.
    return new_worker_steps(st, std::move(*owner), q.ns, q.storage);
  });
}

// Without Py_TPFLAGS_BASETYPE neither type can be subclassed from Python, and the immutable flag
// stops attributes being set on the type itself.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

}  // namespace

PyMethodDef derive_step_key_def = {
    "derive_step_key", KESTAL_FASTCALL(derive_step_key), METH_FASTCALL | METH_KEYWORDS,
    "derive_step_key(name, key=None, occurrence=0)\n--\n\n"
    "Derive a step's identity under the core's rules, without a session.\n\n"
    "For the inline path only: test mode has no session to derive through, and rules rolled by hand in\n"
    "Python would drift from the worker's, so the same rules live in one place (an empty key, for instance,\n"
    "is refused here exactly as a worker refuses it)."};

PyMethodDef queue_step_methods[] = {
    {"supports_steps", KESTAL_FASTCALL(supports_steps), METH_FASTCALL | METH_KEYWORDS,
     "supports_steps($self)\n--\n\n"
     "Whether this backend implements a step store at all.\n\n"
     "Answers without opening a session, which costs a job read."},
    {"inherited_worker_steps", KESTAL_FASTCALL(inherited_worker_steps), METH_FASTCALL | METH_KEYWORDS,
     "inherited_worker_steps($self)\n--\n\n"
     "The step handle this process was spawned with, if it holds a claim.\n\n"
     "A prefork child's only route to one: its parent won the claim and passed the owner on the spawn. None\n"
     "in every other process (a plain enqueue-side queue, or an attached executor), and durable steps then\n"
     "refuse rather than run without memoisation."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Spec* worker_steps_type_spec() {
  // Instantiation from Python is disallowed, which leaves new_worker_steps as the way to make one,
  // so `v` is set on any instance that Python sees. No garbage collection flag is needed, as the
  // value holds no Python objects.
  static PyType_Spec spec = {"kestal._kestal.WorkerSteps", sizeof(WorkerStepsObject), 0,
                             kFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, worker_steps_slots};
  return &spec;
}

PyType_Spec* attached_steps_type_spec() {
  // Collected by the garbage collector because the relay is an arbitrary Python object that may
  // refer back to this one; the flag goes together with the traverse and clear slots.
  static PyType_Spec spec = {"kestal._kestal.AttachedSteps", sizeof(AttachedObject), 0, kFlags | Py_TPFLAGS_HAVE_GC,
                             attached_slots};
  return &spec;
}

PyObject* new_worker_steps(ModuleState* st, std::string owner, std::optional<std::string> ns,
                           std::shared_ptr<Storage> storage) {
  auto* type = reinterpret_cast<PyTypeObject*>(st->worker_steps_type);
  // Built before the object, so that running out of memory here leaves no half-made instance
  // behind, and held by a unique_ptr in case tp_alloc fails.
  auto value = std::make_unique<WorkerStepsValue>(WorkerStepsValue{std::move(owner), std::move(ns), std::move(storage)});
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_worker_steps(self)->borrow) BorrowCounter(0);
  // Ownership passes to the object here, and worker_steps_dealloc deletes it.
  as_worker_steps(self)->v = value.release();
  return self;
}

}  // namespace kestal::py
