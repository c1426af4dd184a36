"""Ctrl-C ends a call that the store keeps waiting, on every store. A program
(waiting_call_program.py) makes one call while another connection holds a
lock the call needs (SQLite's write lock, held by the test's connection with
the busy timeout at 30 s; a PostgreSQL row or table lock, held by a psql
session of the test's), or while its server does not answer (a PostgreSQL or
Redis server of the test's own, paused with SIGSTOP). Once the call waits,
SIGINT ends it with KeyboardInterrupt while the store still keeps it
waiting, and nothing of it is stored; a write that a paused server had been
sent whole and not answered may have been stored, and the exception's note
says so (and, for a job, how to tell). Every write method of the queue,
durable steps' among them, is so ended on a paused PostgreSQL and Redis, all
at once (paused_writes_program.py over the table of write_calls.py)."""

import contextlib
import os
import re
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

import kestal._kestal as k
import redis_client
import write_calls
from conftest import _drop_schema, require_postgres
from fault_support import (PROGRAM_BOUND, BatchProgram, PrivatePostgres, PrivateRedis, paused, psql_holding,
                           psql_rows, sqlite_write_lock, wait_until)
from own_servers import wait_for

# Seconds the store keeps the call waiting after the signal, at most: the
# call must end within it, while the lock is still held or the server still
# paused (the busy timeout, 30 s, and the servers' read timeouts are longer).
HELD = 20

# The main thread's system call while it waits (x86-64 numbers): SQLite's
# busy handler sleeps between its tries; a server's answer is awaited in
# read(2) or poll(2), and room to write to a server that does not read in
# poll(2) (or a blocking write).
SLEEPS = {"35", "230"}  # nanosleep, clock_nanosleep
READS = {"0", "7", "271"}  # read, poll, ppoll
WRITES = {"1", "20", "44", "46"}  # write, writev, sendto, sendmsg

# What the note of a write that a paused server was sent and did not answer
# says, the job's hint after it on Redis.
MAY_HAVE_BEEN_STORED = ("the call was stopped while the store had not answered it: the connection is dropped, "
                        "and what it had been sent may still have been stored")


def blocked_by(url, holder):
    """Whether a PostgreSQL session waits for a lock that the session
    `holder` (its process id) holds."""
    return psql_rows(url, f"SELECT count(*) FROM pg_locks WHERE NOT granted AND {holder} = ANY(pg_blocking_pids(pid))"
                     ) != ["0"]


def main_thread_in(pid, calls):
    """Whether the program's main thread is in one of the system calls
    `calls`."""
    return Path(f"/proc/{pid}/syscall").read_text().split()[0] in calls


def interrupt(program, went_on):
    """SIGINT to the program, which must then end within HELD seconds (else
    the test fails with `went_on`, formatted with HELD); its end."""
    os.kill(program.pid, signal.SIGINT)
    try:
        return program.end(HELD)
    except subprocess.TimeoutExpired:
        pytest.fail(went_on.format(HELD))


@pytest.fixture(scope="module")
def own_server():
    """The PostgreSQL or Redis server of this module's paused rows, started on
    first use and left running between them."""
    started = {}

    def server(backend):
        if backend not in started:
            started[backend] = PrivatePostgres() if backend == "postgres" else PrivateRedis(persistent=False)
        return started[backend]

    yield server
    for s in started.values():
        s.close()


