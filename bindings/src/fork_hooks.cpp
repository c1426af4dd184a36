#include "fork_hooks.hpp"

#include <pthread.h>

#include "kestal/db/fork_hold.hpp"
#include "pyhelpers.hpp"
#include "signal_hold.hpp"

namespace kestal::py {

namespace {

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
  static const int installed = ::pthread_atfork(nullptr, nullptr, restore_plain_actions_in_child);
  (void)installed;
  return 0;
}

}  // namespace kestal::py
