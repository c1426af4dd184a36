"""Topics and subscriptions through PyQueue: the publish fan-out (one job per
fanout subscription, one log message per publish), log topics read by cursor
and leased per message by competing consumers, declarations, the ephemeral
subscription reaper, and the exact error texts."""

import json
import math
import threading

import pytest

# Every test here runs on Redis too; the few that need what Redis does not
# serve yet say so.
pytestmark = pytest.mark.on_redis


def age_subscriptions(make_queue, *pairs):
    """Moves the registration of the given (topic, name) subscriptions to the epoch."""
    if make_queue.backend != "redis":
        make_queue.sql("UPDATE topic_subscriptions SET created_at = 0")
        return
    for topic, name in pairs:
        key = f"kestal:sub:{len(topic.encode())}:{topic}:{name}"
        doc = json.loads(make_queue.redis("GET", key))
        doc["created_at"] = 0
        make_queue.redis("SET", key, json.dumps(doc, separators=(",", ":")))


def subscribe(q, topic, name, task=None, **kw):
    q.register_subscription(topic, name, task or f"tasks.{name}", **kw)


def notes_of(job):
    return json.loads(job.notes)


class TestFanout:
    def test_each_active_subscription_gets_one_job(self, queue):
        subscribe(queue, "orders", "billing", queue="money", priority=7)
        subscribe(queue, "orders", "mail", max_retries=9, timeout_ms=1234)
        subscribe(queue, "orders", "audit")
        subscribe(queue, "other", "elsewhere")
        assert queue.set_subscription_active("orders", "audit", False) is True

        jobs = queue.publish("orders", b"payload", metadata='{"m":1}', notes='{"z":1,"topic":"spoofed"}')

        assert [j.task_name for j in jobs] == ["tasks.billing", "tasks.mail"]
        billing, mail = jobs
        assert (billing.queue, billing.priority, billing.max_retries) == ("money", 7, 3)
        assert (mail.queue, mail.max_retries, mail.timeout_ms) == ("default", 9, 1234)
        assert billing.timeout_ms == 300_000
        for j, sub in zip(jobs, ["billing", "mail"]):
            assert j.payload_bytes == b"payload" and j.metadata == '{"m":1}'
            # The publish's own notes object with "topic" and "subscription" set,
            # written with its keys in byte order.
            assert j.notes == json.dumps({"subscription": sub, "topic": "orders", "z": 1}, separators=(",", ":"))
        assert billing.scheduled_at == mail.scheduled_at
        # Every job is stored once, and is counted against its subscription.
        stored = queue.list_jobs(limit=50)
        assert sorted(j.id for j in stored) == sorted(j.id for j in jobs)
        backlog = {(r[0], r[1]): r for r in queue.topic_backlog_stats()}
        assert backlog[("orders", "billing")][6:9] == (1, 0, 0)
        assert backlog[("orders", "mail")][6:9] == (1, 0, 0)
        assert backlog[("orders", "audit")][6:9] == (0, 0, 0)
        assert backlog[("orders", "audit")][4:6] == (False, True)
        assert backlog[("orders", "audit")][9] is None
        assert backlog[("orders", "billing")][9] >= 0

    def test_publish_options_override_subscription_settings(self, queue):
        subscribe(queue, "t", "s", priority=1, max_retries=1, timeout_ms=10)
        (job,) = queue.publish("t", bytearray(b"x"), priority=5, max_retries=6, timeout=7, delay_seconds=-0.0,
                               result_ttl=0)
        assert (job.priority, job.max_retries, job.timeout_ms) == (5, 6, 7000)
        assert job.scheduled_at <= job.created_at + 1

    def test_nothing_subscribed_stores_nothing(self, queue):
        assert queue.publish("nobody", b"x") == []
        assert queue.list_jobs() == []
        subscribe(queue, "nobody", "reader", mode="log")
        assert queue.read_topic_messages("nobody", "reader", 10) == []

    def test_idempotency_key_dedupes_jobs_and_the_log_message(self, queue, make_queue):
        subscribe(queue, "t", "jobs")
        subscribe(queue, "t", "reader", mode="log")
        first = queue.publish("t", b"1", idempotency_key="K")
        again = queue.publish("t", b"1", idempotency_key="K")
        assert [j.id for j in first] == [j.id for j in again]
        assert first[0].unique_key == "K::1:4:tjobs"
        # A retried publish appends no second message.
        assert len(queue.read_topic_messages("t", "reader", 10)) == 1
        other = queue.publish("t", b"2", idempotency_key="L")
        assert other[0].id != first[0].id
        assert len(queue.read_topic_messages("t", "reader", 10)) == 2
        # Without a key every publish is new.
        queue.publish("t", b"3")
        queue.publish("t", b"3")
        assert len(queue.read_topic_messages("t", "reader", 10)) == 4
        assert len(queue.list_jobs(limit=50)) == 4

    def test_unique_key_counts_bytes(self, queue, make_queue):
        subscribe(queue, "tö", "ü")
        (job,) = queue.publish("tö", b"x", idempotency_key="k")
        assert job.unique_key == "k::3:2:töü"


