"""The write methods of a PyQueue, one row each, for the tests that make
every one of them on a store that keeps it waiting (paused_writes_program.py,
test_interrupted_waits.py). A row is

    name: (setup, call, probe, stored)

`setup(q, t)` makes what the call acts on (a job, a lock, a workflow run...)
with the test's queue `q`, under names of the row's own (`t`), and returns
the context the call needs, a dict that goes to another process as JSON;
`call(q, c)` makes the call there; `probe(q, c)` reads what the call would
change, and `stored` is what it reads once the call has been stored (probe
before the call reads something else). The rows touch nothing of each
other's, so that they may run at once on one store.

A row's call may be a Prepared one, whose first part the calling process
makes before the server is paused (a durable step's session opened), so
that the signal comes in the write that matters. The rows that set up or
read what the queue's methods do not (a job made running, the steps a job
has stored) do so through RAW, the store that Interrupted sets up.

Interrupted makes them so, on a server of the caller's own."""

import json
import os
import uuid

import kestal._kestal as k
import redis_client
import redis_rows
import workflow_support
from fault_support import PROGRAM_BOUND, BatchProgram, paused, psql_rows
from own_servers import wait_for
from waiting_call_program import LARGE

TASK = "w.task"
# The store the rows are set up on: `backend`, and `sql(statement)` (the
# lines psql prints) or `redis(*words)`.
RAW = None


class Prepared:
    """A call in two parts: `prepare(q, c)` before the server is paused,
    then `call(prepared)` given what it answered."""

    def __init__(self, prepare, call):
        self.prepare = prepare
        self.call = call
WORKFLOW = [("a", "t.a"), ("b", "t.b", ["a"]), ("g", "t.g", ["a"])]


def pending(q, c):
    return q.count_pending_by_queue(c["t"])


def status(q, c):
    job = q.get_job(c["job"])
    return job and job.status


def one_job(q, t):
    return {"t": t, "job": q.enqueue(TASK, b"", queue=t).id}


def jobs(q, t, n=3):
    q.enqueue_batch([f"{t}.task"] * n, [b""] * n, queues=[t] * n)
    return {"t": t}


def named(q, t):
    return {"t": t}


def setting(q, c):
    return q.get_setting(c["t"])


def with_setting(value):
    def setup(q, t):
        q.set_setting(t, value)
        return named(q, t)
    return setup


def periodic(q, c):
    """The row's schedule: whether it is there, and enabled."""
    found = [p["enabled"] for p in q.list_periodic() if p["name"] == c["t"]]
    return found[0] if found else None


def registered(enabled=True):
    def setup(q, t):
        q.register_periodic(t, TASK, "0 0 * * * *")
        if not enabled:
            q.pause_periodic(t)
        return named(q, t)
    return setup


def lock_of(q, c):
    """The lock's holder and when its time runs out (only whether it runs
    out later than at the set-up)."""
    info = q.get_lock_info(c["t"])
    if info is None:
        return None
    return info["owner_id"], info["expires_at"] > c.get("expires_at", 0)


def held_lock(q, t):
    q.acquire_lock(t, "holder", 60_000)
    return {"t": t, "expires_at": q.get_lock_info(t)["expires_at"]}


def subscriptions(q, c):
    """The row's subscriptions of its topic: (name, active) of each."""
    return sorted((s[1], s[4]) for s in q.list_subscriptions() if s[0] == c["t"])


def subscribed(n=1, mode="fanout", active=True):
    def setup(q, t):
        for i in range(n):
            q.register_subscription(t, f"s{i}", TASK, queue=t, mode=mode)
            if not active:
                q.set_subscription_active(t, f"s{i}", False)
        return named(q, t)
    return setup


def declared(q, c):
    return [d[1] for d in q.list_declared_topics() if d[0] == c["t"]]


def log_messages(q, c):
    return len(q.read_topic_messages(c["t"], "s0", 100))


