#include "signal_hold.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <utility>

namespace kestal::py {

namespace {

// How many times a handler is set again when it could not be: signal.signal
// first runs the handlers of the signals that have come, and one of those
// may raise; each try runs those of the signals that came since.
constexpr int kTries = 4;

// An exception and those raised after it, each the next one's context, as
// Python chains an exception raised while another is handled.
class Chain {
 public:
  Chain() = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() { Py_XDECREF(latest_); }

  // Takes the exception set, if any, as the latest.
  void take() {
    if (!PyErr_Occurred()) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    if (value == nullptr) {
      Py_XDECREF(tb);
      return;
    }
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(tb);
    add(value);
  }

  // Adds the exceptions of `later` after these.
  void append(Chain&& later) {
    if (PyObject* value = std::exchange(later.latest_, nullptr)) add(value);
  }

  void clear() { Py_CLEAR(latest_); }

  // Sets the latest as the exception set, and forgets them.
  void raise() {
    PyObject* value = std::exchange(latest_, nullptr);
    if (value == nullptr) return;
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
  }

 private:
  // Takes a reference to `value`. Its own context is kept when it holds the
  // latest already (an exception raised in a finally block has it); a value
  // the latest's chain holds gets none, which would make a cycle.
  void add(PyObject* value) {
    if (latest_ == nullptr) {
      latest_ = value;
      return;
    }
    bool in_chain = false, chained = false;
    for (PyObject* c = PyException_GetContext(value); c != nullptr;) {
      chained = chained || c == latest_;
      PyObject* next = PyException_GetContext(c);
      Py_DECREF(c);
      c = next;
    }
    for (PyObject* c = Py_NewRef(latest_); c != nullptr;) {
      in_chain = in_chain || c == value;
      PyObject* next = PyException_GetContext(c);
      Py_DECREF(c);
      c = next;
    }
    if (!chained && !in_chain) PyException_SetContext(value, Py_NewRef(latest_));
    Py_SETREF(latest_, value);
  }

  PyObject* latest_ = nullptr;
};

// The holds in force, the signals noted meanwhile, and what the handlers
// raised as the holds began. Read and written on the main thread, with the
// GIL (the noting handler runs there too).
int g_depth = 0;
std::array<bool, NSIG> g_noted{};
Chain g_raised;
// The handlers the holds in force replaced, a dict per hold, outermost
// first (null while none is): a child forked meanwhile starts with them.
PyObject* g_held = nullptr;

// The program's signal actions, as the outermost worker's run on the main
// thread found them before it set a handler. Written on the main thread with
// the GIL; read there, and in a child by the thread that forked.
std::array<struct sigaction, NSIG> g_program_actions{};
std::array<bool, NSIG> g_action_read{};  // false for a number that is no signal to set
std::atomic<bool> g_actions_noted{false};
// The interpreter's own handler, which signal.signal sets for a Python
// callable and which runs the callable from the main thread: learned from
// such a call of its here, null until then.
std::atomic<void (*)(int)> g_interpreter_handler{nullptr};

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig)) return false;
  return true;
}

// Puts back the program's action of `sig` where it has another now; true when
// it did.
bool restore_action(int sig) {
  if (sig <= 0 || sig >= NSIG || !g_action_read[static_cast<std::size_t>(sig)]) return false;
  const struct sigaction& program = g_program_actions[static_cast<std::size_t>(sig)];
  struct sigaction now {};
  if (::sigaction(sig, nullptr, &now) != 0 || same_action(now, program)) return false;
  return ::sigaction(sig, &program, nullptr) == 0;
}

void forget_actions() {
  g_actions_noted.store(false, std::memory_order_relaxed);
  g_action_read.fill(false);
}

