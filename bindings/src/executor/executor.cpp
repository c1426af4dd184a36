// Executor(address, app_path, tasks, slots, token=None, executor_id=None):
// attaches in the constructor, runs jobs in prefork children, and lets the
// caller wait for the session's end in short slices so that Python signal
// handlers run between them.
//
// Locking: the session mutex guards only the slot (handle and pool) and is
// held just long enough to copy or empty it, never across a blocking wait, so
// wait, stop, is_running and shutdown cannot deadlock against each other or
// against the interpreter lock. Blocking calls run with the interpreter lock
// released; nothing here calls into Python from another thread.
#include "executor/executor.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "convert.hpp"
#include "errors.hpp"
#include "kestal/common/log.hpp"
#include "kestal/executor/attach.hpp"
#include "kestal/executor/attach_address.hpp"
#include "kestal/executor/executor_handle.hpp"
#include "kestal/prefork/prefork_pool.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

namespace {

constexpr const char* kTarget = "_kestal::executor";
// Bounds only the connection step; the attach handshake that follows is not given this limit.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Both pointers are filled together by attach_and_start, so code that finds a session uses handle
// and pool without testing them. They are shared so that a waiting thread can keep its own copy
// after the slot has been emptied.
struct Session {
  std::shared_ptr<executor::ExecutorHandle> handle;
  std::shared_ptr<prefork::PreforkPool> pool;
};

// The three strings are written once in executor_new, before Python can see the object, and are
// not changed afterwards; that is why the getters read them without the mutex.
struct Native {
  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
  std::mutex mutex;  // guards session
  std::optional<Session> session;

