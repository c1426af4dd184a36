// The small layer between the engine and the CPython C API: owned references,
// scopes that release and take the interpreter lock, the receiver borrow
// counter, and raising exceptions.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestal/db/stop_check.hpp"

namespace kestal::py {

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null after a failed call).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// The end of the interpreter. Once Python has begun to finalise, a thread
// other than the finalising one that waits for the interpreter lock is ended
// by Python with pthread_exit, which unwinds its stack; an unwinding that
// meets a destructor (the one giving the lock back, say) or any other frame
// that may not throw aborts the whole process. A thread of this module that
// would be ended so stops instead where it is, for good, holding neither the
// lock nor a lock of ours (only references it will never drop), and the
// process ends around it with its own status.

// True once the interpreter is finalising or gone.
bool interpreter_ending();

// Stops the calling thread for good, with every signal blocked.
[[noreturn]] void stop_for_good();

// Runs `fn`, which takes the interpreter lock or calls Python code (which may
// give the lock up and wait for it again); when the interpreter ends this
// thread meanwhile, the thread stops for good right here, so that no frame of
// ours is unwound. Wrap the innermost call, so that nothing of the caller's
// is released without the lock.
template <class F>
decltype(auto) calling_python(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (abi::__forced_unwind&) {
    stop_for_good();
  }
}

// PyEval_RestoreThread and PyGILState_Ensure for threads that may still run
// while the interpreter ends: they stop for good rather than be ended.
// ensure_gil on a thread that has no thread state waits while a fork is
// under way (hold_thread_states_for_fork) before it makes one.
void restore_thread(PyThreadState* state);
PyGILState_STATE ensure_gil();

// A thread state is made under a lock of the interpreter's list of them, and
// a child forked while another thread held that lock waits for it for good
// as the interpreter sets itself up after the fork (3.11 takes it before it
// makes it anew). The engine's threads make theirs in ensure_gil, which waits
// from hold_thread_states_for_fork (before the fork, without the GIL: it
// waits for the threads making theirs, which need it) to the end of the hold
// (after the fork, in the parent and in the child).
void hold_thread_states_for_fork();
void end_thread_states_hold_in_parent();
void end_thread_states_hold_in_child();

// The thread state of an engine thread that runs Python code again and again
// (a runner of tasks), kept from its first use to the end of its owner: made
// and deleted at every take of the lock (ensure_gil, then PyGILState_Release)
// it would cost at each take the mapping of its frame stack's memory and, at
// its deletion, the unmapping (which interrupts every processor running a
// thread of the process). Python sees one thread, as in any thread pool: a
// threading.local set under one take is still there at the next. Made and
// used on one thread only.
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  // Deletes the state, with the lock taken for it; once the interpreter has
  // begun to end, the state is the interpreter's to free and is left alone.
  // Without the lock.
  ~KeptThreadState();
  // Takes the interpreter lock with this thread's state, made at the first
  // take (ensure_gil). The thread must not hold the lock.
  void take();
  // Gives the lock back, keeping the state.
  void give_back();

 private:
  PyThreadState* state_ = nullptr;
};

// Runs `fn` (which needs the lock) in a contextvars.Context of its own, made
// fresh, entered for the call and left after it: what the call sets in a
// ContextVar goes with that context, and a later call on the same thread
// state starts from the variables' defaults, as on a thread state of its own.
// False with an exception set when the context could not be made, entered or
// left (`fn` ran only if it was entered); an exception `fn` left set stays,
// whatever leaving did.
template <class F>
bool in_fresh_context(F&& fn) {
  Ref context = Ref::steal(PyContext_New());
  if (!context || PyContext_Enter(context.get()) < 0) return false;
  std::forward<F>(fn)();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  const bool left = PyContext_Exit(context.get()) == 0;
  if (type) {
    if (!left) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  return left;
}

// Releases the interpreter lock for its lifetime. Nothing inside may touch a
// Python object.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() { restore_thread(state_); }

 private:
  PyThreadState* state_;
};

