"""Jobs a worker holds under faults: a worker claims only what its runners can
start, a job's timeout runs from the moment a runner takes it, and the jobs a
worker still holds when it stops, is interrupted or dies never cost an attempt
they did not run. On SQLite, PostgreSQL and Redis; workers are separate
processes, killed by pid, stopped with SIGTERM or interrupted with SIGINT.
Every wait is bounded; nothing here asserts how long anything took."""

import os
import signal
import time

import pytest

from fault_support import mark_payload
from own_servers import alive
from test_worker_faults import _Store
from worker_support import HERE, WAIT, ThreadWorker, spawn_worker, status_of, stop_worker, wait_for

pytestmark = pytest.mark.on_redis

WORKER = HERE / "held_jobs_worker.py"
INTERRUPTED = HERE / "interrupt_worker.py"


def _payload():
    import cloudpickle

    return cloudpickle.dumps(((), None))


def _target(make_queue):
    if make_queue.backend == "sqlite":
        return make_queue.db_path
    if make_queue.backend == "redis":
        return make_queue.url
    return f"{make_queue.url}#{make_queue.schema}"


def _lines(path, word):
    """The job ids of the lines `word <id>` of a task log."""
    if not path.exists():
        return []
    return [line.split()[1] for line in path.read_text().splitlines() if line.startswith(word + " ")]


def _status(q, job_id):
    job = q.get_job(job_id)
    return job.status if job is not None else None



def _held_and_waiting(q, jobs, started):
    """Splits the jobs into those a runner began and the others."""
    begun = [j for j in jobs if j.id in started]
    waiting = [j for j in jobs if j.id not in started]
    return begun, waiting


def test_a_killed_worker_held_only_the_jobs_it_began(make_queue, tmp_path):
    q = make_queue()
    jobs = [q.enqueue("tests.slow", _payload(), max_retries=0) for _ in range(6)]
    log = tmp_path / "tasks.log"
    worker = spawn_worker(WORKER, make_queue.backend, _target(make_queue), "w-killed", log, 60, 30)
    second = None
    try:
        assert wait_for(lambda: len(_lines(log, "started")) == 2), worker.stderr
        # Room for the worker to claim ahead, had it claimed beyond its runners.
        time.sleep(1)
        worker.kill()
        worker.wait(WAIT)
        begun, waiting = _held_and_waiting(q, jobs, set(_lines(log, "started")))
        assert len(begun) == 2
        for j in begun:
            assert _status(q, j.id) == "running"
        # The four never taken are as they were: nothing to give back, no attempt spent.
        for j in waiting:
            job = q.get_job(j.id)
            assert (job.status, job.retry_count) == ("pending", 0)
            assert q.get_job_errors(j.id) == []
        # Another worker runs them.
        second = spawn_worker(WORKER, make_queue.backend, _target(make_queue), "w-next", tmp_path / "next.log", 0, 30)
        assert wait_for(lambda: all(_status(q, j.id) == "complete" for j in waiting))
        assert not any(_status(q, j.id) == "dead" for j in jobs)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)
        if second:
            stop_worker(second)


def test_a_long_queue_behind_two_runners_never_times_out_waiting(make_queue):
    from kestal.app import Queue

    app = Queue(native=make_queue(workers=2, scheduler_reap_interval=1))
    ran = []

    # Twelve jobs of 0.5 s behind two runners take 3 s, past the timeout of
    # 2 s each has: only time spent running counts. Each job's own run stays
    # far inside its timeout, also on a busy machine.
    @app.task(name="faults.steady", timeout=2, max_retries=0)
    def steady(n):
        ran.append(n)
        time.sleep(0.5)
        return n

    jobs = [steady.delay(n) for n in range(12)]
    with ThreadWorker(app):
        assert wait_for(lambda: all(status_of(app, j.id) in ("complete", "dead") for j in jobs))
    for j in jobs:
        job = app.native.get_job(j.id)
        assert (job.status, job.retry_count, job.error) == ("complete", 0, None), j.id
    assert sorted(ran) == list(range(12))


