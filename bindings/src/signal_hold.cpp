#include "signal_hold.hpp"

#include <signal.h>

#include <array>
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
    if (replaced) return replaced;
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

// Gives a noted signal to the handler it has now.
void deliver(PyObject* signal_module, int signum, Chain& raised) {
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
    Ref number = Ref::steal(PyLong_FromLong(signum));
    Ref replaced = number ? set_handler(setter.get(), number.get(), noting_handler(), raised) : Ref();
    if (replaced && PyDict_SetItem(held.get(), number.get(), replaced.get()) < 0) raised.take();
  }
  if (g_held == nullptr) g_held = PyList_New(0);
  if (g_held == nullptr || PyList_Append(g_held, held.get()) < 0) raised.take();
  ++g_depth;
  g_raised.append(std::move(raised));
  return held.release();
}

bool release_signals(PyObject* held) {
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

PyObject* release_signals_function(PyObject*, PyObject* held) {
  if (held != Py_None && !PyDict_Check(held))
    return PyErr_Format(PyExc_TypeError, "_release_signals takes what _hold_signals returned, not %.100s",
                        Py_TYPE(held)->tp_name);
  if (!release_signals(held)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef signal_hold_functions[] = {
    {"_hold_signals", hold_signals_function, METH_NOARGS,
     "_hold_signals()\n--\n\n"
     "On the main thread, every signal that a Python handler takes is only noted from now on, until\n"
     "_release_signals(held); returns the handlers it replaced, {signal number: handler}. Elsewhere None."},
    {"_release_signals", release_signals_function, METH_O,
     "_release_signals(held)\n--\n\n"
     "Puts the handlers of `held` back, then gives each signal noted meanwhile to its handler (the\n"
     "default action, for a signal whose handler is now SIG_DFL); raises what the handlers raised."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