// Holds the interpreter lock for its lifetime, whether or not the calling
// thread held it before. Declared before the references it guards, so that
// they are dropped while the lock is still held.
class WithGil {
 public:
  WithGil() : state_(ensure_gil()) {}
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;
  ~WithGil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// Runs `fn` with the interpreter lock released and returns its result. `fn`
// must not touch a Python object.
template <class F>
auto without_gil(F&& fn) {
  AllowThreads scope;
  return std::forward<F>(fn)();
}

// Python code that the engine runs on the main thread (a log record it
// forwards, an event it raises) runs there the handlers of the signals that
// came meanwhile; the engine reports the errors of that code and clears them.
// keep_signal_error is called where it would clear one: an exception that is
// not an Exception (KeyboardInterrupt, SystemExit: what a signal handler
// raises) is kept instead of cleared, and raised by the next check_signals on
// that thread, or else as soon as the interpreter runs Python code again (a
// pending call), where the handler's own exception would have appeared.
// Both need the lock.
//
//   if (!forwarded && !keep_signal_error()) PyErr_Clear();
//
// True when the error was kept (none is set on return); false leaves it set.
bool keep_signal_error();
// Whether an exception is kept for the next check.
bool signal_error_kept();
// PyErr_CheckSignals, after raising the exception kept, if any, on the main
// thread: -1 with an exception set when either raised.
int check_signals();

// Signal handlers run on the main thread, between the interpreter's own
// steps: while a long store call runs there without the lock, a Ctrl-C would
// wait for its end. A SignalStop puts a stop check on the thread for such a
// call (kestal/db/stop_check.hpp): at the store's checkpoints, at most every
// kSignalRecheck, it takes the lock back and runs the handlers of the signals
// that arrived. A handler that raises stops the call, whose writes are then
// rolled back, and its exception stays set for raise_core to raise; a handler
// that returns lets the call go on. Once the store has been told to commit,
// nothing asks the check; after_store then runs the handlers of the signals
// that came meanwhile. On any other thread the scope adds no check.
//
//   auto stored = without_gil_until_signal([&] { return storage.enqueue_batch(jobs); });
//   if (!stored) return raise_core(stored.error());
//   StoredBatch what{"the batch", stored->size(), stored->empty() ? std::string() : stored->front().id};
//   return after_store(what, [&] { return wrap_jobs(st, std::move(*stored)); });
//
// A command that a call sent on its own (outside a transaction) and that the
// server has not answered may still run: a stop ends such a wait too, the
// exception then saying that it may have been stored, unless the call is
// one that must tell what it stored (a batch: SentCommands::Awaited), which
// waits for the answer as it waits for its commit's.
enum class SentCommands { MayBeLeft, Awaited };

class SignalStop final : public db::StopCheck {
 public:
  static constexpr std::chrono::milliseconds kSignalRecheck{50};
  // Needs the lock. Runs at once the handlers of the signals that came
  // before it (while the call read its arguments, say): one that raised
  // leaves its exception set and the stop already requested.
  explicit SignalStop(SentCommands sent = SentCommands::MayBeLeft);
  // Called without the lock, on the thread that made the SignalStop.
  bool stop_requested() override;
  bool leaves_sent_commands() const override { return leaves_sent_; }
  // Whether the thread runs signal handlers: the main thread of the main
  // interpreter.
  bool active() const { return active_; }
  // Whether a handler has raised: the call is to stop, its exception is set.
  bool stopped() const { return stopped_; }

