"""The prefork child: `python -m kestal.prefork APP_PATH`.

A worker started with pool="prefork" runs every job in children like this
one. The child imports the application, says hello on its standard output,
then runs the jobs its parent writes to its standard input, one at a time and
in the order received, answering each with one frame: success, failure,
cancelled or slept.

APP_PATH names the application as "module:attribute" (or "module", which
reads the module's `app`): a kestal.app.Queue, whose registered tasks, payload
codec and retry filters are used, or a plain dict of task name to callable.

A cancel from the worker interrupts the running job with TaskCancelledError
(a queued one ends before it starts).

Under an attached Executor whose scheduler keeps durable steps, a task's
steps run memoised as under run_worker: the child announces the "steps"
capability, receives the steps a job already committed ahead of the job
("job_steps"), and commits each new step through its parent ("step_commit"),
waiting for the answer ("step_ack"). The task opens its session with
`context.current_job().steps.open_step_session(job.id, job.retry_count)`.

A task may send its job's progress and log lines with report_progress() and
task_log(); the worker forwards them when it has somewhere to send them. A
shutdown lets the child finish the jobs it was given, then it exits; when the
worker goes away without one, it exits at once.

Frames are one JSON header line, then exactly as many payload bytes as the
header announces. The protocol keeps the original standard input and output to
itself: the task's prints go to standard error, and reads of standard input
see an empty stream.
"""

import asyncio
import importlib
import inspect
import json
import os
import queue
import signal
import sys
import threading
import time

from kestal import _kestal, context, program_signals
from kestal.exceptions import TaskCancelledError

PROTOCOL_VERSION = 1
MAX_HEADER_BYTES = 65536
SDK, SDK_VERSION = "python", "2.0.0"
# The longest a step commit waits for its answer. The parent answers every
# commit itself within its own, shorter limit; this one only bounds the wait
# on a parent that is stuck.
STEP_ACK_TIMEOUT_S = 120


class ProtocolError(Exception):
    pass


class _Channel:
    """The frame streams to the parent. Reads happen on the reader thread
    only; writes may come from any thread and are serialised."""

    def __init__(self, read_fd, write_fd):
        self._in = os.fdopen(read_fd, "rb", buffering=65536)
        self._out = os.fdopen(write_fd, "wb", buffering=65536)
        self._lock = threading.Lock()

    def read(self):
        """(header, payload), or (None, b"") at the end of the stream."""
        line = self._in.readline(MAX_HEADER_BYTES)
        if not line:
            return None, b""
        if not line.endswith(b"\n"):
            raise ProtocolError("frame header too long or cut short")
        header = json.loads(line)
        if not isinstance(header, dict) or not isinstance(header.get("type"), str):
            raise ProtocolError("frame header is not an object with a type")
        size = header.get("payload_len") or 0
        payload = self._in.read(size) if size else b""
        if len(payload) != size:
            raise ProtocolError("frame payload cut short")
        return header, payload

    def leave(self):
        """In a process forked from this one (a task's child): the pipes
        are the worker's, not its own. Its copies become /dev/null under the
        same numbers, so that they neither reach the worker nor keep its
        pipes open, and closing the streams later closes nothing else."""
        null = os.open(os.devnull, os.O_RDWR)
        try:
            for stream in (self._in, self._out):
                os.dup2(null, stream.fileno(), inheritable=False)
        finally:
            os.close(null)

    def send(self, header, payload=b"", shrink=None):
        """Writes one frame. A header over the limit would end the worker's
        reader; the text under `shrink` (an error or a log message) is cut
        until it fits."""
        line = _encode(header)
        while len(line) >= MAX_HEADER_BYTES and shrink and len(header[shrink]) > 64:
            text = header[shrink]
            keep = len(text) // 4
            header = dict(header, **{shrink: text[:keep] + "\n... [truncated] ...\n" + text[-keep:]})
            line = _encode(header)
        with self._lock:
            self._out.write(line + b"\n" + payload if payload else line + b"\n")
            self._out.flush()


def _encode(header):
    # UTF-8 with lone surrogates (from undecodable bytes) replaced: the worker
    # reads headers as strict UTF-8 JSON.
    return json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8", "replace")


