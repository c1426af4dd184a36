"""The signal handling of the program a worker runs in.

A worker changes how its process takes signals while it runs on the main
thread: `run_worker` drains on SIGTERM, a prefork child interrupts its task
on SIGUSR1. A process forked meanwhile (by a task, on a runner thread or on
the main thread) is not the worker: it starts with the handlers the program
had before the worker changed any, as a child of the plain program would.

    begun = program_signals.run_begins()
    try:
        signal.signal(signal.SIGTERM, drain)
        ...                 # a child forked here takes SIGTERM as the program did
    finally:
        held = program_signals.hold()
        try:
            held[signal.SIGTERM] = previous   # the program's, not drain
            ...             # the rest of the end
        finally:
            program_signals.run_ends(begun, held)   # all of it the program's again

The handlers are noted twice: as the signal module holds them, and as the
process's signal actions, whole (the handler, set from Python or from C by
the program, an extension or its host, with its flags and mask). The run's
end puts back the handlers it changed, and then the whole action of each of
those signals, so that a handler that Python did not set (which the signal
module reports as None, or as the Python handler it replaced) is the
program's again, as it was. A child forked meanwhile gets its handlers and
then its actions back in its hook; the engine sets again, inside fork()
itself, those actions that were the default or ignored the signal. A child
that the interpreter's own work after a fork holds up for good (it may wait
there on a lock that another thread of the parent held) thus still ends on
SIGTERM. The signals whose handlers a child gets back are blocked from just
before the fork until they are the program's in it, so that one sent to the
child as it is born (before it has run at all, on a busy machine) waits for
them. The signal module's wakeup fd the engine's run leaves as the program
set it.

A run's end holds the signals, so that a handler that raises (Ctrl-C
pressed again) cannot cut it short:

    held = program_signals.hold()
    try:
        ...                 # a signal here is only noted
    finally:
        program_signals.release(held)   # the handlers back, then the signals noted

as a run's end does, which releases its hold by run_ends.
"""

import os
import signal
import threading

from kestal import _kestal

# From hold() to release(held), every signal that a Python handler takes is
# only noted; release puts the handlers of `held` ({signal number: handler})
# back, one the caller changed there as changed, then gives each noted signal
# to its action, a Python handler raising there if it raises. Both are the
# engine's functions themselves, so that a call of hold runs no Python line
# first: the handlers of signals that had come would run at that line and
# raise before the hold.
hold = _kestal._hold_signals
release = _kestal._release_signals

# The program's handlers, by signal, as the outermost run on the main thread
# found them, and the process that noted them; None outside such a run.
_program = None
_noted_in = None
# The runs in force on the main thread.
_runs = 0


def _handlers():
    """Every signal's handler as the signal module holds it (None for one
    that was set outside Python before the interpreter started)."""
    found = {}
    for signum in signal.valid_signals():
        try:
            found[signum] = signal.getsignal(signum)
        except (OSError, ValueError):
            continue
    return found


def run_begins():
    """Called by a worker's run before it changes any handler. On the main
    thread, the outermost run notes the program's handlers, for the
    processes forked until it ends; a run on another thread changes none.
    Returns what run_ends takes."""
    global _program, _noted_in, _runs
    if threading.current_thread() is not threading.main_thread():
        return None
    pid = os.getpid()
    if _runs == 0:
        _program, _noted_in = _handlers(), pid
        _kestal._note_signal_actions()
    _runs += 1
    return pid


def run_ends(begun, held):
    """Called by a worker's run as the last step of its end, with what
    run_begins returned and what hold() returned as the end began: releases
    `held`, as release(held) does. The outermost run on the main thread puts
    back, after the handlers, the whole action the program had of each
    signal of `held` whose handler goes back as the program's (for SIGTERM,
    the caller sets the program's there, as run_begins found it)."""
    global _program, _noted_in, _runs
    program = None
    # A forked child that unwinds a run of its parent's has none to end.
    if begun is not None and begun == _noted_in:
        _runs -= 1
        if _runs == 0:
            program, _program, _noted_in = _program, None, None
    actions = None
    if held is not None:
        for signum, handler in held.items():
            held[signum] = _settable(handler)
        if program is not None:
            actions = [signum for signum, handler in held.items() if handler is _settable(program.get(signum))]
    elif program is not None:
        _kestal._forget_signal_actions()
    # The noted actions forgotten there: no Python line runs after it, which
    # a signal could stop.
    release(held, actions)


def _settable(handler):
    """The handler that signal.signal sets for one noted: a handler set
    outside Python (None) is the default to the signal module, the action
    itself being put back whole after it."""
    return signal.SIG_DFL if handler is None else handler


def _changed(program):
    """The signals whose handlers a run changed, of those noted."""
    return {signum for signum, handler in program.items() if signal.getsignal(signum) is not handler}


# The signal mask of the thread that forks, as it was before the fork.
_forking = threading.local()


def _before_fork():
    """On the thread that forks: the signals whose handlers the child gets
    back are blocked across the fork. One that reaches the child before its
    handlers are the program's again waits for them instead of running the
    run's handler (or, caught there before the interpreter's work after a
    fork, being dropped by it)."""
    program = _program
    changed = _changed(program) if program is not None else None
    _forking.mask = signal.pthread_sigmask(signal.SIG_BLOCK, changed) if changed else None


def _unblock():
    mask, _forking.mask = getattr(_forking, "mask", None), None
    if mask is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _after_fork_in_child():
    """The child's handlers are the program's again, and then the signals
    that came meanwhile act; the runs are its parent's. On the child's main
    thread, the one that forked."""
    global _program, _noted_in, _runs
    program, _program, _noted_in, _runs = _program, None, None, 0
    if program is not None:
        for signum in _changed(program):
            try:
                signal.signal(signum, _settable(program[signum]))
            except (OSError, ValueError):
                continue
        _kestal._restore_signal_actions(program)
        _kestal._forget_signal_actions()
    _unblock()


os.register_at_fork(before=_before_fork, after_in_parent=_unblock, after_in_child=_after_fork_in_child)
