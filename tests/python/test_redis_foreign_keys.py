"""A Redis server shared with another program may hold a key of another type
where a new job's document or indexes go (a string where the jobs of a task
are listed, say). Every way of writing a new job then writes none of it,
and the error names the key: a job half written would be counted by
`stats_by_queue`, missed by `list_jobs` and still run by a worker. The same
holds for a periodic schedule: neither its document nor the set of due
schedules is written over or written half."""

import json
import logging
import uuid

import pytest

import kestal._kestal as k
import redis_client
from worker_support import ThreadWorker, wait_for

P = "kestal:"
QUEUE, TASK, TOPIC = "q", "t", "orders"

# Where a key of another type is left, and a command that leaves one there
# (each puts a type other than the one the store writes at that key).
COMMON_KEYS = [
    (f"{P}jobs:by_task:{TASK}", "SET"),
    (f"{P}queue:{QUEUE}:pending", "SET"),
    (f"{P}jobs:by_queue:{QUEUE}", "HSET"),
    (f"{P}jobs:all", "SADD"),
    (f"{P}jobs:status:0", "RPUSH"),
]
FOREIGN = {"SET": ["x"], "HSET": ["f", "x"], "SADD": ["x"], "RPUSH": ["x"], "ZADD": ["1", "x"]}


def snapshot(url):
    """Every key of the database with its type and content."""
    out = {}
    with redis_client.Client(url) as c:
        for key in c.command("KEYS", "*"):
            kind = c.command("TYPE", key)
            if kind == b"string":
                value = c.command("GET", key)
            elif kind == b"set":
                value = sorted(c.command("SMEMBERS", key))
            elif kind == b"zset":
                value = c.command("ZRANGE", key, "0", "-1", "WITHSCORES")
            elif kind == b"hash":
                value = sorted(c.command("HGETALL", key))
            else:
                value = c.command("LRANGE", key, "0", "-1")
            out[key] = (kind, value)
    return out


def subscribe(q, count):
    for i in range(count):
        q.register_subscription(TOPIC, f"s{i}", TASK, queue=QUEUE)


def unique_pointer(key, subscription):
    return f"{P}jobs:unique:-:{key}::{len(TOPIC)}:{len(subscription)}:{TOPIC}{subscription}"


def dead_letter(url):
    """A dead-letter entry of the task on the queue, as a last failure leaves it."""
    entry_id = str(uuid.uuid4())
    entry = {"id": entry_id, "original_job_id": str(uuid.uuid4()), "queue": QUEUE, "task_name": TASK,
             "payload": list(b"p"), "error": "boom", "retry_count": 3, "failed_at": 1000, "metadata": None,
             "notes": None, "priority": 0, "max_retries": 3, "timeout_ms": 60000, "result_ttl_ms": None,
             "namespace": None, "dlq_retry_count": 0, "shed": False, "origin_job_id": None, "job_metadata": None}
    redis_client.run(url, "SET", f"{P}dlq:{entry_id}", json.dumps(entry, separators=(",", ":")))
    redis_client.run(url, "ZADD", f"{P}dlq:all", "1000", entry_id)
    return entry_id


# Each way of writing a new job: (set-up before the key is broken, answering
# what the write needs; the write; keys only this way writes).
def _plain(q, url):
    return None


def _with_dependency(q, url):
    return q.enqueue(TASK, b"dep", queue="other", priority=1).id


def _replayed(q, url):
    return q.enqueue(TASK, b"original", queue=QUEUE).id


WAYS = {
    "enqueue": (_plain, lambda q, ctx: q.enqueue(TASK, b"x", queue=QUEUE), []),
    "enqueue with an expiry": (_plain, lambda q, ctx: q.enqueue(TASK, b"x", queue=QUEUE, expires=60),
                               [(f"{P}jobs:expiry", "SET")]),
    "enqueue with a dependency": (_with_dependency,
                                  lambda q, dep: q.enqueue(TASK, b"x", queue=QUEUE, depends_on=[dep]),
                                  []),
    "unique enqueue": (_plain, lambda q, ctx: q.enqueue(TASK, b"x", queue=QUEUE, unique_key="u"),
                       [(f"{P}jobs:unique:-:u", "SADD")]),
    "debounced enqueue": (_plain, lambda q, ctx: q.enqueue(TASK, b"x", queue=QUEUE, debounce_key="d",
                                                           debounce_window_ms=1000, debounce_max_wait_ms=2000),
                          [(f"{P}jobs:debounce:-:d", "SET")]),
    "debounced enqueue under a cap": (_plain, lambda q, ctx: q.enqueue(TASK, b"x", queue=QUEUE, debounce_key="d",
                                                                       debounce_window_ms=1000,
                                                                       debounce_max_wait_ms=2000,
                                                                       debounce_max_pending=10), []),
    "publish to one subscription": (lambda q, url: subscribe(q, 1), lambda q, ctx: q.publish(TOPIC, b"x"),
                                    [(f"{P}sub:pending:{len(TOPIC)}:{TOPIC}:s0", "SET")]),
    "publish with an idempotency key to three subscriptions": (
        lambda q, url: subscribe(q, 3), lambda q, ctx: q.publish(TOPIC, b"x", idempotency_key="k"),
        [(f"{P}sub:pending:{len(TOPIC)}:{TOPIC}:s2", "SET"), (unique_pointer("k", "s1"), "SADD")]),
    "replay of a job": (_replayed, lambda q, job_id: q.replay_job(job_id), []),
    "retry of a dead letter": (lambda q, url: dead_letter(url), lambda q, entry: q.retry_dead(entry),
                               [(f"{P}dlq:all", "SET")]),
}


