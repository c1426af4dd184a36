"""Exceptions a task may raise to tell the worker what happened, and the one
the worker raises for a job it cannot read."""


class TaskCancelledError(Exception):
    """Raised inside a task to end the attempt as cancelled."""


class PayloadError(ValueError):
    """A job's payload is not the (args, kwargs) that kestal.app.Queue writes.
    Running it again cannot help, so the attempt is not retried."""

    kestal_should_retry = False
    HINT = ("enqueue through kestal.app.Queue (enqueue, task.delay, periodic, publish), or write the payload as "
            "cloudpickle.dumps((args, kwargs))")
