"""Named locks between queue handles, and the worker and breaker views."""
import time

import pytest

import kestal._kestal as k

LOCK_KEYS = ["lock_name", "owner_id", "acquired_at", "expires_at"]
WORKER_KEYS = ["worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
               "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint"]
BREAKER_KEYS = ["task_name", "state", "failure_count", "last_failure_at", "opened_at", "threshold", "window_ms",
                "cooldown_ms"]


def now_ms():
    return int(time.time() * 1000)


@pytest.fixture
def two(make_queue):
    """Two handles on one store, as two processes would hold them."""
    return make_queue(), make_queue(namespace="elsewhere")


@pytest.mark.on_redis
class TestLocks:
    def test_acquire_is_exclusive_even_for_the_holder(self, two):
        a, b = two
        assert a.acquire_lock("job-lock", "alice") is True
        assert a.acquire_lock("job-lock", "alice") is False
        assert b.acquire_lock("job-lock", "bob") is False
        assert b.get_lock_info("job-lock")["owner_id"] == "alice"

    def test_info(self, two):
        a, b = two
        assert a.get_lock_info("free") is None
        before = now_ms()
        a.acquire_lock(lock_name="held", owner_id="alice", ttl_ms=60_000)
        info = b.get_lock_info("held")
        assert list(info) == LOCK_KEYS
        assert info["lock_name"] == "held"
        assert before <= info["acquired_at"] <= now_ms()
        assert info["expires_at"] - info["acquired_at"] == 60_000

    def test_an_expired_lock_goes_to_the_next_owner(self, two):
        a, b = two
        assert a.acquire_lock("short", "alice", ttl_ms=50) is True
        deadline = time.time() + 10
        while not b.acquire_lock("short", "bob", ttl_ms=60_000):
            assert time.time() < deadline
            time.sleep(0.02)
        assert a.get_lock_info("short")["owner_id"] == "bob"
        assert a.release_lock("short", "alice") is False

    def test_extend_only_by_the_owner(self, two):
        a, b = two
        assert a.extend_lock("never", "alice") is False
        a.acquire_lock("l", "alice", ttl_ms=1_000)
        expires = a.get_lock_info("l")["expires_at"]
        assert b.extend_lock("l", "bob", ttl_ms=600_000) is False
        assert a.get_lock_info("l")["expires_at"] == expires
        before = now_ms()
        assert b.extend_lock("l", "alice", ttl_ms=600_000) is True
        assert before + 600_000 <= a.get_lock_info("l")["expires_at"] <= now_ms() + 600_000
        assert a.get_lock_info("l")["owner_id"] == "alice"

    def test_release_only_by_the_owner(self, two):
        a, b = two
        a.acquire_lock("l", "alice")
        assert b.release_lock("l", "bob") is False
        assert a.get_lock_info("l")["owner_id"] == "alice"
        assert b.release_lock("l", "alice") is True
        assert a.get_lock_info("l") is None
        assert a.release_lock("l", "alice") is False
        assert b.acquire_lock("l", "bob") is True

    @pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
    @pytest.mark.parametrize("ttl", [0, -5, -(2**63)])
    def test_ttl_must_be_positive(self, two, method, ttl):
        a, _ = two
        with pytest.raises(ValueError, match="^ttl_ms must be positive$"):
            getattr(a, method)("l", "alice", ttl)
        assert a.get_lock_info("l") is None

    @pytest.mark.parametrize("call, arg, error", [
        (lambda q: q.acquire_lock(1, "o"), "lock_name", TypeError),
        (lambda q: q.acquire_lock("l", None), "owner_id", TypeError),
        (lambda q: q.extend_lock("l", "o", ttl_ms=2**63), "ttl_ms", OverflowError),
        (lambda q: q.extend_lock("l", "o", ttl_ms=1.0), "ttl_ms", TypeError),
        (lambda q: q.release_lock("l", b"o"), "owner_id", TypeError),
        (lambda q: q.get_lock_info(None), "lock_name", TypeError),
    ])
    def test_argument_types(self, two, call, arg, error):
        with pytest.raises(error) as e:
            call(two[0])
        assert f"while processing '{arg}'" in e.value.__notes__


