"""Ctrl-C during a long batch, on every store. A program (batch_program.py)
whose enqueue_batch or publish gets SIGINT before the store has been told to
commit ends the call with the handler's own exception (KeyboardInterrupt from
Python's handler, SystemExit from one that exits) and leaves none of the
batch stored; a handler that returns is run while the call goes on, and the
call stores the whole batch and returns its jobs. Once the commit has gone
out, the call still ends with the handler's exception, and a note on it
names the batch that was stored. Whenever the signal comes, it is never
lost.

On an SQL store the signal comes 30% into the time a whole call takes; on
Redis, whose server runs the batch's calls only at EXEC, once the server
holds 30% of them, before EXEC has gone out."""

import contextlib
import os
import random
import re
import signal
import time
from pathlib import Path

import pytest

import kestal._kestal as k
import redis_client
from fault_support import (PROGRAM_BOUND, BatchProgram, PrivateRedis, batch_connection, psql_holding, psql_rows,
                           store_of, wait_until)

pytestmark = pytest.mark.on_redis

# Large enough for each call to take a good part of a second on a fast
# machine. A publish makes one job per subscription.
COUNT = {"batch": 100_000, "publish": 30_000}
CHUNK = 500  # jobs of one script call of a Redis batch


# The note on an exception out of a call whose batch was stored.
STORED_NOTE = re.compile(r"the (?:batch|publish) was stored before this exception was raised: "
                         r"(?:its message in the topic's log and )?(\d+) jobs?(?:, the first|:) (\S+)")
ENDED_BY = {-signal.SIGINT: "KeyboardInterrupt", 3: "SystemExit"}


def outcome(q, queue, count, ended):
    """What a signalled program's call did with its `count` jobs for
    `queue`, checked against the store, and the exception that ended the
    program: ("stopped", name) when it raised out of the call, or before it,
    with nothing stored; ("stored", name) when it raised out of the call with
    a note naming the whole batch, which the store holds; ("returned", name)
    when the call returned the whole batch and the exception came after it.
    Anything else is described: a signal lost, a stored batch behind an
    exception that does not say so, part of a batch, a second exception."""
    status, out, err = ended
    lines = out.splitlines()
    stored = q.count_pending_by_queue(queue)
    name = ENDED_BY.get(status)
    if name is None:
        return f"ended with status {status}, {stored} of {count} jobs stored: {lines} {err[-400:]}"
    if "During handling" in err:
        return f"{name} while another exception was handled: {err[-800:]}"
    raised = [line.split()[1] for line in lines if line.startswith("raised ")]
    if raised != [name] and raised:
        return f"{raised} out of the call, the program ended by {name}"
    notes = [line.removeprefix("note: ") for line in lines if line.startswith("note: ")]
    returned = [line.split()[-1] for line in lines if line.startswith(("took ", "returned "))]
    if returned:
        whole = returned[-1] == str(count) and stored == count
        return ("returned", name) if whole else f"returned {returned}, {stored} of {count} stored"
    if not notes:
        return ("stopped", name) if stored == 0 else f"{name} without a note, {stored} of {count} jobs stored"
    said = [STORED_NOTE.fullmatch(note) for note in notes]
    if len(said) != 1 or not said[0]:
        return f"notes {notes}, {stored} of {count} jobs stored"
    jobs, first = int(said[0][1]), said[0][2]
    job = q.get_job(first)
    if (jobs, stored) != (count, count) or job is None or job.queue != queue:
        return f"a note naming {jobs} jobs and {first} ({job}), {stored} of {count} jobs stored"
    return "stored", name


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
        that waits, those stored while it ran. The signal is timed, so on a
        busy machine the program may send the rest of its batch and commit
        before it looks at the signals again: such a run must say so (its
        exception's note names the stored batch, or a handler that waits
        finds it stored) and is run again, twice at most, since what is
        wanted here is a signal before the commit."""
        for attempt in range(3):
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
            added = q.count_pending_by_queue(queue) - before
            notes = [STORED_NOTE.fullmatch(line.removeprefix("note: ")) for line in out.splitlines()
                     if line.startswith("note: ")]
            told_stored = len(notes) == 1 and notes[0] is not None and int(notes[0][1]) == count
            late = added == count and (told_stored or during == count)
            if not late or attempt == 2:
                return status, out.split(), err.strip().rsplit("\n", 1)[-1], during, added

    # Python's own handler: KeyboardInterrupt out of the call, which ends the
    # program as SIGINT would; nothing stored.
    assert signalled("python") == (-signal.SIGINT, ["raised", "KeyboardInterrupt"], "KeyboardInterrupt", None, 0)
    # A handler's own exception (SystemExit) likewise.
    assert signalled("exits") == (3, ["raised", "SystemExit"], "", None, 0)
    # A handler that returns is run while the call goes on, before the commit;
    # the call then stores the whole batch and returns its jobs.
    status, out, err, during, added = signalled("waits")
    assert (status, out[0], out[2:], during, added) == (0, "took", [str(count)], 0, count), err


# ---- a signal at any moment: never lost --------------------------------------

EARLY = 200_000  # jobs whose arguments alone take tens of milliseconds to read
PUBLISHED = 50  # subscriptions of a publish: a short call, mostly past its commit
SIGNAL_AT_MS = (0, 5, 10, 20, 30, 45, 60, 100)


@pytest.mark.parametrize("method,ms", [("batch", ms) for ms in SIGNAL_AT_MS] +
                         [("publish", ms) for ms in (0, 0.5, 1, 2, 5)])
def test_a_signal_at_any_moment_of_a_call_is_never_lost(make_queue, method, ms):
    # SIGINT `ms` after the program says it is about to call: while the
    # call reads its arguments, writes, commits or makes its result, or
    # (a publish is short) once it has returned. Whenever it comes, the
    # program ends with KeyboardInterrupt: out of the call with nothing
    # stored, out of it with a note naming the stored batch, or after it.
    q = make_queue()
    backend, where = store_of(make_queue)
    queue, count = "signalled", EARLY
    if method == "publish":
        count = PUBLISHED
        for i in range(count):
            q.register_subscription(queue, f"s{i:03}", "batch.task", queue=queue)
    with BatchProgram(backend, where, queue, count, method) as program:
        assert program.line() == "ready"
        time.sleep(ms / 1000)
        os.kill(program.pid, signal.SIGINT)
        ended = program.end()
    assert outcome(q, queue, count, ended) in {(done, "KeyboardInterrupt") for done in ("stopped", "stored",
                                                                                        "returned")}


# ---- a signal on either side of the commit ----------------------------------

HELD = 1_000  # a held batch need not be long


def reading_a_socket(pid):
    """Whether the program's main thread waits in read(2) on a socket: the
    engine reads a Redis transaction's answers only once EXEC is sent."""
    fields = Path(f"/proc/{pid}/syscall").read_text().split()
    return fields[0] == "0" and os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}").startswith("socket:")