def with_messages(q, t):
    q.register_subscription(t, "s0", TASK, queue=t, mode="log")
    q.publish(t, b"one")
    q.publish(t, b"two")
    first = q.read_topic_messages(t, "s0", 1)[0][0]
    return {"t": t, "cursor": first}


def log_lag(q, c):
    return [s[3] for s in q.topic_log_stats() if s[0] == c["t"]]


def workflow(q, t):
    dag, meta = workflow_support.documents(*WORKFLOW)
    run_id = q.submit_workflow(t, 1, dag, meta, workflow_support.payloads("a", "b", "g"),
                               deferred_node_names=["g"]).run_id
    run, nodes = q.get_workflow_run_detail(run_id)
    return {"t": t, "run": run_id, "job": {n.node_name: n.job_id for n in nodes}["a"]}


def run_state(q, c):
    """The run's state and each step's status."""
    run, nodes = q.get_workflow_run_detail(c["run"])
    return [run.state] + sorted(f"{n.node_name} {n.status}" for n in nodes)


def runs(q, c):
    return len(q.list_workflow_runs(definition_name=c["t"]))


def before_submitting(q, t):
    dag, meta = workflow_support.documents(*WORKFLOW)
    return {"t": t, "dag": dag.hex(), "meta": meta}


def running_job(q, t):
    """A job of the row's, made running as a worker's claim makes it."""
    c = one_job(q, t)
    if RAW.backend == "redis":
        redis_rows.move_live(RAW, c["job"], 1, started_at=1)
    else:
        RAW.sql(f"UPDATE jobs SET status = 1, started_at = 1 WHERE id = '{c['job']}'")
    return c


def steps_stored(q, c):
    """Whether the job has stored a step."""
    if RAW.backend == "redis":
        return RAW.redis("EXISTS", f"kestal:job_steps:{c['job']}") == "1"
    return RAW.sql(f"SELECT count(*) FROM job_steps WHERE job_id = '{c['job']}'") != ["0"]


def step_session(q, c):
    """The first attempt's durable steps of the row's job, as a worker's
    task gets them."""
    os.environ["KESTAL_CLAIM_OWNER"] = "w1"
    return q.inherited_worker_steps().open_step_session(c["job"], 0)


def begun(q, c):
    session = step_session(q, c)
    return session, session.begin_run("charge")


