"""A worker's life: shutdown while jobs run, the drain budget, signals, the
registry row and its heartbeat, two worker processes on one database, and a
worker killed mid-job whose job another worker runs again."""

import json
import signal
import threading
import time
import uuid

import pytest

from worker_support import WAIT, ThreadWorker, rows, spawn_worker, status_of, stop_worker, wait_for

HERE = __import__("pathlib").Path(__file__).resolve().parent


@pytest.fixture
def app(make_queue):
    from kestal import context
    from kestal.app import Queue

    yield Queue(native=make_queue(workers=2, scheduler_reap_interval=1))
    context._queue_ref = None


def target_of(make_queue):
    if make_queue.backend == "sqlite":
        return make_queue.db_path
    if make_queue.backend == "redis":
        return make_queue.url
    return f"{make_queue.url}#{make_queue.schema}"


@pytest.mark.on_redis
def test_shutdown_while_a_job_runs_drains_it_first(app):
    started, release = threading.Event(), threading.Event()

    @app.task(name="tests.busy")
    def busy():
        started.set()
        release.wait(10)
        return "finished"

    job = busy.delay()
    worker = ThreadWorker(app, drain_timeout=30).__enter__()
    assert started.wait(WAIT)
    app.request_shutdown()
    # The drain waits for the running job rather than returning at once.
    time.sleep(0.3)
    assert worker.thread.is_alive()
    release.set()
    worker.stop()
    assert status_of(app, job.id) == "complete"
    assert app.result(job.id) == "finished"


@pytest.mark.on_redis
def test_a_stop_while_results_flow_writes_every_result_in_hand_before_the_run_returns(app):
    # Quick jobs keep the claims finding work, so on SQLite their results are
    # held to be written together when the stop comes from the twentieth.
    ran = []

    @app.task(name="tests.quick")
    def quick(i):
        ran.append(i)
        if len(ran) == 20:
            app.request_shutdown()

    jobs = [quick.delay(i) for i in range(60)]
    worker = ThreadWorker(app, drain_timeout=30).__enter__()
    worker.thread.join(WAIT)
    assert not worker.thread.is_alive(), "run_worker did not return after the stop"
    assert worker.error is None
    statuses = {job.id: status_of(app, job.id) for job in jobs}
    # Every body that ran has its result written; the rest were never begun.
    assert len(ran) >= 20
    assert sorted(statuses.values()).count("complete") == len(ran)
    assert set(statuses.values()) <= {"complete", "pending"}


@pytest.mark.on_redis
def test_a_spent_drain_budget_returns_although_a_job_still_runs(app, make_queue):
    started, release = threading.Event(), threading.Event()

    @app.task(name="tests.stuck")
    def stuck():
        started.set()
        release.wait(20)

    job = stuck.delay()
    worker = ThreadWorker(app, drain_timeout=0, worker_id="w-budget").__enter__()
    try:
        assert started.wait(WAIT)
        worker.stop(timeout=15)
        # Cut short, the attempt failed at once saying why, and is retried.
        cut = app.native.get_job(job.id)
        assert (cut.status, cut.retry_count) == ("pending", 1)
        assert [e["error"] for e in app.native.get_job_errors(job.id)] == [
            "worker w-budget stopped during the attempt"]
        # The worker left the registry.
        if make_queue.backend == "redis":
            assert make_queue.redis("SISMEMBER", "kestal:workers:all", "w-budget") == "0"
        else:
            assert rows(make_queue, "SELECT worker_id FROM workers WHERE worker_id = 'w-budget'") == []
    finally:
        release.set()


@pytest.mark.on_redis
def test_a_signal_handler_that_raises_stops_claiming_before_it_leaves(app):
    """run_worker on the main thread; SIGALRM's handler raises."""

    class Stop(Exception):
        pass

    ran = []

    @app.task(name="tests.quick")
    def quick():
        ran.append(1)

    def handler(*_):
        raise Stop()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(Stop):
            app.run_worker(heartbeat_interval=60)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    late = quick.delay()
    time.sleep(1.0)
    assert status_of(app, late.id) == "pending" and ran == []


def test_registry_row_heartbeat_and_status(app, make_queue):
    @app.task(name="b")
    def b():
        pass

    app._tasks[3] = b  # a key that is not a str does not count
    app._tasks["a"] = b

    with ThreadWorker(app, worker_id="w-row", queues=["emails", "default"], tags="gpu"):
        assert wait_for(lambda: rows(make_queue, "SELECT queues, tags, sdk, sdk_version, registry_fingerprint, "
                                                  "status FROM workers WHERE worker_id = 'w-row'") != [])
        row = rows(make_queue, "SELECT queues, tags, sdk, sdk_version, registry_fingerprint, status "
                               "FROM workers WHERE worker_id = 'w-row'")[0]
        assert row[:4] == ("emails,default", "gpu", "python", "2.0.0")
        assert row[4] == fnv_fingerprint(["a", "b"]) and row[5] == "active"

        app.native.set_worker_status("w-row", "draining")
        assert rows(make_queue, "SELECT status FROM workers WHERE worker_id = 'w-row'") == [("draining",)]
        app.native.set_worker_status("w-row", "active")
        with pytest.raises(ValueError, match=r"unknown worker status 'Active' \(expected 'active' or 'draining'\)"):
            app.native.set_worker_status("w-row", "Active")
        assert rows(make_queue, "SELECT status FROM workers WHERE worker_id = 'w-row'") == [("active",)]

        # A row reaped while the worker lives is written again by its next heartbeat.
        make_queue.sql("DELETE FROM workers WHERE worker_id = 'w-row'")
        assert isinstance(app.native.worker_heartbeat("w-row"), list)
        assert rows(make_queue, "SELECT queues FROM workers WHERE worker_id = 'w-row'") == [("emails,default",)]
    assert rows(make_queue, "SELECT worker_id FROM workers WHERE worker_id = 'w-row'") == []


