"""A program that runs a worker on its main thread and is interrupted a
second time (Ctrl-C pressed twice) as the worker's run ends, or once as it
starts; it catches the KeyboardInterrupt and goes on.

python interrupt_twice_program.py DB_PATH FOLDER HANDLERS race POOL TRIES
    Each try runs a job of the task "mark" that lasts a moment; as it runs,
    a thread sends the program SIGINT, then, once the program's handler has
    taken it, SIGINT again: 0 ms later in the first try, 150 ms in the last,
    evenly between. POOL is "in-process" or "prefork". The whole program
    runs on one processor, beside a process that keeps that processor busy.
    The tries stop at the first that finds a fault.
python interrupt_twice_program.py DB_PATH FOLDER HANDLERS at POINT
    One run, ended by SIGTERM once its job has run; the program sends
    itself SIGINT from within the end, at POINT: "executor-stop" (as the
    engine stops the in-process executor) or "run-ends" (as the package
    retires its run). POINT "run-begins": the only SIGINT comes as the
    package registers the run, before it serves.
python interrupt_twice_program.py DB_PATH FOLDER HANDLERS ended HOW POOL
    One run, ended once its job has begun by HOW: "request_shutdown"
    (called from another thread) or "sigint" (Ctrl-C pressed once); or
    ("error") ended by an option the engine refuses as it starts. As the
    package retires the run, under its hold, the program forks a child,
    which reports the signal actions it has and exits.

HANDLERS is "default" (Python's own SIGINT handler, SIGTERM's default
action), "own" (the program's SIGINT handler raises KeyboardInterrupt, its
SIGTERM handler says "terminated by the program" and exits with status 3),
or "c" and "c-ignore", set by sigaction as a C extension or an embedding
host sets them: SIGTERM's and SIGHUP's handler is the C library's _exit
(SIGTERM ends the program with status 15), each with flags and a mask of its
own; SIGINT's is Python's (its flags and mask set again from C), or with
"c-ignore" SIGINT is ignored, though the signal module still reports
Python's handler. After each run, once the signals have acted, the program
checks that the run left nothing behind: the program's signal handlers and
the whole signal actions (handler, flags, mask), the environment,
kestal.context's queue, the fork hooks' state, the runs the engine counts,
the heartbeat thread (and after an orderly end the executor's thread). It
prints one line of JSON, {"faults": [...], "interrupted": n} (n: the runs
from which a KeyboardInterrupt reached the program), each fault naming its
run; then it sends itself SIGTERM, which should end it as its handler says
(and otherwise says so after 10 s)."""

import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time

WAIT = 20  # seconds; bounds every wait of a run


def on_term(signum, frame):
    print("terminated by the program", flush=True)
    sys.exit(3)


def on_int(signum, frame):
    raise KeyboardInterrupt


class CountingQueue:
    """The engine's queue, counting the runs the package registers with it
    and retires."""

    def __init__(self, native):
        self.native = native
        self.live = 0

    @property
    def __class__(self):
        from kestal._kestal import PyQueue

        return PyQueue

    def begin_run(self):
        self.native.begin_run()
        self.live += 1

    def end_run(self):
        self.native.end_run()
        self.live -= 1

    def __repr__(self):
        return repr(self.native)

    def __getattr__(self, name):
        return getattr(self.native, name)


class SigAction(ctypes.Structure):
    """struct sigaction of the C library (Linux)."""
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * (1024 // (8 * ctypes.sizeof(ctypes.c_ulong)))),
                ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]


libc = ctypes.CDLL(None, use_errno=True)
SA_SIGINFO, SA_ONSTACK, SA_RESTART = 0x4, 0x08000000, 0x10000000


def action(signum):
    """The whole action of a signal: [handler address, flags, mask] (the
    kernel's 64 signals of the mask; the C library leaves the rest of it
    unset)."""
    now = SigAction()
    if libc.sigaction(int(signum), None, ctypes.byref(now)) != 0:
        return None
    return [now.handler or 0, now.flags, int.from_bytes(bytes(now.mask)[:8], sys.byteorder)]


