"""Coroutine tasks through the executor the worker is given: the package's
own, and one written to the seven positional arguments of `submit_job` alone
(job id, task name, payload, retry count, max retries, queue, permit), which
knows nothing of deadlines or namespaces. The worker keeps each attempt's
deadline itself, so a coroutine past its timeout is timed out under either,
and the late answer of the one that runs on is dropped. The maintenance
reaper never runs here, so every timeout seen is the worker's own."""

import asyncio
import threading

import cloudpickle
import pytest

from worker_support import WAIT, ThreadWorker, messages, status_of, wait_for

pytestmark = pytest.mark.on_redis

NEVER = 10**9  # maintenance passes between reaps


class SevenArgumentExecutor:
    """Runs each coroutine on a loop of its own and reports what it returned
    or raised; every attempt it answers is recorded once its report was taken."""

    def __init__(self, sender, registry, queue_ref, permits, worker_steps):
        self.sender, self.registry = sender, registry
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.answered = []
        SevenArgumentExecutor.last = self

    def start(self):
        self.thread.start()

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit):
        asyncio.run_coroutine_threadsafe(self._run(job_id, task_name, payload, retry_count, max_retries, permit),
                                         self.loop)

    async def _run(self, job_id, task_name, payload, retry_count, max_retries, permit):
        try:
            args, kwargs = cloudpickle.loads(payload)
            try:
                value = await self.registry[task_name](*args, **(kwargs or {}))
            except Exception as e:  # noqa: BLE001 - the attempt's outcome
                report = (self.sender.try_report_failure, job_id, task_name, repr(e), retry_count, max_retries, 0,
                          True)
            else:
                report = (self.sender.try_report_success, job_id, task_name, cloudpickle.dumps(value), 0)
            while not report[0](*report[1:]):
                await asyncio.sleep(0.001)
            self.answered.append(job_id)
        finally:
            permit.release()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture(params=["package executor", "seven-argument executor"])
def coroutine_app(request, make_queue, monkeypatch):
    from kestal import context
    from kestal.app import Queue
    from kestal.async_support import executor

    if request.param == "seven-argument executor":
        monkeypatch.setattr(executor, "AsyncTaskExecutor", SevenArgumentExecutor)
    app = Queue(native=make_queue(workers=1, scheduler_reap_interval=NEVER))
    app.timeouts = []

    class Hooks:
        def on_timeout(self, ctx):
            app.timeouts.append(ctx.id)

    app.add_middleware(Hooks())
    app.executor_kind = request.param
    yield app
    context._queue_ref = None


def test_the_seven_argument_call_runs_coroutines_to_complete(coroutine_app):
    app = coroutine_app

    @app.task(name="co.add")
    async def add(a, b=0):
        await asyncio.sleep(0)
        return a + b

    @app.task(name="co.fail", max_retries=0)
    async def fail():
        raise LookupError("nothing here")

    added = [add.delay(n, b=1) for n in range(5)]
    failed = fail.delay()
    with ThreadWorker(app, async_concurrency=2):
        assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in added))
        assert wait_for(lambda: status_of(app, failed.id) == "dead")
    assert [app.result(j.id) for j in added] == [1, 2, 3, 4, 5]
    assert "LookupError" in app.native.get_job(failed.id).error


def test_a_coroutine_past_its_timeout_is_timed_out_and_its_late_answer_dropped(coroutine_app, kestal_log):
    app = coroutine_app
    finish = threading.Event()
    ran = []

    @app.task(name="co.slow", timeout=1, max_retries=0)
    async def slow():
        ran.append("started")
        try:
            # Runs on past its deadline until the test lets it end.
            while not finish.is_set():
                await asyncio.sleep(0.01)
        except asyncio.CancelledError:
            ran.append("cancelled")
            raise
        return "too late"

    @app.task(name="co.after")
    async def after():
        return "after"

    job = slow.delay()
    with ThreadWorker(app, async_concurrency=1):
        assert wait_for(lambda: status_of(app, job.id) == "dead")
        timed_out = app.native.get_job(job.id)
        assert timed_out.error == "job timed out after 1000ms"
        # Timed out on its deadline, from the moment it was handed over: not
        # before, and not only when the coroutine ended.
        assert 1000 <= timed_out.completed_at - timed_out.started_at < 10_000
        finish.set()
        if app.executor_kind == "seven-argument executor":
            # It ran to its end and answered; the answer was dropped.
            assert wait_for(lambda: job.id in SevenArgumentExecutor.last.answered)
            assert ran == ["started"]
        else:
            # The package's executor cancelled it at the deadline: the cancel
            # was delivered before the timeout was reported, and the coroutine
            # sees it at its next step, on the loop's thread, whatever `finish`
            # says by then.
            assert wait_for(lambda: ran != ["started"])
            assert ran == ["started", "cancelled"]
        # Its permit came back once it had ended: the next coroutine runs.
        later = after.delay()
        assert wait_for(lambda: status_of(app, later.id) == "complete")
    done = app.native.get_job(job.id)
    assert (done.status, done.error, done.result_bytes) == ("dead", "job timed out after 1000ms", None)
    assert app.timeouts == [job.id]
    logged = messages(kestal_log)
    assert [m for m in logged if m.startswith(f"[kestal] Task co.slow[{job.id}] exceeded its 1000ms timeout")]
    if app.executor_kind == "seven-argument executor":
        assert f"[kestal] Task co.slow[{job.id}] ended after its timeout was reported; its result is dropped" in logged




