/*
 * Exposes one attempt's durable steps to Python as three extension types: a session, the decision
 * it hands out for a run step, and the outcome of a sleep. new_step_session moves a StepAttempt
 * into a core that the session owns, and the methods reach it through session_method and then
 * in_session, except finish, which takes the locks itself. A run step needs two calls: begin_run
 * yields either stored bytes or a pending step, and a pending one goes back through commit_run
 * with its encoded result. Arguments become C++ values before the interpreter lock is dropped, and
 * Python objects are built only once it is held again.
 */
#include "steps/session.hpp"

#include <fmt/format.h>

#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/step/key.hpp"
#include "queue.hpp"  // KESTAL_FASTCALL
#include "state.hpp"
#include "steps/step_errors.hpp"

namespace kestal::py {

namespace {

// The attempt behind its lock. A session belongs to one attempt on one thread;
// the lock only makes the object safe to share. An operation that ends in an
// internal fault while holding it leaves the session poisoned for good.
struct SessionCore {
  // Lock order: the interpreter lock must not be held while waiting for this one.
  std::mutex mu;
  // State below is protected by mu.
  bool poisoned = false;
  // Empty only until new_step_session fills it; nothing here resets it, not even finish.
  std::optional<StepAttempt> attempt;
};

// tp_alloc returns zeroed memory and runs no C++ constructors, so the creating function must build
// borrow with placement new and the dealloc must destroy it by hand. The other two object structs
// follow the same rule.
struct SessionObject {
  PyObject_HEAD
  BorrowCounter borrow;
  // Owned; deleted in session_dealloc.
  SessionCore* core;
};

// What begin_run decided. A pending decision keeps the step the core handed
// out (key, position) hidden from Python, so a commit can only name a step the
// sequence itself assigned.
struct Decision {
  // begin_run sets either memoized or pending, and commit_run tells the two cases apart by pending
  // alone.
  std::optional<Bytes> memoized;
  std::string step_key;
  std::string idempotency_key;
  std::optional<RunStep> pending;
};

struct DecisionObject {
  PyObject_HEAD
  BorrowCounter borrow;
  Decision* d;
};

// What sleep_to hands back to Python. The string is held by owning pointer, and the two plain
// values sit directly in the object.
struct SleepOutcomeObject {
  PyObject_HEAD
  BorrowCounter borrow;
  std::string* step_key;
  std::int64_t wake_at;
  bool elapsed;
};

SessionObject* as_session(PyObject* o) { return reinterpret_cast<SessionObject*>(o); }
DecisionObject* as_decision(PyObject* o) { return reinterpret_cast<DecisionObject*>(o); }
SleepOutcomeObject* as_outcome(PyObject* o) { return reinterpret_cast<SleepOutcomeObject*>(o); }

// Built once and deliberately never destroyed, so a thread still running during process exit
// cannot meet a destructed error. Callers copy it into their result.
const CoreError& poisoned_error() {
  static const auto& e = *new CoreError(CoreError::other("step session is poisoned"));
  return e;
}

// Every session operation but finish: the interpreter lock is released first,
// then the session lock taken, so a thread waiting for the session never
// stalls the interpreter (nor deadlocks against an attached commit that holds
// the session and takes the interpreter lock to call its relay). On the main
// thread a signal whose handler raises ends the operation's store call as it
// ends any other (without_gil_until_signal); raise_step_error then raises the
// handler's exception.
template <class F>
auto in_session(SessionCore& core, F&& work) -> decltype(work(std::declval<StepAttempt&>())) {
  return without_gil_until_signal([&]() -> decltype(work(std::declval<StepAttempt&>())) {
    std::unique_lock lock(core.mu);
    // Tested under the lock, because a thread that waited for it may find that the previous holder
    // poisoned the session.
    if (core.poisoned || !core.attempt) return std::unexpected(poisoned_error());
    try {
      // An error returned as a Result passes through here and leaves the session usable; only a
      // thrown exception poisons it.
      return work(*core.attempt);
    } catch (...) {
      // Set before the unwinding releases the lock, so the next waiter is sure to see it.
      core.poisoned = true;
      throw;
    }
  });
}

// The receiver's session, borrowed for the call.
template <class F>
PyObject* session_method(PyObject* self, F&& body) noexcept {
  // This function is noexcept, so an exception that got past guarded would end the process. The
  // borrow lasts until body returns, and a refused one returns null.
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    Borrow b = Borrow::shared(as_session(self)->borrow);
    if (!b) return nullptr;
    return body(*as_session(self)->core);
  });
}

