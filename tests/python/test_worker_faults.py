"""The worker under faults, on SQLite, PostgreSQL and Redis. Every wait is
bounded; nothing here asserts how long anything took."""

import asyncio
import json
import threading

import pytest

from worker_support import WAIT, ThreadWorker, messages, prefork_child_env, status_of, wait_for

pytestmark = pytest.mark.on_redis


# ---- hung tasks ----------------------------------------------------------------
# An attempt past its timeout is failed as timed out by the pool that runs it,
# within moments of its deadline, and `on_timeout` is raised. The maintenance
# reaper would time it out too, much later; its interval is set so high here
# that it never runs, so every timeout seen is the pool's own. The worker keeps
# serving meanwhile: a stuck runner thread is replaced, a coroutine cancelled,
# a prefork child killed.

NEVER = 10**9  # maintenance passes between reaps


class Hooks:
    """Middleware recording the hooks of timed-out attempts, per job id."""

    def __init__(self):
        self.calls = []

    def on_timeout(self, ctx):
        self.calls.append((ctx.id, "on_timeout"))

    def on_retry(self, ctx, exc, retry_count):
        self.calls.append((ctx.id, "on_retry"))

    def on_dead_letter(self, ctx, exc):
        self.calls.append((ctx.id, "on_dead_letter"))

    def of(self, job_id):
        return [hook for jid, hook in self.calls if jid == job_id]


@pytest.fixture
def hung_app(make_queue):
    from kestal import context
    from kestal.app import Queue
    from kestal.events import EventType

    def build(native_queue, register=None):
        app = Queue(native=native_queue)
        if register:
            register(app)
        app.hooks = Hooks()
        app.add_middleware(app.hooks)
        app.events = []
        for kind in (EventType.JOB_RETRYING, EventType.JOB_DEAD):
            app.on(kind, lambda payload, kind=kind: app.events.append((kind.name, payload)))
        return app

    yield build
    context._queue_ref = None


def beat(app, worker_id, given=None):
    """Heartbeats for the worker with `given` as its resource health, and
    reads back the resource health the heartbeat wrote."""
    app.native.worker_heartbeat(worker_id, given)
    for w in app.native.list_workers():
        if w["worker_id"] == worker_id:
            return w["resource_health"]
    return "no row"


def assert_timed_out(app, job, timeout_ms, hooks):
    done = app.native.get_job(job.id)
    assert done.error == f"job timed out after {timeout_ms}ms"
    assert app.hooks.of(job.id) == hooks
    dead = [p for kind, p in app.events if kind == "JOB_DEAD" and p["job_id"] == job.id]
    assert len(dead) == 1
    # The clock ran from the moment the attempt started, not from the claim.
    assert dead[0]["duration_ms"] >= timeout_ms


