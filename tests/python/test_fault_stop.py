"""A worker told to stop while its store is away, on each store and under
both pools: SQLite's write lock held by another connection, or a PostgreSQL
or Redis server of the test's own stopped, paused (SIGSTOP) or restarting.
Ctrl-C (SIGINT) raises KeyboardInterrupt out of run_worker, and SIGTERM
drains and returns, whatever the store does meanwhile; from the signal on the
worker claims nothing more, so that no job begins afterwards beyond those its
runners had already taken. The worker is a process of its own
(stopping_worker.py). A prefork worker on a loaded processor whose store has
just dropped its connections ends at each of many Ctrl-C
(faulted_prefork_program.py). Every wait is bounded, generously; nothing here asserts
how long anything took."""

import os
import random
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import kestal._kestal as k
import redis_client
from fault_support import PrivatePostgres, PrivateRedis, mark_payload, paused, psql_rows
from test_worker_faults import _Store
from worker_support import HERE, WAIT, spawn_worker, stop_worker, wait_for

pytestmark = pytest.mark.on_redis

WORKER = HERE / "stopping_worker.py"
RUNNERS = 2  # stopping_worker.py's
JOBS = 40  # of 0.2 s each: a worker that went on would begin dozens more
DRAIN = 2  # seconds
# How long a store stays away at most once the worker has its signal. A worker
# that waits for the store does not end before it is back: a Redis read waits
# 30 s for its answer, PostgreSQL and SQLite as long as the outage lasts.
AWAY = 25
# Seconds a store stays away in the cases where it comes back by itself: a
# lock held for a moment, a Redis paused well within its read timeout.
BRIEFLY = {"locked briefly": 2, "paused briefly": 8, "restarting": 0}


@pytest.fixture(scope="module")
def own_server():
    """The PostgreSQL or Redis server of this module's tests, started on first
    use; each test stops, pauses or restarts it and leaves it running."""
    started = {}

    def server(backend):
        if backend not in started:
            started[backend] = PrivatePostgres() if backend == "postgres" else PrivateRedis()
        return started[backend]

    yield server
    for s in started.values():
        s.close()


class _Outage(_Store):
    """A store of the test's own and a way for it to be away (`fault`):
    `take_away()`, then `bring_back()` (again, it does nothing); `held` when
    it stays away until the worker has ended (or AWAY has passed), else it
    comes back after its BRIEFLY seconds."""

    def __init__(self, backend, fault, tmp_path, own_server):
        super().__init__(backend, tmp_path, None if backend == "sqlite" else own_server(backend))
        self.fault = fault
        self.held = fault in ("locked", "stopped", "paused")
        self.after_signal = BRIEFLY.get(fault, AWAY)
        self._pause = None
        self._away = False

    def take_away(self):
        self._away = True
        if self.fault.startswith("paused"):
            self._pause = paused(self.server)
            self._pause.__enter__()
        else:
            super().take_away()

    def bring_back(self):
        if not self._away:
            return
        self._away = False
        if self._pause:
            self._pause.__exit__(None, None, None)
        else:
            super().bring_back()


FAULTS = [
    ("sqlite", "locked"),
    ("sqlite", "locked briefly"),
    ("postgres", "stopped"),
    ("postgres", "paused"),
    ("postgres", "restarting"),
    ("redis", "stopped"),
    ("redis", "paused"),
    ("redis", "paused briefly"),
    ("redis", "restarting"),
]
# Each outage with both signals, on one pool each; each store sees each
# signal under both pools.
CASES = [pytest.param(backend, fault, sig, ("in-process", "prefork")[(i + j) % 2],
                      id=f"{backend}-{fault.replace(' ', '-')}-{sig.name}-{('in-process', 'prefork')[(i + j) % 2]}")
         for i, (backend, fault) in enumerate(FAULTS) for j, sig in enumerate((signal.SIGINT, signal.SIGTERM))]


def _no_arguments():
    import cloudpickle

    return cloudpickle.dumps(((), None))


