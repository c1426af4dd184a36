"""The result of an attempt that ends while the store is away (SQLite's write
lock held by another connection, a private PostgreSQL or Redis stopped): the
worker keeps it and writes it once the store is back. The job runs once and
ends as its attempt did; it is neither reaped nor run again meanwhile, even
when its deadline passes during the outage. Executions are counted in the
task's own log file. Every wait is bounded; nothing here asserts how long
anything took."""

import signal
import time

import pytest

from test_worker_faults import _Store
from worker_support import HERE, WAIT, spawn_worker, wait_for

WORKER = HERE / "unwritten_results_worker.py"
# The task ends once the store is away, and at the latest after this long
# (which stays inside the job's timeout): time enough for a stopping server on
# a busy machine.
TASK_SECONDS = 7
JOB_TIMEOUT = 8


def _payload(fail):
    import cloudpickle

    return cloudpickle.dumps(((fail,), None))


def _lines(path, word):
    if not path.exists():
        return []
    return [line.split()[1] for line in path.read_text().splitlines() if line.startswith(word + " ")]


def _status(q, job_id):
    try:
        job = q.get_job(job_id)
    except Exception:  # the store may still be coming back
        return None
    return job.status if job is not None else None


# (outage in seconds, whether the task fails, the status it ends in). An outage
# of 2 s is shorter than SQLite's busy wait and than a PostgreSQL checkout's
# wait: there the write waits it out; the longer ones outlast every wait, and
# the job's deadline passes while the result is kept.
CASES = [
    (2, False, "complete"),
    (25, False, "complete"),
    (10, True, "dead"),
]


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
@pytest.mark.parametrize("outage,fail,ends", CASES, ids=[f"{o}s-{e}" for o, _, e in CASES])
def test_a_result_the_store_could_not_take_is_written_once_it_is_back(backend, outage, fail, ends, tmp_path):
    store = _Store(backend, tmp_path)
    log = tmp_path / "tasks.log"
    worker = None
    try:
        q = store.queue()  # migrates
        job = q.enqueue("tests.finish", _payload(fail), max_retries=0, timeout=JOB_TIMEOUT)
        with open(tmp_path / "worker.err", "w") as err:
            worker = spawn_worker(WORKER, backend, store.target, "w-unwritten", log, TASK_SECONDS,
                                  env={"KESTAL_TEST_LOG": "1"}, stderr=err)
        assert wait_for(lambda: _lines(log, "started") == [job.id]), (tmp_path / "worker.err").read_text()
        # The outage starts while the attempt runs.
        store.take_away()
        away_since = time.monotonic()
        # The attempt ends during the outage; its result cannot be written.
        assert _lines(log, "done") == [], "the task ended before the store went away"
        log.with_name(log.name + ".release").touch()
        assert wait_for(lambda: _lines(log, "done") == [job.id])
        time.sleep(max(0.0, outage - (time.monotonic() - away_since)))
        store.bring_back()

        assert wait_for(lambda: _status(store.queue(), job.id) == ends), (tmp_path / "worker.err").read_text()
        # A little longer: a job wrongly reaped would be running again now.
        time.sleep(2)
        q = store.queue()
        assert _lines(log, "started") == [job.id]
        final = q.get_job(job.id)
        assert final.status == ends
        if fail:
            assert "RuntimeError: finished badly" in final.error
            # The error row is written with the rest of the failure, once.
            assert [e["error"] for e in q.get_job_errors(job.id)] == [final.error]
        else:
            assert q.get_job_errors(job.id) == []

        worker.send_signal(signal.SIGTERM)
        out, _ = worker.communicate(timeout=WAIT)
        assert worker.returncode == 0, (tmp_path / "worker.err").read_text()
        assert "stopped" in out
    finally:
        if worker and worker.poll() is None:
            worker.kill()
            worker.wait(WAIT)
        store.close()