class TestLogTopics:
    def test_one_message_per_publish_whatever_the_log_subscribers(self, queue):
        subscribe(queue, "t", "a", mode="log")
        subscribe(queue, "t", "b", mode="log")
        assert queue.publish("t", b"only logs", notes='{"n":1}') == []
        subscribe(queue, "t", "jobs")
        jobs = queue.publish("t", b"both")
        assert len(jobs) == 1
        for reader in ("a", "b"):
            msgs = queue.read_topic_messages("t", reader, 10)
            assert [m[1] for m in msgs] == [b"only logs", b"both"]
            assert msgs[0][3] == '{"n":1}' and msgs[0][2] is None

    def test_paused_log_subscriber_of_undeclared_topic_appends_nothing(self, queue):
        subscribe(queue, "t", "r", mode="log")
        queue.set_subscription_active("t", "r", False)
        queue.publish("t", b"x")
        queue.set_subscription_active("t", "r", True)
        assert queue.read_topic_messages("t", "r", 10) == []

    def test_cursor_reads_and_monotonic_acks(self, queue):
        subscribe(queue, "t", "r", mode="log")
        subscribe(queue, "t", "fan")
        for i in range(5):
            queue.publish("t", bytes([i]))
        msgs = queue.read_topic_messages("t", "r", 3)
        assert [m[1] for m in msgs] == [b"\x00", b"\x01", b"\x02"]
        assert queue.read_topic_messages("t", "r", 3) == msgs  # reading does not move the cursor
        assert queue.ack_topic_cursor("t", "r", msgs[1][0]) is True
        assert [m[1] for m in queue.read_topic_messages("t", "r", 10)] == [b"\x02", b"\x03", b"\x04"]
        assert queue.ack_topic_cursor("t", "r", msgs[0][0]) is False  # never backwards
        assert queue.ack_topic_cursor("t", "r", msgs[1][0]) is False
        (lag,) = queue.topic_log_stats()
        assert lag[:4] == ("t", "r", msgs[1][0], 3) and lag[4] >= 0
        # Limits below 1 and fanout subscriptions read nothing.
        assert queue.read_topic_messages("t", "r", 0) == []
        assert queue.read_topic_messages("t", "fan", 10) == []
        assert queue.lease_topic_messages("t", "r", 0, 1000) == []
        assert queue.lease_topic_messages("t", "fan", 10, 1000) == []

    def test_leases_ack_and_nack(self, queue):
        subscribe(queue, "t", "w", mode="log")
        subscribe(queue, "t", "other", mode="log")
        for i in range(3):
            queue.publish("t", bytes([i]))
        first = queue.lease_topic_messages("t", "w", 2, 60_000)
        assert [m[1] for m in first] == [b"\x00", b"\x01"]
        (third,) = queue.lease_topic_messages("t", "w", 5, 60_000)
        assert third[1] == b"\x02"
        assert queue.lease_topic_messages("t", "w", 5, 60_000) == []
        # Leases of another subscription are independent.
        assert len(queue.lease_topic_messages("t", "other", 5, 60_000)) == 3

        assert queue.ack_message("t", "w", first[0][0]) is True
        assert queue.ack_message("t", "w", first[0][0]) is False
        assert queue.nack_message("t", "w", first[0][0]) is False
        assert queue.nack_message("t", "w", first[1][0]) is True
        again = queue.lease_topic_messages("t", "w", 5, 60_000)
        assert [m[0] for m in again] == [first[1][0]]
        assert queue.ack_message("t", "w", "no-such-id") is False

    def test_an_ended_lease_redelivers(self, queue):
        subscribe(queue, "t", "w", mode="log")
        queue.publish("t", b"x")
        (m,) = queue.lease_topic_messages("t", "w", 1, 0)
        (again,) = queue.lease_topic_messages("t", "w", 1, 60_000)
        assert again[0] == m[0]

    def test_two_consumers_never_hold_one_message_at_once(self, make_queue):
        producer = make_queue()
        subscribe(producer, "work", "pool", mode="log")
        total = 60
        for i in range(total):
            producer.publish("work", i.to_bytes(2, "big"))
        consumers = [make_queue(), make_queue()]
        taken = [[], []]
        errors = []
        start = threading.Barrier(2)

        def consume(i):
            try:
                start.wait(10)
                while True:
                    got = consumers[i].lease_topic_messages("work", "pool", 3, 600_000)
                    if not got:
                        return
                    taken[i].extend(m[0] for m in got)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=consume, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not errors
        every = taken[0] + taken[1]
        assert len(every) == total and len(set(every)) == total
        # Settling: acked messages are gone for good, nacked ones come back once.
        acked, nacked = every[:10], every[10:12]
        for mid in acked:
            assert consumers[0].ack_message("work", "pool", mid) is True
        for mid in nacked:
            assert consumers[1].nack_message("work", "pool", mid) is True
        back = consumers[0].lease_topic_messages("work", "pool", 100, 600_000)
        assert sorted(m[0] for m in back) == sorted(nacked)
        assert consumers[1].lease_topic_messages("work", "pool", 100, 600_000) == []


