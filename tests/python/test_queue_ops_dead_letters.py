"""Dead letters, replays and the operator's requeue on a PyQueue."""
import json
import logging
import time
import uuid

import pytest

import kestal._kestal as k

UNKNOWN = "00000000-0000-7000-8000-000000000000"
DEAD_KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
             "dlq_retry_count"]
REPLAY_KEYS = ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error", "replay_error"]


def now_ms():
    return int(time.time() * 1000)


@pytest.fixture
def add_dead(make_queue):
    """Writes a dead-letter entry as the scheduler would after a last failure;
    returns its id."""
    blob = "X'7061796c6f6164'" if make_queue.backend == "sqlite" else "decode('7061796c6f6164', 'hex')"

    def add(task="t", failed_at=None, ns=None, error="boom", metadata=None, queue="default", dlq_retry_count=0,
            entry_id=None):
        entry_id = entry_id or str(uuid.uuid4())
        failed_at = now_ms() - 1000 if failed_at is None else failed_at
        if make_queue.backend == "redis":
            entry = {"id": entry_id, "original_job_id": str(uuid.uuid4()), "queue": queue, "task_name": task,
                     "payload": list(b"payload"), "error": error, "retry_count": 3, "failed_at": failed_at,
                     "metadata": metadata, "notes": None, "priority": 7, "max_retries": 3, "timeout_ms": 60000,
                     "result_ttl_ms": None, "namespace": ns, "dlq_retry_count": dlq_retry_count, "shed": False,
                     "origin_job_id": None, "job_metadata": None}
            make_queue.redis("SET", f"kestal:dlq:{entry_id}", json.dumps(entry, separators=(",", ":")))
            make_queue.redis("ZADD", "kestal:dlq:all", str(failed_at), entry_id)
            return entry_id

        def lit(v):
            return "NULL" if v is None else "'" + str(v).replace("'", "''") + "'"

        make_queue.sql(
            "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at,"
            " metadata, namespace, priority, max_retries, timeout_ms, dlq_retry_count) VALUES ("
            f"{lit(entry_id)}, {lit(uuid.uuid4())}, {lit(queue)}, {lit(task)}, {blob}, {lit(error)}, 3, {failed_at},"
            f" {lit(metadata)}, {lit(ns)}, 7, 3, 60000, {dlq_retry_count})")
        return entry_id
    return add


@pytest.mark.on_redis
class TestListings:
    def test_dict_shape_and_newest_first(self, queue, add_dead):
        old = add_dead(failed_at=1_000, metadata='{"a":1}', dlq_retry_count=2)
        new = add_dead(failed_at=2_000, error=None)
        entries = queue.dead_letters()
        assert [e["id"] for e in entries] == [new, old]
        assert list(entries[1]) == DEAD_KEYS
        assert entries[1]["metadata"] == '{"a":1}'
        assert entries[1]["dlq_retry_count"] == 2
        assert entries[1]["retry_count"] == 3
        assert entries[1]["failed_at"] == 1_000
        assert entries[0]["error"] is None

    @pytest.mark.parametrize("limit, offset, expected", [(10, 0, 3), (2, 0, 2), (0, 0, 0), (10, 2, 1), (10, 3, 0)])
    def test_pages(self, queue, add_dead, limit, offset, expected):
        for i in range(3):
            add_dead(failed_at=1000 + i)
        assert len(queue.dead_letters(limit, offset)) == expected
        assert len(queue.dead_letters_by_task("t", limit=limit, offset=offset)) == expected

    def test_by_task(self, queue, add_dead):
        a = add_dead(task="a")
        add_dead(task="b")
        assert [e["id"] for e in queue.dead_letters_by_task("a")] == [a]
        assert queue.dead_letters_by_task("none") == []

    @pytest.mark.parametrize("call", [
        lambda q: q.dead_letters(-1),
        lambda q: q.dead_letters(offset=-1),
        lambda q: q.dead_letters_by_task("t", -1),
        lambda q: q.dead_letters_by_task("t", 10, -1),
    ])
    def test_negative_page_refused(self, queue, call):
        with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
            call(queue)

    @pytest.mark.parametrize("total, pages", [(25, [10, 10, 5]), (20, [10, 10, 0])])
    def test_keyset_pages(self, queue, add_dead, total, pages):
        ids = [add_dead(failed_at=10_000 + i) for i in range(total)]
        seen, sizes, after = [], [], None
        for _ in pages:
            entries, after = queue.dead_letters_after(10, after)
            sizes.append(len(entries))
            seen += [e["id"] for e in entries]
            if entries and len(entries) == 10:
                assert after == f"{entries[-1]['failed_at']}:{entries[-1]['id']}"
        assert sizes == pages
        assert after is None
        assert seen == list(reversed(ids))

    def test_keyset_limit_zero_and_checks(self, queue, add_dead):
        add_dead()
        assert queue.dead_letters_after(0) == ([], None)
        with pytest.raises(ValueError, match="^limit must be non-negative$"):
            queue.dead_letters_after(-1, "garbage")
        with pytest.raises(ValueError, match="^invalid cursor: "):
            queue.dead_letters_after(10, "garbage")