def test_a_coroutine_that_holds_its_loop_past_its_timeout_is_timed_out_while_it_holds_it(coroutine_app):
    """No cancel reaches a coroutine that blocks the loop's thread; its
    timeout is reported all the same, without waiting for the loop."""
    app = coroutine_app
    release = threading.Event()

    @app.task(name="co.holds", timeout=1, max_retries=0)
    async def holds():
        release.wait(2 * WAIT)  # outlasts the test's own wait
        return "too late"

    job = holds.delay()
    try:
        with ThreadWorker(app, async_concurrency=1):
            assert wait_for(lambda: status_of(app, job.id) == "dead")
            release.set()
    finally:
        release.set()
    done = app.native.get_job(job.id)
    assert (done.status, done.error, done.result_bytes) == ("dead", "job timed out after 1000ms", None)
    assert app.timeouts == [job.id]


class Reports:
    """A result sender that takes every report at once, and keeps them."""

    def __init__(self):
        self.taken = []

    def __getattr__(self, name):
        if not name.startswith("try_report_"):
            raise AttributeError(name)
        return lambda job_id, *rest: self.taken.append((name[len("try_report_"):], job_id)) or True


class Permit:
    def __init__(self):
        self.released = threading.Event()

    def release(self):
        self.released.set()


def test_a_coroutine_step_queued_ahead_of_its_cancel_runs_before_the_timeout_can_be_seen():
    """The deadline watch asks the executor to cancel an overrunning coroutine,
    then reports its job timed out; from then on anything may change (here
    `finish` is set the moment the ask returns). The coroutine's next step is
    already queued on the loop when the cancel is handed over, held up behind
    a callback until then: it must run before the ask returns, and the step
    after it raise CancelledError, rather than see `finish` and end as if it
    had never been cancelled."""
    import cloudpickle

    from kestal import context
    from kestal.async_support.executor import AsyncTaskExecutor

    finish, handed_over = threading.Event(), threading.Event()
    ran = []

    async def polls():
        ran.append("started")
        try:
            asyncio.get_running_loop().call_soon(handed_over.wait, WAIT)
            while not finish.is_set():
                await asyncio.sleep(0)
        except asyncio.CancelledError:
            ran.append("cancelled")
            raise
        ran.append("ended")

    reports, permit = Reports(), Permit()
    executor = AsyncTaskExecutor(reports, {"co.polls": polls}, None, 1, None)
    executor.start()
    try:
        executor.submit_job("j-held", "co.polls", cloudpickle.dumps(((), None)), 0, 0, "default", permit)
        assert wait_for(lambda: ran == ["started"])
        loop = executor._loop
        deliver = loop.call_soon_threadsafe

        def handing_over(*args, **kwargs):
            handle = deliver(*args, **kwargs)
            handed_over.set()
            return handle

        loop.call_soon_threadsafe = handing_over

        def deadline_watch():
            executor._cancel_overrun("j-held")
            finish.set()  # the job is seen timed out, and the world moves on

        watch = threading.Thread(target=deadline_watch)
        watch.start()
        watch.join(WAIT)
        assert not watch.is_alive()
        assert permit.released.wait(WAIT)  # the coroutine has ended
        assert ran == ["started", "cancelled"]
        assert reports.taken == []  # answered by the deadline alone
    finally:
        handed_over.set()
        executor.stop()
        context._queue_ref = None


def test_a_coroutine_whose_timeout_is_reported_before_its_first_step_never_begins(monkeypatch):
    """Another coroutine holds the loop past the deadline watch's wait for a
    cancel's delivery, so the job is reported timed out while its coroutine
    is a task that has not taken its first step. When the loop lets go, that
    coroutine must not begin: its job is already seen timed out, and its
    retry may be running elsewhere."""
    import cloudpickle

    from kestal import context
    from kestal.async_support import executor as executor_module
    from kestal.async_support.executor import AsyncTaskExecutor

    # The wait for delivery ends while the loop is held, whatever its length.
    monkeypatch.setattr(executor_module, "_CANCEL_DELIVERY", 0.05)
    gate, holding, release = threading.Event(), threading.Event(), threading.Event()
    ran = []

    async def body():
        ran.append("began")
        await asyncio.sleep(0)

    def hold():
        holding.set()
        release.wait(WAIT)

    reports, permit = Reports(), Permit()
    executor = AsyncTaskExecutor(reports, {"co.body": body}, None, 1, None)
    executor.start()
    try:
        loop = executor._loop
        # While the gate holds the loop, the job is handed over and the hold
        # queued behind it: the loop makes the job's task, then holds before
        # the task's first step.
        loop.call_soon_threadsafe(gate.wait, WAIT)
        executor.submit_job("j-late", "co.body", cloudpickle.dumps(((), None)), 0, 0, "default", permit)
        loop.call_soon_threadsafe(hold)
        gate.set()
        assert holding.wait(WAIT)
        assert executor._attempts["j-late"].task is not None
        executor._cancel_overrun("j-late")  # the timeout is reported after this, the loop still held
        release.set()
        assert permit.released.wait(WAIT)  # its task has ended
        assert ran == []
        assert reports.taken == []
    finally:
        gate.set()
        release.set()
        executor.stop()
        context._queue_ref = None