class Held:
    """A store whose calls the row's fault keeps waiting: `q` the test's queue
    on it, `where` for the program, `keep_waiting()` the block during which
    it waits, `waiting(pid)` whether the program's call waits now. An SQLite
    file in `folder`; on the test servers' PostgreSQL, a schema of its own,
    which `schemas` collects for dropping. `settled(before)`, with `before`
    what `clients()` said before the program ran, waits until the server
    has done with the connections the program left (a paused Redis server
    reads what they hold once it goes on)."""

    clients = staticmethod(lambda: None)
    settled = staticmethod(lambda before: None)

    def __init__(self, store, fault, folder, own_server, schemas):
        if fault == "paused":
            server = own_server(store)
            if store == "redis":
                redis_client.run(server.url, "FLUSHDB")
                self.where = server.url
                self.q = k.PyQueue(backend="redis", db_url=server.url)
                self.clients = lambda: write_calls.connections("redis", server.url)
                self.settled = lambda before: wait_for(lambda: self.clients() <= before, PROGRAM_BOUND,
                                                       "the server had not done with the program's connections")
            else:
                schema = f"t_{uuid.uuid4().hex[:12]}"
                self.where = f"{server.url}#{schema}"
                self.q = k.PyQueue(backend="postgres", db_url=server.url, schema=schema, pool_size=2)
            self.keep_waiting = lambda: paused(server)
            self.waiting = lambda pid: main_thread_in(pid, READS | WRITES)
            return
        if store == "sqlite":
            self.where = str(folder / "held.db")
            self.q = k.PyQueue(db_path=self.where)
            self.keep_waiting = lambda: sqlite_write_lock(self.where)
            self.waiting = lambda pid: main_thread_in(pid, SLEEPS)
            return
        url, schema = require_postgres(), f"t_{uuid.uuid4().hex[:16]}"
        schemas.append((url, schema))
        self.where = f"{url}#{schema}"
        self.q = k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=2)
        # PostgreSQL: the row of the job the call acts on, or the table of the
        # jobs (every write of jobs waits for it; reads go on).
        statement = ("SELECT id FROM jobs WHERE queue = 'waiting' FOR UPDATE" if fault == "row lock"
                     else "LOCK TABLE jobs IN EXCLUSIVE MODE")
        holder = []

        @contextlib.contextmanager
        def keep_waiting():
            with psql_holding(url, f'SET search_path TO "{schema}"; BEGIN; {statement}') as pid:
                holder[:] = [pid]
                yield

        self.keep_waiting = keep_waiting
        self.waiting = lambda pid: blocked_by(url, holder[0])

    def state(self, job):
        """What the calls of the program would change."""
        q = self.q
        lock = q.get_lock_info("held")
        return {"held": q.count_pending_by_queue("held"), "waiting": q.count_pending_by_queue("waiting"),
                "job": q.get_job(job).status, "paused": q.list_paused_queues(), "setting": q.get_setting("held"),
                "lock": lock and lock["owner_id"], "periodic": [p["name"] for p in q.list_periodic()]}


ROWS = [
    # SQLite's write lock, held by the test's connection.
    ("sqlite", "locked", "enqueue"),
    ("sqlite", "locked", "unique enqueue"),
    ("sqlite", "locked", "enqueue_batch"),
    ("sqlite", "locked", "cancel_job"),
    ("sqlite", "locked", "open"),
    ("sqlite", "locked", "purge_queue"),
    ("sqlite", "locked", "set_setting"),
    ("sqlite", "locked", "acquire_lock"),
    ("sqlite", "locked", "register_periodic"),
    # PostgreSQL: a row or a table that another session holds.
    ("postgres", "row lock", "cancel_job"),
    ("postgres", "table lock", "enqueue"),
    ("postgres", "table lock", "unique enqueue"),
    ("postgres", "table lock", "purge_queue"),
    # A server that does not answer: a read; a write it was sent whole.
    ("postgres", "paused", "get_job"),
    ("postgres", "paused", "enqueue"),
    ("postgres", "paused", "enqueue_batch"),
    ("redis", "paused", "get_job"),
    ("redis", "paused", "enqueue"),
    ("redis", "paused", "unique enqueue"),
    ("redis", "paused", "cancel_job"),
    # A batch sent whole: its answer is awaited as long as the server may
    # take to store it, then it may have been stored.
    ("redis", "paused", "enqueue_batch"),
    # Writes the server never had whole: the batch's, after the question of
    # who the connection is on the server; and writes that fill the socket's
    # buffers, a job's document or a batch's one script call.
    ("redis", "paused", "cold enqueue_batch"),
    ("redis", "paused", "large enqueue"),
    ("redis", "paused", "large enqueue_batch"),
]

# The calls of the rows above that a paused server never had whole: nothing
# of them is stored, and no note says otherwise. PostgreSQL's batch waits for
# the answers of its statements before its COMMIT.
NEVER_WHOLE = {"get_job", "cold enqueue_batch", "large enqueue", "large enqueue_batch"}
# The jobs of each call that enqueues: stored all or none.
JOBS = {"enqueue": 1, "unique enqueue": 1, "enqueue_batch": 3}


