"""The task context: which job the current code runs for, and the queue
object the worker serves (`_queue_ref`)."""

import contextvars
import os
from types import SimpleNamespace

# The package's queue object of the running worker, or None.
_queue_ref = None

_current = contextvars.ContextVar("kestal_job", default=None)


def _set_context(job_id, task_name, retry_count, queue, namespace, worker_steps):
    _current.set(SimpleNamespace(id=job_id, task_name=task_name, retry_count=retry_count,
                                 queue_name=queue, namespace=namespace, steps=worker_steps))


def _clear_context():
    _current.set(None)


class _TaskCall:
    """Around the call of a task by a runner of the package: a child that the
    task forked and that leaves the call (by a return, an exception or
    sys.exit) instead of ending with os._exit is a process of its own, not a
    copy of the runner, and ends there as a program would
    (`_kestal._attempt_forked_exit`). The runner's own process goes on."""

    __slots__ = ("pid",)

    def __enter__(self):
        self.pid = os.getpid()

    def __exit__(self, _type, exc, _traceback):
        if os.getpid() != self.pid:
            from kestal import _kestal

            _kestal._attempt_forked_exit(exc)
        return False


def current_job():
    """The job the calling task runs for (id, task_name, retry_count, queue_name), or None."""
    return _current.get()


def cancel_requested():
    """Whether cancellation was requested for the current job."""
    job = _current.get()
    queue = _queue_ref
    if job is None or queue is None:
        return False
    return bool(queue.native.is_cancel_requested(job.id))


def check_cancelled():
    """Raises TaskCancelledError when cancellation was requested for the current job."""
    from kestal.exceptions import TaskCancelledError

    if cancel_requested():
        raise TaskCancelledError("cancelled on request")