@pytest.mark.on_redis
class TestRemoval:
    def test_retry_dead_enqueues_and_removes_once(self, queue, add_dead):
        entry = add_dead(task="again", dlq_retry_count=1)
        new_id = queue.retry_dead(entry)
        job = queue.get_job(new_id)
        assert (job.status, job.task_name) == ("pending", "again")
        meta = json.loads(job.metadata)
        assert meta["__dlq_retry_count"] == 2
        assert "__origin_job_id" in meta
        assert queue.dead_letters() == []
        with pytest.raises(RuntimeError, match=f"job not found: {entry}"):
            queue.retry_dead(entry)

    def test_delete_dead(self, queue, add_dead):
        entry = add_dead()
        assert queue.delete_dead(UNKNOWN) is False
        assert queue.delete_dead(dead_id=entry) is True
        assert queue.delete_dead(entry) is False

    def test_purge_dead_by_task_spans_namespaces(self, make_queue, add_dead):
        queue = make_queue(namespace="a")
        add_dead(task="x", ns="a")
        add_dead(task="x", ns="b")
        keep = add_dead(task="y", ns="a")
        assert queue.purge_dead_by_task("x") == 2
        assert queue.purge_dead_by_task("x") == 0
        assert [e["id"] for e in queue.dead_letters()] == [keep]

    @pytest.mark.parametrize("older_than, survivors", [(0, 0), (600, 1), (10**12, 2)])
    def test_purge_dead_by_age(self, queue, add_dead, older_than, survivors):
        add_dead(failed_at=now_ms() - 3_600_000)
        add_dead(failed_at=now_ms() - 1_000)
        deleted = queue.purge_dead(older_than)
        assert deleted == 2 - survivors
        assert len(queue.dead_letters()) == survivors

    @pytest.mark.parametrize("older_than, deleted", [(2**63 - 1, 0), (0, 0), (-60, 1), (-(2**63), 1)])
    def test_purge_dead_age_moves_the_cutoff_either_way(self, queue, add_dead, older_than, deleted):
        # An entry stamped a minute ahead (another host's clock): only a
        # negative age, which puts the cutoff in the future, reaches it.
        add_dead(failed_at=now_ms() + 60_000)
        assert queue.purge_dead(older_than) == deleted
        assert len(queue.dead_letters()) == 1 - deleted

    def test_purge_dead_argument(self, queue):
        with pytest.raises(OverflowError) as e:
            queue.purge_dead(2**63)
        assert "while processing 'older_than_seconds'" in e.value.__notes__
        with pytest.raises(TypeError):
            queue.purge_dead()


