"""Helpers of the worker tests: a worker run on a thread with bounded waits,
reading storage rows on either backend, and worker processes."""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

WAIT = 30  # seconds; every wait of these tests is bounded by it
HERE = Path(__file__).resolve().parent


class StandIn:
    """A test's stand-in for the engine's queue. kestal.app.Queue takes only a
    PyQueue as its engine, and takes this as one: isinstance reads __class__,
    as it does for a mock made with spec=PyQueue."""

    @property
    def __class__(self):
        from kestal._kestal import PyQueue

        return PyQueue


class NoStorage(StandIn):
    """What a Queue of the prefork children's apps stands on: the children
    only run tasks and never reach storage."""


def register_each_way(q, prefix, behaviours):
    """Registers PREFIX.<case> as a plain function and PREFIX.async.<case> as
    a coroutine function for each case of `behaviours` (a body that takes no
    argument), none retried."""
    for case, body in behaviours.items():
        q.task(name=f"{prefix}.{case}", max_retries=0)(_plain(body))
        q.task(name=f"{prefix}.async.{case}", max_retries=0)(_coroutine(body))
    return q


def _plain(body):
    def task():
        return body()

    return task


def _coroutine(body):
    async def task():
        return body()

    return task


def wait_for(predicate, timeout=WAIT, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class ThreadWorker:
    """app.run_worker on a thread; stop() asks for shutdown and joins with a bound."""

    def __init__(self, app, **options):
        self.app = app
        self.error = None
        options.setdefault("heartbeat_interval", 0.2)
        self.thread = threading.Thread(target=self._run, kwargs=options, daemon=True)

    def _run(self, **options):
        try:
            self.app.run_worker(**options)
        except BaseException as e:  # noqa: BLE001 - reported to the test
            self.error = e

    def __enter__(self):
        self.thread.start()
        return self

    def stop(self, timeout=WAIT):
        self.app.request_shutdown()
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "run_worker did not return after request_shutdown"
        if self.error:
            raise self.error

    def __exit__(self, *exc):
        self.stop()


def status_of(app, job_id):
    job = app.native.get_job(job_id)
    return job.status if job is not None else None


def rows(make_queue, statement):
    """The rows of a query, as tuples of text, on the fixture's backend."""
    if make_queue.backend == "sqlite":
        import sqlite3

        path = make_queue.db_path
        con = sqlite3.connect(path)
        try:
            return [tuple(None if v is None else str(v) for v in r) for r in con.execute(statement)]
        finally:
            con.close()
    out = subprocess.run(["psql", make_queue.url, "-v", "ON_ERROR_STOP=1", "-tAqF", "\t", "-c",
                          f'SET search_path TO "{make_queue.schema}"; {statement}'],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [tuple(line.split("\t")) for line in out.stdout.splitlines() if line]



def app_queue(backend, target, pool_size=4, **options):
    """A kestal.app.Queue on the store a test worker process was given: an
    SQLite path, a Redis URL, or a PostgreSQL URL and schema joined by '#'."""
    from kestal.app import Queue

    if backend == "sqlite":
        return Queue(db_path=target, **options)
    if backend == "redis":
        return Queue(backend="redis", db_url=target, **options)
    url, schema = target.split("#")
    return Queue(backend="postgres", db_url=url, schema=schema, pool_size=pool_size, **options)


def target_of(make_queue):
    """The store of a make_queue fixture, as app_queue takes it."""
    if make_queue.backend == "redis":
        return make_queue.url
    return make_queue.db_path if make_queue.backend == "sqlite" else f"{make_queue.url}#{make_queue.schema}"


_PR_SET_PDEATHSIG = 1


def stopped_with_parent():
    """For Popen's preexec_fn: the child is sent SIGTERM when the process
    that starts it ends, however it ends (a test process killed outright
    leaves no worker behind). Linux only; elsewhere, and from a thread other
    than the main one (the signal follows the thread that forks, and a helper
    thread may end before its worker), None."""
    if not sys.platform.startswith("linux") or threading.current_thread() is not threading.main_thread():
        return None
    import ctypes

    prctl = ctypes.CDLL(None, use_errno=True).prctl  # looked up here: the child only calls it
    parent = os.getpid()

    def set_signal():
        prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:  # the parent ended before the call
            os.kill(os.getpid(), signal.SIGTERM)

    return set_signal


def spawn_worker(script, *args, env=None, stderr=subprocess.PIPE):
    """A worker process running `script` with the staged package on its path,
    stopped with the test's process (`stopped_with_parent`). `stderr` may be
    an open file instead of a pipe, for a worker whose log is read after it
    has run for a while (a full pipe would stop it)."""
    stage = os.environ.get("KESTAL_STAGE") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "stage")
    full = dict(os.environ, PYTHONPATH=os.path.abspath(stage), **(env or {}))
    return subprocess.Popen([sys.executable, str(script), *map(str, args)], env=full,
                            stdout=subprocess.PIPE, stderr=stderr, text=True, preexec_fn=stopped_with_parent())


def stop_worker(worker, bound=WAIT, sig=signal.SIGTERM):
    """Asks a worker process to stop (SIGTERM, or `sig`) and waits for it for
    `bound` seconds; one still running then is killed. Returns its output."""
    if worker.poll() is None:
        worker.send_signal(sig)
    try:
        return worker.communicate(timeout=bound)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)


def prefork_child_env(monkeypatch):
    """Prefork children run this interpreter, with the staged package and the
    tests' apps importable."""
    import kestal

    stage = str(Path(kestal.__file__).resolve().parents[1])
    monkeypatch.setenv("KESTAL_PYTHON", sys.executable)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([stage, str(HERE)]))
    monkeypatch.delenv("KESTAL_PREFORK_HANDSHAKE_TIMEOUT_MS", raising=False)
    return monkeypatch


def messages(caplog):
    """The texts of the log records captured (see the kestal_log fixture)."""
    return [r.getMessage() for r in caplog.records]
