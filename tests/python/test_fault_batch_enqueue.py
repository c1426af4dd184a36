"""A batch is stored whole or not at all, on every store, whatever cuts it
short: its program killed at any moment of the call (batch_program.py, ended
with SIGKILL at fractions of the time a whole batch takes), or on Redis its
connection cut from another connection, or the server's script cache flushed
while it is sent. A batch stored in part would be stored twice in part by the
caller's retry. A publish writes its fan-out jobs the same way."""

import os
import signal
import threading
import time

import pytest

import kestal._kestal as k
import redis_client
from fault_support import BatchProgram, batch_connection, store_of

START = 120  # seconds a batch is given to end on a busy machine

pytestmark = pytest.mark.on_redis


def run_program(backend, where, queue, count, kill_after=None):
    """Runs batch_program.py; killed `kill_after` seconds into its call, or
    left to finish, when the call's time is returned."""
    with BatchProgram(backend, where, queue, count) as program:
        assert program.line() == "ready"
        if kill_after is not None:
            time.sleep(kill_after)
            os.kill(program.pid, signal.SIGKILL)
            program.end()
            return None
        said = program.line()
        assert said.startswith("took "), said
        status, _, err = program.end()
        assert status == 0, err
        return float(said.split()[1])


BATCH = 30_000
FRACTIONS = tuple(i / 10 for i in range(1, 10))


def test_a_program_killed_during_a_batch_leaves_none_or_all_of_it(make_queue):
    q = make_queue()
    backend, where = store_of(make_queue)
    # The shorter of two whole runs (the first also warms the store up).
    took = min(run_program(backend, where, f"measured-{n}", BATCH) for n in (1, 2))
    assert q.count_pending_by_queue("measured-2") == BATCH
    stored = {}
    for fraction in FRACTIONS:
        queue = f"killed-at-{round(fraction * 100)}"
        run_program(backend, where, queue, BATCH, kill_after=fraction * took)
        stored[fraction] = q.count_pending_by_queue(queue)
    in_part = {f: n for f, n in stored.items() if n not in (0, BATCH)}
    assert in_part == {}, f"programs killed during a {took:.2f} s batch of {BATCH} jobs left (by fraction): {stored}"


# ---- Redis: the batch's connection, the script cache ------------------------

CUT_BATCH = 60_000
CALLS = CUT_BATCH // 500  # the script calls of the batch (its chunks)


@pytest.mark.parametrize("action,fractions", [
    ("cut", (0.2, 0.5, 0.8)),
    ("flush", (0, 0.3, 0.7)),
])
def test_a_redis_batch_cut_short_stores_nothing_and_one_reloading_its_script_stores_all(redis_url, action,
                                                                                       fractions):
    q = k.PyQueue(backend="redis", db_url=redis_url)
    outcomes = {}
    for fraction in fractions:
        queue = f"{action}-at-{round(fraction * 100)}"

        def stored():
            return int(redis_client.run(redis_url, "ZCARD", f"kestal:queue:{queue}:pending"))

        def act(conn_id):
            if action == "cut":
                redis_client.run(redis_url, "CLIENT", "KILL", "ID", conn_id)
            else:
                redis_client.run(redis_url, "SCRIPT", "FLUSH")

        raised = []

        def enqueue():
            try:
                q.enqueue_batch(["batch.task"] * CUT_BATCH, [bytes(64)] * CUT_BATCH, queues=[queue] * CUT_BATCH)
            except RuntimeError as e:
                raised.append(str(e))

        if fraction == 0:
            act(None)
        thread = threading.Thread(target=enqueue)
        thread.start()
        deadline = time.monotonic() + START
        acted = fraction == 0
        # Acts once the server has the given share of the batch's calls
        # queued, or (were calls applied as they come) of its jobs stored.
        while not acted and thread.is_alive() and time.monotonic() < deadline:
            conn = batch_connection(redis_url)
            if conn and (conn[1] >= fraction * CALLS or stored() >= fraction * CUT_BATCH):
                act(conn[0])
                acted = True
        thread.join(START)
        assert not thread.is_alive(), f"the batch did not end within {START} s"
        assert acted, f"the batch ended before {fraction:.0%} of it was sent"
        outcomes[fraction] = (raised[0] if raised else None, stored())
    if action == "flush":
        assert outcomes == {f: (None, CUT_BATCH) for f in fractions}
        return
    # A cut that came only after EXEC found the batch stored and its
    # connection idle; every cut before it raised and left nothing.
    for fraction, (error, count) in outcomes.items():
        assert (error is not None, count) in ((True, 0), (False, CUT_BATCH)), (fraction, error, count)
    assert any(error for error, _ in outcomes.values()), f"no cut came before the batch was stored: {outcomes}"


