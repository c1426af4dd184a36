"""Which rows the bulk methods of a namespaced PyQueue reach: two namespaces
side by side, the method called on a queue of namespace "a", and the rows of
namespace "b" checked afterwards. The bulk cancellations and purges act on
every namespace of the store; the dead-letter methods that take an entry
see only the queue's own namespace."""
import json
import time
import uuid

import pytest

import redis_rows

COMPLETE = 2
EVERY, OWN = "every namespace", "own namespace"


def now_ms():
    return int(time.time() * 1000)


def add_dead(make_queue, ns, task="t"):
    """A dead-letter entry of namespace `ns`, as the scheduler writes one."""
    entry_id = str(uuid.uuid4())
    failed_at = now_ms() - 60_000
    if make_queue.backend == "redis":
        entry = {"id": entry_id, "original_job_id": str(uuid.uuid4()), "queue": "q", "task_name": task,
                 "payload": list(b"p"), "error": "boom", "retry_count": 3, "failed_at": failed_at,
                 "metadata": None, "notes": None, "priority": 0, "max_retries": 3, "timeout_ms": 60000,
                 "result_ttl_ms": None, "namespace": ns, "dlq_retry_count": 0, "shed": False,
                 "origin_job_id": None, "job_metadata": None}
        make_queue.redis("SET", f"kestal:dlq:{entry_id}", json.dumps(entry, separators=(",", ":")))
        make_queue.redis("ZADD", "kestal:dlq:all", str(failed_at), entry_id)
        return entry_id
    blob = "X'70'" if make_queue.backend == "sqlite" else "decode('70', 'hex')"
    make_queue.sql(
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at,"
        f" namespace, priority, max_retries, timeout_ms) VALUES ('{entry_id}', '{uuid.uuid4()}', 'q', '{task}',"
        f" {blob}, 'boom', 3, {failed_at}, '{ns}', 0, 3, 60000)")
    return entry_id


def finish(make_queue, job_id):
    """Marks a live job Complete an hour ago, as result handling would leave it."""
    completed_at = now_ms() - 3_600_000
    if make_queue.backend == "redis":
        redis_rows.move_live(make_queue, job_id, COMPLETE, completed_at=completed_at)
        return
    make_queue.sql(f"UPDATE jobs SET status = {COMPLETE}, completed_at = {completed_at} WHERE id = '{job_id}'")


class Store:
    """The queues of one store, opened before any row is written (opening a
    queue migrates the store, which archives the finished live jobs)."""

    def __init__(self, make_queue):
        self.make_queue = make_queue
        self.by_ns = {ns: make_queue(namespace=ns) for ns in "ab"}
        self.every = make_queue()


def dead_ids(store):
    return {e["id"] for e in store.every.dead_letters(limit=100)}


# Each case: set up one row in namespace "a" and one in "b" (returning their
# ids), call the method on the queue of namespace "a", and read back whether
# each row was reached.
def jobs_of(store):
    return [store.by_ns[ns].enqueue("t", b"", queue="q").id for ns in "ab"]


def cancelled(store, ids):
    return [store.every.get_job(i).status == "cancelled" for i in ids]


def finished_jobs(store):
    ids = jobs_of(store)
    for i in ids:
        finish(store.make_queue, i)
    return ids


def archived(store, ids):
    archived_ids = {j.id for j in store.every.list_archived(limit=100)}
    return [i in archived_ids for i in ids]


def purged(store, ids):
    return [store.every.get_job(i) is None for i in ids]


def archive_first(store):
    ids = finished_jobs(store)
    assert store.every.archive_old_jobs(0) == 2
    return ids


def dead_pair(store):
    return [add_dead(store.make_queue, ns) for ns in "ab"]


def dead_gone(store, ids):
    left = dead_ids(store)
    return [i not in left for i in ids]


def each_dead(method):
    """Calls a per-entry method with each entry in turn; a refusal (another
    namespace's entry) counts as not reached."""
    def call(queue, ids):
        reached = 0
        for i in ids:
            try:
                result = getattr(queue, method)(i)
            except (RuntimeError, ValueError):
                continue
            reached += 1 if result not in (False, None) else 0
        return reached
    return call


CASES = [
    # (method, set-up, call on the queue of namespace "a", read-back, scope)
    ("purge_queue", jobs_of, lambda q, ids: q.purge_queue("q"), cancelled, EVERY),
    ("revoke_task", jobs_of, lambda q, ids: q.revoke_task("t"), cancelled, EVERY),
    ("archive_old_jobs", finished_jobs, lambda q, ids: q.archive_old_jobs(0), archived, EVERY),
    ("purge_completed", archive_first, lambda q, ids: q.purge_completed(0), purged, EVERY),
    ("purge_dead", dead_pair, lambda q, ids: q.purge_dead(0), dead_gone, EVERY),
    ("purge_dead_by_task", dead_pair, lambda q, ids: q.purge_dead_by_task("t"), dead_gone, EVERY),
    ("delete_dead", dead_pair, each_dead("delete_dead"), dead_gone, OWN),
    ("retry_dead", dead_pair, each_dead("retry_dead"), dead_gone, OWN),
]


@pytest.mark.on_redis
@pytest.mark.parametrize("method, setup, call, reached, scope", CASES, ids=[c[0] for c in CASES])
def test_bulk_method_scope(make_queue, method, setup, call, reached, scope):
    store = Store(make_queue)
    ids = setup(store)
    count = call(store.by_ns["a"], ids)
    expected = [True, scope == EVERY]
    assert reached(store, ids) == expected
    assert count == sum(expected)