// Puts back the program's action of each signal number `signals` yields.
void restore_actions(PyObject* signals, Chain& raised) {
  Ref iterator = Ref::steal(PyObject_GetIter(signals));
  if (!iterator) {
    raised.take();
    return;
  }
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    const long sig = PyLong_AsLong(item.get());
    if (sig == -1 && PyErr_Occurred()) raised.take();
    if (sig > 0 && sig < NSIG) restore_action(static_cast<int>(sig));
  }
  raised.take();
}

PyObject* note_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const long signum = nargs > 0 ? PyLong_AsLong(args[0]) : 0;
  if (signum > 0 && signum < NSIG) g_noted[static_cast<std::size_t>(signum)] = true;
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef note_signal_def = {
    "_note_signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(note_signal)), METH_FASTCALL,
    nullptr};

// The handler that notes its signal; lives as long as the process.
PyObject* noting_handler() {
  static PyObject* handler = PyCFunction_New(&note_signal_def, nullptr);
  return handler;
}

// Runs the handlers of the signals that have come, taking what they raise
// into `raised`.
void run_handlers(Chain& raised) {
  for (int i = 0; i < kTries && check_signals() < 0; ++i) raised.take();
}

// signal.signal(signum, handler); the handler it replaced, or null when it
// could not be set (what the handlers run first raised is in `raised`).
Ref set_handler(PyObject* setter, PyObject* signum, PyObject* handler, Chain& raised) {
  for (int i = 0; i < kTries; ++i) {
    Ref replaced = Ref::steal(PyObject_CallFunctionObjArgs(setter, signum, handler, nullptr));
    if (replaced) {
      struct sigaction now {};
      const long sig = PyLong_AsLong(signum);
      if (PyCallable_Check(handler) && sig > 0 && sig < NSIG && ::sigaction(static_cast<int>(sig), nullptr, &now) == 0)
        g_interpreter_handler.store(now.sa_handler, std::memory_order_relaxed);
      return replaced;
    }
    raised.take();
  }
  return Ref();
}

// Sets each handler of `held` again, leaving what fails as it is.
void set_handlers(PyObject* setter, PyObject* held, Chain& raised) {
  Ref items = Ref::steal(PyDict_Items(held));
  if (!items) raised.take();
  for (Py_ssize_t i = 0; items && i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    set_handler(setter, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), raised);
  }
}

// Gives a noted signal to the action it has now.
void deliver(PyObject* signal_module, int signum, Chain& raised) {
  struct sigaction now {};
  const auto interpreter = g_interpreter_handler.load(std::memory_order_relaxed);
  if (interpreter != nullptr && ::sigaction(signum, nullptr, &now) == 0 && now.sa_handler != interpreter) {
    // An action set outside Python (the program's, put back): the signal
    // takes it now, as it would have when it came.
    if (now.sa_handler != SIG_IGN) ::raise(signum);
    return;
  }
  Ref handler = Ref::steal(PyObject_CallMethod(signal_module, "getsignal", "i", signum));
  if (!handler) {
    raised.take();
    return;
  }
  if (PyCallable_Check(handler.get())) {
    // Called as Python calls it, with the frame running now. (The signal's
    // arrival has already written to the signal module's wakeup fd.)
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    Ref done = Ref::steal(PyObject_CallFunction(handler.get(), "iO", signum, frame ? frame : Py_None));
    if (!done) raised.take();
    return;
  }
  Ref default_action = Ref::steal(PyObject_GetAttrString(signal_module, "SIG_DFL"));
  const int is_default = default_action ? PyObject_RichCompareBool(handler.get(), default_action.get(), Py_EQ) : -1;
  if (is_default < 0) raised.take();
  if (is_default > 0) ::raise(signum);
}

}  // namespace

