"""The operational methods over what a running worker leaves behind: a job
that dies, is retried out of the dead letters and completes, then is replayed;
its errors, metrics and task logs read back along the way."""
import json

import pytest

pytestmark = pytest.mark.on_redis

from worker_support import ThreadWorker, status_of, wait_for


@pytest.fixture
def app(make_queue):
    from kestal import context
    from kestal.app import Queue

    made = Queue(native=make_queue(workers=1, scheduler_reap_interval=1))
    yield made
    context._queue_ref = None


def test_dead_letter_retried_and_replayed(app):
    native = app.native
    state = {"broken": True, "runs": 0}

    @app.task(name="ops.flaky", max_retries=1, retry_backoff=0.01)
    def flaky(x):
        state["runs"] += 1
        if state["broken"]:
            raise RuntimeError(f"broken on {x}")
        return x * 2

    job = flaky.delay(21)
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "dead")
        [entry] = native.dead_letters()
        assert (entry["original_job_id"], entry["task_name"], entry["dlq_retry_count"]) == (job.id, "ops.flaky", 0)
        assert "broken on 21" in entry["error"]
        errors = native.get_job_errors(job.id)
        assert [e["attempt"] for e in errors] == [0, 1]
        assert all("broken on 21" in e["error"] for e in errors)
        assert wait_for(lambda: len(native.get_metrics("ops.flaky")) == 2)
        assert {m["succeeded"] for m in native.get_metrics("ops.flaky")} == {False}

        state["broken"] = False
        retried = native.retry_dead(entry["id"])
        assert native.dead_letters() == []
        assert wait_for(lambda: status_of(app, retried) == "complete")
        meta = json.loads(native.get_job(retried).metadata)
        assert meta["__dlq_retry_count"] == 1
        assert meta["__origin_job_id"] == job.id
        assert app.result(retried) == 42

        replay = native.replay_job(retried)
        assert wait_for(lambda: status_of(app, replay) == "complete")
        assert app.result(replay) == 42
        [record] = native.get_replay_history(retried)
        assert record["replay_job_id"] == replay
        assert json.loads(native.get_job(replay).metadata) == {"replayed_from": retried}
        assert state["runs"] == 4
        assert wait_for(lambda: sum(m["succeeded"] for m in native.get_metrics("ops.flaky")) == 2)


@pytest.fixture
def maintained(make_queue):
    from kestal import context
    from kestal.app import Queue

    made = Queue(native=make_queue(workers=1, scheduler_reap_interval=1, scheduler_cleanup_interval=1,
                                   dlq_auto_retry_delay=0, dlq_auto_retry_max=1, retention={"task_logs": 0}))
    yield made
    context._queue_ref = None


def test_maintenance_retries_dead_letters_and_sweeps_history(maintained):
    native = maintained.native
    runs = []

    @maintained.task(name="ops.second_time_lucky", max_retries=0)
    def lucky(x):
        runs.append(x)
        if len(runs) == 1:
            raise RuntimeError("first run fails")
        return x + 1

    native.write_task_log("some-job", "ops.second_time_lucky", "info", "old line")
    job = lucky.delay(1)
    with ThreadWorker(maintained):
        # The job dies, the maintenance pass retries its entry once, and the
        # retry completes; the retention sweep drops the log lines.
        assert wait_for(lambda: status_of(maintained, job.id) == "dead")
        assert wait_for(lambda: native.dead_letters() == [])
        assert wait_for(lambda: any(j.status == "complete" and j.id != job.id
                                    for j in native.list_archived(limit=10)))
        assert wait_for(lambda: native.query_task_logs() == [])
    assert runs == [1, 1]
    [retried] = [j for j in native.list_archived(limit=10) if j.id != job.id]
    assert json.loads(native.get_job(retried.id).metadata)["__origin_job_id"] == job.id