@pytest.mark.on_redis
class TestNamespaces:
    def test_namespaced_queue_sees_only_its_entries(self, make_queue, add_dead):
        a = make_queue(namespace="a")
        mine = add_dead(ns="a", failed_at=2000)
        theirs = add_dead(ns="b", failed_at=1000)
        assert [e["id"] for e in a.dead_letters()] == [mine]
        assert [e["id"] for e in a.dead_letters_after()[0]] == [mine]
        assert [e["id"] for e in a.dead_letters_by_task("t")] == [mine]
        with pytest.raises(RuntimeError, match=f"^job not found: {theirs}$"):
            a.retry_dead(theirs)
        assert a.delete_dead(theirs) is False
        # A queue without a namespace sees every namespace.
        assert {e["id"] for e in make_queue().dead_letters()} == {mine, theirs}


class TestRequeue:
    @pytest.mark.on_redis
    def test_running_job_goes_back_to_pending(self, queue, set_running):
        job = queue.enqueue("t", b"", delay_seconds=3600)
        set_running(job.id)
        before = now_ms()
        assert queue.requeue_job(job.id) is True
        again = queue.get_job(job.id)
        assert again.status == "pending"
        assert again.started_at is None
        assert before <= again.scheduled_at <= now_ms()

    @pytest.mark.on_redis
    def test_other_jobs_are_not_requeued(self, queue):
        pending = queue.enqueue("t", b"")
        done = queue.enqueue("t", b"")
        queue.cancel_job(done.id)
        assert queue.requeue_job(pending.id) is False
        assert queue.requeue_job(done.id) is False
        assert queue.requeue_job(UNKNOWN) is False
        assert queue.get_job(done.id).status == "cancelled"


class TestReplay:
    @pytest.mark.on_redis
    def test_replay_copies_the_work_and_records_history(self, queue):
        original = queue.enqueue("work", b"\x00payload", priority=4, max_retries=7, timeout=12,
                                 metadata='{"keep":"no"}', delay_seconds=3600)
        queue.cancel_job(original.id)
        before = now_ms()
        new_id = queue.replay_job(original.id)
        assert new_id != original.id
        job = queue.get_job(new_id)
        assert job.status == "pending"
        assert (job.queue, job.task_name, job.payload_bytes, job.priority, job.max_retries, job.timeout_ms) == (
            original.queue, "work", b"\x00payload", 4, 7, 12_000)
        assert json.loads(job.metadata) == {"replayed_from": original.id}
        assert before <= job.scheduled_at <= now_ms()
        assert queue.get_job(original.id).status == "cancelled"
        [record] = queue.get_replay_history(original.id)
        assert list(record) == REPLAY_KEYS
        assert record["original_job_id"] == original.id
        assert record["replay_job_id"] == new_id
        assert record["original_error"] == queue.get_job(original.id).error
        assert record["replay_error"] is None
        assert queue.get_replay_history(new_id) == []

    @pytest.mark.on_redis
    def test_replay_of_a_missing_job(self, queue):
        with pytest.raises(ValueError, match=f"^Job not found: {UNKNOWN}$"):
            queue.replay_job(UNKNOWN)

    @pytest.mark.on_redis
    def test_replay_lookup_is_namespaced(self, make_queue):
        job = make_queue(namespace="b").enqueue("t", b"")
        with pytest.raises(ValueError, match="^Job not found: "):
            make_queue(namespace="a").replay_job(job.id)
        new_id = make_queue().replay_job(job.id)
        # The replay keeps the original job's namespace, not the caller's.
        assert make_queue(namespace="b").get_job(new_id) is not None

    def test_a_lost_history_record_is_logged(self, make_queue, caplog):
        queue = make_queue()
        job = queue.enqueue("t", b"")
        make_queue.sql("DROP TABLE replay_history")
        k._init_brane_logging()
        with caplog.at_level(logging.WARNING):
            new_id = queue.replay_job(job.id)
            assert queue.get_job(new_id) is not None
            # Waited for, with a bound that a busy machine does not reach.
            deadline = time.time() + 30
            while not any("has no history record" in r.getMessage() for r in caplog.records):
                assert time.time() < deadline, [r.getMessage() for r in caplog.records]
                time.sleep(0.05)
        [record] = [r for r in caplog.records if "has no history record" in r.getMessage()]
        assert record.levelno == logging.WARNING
        assert new_id in record.getMessage() and job.id in record.getMessage()