PyObject* hold_signals() {
  if (!_PyOS_IsMainThread()) Py_RETURN_NONE;
  Chain raised;
  // The signals that came before run as they were; what they raise is held.
  run_handlers(raised);
  Ref signal_module = Ref::steal(PyImport_ImportModule("signal"));
  Ref setter = signal_module ? Ref::steal(PyObject_GetAttrString(signal_module.get(), "signal")) : Ref();
  Ref held = setter ? Ref::steal(PyDict_New()) : Ref();
  if (!held || !noting_handler()) return nullptr;
  for (int signum = 1; signum < NSIG; ++signum) {
    Ref handler = Ref::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", signum));
    if (!handler) {
      PyErr_Clear();
      continue;
    }
    if (!PyCallable_Check(handler.get())) continue;
    // A signal whose action was set outside Python after its Python handler
    // (ignored, or a handler of C) is not that handler's: it is left as it is.
    struct sigaction before {};
    if (::sigaction(signum, nullptr, &before) != 0) continue;
    const auto interpreter = g_interpreter_handler.load(std::memory_order_relaxed);
    if (interpreter != nullptr && before.sa_handler != interpreter) continue;
    Ref number = Ref::steal(PyLong_FromLong(signum));
    Ref replaced = number ? set_handler(setter.get(), number.get(), noting_handler(), raised) : Ref();
    if (!replaced) continue;
    if (interpreter == nullptr && before.sa_handler != g_interpreter_handler.load(std::memory_order_relaxed)) {
      // Told by this very call which the interpreter's handler is: the
      // signal goes back as it was.
      set_handler(setter.get(), number.get(), replaced.get(), raised);
      ::sigaction(signum, &before, nullptr);
      continue;
    }
    if (PyDict_SetItem(held.get(), number.get(), replaced.get()) < 0) raised.take();
  }
  if (g_held == nullptr) g_held = PyList_New(0);
  if (g_held == nullptr || PyList_Append(g_held, held.get()) < 0) raised.take();
  ++g_depth;
  g_raised.append(std::move(raised));
  return held.release();
}

bool release_signals(PyObject* held, PyObject* actions) {
  if (held == nullptr || held == Py_None) return !PyErr_Occurred();
  Chain chain;
  chain.take();
  Chain raised;
  // Signals that come until their handlers are back are noted too.
  run_handlers(raised);
  Ref signal_module = Ref::steal(PyImport_ImportModule("signal"));
  Ref setter = signal_module ? Ref::steal(PyObject_GetAttrString(signal_module.get(), "signal")) : Ref();
  if (setter)
    set_handlers(setter.get(), held, raised);
  else
    raised.take();
  // After the handlers, which set actions of the interpreter's own; the run
  // that noted them has ended.
  if (actions != nullptr && actions != Py_None) {
    restore_actions(actions, raised);
    forget_actions();
  }
  for (Py_ssize_t i = g_held ? PyList_GET_SIZE(g_held) : 0; i-- > 0;)
    if (PyList_GET_ITEM(g_held, i) == held) {
      if (PyList_SetSlice(g_held, i, i + 1, nullptr) < 0) raised.take();
      break;
    }
  if (g_depth > 0) --g_depth;
  for (int signum = 1; signal_module && signum < NSIG; ++signum)
    if (std::exchange(g_noted[static_cast<std::size_t>(signum)], false)) deliver(signal_module.get(), signum, raised);
  if (g_depth > 0) {
    // An outer hold raises them at its release.
    g_raised.append(std::move(raised));
  } else {
    chain.append(std::move(g_raised));
    chain.append(std::move(raised));
  }
  chain.raise();
  return !PyErr_Occurred();
}

void end_holds_in_child() {
  g_depth = 0;
  g_noted.fill(false);
  g_raised.clear();
  Ref held = Ref::steal(std::exchange(g_held, nullptr));
  if (!held || PyList_GET_SIZE(held.get()) == 0) return;
  Chain raised;
  Ref signal_module = Ref::steal(PyImport_ImportModule("signal"));
  Ref setter = signal_module ? Ref::steal(PyObject_GetAttrString(signal_module.get(), "signal")) : Ref();
  // The outermost hold's handlers last: they are the ones from before.
  for (Py_ssize_t i = setter ? PyList_GET_SIZE(held.get()) : 0; i-- > 0;)
    set_handlers(setter.get(), PyList_GET_ITEM(held.get(), i), raised);
  // Not the child's to raise: it had no part in the run.
  raised.clear();
  PyErr_Clear();
}

