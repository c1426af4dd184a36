"""A worker run end to end: success, retries with backoff, dead letters, retry
filters, time-outs, cancellation of a running job, coroutine tasks, and the
events and middleware calls of each outcome. Every case runs on Redis too."""

import asyncio
import contextvars
import logging
import threading
import time

import pytest

from worker_support import ThreadWorker, status_of, wait_for


@pytest.fixture
def app(make_queue):
    from kestal import context
    from kestal.app import Queue

    made = Queue(native=make_queue(workers=2, scheduler_reap_interval=1))
    made.events = []
    from kestal.events import EventType

    for kind in EventType:
        made.on(kind, lambda payload, kind=kind: made.events.append((kind.name, payload)))
    yield made
    context._queue_ref = None


class Recorder:
    """Middleware that records every hook call with its job id."""

    def __init__(self, name, calls):
        self.name, self.calls = name, calls

    def on_retry(self, ctx, exc, retry_count):
        self.calls.append((self.name, "on_retry", ctx.id, str(exc).splitlines()[-1], retry_count))

    def on_dead_letter(self, ctx, exc):
        self.calls.append((self.name, "on_dead_letter", ctx.id, str(exc).splitlines()[-1]))

    def on_timeout(self, ctx):
        self.calls.append((self.name, "on_timeout", ctx.id))

    def on_cancel(self, ctx):
        self.calls.append((self.name, "on_cancel", ctx.id))


@pytest.mark.on_redis
def test_plain_and_coroutine_tasks_return_their_values(app):
    @app.task(name="tests.add")
    def add(a, b, scale=1):
        return (a + b) * scale

    @app.task(name="tests.double")
    async def double(x):
        await asyncio.sleep(0.01)
        return x * 2

    @app.task(name="tests.nothing")
    def nothing():
        return None

    jobs = [add.delay(2, 3, scale=10), double.delay(21), nothing.delay()]
    with ThreadWorker(app):
        assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in jobs))
    assert [app.result(j.id) for j in jobs] == [50, 42, None]
    assert app.events == []


def test_a_runner_keeps_its_thread_and_starts_each_attempt_without_context_variables(make_queue):
    """One runner runs its jobs one after another on one Python thread, as any
    thread pool does: a threading.local that an attempt sets is there at the
    next. A ContextVar that an attempt sets is not: each attempt starts from
    the variables' defaults."""
    from kestal import context
    from kestal.app import Queue

    app = Queue(native=make_queue(workers=1))
    local = threading.local()
    var = contextvars.ContextVar("tests_attempt", default=None)
    seen = []  # (job, thread, the local's value, the variable's), in the order run

    @app.task(name="tests.remember")
    def remember(i):
        seen.append((i, threading.get_ident(), getattr(local, "last", None), var.get()))
        local.last = i
        var.set(i)

    jobs = [remember.delay(i) for i in range(4)]
    try:
        with ThreadWorker(app):
            assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in jobs))
    finally:
        context._queue_ref = None
    ran = [i for i, *_ in seen]
    assert sorted(ran) == [0, 1, 2, 3]
    assert len({thread for _, thread, _, _ in seen}) == 1
    assert [last for _, _, last, _ in seen] == [None] + ran[:-1]
    assert [value for *_, value in seen] == [None] * 4


@pytest.mark.on_redis
@pytest.mark.parametrize("kind", ["plain", "coroutine"])
def test_payloads_of_megabytes_reach_the_task_whole(app, kind):
    # Payloads read back from storage at this size are made Python bytes
    # objects as they are read; every byte value must come through.
    data = bytes(range(256)) * (8 << 10)
    seen = []

    if kind == "plain":
        @app.task(name="tests.big")
        def big(blob, tail=b""):
            seen.append(blob + tail)
            return len(blob)
    else:
        @app.task(name="tests.big")
        async def big(blob, tail=b""):
            seen.append(blob + tail)
            return len(blob)

    jobs = [big.delay(data, tail=b"!"), big.delay(data[::-1])]
    with ThreadWorker(app):
        assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in jobs))
    assert sorted(seen) == sorted([data + b"!", data[::-1]])
    assert [app.result(j.id) for j in jobs] == [len(data)] * 2