def foreign_key_problem(url, set_up, write, key, command):
    """Sets up a store, leaves a key of another type at `key` (by `command`),
    and writes: None when the write failed naming the key and changed no key;
    otherwise its error and the keys it changed."""
    redis_client.run(url, "FLUSHDB")
    q = k.PyQueue(backend="redis", db_url=url)
    ctx = set_up(q, url)
    redis_client.run(url, "DEL", key)
    redis_client.run(url, command, key, *FOREIGN[command])
    before = snapshot(url)
    try:
        write(q, ctx)
        error = None
    except RuntimeError as e:
        error = str(e)
    after = snapshot(url)
    changed = {name: after.get(name) for name in set(before) | set(after) if before.get(name) != after.get(name)}
    if error is None or key not in error or changed:
        return error, changed
    return None


@pytest.mark.parametrize("way", list(WAYS))
def test_a_new_job_meeting_a_key_of_another_type_leaves_nothing_and_names_the_key(redis_url, way):
    set_up, write, own_keys = WAYS[way]
    problems = {}
    for key, command in COMMON_KEYS + own_keys:
        if problem := foreign_key_problem(redis_url, set_up, write, key, command):
            problems[key] = problem
    assert problems == {}


SCHEDULE = "nightly"
SCHEDULE_DOC, DUE = f"{P}periodic:{len(SCHEDULE)}:{SCHEDULE}", f"{P}periodic:due"
# The commands that leave a key of another type where a schedule's document
# (a string) and the set of due schedules (a sorted set) go.
FOREIGN_AT = {SCHEDULE_DOC: ["HSET", "SADD", "RPUSH", "ZADD"], DUE: ["SET", "HSET", "SADD", "RPUSH"]}


def _register(q, url=None):
    q.register_periodic(SCHEDULE, TASK, "0 0 * * * *", queue=QUEUE)


def _paused(q, url):
    _register(q)
    q.pause_periodic(SCHEDULE)


# Each way of writing a schedule: (set-up, the write, the keys it writes).
# A pause or a resume reads the document first: a foreign one is refused
# there, by name, before anything is written.
SCHEDULE_WAYS = {
    "registration": (lambda q, url: None, lambda q, ctx: _register(q), [SCHEDULE_DOC, DUE]),
    "pause": (_register, lambda q, ctx: q.pause_periodic(SCHEDULE), [SCHEDULE_DOC, DUE]),
    "resume": (_paused, lambda q, ctx: q.resume_periodic(SCHEDULE), [SCHEDULE_DOC, DUE]),
    "deletion": (_register, lambda q, ctx: q.delete_periodic(SCHEDULE), [SCHEDULE_DOC, DUE]),
}


@pytest.mark.parametrize("way", list(SCHEDULE_WAYS))
def test_a_schedule_meeting_a_key_of_another_type_leaves_nothing_and_names_the_key(redis_url, way):
    set_up, write, keys = SCHEDULE_WAYS[way]
    problems = {}
    for key in keys:
        for command in FOREIGN_AT[key]:
            if problem := foreign_key_problem(redis_url, set_up, write, key, command):
                problems[key, command] = problem
    assert problems == {}


# Where the scheduler's periodic pass meets a key of another type, and
# whether a schedule whose document is readable still runs beside it.
PASS_PLANTS = {"a schedule's document": (SCHEDULE_DOC, True), "the set of due schedules": (DUE, False)}
HEALTHY = "healthy"


@pytest.mark.parametrize("planted", list(PASS_PLANTS))
def test_the_periodic_pass_names_a_key_of_another_type_once_and_leaves_it(redis_url, planted, caplog):
    """The pass writes nothing over the key, keeps serving the schedules it
    can read, and logs the key and what it holds once, not on every pass."""
    from kestal.app import Queue

    key, others_run = PASS_PLANTS[planted]
    redis_client.run(redis_url, "FLUSHDB")
    # The retention sweep runs on the passes of the periodic check, and its
    # report's time stamp shows each one.
    app = Queue(native=k.PyQueue(backend="redis", db_url=redis_url, workers=2, scheduler_poll_interval_ms=5,
                                 scheduler_cleanup_interval=60))
    app.task(name=TASK)(lambda: None)
    app.task(name="filler")(lambda: None)
    for name in (SCHEDULE, HEALTHY):
        app.native.register_periodic(name, TASK, "* * * * * *", queue="default")
    redis_client.run(redis_url, "DEL", key)
    redis_client.run(redis_url, "HSET", key, "f", "x")
    before = snapshot(redis_url)[key.encode()]
    reports = set()

    def runs():
        return {j.unique_key.split(":")[1] for status in ("pending", "running", "complete")
                for j in app.native.list_jobs(status=status, task_name=TASK, limit=100)}

    def passes():
        # Work keeps the scheduler's loop at its shortest wait.
        app.native.enqueue("filler", b"")
        if report := app.native.effective_retention():
            reports.add(json.loads(report)["reported_at"])
        return len(reports) >= 4 and (not others_run or HEALTHY in runs())

    with caplog.at_level(logging.ERROR):
        with ThreadWorker(app):
            assert wait_for(passes, 45), f"{len(reports)} passes, runs of {runs()}"
    named = [r.getMessage() for r in caplog.records if key in r.getMessage()]
    assert named == [f'periodic check error: redis error: key "{key}" holds a hash where the periodic schedules '
                     f'go; nothing was stored']
    assert snapshot(redis_url)[key.encode()] == before
    assert runs() == ({HEALTHY} if others_run else set())