def signal_held(program, point, release, committed):
    """Signals the program held by the store: at once, or at `point`
    "committed" once `release()` has let the store commit and `committed()`
    says it has, with the program stopped (SIGSTOP) meanwhile, so that it
    reads the store's answer only once the signal has come."""
    if point != "committed":
        os.kill(program.pid, signal.SIGINT)
        return
    os.kill(program.pid, signal.SIGSTOP)
    try:
        release()
        wait_until(committed, "the store committed", program)
        os.kill(program.pid, signal.SIGINT)
    finally:
        os.kill(program.pid, signal.SIGCONT)


def held_postgres(make_queue, table, point, goes_on, committed, *program_args):
    """Runs the program on PostgreSQL with its rows of `table` waiting for a
    lock of the test's: when they are written (`point` "write") or at their
    COMMIT ("commit", "committed"). The program is signalled while it waits;
    at "committed" it is stopped (SIGSTOP) while its COMMIT waits instead,
    and signalled once the lock is given back and `committed()` says that
    the COMMIT has ended, before it reads the answer. A program that is to
    stop ends while the lock is held; one that `goes_on`, once the lock is
    given back. How it ended, as BatchProgram.end says."""
    key = random.randrange(1, 2**31)
    at_commit = point != "write"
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
            lock.enter_context(psql_holding(make_queue.url, f"SELECT pg_advisory_lock({key})"))
            with BatchProgram(*program_args) as program:
                assert program.line() == "ready"
                wait_until(lambda: any(q.startswith(statement) for q in psql_rows(make_queue.url, waiting)),
                           f"the program's {statement} waited", program)
                signal_held(program, point, lock.close, committed)
                if goes_on:
                    lock.close()
                return program.end()
    finally:
        make_queue.sql(f"DROP TRIGGER held_write ON {table}; DROP FUNCTION held_write()")


def held_redis(url, program, point, committed):
    """Runs the program's batch on Redis, signalled while the server holds
    some of its calls queued, before EXEC (`point` "write"), or once EXEC
    has gone out to a server whose writes are paused ("commit"). At
    "committed" the program is stopped (SIGSTOP) once EXEC has gone out
    instead, and signalled once the server has run it (`committed()`),
    before it reads the answer."""
    if point == "write":
        assert program.line() == "ready"
        wait_until(lambda: (batch_connection(url) or (0, -1))[1] > 0, "the batch was sent", program)
        os.kill(program.pid, signal.SIGINT)
        return program.end()
    redis_client.run(url, "CLIENT", "PAUSE", str(PROGRAM_BOUND * 1000), "WRITE")
    try:
        assert program.line() == "ready"

        def exec_sent():
            # The transaction's first call waits for the pause (flags "xb":
            # in MULTI, blocked), and the engine reads: it has sent EXEC. A
            # batch of one script call (a short publish) is sent without
            # MULTI, and that call waits (flags "b").
            lines = redis_client.run(url, "CLIENT", "LIST").splitlines()
            return any(" flags=xb " in line or " flags=b " in line for line in lines) and reading_a_socket(program.pid)

        wait_until(exec_sent, "EXEC was sent", program)
        signal_held(program, point, lambda: redis_client.run(url, "CLIENT", "UNPAUSE"), committed)
    finally:
        redis_client.run(url, "CLIENT", "UNPAUSE")
    return program.end()


