"""The worker's value classes: PyTaskConfig, and PyResultSender and
PyJobPermit as the async executor receives them."""

import math

import pytest

import kestal._kestal as k

from worker_support import ThreadWorker, status_of, wait_for

pytestmark = pytest.mark.on_redis


def test_task_config_defaults():
    c = k.PyTaskConfig("t")
    assert (c.name, c.max_retries, c.retry_backoff, c.timeout, c.priority, c.queue) == ("t", 3, 1.0, 300, 0, "default")
    optional = ["rate_limit", "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown",
                "retry_delays", "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
                "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess"]
    assert [getattr(c, name) for name in optional] == [None] * len(optional)


@pytest.mark.parametrize("attribute, value, error", [
    ("queue", None, TypeError),
    ("max_retries", 2**31, OverflowError),
    ("retry_delays", "1,2", TypeError),
    ("timeout", 2**63, OverflowError),
    ("retry_backoff", None, TypeError),
])
def test_task_config_refusals_keep_the_old_value(attribute, value, error):
    c = k.PyTaskConfig("t")
    before = getattr(c, attribute)
    with pytest.raises(error) as e:
        setattr(c, attribute, value)
    assert f"while processing '{attribute}'" in getattr(e.value, "__notes__", [])
    assert getattr(c, attribute) == before
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(c, attribute)


def test_task_config_setters_store_converted_values():
    c = k.PyTaskConfig("t", rate_limit=None, on_excess="whatever")
    c.retry_delays = (1, 2)
    delays = c.retry_delays
    assert delays == [1.0, 2.0] and all(isinstance(d, float) for d in delays)
    delays.append(3.0)
    assert c.retry_delays == [1.0, 2.0]
    c.max_retries = -1
    assert c.max_retries == -1 and c.on_excess == "whatever"
    with pytest.raises(TypeError):
        k.PyTaskConfig("t", queue=None)


@pytest.mark.parametrize("cls", ["PyResultSender", "PyJobPermit"])
def test_sender_and_permit_cannot_be_built_from_python(cls):
    with pytest.raises(TypeError):
        getattr(k, cls)()


@pytest.fixture
def captured(make_queue, monkeypatch):
    """Runs coroutine jobs through an executor that records what it receives."""
    from kestal import context
    from kestal.app import Queue
    from kestal.async_support.executor import AsyncTaskExecutor

    seen = {"permits": []}
    real_init, real_submit = AsyncTaskExecutor.__init__, AsyncTaskExecutor.submit_job

    def init(self, sender, registry, queue_ref, permits, steps):
        seen.update(sender=sender, permit_count=permits)
        real_init(self, sender, registry, queue_ref, permits, steps)

    def submit(self, *args):
        seen["permits"].append(args[6])
        return real_submit(self, *args)

    monkeypatch.setattr(AsyncTaskExecutor, "__init__", init)
    monkeypatch.setattr(AsyncTaskExecutor, "submit_job", submit)
    app = Queue(native=make_queue(workers=1))
    yield app, seen
    context._queue_ref = None


def test_permits_and_the_sender_after_the_run(captured):
    app, seen = captured

    @app.task(name="tests.co")
    async def co():
        return 1

    jobs = [co.delay() for _ in range(3)]
    with ThreadWorker(app, async_concurrency=0):
        assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in jobs))
        permit = seen["permits"][0]
        assert permit.release() is None and permit.release() is None  # idempotent
    # async_concurrency 0 counts as one permit.
    assert seen["permit_count"] == 1 and len(seen["permits"]) == 3
    # The run has ended: a report is accepted and goes nowhere.
    sender = seen["sender"]
    assert sender.try_report_success("j", "t", None, 0) is True
    assert sender.try_report_failure("j", "t", "e", 0, 0, 0, True) is True
    with pytest.raises(OverflowError):
        sender.try_report_failure("j", "t", "e", 2**31, 0, 0, True)
    with pytest.raises(TypeError):
        sender.try_report_success("j", "t", "text", 0)