@pytest.mark.on_redis
def test_a_beat_while_the_run_writes_or_removes_its_row_is_no_failure(make_queue, monkeypatch):
    """The heartbeat thread beats on its own clock, so a beat may come before
    the run has written its registry row or after the run's end removed it;
    neither is a missing row to complain about. Outside a run it still is."""
    from kestal.app import Queue
    from kestal.async_support import executor

    beats = []
    under_way = threading.Event()

    def beat(when):
        if under_way.is_set():
            try:
                beats.append((when, app.native.worker_heartbeat("w-edges")))
            except Exception as e:  # noqa: BLE001 - the failure is the finding
                beats.append((when, e))

    class BeatingQueue(Queue):
        # A run reads the retry filters before it writes the worker's row.
        @property
        def _task_retry_filters(self):
            beat("start")
            return self.__dict__["_filters"]

        @_task_retry_filters.setter
        def _task_retry_filters(self, value):
            self.__dict__["_filters"] = value

    stop = executor.AsyncTaskExecutor.stop

    def stop_after_a_beat(self):
        # The run's end has settled its jobs and removed the row by now.
        beat("end")
        return stop(self)

    monkeypatch.setattr(executor.AsyncTaskExecutor, "stop", stop_after_a_beat)
    app = BeatingQueue(native=make_queue(workers=1))

    @app.task(name="tests.one")
    def one():
        return 1

    job = one.delay()
    under_way.set()
    with ThreadWorker(app, worker_id="w-edges", heartbeat_interval=3600):
        assert wait_for(lambda: status_of(app, job.id) == "complete")
    under_way.clear()
    assert {when for when, _ in beats} == {"start", "end"}
    assert [(when, r) for when, r in beats if not isinstance(r, list)] == []
    with pytest.raises(RuntimeError, match=r"^worker error: worker w-edges (has no registry row|is not registered)"):
        app.native.worker_heartbeat("w-edges")


def fnv_fingerprint(keys):
    h = 0xcbf29ce484222325
    for key in sorted(set(k.encode() for k in keys)):
        for byte in len(key).to_bytes(8, "big") + key:
            h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


@pytest.mark.parametrize("config, message", [
    ({"rate_limit": "fast"}, 'invalid rate_limit "fast" for task t: expected a rate like "100/m"'),
    ({"retry_budget": "nan/s"}, 'invalid retry_budget "nan/s" for task t: expected a rate like "100/m"'),
    ({"on_excess": "Drop"}, 'invalid on_excess "Drop" for task t: expected "defer" or "drop"'),
])
def test_an_unusable_task_configuration_stops_the_start(make_queue, config, message):
    import kestal._kestal as k

    q = make_queue()
    with pytest.raises(ValueError) as e:
        q.run_worker({}, [k.PyTaskConfig("t", **config)])
    assert str(e.value) == message


@pytest.mark.on_redis
def test_two_worker_processes_run_every_job_exactly_once(app, make_queue, tmp_path):
    import cloudpickle

    n = 200
    payload = cloudpickle.dumps(((), None))
    done = tmp_path / "done.txt"
    workers = [spawn_worker(HERE / "worker_process.py", make_queue.backend, target_of(make_queue), f"w{i}", done)
               for i in range(2)]
    try:
        # Both running (and so handling SIGTERM) before there is work: a fast
        # backend lets the first one finish everything before the second starts.
        assert wait_for(lambda: {"w0", "w1"} <= {w["worker_id"] for w in app.native.list_workers()}, timeout=30)
        app.native.enqueue_batch(["tests.record"] * n, [payload] * n)
        assert wait_for(lambda: done.exists() and len(done.read_text().split()) >= n, timeout=60)
    finally:
        for p in workers:
            p.send_signal(signal.SIGTERM)
        for p in workers:
            out, err = p.communicate(timeout=WAIT)
            assert p.returncode == 0, err
            assert out.split() == ["ready", "stopped"]
    ids = done.read_text().split()
    assert len(ids) == n and len(set(ids)) == n


