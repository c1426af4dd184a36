import subprocess
import sys
import time

import pytest

import kestal._kestal as k
from own_servers import PrivatePostgres

pytestmark = pytest.mark.on_redis

I64_MAX = 9223372036854775807


def now_ms():
    return int(time.time() * 1000)


def test_fresh_job_snapshot(queue):
    before = now_ms()
    job = queue.enqueue("tasks.add", b"\x00payload")
    assert (job.status, job.retry_count, job.queue, job.task_name) == ("pending", 0, "default", "tasks.add")
    for attr in ("started_at", "completed_at", "error", "result_bytes", "progress", "unique_key", "metadata",
                 "notes", "namespace"):
        assert getattr(job, attr) is None, attr
    assert (job.priority, job.max_retries, job.timeout_ms) == (0, 3, 300_000)
    after = now_ms()
    assert before <= job.created_at <= after and before <= job.scheduled_at <= after
    assert job.payload_bytes == b"\x00payload"
    assert job.payload_bytes is not job.payload_bytes
    assert len(job.id) == 36 and job.id[14] == "7"
    assert repr(job) == f"PyJob(id={job.id}, task=tasks.add, status=pending, priority=0)"


def test_snapshot_is_read_only(queue):
    job = queue.enqueue("t", b"")
    assert job.payload_bytes == b""
    with pytest.raises(AttributeError):
        job.status = "dead"


@pytest.mark.parametrize("payload,stored", [
    (b"abc", b"abc"),
    (bytearray(b"abc"), b"abc"),
    ([1, 2, 255], b"\x01\x02\xff"),
    ((0,), b"\x00"),
])
def test_payload_forms(queue, payload, stored):
    assert queue.enqueue("t", payload).payload_bytes == stored


# Payloads of a few megabytes: every byte value, several to a batch, and
# small jobs written on the same connections before and after them.
LARGE = bytes(range(256)) * (3 * 4096)


@pytest.mark.parametrize("form", ["single", "unique", "batch"])
def test_large_payloads_are_stored_whole(queue, form):
    small = queue.enqueue("t", b"before")
    if form == "single":
        jobs = [queue.enqueue("t", LARGE)]
    elif form == "unique":
        jobs = [queue.enqueue("t", LARGE, unique_key="big")]
    else:
        jobs = queue.enqueue_batch(["t", "t", "t"], [LARGE, b"between", LARGE[::-1]])
    after = queue.enqueue("t", b"after")
    wanted = {small.id: b"before", after.id: b"after"}
    wanted.update({j.id: p for j, p in zip(jobs, [LARGE, b"between", LARGE[::-1]])})
    for job_id, payload in wanted.items():
        assert queue.get_job(job_id).payload_bytes == payload, job_id
    assert all(j.payload_bytes == wanted[j.id] for j in jobs)


@pytest.mark.parametrize("form", ["single", "batch"])
def test_enqueue_lends_the_payload_object_and_gives_it_back(queue, form):
    # The payload is not copied on its way to storage: the returned snapshot
    # holds the caller's bytes object itself, and lets go of it with the
    # snapshot. A copy (or a leaked reference) shows in the reference count.
    payload = bytes(range(256)) * (4 << 10)
    base = sys.getrefcount(payload)
    if form == "single":
        jobs = [queue.enqueue("t", payload)]
    else:
        jobs = queue.enqueue_batch(["t", "t"], [payload, payload])
    assert sys.getrefcount(payload) == base + len(jobs)
    assert all(j.payload_bytes == payload for j in jobs)
    assert all(queue.get_job(j.id).payload_bytes == payload for j in jobs)
    del jobs
    assert sys.getrefcount(payload) == base


def test_options_round_trip_through_get_job(make_queue):
    q = make_queue(default_retry=7, default_priority=4, default_timeout=11, namespace="tenant")
    dep = q.enqueue("dep", b"")
    before = now_ms()
    job = q.enqueue("t", b"p", queue="mail", priority=9, delay_seconds=2.5, max_retries=1, timeout=30,
                    metadata='{"b": 1,  "a": 2}', notes='{"x":true}', depends_on=[dep.id], expires=60,
                    result_ttl=5)
    got = q.get_job(job.id)
    for j in (job, got):
        assert (j.queue, j.priority, j.max_retries, j.timeout_ms) == ("mail", 9, 1, 30_000)
        assert (j.metadata, j.notes, j.namespace) == ('{"b": 1,  "a": 2}', '{"x":true}', "tenant")
        assert before + 2500 <= j.scheduled_at <= now_ms() + 2500
    assert q.get_dependencies(job.id) == [dep.id]
    assert q.get_dependents(dep.id) == [job.id]
    defaults = q.get_job(q.enqueue("t", b"").id)
    assert (defaults.priority, defaults.max_retries, defaults.timeout_ms) == (4, 7, 11_000)


@pytest.mark.parametrize("delay", [0, 0.0, -0.0])
def test_zero_delay_schedules_now(queue, delay):
    before = now_ms()
    job = queue.enqueue("t", b"", delay_seconds=delay)
    assert before <= job.scheduled_at <= now_ms()