@pytest.fixture
def schemas():
    """The PostgreSQL schemas a test made, dropped at its end."""
    made = []
    yield made
    for url, schema in made:
        _drop_schema(url, schema)


@pytest.mark.parametrize("store,fault,call", ROWS)
def test_ctrl_c_ends_a_call_that_the_store_keeps_waiting(store, fault, call, tmp_path, own_server, schemas):
    held = Held(store, fault, tmp_path, own_server, schemas)
    waiting = held.q.enqueue_batch(["waiting.task"] * 2, [b""] * 2, queues=["waiting"] * 2)
    before = held.state(waiting[0].id)
    clients = held.clients()
    with BatchProgram(store, held.where, call, waiting[0].id, program="waiting_call_program.py") as program:
        assert program.line() == "ready"
        with held.keep_waiting():
            program.say("go")
            assert program.line() == "calling"
            wait_until(lambda: held.waiting(program.pid), "the call waited", program)
            status, out, err = interrupt(program, "the call went on {} s after SIGINT while the store kept it waiting")
    lines = [line.strip() for line in out.splitlines()]
    assert (status, lines[:1]) == (-signal.SIGINT, ["raised KeyboardInterrupt:"]), (out, err[-2000:])
    notes = [line.removeprefix("note: ") for line in lines[1:]]
    held.settled(clients)
    after = held.state(waiting[0].id)
    if fault != "paused" or call in NEVER_WHOLE or (store, call) == ("postgres", "enqueue_batch"):
        # Nothing of the call was stored.
        assert (notes, after) == ([], before)
        return
    # A write the paused server had been sent whole: it may have run once the
    # server went on, and the note says so; a job it may have stored is named
    # (a batch's first), and the jobs are stored all or none.
    assert len(notes) == 1 and notes[0].startswith(MAY_HAVE_BEEN_STORED), notes
    named = re.fullmatch(r'.*; get_job\("(\S+)"\) finds (?:it|its first job) if it was', notes[0])
    assert bool(named) == (store == "redis" and call in JOBS), notes
    changed = {key for key in after if after[key] != before[key]}
    assert changed <= {"held" if call in JOBS else "job"}, (before, after)
    if named:
        job = held.q.get_job(named[1])
        assert (job is not None) == ("held" in changed), (job, before, after)
        assert after["held"] - before["held"] in (0, JOBS[call]), (before, after)


def test_a_signal_once_a_single_enqueue_is_stored_says_which_job_was(schemas):
    # PostgreSQL commits an enqueue of one job (one statement) as it runs it:
    # here its commit waits for a lock of the test's (a deferred trigger).
    # The program is stopped (SIGSTOP) meanwhile, the lock given back, and
    # once the job is stored the program is signalled and let go on: the
    # call ends with KeyboardInterrupt, and its note names the job stored.
    url, schema = require_postgres(), f"t_{uuid.uuid4().hex[:16]}"
    schemas.append((url, schema))
    q = k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=2)
    key = uuid.uuid4().int % 2**31
    psql_rows(url, f'SET search_path TO "{schema}"; CREATE FUNCTION held_commit() RETURNS trigger LANGUAGE plpgsql '
                   f"AS $$ BEGIN PERFORM pg_advisory_xact_lock_shared({key}); RETURN NEW; END $$; "
                   "CREATE CONSTRAINT TRIGGER held_commit AFTER INSERT ON jobs DEFERRABLE INITIALLY DEFERRED "
                   "FOR EACH ROW EXECUTE FUNCTION held_commit()")
    with BatchProgram("postgres", f"{url}#{schema}", "enqueue", program="waiting_call_program.py") as program:
        assert program.line() == "ready"
        with contextlib.ExitStack() as lock:
            holder = lock.enter_context(psql_holding(url, f"SELECT pg_advisory_lock({key})"))
            program.say("go")
            assert program.line() == "calling"
            wait_until(lambda: blocked_by(url, holder), "the call's commit waited", program)
            os.kill(program.pid, signal.SIGSTOP)
            try:
                lock.close()
                wait_until(lambda: q.count_pending_by_queue("held") == 1, "the job was stored", program)
                os.kill(program.pid, signal.SIGINT)
            finally:
                os.kill(program.pid, signal.SIGCONT)
        status, out, err = program.end()
    lines = [line.strip() for line in out.splitlines()]
    stored = q.list_jobs(queue="held")
    assert len(stored) == 1
    assert (status, lines) == (-signal.SIGINT, [
        "raised KeyboardInterrupt:",
        f"note: the enqueue was stored before this exception was raised: 1 job: {stored[0].id}"]), err[-2000:]


