// Holding the signals while the end of a worker's run runs: a Python signal
// handler runs on the main thread between any two bytecodes, and one that
// raises there (Ctrl-C pressed a second time) would cut the end short,
// leaving the run's handlers, threads and bookkeeping behind. While held,
// each signal that a Python handler takes is only noted; at release the
// handlers are put back and each noted signal goes to its handler then, as
// it would have when it came, after the end has run whole.
//
//   HeldSignals held;            // nothing raises from here...
//   tear_down(...);              // ...whatever signals come
//   if (!held.release()) return nullptr;   // Ctrl-C's KeyboardInterrupt, now
//
// A worker's run also notes the program's signal actions (sigaction: the
// handler, set from Python or not, its flags and mask) before it sets any
// handler, and its end puts back those of the signals it took, whole; a
// child forked meanwhile gets them all back.
#pragma once

#include <Python.h>

#include "pyhelpers.hpp"

namespace kestal::py {

// On the main thread: replaces the handler of every signal that a Python
// callable takes (whose action is the interpreter's handler, not one set
// outside Python since) with one that notes the signal, and returns the
// handlers replaced ({signal number: handler}), for release_signals; the
// exception a handler raised as they were replaced (for a signal that had
// come before) is held too, and raised at release. Elsewhere no handler runs:
// None. Null only when no memory is left (with the exception set).
PyObject* hold_signals();

// Puts the handlers of `held` back (a caller may have changed one, to have
// the program's handler put back instead of a run's); then, at the end of the
// run that noted the program's signal actions, the noted action of each
// signal of `actions` (an iterable of signal numbers; null or None at any
// other release), forgetting the noted actions; then gives each signal noted
// since hold_signals to the action it now has: a Python handler runs now, any
// other handler takes it as it would have when it came, a signal whose action
// is the default takes that (SIGINT and SIGTERM end the process), an ignored
// one is dropped. An exception set on entry stays set; one that the handlers
// raised (during the hold or now) is chained after it. False when an
// exception is set on return. Holds nest: only the outermost release raises
// what the handlers raised. `held` None does nothing.
bool release_signals(PyObject* held, PyObject* actions = nullptr);

// In a child made by fork() while signals were held (a task's, on another
// thread): the handlers the holds replaced are its own again and nothing is
// held; its parent's noted signals are not its own. On the child's main
// thread, with the GIL, before the package's own hook (kestal.program_signals).
void end_holds_in_child();

// In a child made by fork() while a worker's run had noted the program's
// signal actions, inside fork() itself: a signal that the program left to its
// default action or ignored is so again, and no longer blocked (the parent's
// hook blocked it across the fork), before the interpreter's own work after a
// fork, which may wait for good on a lock another thread of the parent held:
// a child stuck there still ends on SIGTERM, also one sent before it ran. The
// handlers and the other actions follow in the child's Python hook
// (kestal.program_signals).
void restore_plain_actions_in_child();

// hold_signals for the life of a scope; release() ends the hold where the
// caller says, a scope left without it (a C++ exception) ends it all the
// same, its exception then kept for the next check.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  bool release();

 private:
  Ref held_;
  bool released_ = false;
};

// The module's private functions _hold_signals() and _release_signals(held,
// actions), by which the package's worker runs hold the signals through their
// own end, and _note_signal_actions(), _restore_signal_actions(signals) and
// _forget_signal_actions(), by which they note the program's signal actions
// and put them back (kestal.program_signals); the table ends with an empty
// entry.
extern PyMethodDef signal_hold_functions[];

}  // namespace kestal::py