class TestWorkers:
    @pytest.mark.on_redis
    def test_empty(self, queue):
        assert queue.list_workers() == []

    def test_rows_as_stored(self, make_queue):
        queue = make_queue()
        make_queue.sql("INSERT INTO workers (worker_id, last_heartbeat, queues, status) "
                       "VALUES ('w-bare', 1000, 'default', 'active')")
        make_queue.sql("INSERT INTO workers (worker_id, last_heartbeat, queues, status, tags, resources,"
                       " resource_health, threads, started_at, hostname, pid, pool_type, sdk, sdk_version,"
                       " registry_fingerprint) VALUES ('w-full', 2000, 'a,b', 'draining', '[\"gpu\"]', '{}',"
                       " '{\"db\":\"ok\"}', 8, 1500, 'host', 4242, 'prefork', 'python', '2.0.0', 'fp')")
        workers = {w["worker_id"]: w for w in queue.list_workers()}
        assert list(workers["w-bare"]) == WORKER_KEYS
        assert workers["w-bare"] == {
            "worker_id": "w-bare", "last_heartbeat": 1000, "queues": "default", "status": "active", "tags": None,
            "resources": None, "resource_health": None, "threads": 0, "started_at": None, "hostname": None,
            "pid": None, "pool_type": None, "sdk": None, "sdk_version": None, "registry_fingerprint": None}
        assert workers["w-full"] == {
            "worker_id": "w-full", "last_heartbeat": 2000, "queues": "a,b", "status": "draining",
            "tags": '["gpu"]', "resources": "{}", "resource_health": '{"db":"ok"}', "threads": 8,
            "started_at": 1500, "hostname": "host", "pid": 4242, "pool_type": "prefork", "sdk": "python",
            "sdk_version": "2.0.0", "registry_fingerprint": "fp"}


class TestCircuitBreakers:
    @pytest.mark.parametrize("code, name", [(0, "closed"), (1, "open"), (2, "half_open"), (7, "closed")])
    def test_state_names(self, make_queue, code, name):
        queue = make_queue()
        make_queue.sql("INSERT INTO circuit_breakers (task_name, state, failure_count, last_failure_at, opened_at,"
                       f" threshold, window_ms, cooldown_ms) VALUES ('t', {code}, 3, 900, NULL, 5, 60000, 300000)")
        [breaker] = queue.list_circuit_breakers()
        assert list(breaker) == BREAKER_KEYS
        assert breaker == {"task_name": "t", "state": name, "failure_count": 3, "last_failure_at": 900,
                           "opened_at": None, "threshold": 5, "window_ms": 60000, "cooldown_ms": 300000}

    @pytest.mark.on_redis
    def test_empty(self, queue):
        assert queue.list_circuit_breakers() == []


@pytest.mark.on_redis
@pytest.mark.parametrize("method", ["list_workers", "list_circuit_breakers"])
def test_views_take_no_arguments(queue, method):
    with pytest.raises(TypeError):
        getattr(queue, method)(1)


@pytest.mark.parametrize("method, signature", [
    ("acquire_lock", "($self, lock_name, owner_id, ttl_ms=30000)"),
    ("extend_lock", "($self, lock_name, owner_id, ttl_ms=30000)"),
    ("release_lock", "($self, lock_name, owner_id)"),
    ("get_lock_info", "($self, lock_name)"),
    ("list_workers", "($self)"),
    ("list_circuit_breakers", "($self)"),
    ("dead_letters", "($self, limit=10, offset=0)"),
    ("dead_letters_after", "($self, limit=10, after=None)"),
    ("purge_dead", "($self, older_than_seconds)"),
    ("replay_job", "($self, job_id)"),
    ("get_metrics", "($self, task_name=None, since_seconds=3600)"),
    ("query_task_logs", "($self, task_name=None, level=None, since_seconds=3600, limit=100)"),
    ("write_task_log", "($self, job_id, task_name, level, message, extra=None)"),
    ("purge_completed", "($self, older_than_seconds)"),
    ("archive_old_jobs", "($self, older_than_seconds)"),
])
def test_text_signatures(method, signature):
    assert getattr(k.PyQueue, method).__text_signature__ == signature