def test_hung_tasks_time_out_and_their_runners_are_replaced(make_queue, hung_app, kestal_log):
    app = hung_app(make_queue(workers=2, scheduler_reap_interval=NEVER))
    release = threading.Event()
    ran, interrupted = [], []

    @app.task(name="faults.hang", timeout=1, max_retries=0)
    def hang(n):
        ran.append(n)
        try:
            release.wait(WAIT)
        except BaseException as e:
            interrupted.append(type(e).__name__)
        return "too late"

    @app.task(name="faults.quick")
    def quick(n):
        return n

    hung = [hang.delay(n) for n in range(3)]
    quick_jobs = [quick.delay(n) for n in range(10)]
    try:
        # The test beats for the worker itself, so that it reads what each
        # heartbeat wrote.
        with ThreadWorker(app, worker_id="w-hung", heartbeat_interval=3600):
            # Three hung tasks on two runners do not stop the quick jobs.
            assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in quick_jobs))
            assert wait_for(lambda: all(status_of(app, j.id) == "dead" for j in hung))
            # Two stuck runners were replaced; the third stuck one reached the
            # bound, so its place stays empty until one comes back.
            stuck = {"abandoned_threads": 3, "working_runners": 1}
            assert wait_for(lambda: json.loads(beat(app, "w-hung") or "null") == stuck)
            # A resource health of the caller's own keeps its keys; one that is
            # not a JSON object stays as it is.
            assert json.loads(beat(app, "w-hung", '{"disk": "ok"}')) == {"disk": "ok", **stuck}
            assert beat(app, "w-hung", "fine") == "fine"
            release.set()
            assert wait_for(lambda: len(interrupted) == 3)
            assert wait_for(lambda: beat(app, "w-hung") is None)
            after = quick.delay(99)
            assert wait_for(lambda: status_of(app, after.id) == "complete")
    finally:
        release.set()

    assert sorted(ran) == [0, 1, 2]  # the third ran too, on a fresh runner
    # The stuck threads were asked to stop; each swallowed it and returned a
    # value, which was dropped in the pool, never reaching the fence.
    assert interrupted == ["TimeoutError"] * 3
    logged = messages(kestal_log)
    for job in hung:
        assert status_of(app, job.id) == "dead"
        assert_timed_out(app, job, 1000, ["on_timeout", "on_dead_letter"])
        assert f"[kestal] Task faults.hang[{job.id}] exceeded its 1000ms timeout; its runner thread is abandoned" in logged
        assert f"[kestal] Task faults.hang[{job.id}] ended after its timeout was reported; its result is dropped" in logged
    assert not [m for m in logged if "dropping superseded result" in m]
    assert [m for m in logged if "runner threads are stuck in tasks past their deadline" in m]


@pytest.mark.parametrize("shape", ["honours the cancel", "ignores the cancel"])
def test_a_coroutine_past_its_timeout_is_cancelled_and_timed_out(make_queue, hung_app, shape):
    app = hung_app(make_queue(workers=1, scheduler_reap_interval=NEVER))
    attempts = []

    @app.task(name="faults.async_hang", timeout=1, max_retries=1, retry_backoff=0.01)
    async def async_hang():
        attempts.append("started")
        try:
            await asyncio.sleep(WAIT)
        except asyncio.CancelledError:
            attempts.append("cancelled")
            if shape == "honours the cancel":
                raise
            await asyncio.sleep(0.2)
        return "too late"

    @app.task(name="faults.async_quick")
    async def async_quick():
        return "quick"

    job = async_hang.delay()
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "dead")
        # The coroutine pool still serves.
        quick = async_quick.delay()
        assert wait_for(lambda: status_of(app, quick.id) == "complete")
        assert wait_for(lambda: attempts.count("cancelled") == 2)
    # Timed out, retried, timed out again; a late return never completed it.
    assert attempts == ["started", "cancelled"] * 2
    assert status_of(app, job.id) == "dead"
    assert_timed_out(app, job, 1000, ["on_timeout", "on_retry", "on_timeout", "on_dead_letter"])
    retrying = [p for kind, p in app.events if kind == "JOB_RETRYING" and p["job_id"] == job.id]
    assert [p["error"] for p in retrying] == ["job timed out after 1000ms"]


def test_a_hung_prefork_child_is_killed_and_its_job_timed_out(make_queue, hung_app, monkeypatch, tmp_path,
                                                              kestal_log):
    import prefork_app

    prefork_child_env(monkeypatch)
    app = hung_app(make_queue(workers=2, scheduler_reap_interval=NEVER), prefork_app.register)
    hung = [app.enqueue("prefork.hang", (str(tmp_path / f"began-{n}"),)) for n in range(3)]
    quick = [app.enqueue("prefork.add", (n, 1)) for n in range(4)]
    with ThreadWorker(app, pool="prefork", app_path="prefork_app:app"):
        assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in quick), timeout=45)
        assert wait_for(lambda: all(status_of(app, j.id) == "dead" for j in hung), timeout=45)
    for n, job in enumerate(hung):
        assert (tmp_path / f"began-{n}").exists()  # each ran before it timed out
        assert_timed_out(app, job, 1000, ["on_timeout", "on_dead_letter"])
        assert any(f"exceeded 1000ms timeout on job {job.id}, killing" in m for m in messages(kestal_log))