@pytest.mark.parametrize("method,point,handler,done", [
    ("batch", "write", "python", "stopped"),
    ("batch", "commit", "python", "stored"),
    ("batch", "committed", "python", "stored"),
    ("batch", "committed", "exits", "stored"),
    ("publish", "commit", "python", "stored"),
])
def test_a_signal_stops_a_batch_before_its_commit_and_names_the_stored_batch_after(make_queue, method, point,
                                                                                  handler, done):
    # The batch is held where it waits on the store, so that the signal comes
    # while it waits: before its commit it is stopped at once, nothing
    # stored. Once its commit (COMMIT, EXEC) has gone out, the call waits
    # for the answer and the whole batch is stored; the handler's exception
    # (KeyboardInterrupt, or SystemExit from one that exits) comes out of
    # the call with a note naming the batch. Likewise when the signal comes
    # once the store has committed, before the program reads the answer.
    if make_queue.backend == "sqlite":
        pytest.skip("SQLite's commit cannot be held from another process")
    with contextlib.ExitStack() as stack:
        if make_queue.backend == "redis":
            # CLIENT PAUSE holds every client of the server: one of the test's own.
            url = stack.enter_context(PrivateRedis(persistent=False)).url
            q, where = k.PyQueue(backend="redis", db_url=url), url
        else:
            q, (_, where) = make_queue(), store_of(make_queue)
        queue, count = f"held-{point}", COUNT["batch"]
        if method == "publish":
            count = PUBLISHED
            for i in range(count):
                q.register_subscription(queue, f"s{i:03}", "batch.task", queue=queue)

        def committed():
            return q.count_pending_by_queue(queue) == count

        program_args = (make_queue.backend, where, queue, count, method, handler)
        if make_queue.backend == "redis":
            with BatchProgram(*program_args) as program:
                ended = held_redis(url, program, point, committed)
        else:
            ended = held_postgres(make_queue, "jobs", point, point != "write", committed, *program_args)
        assert outcome(q, queue, count, ended) == (done, "SystemExit" if handler == "exits" else "KeyboardInterrupt")


def test_a_signalled_publish_keeps_its_log_message_and_its_jobs_together(make_queue):
    # A publish to a log subscription and fanout ones appends the message,
    # then writes the jobs. Signalled while its message waits to be written,
    # it stores neither; once the message is stored, it stores its jobs too,
    # and the exception that follows says so.
    if make_queue.backend != "postgres":
        pytest.skip("only PostgreSQL's writes can be held at a chosen table from another process")
    q = make_queue()
    _, where = store_of(make_queue)
    q.register_subscription("orders", "log", "on_order", mode="log")
    for i in range(HELD):
        q.register_subscription("orders", f"s{i:05}", "on_order", queue="orders")
    outcomes = {}
    for table in ("topic_messages", "jobs"):
        ended = held_postgres(make_queue, table, "write", table == "jobs", None, "postgres", where, "orders", HELD,
                              "publish")
        outcomes[table] = (outcome(q, "orders", HELD, ended), len(q.read_topic_messages("orders", "log", 10)))
    assert outcomes == {"topic_messages": (("stopped", "KeyboardInterrupt"), 0),
                        "jobs": (("stored", "KeyboardInterrupt"), 1)}


def test_a_signal_once_a_log_publish_has_gone_out_says_its_message_was_stored():
    # A publish whose only subscription keeps a log stores one message and
    # no job. Signalled once its write has gone out to a server whose writes
    # are paused, it stores the message, and the exception says so.
    with PrivateRedis(persistent=False) as server:
        q = k.PyQueue(backend="redis", db_url=server.url)
        q.register_subscription("audit", "log", "on_audit", mode="log")
        with BatchProgram("redis", server.url, "audit", 0, "publish") as program:
            status, out, _ = held_redis(server.url, program, "commit", None)
        messages = q.read_topic_messages("audit", "log", 10)
    note = "note: the publish was stored before this exception was raised: its message in the topic's log"
    assert (status, out.splitlines(), len(messages)) == (-signal.SIGINT, ["raised KeyboardInterrupt", note], 1)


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
                ended = program.end()
            finally:
                os.kill(server.proc.pid, signal.SIGCONT)
        q = k.PyQueue(backend="redis", db_url=server.url)
        assert outcome(q, "stalled", COUNT["batch"], ended) == ("stopped", "KeyboardInterrupt")
