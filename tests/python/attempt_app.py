"""Tasks whose attempts end every way an attempt can, each as a plain
function and as a coroutine function. The outcome tests run them on every
runner; prefork children load `attempt_app:app`."""

from kestal.app import Queue
from kestal.exceptions import TaskCancelledError
from kestal.steps.errors import StepSleepSignal
from worker_support import NoStorage, register_each_way


class AttemptQueue(Queue):
    """A queue whose codec answers text for one task's result."""

    def _serialize_result(self, task_name, value):
        if task_name.endswith(".text_result"):
            return "serialized as text"
        return super()._serialize_result(task_name, value)


class SoonSignal(StepSleepSignal):
    """A sleep whose wake time is not a number."""


class SoonCancel(StepSleepSignal, TaskCancelledError):
    """A sleep with no usable wake time that is a cancellation too."""


class Fatal(BaseException):
    """Raised by a task; not an Exception."""


def _ok():
    return "done"


def _fail():
    raise ValueError("plain failure")


def _sleep_soon():
    raise SoonSignal("soon")


def _cancel_soon():
    raise SoonCancel("soon")


def _undecodable():
    raise ValueError("bad \udc80 byte")


def _fatal():
    raise Fatal("fatal in task")


def _text_result():
    return "value"


def _context():
    from kestal import context

    job = context.current_job()
    return [job.queue_name, job.namespace, job.retry_count]


BEHAVIOURS = {"ok": _ok, "fail": _fail, "sleep_soon": _sleep_soon, "cancel_soon": _cancel_soon,
              "fatal": _fatal, "undecodable": _undecodable, "text_result": _text_result, "context": _context}


def register(q):
    """Registers attempt.<case> (plain) and attempt.async.<case> (coroutine)."""
    return register_each_way(q, "attempt", BEHAVIOURS)


app = register(AttemptQueue(native=NoStorage()))