ROWS = {
    # Jobs.
    "enqueue": (named, lambda q, c: q.enqueue(TASK, b"", queue=c["t"]), pending, 1),
    "unique enqueue": (named, lambda q, c: q.enqueue(TASK, b"", queue=c["t"], unique_key=c["t"]), pending, 1),
    "debounced enqueue": (named, lambda q, c: q.enqueue(TASK, b"", queue=c["t"], debounce_key=c["t"],
                                                        debounce_window_ms=60_000, debounce_max_wait_ms=120_000),
                          pending, 1),
    "dependent enqueue": (one_job, lambda q, c: q.enqueue(TASK, b"", queue=c["t"], depends_on=[c["job"]]),
                          pending, 2),
    "enqueue_batch": (named, lambda q, c: q.enqueue_batch([TASK] * 3, [b""] * 3, queues=[c["t"]] * 3), pending, 3),
    "enqueue_batch of 1,000": (named, lambda q, c: q.enqueue_batch([TASK] * 1000, [b""] * 1000,
                                                                   queues=[c["t"]] * 1000), pending, 1000),
    "unique enqueue_batch": (named, lambda q, c: q.enqueue_batch([TASK] * 3, [b""] * 3, queues=[c["t"]] * 3,
                                                                 unique_keys=[f"{c['t']}{i}" for i in range(3)]),
                             pending, 3),
    "cancel_job": (one_job, lambda q, c: q.cancel_job(c["job"]), status, "cancelled"),
    "request_cancel": (running_job, lambda q, c: q.request_cancel(c["job"]),
                       lambda q, c: q.is_cancel_requested(c["job"]), True),
    "purge_queue": (jobs, lambda q, c: q.purge_queue(c["t"]), pending, 0),
    "revoke_task": (jobs, lambda q, c: q.revoke_task(f"{c['t']}.task"), pending, 0),
    "pause_queue": (named, lambda q, c: q.pause_queue(c["t"]), lambda q, c: c["t"] in q.list_paused_queues(), True),
    "resume_queue": (lambda q, t: q.pause_queue(t) or named(q, t), lambda q, c: q.resume_queue(c["t"]),
                     lambda q, c: c["t"] in q.list_paused_queues(), False),
    "replay_job": (one_job, lambda q, c: q.replay_job(c["job"]), pending, 2),
    "requeue_job": (running_job, lambda q, c: q.requeue_job(c["job"]), status, "pending"),
    "update_progress": (running_job, lambda q, c: q.update_progress(c["job"], 50),
                        lambda q, c: q.get_job(c["job"]).progress, 50),
    "write_task_log": (one_job, lambda q, c: q.write_task_log(c["job"], TASK, "INFO", "a line"),
                       lambda q, c: len(q.get_task_logs(c["job"])), 1),
    # Settings and locks.
    "set_setting": (named, lambda q, c: q.set_setting(c["t"], "1"), setting, "1"),
    "set_setting_if": (with_setting("0"), lambda q, c: q.set_setting_if(c["t"], "0", "1"), setting, "1"),
    "delete_setting": (with_setting("0"), lambda q, c: q.delete_setting(c["t"]), setting, None),
    "acquire_lock": (named, lambda q, c: q.acquire_lock(c["t"], "program"), lock_of, ["program", True]),
    "extend_lock": (held_lock, lambda q, c: q.extend_lock(c["t"], "holder", 600_000), lock_of, ["holder", True]),
    "release_lock": (held_lock, lambda q, c: q.release_lock(c["t"], "holder"), lock_of, None),
    # Periodic tasks.
    "register_periodic": (named, lambda q, c: q.register_periodic(c["t"], TASK, "0 0 * * * *"), periodic, True),
    "pause_periodic": (registered(), lambda q, c: q.pause_periodic(c["t"]), periodic, False),
    "resume_periodic": (registered(enabled=False), lambda q, c: q.resume_periodic(c["t"]), periodic, True),
    "delete_periodic": (registered(), lambda q, c: q.delete_periodic(c["t"]), periodic, None),
    # Topics and subscriptions.
    "declare_topic": (named, lambda q, c: q.declare_topic(c["t"], "log"), declared, ["log"]),
    "register_subscription": (named, lambda q, c: q.register_subscription(c["t"], "s0", TASK, queue=c["t"]),
                              subscriptions, [["s0", True]]),
    "unsubscribe": (subscribed(), lambda q, c: q.unsubscribe(c["t"], "s0"), subscriptions, []),
    "set_subscription_active": (subscribed(), lambda q, c: q.set_subscription_active(c["t"], "s0", False),
                                subscriptions, [["s0", False]]),
    "publish": (subscribed(3), lambda q, c: q.publish(c["t"], b"message"), pending, 3),
    "publish to a log": (subscribed(mode="log"), lambda q, c: q.publish(c["t"], b"message"), log_messages, 1),
    "ack_topic_cursor": (with_messages, lambda q, c: q.ack_topic_cursor(c["t"], "s0", c["cursor"]), log_lag, [1]),
    # Workflows.
    "submit_workflow": (before_submitting,
                        lambda q, c: q.submit_workflow(c["t"], 1, bytes.fromhex(c["dag"]), c["meta"],
                                                       workflow_support.payloads("a", "b", "g"),
                                                       deferred_node_names=["g"]),
                        runs, 1),
    "mark_workflow_node_result": (workflow, lambda q, c: q.mark_workflow_node_result(c["job"], False, "boom"),
                                  run_state, ["failed", "a failed", "b skipped", "g skipped"]),
    "set_workflow_node_running": (workflow, lambda q, c: q.set_workflow_node_running(c["run"], "a"), run_state,
                                  ["running", "a running", "b pending", "g pending"]),
    "fail_workflow_node": (workflow, lambda q, c: q.fail_workflow_node(c["run"], "a", "boom"), run_state,
                           ["running", "a failed", "b pending", "g pending"]),
    "skip_workflow_node": (workflow, lambda q, c: q.skip_workflow_node(c["run"], "b"), run_state,
                           ["running", "a pending", "b skipped", "g pending"]),
    "set_workflow_node_waiting_approval": (workflow, lambda q, c: q.set_workflow_node_waiting_approval(c["run"], "g"),
                                           run_state, ["running", "a pending", "b pending", "g waiting_approval"]),
    "resolve_workflow_gate": (workflow, lambda q, c: q.resolve_workflow_gate(c["run"], "g", False, "no"), run_state,
                              ["running", "a pending", "b pending", "g failed"]),
    # Durable steps.
    "commit_run": (running_job, Prepared(begun, lambda p: p[0].commit_run(p[1], b"receipt")), steps_stored, True),
    "sleep_for": (running_job, Prepared(step_session, lambda s: s.sleep_for(600_000, name="nap")), steps_stored,
                  True),
    "set_workflow_run_compensating": (workflow, lambda q, c: q.set_workflow_run_compensating(c["run"]), run_state,
                                      ["compensating", "a pending", "b pending", "g pending"]),
    "set_workflow_run_compensated": (workflow, lambda q, c: q.set_workflow_run_compensated(c["run"], 42), run_state,
                                     ["compensated", "a pending", "b pending", "g pending"]),
    "set_workflow_run_compensation_failed": (workflow,
                                             lambda q, c: q.set_workflow_run_compensation_failed(c["run"], 42, "no"),
                                             run_state, ["compensation_failed", "a pending", "b pending", "g pending"]),
    "set_workflow_run_completed_with_failures": (workflow,
                                                 lambda q, c: q.set_workflow_run_completed_with_failures(c["run"]),
                                                 run_state,
                                                 ["completed_with_failures", "a pending", "b pending", "g pending"]),
    "set_workflow_node_compensation_job": (workflow,
                                           lambda q, c: q.set_workflow_node_compensation_job(c["run"], "a", "c-1", 10),
                                           run_state, ["running", "a compensating", "b pending", "g pending"]),
    "set_workflow_node_compensated": (workflow, lambda q, c: q.set_workflow_node_compensated(c["run"], "a", 11),
                                      run_state, ["running", "a compensated", "b pending", "g pending"]),
    "set_workflow_node_compensation_failed": (workflow, lambda q, c: q.set_workflow_node_compensation_failed(
                                                  c["run"], "a", "no", 12),
                                              run_state, ["running", "a compensation_failed", "b pending", "g pending"]),
    "set_workflow_node_fan_out_count": (workflow, lambda q, c: q.set_workflow_node_fan_out_count(c["run"], "g", 2),
                                        run_state, ["running", "a pending", "b pending", "g running"]),
    "expand_fan_out": (workflow, lambda q, c: q.expand_fan_out(c["run"], "g", ["g[0]"], [b"x"], "t.child", c["t"], 0,
                                                               1000, 0),
                       run_state, ["running", "a pending", "b pending", "g running", "g[0] pending"]),
}