void restore_plain_actions_in_child() {
  if (!g_actions_noted.exchange(false, std::memory_order_relaxed)) return;
  sigset_t restored;
  sigemptyset(&restored);
  for (int sig = 1; sig < NSIG; ++sig) {
    const auto handler = g_program_actions[static_cast<std::size_t>(sig)].sa_handler;
    if ((handler == SIG_DFL || handler == SIG_IGN) && restore_action(sig)) sigaddset(&restored, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &restored, nullptr);
}

HeldSignals::HeldSignals() : held_(Ref::steal(hold_signals())) {
  // With no memory left the scope runs unheld.
  if (!held_) PyErr_Clear();
}

HeldSignals::~HeldSignals() {
  if (released_) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!release_signals(held_.get()) && !keep_signal_error()) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
}

bool HeldSignals::release() {
  released_ = true;
  return release_signals(held_.get());
}

namespace {

PyObject* hold_signals_function(PyObject*, PyObject*) { return hold_signals(); }

PyObject* release_signals_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2)
    return PyErr_Format(PyExc_TypeError, "_release_signals takes 1 or 2 arguments (%zd given)", nargs);
  PyObject* held = args[0];
  if (held != Py_None && !PyDict_Check(held))
    return PyErr_Format(PyExc_TypeError, "_release_signals takes what _hold_signals returned, not %.100s",
                        Py_TYPE(held)->tp_name);
  if (!release_signals(held, nargs > 1 ? args[1] : nullptr)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* note_signal_actions(PyObject*, PyObject*) {
  for (int sig = 1; sig < NSIG; ++sig) {
    const auto i = static_cast<std::size_t>(sig);
    g_action_read[i] = ::sigaction(sig, nullptr, &g_program_actions[i]) == 0;
  }
  g_actions_noted.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* restore_signal_actions(PyObject*, PyObject* signals) {
  Chain raised;
  restore_actions(signals, raised);
  raised.raise();
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* forget_signal_actions(PyObject*, PyObject*) {
  forget_actions();
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef signal_hold_functions[] = {
    {"_hold_signals", hold_signals_function, METH_NOARGS,
     "_hold_signals()\n--\n\n"
     "On the main thread, every signal that a Python handler takes is only noted from now on, until\n"
     "_release_signals(held); returns the handlers it replaced, {signal number: handler}. Elsewhere None."},
    {"_release_signals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(release_signals_function)),
     METH_FASTCALL,
     "_release_signals(held, actions=None)\n--\n\n"
     "Puts the handlers of `held` back; then, with `actions`, the noted program's action of each of\n"
     "those signals, and forgets the noted actions (their run has ended); then gives each signal noted\n"
     "meanwhile to the action it has (its handler, the default action for SIG_DFL); raises what the\n"
     "handlers raised."},
    {"_note_signal_actions", note_signal_actions, METH_NOARGS,
     "_note_signal_actions()\n--\n\n"
     "Notes the process's signal actions (handler, flags, mask), as a worker's run finds them before it\n"
     "sets handlers of its own: a child forked until _forget_signal_actions() gets back those that were\n"
     "the default action or ignored, as it is made, and _restore_signal_actions puts them back."},
    {"_restore_signal_actions", restore_signal_actions, METH_O,
     "_restore_signal_actions(signals)\n--\n\n"
     "Puts back the noted action of each signal number of `signals` that has another now."},
    {"_forget_signal_actions", forget_signal_actions, METH_NOARGS,
     "_forget_signal_actions()\n--\n\n"
     "The run that noted the signal actions has ended: a child forked from now on keeps its parent's."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