@pytest.mark.parametrize("backend, fault, sig, pool", CASES)
def test_a_stop_while_the_store_is_away_ends_the_worker_and_claims_nothing_more(backend, fault, sig, pool, tmp_path,
                                                                                 own_server):
    outage = _Outage(backend, fault, tmp_path, own_server)
    began = tmp_path / "began"
    began.mkdir()
    log_path = tmp_path / "worker.log"
    q = outage.queue()
    ids = {str(n): q.enqueue("step", mark_payload(began, str(n), 0.2)).id for n in range(JOBS)}
    # Its standard error in a file: prefork children share it, and a pipe
    # would stay open as long as they run.
    with open(log_path, "w") as log:
        worker = spawn_worker(WORKER, backend, outage.target, pool, DRAIN, stderr=log)
    try:
        assert wait_for(lambda: len(os.listdir(began)) >= RUNNERS or worker.poll() is not None), log_path.read_text()
        outage.take_away()
        # The worker meets the outage: a result write or a claim waits for the store.
        wait_for(lambda: False, timeout=1)
        before = set(os.listdir(began))
        worker.send_signal(sig)
        ended_while_away = wait_for(lambda: worker.poll() is not None, timeout=outage.after_signal)
        outage.bring_back()
        out, _ = stop_worker(worker, bound=WAIT, sig=sig)
    finally:
        outage.bring_back()
        if worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)
        outage.close()
    err = log_path.read_text()
    if outage.held:
        assert ended_while_away, f"the worker did not end while its store was away\n{err[-3000:]}"
    if sig == signal.SIGINT:
        # Nothing catches the KeyboardInterrupt: the interpreter ends by the signal.
        assert worker.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, (worker.returncode, err[-3000:])
    else:
        assert worker.returncode == 0 and "stopped" in out, (worker.returncode, out, err[-3000:])
    # Only what its runners had already taken may have begun after the signal.
    late = set(os.listdir(began)) - before
    assert len(late) <= RUNNERS, f"{len(late)} jobs began after the signal\n{err[-3000:]}"
    if sig == signal.SIGTERM and outage.held:
        # What it could not write before it ended is named for the reaper.
        q = outage.queue()
        warned = "\n".join(line for line in err.splitlines() if line.startswith("WARNING"))
        unnamed = [name for name in os.listdir(began) if q.get_job(ids[name]).status == "running"
                   and ids[name] not in warned]
        assert unnamed == [], f"jobs left running that the log does not name: {unnamed}\n{err[-3000:]}"


@pytest.mark.parametrize("pool", ["in-process", "prefork"])
def test_a_ctrl_c_that_lands_while_a_middleware_hook_runs_ends_the_worker(pool, tmp_path):
    # The worker runs the hooks on the main thread, where the handler of a
    # signal that came meanwhile runs inside the hook: its KeyboardInterrupt
    # is the program's, not a failure of the hook to log and go past.
    began = tmp_path / "began"
    began.mkdir()
    target = str(tmp_path / "kestal.db")
    q = k.PyQueue(db_path=target)
    q.enqueue("fail", _no_arguments())
    for n in range(JOBS):
        q.enqueue("step", mark_payload(began, str(n), 0.2))
    log_path = tmp_path / "worker.log"
    with open(log_path, "w") as log:
        worker = spawn_worker(WORKER, "sqlite", target, pool, DRAIN, stderr=log)
    try:
        worker.wait(WAIT)
    except subprocess.TimeoutExpired:
        pass
    finally:
        stop_worker(worker, bound=WAIT)
    err = log_path.read_text()
    assert worker.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, (worker.returncode, err[-3000:])
    assert "on_dead_letter() error" not in err, err[-3000:]


def test_a_ctrl_c_that_lands_while_the_engine_forwards_a_log_record_reaches_the_program(tmp_path, own_server):
    # The engine forwards its records to Python's logging on the thread that
    # logs: on the main thread, the handler of a signal that came meanwhile
    # runs inside that call. Its KeyboardInterrupt reaches the program as the
    # engine's call returns, not dropped with the errors of logging.
    store = _Store("postgres", tmp_path, own_server("postgres"))
    url, schema = store.target.split("#")
    program = spawn_worker(HERE / "log_interrupt_program.py", url, schema, tmp_path)
    try:
        assert wait_for(lambda: (tmp_path / "ready").exists() or program.poll() is not None)
        store.take_away()
        (tmp_path / "go").touch()
        # The enqueue meets the outage and logs it, then waits for the server.
        assert wait_for(lambda: (tmp_path / "logged").exists() or program.poll() is not None)
        store.bring_back()
        out, err = program.communicate(timeout=WAIT)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(WAIT)
        store.close()
    assert out.split() == ["interrupted"], (out, err[-3000:])