// Takes the session's type only to reach the module state, where the decision type is kept. Needs
// the interpreter lock, so it is called after in_session has returned.
PyObject* wrap_decision(PyTypeObject* session_type, Decision&& d) {
  ModuleState* st = state_of(session_type);
  if (!st) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(st->step_decision_type);
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_decision(self)->borrow) BorrowCounter(0);
  as_decision(self)->d = new Decision(std::move(d));
  return self;
}

// Same construction as wrap_decision. The key is copied because the outcome object outlives the
// result it is built from.
PyObject* wrap_outcome(PyTypeObject* session_type, const SleepOutcome& o) {
  ModuleState* st = state_of(session_type);
  if (!st) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(st->step_sleep_outcome_type);
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_outcome(self)->borrow) BorrowCounter(0);
  as_outcome(self)->step_key = new std::string(o.step_key);
  as_outcome(self)->wake_at = o.deadline;
  as_outcome(self)->elapsed = o.elapsed;
  return self;
}

// The view borrows from its argument, which must outlive the call using it; the callers keep name
// and key as locals throughout in_session. A missing value stays distinct from an empty string.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// ---- StepSession --------------------------------------------------------------

PyObject* begin_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_method(self, [&](SessionCore& core) -> PyObject* {
    static constexpr Params kParams{"StepSession.begin_run", {"name", "key"}, 1};
    std::string name;
    std::optional<std::string> key;
    if (!parse(kParams, args, nargs, kwnames, name, key)) return nullptr;
    // The lambda runs without the interpreter lock, so it may touch only C++ values such as name
    // and key, which parse has already filled.
    auto r = in_session(core, [&](StepAttempt& a) -> Result<Decision> {
      KESTAL_TRY_ASSIGN(auto begun, a.begin_run(name, view(key)));
      Decision d;
      if (auto* m = std::get_if<Memoized>(&begun)) {
        d.step_key = std::move(m->step_key);
        d.memoized = std::move(m->result);
      } else {
        auto& step = std::get<RunStep>(begun);
        // Copied, not moved, because the whole step is moved into pending on the next line and
        // commit_run later compares its key.
        d.step_key = step.step_key;
        d.pending = std::move(step);
      }
      // Joined after both branches, since it needs the step key either of them set. A run key of
      // `r1` and a step key of `pay#2` give `r1:pay#2`.
      d.idempotency_key = a.run_key() + ":" + d.step_key;
      return d;
    });
    if (!r) return raise_step_error(r.error());
    return wrap_decision(Py_TYPE(self), std::move(*r));
  });
}

PyObject* commit_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_method(self, [&](SessionCore& core) -> PyObject* {
    static constexpr Params kParams{"StepSession.commit_run", {"decision", "encoded"}, 2};
    PyObject* decision = nullptr;
    PyObject* encoded = nullptr;
    if (!parse(kParams, args, nargs, kwnames, decision, encoded)) return nullptr;
    ModuleState* st = state_of(Py_TYPE(self));
    if (!st) return nullptr;
    // Must precede as_decision, a plain reinterpret_cast that would read any other object's memory
    // as a Decision.
    if (!PyObject_TypeCheck(decision, reinterpret_cast<PyTypeObject*>(st->step_decision_type))) {
      PyErr_Format(PyExc_TypeError, "expected StepDecision, got '%.200s'", Py_TYPE(decision)->tp_name);
      add_argument_note("decision");
      return nullptr;
    }
    // Held to the end of the call, because d below refers into the decision object.
    Borrow held = Borrow::shared(as_decision(decision)->borrow);
    if (!held) return nullptr;
    if (!PyBytes_Check(encoded)) {
      PyErr_Format(PyExc_TypeError, "expected bytes, got '%.200s'", Py_TYPE(encoded)->tp_name);
      add_argument_note("encoded");
      return nullptr;
    }
    const Decision& d = *as_decision(decision)->d;
    // A memoized decision already has its result in storage and carries no step, so it is refused
    // before the session is touched.
    if (!d.pending)
      return raise(PyExc_RuntimeError, "commit_run was given a memoized decision, which has nothing to commit");
    // A copy, so the decision stays unchanged and Python may present it twice. The check against
    // the sequence below, not the decision itself, turns the second attempt away.
    const RunStep step = *d.pending;
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(encoded));
    // Copied while the interpreter lock is still held, as the commit runs without it. An empty
    // bytes object gives an empty result, which is still committed.
    Bytes bytes(p, p + PyBytes_GET_SIZE(encoded));
    auto r = in_session(core, [&](StepAttempt& a) -> Result<bool> {
      // Storage is written before the sequence accepts the step, so a decision
      // that is not this session's pending step (one of another session, or
      // one already committed) is refused before it can write a row at a
      // position this attempt never reached.
      const auto& pending = a.sequence().pending();
      // Kind, position and key must all match. If the sequence is waiting on position 4, a
      // decision for position 3 fails here even when its key is the same.
      if (!pending || pending->kind != StepKind::Run || pending->position != step.position ||
          pending->step_key != step.step_key)
        return std::unexpected(CoreError::config(fmt::format("step '{}' of job {} was committed out of turn",
                                                             preview_step_name(step.step_key), a.job_id())));
      return a.commit_run(step, std::move(bytes));
    });
    // Only failure is reported; the bool inside a successful result is dropped, and either value
    // returns None.
    if (!r) return raise_step_error(r.error());
    Py_RETURN_NONE;
  });
}

