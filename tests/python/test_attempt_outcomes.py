"""One attempt ends the same way on every runner: a plain task in the worker
process, a coroutine on the async executor, a task in a prefork child. Each
case is a way an attempt can end; every runner must make of it the same
outcome, stored as the same status with the same error."""

import pytest

from worker_support import ThreadWorker, prefork_child_env, status_of, wait_for

# case -> (final status, a line the stored error ends with or None)
EXPECTED = {
    "ok": ("complete", None),
    "fail": ("dead", "ValueError: plain failure"),
    # A sleep without a usable wake time is no sleep: it fails as raised, or
    # is a cancellation when it is one too.
    "sleep_soon": ("dead", "attempt_app.SoonSignal: soon"),
    "cancel_soon": ("cancelled", None),
    # Whatever a task raises is its attempt's outcome, an Exception or not.
    "fatal": ("dead", "attempt_app.Fatal: fatal in task"),
    # An error text with a lone surrogate (from bytes that did not decode)
    # keeps its text, the surrogate replaced.
    "undecodable": ("dead", "ValueError: bad ? byte"),
    # A codec that answers text for a result fails the attempt.
    "text_result": ("dead", "TypeError: Can't extract `str` to `Vec`"),
    # The task sees its job as every runner describes it.
    "context": ("complete", None),
}
NAMESPACE = "attempts"


@pytest.fixture
def app(make_queue, monkeypatch):
    from kestal import context

    import attempt_app

    prefork_child_env(monkeypatch)
    native = make_queue(workers=2, scheduler_reap_interval=1, namespace=NAMESPACE)
    yield attempt_app.register(attempt_app.AttemptQueue(native=native))
    context._queue_ref = None


@pytest.mark.on_redis
@pytest.mark.parametrize("runner", ["native", "coroutine", "prefork"])
def test_every_runner_makes_the_same_outcome_of_an_attempt(app, runner):
    prefix = "attempt.async." if runner == "coroutine" else "attempt."
    jobs = {case: app.enqueue(prefix + case) for case in EXPECTED}
    options = {"pool": "prefork", "app_path": "attempt_app:app"} if runner == "prefork" else {}
    finals = {status for status, _ in EXPECTED.values()}
    with ThreadWorker(app, **options):
        wait_for(lambda: all(status_of(app, j.id) in finals for j in jobs.values()))
    seen, wanted = {}, {}
    for case, job in jobs.items():
        status, last_line = EXPECTED[case]
        stored = app.native.get_job(job.id)
        error = (stored.error or "").rstrip() if stored is not None else ""
        seen[case] = (stored.status if stored is not None else None,
                      error.splitlines()[-1] if last_line and error else None)
        wanted[case] = (status, last_line)
    assert seen == wanted
    assert app.result(jobs["ok"].id) == "done"
    assert app.result(jobs["context"].id) == ["default", NAMESPACE, 0]


class Flagged(ValueError):
    def __init__(self, flag):
        super().__init__("flagged")
        self.kestal_should_retry = flag


def _sleep(wake_at):
    from kestal.steps.errors import StepSleepSignal

    return StepSleepSignal(wake_at)


def _sleep_and_cancel(wake_at):
    from kestal.exceptions import TaskCancelledError
    from kestal.steps.errors import StepSleepSignal

    class Both(StepSleepSignal, TaskCancelledError):
        pass

    return Both(wake_at)


# (exception, the task's filters or None, outcome without the error text)
CLASSIFIED = [
    (lambda: _sleep(1700000000000), None, ("slept", 1700000000000)),
    (lambda: _sleep_and_cancel(5), None, ("slept", 5)),
    (lambda: _sleep_and_cancel("soon"), None, ("cancelled",)),
    (lambda: _sleep(2 ** 70), None, ("failure", True)),
    (lambda: Flagged(False), {"retry_on": [ValueError]}, ("failure", False)),
    (lambda: Flagged(1), {"retry_on": [KeyError]}, ("failure", False)),
    (lambda: ValueError("x"), {"retry_on": [ValueError], "dont_retry_on": [ValueError]}, ("failure", False)),
    (lambda: ValueError("x"), {"retry_on": []}, ("failure", True)),
    (lambda: KeyError("x"), {"retry_on": [ValueError]}, ("failure", False)),
    (lambda: KeyError("x"), {"retry_on": (ValueError,)}, ("failure", True)),
    (lambda: KeyError("x"), {"dont_retry_on": ["not a class", KeyError]}, ("failure", False)),
    (lambda: KeyError("x"), None, ("failure", True)),
]


@pytest.mark.parametrize("make, rules, expected", CLASSIFIED)
def test_the_classification_the_python_runners_share(make, rules, expected):
    import kestal._kestal as k

    try:
        raise make()
    except BaseException as e:  # noqa: BLE001 - the raised exception is the case
        raised = e
    filters = {"t": rules} if rules is not None else {}
    outcome = k._attempt_outcome(raised, filters, "job-1", "t")
    if expected[0] == "failure":
        assert (outcome[0], outcome[2]) == expected
        assert outcome[1].startswith("Traceback (most recent call last)")
        assert outcome[1].rstrip().splitlines()[-1].endswith(f"{type(raised).__name__}: {raised}")
    else:
        assert outcome == expected