def load_app(app_path):
    """(registry, queue object or None) named by APP_PATH."""
    if not app_path:
        return {}, None
    module_name, _, attr = app_path.partition(":")
    module = importlib.import_module(module_name)
    target = getattr(module, attr or "app")
    if isinstance(target, dict):
        return target, None
    tasks = getattr(target, "_tasks", None)
    if not isinstance(tasks, dict):
        raise TypeError(f"{app_path} is neither a kestal Queue nor a dict of tasks")
    return tasks, target


class _StepRelay:
    """Carries the running job's step commits to the worker and hands each the
    worker's answer. `commit` runs on the task's thread and blocks it until the
    answer arrives; the reader thread delivers the answers."""

    def __init__(self, chan):
        self._chan = chan
        self._lock = threading.Lock()
        self._waiting = {}  # (job id, seq) -> [event, answer header]

    def commit(self, job_id, seq, step_key, kind, wake_at, result):
        key = (job_id, seq)
        slot = [threading.Event(), None]
        with self._lock:
            self._waiting[key] = slot
        try:
            frame = {"type": "step_commit", "job_id": job_id, "seq": seq, "step_key": step_key, "kind": kind,
                     "payload_len": len(result)}
            if wake_at is not None:
                frame["wake_at"] = wake_at
            lease = _running.lease if _running.job_id == job_id else None
            if lease is not None:
                frame["lease"] = lease
            self._chan.send(frame, bytes(result))
            if not slot[0].wait(STEP_ACK_TIMEOUT_S):
                raise TimeoutError(f"the worker did not answer the commit of step '{step_key}' of job {job_id} "
                                   f"within {STEP_ACK_TIMEOUT_S}s")
        finally:
            with self._lock:
                if self._waiting.get(key) is slot:
                    del self._waiting[key]
        ack = slot[1]
        return {name: ack.get(name) for name in ("ok", "already", "wake_at", "error", "failure")}

    def deliver(self, ack):
        """Hands a step_ack to the commit waiting for it; an answer nobody
        waits for any more (its commit gave up) is dropped."""
        with self._lock:
            slot = self._waiting.get((ack.get("job_id"), ack.get("seq")))
        if slot is not None:
            slot[1] = ack
            slot[0].set()


class _Running:
    """The job being run and the cancels the parent sent. A cancel of the
    running job interrupts it (a signal to the main thread raises
    TaskCancelledError inside the task); a cancel of a queued job ends it
    before it starts.

    Python runs a signal's handler only between bytecodes: a signal that
    arrives just before a blocking call (a sleep, a read) enters the kernel
    does not end that call, and the task would take it only when the call
    returns. So the signal is sent again every RESEND_S until the interrupt
    surfaces or the job ends, and never after that: the task's own cleanup
    (its except or finally) runs uninterrupted. One thread of the child does
    the resending, started at its first cancel of a running job."""

    RESEND_S = 0.15

    def __init__(self):
        # Re-entrant: the signal handler takes it on the main thread, which
        # may hold it at that moment.
        self.lock = threading.RLock()
        self.job_id = None
        self.lease = None
        self.task_name = None
        self.in_task = False
        self.cancelled = set()
        # The job a cancel interrupted: its attempt ends cancelled even when the
        # interrupt surfaced as another error (inside a step commit, say).
        self.interrupted = None
        # The job whose interrupt is sent again, and the resending thread,
        # which waits on `_resend` for one.
        self._resending = None
        self._resend = threading.Condition(self.lock)
        self._resender = None

    def cancel(self, job_id):
        """On the reader thread: notes the cancel and, for the job being run,
        interrupts its task now and has it interrupted again until it is."""
        with self.lock:
            self.cancelled.add(job_id)
            if not self._interrupt(job_id) or self._resending == job_id:
                return
            idle, self._resending = self._resending is None, job_id
            if self._resender is None:
                self._resender = threading.Thread(target=self._keep_interrupting, name="kestal-prefork-child-cancel",
                                                  daemon=True)
                self._resender.start()
            elif idle:
                self._resend.notify()

    def _interrupt(self, job_id):
        """Under the lock: whether job_id is being run and its interrupt has
        not surfaced yet; it signals the main thread while in its task."""
        if self.job_id != job_id or self.interrupted == job_id:
            return False
        if self.in_task:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        return True

    def _keep_interrupting(self):
        # Every check and send under the lock, which it leaves only to wait:
        # at RESEND_S while there is a job to interrupt, else until a cancel.
        with self.lock:
            while True:
                if self._resending is None:
                    self._resend.wait()
                    continue
                self._resend.wait(self.RESEND_S)
                if self._resending is not None and not self._interrupt(self._resending):
                    self._resending = None

    def on_signal(self, signum, frame):
        with self.lock:
            hit = self.in_task and self.job_id in self.cancelled
            if hit:
                self.in_task = False
                self.interrupted = self.job_id
        if hit:
            raise TaskCancelledError("cancelled on request")


