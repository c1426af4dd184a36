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
import traceback

import cloudpickle

from kestal import context
from kestal.exceptions import TaskCancelledError
from kestal.steps.errors import StepSleepSignal


def _should_retry(queue, task_name, exc):
    flag = getattr(exc, "kestal_should_retry", None)
    if isinstance(flag, bool):
        return flag
    filters = getattr(queue, "_task_retry_filters", None) or {}
    rules = filters.get(task_name) if isinstance(filters, dict) else None
    if not isinstance(rules, dict):
        return True
    dont = rules.get("dont_retry_on")
    if isinstance(dont, list) and any(isinstance(exc, c) for c in dont if isinstance(c, type)):
        return False
    only = rules.get("retry_on")
    if not isinstance(only, list) or not only:
        return True
    return any(isinstance(exc, c) for c in only if isinstance(c, type))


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

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, timeout_ms=0):
        if self._loop is None or self._loop.is_closed():
            raise RuntimeError("executor is not running")
        asyncio.run_coroutine_threadsafe(
            self._run(job_id, task_name, payload, retry_count, max_retries, queue, permit, timeout_ms), self._loop)

    async def _report(self, method, *args):
        while not method(*args):
            await asyncio.sleep(0.001)

    def _lookup(self, task_name):
        fn = self._registry.get(task_name)
        if fn is None and task_name.startswith("__main__."):
            tail = task_name[len("__main__"):]
            fn = next((v for k, v in self._registry.items() if isinstance(k, str) and k.endswith(tail)), None)
        if fn is None:
            raise KeyError(f"task '{task_name}' not registered")
        return fn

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

    async def _run(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, timeout_ms):
        started = time.monotonic_ns()
        s = self._sender
        attempt = _Attempt()
        deadline = None
        if timeout_ms > 0:
            deadline = self._loop.call_later(timeout_ms / 1000, self._expire, asyncio.current_task(), attempt,
                                             job_id, task_name, timeout_ms, retry_count, max_retries, started)
        try:
            try:
                fn = self._lookup(task_name)
                context._set_context(job_id, task_name, retry_count, queue, None, self._steps)
                try:
                    codec = self._queue
                    args, kwargs = (cloudpickle.loads(payload) if codec is None
                                    else codec._deserialize_payload(task_name, payload))
                    value = await fn(*args, **(kwargs or {}))
                finally:
                    context._clear_context()
                result = None
                if value is not None:
                    result = (cloudpickle.dumps(value) if self._queue is None
                              else self._queue._serialize_result(task_name, value))
            except StepSleepSignal as e:
                report = (s.try_report_slept, job_id, task_name, int(e.wake_at), time.monotonic_ns() - started)
            except TaskCancelledError:
                report = (s.try_report_cancelled, job_id, task_name, time.monotonic_ns() - started)
            except asyncio.CancelledError:
                if not attempt.timed_out:
                    raise  # the executor is stopping
                return
            except Exception as e:  # noqa: BLE001 - every failure of a task is reported
                text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
                report = (s.try_report_failure, job_id, task_name, text, retry_count, max_retries,
                          time.monotonic_ns() - started, _should_retry(self._queue, task_name, e))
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

    def stop(self):
        loop, thread = self._loop, self._thread
        if loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(loop.stop)
        if thread is not None:
            thread.join(10)