@pytest.mark.parametrize("kwargs,message", [
    ({"delay_seconds": -0.5}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": float("inf")}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": float("nan")}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": 9.22337203685478e15}, "delay_seconds too large"),
    ({"delay_seconds": 9223372036854776.0}, "delay_seconds too large, would overflow"),
    ({"expires": -1}, "expires must be a finite non-negative number"),
    ({"expires": 9.22337203685478e15}, "expires too large"),
    ({"expires": 9223372036854776.0}, "expires too large, would overflow"),
    ({"result_ttl": 9223372036854776}, "result_ttl too large, would overflow"),
    ({"timeout": 9223372036854776}, "timeout too large, would overflow"),
    # Negative lifetimes and time limits are refused rather than stored.
    ({"result_ttl": -1}, "result_ttl must be non-negative"),
    ({"timeout": -1}, "timeout must be non-negative"),
    ({"debounce_key": "k", "debounce_window_ms": 10},
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    ({"debounce_max_wait_ms": 10},
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    ({"debounce_replace_payload": True},
     "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
     "debounce_max_wait_ms"),
    ({"debounce_max_pending": 3},
     "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
     "debounce_max_wait_ms"),
])
def test_enqueue_value_errors_write_nothing(queue, kwargs, message):
    with pytest.raises(ValueError) as e:
        queue.enqueue("t", b"", **kwargs)
    assert str(e.value) == message
    assert queue.stats()["pending"] == 0


@pytest.mark.parametrize("kwargs,name", [
    ({"payload": "text"}, "payload"),
    ({"depends_on": "abc"}, "depends_on"),
    ({"queue": None}, "queue"),
    ({"debounce_replace_payload": None}, "debounce_replace_payload"),
    ({"priority": "1"}, "priority"),
    ({"task_name": 3}, "task_name"),
])
def test_enqueue_type_errors_name_the_argument(queue, kwargs, name):
    args = {"task_name": "t", "payload": b""} | kwargs
    with pytest.raises(TypeError) as e:
        queue.enqueue(**args)
    assert f"while processing '{name}'" in e.value.__notes__


def test_enqueue_overflow(queue):
    with pytest.raises(OverflowError) as e:
        queue.enqueue("t", b"", priority=2**31)
    assert str(e.value) == "out of range integral type conversion attempted"
    with pytest.raises(OverflowError):
        queue.enqueue("t", [256])


def test_missing_dependency_is_a_runtime_error(queue):
    with pytest.raises(RuntimeError, match="dependency not found"):
        queue.enqueue("t", b"", depends_on=["00000000-0000-7000-8000-000000000000"])


def test_unique_key_returns_the_active_job(queue):
    first = queue.enqueue("t", b"1", unique_key="u")
    second = queue.enqueue("t", b"2", unique_key="u")
    assert second.id == first.id and second.payload_bytes == b"1"
    assert queue.stats()["pending"] == 1


class TestDebounce:
    def test_burst_collapses_into_one_job(self, queue):
        kw = dict(debounce_key="k", debounce_window_ms=60_000, debounce_max_wait_ms=120_000)
        a = queue.enqueue("t", b"1", **kw)
        b = queue.enqueue("t", b"2", debounce_replace_payload=True, **kw)
        assert a.id == b.id and b.payload_bytes == b"2"
        assert queue.stats()["pending"] == 1

    def test_unique_key_travels_on_the_debounce_path(self, queue):
        job = queue.enqueue("t", b"", unique_key="u", debounce_key="k", debounce_window_ms=10,
                            debounce_max_wait_ms=20)
        assert job.unique_key == "u"
        assert job.scheduled_at > job.created_at

    def test_bad_window_is_refused_by_storage(self, queue):
        with pytest.raises(RuntimeError) as e:
            queue.enqueue("t", b"", debounce_key="k", debounce_window_ms=0, debounce_max_wait_ms=10)
        assert str(e.value).startswith("config error: ")

    def test_full_queue(self, queue):
        kw = dict(debounce_window_ms=10_000, debounce_max_wait_ms=20_000, debounce_max_pending=1)
        queue.enqueue("t", b"", debounce_key="a", **kw)
        with pytest.raises(RuntimeError) as e:
            queue.enqueue("t", b"", debounce_key="b", **kw)
        assert str(e.value) == "queue 'default' is full: 1 pending >= max_pending 1"


class TestBatch:
    def test_lists_fill_per_index_and_defaults_fill_the_rest(self, make_queue):
        q = make_queue(default_priority=2, namespace="ns")
        before = now_ms()
        jobs = q.enqueue_batch(["a", "b", "c"], [b"1", b"2", b"3"], queues=["first"], priorities=[None, 5],
                               max_retries_list=[0], timeouts=[1, None, 2], delay_seconds_list=[None, 10.0],
                               metadata_list=["{}"], notes_list=[None, None, '{"n":1}'], expires_list=[None, 1.0],
                               result_ttl_list=[I64_MAX])
        assert [j.task_name for j in jobs] == ["a", "b", "c"]
        assert [j.queue for j in jobs] == ["first", "default", "default"]
        assert [j.priority for j in jobs] == [2, 5, 2]
        assert [j.max_retries for j in jobs] == [0, 3, 3]
        assert [j.timeout_ms for j in jobs] == [1000, 300_000, 2000]
        assert [j.metadata for j in jobs] == ["{}", None, None]
        assert [j.notes for j in jobs] == [None, None, '{"n":1}']
        assert {j.namespace for j in jobs} == {"ns"}
        assert jobs[1].scheduled_at >= before + 10_000
        assert [q.get_job(j.id).payload_bytes for j in jobs] == [b"1", b"2", b"3"]

    def test_bad_delays_are_ignored_and_large_ones_saturate(self, queue):
        before = now_ms()
        jobs = queue.enqueue_batch(["a", "b", "c"], [b"", b"", b""],
                                   delay_seconds_list=[-1.0, float("nan"), 1e300])
        assert before <= jobs[0].scheduled_at <= now_ms()
        assert before <= jobs[1].scheduled_at <= now_ms()
        assert jobs[2].scheduled_at == I64_MAX

    def test_empty_batch(self, queue):
        assert queue.enqueue_batch([], []) == []

    def test_length_mismatch(self, queue):
        with pytest.raises(ValueError) as e:
            queue.enqueue_batch(["a", "b"], [b""])
        assert str(e.value) == "task_names and payloads must have the same length"

    def test_timeout_overflow_writes_nothing(self, queue):
        with pytest.raises(ValueError, match="timeout too large, would overflow"):
            queue.enqueue_batch(["a", "b"], [b"", b""], timeouts=[1, 9223372036854776])
        assert queue.stats()["pending"] == 0

    @pytest.mark.parametrize("kwargs,name", [
        ({"task_names": "ab"}, "task_names"),
        ({"payloads": ["x"]}, "payloads"),
        ({"queues": "q"}, "queues"),
        ({"queues": [None]}, "queues"),
        ({"priorities": [1.5]}, "priorities"),
    ])
    def test_type_errors(self, queue, kwargs, name):
        args = {"task_names": ["a"], "payloads": [b""]} | kwargs
        with pytest.raises(TypeError) as e:
            queue.enqueue_batch(**args)
        assert f"while processing '{name}'" in e.value.__notes__

    def test_unique_keys_are_honoured(self, queue):
        held = queue.enqueue("t", b"held", unique_key="u1")
        jobs = queue.enqueue_batch(["t", "t", "t", "t"], [b"a", b"b", b"c", b"d"],
                                   unique_keys=["u1", "u2", "u2", None])
        assert jobs[0].id == held.id
        assert jobs[2].id == jobs[1].id
        assert jobs[3].unique_key is None
        assert queue.stats()["pending"] == 3

    def test_many_jobs_get_distinct_ids(self, queue):
        jobs = queue.enqueue_batch(["a"] * 100, [b""] * 100)
        assert len({j.id for j in jobs}) == 100
        assert queue.stats()["pending"] == 100


def _psql(url, text):
    return subprocess.run(["psql", url, "-XAtqc", text], check=True, capture_output=True, text=True,
                          timeout=60).stdout.strip()


@pytest.fixture(scope="module")
def counting_postgres():
    """A PostgreSQL server of the test's own that counts every statement it
    runs (pg_stat_statements, transaction control included)."""
    try:
        pg = PrivatePostgres(settings={"shared_preload_libraries": "'pg_stat_statements'"})
    except AssertionError as e:
        if "pg_stat_statements" in str(e):
            pytest.skip(f"PostgreSQL has no pg_stat_statements here: {e}")
        raise
    with pg:
        _psql(pg.url, "CREATE EXTENSION pg_stat_statements")
        yield pg


def test_a_unique_batch_costs_the_statements_of_a_plain_one(counting_postgres):
    url = counting_postgres.url
    q = k.PyQueue(backend="postgres", db_url=url, schema="counted")
    q.enqueue_batch(["t"], [b""], unique_keys=["warm"])  # the connection and its schema, before the counts

    def statements(*args, **kwargs):
        _psql(url, "SELECT pg_stat_statements_reset()")
        jobs = q.enqueue_batch(*args, **kwargs)
        ran = _psql(url, "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
                         "WHERE query NOT LIKE '%pg_stat_statements%'")
        return int(ran), jobs

    n = 400
    names, payloads = ["t"] * n, [b""] * n
    keys = [f"k{i}" for i in range(n)]
    plain, _ = statements(names, payloads)
    fresh, stored = statements(names, payloads, unique_keys=keys)
    held, holders = statements(names, payloads, unique_keys=keys)
    repeated, answered = statements(names, payloads, unique_keys=[f"r{i // 2}" for i in range(n)])
    assert len({j.id for j in stored}) == n
    assert [j.id for j in holders] == [j.id for j in stored]
    assert all(answered[i].id == answered[i + 1].id for i in range(0, n, 2))
    # Beside the plain batch's statements, one read of the holders of all
    # keys; with every key held, that read alone inside its transaction.
    assert plain > 2
    assert fresh <= plain + 1, (plain, fresh)
    assert repeated <= plain + 1, (plain, repeated)
    assert held <= 3, held