class TestDeclaredTopics:
    def test_declared_log_topic_keeps_publishes_without_subscribers(self, queue):
        assert queue.declare_topic("audit", "log", retention_ms=60_000) is None
        assert queue.declare_topic("plain", "log") is None
        assert queue.publish("audit", b"kept") == []
        queue.publish("plain", b"kept too")
        subscribe(queue, "audit", "late", mode="log")
        subscribe(queue, "plain", "late", mode="log")
        (m,) = queue.read_topic_messages("audit", "late", 10)
        assert m[1] == b"kept"
        assert [x[1] for x in queue.read_topic_messages("plain", "late", 10)] == [b"kept too"]
        declared = sorted(queue.list_declared_topics())
        assert [d[:3] for d in declared] == [("audit", "log", 60_000), ("plain", "log", None)]
        assert all(isinstance(d[3], int) for d in declared)
        queue.declare_topic("audit", "log", retention_ms=5)
        assert ("audit", "log", 5) in [d[:3] for d in queue.list_declared_topics()]

    def test_publish_expiry_falls_back_to_the_retention(self, make_queue):
        q = make_queue()
        if make_queue.backend != "sqlite":
            pytest.skip("reads the message row with SQL on SQLite")
        import sqlite3

        q.declare_topic("audit", "log", retention_ms=60_000)
        q.publish("audit", b"a")
        q.publish("audit", b"b", expires=1)
        con = sqlite3.connect(make_queue.db_path)
        rows = con.execute("SELECT expires_at - created_at FROM topic_messages ORDER BY id").fetchall()
        con.close()
        # Both expiries are counted from the call, a moment before the row is
        # written: the retention's about a minute on, the explicit one at most
        # a second.
        assert 59_000 < rows[0][0] <= 60_000
        assert 0 < rows[1][0] <= 1000