def set_action(signum, handler, flags, masked):
    new = SigAction(handler=handler, flags=flags)
    for m in masked:
        new.mask[(m - 1) // (8 * ctypes.sizeof(ctypes.c_ulong))] |= 1 << ((m - 1) % (8 * ctypes.sizeof(ctypes.c_ulong)))
    if libc.sigaction(int(signum), ctypes.byref(new), None) != 0:
        raise OSError(ctypes.get_errno(), f"sigaction({signum})")


def set_from_c(ignore_sigint):
    """The program's handlers as the HANDLERS "c" and "c-ignore" say."""
    exit_address = ctypes.cast(libc._exit, ctypes.c_void_p).value
    signal.signal(signal.SIGINT, signal.default_int_handler)
    set_action(signal.SIGTERM, exit_address, SA_SIGINFO | SA_RESTART, [signal.SIGUSR2, signal.SIGWINCH])
    set_action(signal.SIGHUP, exit_address, SA_SIGINFO | SA_ONSTACK, [signal.SIGUSR1])
    if ignore_sigint:
        set_action(signal.SIGINT, 1, SA_RESTART, [signal.SIGQUIT])  # SIG_IGN
    else:
        set_action(signal.SIGINT, action(signal.SIGINT)[0], SA_RESTART | SA_ONSTACK, [signal.SIGQUIT])


def actions():
    return {int(s): action(s) for s in signal.valid_signals() if action(s) is not None}


def named(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


def actions_changed(before, now):
    return sorted(f"{named(s)}: {before[s]} -> {now.get(s)}" for s in before if now.get(s) != before[s])


def handlers():
    found = {}
    for signum in signal.valid_signals():
        try:
            found[int(signum)] = signal.getsignal(signum)
        except (OSError, ValueError):
            continue
    return found


def threads_named(name):
    return [t for t in threading.enumerate() if t.name == name]


def left_behind(app, program, env, ended_in_order):
    """What the run left changed, by name; `program` holds the handlers and
    the actions the program had."""
    from kestal import context, program_signals

    faults = []
    now = handlers()
    changed = sorted(signal.Signals(s).name for s in program[0] if now.get(s) is not program[0][s])
    if changed:
        faults.append(f"handlers {changed}: {[repr(now[signal.Signals[n]]) for n in changed]}")
    changed = actions_changed(program[1], actions())
    if changed:
        faults.append(f"signal actions {changed}")
    if dict(os.environ) != env:
        faults.append("environment")
    if context._queue_ref is not None:
        faults.append("kestal.context._queue_ref")
    if program_signals._runs != 0 or program_signals._program is not None:
        faults.append("program_signals")
    if app.native.live != 0:
        faults.append(f"{app.native.live} runs not ended")
    ended = ["kestal-heartbeat"] + (["kestal-async-executor"] if ended_in_order else [])
    deadline = time.monotonic() + WAIT
    while any(threads_named(n) for n in ended) and time.monotonic() < deadline:
        time.sleep(0.01)
    faults.extend(f"{n} thread" for n in ended if threads_named(n))
    return faults


def when_begun(began, first, second=None, handled=None, gap=0.0):
    """A thread that waits for the file `began`, then sends the program the
    signal `first` (or calls `first`, a function); then, with `second`,
    waits (bounded) for the event `handled` and `gap` seconds more, and
    sends `second`. It sets its event once done."""
    sent = threading.Event()

    def send():
        deadline = time.monotonic() + WAIT
        while not os.path.exists(began) and time.monotonic() < deadline:
            time.sleep(0.005)
        if os.path.exists(began):
            if callable(first):
                first()
            else:
                os.kill(os.getpid(), first)
            if second is not None:
                handled.wait(WAIT)
                time.sleep(gap)
                os.kill(os.getpid(), second)
        sent.set()

    sender = threading.Thread(target=send)
    sender.start()
    return sender, sent


def one_run(app, began, sender, sent, **options):
    """Runs the worker until a signal ends it; the KeyboardInterrupts that
    reached the program, and a fault if the signals were not sent."""
    caught = 0
    try:
        try:
            app.run_worker(heartbeat_interval=60, drain_timeout=0, **options)
        except KeyboardInterrupt:
            caught += 1
        sent.wait(WAIT)
        for _ in range(10):  # Python code runs on: a signal still to act does here
            time.sleep(0.005)
    except KeyboardInterrupt:
        caught += 1
    sender.join(WAIT)
    return caught, [] if sent.is_set() and os.path.exists(began) else ["the job did not begin"]


def sent_from(owner, name):
    """Replaces owner.name with a function that sends the program SIGINT,
    then calls it."""
    original = getattr(owner, name)

    def sending(*args):
        os.kill(os.getpid(), signal.SIGINT)
        return original(*args)

    setattr(owner, name, sending)


def forked_under(owner, name, reports):
    """Replaces owner.name with a function that forks a child, then calls
    it; the child reports its handlers and whole signal actions in
    `reports` (with None for a child that did not report in time)."""
    original = getattr(owner, name)

    def forking(*args):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.write(write, json.dumps([{s: repr(h) for s, h in handlers().items()}, actions()]).encode())
            finally:
                os._exit(0)
        os.close(write)
        try:
            found = wait_for_child(pid, read)
        finally:
            os.close(read)
        reports.append(found and json.loads(found))
        return original(*args)

    setattr(owner, name, forking)


def wait_for_child(pid, read):
    """What a child wrote on the pipe `read` until it ended; the child is
    reaped, killed first when it has not ended within WAIT seconds."""
    import select

    out, deadline = b"", time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if select.select([read], [], [], max(deadline - time.monotonic(), 0))[0]:
            piece = os.read(read, 65536)
            if not piece:
                break
            out += piece
    if os.waitpid(pid, os.WNOHANG) == (0, 0):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return out.decode() or None


def main(db_path, folder, handler_kind, mode, *args):
    from kestal import program_signals
    from kestal.app import Queue
    from kestal._kestal import PyQueue
    from kestal.async_support import executor
    from interrupt_worker import register

    if handler_kind == "own":
        signal.signal(signal.SIGINT, on_int)
        signal.signal(signal.SIGTERM, on_term)
    elif handler_kind in ("c", "c-ignore"):
        set_from_c(handler_kind == "c-ignore")
    else:
        # A process started with SIGINT ignored (a background job of a
        # shell) would never see KeyboardInterrupt.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    handled = threading.Event()
    if mode == "race":
        # The program's SIGINT handler, watched: the second SIGINT follows
        # the first's handling, so that each try is two Ctrl-Cs, not one the
        # kernel or Python merged.
        handler = signal.getsignal(signal.SIGINT)

        def watched(signum, frame):
            handled.set()
            handler(signum, frame)

        signal.signal(signal.SIGINT, watched)
    app = register(Queue(native=CountingQueue(PyQueue(db_path=db_path, workers=1))))
    # The worker sets the children's interpreter in the environment for its run.
    os.environ.pop("KESTAL_PYTHON", None)
    program, env = (handlers(), actions()), dict(os.environ)
    faults, interrupted = [], 0
    if mode == "race":
        pool, tries = args[0], int(args[1])
        options = {"pool": "prefork", "app_path": "interrupt_worker:app"} if pool == "prefork" else {}
        for i in range(tries):
            began = os.path.join(folder, f"began-{i}")
            # The job still runs as the worker ends: the in-process end waits for it.
            app.enqueue("mark", (folder, f"began-{i}", 0.15))
            handled.clear()
            sender, sent = when_begun(began, signal.SIGINT, signal.SIGINT, handled, 0.15 * i / max(tries - 1, 1))
            caught, run_faults = one_run(app, began, sender, sent, **options)
            if run_faults:
                faults.append(f"try {i}: {run_faults[0]}")
                break
            if caught == 0:
                faults.append(f"try {i}: no KeyboardInterrupt reached the program")
            interrupted += caught > 0
            faults.extend(f"try {i}: {f}" for f in left_behind(app, program, env, False))
            if faults:
                break
    elif args[0] == "run-begins":
        # Interrupted once, as the package registers its run.
        sent_from(program_signals, "run_begins")
        try:
            app.run_worker(heartbeat_interval=60)
        except KeyboardInterrupt:
            interrupted = 1
        else:
            faults.append("run-begins: no KeyboardInterrupt reached the program")
        faults.extend(f"run-begins: {f}" for f in left_behind(app, program, env, False))
    elif mode == "ended":
        how, pool = args
        options = {"pool": "prefork", "app_path": "interrupt_worker:app"} if pool == "prefork" else {}
        reports = []
        forked_under(program_signals, "run_ends", reports)
        if how == "error":
            # The engine refuses an option once the run has set its handlers.
            try:
                app.run_worker(heartbeat_interval=60, no_such_option=True, **options)
            except TypeError:
                pass
            else:
                faults.append("error: the run did not fail")
        else:
            began = os.path.join(folder, "began")
            app.enqueue("mark", (folder, "began", 0.5))
            sender, sent = when_begun(began, signal.SIGINT if how == "sigint" else app.request_shutdown)
            caught, faults = one_run(app, began, sender, sent, **options)
            interrupted = caught
            if (caught > 0) != (how == "sigint"):
                faults.append(f"{how}: {caught} KeyboardInterrupts reached the program")
        faults.extend(f"{how}: {f}" for f in left_behind(app, program, env, how == "request_shutdown"))
        if len(reports) != 1 or reports[0] is None:
            faults.append(f"{how}: the child forked as the run ended did not report")
        else:
            child_handlers, child_actions = reports[0]
            changed = sorted(named(int(s)) for s, h in program[0].items()
                             if child_handlers.get(str(s)) != repr(h))
            if changed:
                faults.append(f"{how}: the child's handlers {changed}")
            changed = actions_changed(program[1], {int(s): a for s, a in child_actions.items()})
            if changed:
                faults.append(f"{how}: the child's signal actions {changed}")
    else:
        point = args[0]
        if point == "executor-stop":
            sent_from(executor.AsyncTaskExecutor, "stop")
        else:
            sent_from(program_signals, "run_ends")
        began = os.path.join(folder, "began")
        app.enqueue("mark", (folder, "began", 0))
        sender, sent = when_begun(began, signal.SIGTERM)
        caught, faults = one_run(app, began, sender, sent)
        interrupted = int(caught > 0)
        # A program that ignores SIGINT (in C) ignores the one that came in the end too.
        if interrupted == (handler_kind == "c-ignore"):
            faults.append(f"{point}: {caught} KeyboardInterrupts reached the program")
        faults.extend(f"{point}: {f}" for f in left_behind(app, program, env, True))
    print(json.dumps({"faults": faults, "interrupted": interrupted}), flush=True)


if __name__ == "__main__":
    busy = None
    if sys.argv[4] == "race":
        cpu = max(os.sched_getaffinity(0))
        # Before any thread starts: every thread and child of the program
        # runs on this processor, and so does the busy loop beside them.
        os.sched_setaffinity(0, {cpu})
        busy = subprocess.Popen([sys.executable, "-c", "import time\nend = time.monotonic() + 120\n"
                                 "while time.monotonic() < end:\n    pass\n"])
    try:
        main(*sys.argv[1:])
    finally:
        if busy is not None:
            busy.kill()
            busy.wait(WAIT)
    if sys.argv[3] == "c-ignore":
        # The program ignores SIGINT again.
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.05)
    # The program's SIGTERM handler is back: SIGTERM ends the program as it says.
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(10)
    print("SIGTERM did not end the program", flush=True)