# Writes that fill the socket's buffers of a server that does not read (a
# job's document of 16 MB, a batch of 400 jobs of 40 KB): stopped while they
# are written, nothing stored. Timed by bench/ctrl_c.py; the tests make them
# one at a time (test_interrupted_waits.py).
LARGE_ROWS = {
    "enqueue of 16 MB": (named, lambda q, c: q.enqueue(TASK, b"x" * LARGE, queue=c["t"]), pending, 1),
    "enqueue_batch of 16 MB": (named, lambda q, c: q.enqueue_batch([TASK] * 400, [b"x" * (LARGE // 400)] * 400,
                                                                   queues=[c["t"]] * 400), pending, 400),
}

# Writes of several steps that a stop between two of them leaves half done,
# for a call again to finish: a workflow's cancel closes the run, then skips
# its pending steps.
CUT_ROWS = {
    "cancel_workflow_run": (workflow, lambda q, c: q.cancel_workflow_run(c["run"]), run_state,
                            ["cancelled", "a skipped", "b skipped", "g skipped"]),
}


def row(name):
    """The row `name` of ROWS, LARGE_ROWS or CUT_ROWS."""
    return ROWS.get(name) or LARGE_ROWS.get(name) or CUT_ROWS[name]


def as_json(value):
    """`value` as it reads after a trip through JSON (tuples as lists)."""
    return json.loads(json.dumps(value))


def connections(store, url):
    """What the server tells of its client connections: the ids of those a
    Redis server holds but the one asking; how many a PostgreSQL server
    serves."""
    if store == "redis":
        lines = redis_client.run(url, "CLIENT", "LIST").splitlines()
        return {line.split()[0] for line in lines if " cmd=client|list " not in line}
    return int(psql_rows(url, "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'")[0])


class Raw:
    def __init__(self, backend, run):
        self.backend = backend
        self.redis = self.sql = run


def open_store(store, server):
    """A queue on `server` (a PrivateRedis, its database flushed first, or a
    PrivatePostgres, in a schema of its own), and where a program finds
    its store (as waiting_call_program.py reads it); RAW is that store."""
    global RAW
    if store == "redis":
        redis_client.run(server.url, "FLUSHDB")
        RAW = Raw(store, lambda *words: redis_client.run(server.url, *words))
        return k.PyQueue(backend="redis", db_url=server.url), server.url
    schema = f"t_{uuid.uuid4().hex[:12]}"
    RAW = Raw(store, lambda statement: psql_rows(server.url, f'SET search_path TO "{schema}"; {statement}'))
    return k.PyQueue(backend="postgres", db_url=server.url, schema=schema, pool_size=2), f"{server.url}#{schema}"


def make(call, q, c):
    """Makes the row's call `call` with context `c` in this process, both
    parts of a Prepared one."""
    if isinstance(call, Prepared):
        return call.call(call.prepare(q, c))
    return call(q, c)


class Interrupted:
    """The rows `names` (of ROWS and LARGE_ROWS; all of ROWS unless given)
    set up on `server` (a store of open_store's) and made at once by paused_writes_program.py while the server is paused,
    each call signalled 0.3 s in and given `bound` seconds to end. Once the
    server has gone on and done with the program's connections: `q` a queue
    on the store, `contexts` and `before` each row's context and what its
    probe read before the call, `said` what the program said of each call
    (one dict a row), and `status`, `err` how the program ended."""

    def __init__(self, store, server, bound, names=None):
        rows = {name: row(name) for name in (names or ROWS)}
        self.q, where = open_store(store, server)
        self.contexts = {name: setup(self.q, name) for name, (setup, _, _, _) in rows.items()}
        self.before = {name: self.probe(name) for name in rows}
        clients = connections(store, server.url)
        with BatchProgram(store, where, PROGRAM_BOUND, bound, program="paused_writes_program.py") as program:
            program.say(json.dumps(self.contexts))
            ready = program.line()
            assert ready == "ready", ready
            with paused(server):
                program.say("go")
                self.said = []
                while (line := program.line()) != "done":
                    self.said.append(json.loads(line))
            self.status, _, self.err = program.end()
        wait_for(lambda: connections(store, server.url) <= clients, PROGRAM_BOUND,
                 "the server had not done with the program's connections")

    def probe(self, name):
        """What the row's probe reads now."""
        return as_json(row(name)[2](self.q, self.contexts[name]))