// Shared tail of both sleeps. A deadline still ahead is no error here: it comes back as an outcome
// with elapsed false, and stopping the task is left to the Python side.
PyObject* sleep_to(PyObject* self, SessionCore& core, std::int64_t deadline, std::int64_t now,
                   const std::optional<std::string>& name, const std::optional<std::string>& key) {
  auto r = in_session(core, [&](StepAttempt& a) { return a.sleep(view(name), view(key), deadline, now); });
  if (!r) return raise_step_error(r.error());
  return wrap_outcome(Py_TYPE(self), *r);
}

PyObject* sleep_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_method(self, [&](SessionCore& core) -> PyObject* {
    static constexpr Params kParams{"StepSession.sleep_for", {"duration_ms", "name", "key"}, 1};
    std::int64_t duration_ms = 0;
    std::optional<std::string> name, key;
    if (!parse(kParams, args, nargs, kwnames, duration_ms, name, key)) return nullptr;
    // The clock is read once; storage keeps the deadline a replayed sleep
    // already holds, so this one is only a candidate.
    const std::int64_t now = now_ms();
    // Saturating, since a huge duration would otherwise overflow a signed integer. With now at
    // 1000 and a duration of 500 the candidate is 1500. The same now goes along, so the deadline
    // is judged against the instant it was computed from.
    return sleep_to(self, core, sat_add(now, duration_ms), now, name, key);
  });
}

PyObject* sleep_until(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_method(self, [&](SessionCore& core) -> PyObject* {
    static constexpr Params kParams{"StepSession.sleep_until", {"wake_at", "name", "key"}, 1};
    std::int64_t wake_at = 0;
    std::optional<std::string> name, key;
    if (!parse(kParams, args, nargs, kwnames, wake_at, name, key)) return nullptr;
    // The instant is passed on unchanged, even if already past; now is what the attempt compares
    // it with.
    return sleep_to(self, core, wake_at, now_ms(), name, key);
  });
}

PyObject* run_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_method(self, [&](SessionCore& core) -> PyObject* {
    static constexpr Params kParams{"StepSession.run_key", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // Goes through in_session although it only reads, so a poisoned session raises here too. The
    // key is returned by value because the lock is gone by the time to_str runs.
    auto r = in_session(core, [](StepAttempt& a) -> Result<std::string> { return a.run_key(); });
    if (!r) return raise_step_error(r.error());
    return to_str(*r);
  });
}

// Builds the same string begin_run stores in a decision, but for whatever step_key the caller
// gives: the key is not checked against the steps of this attempt.
PyObject* idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_method(self, [&](SessionCore& core) -> PyObject* {
    static constexpr Params kParams{"StepSession.idempotency_key", {"step_key"}, 1};
    std::string step_key;
    if (!parse(kParams, args, nargs, kwnames, step_key)) return nullptr;
    auto r = in_session(core, [&](StepAttempt& a) -> Result<std::string> { return a.run_key() + ":" + step_key; });
    if (!r) return raise_step_error(r.error());
    return to_str(*r);
  });
}

// Avoids in_session because a poisoned session must not raise here: it is skipped and None
// returned. Bad arguments still raise, as parsing comes first.
PyObject* finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_method(self, [&](SessionCore& core) -> PyObject* {
    static constexpr Params kParams{"StepSession.finish", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    {
      // Released before the session lock is waited for, as every other
      // operation does: a thread holding the session inside an attached
      // commit takes the interpreter lock to call its relay.
      AllowThreads released;
      // Declared after `released`, so it is destroyed first: the session lock is let go before the
      // interpreter lock is taken back. The reverse order could deadlock with a thread that holds
      // one and wants the other.
      std::lock_guard lock(core.mu);
      if (!core.poisoned && core.attempt) {
        try {
          core.attempt->finish();
        } catch (...) {
          // The side effects already happened; closing never raises.
          core.poisoned = true;
        }
      }
    }
    Py_RETURN_NONE;
  });
}