@pytest.mark.parametrize("max_retries", [0, 2])
def test_sigterm_settles_what_the_worker_holds(make_queue, tmp_path, max_retries):
    q = make_queue()
    jobs = [q.enqueue("tests.slow", _payload(), max_retries=max_retries) for _ in range(5)]
    log = tmp_path / "tasks.log"
    worker = spawn_worker(WORKER, make_queue.backend, _target(make_queue), "w-stopped", log, 60, 1)
    try:
        assert wait_for(lambda: len(_lines(log, "started")) == 2)
        worker.send_signal(signal.SIGTERM)
        # Bounded: a drain of 1 s and a few seconds of settling, far below the 60 s the tasks run.
        out, err = worker.communicate(timeout=20)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)
    assert "stopped" in out, err
    begun, waiting = _held_and_waiting(q, jobs, set(_lines(log, "started")))
    assert len(begun) == 2
    stopped = "worker w-stopped stopped during the attempt"
    for j in begun:
        job = q.get_job(j.id)
        # Failed at once, saying why; then its policy: a retry, or the dead letters.
        if max_retries:
            assert (job.status, job.retry_count) == ("pending", 1), j.id
        else:
            assert job.status == "dead", j.id
            assert job.error == stopped
        assert [e["error"] for e in q.get_job_errors(j.id)] == [stopped]
    for j in waiting:
        job = q.get_job(j.id)
        assert (job.status, job.retry_count) == ("pending", 0), j.id
        assert q.get_job_errors(j.id) == []
    assert _lines(log, "done") == []


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
def test_sigterm_during_a_store_outage_exits_within_its_bound(backend, tmp_path):
    store = _Store(backend, tmp_path)
    log = tmp_path / "tasks.log"
    worker = None
    try:
        q = store.queue()  # migrates
        for _ in range(3):
            q.enqueue("tests.slow", _payload(), max_retries=0)
        worker = spawn_worker(WORKER, backend, store.target, "w-outage", log, 60, 1)
        assert wait_for(lambda: len(_lines(log, "started")) == 2)
        store.take_away()
        time.sleep(1)  # the worker meets the outage
        worker.send_signal(signal.SIGTERM)
        # Bounded: the drain of 1 s plus the bound on the closing writes, with
        # room for start-up noise; a worker waiting on the store would take
        # its full connect and busy waits, many times over.
        out, err = worker.communicate(timeout=12)
        assert worker.returncode == 0, err
        assert "stopped" in out, err
    finally:
        if worker and worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)
        store.close()


# ---- Ctrl-C --------------------------------------------------------------------------------------------------

def _ended_by_ctrl_c(worker, err):
    # Nothing catches the KeyboardInterrupt: the interpreter ends by the signal.
    return worker.returncode == -signal.SIGINT and "KeyboardInterrupt" in err


def test_ctrl_c_gives_back_uncharged_every_job_the_worker_had_not_begun(make_queue, tmp_path):
    q = make_queue()
    began = tmp_path / "began"
    began.mkdir()
    # Quick jobs, plain and coroutine ones, streaming through two runners.
    jobs = {str(n): q.enqueue("amark" if n % 3 == 0 else "mark", mark_payload(began, str(n), 0.03))
            for n in range(150)}
    worker = spawn_worker(INTERRUPTED, make_queue.backend, _target(make_queue), "w-ctrl-c", "in-process")
    try:
        assert wait_for(lambda: len(os.listdir(began)) >= 30 or worker.poll() is not None)
    finally:
        _, err = stop_worker(worker, sig=signal.SIGINT)
    assert _ended_by_ctrl_c(worker, err), err
    begun = set(os.listdir(began))
    assert 30 <= len(begun) < len(jobs)
    # Right after the exit, without any reaper: what never began is as it was.
    wrong = {}
    for name, j in jobs.items():
        job = q.get_job(j.id)
        if name in begun:
            if job.status not in ("running", "complete"):
                wrong[name] = ("begun", job.status, job.retry_count)
        elif (job.status, job.retry_count) != ("pending", 0) or q.get_job_errors(j.id):
            wrong[name] = ("never begun", job.status, job.retry_count)
    assert wrong == {}