_channel = None
_running = _Running()
_relay = None
# Whether the worker relays durable steps (its hello_ack lists "steps").
_steps_relayed = False
# This prefork child's pid: a process it forks (a task's child) is not one.
_child_pid = None


def _after_fork_in_child():
    """A task's child: nothing it sends reaches the worker."""
    global _channel, _relay
    chan, _channel, _relay = _channel, None, None
    if chan is not None:
        chan.leave()


def report_progress(progress):
    """Sends the running job's progress (0..100) to the worker."""
    job_id, lease = _running.job_id, _running.lease
    if _channel is None or job_id is None:
        return
    frame = {"type": "progress", "job_id": job_id, "progress": int(progress)}
    if lease is not None:
        frame["lease"] = lease
    _channel.send(frame)


def task_log(level, message, extra=None):
    """Sends one log line of the running job to the worker; `extra` is text."""
    job_id, lease, task_name = _running.job_id, _running.lease, _running.task_name
    if _channel is None or job_id is None:
        return
    data = extra.encode("utf-8", "replace") if extra is not None else b""
    frame = {"type": "task_log", "job_id": job_id, "task_name": task_name, "level": str(level),
             "message": str(message), "extra_len": len(data) if extra is not None else None}
    if lease is not None:
        frame["lease"] = lease
    _channel.send(frame, data, "message")


def _steps_of(job, snapshot):
    """The step channel a job's task opens its session on: over the relay
    when the worker relays steps; one that refuses durable steps when the
    scheduler this executor is attached to keeps none; none under run_worker
    (KESTAL_CLAIM_OWNER set), whose pool relays no steps."""
    if _relay is None:
        return None
    if _steps_relayed:
        return _kestal.AttachedSteps(_relay, json.dumps(job), snapshot, True)
    if os.environ.get("KESTAL_CLAIM_OWNER"):
        return None
    return _kestal.AttachedSteps(_relay, json.dumps(job), b"", False)


def run_job(chan, registry, queue_obj, job, payload, snapshot=b""):
    """Runs one job and writes its answer; `snapshot` holds the steps the
    job already committed, as the worker sent them ahead of it."""
    job_id, task_name = job["id"], job["task_name"]
    retry_count, max_retries = job.get("retry_count", 0), job.get("max_retries", 0)
    lease = job.get("lease")
    started = time.monotonic_ns()

    def answer(kind, payload=b"", shrink=None, **fields):
        frame = {"type": kind, "job_id": job_id, **fields}
        if lease is not None:
            frame["lease"] = lease
        chan.send(frame, payload, shrink)

    with _running.lock:
        if job_id in _running.cancelled:
            _running.cancelled.discard(job_id)
            skip = True
        else:
            skip = False
            _running.job_id, _running.lease, _running.task_name = job_id, lease, task_name
    if skip:
        answer("cancelled", task_name=task_name, wall_time_ns=0)
        return

    outcome = None
    try:
        try:
            fn = _kestal._attempt_callable(registry, task_name)
            context._set_context(job_id, task_name, retry_count, job.get("queue"), job.get("namespace"),
                                 _steps_of(job, snapshot))
            args, kwargs = _kestal._attempt_arguments(task_name, payload)
            with _running.lock:
                _running.in_task = True
            try:
                # A child that the task forks ends as it leaves the task,
                # before it takes a lock of this process or answers on its pipe.
                with context._TaskCall():
                    value = fn(*args, **kwargs)
                    if inspect.iscoroutine(value):
                        value = asyncio.run(value)
            finally:
                with _running.lock:
                    _running.in_task = False
        finally:
            try:
                context._clear_context()
            except Exception:  # noqa: BLE001 - the attempt's own outcome wins
                pass
        outcome = ("success", _kestal._attempt_result(task_name, value))
    except (KeyboardInterrupt, SystemExit):
        raise  # the child itself is asked to end
    except BaseException as e:  # noqa: BLE001 - whatever a task raises is its attempt's outcome
        filters = getattr(queue_obj, "_task_retry_filters", None)
        outcome = _kestal._attempt_outcome(e, filters, job_id, task_name)
    finally:
        with _running.lock:
            if _running.interrupted == job_id:
                outcome = ("cancelled",)
            _running.job_id = _running.lease = _running.task_name = _running.interrupted = None
            _running.cancelled.discard(job_id)

    wall = max(0, time.monotonic_ns() - started)
    kind = outcome[0]
    if kind == "success":
        data = outcome[1]
        answer("success", data or b"", result_len=None if data is None else len(data), task_name=task_name,
               wall_time_ns=wall)
    elif kind == "slept":
        answer("slept", task_name=task_name, wake_at=outcome[1], wall_time_ns=wall)
    elif kind == "cancelled":
        answer("cancelled", task_name=task_name, wall_time_ns=wall)
    else:
        answer("failure", shrink="error", error=outcome[1], retry_count=retry_count, max_retries=max_retries,
               task_name=task_name, wall_time_ns=wall, should_retry=outcome[2], timed_out=False)


