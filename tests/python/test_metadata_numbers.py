"""Numbers in a job's metadata and a publish's notes, as a user writes them,
come back to the last digit after the engine rewrites those documents: the
publish fan-out (notes), a worker's last failure and the dead letter's retry
(metadata)."""

import json

import pytest

from kestal.app import Queue
from worker_support import WAIT, ThreadWorker, status_of, wait_for

# Members beyond what a double or a 64-bit integer holds, in key order (and
# before the routing keys the fan-out adds).
NUMBERS = ('"fraction":0.12345678901234567890123456789,"huge":1e400,"minus":-1e400,"over_u64":18446744073709551616,'
           '"small":1e-400')


@pytest.fixture
def app(make_queue):
    from kestal import context

    yield Queue(native=make_queue(workers=2, scheduler_reap_interval=1))
    context._queue_ref = None


@pytest.mark.on_redis
def test_numbers_survive_the_fan_out_a_dead_letter_and_its_retry(app):
    @app.task(name="numbers.fails", max_retries=0)
    def fails():
        raise ValueError("no")

    app.native.register_subscription("orders", "billing", "numbers.fails")
    big_id = 2**128 - 1
    metadata = {"id": big_id, "long": 10**400, "count": 123456789012345678901234567890}
    (job,) = app.publish("orders", (), metadata=metadata, notes="{" + NUMBERS + "}")
    notes = "{" + NUMBERS + ',"subscription":"billing","topic":"orders"}'
    assert app.native.get_job(job.id).notes == notes

    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "dead", WAIT), status_of(app, job.id)
    (entry,) = app.native.dead_letters(limit=10)
    retried = app.native.get_job(app.native.retry_dead(entry["id"]))
    assert retried.notes == notes
    assert retried.metadata == (f'{{"__dlq_retry_count":1,"__origin_job_id":"{job.id}",'
                                f'"count":123456789012345678901234567890,"id":{big_id},"long":{10**400}}}')
    assert json.loads(retried.metadata) == {"__dlq_retry_count": 1, "__origin_job_id": job.id} | metadata
