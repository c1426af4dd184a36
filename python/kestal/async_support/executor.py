"""Runs coroutine tasks on one event loop thread and reports each outcome
through the worker's result sender, which never blocks: a full channel
answers False and the report is offered again shortly after.

The worker keeps each attempt's deadline itself. When it passes, the worker
calls `_cancel_overrun(job_id)`, then reports the attempt as timed out.
Nothing the coroutine does from that call on is reported, and its permit is
given back only when the coroutine has really ended. A coroutine that
catches the CancelledError and goes on is not cancelled again: it runs to
its end.

What it may do once its job can be seen timed out depends on the loop:
- When the loop takes the cancel within `_CANCEL_DELIVERY`, the cancel is
  delivered before the report, and the coroutine's next step raises
  CancelledError.
- When a coroutine holds the loop longer (a blocking call inside `async
  def`), the report goes out without the cancel, up to `_CANCEL_DELIVERY`
  late; later deadlines in the same hold are reported without waiting. A
  coroutine that has not taken its first step by then never begins; one
  already begun takes the step it had queued before the cancel, if any,
  after its job was seen timed out, and the step after raises CancelledError.
"""

import asyncio
import functools
import threading
import time

from kestal import _kestal, context


# How long the deadline watch waits for the loop's thread to deliver a
# cancel before the timeout is reported regardless. A loop that takes longer
# is held by a coroutine that does not yield, which no cancel reaches until
# it lets go.
_CANCEL_DELIVERY = 1.0


class _Attempt:
    """One submitted attempt: its task on the loop, once the loop has begun
    it, and whether it has been answered (by its own outcome, or by the
    worker at its deadline)."""

    __slots__ = ("task", "answered")

    def __init__(self):
        self.task = None
        self.answered = False


class AsyncTaskExecutor:
    def __init__(self, sender, registry, queue_ref, permits, worker_steps):
        self._sender = sender
        self._registry = registry
        self._queue = queue_ref
        self._permits = permits
        self._steps = worker_steps
        # Every job this worker runs is of its queue's namespace.
        self._namespace = getattr(worker_steps, "namespace", None)
        self._loop = None
        self._thread = None
        self._ready = threading.Event()
        self._attempts = {}  # job id -> its latest _Attempt
        self._attempts_lock = threading.Lock()  # the loop, the dispatch and the deadline threads share it
        # The delivery of a cancel the loop has not taken yet, after the
        # deadline watch stopped waiting for it: while it is pending the loop
        # is held, and later cancels are not waited for either.
        self._undelivered = None  # the deadline watch's own

    def start(self):
        self._thread = threading.Thread(target=self._main, name="kestal-async-executor", daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the async executor did not start")

    def _main(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        self._ready.set()
        try:
            self._loop.run_forever()
        finally:
            pending = asyncio.all_tasks(self._loop)
            for task in pending:
                task.cancel()
            if pending:
                self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            self._loop.close()

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit):
        loop = self._loop
        if loop is None or loop.is_closed():
            raise RuntimeError("executor is not running")
        attempt = _Attempt()
        with self._attempts_lock:
            self._attempts[job_id] = attempt
        try:
            loop.call_soon_threadsafe(self._begin, attempt, job_id, task_name, payload, retry_count, max_retries,
                                      queue, permit)
        except RuntimeError:
            self._ended(job_id, attempt, permit)
            raise RuntimeError("executor is not running") from None

    def _begin(self, attempt, job_id, task_name, payload, retry_count, max_retries, queue, permit):
        """On the loop's thread: the attempt's coroutine becomes a task,
        unless its deadline was reported before the loop came to it."""
        if attempt.answered:
            self._ended(job_id, attempt, permit)
            return
        attempt.task = self._loop.create_task(
            self._run(attempt, job_id, task_name, payload, retry_count, max_retries, queue))
        # However the task ends, cancelled before its first step included.
        attempt.task.add_done_callback(functools.partial(self._ended, job_id, attempt, permit))

    def _ended(self, job_id, attempt, permit, _task=None):
        """The attempt is over: it is forgotten and its permit given back."""
        with self._attempts_lock:
            if self._attempts.get(job_id) is attempt:
                del self._attempts[job_id]
        permit.release()

    def _cancel_overrun(self, job_id):
        """The worker is about to report this job's attempt as timed out: its
        coroutine is cancelled and its outcome no longer reported. Returns
        once the cancel is delivered on the loop's thread (a step already
        queued runs before it, while nobody can see the job timed out yet),
        or after `_CANCEL_DELIVERY` when the loop is held, or at once while an
        earlier delivery is still pending. In those two cases the report goes
        out first: a coroutine not yet begun never begins, and one begun
        takes its queued step after the report. Called on the deadline
        watch's thread only."""
        with self._attempts_lock:
            attempt = self._attempts.get(job_id)
            if attempt is None or attempt.answered:
                return
            attempt.answered = True

        delivered = threading.Event()

        def deliver():
            if attempt.task is not None:  # else the loop has not begun it, and never will
                attempt.task.cancel()
            delivered.set()

        try:
            self._loop.call_soon_threadsafe(deliver)
        except RuntimeError:  # the loop is closed: nothing runs on it any more
            return
        if self._undelivered is not None and not self._undelivered.is_set():
            return  # the loop is still held; waiting again would only delay the report
        if not delivered.wait(_CANCEL_DELIVERY):
            self._undelivered = delivered

    async def _report(self, method, *args):
        while not method(*args):
            await asyncio.sleep(0.001)

    async def _run(self, attempt, job_id, task_name, payload, retry_count, max_retries, queue):
        if attempt.answered:
            # Its deadline was answered before its first step (the loop was
            # held meanwhile): the task's code never begins.
            return
        started = time.monotonic_ns()
        s = self._sender
        try:
            fn = _kestal._attempt_callable(self._registry, task_name)
            context._set_context(job_id, task_name, retry_count, queue, self._namespace, self._steps)
            try:
                args, kwargs = _kestal._attempt_arguments(task_name, payload)
                # A child that the coroutine forks ends as it leaves the task:
                # nothing of the attempt runs in it.
                with context._TaskCall():
                    value = await fn(*args, **kwargs)
            finally:
                context._clear_context()
            result = _kestal._attempt_result(task_name, value)
        except asyncio.CancelledError:
            if not attempt.answered:
                raise  # the executor is stopping
            return
        except BaseException as e:  # noqa: BLE001 - whatever a task raises is its attempt's outcome
            report = self._outcome_report(e, job_id, task_name, retry_count, max_retries,
                                          time.monotonic_ns() - started)
        else:
            report = (s.try_report_success, job_id, task_name, result, time.monotonic_ns() - started)
        if attempt.answered:
            return  # its deadline was reported: what it did afterwards is not
        attempt.answered = True
        await self._report(*report)

    def _outcome_report(self, exc, job_id, task_name, retry_count, max_retries, wall):
        """The report of an attempt that raised, as the worker classifies
        every attempt."""
        filters = getattr(self._queue, "_task_retry_filters", None)
        outcome = _kestal._attempt_outcome(exc, filters, job_id, task_name)
        s = self._sender
        if outcome[0] == "slept":
            return (s.try_report_slept, job_id, task_name, outcome[1], wall)
        if outcome[0] == "cancelled":
            return (s.try_report_cancelled, job_id, task_name, wall)
        return (s.try_report_failure, job_id, task_name, outcome[1], retry_count, max_retries, wall, outcome[2])

    def stop(self):
        loop, thread = self._loop, self._thread
        if loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(loop.stop)
        if thread is not None:
            thread.join(10)