def _read_frames(chan, jobs):
    """The reader thread: queues jobs, routes cancels, ends on shutdown. When
    the parent goes away without a shutdown the child ends at once: nobody is
    left to take its answers."""
    snapshots = {}
    while True:
        try:
            header, payload = chan.read()
        except (ProtocolError, ValueError, OSError) as e:
            print(f"[kestal] prefork child {os.getpid()}: unreadable frame from the worker: {e}", file=sys.stderr)
            os._exit(3)
        if header is None:
            os._exit(0)
        kind = header["type"]
        if kind == "job":
            jobs.put((header, payload, snapshots.pop(header.get("id"), b"")))
        elif kind == "job_steps":
            # Sent just ahead of its job.
            snapshots[header.get("job_id")] = payload
        elif kind == "step_ack":
            if _relay is not None:
                _relay.deliver(header)
        elif kind == "cancel":
            _running.cancel(header.get("job_id"))
        elif kind == "shutdown":
            jobs.put(None)
            return
        # Types this child does not know: nothing to do.


def main(argv):
    global _channel, _relay, _steps_relayed, _child_pid
    _child_pid = os.getpid()
    app_path = argv[1] if len(argv) > 1 else ""
    # The protocol keeps its own copies of the pipes; fd 0 becomes empty and
    # fd 1 goes to standard error, so a task that prints cannot corrupt a frame.
    read_fd, write_fd = os.dup(0), os.dup(1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    chan = _Channel(read_fd, write_fd)

    registry, queue_obj = load_app(app_path)
    if queue_obj is not None:
        context._queue_ref = queue_obj

    chan.send({"type": "hello", "executor_id": f"prefork-{os.getpid()}", "sdk": SDK, "version": SDK_VERSION,
               "tasks": sorted(k for k in registry if isinstance(k, str)), "slots": 1,
               "protocol_version": PROTOCOL_VERSION, "capabilities": ["lease", "steps"]})
    ack, _ = chan.read()
    if ack is None:
        # The worker closed its end unanswered: it has ended, or given this
        # child up, and nobody is left to tell (as when the reader finds the
        # pipe closed).
        return 0
    if ack.get("type") != "hello_ack":
        print("[kestal] prefork child: the worker did not acknowledge the hello", file=sys.stderr)
        return 2

    _channel = chan
    _relay = _StepRelay(chan)
    _steps_relayed = "steps" in (ack.get("capabilities") or [])
    os.register_at_fork(after_in_child=_after_fork_in_child)
    # Until the child ends: a task's child takes SIGUSR1 as Python does.
    program_signals.run_begins()
    signal.signal(signal.SIGUSR1, _running.on_signal)
    jobs = queue.Queue()
    threading.Thread(target=_read_frames, args=(chan, jobs), name="kestal-prefork-child-reader",
                     daemon=True).start()
    while True:
        item = jobs.get()
        if item is None:
            return 0
        header, payload, snapshot = item
        run_job(chan, registry, queue_obj, header, payload, snapshot)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except BrokenPipeError:
        # The worker closed its end (it has ended, or given this child up):
        # as when the reader finds the pipe closed, the child ends at once,
        # with nobody left to tell.
        os._exit(0)