class TestSubscriptions:
    def test_listing_update_and_removal(self, queue):
        subscribe(queue, "t", "a")
        subscribe(queue, "t", "b", mode="log")
        subscribe(queue, "u", "c", durable=False, owner_worker_id="w1")
        queue.set_subscription_active("t", "b", False)
        assert queue.list_subscriptions("t") == [("t", "a", "tasks.a", "default", True, True)]
        assert sorted(queue.list_subscriptions()) == [
            ("t", "a", "tasks.a", "default", True, True),
            ("t", "b", "tasks.b", "default", False, True),
            ("u", "c", "tasks.c", "default", True, False),
        ]
        # Registering again updates the settings and keeps it paused.
        queue.register_subscription("t", "b", "tasks.new", queue="q2", mode="log")
        assert ("t", "b", "tasks.new", "q2", False, True) in queue.list_subscriptions()
        assert queue.unsubscribe("t", "b") is True
        assert queue.unsubscribe("t", "b") is False
        assert queue.set_subscription_active("t", "b", True) is False

    def test_reaper_sweeps_dead_owners_once_elected(self, make_queue):
        q = make_queue()
        subscribe(q, "t", "eph", durable=False, owner_worker_id="ghost")
        subscribe(q, "t", "kept")
        # Subscriptions younger than a minute are spared; age this one.
        age_subscriptions(make_queue, ("t", "eph"), ("t", "kept"))
        other = make_queue()
        assert q.acquire_lock("kestal:reaper", "leader", 60_000) is True
        assert other.reap_ephemeral_subscriptions("follower") == 0
        assert [s[1] for s in q.list_subscriptions()].count("eph") == 1
        assert q.reap_ephemeral_subscriptions("leader") == 1
        assert [s[1] for s in q.list_subscriptions()] == ["kept"]
        subscribe(q, "t", "eph2", durable=False, owner_worker_id="ghost")
        age_subscriptions(make_queue, ("t", "eph2"), ("t", "kept"))
        # Without a worker id there is no election.
        assert other.reap_ephemeral_subscriptions() == 1


ERRORS = [
    ("delay nan", lambda q: q.publish("t", b"", delay_seconds=math.nan), ValueError,
     "delay_seconds must be a finite non-negative number"),
    ("delay inf", lambda q: q.publish("t", b"", delay_seconds=math.inf), ValueError,
     "delay_seconds must be a finite non-negative number"),
    ("delay negative", lambda q: q.publish("t", b"", delay_seconds=-1), ValueError,
     "delay_seconds must be a finite non-negative number"),
    ("delay overflow", lambda q: q.publish("t", b"", delay_seconds=9.3e15), ValueError,
     "delay_seconds too large, would overflow"),
    ("expires negative", lambda q: q.publish("t", b"", expires=-0.5), ValueError,
     "expires must be a finite non-negative number"),
    ("expires overflow", lambda q: q.publish("t", b"", expires=1e300), ValueError,
     "expires too large, would overflow"),
    ("result_ttl negative", lambda q: q.publish("t", b"", result_ttl=-1), ValueError,
     "result_ttl must be non-negative"),
    ("result_ttl overflow", lambda q: q.publish("t", b"", result_ttl=2**62), ValueError,
     "result_ttl too large, would overflow"),
    ("timeout negative", lambda q: q.publish("t", b"", timeout=-1), ValueError, "timeout must be non-negative"),
    ("timeout overflow", lambda q: q.publish("t", b"", timeout=2**62), ValueError,
     "timeout too large, would overflow"),
    ("ephemeral without owner", lambda q: q.register_subscription("t", "s", "task", durable=False, mode="bogus"),
     ValueError, "an ephemeral subscription (durable=false) requires owner_worker_id"),
    ("unknown mode", lambda q: q.register_subscription("t", "s", "task", mode="Log"), ValueError,
     "unknown subscription mode 'Log' (expected 'fanout' or 'log')"),
    ("declare unknown mode", lambda q: q.declare_topic("t", "Log"), ValueError,
     "unknown subscription mode 'Log' (expected 'fanout' or 'log')"),
    ("declare fanout", lambda q: q.declare_topic("t", "fanout"), RuntimeError,
     'config error: only "log" topics are declarable, got Fanout'),
    ("declare negative retention", lambda q: q.declare_topic("t", "log", retention_ms=-1), RuntimeError,
     "config error: topic retention_ms must be non-negative"),
    ("payload str", lambda q: q.publish("t", "text"), TypeError, None),
    ("priority range", lambda q: q.publish("t", b"", priority=2**31), OverflowError,
     "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("call,exc,text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_texts(queue, call, exc, text):
    subscribe(queue, "t", "jobs")
    with pytest.raises(exc) as info:
        call(queue)
    if text is not None:
        assert str(info.value) == text
    # A refused publish stores nothing.
    assert queue.list_jobs() == []
