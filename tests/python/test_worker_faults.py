"""The worker under faults: workers killed, stores stopped, locked or
unreachable, tasks that hang or crash, on SQLite, PostgreSQL and Redis. Each
section proves one behaviour; outages use servers of the test's own
(fault_support), never the shared ones. Every wait is bounded; nothing here
asserts how long anything took, save the bound within which a worker stopped
during an outage exits."""

import asyncio
import json
import os
import signal
import subprocess
import threading
import time
import uuid

import pytest

import kestal._kestal as k
import redis_client
from conftest import PG_URL
from fault_support import PrivatePostgres, PrivateRedis, free_port, sqlite_write_lock
from worker_support import (WAIT, StandIn, ThreadWorker, messages, prefork_child_env, spawn_worker, status_of,
                            stop_worker, wait_for)

# Queue-fixture tests run on Redis too.
pytestmark = pytest.mark.on_redis

HERE = __import__("pathlib").Path(__file__).resolve().parent



# ---- store outages and errors that waiting cannot mend --------------------------------------------------------

def _cpu_seconds(pid):
    """User plus system CPU time of a process so far, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class _Store:
    """A store a worker process can be pointed at and that the test can take
    away: a private PostgreSQL or Redis server it stops, or an SQLite file
    whose write lock it holds. Given `server` (a private server of the right
    kind, which stays running when the store is closed), the store is a new
    schema there, or its emptied database 0."""

    def __init__(self, backend, tmp_path, server=None):
        self.backend = backend
        self.server = server
        self._owns_server = server is None
        self._lock = None
        if backend == "sqlite":
            self.target = str(tmp_path / "kestal.db")
        elif backend == "postgres":
            self.server = server or PrivatePostgres()
            self.target = f"{self.server.url}#kestal_faults_{uuid.uuid4().hex[:12]}"
        else:
            self.server = server or PrivateRedis()
            if server:
                redis_client.run(server.url, "FLUSHDB")
            self.target = self.server.url

    def queue(self):
        if self.backend == "sqlite":
            return k.PyQueue(db_path=self.target)
        if self.backend == "redis":
            return k.PyQueue(backend="redis", db_url=self.target)
        url, schema = self.target.split("#")
        return k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=2)

    def take_away(self):
        if self.backend == "sqlite":
            self._lock = sqlite_write_lock(self.target)
            self._lock.__enter__()
        else:
            self.server.stop()

    def bring_back(self):
        if self.backend == "sqlite":
            self._lock.__exit__(None, None, None)
            self._lock = None
        else:
            self.server.start()

    def close(self):
        if self._lock:
            self._lock.__exit__(None, None, None)
        if self.server and self._owns_server:
            self.server.close()


def _record_payload():
    import cloudpickle

    return cloudpickle.dumps(((), None))


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
def test_an_idle_worker_waits_out_a_store_outage_quietly_and_resumes(backend, tmp_path):
    store = _Store(backend, tmp_path)
    done = tmp_path / "done.txt"
    log_path = tmp_path / "worker.log"
    worker = None
    try:
        first = store.queue().enqueue("tests.record", _record_payload())  # migrates, and gives the worker a first job
        with open(log_path, "w") as log:
            worker = spawn_worker(HERE / "worker_process.py", backend, store.target, "w-outage", done,
                                  env={"KESTAL_TEST_LOG": "1"}, stderr=log)
        assert wait_for(lambda: done.exists() and len(done.read_text().split()) == 1), log_path.read_text()
        # The task has run; wait for its finish to be written too, so the outage
        # meets an idle worker rather than one still writing a result.
        probe = store.queue()
        assert wait_for(lambda: probe.get_job(first.id).status == "complete"), log_path.read_text()
        del probe

        store.take_away()
        time.sleep(1)  # the worker meets the outage and settles into waiting it out
        cpu, start = _cpu_seconds(worker.pid), time.monotonic()
        time.sleep(4)
        share = (_cpu_seconds(worker.pid) - cpu) / (time.monotonic() - start)
        # A resource bound, not a timing: a worker that retried as fast as it
        # could took most of a core here.
        assert share < 0.25, f"the idle worker used {share:.2f} of a core while the store was away"
        store.bring_back()

        job = store.queue().enqueue("tests.record", _record_payload())
        assert wait_for(lambda: job.id in done.read_text().split()), log_path.read_text()
    finally:
        if worker:
            stop_worker(worker)
        store.close()

    if backend != "sqlite":  # a held lock is no outage: writers wait for it and say so
        lines = log_path.read_text().splitlines()
        name = {"postgres": "PostgreSQL", "redis": "Redis"}[backend]
        assert sum(f"{name} cannot be reached" in line for line in lines) == 1, lines
        assert sum(f"{name} reachable again" in line for line in lines) == 1, lines
        # Beside those two, at most the first failure of each thread that was
        # using a connection when the server went (the poll, the heartbeat).
        loud = [line for line in lines if line.startswith(("WARNING", "ERROR")) and "cannot be reached" not in line]
        assert len(loud) <= 3, lines


# The promise: SIGTERM, or request_shutdown() from another thread, ends a
# worker within its drain and 3 s, whatever the store does. The bound allows
# 1.5 s more for a loaded machine; the stop took 6.1 s when the closing writes
# (3 s) and the heartbeat (2 s) waited for the store one after the other, after
# a drain held by a claim waiting for it too.
STOP_DRAIN = 1
STOP_BOUND = STOP_DRAIN + 3 + 1.5


# What the worker is doing when the store goes and SIGTERM comes: nothing;
# running tasks that outlast the drain; writing the result of a task that
# ended after the store went. Each: how long its tasks take, and the status
# its jobs are left in (cut short, or with a result given up: Running, for
# the reaper).
STOP_STATES = {
    "idle": (0, "complete"),
    "busy": (60, "running"),
    "writing": (2, "running"),
}


# A request from another thread is asked for only where the loop that hears
# it is inside a write the store does not answer.
STOP_CASES = [(state, "SIGTERM") for state in STOP_STATES] + [("writing", "request_shutdown")]


@pytest.mark.parametrize("state, how", STOP_CASES)
@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
def test_a_worker_stopped_during_a_store_outage_exits_within_its_bound(backend, state, how, tmp_path):
    seconds, left_as = STOP_STATES[state]
    stop_file = tmp_path / "stop"
    store = _Store(backend, tmp_path)
    log_file = tmp_path / "tasks.log"
    log_path = tmp_path / "worker.log"
    tasks = lambda: log_file.read_text() if log_file.exists() else ""  # noqa: E731
    worker = None
    try:
        probe = store.queue()
        first = probe.enqueue("tests.slow", _record_payload())  # migrates
        with open(log_path, "w") as log:
            env = {"KESTAL_TEST_LOG": "1"} | ({"KESTAL_TEST_STOP_FILE": str(stop_file)} if how != "SIGTERM" else {})
            worker = spawn_worker(HERE / "held_jobs_worker.py", backend, store.target, "w-stop", log_file, seconds,
                                  STOP_DRAIN, env=env, stderr=log)
        # Busy: both runners are in tasks.
        jobs = [first] + ([probe.enqueue("tests.slow", _record_payload())] if state == "busy" else [])
        if state == "idle":
            assert wait_for(lambda: probe.get_job(first.id).status == "complete"), log_path.read_text()
        else:
            assert wait_for(lambda: all(f"started {j.id}" in tasks() for j in jobs)), log_path.read_text()
        # Comes due while the store is away: the worker must not be left
        # holding it, Running, when it stops.
        due = probe.enqueue("tests.slow", _record_payload(), delay_seconds=2)
        del probe

        store.take_away()
        if state == "writing":
            # The task ends with the store away: its result is being written.
            assert wait_for(lambda: f"done {first.id}" in tasks()), log_path.read_text()
            time.sleep(0.5)
        else:
            time.sleep(3)  # the worker meets the outage, and the job comes due
        start = time.monotonic()
        if how == "SIGTERM":
            worker.send_signal(signal.SIGTERM)
        else:
            stop_file.touch()
        try:
            out, _ = worker.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            out = None
        took = time.monotonic() - start
        assert out is not None, f"the worker did not exit within {WAIT} s\n{log_path.read_text()}"
        assert worker.returncode == 0 and "stopped" in out, (worker.returncode, out, log_path.read_text())
        assert took < STOP_BOUND, f"the worker took {took:.1f} s to exit\n{log_path.read_text()}"
        store.bring_back()

        # What was given up is said once each, and is so: the row stays, and
        # the jobs whose attempts were cut short, or whose results were not
        # written, stay Running for the reaper.
        lines = log_path.read_text().splitlines()
        warned = [line for line in lines if line.startswith("WARNING")]

        def said(text):
            return sum(text in line for line in warned)

        assert said("[kestal] the store did not answer; worker w-stop stays registered until its heartbeat "
                    "expires") == 1, lines
        assert said("worker w-stop stops with 1 results it could not write; their jobs are left to the reaper") == \
            (state == "writing"), lines
        queue = store.queue()
        assert "w-stop" in [w["worker_id"] for w in queue.list_workers()]
        started = {line.split()[1] for line in tasks().splitlines() if line.startswith("started ")}
        for job in jobs + [due]:
            status = queue.get_job(job.id).status
            assert status == ("pending" if job is due else left_as), (job.id, status, lines)
            # Nothing is left Running that had not started.
            assert status != "running" or job.id in started, (job.id, lines)
            assert said(f"[kestal] job {job.id} was cut short by the stop of worker w-stop, which could not fail "
                        "it; it is left to the reaper") == (state == "busy" and job is not due), lines
    finally:
        if worker:
            stop_worker(worker)
        store.close()


def test_a_heartbeat_the_store_does_not_answer_is_abandoned_when_the_run_ends(kestal_log):
    """The engine ends a beat's waits with the run; a beat stuck beyond that
    (a connection attempt hanging) is left behind, and the log says so."""
    from kestal import context
    from kestal.app import Queue

    beating, release = threading.Event(), threading.Event()

    class StuckBeat(StandIn):
        """The engine's side of a run whose heartbeat never comes back."""

        def begin_run(self):
            pass

        def end_run(self):
            pass

        def worker_heartbeat(self, worker_id):
            beating.set()
            release.wait(WAIT)

        def run_worker(self, *args, **kwargs):
            assert beating.wait(WAIT)

    try:
        Queue(native=StuckBeat()).run_worker(worker_id="w-beat", heartbeat_interval=0.01)
        # It returned with the beat still waiting.
        assert any(t.name == "kestal-heartbeat" and t.is_alive() for t in threading.enumerate())
        warned = [r for r in kestal_log.records if r.levelname == "WARNING"]
        assert [r.getMessage() for r in warned] == [
            "[kestal] the store did not answer worker w-beat's last heartbeat; it is abandoned"]
    finally:
        release.set()
        context._queue_ref = None