def test_a_purge_stopped_between_its_steps_says_how_many_it_had_cancelled(schemas):
    # A purge of 600 jobs cancels them in steps, each a transaction of its own.
    # The second step waits for a lock of the test's (a trigger on the jobs
    # the purge deletes, past the first step's worth): SIGINT ends the purge
    # there, and its note says how many the first step had cancelled, which
    # the store holds; calling it again cancels the rest.
    url, schema = require_postgres(), f"t_{uuid.uuid4().hex[:16]}"
    schemas.append((url, schema))
    q = k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=2)
    q.enqueue_batch(["waiting.task"] * 600, [b""] * 600, queues=["waiting"] * 600)
    key = uuid.uuid4().int % 2**31
    psql_rows(url, f'SET search_path TO "{schema}"; CREATE SEQUENCE purged; '
                   "CREATE FUNCTION held_purge() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   f"IF nextval('purged') > 500 THEN PERFORM pg_advisory_xact_lock_shared({key}); END IF; "
                   "RETURN OLD; END $$; "
                   "CREATE TRIGGER held_purge BEFORE DELETE ON jobs FOR EACH ROW WHEN (OLD.queue = 'waiting') "
                   "EXECUTE FUNCTION held_purge()")
    with BatchProgram("postgres", f"{url}#{schema}", "purge_queue", program="waiting_call_program.py") as program:
        assert program.line() == "ready"
        with psql_holding(url, f"SELECT pg_advisory_lock({key})") as holder:
            program.say("go")
            assert program.line() == "calling"
            wait_until(lambda: blocked_by(url, holder), "the purge's second step waited", program)
            status, out, err = interrupt(program, "the purge went on {} s after SIGINT while its step waited")
    lines = [line.strip() for line in out.splitlines()]
    left = q.count_pending_by_queue("waiting")
    assert (status, lines) == (-signal.SIGINT, [
        "raised KeyboardInterrupt:",
        f"note: purge_queue had cancelled {600 - left} jobs before that; calling it again cancels the rest"]), (
        err[-2000:])
    assert 0 < left < 600
    assert q.purge_queue("waiting") == left
    assert q.count_pending_by_queue("waiting") == 0


def test_a_purge_stopped_in_a_step_on_a_redis_server_that_answers_says_exactly_what_it_had_cancelled(own_server):
    # On a server that answers, SIGINT comes while a step of a purge of
    # 10,000 jobs waits for its answer, which is already on its way: the
    # answer is read, and the purge stops before its next step. Its note
    # counts exactly what the store holds cancelled (not "at least" that,
    # a step more being stored), and a call again cancels the rest.
    server = own_server("redis")
    redis_client.run(server.url, "FLUSHDB")
    q = k.PyQueue(backend="redis", db_url=server.url)
    count = 10_000
    for attempt in range(3):
        q.purge_queue("waiting")
        q.enqueue_batch(["waiting.task"] * count, [b""] * count, queues=["waiting"] * count)
        with BatchProgram("redis", server.url, "purge_queue", program="waiting_call_program.py") as program:
            assert program.line() == "ready"
            program.say("go")
            assert program.line() == "calling"
            time.sleep(0.1)
            status, out, err = interrupt(program, "the purge went on {} s after SIGINT")
        lines = [line.strip() for line in out.splitlines()]
        left = q.count_pending_by_queue("waiting")
        if left in (0, count) and attempt < 2:
            continue  # the signal came before the purge's first step, or after its last: again
        assert (status, lines) == (-signal.SIGINT, [
            "raised KeyboardInterrupt:",
            f"note: purge_queue had cancelled {count - left} jobs before that; calling it again cancels the rest"]), (
            err[-2000:])
        assert 0 < left < count
        assert q.purge_queue("waiting") == left
        return


