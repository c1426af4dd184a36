"""Ctrl-C during a long batch, on every store. A program (batch_program.py)
whose enqueue_batch or publish gets SIGINT before the store has been told to
commit ends the call with the handler's own exception (KeyboardInterrupt from
Python's handler, SystemExit from one that exits) and leaves none of the
batch stored; a handler that returns is run while the call goes on, and the
call stores the whole batch and returns its jobs.

On an SQL store the signal comes 30% into the time a whole call takes; on
Redis, whose server runs the batch's calls only at EXEC, once the server
holds 30% of them, before EXEC has gone out."""

import contextlib
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pytest

import kestal._kestal as k
import redis_client
from fault_support import PROGRAM_BOUND, BatchProgram, PrivateRedis, batch_connection, store_of

pytestmark = pytest.mark.on_redis

# Large enough for each call to take a good part of a second on a fast
# machine. A publish makes one job per subscription.
COUNT = {"batch": 100_000, "publish": 30_000}
CHUNK = 500  # jobs of one script call of a Redis batch


def signal_before_commit(make_queue, program, took, count):
    """Sends SIGINT to the program while its batch is written, before the
    store is told to commit (see above)."""
    if make_queue.backend != "redis":
        time.sleep(0.3 * took)
    else:
        wait_until(lambda: (batch_connection(make_queue.url) or (0, -1))[1] >= 0.3 * (count // CHUNK),
                   "30% of the batch was sent", program)
    os.kill(program.pid, signal.SIGINT)


@pytest.mark.parametrize("method", ["batch", "publish"])
def test_a_signal_before_the_commit_stops_the_batch_when_its_handler_raises(make_queue, method):
    q = make_queue()
    backend, where = store_of(make_queue)
    count, queue = COUNT[method], "signalled"
    if method == "publish":
        for i in range(count):
            q.register_subscription(queue, f"s{i:07}", "batch.task", queue=queue)

    with BatchProgram(backend, where, queue, count, method) as program:
        assert program.line() == "ready"
        said = program.line()
        assert program.end()[0] == 0
    assert said.startswith("took ") and said.split()[2] == str(count), said
    took = float(said.split()[1])
    assert q.count_pending_by_queue(queue) == count

    def signalled(handler):
        """How the program ended, and the jobs it added: also, for a handler
        that waits, those stored while it ran."""
        before = q.count_pending_by_queue(queue)
        with BatchProgram(backend, where, queue, count, method, handler) as program:
            assert program.line() == "ready"
            signal_before_commit(make_queue, program, took, count)
            during = None
            if handler == "waits":
                assert program.line() == "handled"
                during = q.count_pending_by_queue(queue) - before
                program.say("go")
            status, out, err = program.end()
        return status, out.split(), err.strip().rsplit("\n", 1)[-1], during, q.count_pending_by_queue(queue) - before

    # Python's own handler: KeyboardInterrupt out of the call, which ends the
    # program as SIGINT would; nothing stored.
    assert signalled("python") == (-signal.SIGINT, [], "KeyboardInterrupt", None, 0)
    # A handler's own exception (SystemExit) likewise.
    assert signalled("exits") == (3, [], "", None, 0)
    # A handler that returns is run while the call goes on, before the commit;
    # the call then stores the whole batch and returns its jobs.
    status, out, err, during, added = signalled("waits")
    assert (status, out[0], out[2:], during, added) == (0, "took", [str(count)], 0, count), err


# ---- a signal on either side of the commit ----------------------------------

HELD = 1_000  # a held batch need not be long


def psql_rows(url, statement):
    out = subprocess.run(["psql", url, "-qAtX", "-v", "ON_ERROR_STOP=1", "-c", statement], capture_output=True,
                         text=True, timeout=PROGRAM_BOUND)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@contextlib.contextmanager
def advisory_lock(url, key):
    """Holds PostgreSQL's advisory lock `key` from a session of its own for
    the block."""
    holder = subprocess.Popen(["psql", url, "-qAtX", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        holder.stdin.write(f"SELECT pg_advisory_lock({key}); SELECT 'held';\n")
        holder.stdin.flush()
        deadline = time.monotonic() + PROGRAM_BOUND
        while holder.stdout.readline().strip() != "held":
            assert time.monotonic() < deadline and holder.poll() is None, "the lock was not taken"
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=PROGRAM_BOUND)
        holder.stdout.close()


def reading_a_socket(pid):
    """Whether the program's main thread waits in read(2) on a socket: the
    engine reads a Redis transaction's answers only once EXEC is sent."""
    fields = Path(f"/proc/{pid}/syscall").read_text().split()
    return fields[0] == "0" and os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}").startswith("socket:")


def wait_until(condition, what, program):
    deadline = time.monotonic() + PROGRAM_BOUND
    while not condition():
        assert program.proc.poll() is None, f"the program ended before {what}"
        assert time.monotonic() < deadline, f"not {what} within {PROGRAM_BOUND} s"
        time.sleep(0.01)


def held_postgres(make_queue, table, at_commit, goes_on, *program_args):
    """Runs the program on PostgreSQL with its rows of `table` waiting for a
    lock of the test's, when they are written or at their COMMIT, and signals
    it then. A program that is to stop ends while the lock is held; one that
    `goes_on`, once the lock is given back. How it ended, as
    BatchProgram.end says."""
    key = random.randrange(1, 2**31)
    make_queue.sql(f"""CREATE FUNCTION held_write() RETURNS trigger LANGUAGE plpgsql AS
                       $$ BEGIN PERFORM pg_advisory_xact_lock_shared({key}); RETURN NEW; END $$;""")
    make_queue.sql(f"CREATE CONSTRAINT TRIGGER held_write AFTER INSERT ON {table} DEFERRABLE INITIALLY DEFERRED "
                   "FOR EACH ROW EXECUTE FUNCTION held_write()" if at_commit else
                   f"CREATE TRIGGER held_write BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION held_write()")
    waiting = ("SELECT a.query FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
               f"WHERE l.locktype = 'advisory' AND l.objid = {key} AND NOT l.granted")
    statement = "COMMIT" if at_commit else "INSERT"
    try:
        with contextlib.ExitStack() as lock:
            lock.enter_context(advisory_lock(make_queue.url, key))
            with BatchProgram(*program_args) as program:
                assert program.line() == "ready"
                wait_until(lambda: any(q.startswith(statement) for q in psql_rows(make_queue.url, waiting)),
                           f"the program's {statement} waited", program)
                os.kill(program.pid, signal.SIGINT)
                if goes_on:
                    lock.close()
                return program.end()
    finally:
        make_queue.sql(f"DROP TRIGGER held_write ON {table}; DROP FUNCTION held_write()")


def ending(status, out, err):
    """How a program ended: its status, its output, and the last line of its
    error output with whether it shows a second exception."""
    return status, out, err.strip().rsplit("\n", 1)[-1], "During handling" in err


def held_redis(url, program, side):
    """Runs the program's batch on Redis, signalled while the server holds
    some of its calls queued (before EXEC), or once EXEC has gone out to a
    server whose writes are paused."""
    if side == "before":
        assert program.line() == "ready"
        wait_until(lambda: (batch_connection(url) or (0, -1))[1] > 0, "the batch was sent", program)
        os.kill(program.pid, signal.SIGINT)
        return program.end()
    redis_client.run(url, "CLIENT", "PAUSE", str(PROGRAM_BOUND * 1000), "WRITE")
    try:
        assert program.line() == "ready"

        def exec_sent():
            # The transaction's first call waits for the pause (flags "xb":
            # in MULTI, blocked), and the engine reads: it has sent EXEC.
            lines = redis_client.run(url, "CLIENT", "LIST").splitlines()
            return any(" flags=xb " in line for line in lines) and reading_a_socket(program.pid)

        wait_until(exec_sent, "EXEC was sent", program)
        os.kill(program.pid, signal.SIGINT)
    finally:
        redis_client.run(url, "CLIENT", "UNPAUSE")
    return program.end()


def test_a_signal_stops_a_batch_until_its_commit_has_gone_out_and_no_later(make_queue):
    # The batch is held where it waits on the store, so that the signal comes
    # while it waits: before its commit it is stopped at once, nothing stored;
    # once its commit (COMMIT, EXEC) has gone out, the call waits for the
    # answer, the whole batch is stored, and the handler's KeyboardInterrupt
    # comes after the call.
    if make_queue.backend == "sqlite":
        pytest.skip("SQLite's commit cannot be held from another process")
    outcomes = {}
    with contextlib.ExitStack() as stack:
        if make_queue.backend == "redis":
            # CLIENT PAUSE holds every client of the server: one of the test's own.
            url = stack.enter_context(PrivateRedis(persistent=False)).url
            q, where = k.PyQueue(backend="redis", db_url=url), url
        else:
            q, (_, where) = make_queue(), store_of(make_queue)
        for side, count in (("before", COUNT["batch"] if make_queue.backend == "redis" else HELD), ("after", HELD)):
            queue = f"held-{side}"
            if make_queue.backend == "redis":
                with BatchProgram("redis", where, queue, count) as program:
                    ended = held_redis(url, program, side)
            else:
                ended = held_postgres(make_queue, "jobs", side == "after", side == "after", "postgres", where, queue,
                                      count)
            outcomes[side] = (ending(*ended), q.count_pending_by_queue(queue))
    interrupted = (-signal.SIGINT, "", "KeyboardInterrupt", False)
    assert outcomes == {"before": (interrupted, 0), "after": (interrupted, HELD)}


def test_a_signalled_publish_keeps_its_log_message_and_its_jobs_together(make_queue):
    # A publish to a log subscription and fanout ones appends the message,
    # then writes the jobs. Signalled while its message waits to be written,
    # it stores neither; once the message is stored, it stores its jobs too.
    if make_queue.backend != "postgres":
        pytest.skip("only PostgreSQL's writes can be held at a chosen table from another process")
    q = make_queue()
    _, where = store_of(make_queue)
    q.register_subscription("orders", "log", "on_order", mode="log")
    for i in range(HELD):
        q.register_subscription("orders", f"s{i:05}", "on_order", queue="orders")
    outcomes = {}
    for table in ("topic_messages", "jobs"):
        ended = held_postgres(make_queue, table, False, table == "jobs", "postgres", where, "orders", HELD, "publish")
        outcomes[table] = (ending(*ended), len(q.read_topic_messages("orders", "log", 10)),
                           q.count_pending_by_queue("orders"))
    interrupted = (-signal.SIGINT, "", "KeyboardInterrupt", False)
    assert outcomes == {"topic_messages": (interrupted, 0, 0), "jobs": (interrupted, 1, HELD)}


def waiting_to_write(pid):
    """Whether the program's main thread waits in a write to a socket, or in
    a poll for room to write (x86-64 system call numbers)."""
    call = Path(f"/proc/{pid}/syscall").read_text().split()[0]
    return call in {"1", "7", "20", "44", "46", "271"}  # write poll writev sendto sendmsg ppoll


def test_a_batch_sent_to_a_redis_server_that_stopped_reading_is_stopped_by_a_signal():
    # A server that does not read (stopped here; one busy with another
    # client's long transaction does not read either) fills the socket's
    # buffers, and the batch's writes wait for room. SIGINT stops the batch
    # while the server is still stopped; nothing of it is stored.
    with PrivateRedis(persistent=False) as server:
        with BatchProgram("redis", server.url, "stalled", COUNT["batch"]) as program:
            assert program.line() == "ready"
            wait_until(lambda: (batch_connection(server.url) or (0, -1))[1] > 0, "the batch was sent", program)
            os.kill(server.proc.pid, signal.SIGSTOP)
            try:
                wait_until(lambda: waiting_to_write(program.pid), "the program waited to write", program)
                os.kill(program.pid, signal.SIGINT)
                ended = ending(*program.end())
            finally:
                os.kill(server.proc.pid, signal.SIGCONT)
        stored = int(redis_client.run(server.url, "ZCARD", "kestal:queue:stalled:pending"))
    assert (ended, stored) == ((-signal.SIGINT, "", "KeyboardInterrupt", False), 0)