@pytest.mark.on_redis
@pytest.mark.parametrize("kind", ["plain", "coroutine"])
def test_failures_are_retried_after_their_delay_then_succeed(app, kind):
    attempts = []

    def flaky_body():
        attempts.append(time.monotonic())
        if len(attempts) < 3:
            raise ValueError(f"attempt {len(attempts)} failed")
        return "ok"

    if kind == "plain":
        @app.task(name="tests.flaky", max_retries=3, retry_delays=[0.3, 0.3])
        def flaky():
            return flaky_body()
    else:
        @app.task(name="tests.flaky", max_retries=3, retry_delays=[0.3, 0.3])
        async def flaky():
            return flaky_body()

    job = flaky.delay()
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "complete")
    assert app.result(job.id) == "ok"
    assert len(attempts) == 3
    # Each retry waited at least its delay.
    assert all(b - a >= 0.3 for a, b in zip(attempts, attempts[1:]))
    retrying = [p for kind_, p in app.events if kind_ == "JOB_RETRYING"]
    assert [p["retry_count"] for p in retrying] == [0, 1]
    assert list(retrying[0]) == ["job_id", "task_name", "error", "retry_count", "duration_ms"]
    assert retrying[0]["job_id"] == job.id and "attempt 1 failed" in retrying[0]["error"]


class Broken:
    """Middleware whose only hook raises."""

    def on_retry(self, ctx, exc, retry_count):
        raise ValueError("boom")


class OnlyDead:
    """Middleware that leaves out every hook but on_dead_letter."""

    def __init__(self, calls):
        self.calls = calls

    def on_dead_letter(self, ctx, exc):
        self.calls.append(("only dead", "on_dead_letter", ctx.id, str(exc).splitlines()[-1]))


# chain -> (who is called, in order, on a retry and then on the dead letter;
# the warnings logged). A hook left out is neither called nor logged; one
# that raises is logged, and the middleware after it still run.
CHAINS = {
    "a hook raises between two": (
        lambda calls: [Recorder("first", calls), Broken(), Recorder("second", calls)],
        ["first", "second"], ["first", "second"], ["middleware on_retry() error: ValueError: boom"]),
    "hooks left out": (
        lambda calls: [OnlyDead(calls), Recorder("all four", calls), Broken()],
        ["all four"], ["only dead", "all four"], ["middleware on_retry() error: ValueError: boom"]),
}


@pytest.mark.on_redis
@pytest.mark.parametrize("chain", list(CHAINS))
def test_exhausted_retries_end_in_the_dead_letters_with_middleware_in_order(app, caplog, chain):
    make, on_retry, on_dead, warnings = CHAINS[chain]
    calls = []
    for middleware in make(calls):
        app.add_middleware(middleware)

    @app.task(name="tests.always_fails", max_retries=1, retry_backoff=0.01)
    def always_fails():
        raise RuntimeError("still broken")

    job = always_fails.delay()
    expected = [(name, "on_retry", job.id, "RuntimeError: still broken", 0) for name in on_retry] + [
        (name, "on_dead_letter", job.id, "RuntimeError: still broken") for name in on_dead]
    with caplog.at_level(logging.WARNING, logger="kestal"):
        with ThreadWorker(app):
            assert wait_for(lambda: status_of(app, job.id) == "dead")
            assert wait_for(lambda: len(calls) == len(expected))
    assert calls == expected
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("middleware ")] == warnings
    dead = [p for kind, p in app.events if kind == "JOB_DEAD"]
    assert len(dead) == 1 and list(dead[0]) == ["job_id", "task_name", "error", "duration_ms"]
    assert "RuntimeError: still broken" in dead[0]["error"]


@pytest.mark.on_redis
@pytest.mark.parametrize("raised, filters, final", [
    (KeyError, {"dont_retry_on": [KeyError]}, "dead"),
    (KeyError, {"retry_on": [ValueError]}, "dead"),
    (ValueError, {"retry_on": [ValueError], "dont_retry_on": [ValueError]}, "dead"),
    (ValueError, {"retry_on": [ValueError]}, "complete"),
])
def test_retry_filters_decide_whether_a_failure_is_retried(app, raised, filters, final):
    attempts = []

    @app.task(name="tests.filtered", max_retries=2, retry_backoff=0.01, **filters)
    def filtered():
        attempts.append(1)
        if len(attempts) == 1:
            raise raised("first")
        return "second"

    job = filtered.delay()
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == final)
    assert len(attempts) == (1 if final == "dead" else 2)