  // Hands out a second set of references, so the caller can block on the session after the mutex
  // is released, even if shutdown empties the slot meanwhile. An empty result means the session
  // was already taken.
  std::optional<Session> copy() {
    std::lock_guard lock(mutex);
    return session;
  }
};

// Holds a pointer rather than the Native itself because tp_alloc only gives zeroed memory and runs
// no C++ constructors. The object owns the Native, and executor_dealloc deletes it.
struct ExecutorObject {
  PyObject_HEAD
  Native* native;
};

// Does not test for null: executor_new returns an object only once its Native is in place, so a
// method called from Python finds one.
Native& native_of(PyObject* self) { return *reinterpret_cast<ExecutorObject*>(self)->native; }

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Attaching: everything the constructor does without the interpreter lock.
struct Attached {
  // Set exactly when attaching failed; session is then empty and must not be dereferenced.
  // Failures travel as text because no Python exception can be raised while the interpreter lock
  // is released.
  std::optional<std::string> error;
  std::optional<Session> session;
  std::string scheduler_id, peer;
  bool steps = false;
};

// Goes through address, connection, handshake, pool and handle in that order, and returns at the
// first step that reports an error. Config is taken by value because the handshake consumes it.
Attached attach_and_start(const std::string& address_text, executor::ExecutorConfig config,
                          const std::string& app_path) {
  Attached out;
  auto address = executor::parse_attach_address(address_text);
  if (!address) {
    out.error = address.error().text();
    return out;
  }
  auto transport = executor::connect_attach_address(*address, kConnectTimeout);
  if (!transport) {
    out.error = fmt::format("could not reach the scheduler at {}: {}", address->display(), transport.error().text());
    return out;
  }
  // Copied out first, since config is moved into attach on the next line and the pool still needs
  // the count.
  const std::uint32_t slots = config.slots;
  auto session = executor::attach(std::move(*transport), std::move(config));
  if (!session) {
    // A refusal is the scheduler's own answer and is passed on as it stands; other failures get
    // the address in front, so the user can tell which endpoint was tried.
    out.error = session.error().kind == executor::AttachError::Kind::Refused
                    ? session.error().message()
                    : fmt::format("could not attach to {}: {}", address->display(), session.error().message());
    return out;
  }
  // These fields are copied now because the session is moved into the handle further down.
  out.scheduler_id = session->scheduler_id;
  out.peer = session->peer_label;
  out.steps = has(session->scheduler_capabilities, "steps");

  prefork::PreforkOptions options;
  options.children = slots;
  options.app_path = app_path;
  options.claim_owner = std::nullopt;  // the scheduler holds the claims
  // Steps are relayed only if the scheduler listed the "steps" capability, the same flag that
  // executor_new checks for its log line.
  options.relay_steps = out.steps;
  auto pool = prefork::PreforkPool::create(std::move(options));
  // The side and step channels are in place before the first job can arrive.
  auto started = executor::ExecutorHandle::start(std::move(*session), pool,
                                                 [&](const std::shared_ptr<executor::ExecutorShared>& shared) {
                                                   pool->install_side(shared);
                                                   pool->install_steps(shared);
                                                 });
  if (!started) {
    out.error = fmt::format("could not attach to {}: {}", address->display(), started.error().text());
    return out;
  }
  // The pool is moved only here, after the callback above has used it; the handle and the pool
  // then enter the slot as one pair.
  out.session = Session{std::shared_ptr<executor::ExecutorHandle>(std::move(*started)), std::move(pool)};
  return out;
}

// The order matters: drain asks for no more work before the pool is stopped, and the connection is
// closed last. Callers run it with the interpreter lock released, because it can block until jobs
// in flight are done.
void end_session(Session s) {
  s.handle->drain();
  s.pool->stop();
  s.handle->shutdown();
}

// Does all the work in tp_new: checks arguments, attaches without the interpreter lock, and only
// then allocates the Python object. A failed attach therefore leaves no half-built Executor for
// executor_dealloc to handle.
PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(type, [&]() -> PyObject* {
    static constexpr Params kParams{"Executor", {"address", "app_path", "tasks", "slots", "token", "executor_id"}, 4};
    std::string address, app_path;
    std::vector<std::string> tasks;
    std::uint32_t slots = 0;
    std::optional<std::string> token, executor_id;
    if (!parse(kParams, args, kwargs, address, app_path, tasks, slots, token, executor_id)) return nullptr;
    if (slots == 0) return raise(PyExc_ValueError, "slots must be at least 1");
    if (tasks.empty())
      return raise(PyExc_ValueError, "no tasks are registered on this app, so the executor would never be sent any work");

    auto config = executor::ExecutorConfig::with_defaults();
    // When the argument is left out or None, the id that with_defaults supplied stays in place.
    if (executor_id) config.executor_id = *executor_id;
    config.tasks = std::move(tasks);
    config.slots = slots;
    config.token = std::move(token);
    config.capabilities = {"steps"};
    // Taken from config rather than from the argument, so it is the id really used, default
    // included. It must be copied before config is moved into the call below.
    const std::string id = config.executor_id;

    Attached attached = without_gil([&] { return attach_and_start(address, std::move(config), app_path); });
    if (attached.error) return raise(PyExc_RuntimeError, *attached.error);
    // A missing step store does not fail the attach; it is only logged, and the executor runs on.
    if (!attached.steps) {
      KESTAL_INFO(kTarget,
                  "[kestal] scheduler {} advertises no step store; durable steps on executor {} will be refused "
                  "rather than run un-memoized",
                  escaped(attached.scheduler_id), escaped(id));
    }
    PyObject* self = type->tp_alloc(type, 0);
    // The session is already live at this point, with its pool and connection, so it has to be
    // ended here: no object exists whose dealloc would do it.
    if (!self) {
      without_gil([&] { end_session(std::move(*attached.session)); });
      return nullptr;
    }
    auto* n = new Native;
    n->scheduler_id = attached.scheduler_id;
    n->executor_id = id;
    n->peer = attached.peer;
    n->session = std::move(attached.session);
    reinterpret_cast<ExecutorObject*>(self)->native = n;
    return self;
  });
}

// Works on a copy of the session, so neither the mutex nor the interpreter lock is held while it
// blocks.
PyObject* executor_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    static constexpr Params kParams{"Executor.wait", {"timeout_ms"}, 1};
    std::uint64_t timeout_ms = 0;
    if (!parse(kParams, args, nargs, kwnames, timeout_ms)) return nullptr;
    auto session = native_of(self).copy();
    // An emptied slot counts as ended, so a caller looping until True also stops after shutdown.
    if (!session) Py_RETURN_TRUE;
    // The clamp comes before the signed cast: with 64-bit milliseconds, 2^64-1 would otherwise
    // turn into -1, and it becomes the largest positive wait instead.
    const auto timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, std::chrono::milliseconds::max().count())));
    const bool ended = without_gil([&] {
      const bool e = session->handle->wait(timeout);
      session.reset();  // a last reference must not end the session under the interpreter lock
      return e;
    });
    return PyBool_FromLong(ended);
  });
}

