#include "pyhelpers.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace kestal::py {

bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsInitialized() || Py_IsFinalizing();
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

void stop_for_good() {
  // The process's signals go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

void restore_thread(PyThreadState* state) {
  // Python itself tells the finalising thread from the others here, even by
  // a thread state it has already freed.
  calling_python([&] { PyEval_RestoreThread(state); });
}

namespace {

// Holds back the making of thread states while a fork is under way. A
// thread that makes its own pays two atomic steps when no fork is under way:
// it counts itself in, then looks for a fork; a fork counts itself in, then
// waits for the threads counted (sequentially consistent, so that one of the
// two sees the other).
class ThreadStateGate {
 public:
  // Before a thread makes its thread state: waits while a fork is under way.
  void enter() {
    for (;;) {
      making_.fetch_add(1);
      if (forks_.load() == 0) return;
      leave();
      std::unique_lock lock(mu_);
      open_.wait(lock, [&] { return forks_.load() == 0; });
    }
  }
  void leave() {
    if (making_.fetch_sub(1) == 1 && forks_.load() != 0) {
      std::lock_guard lock(mu_);
      made_.notify_all();
    }
  }
  // Before a fork: waits until no thread is making its thread state.
  void close() {
    forks_.fetch_add(1);
    std::unique_lock lock(mu_);
    made_.wait(lock, [&] { return making_.load() == 0; });
  }
  void open() {
    if (forks_.fetch_sub(1) == 1) {
      std::lock_guard lock(mu_);
      open_.notify_all();
    }
  }

 private:
  std::atomic<int> forks_{0};   // forks under way
  std::atomic<int> making_{0};  // threads making their thread state
  // The waits on the two counts; a count that falls to 0 is told under mu_.
  std::mutex mu_;
  std::condition_variable open_;  // forks_ fell to 0
  std::condition_variable made_;  // making_ fell to 0
};

// This process's gate: a child makes its own (its copy may be locked for
// good by a thread the child does not have).
std::atomic<ThreadStateGate*> g_thread_state_gate{new ThreadStateGate};

ThreadStateGate& thread_state_gate() { return *g_thread_state_gate.load(std::memory_order_acquire); }

}  // namespace

PyGILState_STATE ensure_gil() {
  // Once the interpreter has ended, a thread state can no longer be made:
  // only the finalising thread, which holds the lock, may go on.
  if (interpreter_ending() && !(PyGILState_GetThisThreadState() && PyGILState_Check())) stop_for_good();
  if (PyGILState_GetThisThreadState() != nullptr) return calling_python([] { return PyGILState_Ensure(); });
  // What PyGILState_Ensure does for a thread without a thread state, with
  // only the making of the state inside the gate (not the wait for the lock,
  // which a fork would wait for too): the state is this thread's own, and
  // PyGILState_Release deletes it as it would one that Ensure made.
  ThreadStateGate& gate = thread_state_gate();
  gate.enter();
  PyThreadState* state = PyThreadState_New(PyInterpreterState_Main());
  gate.leave();
  if (state == nullptr) Py_FatalError("could not make a thread state for a thread of the engine");
  restore_thread(state);
  return PyGILState_UNLOCKED;
}

KeptThreadState::~KeptThreadState() {
  if (state_ == nullptr || interpreter_ending()) return;
  // Stops for good here if the interpreter has begun to end meanwhile.
  restore_thread(state_);
  // The state is ensure_gil's own, counted once: its release deletes it.
  PyGILState_Release(PyGILState_UNLOCKED);
}

void KeptThreadState::take() {
  if (state_ != nullptr) {
    restore_thread(state_);
    return;
  }
  (void)ensure_gil();
  state_ = PyThreadState_Get();
}

void KeptThreadState::give_back() { (void)PyEval_SaveThread(); }

void hold_thread_states_for_fork() { thread_state_gate().close(); }

void end_thread_states_hold_in_parent() { thread_state_gate().open(); }

void end_thread_states_hold_in_child() {
  g_thread_state_gate.store(new ThreadStateGate, std::memory_order_release);
}

namespace {

// The main thread's ident: learnt once from the threading module, and in a
// child made by fork() the forking thread's, which is the child's main thread.
std::atomic<unsigned long> main_ident{0};

// Whether the calling thread is the main thread of the main interpreter; -1
// with the exception set when learning it failed. Learning it runs Python
// code, and with it the handlers of signals that are waiting: the exception
// of one that raises is the caller's to raise, not to drop.
int on_main_thread() {
  if (PyThreadState_Get()->interp != PyInterpreterState_Main()) return 0;
  static std::once_flag forks;
  std::call_once(forks, [] {
    pthread_atfork(nullptr, nullptr, [] { main_ident.store(PyThread_get_thread_ident()); });
  });
  if (main_ident.load() == 0) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) return -1;
    unsigned long unknown = 0;
    main_ident.compare_exchange_strong(unknown, id);
  }
  return main_ident.load() == PyThread_get_thread_ident() ? 1 : 0;
}

}  // namespace