@pytest.mark.on_redis
def test_a_job_over_its_timeout_is_timed_out_and_its_late_answer_dropped(app):
    release = threading.Event()
    ended = []

    @app.task(name="tests.slow", max_retries=0, timeout=1)
    def slow():
        try:
            release.wait(10)
            return "too late"
        except BaseException as e:
            # The abandoned thread is asked to stop at its next bytecode.
            ended.append(type(e).__name__)
            raise

    job = slow.delay()
    try:
        with ThreadWorker(app):
            assert wait_for(lambda: status_of(app, job.id) == "dead")
            release.set()
            assert wait_for(lambda: ended)
    finally:
        release.set()
    assert ended == ["TimeoutError"]
    done = app.native.get_job(job.id)
    assert done.status == "dead" and done.error == "job timed out after 1000ms"


@pytest.mark.on_redis
def test_a_running_job_is_cancelled_on_request(app):
    from kestal import context

    calls = []
    app.add_middleware(Recorder("only", calls))
    started = threading.Event()

    @app.task(name="tests.cancellable")
    def cancellable():
        started.set()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            context.check_cancelled()
            time.sleep(0.02)
        return "not cancelled"

    job = cancellable.delay()
    with ThreadWorker(app):
        assert started.wait(20)
        assert app.native.request_cancel(job.id)
        assert wait_for(lambda: status_of(app, job.id) == "cancelled")
        assert wait_for(lambda: calls == [("only", "on_cancel", job.id)])
    cancelled = [p for kind, p in app.events if kind == "JOB_CANCELLED"]
    assert [list(p) for p in cancelled] == [["job_id", "task_name", "duration_ms"]]


@pytest.mark.on_redis
def test_a_coroutine_reached_through_the_main_fallback_is_awaited(app):
    @app.task(name="app.tasks.fetch")
    async def fetch(x):
        await asyncio.sleep(0)
        return x + 1

    job = app.native.enqueue("__main__.fetch", __import__("cloudpickle").dumps(((41,), None)))
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "complete")
    assert app.result(job.id) == 42


@pytest.mark.on_redis
def test_a_job_the_async_executor_refuses_is_retried_not_dropped(app, monkeypatch):
    from kestal.async_support.executor import AsyncTaskExecutor

    real = AsyncTaskExecutor.submit_job
    refused = []

    def submit_job(self, *args):
        if not refused:
            refused.append(args[0])
            raise RuntimeError("closed")
        return real(self, *args)

    monkeypatch.setattr(AsyncTaskExecutor, "submit_job", submit_job)

    @app.task(name="tests.async_ok", retry_backoff=0.01)
    async def async_ok():
        return "done"

    job = async_ok.delay()
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "complete")
    retrying = [p for kind, p in app.events if kind == "JOB_RETRYING"]
    assert [p["error"] for p in retrying] == ["async submit error: RuntimeError: closed"]
    assert retrying[0]["duration_ms"] is None


class Flagged(Exception):
    kestal_should_retry = False


@pytest.mark.on_redis
@pytest.mark.parametrize("patch, expected_text", [
    (None, "Traceback (most recent call last)"),
    ("encode_raises", "Traceback (most recent call last)"),
    ("both_fail", "Flagged: no retry wanted"),
])
def test_failure_text_and_the_exception_own_retry_flag(app, monkeypatch, patch, expected_text):
    import traceback

    import kestal.task_errors

    if patch in ("encode_raises", "both_fail"):
        monkeypatch.setattr(kestal.task_errors, "encode_from_parts", lambda *a: 1 / 0)
    if patch == "both_fail":
        monkeypatch.setattr(traceback, "format_exception", lambda *a: "one string is refused")
    attempts = []

    # retry_on would retry it; the exception's own flag wins.
    @app.task(name="tests.flagged", max_retries=3, retry_on=[Flagged])
    def flagged():
        attempts.append(1)
        raise Flagged("no retry wanted")

    job = flagged.delay()
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "dead")
    error = app.native.get_job(job.id).error
    assert len(attempts) == 1
    assert error.startswith(expected_text) and "Flagged: no retry wanted" in error
