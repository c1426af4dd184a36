"""Results written while the store ends the worker's connections: a private
PostgreSQL terminating every backend (pg_terminate_backend, SQLSTATE 57P01),
a private Redis killing every client (CLIENT KILL), over and over while a
worker of four runners writes its results in batches. A connection the server
ended is a store away for a moment: the results are kept and written once it
answers, and a write whose answer was lost is settled by what the store holds.
So every job ends complete, each ran once, none is left running, and no line
of the worker calls a result superseded, takes an ended connection for a
refusal of a batch's write, or fails a result without naming its job.
(SQLite has no server to end a connection: its outages are the write lock
held, tested in test_fault_unwritten_results.py.) Every wait is bounded;
nothing here asserts how long anything took."""

import random
import re
import time

import pytest

import redis_client
from fault_support import psql_rows
from test_worker_faults import _Store
from worker_support import HERE, WAIT, spawn_worker, stop_worker, wait_for

WORKER = HERE / "result_batches_worker.py"
JOBS = 300
# Long enough for a loaded machine's attempt; short enough that a result lost
# on the way has its job reaped (and dead, with no retries) well within the
# test's wait.
JOB_TIMEOUT = 4
ENDINGS = 30

TERMINATE_ALL = ("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                 "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()")


def _end_connections(store):
    if store.backend == "postgres":
        psql_rows(store.server.url, TERMINATE_ALL)
    else:
        redis_client.run(store.server.url, "CLIENT", "KILL", "TYPE", "normal")


def _payload(seconds):
    import cloudpickle

    return cloudpickle.dumps(((seconds,), None))


def _ran(log):
    if not log.exists():
        return []
    return [line.split()[1] for line in log.read_text().splitlines() if line.startswith("ran ")]


def _statuses(store, ids):
    try:
        q = store.queue()
        return {i: q.get_job(i).status for i in ids}
    except Exception:  # noqa: BLE001 - connections the test ended are reopened on the next look
        return None


@pytest.mark.parametrize("backend", ["postgres", "redis"])
def test_results_are_written_while_the_store_ends_the_workers_connections(backend, tmp_path):
    store = _Store(backend, tmp_path)
    log = tmp_path / "tasks.log"
    worker = None
    rng = random.Random(7)
    try:
        q = store.queue()  # migrates
        ids = [q.enqueue("tests.brief", _payload(rng.uniform(0.01, 0.05)), max_retries=0, timeout=JOB_TIMEOUT).id
               for _ in range(JOBS)]
        err_path = tmp_path / "worker.err"
        with open(err_path, "w") as err:
            worker = spawn_worker(WORKER, backend, store.target, "w-ended", log, stderr=err)
        assert wait_for(lambda: len(_ran(log)) > 0), err_path.read_text()
        # Connections ended while results come, until the jobs are through
        # (or ENDINGS times).
        endings = 0
        while endings < ENDINGS and len(set(_ran(log))) < JOBS:
            _end_connections(store)
            endings += 1
            time.sleep(rng.uniform(0.02, 0.1))
        assert endings >= 5, "the jobs ran out before the store ended the worker's connections a few times"

        def settled():
            statuses = _statuses(store, ids)
            return statuses is not None and all(s != "pending" and s != "running" for s in statuses.values())

        # A job whose result was lost stays running until the reaper takes it
        # at its timeout (and, with no retries, makes it dead).
        assert wait_for(settled, timeout=WAIT), err_path.read_text()
        statuses = _statuses(store, ids)
        said = err_path.read_text()
        assert statuses is not None
        assert [i for i, s in statuses.items() if s != "complete"] == [], said
        ran = _ran(log)
        assert sorted(ran) == sorted(ids), "a job ran twice or never:\n" + said
        assert "superseded" not in said, said
        # The store never refused a write here: it only ended connections.
        assert "batch complete failed" not in said, said
        for line in said.splitlines():
            if "result handling error" in line:
                assert re.search(r"\(job [0-9a-f-]{36}", line), line
        out, _ = stop_worker(worker)
        assert "stopped" in out, err_path.read_text()
    finally:
        if worker and worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)
        store.close()
