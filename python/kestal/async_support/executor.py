"""Runs coroutine tasks on one event loop thread and reports each outcome
through the worker's result sender, which never blocks: a full channel
answers False and the report is offered again shortly after.

A job's timeout runs from the moment its coroutine starts. At the deadline
the attempt is reported as timed out at once and its coroutine is cancelled;
whatever the coroutine does after that (it may ignore the cancellation) is
not reported. Its permit is given back when the coroutine has really ended.
"""

import asyncio
import threading
import time

from kestal import _kestal, context


class _Attempt:
    """Which side answered one attempt: its own outcome, or its deadline."""

    __slots__ = ("answered", "timed_out")

    def __init__(self):
        self.answered = False
        self.timed_out = False


class AsyncTaskExecutor:
    def __init__(self, sender, registry, queue_ref, permits, worker_steps):
        self._sender = sender
        self._registry = registry
        self._queue = queue_ref
        self._permits = permits
        self._steps = worker_steps
        self._loop = None
        self._thread = None
        self._ready = threading.Event()
        self._timeout_reports = set()  # held until they are done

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

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, timeout_ms=0,
                   namespace=None):
        if self._loop is None or self._loop.is_closed():
            raise RuntimeError("executor is not running")
        asyncio.run_coroutine_threadsafe(
            self._run(job_id, task_name, payload, retry_count, max_retries, queue, permit, timeout_ms, namespace),
            self._loop)

    async def _report(self, method, *args):
        while not method(*args):
            await asyncio.sleep(0.001)

    def _expire(self, task, attempt, job_id, task_name, timeout_ms, retry_count, max_retries, started):
        """The deadline of an attempt that has not answered yet: reported now,
        and its coroutine cancelled."""
        if attempt.answered:
            return
        attempt.answered = attempt.timed_out = True
        report = self._loop.create_task(self._report(self._sender.try_report_timeout, job_id, task_name, timeout_ms,
                                                     retry_count, max_retries, time.monotonic_ns() - started))
        self._timeout_reports.add(report)
        report.add_done_callback(self._timeout_reports.discard)
        task.cancel()

    async def _run(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, timeout_ms,
                   namespace=None):
        started = time.monotonic_ns()
        s = self._sender
        attempt = _Attempt()
        deadline = None
        if timeout_ms > 0:
            deadline = self._loop.call_later(timeout_ms / 1000, self._expire, asyncio.current_task(), attempt,
                                             job_id, task_name, timeout_ms, retry_count, max_retries, started)
        try:
            try:
                fn = _kestal._attempt_callable(self._registry, task_name)
                context._set_context(job_id, task_name, retry_count, queue, namespace, self._steps)
                try:
                    args, kwargs = _kestal._attempt_arguments(task_name, payload)
                    value = await fn(*args, **kwargs)
                finally:
                    context._clear_context()
                result = _kestal._attempt_result(task_name, value)
            except asyncio.CancelledError:
                if not attempt.timed_out:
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
        finally:
            if deadline is not None:
                deadline.cancel()
            permit.release()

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