# Seconds a write may take to end after SIGINT while its server is paused: its
# bound is a fraction of a second; this one only tells an end from a wait for
# the server (30 s, the read timeout of a Redis connection).
WRITE_BOUND = 8

# What the note of a write that was stored before the signal says.
WAS_STORED = re.compile(r"the \w+ was stored before this exception was raised: .*")


@pytest.mark.parametrize("store", ["redis", "postgres"])
def test_each_write_of_the_table_stores_what_its_row_says(store, own_server):
    # The table's rows against a server that answers: each call, made in
    # full, changes what its probe reads from the value before to the row's
    # stored value, so that the test below tells a stored call from one that
    # was not.
    q, _ = write_calls.open_store(store, own_server(store))
    wrong = []
    for name, (setup, call, probe, stored) in {**write_calls.ROWS, **write_calls.CUT_ROWS}.items():
        c = setup(q, name)
        before = write_calls.as_json(probe(q, c))
        write_calls.make(call, q, c)
        after = write_calls.as_json(probe(q, c))
        if before == after or after != write_calls.as_json(stored):
            wrong.append((name, before, after))
    assert wrong == []


def wrong_outcomes(run):
    """The calls of an Interrupted run that did not end by the signal within
    WRITE_BOUND, or whose store does not hold what their exception said:
    nothing without a note, the call's whole effect with one saying that it
    was stored, one or the other with one saying that it may have been."""
    wrong = []
    for s in run.said:
        name = s["row"]
        if "went on" in s or s.get("raised") != "KeyboardInterrupt" or s["after"] > WRITE_BOUND:
            wrong.append(s)
            continue
        before, after, stored = run.before[name], run.probe(name), write_calls.as_json(write_calls.row(name)[3])
        notes = s["notes"]
        if not notes:
            right = [before]
        elif len(notes) == 1 and notes[0].startswith(MAY_HAVE_BEEN_STORED):
            right = [before, stored]
        elif len(notes) == 1 and WAS_STORED.fullmatch(notes[0]):
            right = [stored]
        else:
            right = []
        if after not in right:
            wrong.append(dict(s, before=before, store=after))
    return wrong


@pytest.mark.parametrize("store", ["redis", "postgres"])
def test_ctrl_c_ends_every_write_while_the_server_is_paused(store, own_server):
    # Every write method of the queue (write_calls.py), each in a process of
    # its own and all at once, on a server of the test's own paused with
    # SIGSTOP: SIGINT 0.3 s into the call ends it with KeyboardInterrupt well
    # before the server answers, and once the server goes on, the store holds
    # what the exception said.
    run = write_calls.Interrupted(store, own_server(store), WRITE_BOUND)
    assert run.status == 0, run.err[-2000:]
    assert sorted(s["row"] for s in run.said) == sorted(write_calls.ROWS)
    wrong = wrong_outcomes(run)
    assert wrong == [], "\n".join(map(str, wrong))


@pytest.mark.parametrize("store", ["redis", "postgres"])
def test_a_workflow_cancel_cut_by_ctrl_c_is_finished_by_a_call_again(store, own_server):
    # As above, for the writes of several steps that a stop may cut between
    # two of them (write_calls.CUT_ROWS): each ends by the signal, and a call
    # again on a server that answers leaves the store as one uncut call does,
    # wherever the signal cut the first.
    run = write_calls.Interrupted(store, own_server(store), WRITE_BOUND, names=list(write_calls.CUT_ROWS))
    assert run.status == 0, run.err[-2000:]
    assert sorted(s["row"] for s in run.said) == sorted(write_calls.CUT_ROWS)
    late = [s for s in run.said if "went on" in s or s.get("raised") != "KeyboardInterrupt" or s["after"] > WRITE_BOUND]
    assert late == [], "\n".join(map(str, late))
    for name, (_, call, _, stored) in write_calls.CUT_ROWS.items():
        write_calls.make(call, run.q, run.contexts[name])
        assert run.probe(name) == write_calls.as_json(stored), name