def test_a_beat_that_fails_as_the_run_returns_says_nothing(make_queue, kestal_log, monkeypatch):
    """The run's end takes the worker's row away before it stops the beats; a
    beat that comes after the engine returned finds the row gone, and the
    engine answers it as one of the run under way until the run's end: it is
    the end, not a failure to report. A beat that fails while the run serves
    is still reported."""
    from kestal import context, program_signals
    from kestal.app import Queue

    native = make_queue(workers=1)
    returned, beaten = threading.Event(), threading.Event()
    failed_after = []

    class Beats(StandIn):
        """The engine, whose beats fail while `failing` is set, and which
        keeps what the beats that begin after the run returned raised."""

        failing = True

        def __getattr__(self, name):
            return getattr(native, name)

        def __repr__(self):
            return repr(native)

        def worker_heartbeat(self, worker_id):
            if self.failing:
                raise RuntimeError("worker error: the store is away")
            after = returned.is_set()
            try:
                return native.worker_heartbeat(worker_id)
            except Exception as e:
                if after:
                    failed_after.append(e)
                raise
            finally:
                if after:
                    beaten.set()

    hold = program_signals.hold

    def hold_after_a_beat():
        # The first step of the run's end, the engine returned: a beat comes
        # before the end stops the beats.
        returned.set()
        beaten.wait(WAIT)
        return hold()

    monkeypatch.setattr(program_signals, "hold", hold_after_a_beat)
    engine = Beats()
    app = Queue(native=engine)
    try:
        with ThreadWorker(app, worker_id="w-end", heartbeat_interval=0.01):
            assert wait_for(lambda: "heartbeat failed: worker error: the store is away" in messages(kestal_log))
            engine.failing = False
            assert wait_for(lambda: "heartbeat succeeded again" in messages(kestal_log))
        assert beaten.is_set()
        assert failed_after == []
        warned = [r.getMessage() for r in kestal_log.records if r.levelname == "WARNING"]
        assert warned == ["heartbeat failed: worker error: the store is away"]
    finally:
        context._queue_ref = None


