"""A worker killed right after a failed attempt was recorded: the attempt's
error row, its retry and the release of its claim were written together, so
the store already holds the retry when the row can be seen, and the job is
run to its end by another worker with one error row for the failed attempt.
On SQLite, PostgreSQL and Redis; workers are separate processes killed by pid.
Every wait is bounded; nothing here asserts how long anything took."""

import signal

import pytest

from test_fault_held_jobs import _payload, _target
from worker_support import HERE, WAIT, spawn_worker, stop_worker, wait_for

pytestmark = pytest.mark.on_redis

WORKER = HERE / "failing_worker.py"


def _attempts(q, job_id):
    """The attempts of the job's error rows, each checked to be the task's own failure."""
    errors = q.get_job_errors(job_id)
    assert all("RuntimeError: first attempt fails" in e["error"] for e in errors), errors
    return [e["attempt"] for e in errors]



def test_a_worker_killed_after_a_failed_attempt_leaves_one_error_row_and_the_retry(make_queue, tmp_path):
    q = make_queue()
    job = q.enqueue("tests.flaky", _payload())
    log = tmp_path / "tasks.log"
    victim = spawn_worker(WORKER, make_queue.backend, _target(make_queue), "w-victim", log)
    try:
        # Killed as soon as the failure shows in the store.
        assert wait_for(lambda: q.get_job_errors(job.id) != [], step=0.005)
        victim.send_signal(signal.SIGKILL)
        victim.wait(WAIT)
    finally:
        if victim.poll() is None:
            victim.kill()
            victim.wait(WAIT)

    assert _attempts(q, job.id) == [0]
    # The row was written with the retry: no failed attempt is left to find.
    stored = q.get_job(job.id)
    assert (stored.status, stored.retry_count) == ("pending", 1)

    rescuer = spawn_worker(WORKER, make_queue.backend, _target(make_queue), "w-rescuer", tmp_path / "tasks.log")
    try:
        assert wait_for(lambda: q.get_job(job.id).status == "complete")
    finally:
        stop_worker(rescuer)
    assert _attempts(q, job.id) == [0]
    assert q.get_job(job.id).retry_count == 1
    assert log.read_text().split("\n")[:-1] == [f"done {job.id} 1"]
