#include "pyhelpers.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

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

PyGILState_STATE ensure_gil() {
  // Once the interpreter has ended, a thread state can no longer be made:
  // only the finalising thread, which holds the lock, may go on.
  if (interpreter_ending() && !(PyGILState_GetThisThreadState() && PyGILState_Check())) stop_for_good();
  return calling_python([] { return PyGILState_Ensure(); });
}

namespace {

// The main thread's ident: learnt once from the threading module, and in a
// child made by fork() the forking thread's, which is the child's main thread.
std::atomic<unsigned long> main_ident{0};

bool on_main_thread() {
  if (PyThreadState_Get()->interp != PyInterpreterState_Main()) return false;
  static std::once_flag forks;
  std::call_once(forks, [] {
    pthread_atfork(nullptr, nullptr, [] { main_ident.store(PyThread_get_thread_ident()); });
  });
  if (main_ident.load() == 0) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    unsigned long unknown = 0;
    main_ident.compare_exchange_strong(unknown, id);
  }
  return main_ident.load() == PyThread_get_thread_ident();
}

}  // namespace

SignalStop::SignalStop()
    : active_(on_main_thread()), next_(std::chrono::steady_clock::now() + kSignalRecheck) {}

bool SignalStop::stop_requested() {
  if (stopped_) return true;
  if (std::chrono::steady_clock::now() < next_) return false;
  {
    // A handler that calls the store itself does so as anywhere else, not
    // under this check (the call's transaction is still open meanwhile).
    db::ScopedStopCheck unchecked(nullptr);
    WithGil gil;
    stopped_ = calling_python([] { return PyErr_CheckSignals(); }) < 0;
  }
  next_ = std::chrono::steady_clock::now() + kSignalRecheck;
  return stopped_;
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

void add_argument_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = std::string("while processing '") + name + "'";
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    if (text) {
      Ref r = Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
      if (!r) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace kestal::py