@pytest.mark.parametrize("retired_by", [None, "end_run on another thread"], ids=["run-alone", "retired-elsewhere"])
def test_a_beat_after_the_run_is_retired_fails_whichever_thread_retires_it(make_queue, retired_by):
    """The engine answers a beat that finds no row as one of the run under way
    until the run is retired: by end_run, on whatever thread it comes, or as
    run_worker returns when no begun run awaits an end_run. From then on the
    worker's beats fail, as beats of no run."""
    native = make_queue(workers=1)
    errors = []

    def serve():
        try:
            native.run_worker({}, [], worker_id="w-gone")
        except BaseException as e:  # noqa: BLE001 - reported to the test
            errors.append(e)

    if retired_by:
        native.begin_run()
    runner = threading.Thread(target=serve, daemon=True)
    runner.start()
    try:
        assert wait_for(lambda: "w-gone" in {w["worker_id"] for w in native.list_workers()})
    finally:
        native.request_shutdown()
        runner.join(WAIT)
    assert not runner.is_alive() and errors == []
    if retired_by:
        # Returned, its row taken away, and not retired yet: still the run's.
        assert native.worker_heartbeat("w-gone") == []
        native.end_run()
    with pytest.raises(RuntimeError, match=r"^worker error: worker w-gone (has no registry row|is not registered)"):
        native.worker_heartbeat("w-gone")