// The type is read first because self is gone after tp_free. Instances of heap types own a
// reference to their type, dropped last. No method can still be using the core, since a caller
// holds a reference to the object during the call.
void session_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_session(self)->core;
  as_session(self)->borrow.~BorrowCounter();
  type->tp_free(self);
  Py_DECREF(type);
}

// The text before `--` in each doc string is what Python shows as the signature, so names and
// defaults there must be kept in step with the kParams of the method.
PyMethodDef session_methods[] = {
    {"begin_run", KESTAL_FASTCALL(begin_run), METH_FASTCALL | METH_KEYWORDS,
     "begin_run($self, name, key=None)\n--\n\n"
     "Decide what this step must do, without running anything.\n\n"
     "A divergence surfaces here, before the step's code runs, which is why each step is checked when it is\n"
     "asked for rather than at the end."},
    {"commit_run", KESTAL_FASTCALL(commit_run), METH_FASTCALL | METH_KEYWORDS,
     "commit_run($self, decision, encoded)\n--\n\n"
     "Commit the encoded result of the step `begin_run` handed out.\n\n"
     "`encoded` is what the package's serializer and codec produced: those are the bytes stored, and the\n"
     "bytes the limits are measured on."},
    {"sleep_for", KESTAL_FASTCALL(sleep_for), METH_FASTCALL | METH_KEYWORDS,
     "sleep_for($self, duration_ms, name=None, key=None)\n--\n\n"
     "Sleep for `duration_ms`, ending the attempt if the deadline is ahead.\n\n"
     "The clock is read once and the deadline it gives is only a candidate: storage keeps whatever a sleep\n"
     "row at this position already holds, so a replayed one-hour sleep wakes at the instant the first attempt\n"
     "settled rather than an hour after every crash."},
    {"sleep_until", KESTAL_FASTCALL(sleep_until), METH_FASTCALL | METH_KEYWORDS,
     "sleep_until($self, wake_at, name=None, key=None)\n--\n\nSleep until an absolute instant, in Unix milliseconds."},
    {"run_key", KESTAL_FASTCALL(run_key), METH_FASTCALL | METH_KEYWORDS,
     "run_key($self)\n--\n\n"
     "The id this durable run began under: the job's own, except across a `retry_dead`, which makes a new\n"
     "job for the same run."},
    {"idempotency_key", KESTAL_FASTCALL(idempotency_key), METH_FASTCALL | METH_KEYWORDS,
     "idempotency_key($self, step_key)\n--\n\nThe key to hand the downstream service for `step_key`."},
    {"finish", KESTAL_FASTCALL(finish), METH_FASTCALL | METH_KEYWORDS,
     "finish($self)\n--\n\n"
     "Close the attempt, warning if the job has recorded steps its code no longer runs. Never raises: the\n"
     "side effects already happened."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One attempt's durable steps.\n\n"
                    "Built only by `WorkerSteps.open_step_session` or its attached twin, which are the only sources\n"
                    "of the claim fence, never from the queue handle a worker was started from. Its internal lock\n"
                    "exists only so the object may be shared across threads: a session belongs to one attempt on\n"
                    "one thread.")},
    {Py_tp_methods, session_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {0, nullptr},
};

// ---- StepDecision -------------------------------------------------------------

template <PyObject* (*Read)(const Decision&)>
PyObject* decision_getter(PyObject* self, void*) {
  // The reader is a template argument, so each property gets its own plain C getter while the
  // borrow check is written once.
  Borrow b = Borrow::shared(as_decision(self)->borrow);
  if (!b) return nullptr;
  return Read(*as_decision(self)->d);
}

// None means the step is pending. A stored result of zero bytes is still memoized and reads as an
// empty bytes object, so Python code must test for None rather than truthiness.
PyObject* get_memoized(const Decision& d) {
  if (!d.memoized) Py_RETURN_NONE;
  return to_bytes(*d.memoized);
}
PyObject* get_step_key(const Decision& d) { return to_str(d.step_key); }
PyObject* get_idempotency_key(const Decision& d) { return to_str(d.idempotency_key); }