 private:
  bool active_ = false;
  bool stopped_ = false;
  bool leaves_sent_;
  std::chrono::steady_clock::time_point next_;
};

// without_gil, and a signal whose handler raises stops the store call `fn`
// makes before its commit (SignalStop); one whose handler raised before the
// lock was given up stops it before it starts. `fn` returns a Result. Needs
// the lock. Every store call of a method on the main thread runs so: one
// that writes ends with end_stored_call (after_store), so that a signal
// that came once it had stored says so; one that stores nothing runs under
// read_until_signal. A stop's error, or any other, is raised by raise_core,
// which raises the handler's exception when one is set.
template <class F>
auto without_gil_until_signal(F&& fn, SentCommands sent = SentCommands::MayBeLeft) -> decltype(fn()) {
  SignalStop stop(sent);
  if (stop.stopped()) return std::unexpected(db::stopped_error().core());
  AllowThreads scope;
  db::ScopedStopCheck check(stop.active() ? &stop : nullptr);
  return std::forward<F>(fn)();
}

// without_gil_until_signal for a store call that stores nothing (a read, or
// the opening of a store): a signal whose handler raises ends it wherever it
// waits, and its result, had it come, is dropped for the handler's exception
// (the error is then a stop's, which raise_core raises as that exception).
template <class F>
auto read_until_signal(F&& fn) -> decltype(fn()) {
  auto r = without_gil_until_signal(std::forward<F>(fn));
  if (PyErr_Occurred()) {
    // Dropped without the lock: closing what it holds (a store just opened)
    // may wait.
    AllowThreads scope;
    r = std::unexpected(db::stopped_error().core());
  }
  return r;
}

// What a store call under a SignalStop stored, for the note on an exception
// that comes out of the call afterwards: `jobs` jobs, the first `first_id`,
// with `message` a message in a topic's log; or, for a call that stores no
// job, `done`, what it did ("3 jobs cancelled"), empty when it changed
// nothing.
struct StoredBatch {
  const char* what;  // "the batch", "the publish", "the cancellation"
  std::size_t jobs = 0;
  std::string first_id;
  bool message = false;
  std::string done;
};

// Ends a call whose store call has stored `stored`, returning its result,
// which `make` makes (a new reference; null with the exception set when it
// fails; after_store calls it only while no exception is set). A signal that
// came once the commit had gone out would raise out of the call at Python's
// next check, the result lost, looking like one that stopped the call before
// its commit: its handlers run here instead, and an exception that ends the
// call (theirs, the one of making the result, or one that a handler raised
// at a check the store made and then went on) carries a note saying what was
// stored. A handler that returns lets the result through.
PyObject* end_stored_call(PyObject* result, const StoredBatch& stored);

template <class Make>
PyObject* after_store(const StoredBatch& stored, Make&& make) {
  return end_stored_call(PyErr_Occurred() ? nullptr : std::forward<Make>(make)(), stored);
}

// What a call that stores no job did, for StoredBatch::done, from what its
// store call answered: "it returned True", "it returned 12"; nothing for an
// answer that says nothing changed (False, 0, none).
template <class T>
std::string returned_text(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "it returned True" : "";
  } else if constexpr (std::is_integral_v<T>) {
    return value ? "it returned " + std::to_string(value) : "";
  } else if constexpr (requires { value.has_value(); *value; }) {
    return value ? returned_text(*value) : "";
  } else if constexpr (requires { value.id; }) {
    return "it returned " + std::string(value.id);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "it returned " + std::string(value);
  } else {
    return "it ended";
  }
}

// Ends a method whose store call wrote and answered `value` (a store call's
// Result, void or not), returning what `make` makes of it, as after_store
// does, the note saying what it returned.
template <class R, class Make>
PyObject* after_write(const R& stored, Make&& make) {
  StoredBatch what{"the call"};
  if constexpr (std::is_void_v<typename R::value_type>)
    what.done = "it ended";
  else
    what.done = returned_text(*stored);
  return after_store(what, std::forward<Make>(make));
}

// The borrow counter every object of the module carries: 0 free, a positive
// count of shared borrows, -1 borrowed exclusively.
using BorrowCounter = std::atomic<std::intptr_t>;

// A borrow of one object for the duration of a call; released on every path.
// A clash raises RuntimeError and leaves the guard empty (false).
class Borrow {
 public:
  // Shared: fails with "Already mutably borrowed" while an exclusive borrow is held.
  static Borrow shared(BorrowCounter& counter);
  // Exclusive: fails with "Already borrowed" unless the object is free.
  static Borrow exclusive(BorrowCounter& counter);

  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow(Borrow&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)), exclusive_(o.exclusive_) {}
  ~Borrow() {
    if (!counter_) return;
    if (exclusive_)
      counter_->store(0, std::memory_order_release);
    else
      counter_->fetch_sub(1, std::memory_order_acq_rel);
  }
  explicit operator bool() const { return counter_ != nullptr; }

 private:
  Borrow(BorrowCounter* c, bool exclusive) : counter_(c), exclusive_(exclusive) {}
  BorrowCounter* counter_;
  bool exclusive_;
};

// Sets a Python exception of the given type with a UTF-8 message; returns null
// so that callers can `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);

// Adds a note (BaseException.add_note: shown in the traceback) to the
// exception being raised.
void add_note(std::string_view note);

// Adds a note ("while processing '{name}'") to the exception being raised.
void add_argument_note(const char* name);

// A str from UTF-8 bytes (invalid sequences replaced); null on failure.
inline PyObject* to_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace kestal::py