# ---- Ctrl-C just after a store fault, again and again, on a loaded processor ------------------------------------

FAULTED = HERE / "faulted_prefork_program.py"
ROUNDS = 5  # per store: each round starts four children, meets a fault and takes a Ctrl-C
NAPS = 200  # jobs of 0.1 to 0.5 s each; a round begins a few dozen at most


def _busy_loop(cpu):
    """A process that keeps processor `cpu` busy until it is killed."""
    return subprocess.Popen([sys.executable, "-c", f"import os\nos.sched_setaffinity(0, {{{cpu}}})\nwhile True: pass"])


class _Lines:
    """The lines a process writes on its standard output, each waited for
    within a bound."""

    def __init__(self, proc):
        self.proc = proc
        self._buffer = b""

    def next(self, bound=WAIT):
        deadline = time.monotonic() + bound
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()


def _fault(backend, server, kind):
    """Drops the store's connections now: a restart (its start going on on a
    thread, which is returned), the server ending its backends, or Redis
    killing its clients."""
    if kind == "restart":
        server.stop()
        starting = threading.Thread(target=server.start, daemon=True)
        starting.start()
        return starting
    if backend == "postgres":
        psql_rows(server.url, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE pid <> pg_backend_pid() AND datname = 'kestal'")
    else:
        redis_client.run(server.url, "CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
    return None


@pytest.mark.parametrize("backend", ["postgres", "redis"])
def test_a_ctrl_c_just_after_a_store_fault_ends_a_loaded_prefork_worker_every_time(backend, tmp_path, own_server):
    # A prefork worker of four children sharing one processor with a busy
    # loop; each round its store drops its connections (a restart, or its
    # connections ended by the server) and a Ctrl-C follows within 0.3 s, as
    # the worker reconnects and writes again the results it kept. Each time
    # run_worker ends, and no job is lost or charged an attempt.
    import random

    server = own_server(backend)
    store = _Store(backend, tmp_path, server)
    began = tmp_path / "began"
    began.mkdir()
    q = store.queue()
    ids = [q.enqueue("step", mark_payload(began, f"{n}", random.uniform(0.1, 0.5))).id for n in range(NAPS)]
    del q
    cpu = max(os.sched_getaffinity(0))
    log_path = tmp_path / "worker.log"
    load = _busy_loop(cpu)
    starting = None
    try:
        with open(log_path, "w") as log:
            program = spawn_worker(FAULTED, backend, store.target, cpu, ROUNDS, stderr=log)
        lines = _Lines(program)
        try:
            for n in range(ROUNDS):
                assert lines.next() == f"round {n}", log_path.read_text()[-3000:]
                before = len(os.listdir(began))
                # The children have started and run jobs.
                assert wait_for(lambda: len(os.listdir(began)) > before or program.poll() is not None), \
                    log_path.read_text()[-3000:]
                time.sleep(random.uniform(0.1, 0.5))
                starting = _fault(backend, server, ("restart", "drop")[n % 2])
                time.sleep(random.uniform(0, 0.3))
                program.send_signal(signal.SIGINT)
                ended = lines.next()
                if starting:
                    starting.join(WAIT)
                    starting = None
                assert ended == f"ended {n}", f"round {n} did not end\n{log_path.read_text()[-3000:]}"
            assert lines.next() == "done", log_path.read_text()[-3000:]
            program.wait(WAIT)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait(WAIT)
            program.stdout.close()
    finally:
        load.kill()
        load.wait(WAIT)
        if starting:
            starting.join(WAIT)
    err = log_path.read_text()
    assert program.returncode == 0, (program.returncode, err[-3000:])
    # The jobs a worker held and had not begun went back to "pending"; those
    # it began stay "running" (a Ctrl-C leaves them to the reaper), or are
    # complete, as are those whose claim was lost and could not be given back,
    # which the log names. None was charged an attempt.
    q = store.queue()
    warned = "\n".join(line for line in err.splitlines() if line.startswith("WARNING"))
    names = set(os.listdir(began))
    for n, job_id in enumerate(ids):
        job = q.get_job(job_id)
        assert job is not None and job.retry_count == 0, (job_id, job and job.retry_count, err[-3000:])
        assert job.status in ("pending", "running", "complete"), (job_id, job.status, err[-3000:])
        if job.status == "complete" or (job.status == "running" and job_id not in warned):
            assert f"{n}" in names, (job_id, job.status, err[-3000:])
    store.close()