def _with_database(url, name):
    base, _, query = url.partition("?")
    return base.rsplit("/", 1)[0] + "/" + name + ("?" + query if query else "")


def _with_user(url, user):
    scheme, _, rest = url.partition("://")
    return f"{scheme}://{user}@{rest.split('@', 1)[-1]}"


@pytest.fixture(scope="module")
def password_server():
    """A private PostgreSQL server on which the role kestal_pw logs in with the
    password 'right' only."""
    with PrivatePostgres() as pg:
        subprocess.run(["psql", pg.url, "-qc", "CREATE ROLE kestal_pw LOGIN PASSWORD 'right'"], check=True,
                       capture_output=True, timeout=60)
        hba = os.path.join(pg.data, "pg_hba.conf")
        with open(hba) as f:
            rules = f.read()
        with open(hba, "w") as f:
            f.write("host all kestal_pw 127.0.0.1/32 scram-sha-256\n" + rules)
        pg._run([pg.pg_ctl, "-D", pg.data, "reload"])
        wrong = f"postgresql://kestal_pw:wrong@127.0.0.1:{pg.port}/kestal"
        assert wait_for(lambda: subprocess.run(["psql", wrong, "-qc", "SELECT 1"], capture_output=True,
                                               timeout=60).returncode != 0), "the password rule never applied"
        yield pg


def _refusals(tmp_path, password_server):
    """(backend arguments, text the error must hold) for stores that refuse
    for a reason waiting cannot mend."""
    nobody_listens = free_port()
    folder = str(tmp_path)
    cases = [
        ({"db_path": folder}, f'unable to open database file "{folder}": Is a directory'),
        ({"db_path": folder + "/missing/kestal.db"},
         f'unable to open database file "{folder}/missing/kestal.db": No such file or directory'),
        ({"backend": "redis", "db_url": f"redis://127.0.0.1:{nobody_listens}/0"},
         "Redis connection error: Connection refused"),
        ({"backend": "postgres", "db_url": f"postgresql://kestal@127.0.0.1:{nobody_listens}/kestal"},
         "Connection refused"),
        ({"backend": "postgres", "db_url": f"postgresql://kestal_pw:wrong@127.0.0.1:{password_server.port}/kestal"},
         'password authentication failed for user "kestal_pw"'),
    ]
    if PG_URL:
        missing = "kestal_nodb_" + uuid.uuid4().hex[:8]
        cases += [
            ({"backend": "postgres", "db_url": _with_database(PG_URL, missing)},
             f'FATAL:  database "{missing}" does not exist'),
            ({"backend": "postgres", "db_url": _with_user(PG_URL, "kestal_nobody")},
             'FATAL:  role "kestal_nobody" does not exist'),
        ]
    return cases


def test_errors_waiting_cannot_mend_are_raised_at_once_with_their_cause(tmp_path, password_server):
    # One exception type for every backend and cause, as for every store error.
    for kwargs, cause in _refusals(tmp_path, password_server):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            k.PyQueue(**kwargs)
        took = time.monotonic() - start
        assert cause in str(e.value), (kwargs, str(e.value))
        # Waited out, these took the pool's whole wait: 10 s on PostgreSQL, 30 s on SQLite.
        assert took < 5, (kwargs, took)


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
            # The place left empty is told while it is empty, after the
            # overrun that left it was reported: waited for before a stuck
            # runner may come back and take it.
            assert wait_for(lambda: any("runner threads are stuck in tasks past their deadline" in m
                                        for m in messages(kestal_log)))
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