// The null setters make the properties read-only, so Python cannot alter a key between begin_run
// and commit_run.
PyGetSetDef decision_getset[] = {
    {"memoized", decision_getter<get_memoized>, nullptr,
     "The step's stored result, or `None` when the closure must run.", nullptr},
    {"step_key", decision_getter<get_step_key>, nullptr,
     "Identity of this step \xe2\x80\x94 `name#occurrence`, or the explicit key.", nullptr},
    {"idempotency_key", decision_getter<get_idempotency_key>, nullptr,
     "The key to hand the downstream service for this step.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Dropping an uncommitted decision tells the session nothing; the step stays pending in its
// sequence.
void decision_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_decision(self)->d;
  as_decision(self)->borrow.~BorrowCounter();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot decision_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "What `begin_run` decided, and the token `commit_run` needs back.\n\n"
                    "The pending step stays inside the object rather than being handed to Python as a position\n"
                    "and key a caller could invent: the position is the core's to assign, and storage refuses a\n"
                    "commit that does not match the rows it holds.")},
    {Py_tp_getset, decision_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(decision_dealloc)},
    {0, nullptr},
};

// ---- StepSleepOutcome ---------------------------------------------------------

PyObject* outcome_step_key(PyObject* self, void*) {
  Borrow b = Borrow::shared(as_outcome(self)->borrow);
  if (!b) return nullptr;
  return to_str(*as_outcome(self)->step_key);
}
PyObject* outcome_wake_at(PyObject* self, void*) {
  Borrow b = Borrow::shared(as_outcome(self)->borrow);
  if (!b) return nullptr;
  return PyLong_FromLongLong(as_outcome(self)->wake_at);
}
PyObject* outcome_elapsed(PyObject* self, void*) {
  Borrow b = Borrow::shared(as_outcome(self)->borrow);
  if (!b) return nullptr;
  return PyBool_FromLong(as_outcome(self)->elapsed);
}

PyGetSetDef outcome_getset[] = {
    {"step_key", outcome_step_key, nullptr, "Identity of the sleep step.", nullptr},
    {"wake_at", outcome_wake_at, nullptr, "The deadline storage settled on, in Unix milliseconds.", nullptr},
    {"elapsed", outcome_elapsed, nullptr, "Whether the deadline had already passed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Same order as session_dealloc: owned data, borrow counter, memory, then the type reference.
void outcome_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_outcome(self)->step_key;
  as_outcome(self)->borrow.~BorrowCounter();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot outcome_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Outcome of a sleep, as the shell sees it.\n\n"
                    "`elapsed` means the deadline had already passed and the attempt carries on. Otherwise the job\n"
                    "is `Pending` at `wake_at` and the task body must unwind now: anything it does past this point\n"
                    "runs unclaimed, and runs again on wake.")},
    {Py_tp_getset, outcome_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(outcome_dealloc)},
    {0, nullptr},
};

// Instantiation from Python is refused, so objects come only from the functions here that fill
// their pointers, which is why getters dereference without a null test. Without the base-type flag
// the types cannot be subclassed either, so an instance has exactly the layout its cast expects.
constexpr unsigned kValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

StepLimits session_limits() {
  StepLimits limits;
  // 256 KiB for one step against 4 MiB in total, so 16 results of full size use up the total long
  // before the count of 1000 matters. Reaching 1000 steps leaves about 4194 bytes for each on
  // average.
  limits.step_bytes = 262144;
  limits.step_count = 1000;
  limits.total_bytes = 4194304;
  return limits;
}

// The spec is static, so the returned pointer stays valid. The size must be that of the matching
// object struct, because tp_alloc reserves exactly that much.
PyType_Spec* step_session_type_spec() {
  static PyType_Spec spec = {"kestal._kestal.StepSession", sizeof(SessionObject), 0, kValueFlags, session_slots};
  return &spec;
}

PyType_Spec* step_decision_type_spec() {
  static PyType_Spec spec = {"kestal._kestal.StepDecision", sizeof(DecisionObject), 0, kValueFlags, decision_slots};
  return &spec;
}

PyType_Spec* step_sleep_outcome_type_spec() {
  static PyType_Spec spec = {"kestal._kestal.StepSleepOutcome", sizeof(SleepOutcomeObject), 0, kValueFlags,
                             outcome_slots};
  return &spec;
}

// Takes over the attempt even on failure: if allocation fails, the unique_ptr frees the core and
// the attempt with it, and null is returned.
PyObject* new_step_session(ModuleState* st, StepAttempt&& attempt) {
  auto* type = reinterpret_cast<PyTypeObject*>(st->step_session_type);
  // Everything that can throw is done before the Python object exists, so a half-built session
  // never reaches session_dealloc.
  auto core = std::make_unique<SessionCore>();
  core->attempt.emplace(std::move(attempt));
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_session(self)->borrow) BorrowCounter(0);
  // Ownership passes to the object here, and session_dealloc becomes responsible for the delete.
  as_session(self)->core = core.release();
  return self;
}

}  // namespace kestal::py
