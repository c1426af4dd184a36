#include "fork_hooks.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>

#include "kestal/db/fork_hold.hpp"
#include "pyhelpers.hpp"
#include "signal_hold.hpp"

namespace kestal::py {

namespace {

// The program's signal actions, as a worker's run found them before it set
// handlers of its own; noted only while such a run is in force. Written by
// the main thread with the GIL; read in a child, by the thread that forked.
std::array<struct sigaction, NSIG> g_program_actions{};
std::array<bool, NSIG> g_action_read{};  // false for a number that is no signal to set
std::atomic<bool> g_actions_noted{false};

// In the child, inside fork() itself: before the interpreter's own work
// after a fork (which may wait for good on a lock another thread of the
// parent held), a signal the program left to its default action or ignored
// is so again, and no longer blocked (the parent's hook blocked it across
// the fork), so that a child stuck there still ends on SIGTERM, also one
// sent before it ran. The interpreter's handler table follows in the
// child's Python hook (kestal.program_signals), which unblocks the others.
void restore_actions_in_child() {
  if (!g_actions_noted.exchange(false, std::memory_order_relaxed)) return;
  sigset_t restored;
  sigemptyset(&restored);
  for (int sig = 1; sig < NSIG; ++sig) {
    const auto i = static_cast<std::size_t>(sig);
    const struct sigaction& program = g_program_actions[i];
    if (!g_action_read[i] || (program.sa_handler != SIG_DFL && program.sa_handler != SIG_IGN)) continue;
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != program.sa_handler) {
      ::sigaction(sig, &program, nullptr);
      sigaddset(&restored, sig);
    }
  }
  ::pthread_sigmask(SIG_UNBLOCK, &restored, nullptr);
}

PyObject* note_signal_actions(PyObject*, PyObject*) {
  for (int sig = 1; sig < NSIG; ++sig) {
    const auto i = static_cast<std::size_t>(sig);
    g_action_read[i] = ::sigaction(sig, nullptr, &g_program_actions[i]) == 0;
  }
  g_actions_noted.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* forget_signal_actions(PyObject*, PyObject*) {
  g_actions_noted.store(false, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// Both wait for other threads (those that hold connections, or the lock of
// the pools' list; those making their thread states), which may need the
// interpreter lock to get there. The threads making their thread states
// are waited for last: one that holds a connection may need to make its own
// before it gives the connection back.
PyObject* before_fork(PyObject*, PyObject*) {
  {
    AllowThreads released;
    db::hold_before_fork();
    hold_thread_states_for_fork();
  }
  Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  end_thread_states_hold_in_parent();
  {
    AllowThreads released;
    db::end_hold_after_fork();
  }
  Py_RETURN_NONE;
}

// The child's main thread, with the GIL.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  end_thread_states_hold_in_child();
  end_holds_in_child();
  Py_RETURN_NONE;
}

PyMethodDef before_fork_def = {"_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef after_fork_in_parent_def = {"_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};
PyMethodDef after_fork_in_child_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

PyMethodDef signal_action_functions[] = {
    {"_note_signal_actions", note_signal_actions, METH_NOARGS,
     "_note_signal_actions()\n--\n\n"
     "Notes the process's signal actions, as a worker's run finds them before it sets handlers of its\n"
     "own: a child forked until _forget_signal_actions() gets back those that were the default action\n"
     "or ignored, as it is made."},
    {"_forget_signal_actions", forget_signal_actions, METH_NOARGS,
     "_forget_signal_actions()\n--\n\n"
     "The run that noted the signal actions has ended: a child forked from now on keeps its parent's."},
    {nullptr, nullptr, 0, nullptr},
};

int register_fork_hooks(PyObject* module) {
  Ref before = Ref::steal(PyCFunction_NewEx(&before_fork_def, module, nullptr));
  Ref after = Ref::steal(PyCFunction_NewEx(&after_fork_in_parent_def, module, nullptr));
  Ref child = Ref::steal(PyCFunction_NewEx(&after_fork_in_child_def, module, nullptr));
  if (!before || !after || !child) return -1;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref register_at_fork = os ? Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : Ref();
  if (!register_at_fork) return -1;
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{sOsOsO}", "before", before.get(), "after_in_parent", after.get(),
                                          "after_in_child", child.get()));
  if (!args || !kwargs) return -1;
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  if (!done) return -1;
  static const int installed = ::pthread_atfork(nullptr, nullptr, restore_actions_in_child);
  (void)installed;
  return 0;
}

}  // namespace kestal::py