@pytest.mark.on_redis
def test_a_worker_interrupted_by_sigint_exits_with_keyboard_interrupt(make_queue, tmp_path):
    q = make_queue()  # migrated storage
    p = spawn_worker(HERE / "worker_process.py", make_queue.backend, target_of(make_queue), "w-int",
                     tmp_path / "done.txt")
    try:
        assert p.stdout.readline().strip() == "ready"
        # Interrupted in its run, not on its way there: its registry row is
        # written once the run is under way.
        assert wait_for(lambda: "w-int" in [w["worker_id"] for w in q.list_workers()])
    finally:
        out, err = stop_worker(p, sig=signal.SIGINT)
    assert p.returncode == 3 and out.split() == ["interrupted"], err


# Ctrl-C pressed a second time as a worker ends, in a program that catches
# the KeyboardInterrupt and goes on: by chance, two SIGINTs 0 to 150 ms apart
# in 20 tries on a busy processor, on each pool; or from within the end, at
# a point of the engine's end (after SIGTERM) or of the package's; and
# Ctrl-C as the run is registered. Either handlers of the program's,
# Python's own or its own; or set from C (sigaction), as an extension or an
# embedding host sets them, with flags and masks of their own, the worker
# then also ended by request_shutdown, one Ctrl-C or an error, a child forked
# as it ends: each run leaves them whole, and the child has them too.
INTERRUPTED = [
    pytest.param("default", "race", ("in-process", "20"), id="race-in-process"),
    pytest.param("own", "race", ("prefork", "20"), id="race-prefork"),
    pytest.param("own", "at", ("executor-stop",), id="at-executor-stop"),
    pytest.param("default", "at", ("run-ends",), id="at-run-ends"),
    pytest.param("own", "at", ("run-begins",), id="at-run-begins"),
    pytest.param("c", "race", ("in-process", "3"), id="c-race-in-process"),
    pytest.param("c", "at", ("run-ends",), id="c-at-run-ends"),
    pytest.param("c-ignore", "at", ("run-ends",), id="c-ignore-at-run-ends"),
    pytest.param("c-ignore", "at", ("executor-stop",), id="c-ignore-at-executor-stop"),
    pytest.param("c", "ended", ("sigint", "in-process"), id="c-sigint-in-process"),
    pytest.param("c-ignore", "ended", ("request_shutdown", "in-process"), id="c-shutdown-in-process"),
    pytest.param("c-ignore", "ended", ("request_shutdown", "prefork"), id="c-shutdown-prefork"),
    pytest.param("c", "ended", ("error", "in-process"), id="c-error"),
]


@pytest.mark.parametrize("handlers, mode, args", INTERRUPTED)
def test_ctrl_c_as_a_worker_starts_or_ends_leaves_nothing_of_its_run(tmp_path, handlers, mode, args):
    folder = tmp_path / "began"
    folder.mkdir()
    p = spawn_worker(HERE / "interrupt_twice_program.py", tmp_path / "q.db", folder, handlers, mode, *args)
    try:
        out, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(WAIT)
    lines = out.splitlines()
    assert lines, err
    report = json.loads(lines[0])
    # Each run's KeyboardInterrupt reached the program, after the run's end
    # had put back all it changed.
    assert not report["faults"], "\n".join(report["faults"] + [err])
    expected = {"race": int(args[1]) if mode == "race" else 0, "ended": int(args[0] == "sigint")}
    assert report["interrupted"] == expected.get(mode, int(handlers != "c-ignore"))
    # The program's SIGTERM handler is back: SIGTERM ends it as the program
    # says (with "c", by _exit(SIGTERM)); with "c-ignore", SIGINT first,
    # which it ignores.
    if handlers == "own":
        assert (p.returncode, lines[1:]) == (3, ["terminated by the program"]), err
    elif handlers.startswith("c"):
        assert (p.returncode, lines[1:]) == (signal.SIGTERM, []), err
    else:
        assert (p.returncode, lines[1:]) == (-signal.SIGTERM, []), err


def test_a_job_of_a_killed_worker_is_run_again_by_another(app, make_queue, tmp_path):
    import cloudpickle

    job = app.native.enqueue("tests.record", cloudpickle.dumps(((), None)))
    done = tmp_path / "done.txt"
    victim = spawn_worker(HERE / "worker_process.py", make_queue.backend, target_of(make_queue), "w-victim", done,
                          "slow")
    try:
        assert wait_for(lambda: done.exists() and f"started {job.id}" in done.read_text())
    finally:
        victim.kill()
        victim.wait(WAIT)
    # As if its heartbeat had gone stale long ago.
    make_queue.sql("UPDATE workers SET last_heartbeat = 0 WHERE worker_id = 'w-victim'")
    rescuer = spawn_worker(HERE / "worker_process.py", make_queue.backend, target_of(make_queue), "w-rescuer", done)
    try:
        assert wait_for(lambda: status_of(app, job.id) == "complete", timeout=60)
    finally:
        rescuer.send_signal(signal.SIGTERM)
        rescuer.communicate(timeout=WAIT)
    assert done.read_text().split().count(job.id) == 2  # started once, finished once
    assert app.native.get_job(job.id).retry_count == 1