def test_ctrl_c_while_the_prefork_children_start_gives_back_the_jobs_claimed_for_them(make_queue, tmp_path):
    q = make_queue()
    began = tmp_path / "began"
    hold = tmp_path / "hold"
    began.mkdir()
    hold.mkdir()
    jobs = [q.enqueue("mark", mark_payload(began, str(n), 0)) for n in range(6)]
    log_path = tmp_path / "worker.log"
    # Its standard error in a file: the children share it, and a pipe would
    # stay open as long as they run.
    with open(log_path, "w") as log:
        worker = spawn_worker(INTERRUPTED, make_queue.backend, _target(make_queue), "w-starting", "prefork",
                              env={"KESTAL_TEST_HOLD_CHILDREN": str(hold)}, stderr=log)
    children = []
    try:
        # The worker claims for its two children while they still import the app.
        assert wait_for(lambda: (sum(q.get_job(j.id).status == "running" for j in jobs) == 2
                                 and len(list(hold.glob("child-*"))) == 2) or worker.poll() is not None)
        children = [int(p.name.split("-")[1]) for p in hold.glob("child-*")]
    finally:
        stop_worker(worker, sig=signal.SIGINT)
        # The children go on, find their worker gone, and end.
        (hold / "go").touch()
        assert wait_for(lambda: not any(alive(pid) for pid in children))
    err = log_path.read_text()
    assert _ended_by_ctrl_c(worker, err), err
    assert list(began.iterdir()) == []
    assert [(q.get_job(j.id).status, q.get_job(j.id).retry_count) for j in jobs] == [("pending", 0)] * 6


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
@pytest.mark.parametrize("store_away", [False, True])
def test_ctrl_c_gives_back_the_jobs_claimed_ahead_or_says_it_could_not(backend, store_away, tmp_path):
    store = _Store(backend, tmp_path)
    began = tmp_path / "began"
    began.mkdir()
    log_path = tmp_path / "worker.log"
    worker = None
    try:
        q = store.queue()  # migrates
        # Long jobs: a worker whose tasks include coroutines claims for their
        # permits too, so it holds all six; two begin, four wait behind them.
        slow = [q.enqueue("mark", mark_payload(began, f"slow-{n}", 60)).id for n in range(6)]
        with open(log_path, "w") as log:
            worker = spawn_worker(INTERRUPTED, backend, store.target, "w-held", "in-process",
                                  env={"KESTAL_TEST_LOG": "1"}, stderr=log)
        def held():
            """(jobs running in the store, jobs begun)"""
            return ([i for i in slow if q.get_job(i).status == "running"],
                    [i for n, i in enumerate(slow) if (began / f"slow-{n}").exists()])

        assert wait_for(lambda: tuple(map(len, held())) == (6, 2) or worker.poll() is not None), \
            log_path.read_text()
        begun = held()[1]
        ahead = [i for i in slow if i not in begun]
        assert len(ahead) == 4, log_path.read_text()
        if store_away:
            store.take_away()
        stop_worker(worker, sig=signal.SIGINT)
        err = log_path.read_text()
        if store_away:
            store.bring_back()
            q = store.queue()
        assert _ended_by_ctrl_c(worker, err), err
        left = [line for line in err.splitlines() if "left to the reaper" in line and "w-held" in line]
        for i in begun:
            assert (q.get_job(i).status, q.get_job(i).retry_count) == ("running", 0)
        if store_away:
            # Said once; the store never heard of it, so the reaper takes them up.
            assert len(left) == 1 and "had not begun" in left[0], err
            assert [q.get_job(i).status for i in ahead] == ["running"] * 4
        else:
            assert left == [], err
            for i in ahead:
                assert (q.get_job(i).status, q.get_job(i).retry_count, q.get_job_errors(i)) == ("pending", 0, [])
    finally:
        if worker and worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)
        store.close()