def test_a_publish_whose_later_subscriptions_meet_a_broken_key_stores_none_of_its_jobs(redis_url):
    # More subscriptions than one script call takes: the jobs of queue "b"
    # come after those of "a", in the batch's later calls.
    q = k.PyQueue(backend="redis", db_url=redis_url)
    for queue, count in (("a", 700), ("b", 500)):
        for i in range(count):
            q.register_subscription("orders", f"{queue}-{i:04}", "on_order", queue=queue)
    broken = "kestal:queue:b:pending"
    redis_client.run(redis_url, "SET", broken, "not a sorted set")
    with pytest.raises(RuntimeError) as refused:
        q.publish("orders", b"x")
    assert (q.count_pending_by_queue("a"), q.count_pending_by_queue("b")) == (0, 0)
    assert broken in str(refused.value)
    redis_client.run(redis_url, "DEL", broken)
    assert len(q.publish("orders", b"x")) == 1200
    assert (q.count_pending_by_queue("a"), q.count_pending_by_queue("b")) == (700, 500)


# ---- Redis: a long batch and the server's script time limit -----------------

BUSY_LIMIT_MS = 500  # the script time limit of the test's server
UNIQUE_BATCH = 100_000
SUBSCRIPTIONS = 20_000


def test_a_long_batch_with_unique_keys_never_answers_another_client_busy():
    # A script call that runs past the server's script time limit has the
    # server answer every other client BUSY until it ends (a transaction only
    # makes them wait). A batch of many unique keys, and a publish with an
    # idempotency key to many subscriptions, took one call each, far longer
    # than the limit; they go as short calls, and answer as before.
    from fault_support import PrivateRedis

    with PrivateRedis(persistent=False) as server:
        redis_client.run(server.url, "CONFIG", "SET", "lua-time-limit", str(BUSY_LIMIT_MS))
        q = k.PyQueue(backend="redis", db_url=server.url)
        for i in range(SUBSCRIPTIONS):
            q.register_subscription("orders", f"s{i:05}", "on_order", queue="fan")
        stop, busy, answered_during = threading.Event(), [], []
        running = threading.Event()

        def ping():
            with redis_client.Client(server.url) as c:
                while not stop.is_set():
                    try:
                        c.command("PING")
                        if running.is_set():
                            answered_during.append(1)
                    except redis_client.RedisError as e:
                        busy.append(str(e))

        pinger = threading.Thread(target=ping)
        pinger.start()
        try:
            running.set()
            first = q.publish("orders", b"x", idempotency_key="once")
            again = q.publish("orders", b"x", idempotency_key="once")
            q.enqueue_batch(["batch.task"] * UNIQUE_BATCH, [b""] * UNIQUE_BATCH, queues=["bulk"] * UNIQUE_BATCH,
                            unique_keys=[f"u{i}" for i in range(UNIQUE_BATCH)])
            running.clear()
        finally:
            stop.set()
            pinger.join(START)
        assert busy == []
        assert answered_during, "the other client was never answered while the batches ran"
        assert len(first) == SUBSCRIPTIONS and [j.id for j in again] == [j.id for j in first]
        assert (q.count_pending_by_queue("fan"), q.count_pending_by_queue("bulk")) == (SUBSCRIPTIONS, UNIQUE_BATCH)
