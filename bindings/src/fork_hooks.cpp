#include "fork_hooks.hpp"

#include "kestal/db/fork_hold.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

namespace {

// Both wait for other threads (those that hold connections, or the lock of
// the pools' list), which may need the interpreter lock to get there.
PyObject* before_fork(PyObject*, PyObject*) {
  {
    AllowThreads released;
    db::hold_before_fork();
  }
  Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  {
    AllowThreads released;
    db::end_hold_after_fork();
  }
  Py_RETURN_NONE;
}

PyMethodDef before_fork_def = {"_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef after_fork_in_parent_def = {"_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};

}  // namespace

int register_fork_hooks(PyObject* module) {
  Ref before = Ref::steal(PyCFunction_NewEx(&before_fork_def, module, nullptr));
  Ref after = Ref::steal(PyCFunction_NewEx(&after_fork_in_parent_def, module, nullptr));
  if (!before || !after) return -1;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref register_at_fork = os ? Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : Ref();
  if (!register_at_fork) return -1;
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{sOsO}", "before", before.get(), "after_in_parent", after.get()));
  if (!args || !kwargs) return -1;
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  return done ? 0 : -1;
}

}  // namespace kestal::py