namespace {

// The exception that keep_signal_error kept, until check_signals or the
// pending call raises it; the lock guards it.
struct KeptError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  bool held() const { return type != nullptr; }
  // Sets it as the current exception and forgets it.
  void raise() {
    PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr), std::exchange(traceback, nullptr));
  }
};
KeptError kept_error;

int raise_kept(void*) {
  if (!kept_error.held()) return 0;
  kept_error.raise();
  return -1;
}

}  // namespace

bool keep_signal_error() {
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Off the main thread no handler runs: such an exception is that code's own.
  const int main = on_main_thread();
  PyErr_Clear();
  if (main <= 0) {
    PyErr_Restore(type, value, tb);
    return false;
  }
  if (kept_error.held()) {
    // The first one stands; a second signal's while it waits adds nothing.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return true;
  }
  kept_error = KeptError{type, value, tb};
  // A full queue of pending calls leaves it for the next check.
  (void)Py_AddPendingCall(raise_kept, nullptr);
  return true;
}

bool signal_error_kept() { return kept_error.held(); }

int check_signals() {
  // Kept on the main thread, for the main thread.
  if (kept_error.held() && on_main_thread() > 0) {
    kept_error.raise();
    return -1;
  }
  return PyErr_CheckSignals();
}

SignalStop::SignalStop(SentCommands sent)
    : leaves_sent_(sent == SentCommands::MayBeLeft), next_(std::chrono::steady_clock::now() + kSignalRecheck) {
  // Off the main thread this runs no handler; on it, the signals that came
  // while the call read its arguments are handled before anything is stored.
  const int main = check_signals() < 0 ? -1 : on_main_thread();
  active_ = main > 0;
  stopped_ = main < 0;
}

bool SignalStop::stop_requested() {
  if (stopped_) return true;
  if (std::chrono::steady_clock::now() < next_) return false;
  {
    // A handler that calls the store itself does so as anywhere else, not
    // under this check (the call's transaction is still open meanwhile).
    db::ScopedStopCheck unchecked(nullptr);
    WithGil gil;
    stopped_ = calling_python([] { return check_signals(); }) < 0;
  }
  next_ = std::chrono::steady_clock::now() + kSignalRecheck;
  return stopped_;
}

PyObject* end_stored_call(PyObject* result, const StoredBatch& stored) {
  Ref made = Ref::steal(result);
  if (made && check_signals() == 0) return made.release();
  made = Ref();
  if (stored.jobs == 0 && !stored.message && stored.done.empty()) return nullptr;
  std::string note = std::string(stored.what) + " was stored before this exception was raised: ";
  if (stored.message) note += stored.jobs ? "its message in the topic's log and " : "its message in the topic's log";
  if (stored.jobs == 1) note += "1 job: " + stored.first_id;
  if (stored.jobs > 1) note += std::to_string(stored.jobs) + " jobs, the first " + stored.first_id;
  if (stored.jobs == 0 && !stored.message) note += stored.done;
  add_note(note);
  return nullptr;
}

Borrow Borrow::shared(BorrowCounter& counter) {
  std::intptr_t seen = counter.load(std::memory_order_acquire);
  for (;;) {
    if (seen == -1) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
      return Borrow(nullptr, false);
    }
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return Borrow(&counter, false);
  }
}

Borrow Borrow::exclusive(BorrowCounter& counter) {
  std::intptr_t expected = 0;
  if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    raise(PyExc_RuntimeError, "Already borrowed");
    return Borrow(nullptr, true);
  }
  return Borrow(&counter, true);
}

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(to_str(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

void add_note(std::string_view note) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    Ref text = Ref::steal(to_str(note));
    Ref r = text ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get())) : Ref();
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

void add_argument_note(const char* name) { add_note(std::string("while processing '") + name + "'"); }

}  // namespace kestal::py