// False in two cases: shutdown has emptied the slot, or the session is still there but has ended
// by itself.
PyObject* executor_is_running(PyObject* self, PyObject*) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    auto& n = native_of(self);
    std::lock_guard lock(n.mutex);
    return PyBool_FromLong(n.session && !n.session->handle->shared()->ended());
  });
}

// Leaves the session in the slot, unlike shutdown, so wait can still report its end and shutdown
// can still close it. After shutdown the slot is empty and this does nothing.
PyObject* executor_stop(PyObject* self, PyObject*) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    auto& n = native_of(self);
    std::lock_guard lock(n.mutex);
    if (n.session) {
      n.session->handle->drain();
      n.session->pool->stop();
    }
    Py_RETURN_NONE;
  });
}

PyObject* executor_shutdown(PyObject* self, PyObject*) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    auto& n = native_of(self);
    std::optional<Session> taken;
    {
      // The swap under the mutex lets exactly one caller take the session. A later shutdown finds
      // the slot empty and returns at once, without waiting for the first caller to finish.
      std::lock_guard lock(n.mutex);
      taken.swap(n.session);
    }
    if (taken) without_gil([&] { end_session(std::move(*taken)); });
    Py_RETURN_NONE;
  });
}

PyObject* get_peer(PyObject* self, void*) { return to_str(native_of(self).peer); }
PyObject* get_executor_id(PyObject* self, void*) { return to_str(native_of(self).executor_id); }
PyObject* get_scheduler_id(PyObject* self, void*) { return to_str(native_of(self).scheduler_id); }

// CPython picks the real signature from the METH_ flags, so the flags of an entry must match its
// function. The step through void (*)(void) avoids the compiler's warning about casting between
// unlike function types.
#define KESTAL_FASTCALL_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

PyMethodDef executor_methods[] = {
    {"wait", KESTAL_FASTCALL_FN(executor_wait), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, timeout_ms)\n--\n\n"
     "Block for at most `timeout_ms`, returning whether the session has ended.\n\n"
     "The caller loops on this so that each return hands the GIL back, which is the only moment a pending "
     "Python signal handler can run."},
    {"is_running", executor_is_running, METH_NOARGS,
     "is_running($self)\n--\n\nWhether the scheduler session is still open."},
    {"stop", executor_stop, METH_NOARGS,
     "stop($self)\n--\n\n"
     "Ask the scheduler to stop sending work and finish what is in flight.\n\n"
     "Returns immediately: `wait` never holds the handle lock while it blocks, so a signal handler between "
     "`wait` calls and a caller on any other thread alike can stop the executor at once."},
    {"shutdown", executor_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\nDrain in-flight work, disconnect, and join. Idempotent."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only.
PyGetSetDef executor_getset[] = {
    {"peer", get_peer, nullptr, "Peer label of the scheduler connection.", nullptr},
    {"executor_id", get_executor_id, nullptr, "Identity this executor attached under.", nullptr},
    {"scheduler_id", get_scheduler_id, nullptr, "Identity the scheduler announced when it accepted this attach.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type pointer is saved first because self is gone after tp_free. An instance of a heap type
// holds a reference to its type, which is given back last.
void executor_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (Native* n = reinterpret_cast<ExecutorObject*>(self)->native) {
    std::optional<Session> left;
    {
      std::lock_guard lock(n->mutex);
      left.swap(n->session);
    }
    // Discarded without shutdown: end the attachment rather than leave its
    // threads and children behind.
    if (left) without_gil([&] { end_session(std::move(*left)); });
    delete n;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// There is no tp_init: since tp_new is overridden, object's own __init__ accepts the constructor
// arguments and ignores them.
PyType_Slot executor_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Executor(address, app_path, tasks, slots, token=None, executor_id=None)\n--\n\n"
                    "A running attachment to a scheduler.\n\n"
                    "Constructed already connected: the handshake happens in `__new__`, so a bad token or an "
                    "unreachable scheduler raises here rather than after the pool has been built.")},
    {Py_tp_new, reinterpret_cast<void*>(executor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(executor_dealloc)},
    {Py_tp_methods, executor_methods},
    {Py_tp_getset, executor_getset},
    {0, nullptr},
};

}  // namespace

// The spec is static because the caller receives a pointer to it. Without Py_TPFLAGS_BASETYPE,
// Python code cannot subclass Executor.
PyType_Spec* executor_type_spec() {
  static PyType_Spec spec = {"kestal._kestal.Executor", sizeof(ExecutorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, executor_slots};
  return &spec;
}

}  // namespace kestal::py
