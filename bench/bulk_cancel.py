"""The bulk cancellations on SQLite, PostgreSQL and Redis: the time of one call,
and what it costs another program beside it.

    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py [--purge 20000] [--dependents 3000]
        [--single 2000] [--repeat 3] [--backend sqlite|postgres|redis|all] [--pg-url URL] [--redis-url URL]
    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --beside [--purge 1000000] [--dependents 100000]
        [--repeat 1] [--backend sqlite|postgres]
    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --race 40 [--backend sqlite|postgres|redis]
    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --shapes [--chain 5000] [--roots 2000] [--small 200]
        [--repeat 3] [--backend sqlite|postgres]
    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --left [--left-roots 2000] [--left-cascade 100000]
        [--busy] [--backend sqlite|postgres]

With --shapes (SQLite and PostgreSQL), cases of one call each on a fresh
store, the graph written straight into the store: chain (cancel_job of the
head of a chain of --chain jobs, each waiting on the one before) beside wide
(cancel_job of a job that --chain jobs wait on directly); roots (purge_queue
of --roots jobs, each waited on by one job of another queue); then small:
cancel_job of a job that 1 job waits on, and of one that 100 wait on,
--small calls each (the figure is the time of one call).

With --left (SQLite and PostgreSQL; --left-to-maintenance below is its
Redis counterpart) a cascade is cut short and left to a worker's
maintenance: a process of its own purges a queue of --left-roots jobs, each
waited on by one job of another queue (and, second, cancels a job that
--left-cascade jobs wait on, as in --beside), and is killed
(SIGKILL) once its cascades have cancelled their first jobs. Then a worker
with the default settings starts (with --busy it runs a stream of jobs that
another program enqueues, 200 a second, meanwhile): the figures are the jobs
left waiting at the kill, and the seconds from the kill until none is left
and no cascade row remains, with the count left at every 10 s (at most
--left-limit seconds).

Cases, each a single call on a fresh store:
  purge    purge_queue of a queue holding --purge Pending jobs;
  cascade  cancel_job of a Pending job that --dependents Pending jobs wait on
           (a third of them directly, the rest behind those, one level each);
  single   --single calls of cancel_job, each of a Pending job no job waits on
           (the cost of looking for dependents that every ending without
           success pays, dead-lettering included): the time of all of them.

With --beside (SQLite and PostgreSQL) the purge and the cascade run in a
process of their own while another program enqueues beside them, one job a
call, as fast as it can: the figures are the call's own time, the other
program's longest call and its failed calls (with the first error), and the
calling process's peak memory above what it held before the call. The
cascade's graph is written straight into the store (enqueue_batch takes no
dependencies), so that setting up 100,000 dependents takes seconds.

With --race SECONDS (every store) a worker of 8 threads runs the
jobs of one queue while, round after round for that long, 2,000 jobs are
enqueued there (each better than the one before, and a tenth of them waited
on by a job of another queue) and a purge of the queue and a revocation of
the task race over them from two threads: the figures are the rounds, the
calls and the calls that failed, with their errors.

The figure of a case is the median of --repeat calls; the spread (lowest and
highest) follows it.

    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --beside-redis
        [--beside-cascade 100000] [--beside-purge 1000000] [--redis-url URL]

What one large call costs the other clients of a Redis server instead
(redis_beside below): a cascade (cancel_job of a job that --beside-cascade
jobs wait on, directly) and a purge (purge_queue of --beside-purge jobs), each
on a fresh store, made by a process of its own, while another program stores
a job every 20 ms on a queue of its own, which a worker serves, and a third
sends PING after PING. Printed: the call's time and how much its process grew
(its peak resident size, before and after the call); the longest PING wait
(about the longest the server was held by one script call); the other
program's longest enqueue and its failures; and the longest time a job of it
waited to start. PostgreSQL uses KESTAL_TEST_POSTGRES_URL (or --pg-url) and
schemas of its own, dropped afterwards; Redis uses KESTAL_TEST_REDIS_URL (or
--redis-url) and a database leased as the tests lease theirs (flushed before
and after). A store without a URL is skipped.

    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --left-to-maintenance
        [--cut 17000,100000] [--cut-shapes wide,roots] [--cut-load idle,busy] [--redis-url URL]

How soon a worker's maintenance finishes a cascade whose caller was killed
(Redis): on a fresh store, N jobs wait on one job ("wide": cancel_job of that
job) or on 500 jobs of a queue, N/500 each ("roots": purge_queue of that
queue); the call runs in a process of its own, killed (SIGKILL, by its pid)
once its cascade is under way. Then a worker serving the waiting jobs' queue
starts, idle, or busy (another program stores a job on a second queue it
serves every 2 ms, and it runs them). Printed: the jobs left pending at the
kill, when the cut cascade's lease lapsed, when the last of them was
cancelled (seconds after the kill and after the lapse), and the jobs still
pending every 10 seconds; when busy, the other program's jobs the worker ran
and the most of them waiting (stored, not yet done) at once, before the lapse
and after it.

    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --killed-again 7 [--killed-waiting 3000]
        [--backend sqlite|postgres]

A call again right after its caller was killed: on a fresh store, a job of
its own task that --killed-waiting jobs wait on, whose revoke_task runs in a
process of its own, killed (SIGKILL) once half of those have ended; then
revoke_task again from the bench, at once: its time and the jobs still
waiting when it returns, each of --killed-again rounds.

    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --restart-redis
        [--restart-sizes 20000,30000] [--restart-keep rdb,aof] [--restart-then again,worker]

A cascade cut by a Redis restart: on a Redis server of the bench's own (a
free port, its files in a temporary folder), N jobs wait on one job, whose
cancel_job runs in a process of its own, killed (SIGKILL) 0.3 s in; then the
server is killed and started again from its files: "rdb" after a SAVE,
"aof" on an append-only file synced at every write (appendfsync always).
Then either the same cancel_job is called again ("again": its answer, its
time, and the jobs left pending when it returns), or a worker runs past the
caller's lease ("worker": the seconds until none is left pending, at most
120). Printed: the jobs left pending at the kill and after.
"""
import argparse
import contextlib
import json
import os
import pickle
import sqlite3
import statistics
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
sys.path.insert(0, _stage)

import kestal._kestal as K  # noqa: E402
from fresh_stores import add_store_options, stores  # noqa: E402

TASK = "bench.noop"
PAYLOAD = pickle.dumps(((), {}))
CHUNK = 1000


def purge(q, n):
    for start in range(0, n, CHUNK):
        k = min(CHUNK, n - start)
        q.enqueue_batch([TASK] * k, [PAYLOAD] * k, queues=["purged"] * k)
    started = time.perf_counter()
    got = q.purge_queue("purged")
    took = time.perf_counter() - started
    if got != n:
        raise SystemExit(f"purge_queue cancelled {got} of {n} jobs")
    return took


def cascade(q, n):
    root = q.enqueue(TASK, PAYLOAD, queue="held", delay_seconds=3600)
    first = [q.enqueue(TASK, PAYLOAD, queue="held", depends_on=[root.id]).id for _ in range(n // 3)]
    for i in range(n - len(first)):
        q.enqueue(TASK, PAYLOAD, queue="held", depends_on=[first[i % len(first)]])
    started = time.perf_counter()
    if not q.cancel_job(root.id):
        raise SystemExit("the root was not cancelled")
    took = time.perf_counter() - started
    last = q.get_job(first[-1])
    if last is None or last.status != "cancelled":
        raise SystemExit(f"a dependent was left {last.status if last else 'missing'}")
    return took


def single(q, n):
    ids = [j.id for j in q.enqueue_batch([TASK] * n, [PAYLOAD] * n, queues=["single"] * n)]
    started = time.perf_counter()
    for job_id in ids:
        if not q.cancel_job(job_id):
            raise SystemExit("a job was not cancelled")
    return time.perf_counter() - started


# ---- beside: another program's calls while one bulk call runs ---------------

SQL_OTHER_PROGRAM = r"""
import json, pickle, sys, time
sys.path.insert(0, sys.argv[1])
import kestal._kestal as K
q = K.PyQueue(**json.loads(sys.argv[2]))
payload = pickle.dumps(((), {}))
q.enqueue("bench.other", payload, queue="other")
print("ready", flush=True)
longest, calls, failures, first = 0.0, 0, 0, None
while not sys.stdin.closed:
    started = time.perf_counter()
    try:
        q.enqueue("bench.other", payload, queue="other")
    except Exception as e:
        failures += 1
        first = first or f"{type(e).__name__}: {e}"
    took = time.perf_counter() - started
    longest, calls = max(longest, took), calls + 1
    if calls % 20 == 0:
        import select
        if select.select([sys.stdin], [], [], 0)[0]:
            break
print(json.dumps({"longest": longest, "calls": calls, "failures": failures, "first": first}), flush=True)
"""

SQL_BULK_CALLER = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kestal._kestal as K
q = K.PyQueue(**json.loads(sys.argv[2]))
op, arg = sys.argv[3], sys.argv[4]
q.enqueue_batch(["bench.warm"] * 10, [b"x"] * 10, queues=["warm"] * 10)

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) / 1024

before = status("VmRSS:")
print("ready", flush=True)
sys.stdin.readline()
started = time.perf_counter()
answer = q.purge_queue(arg) if op == "purge" else q.cancel_job(arg)
took = time.perf_counter() - started
print(json.dumps({"took": took, "answer": answer, "grew": status("VmHWM:") - before}), flush=True)
"""


def sql_statements(kwargs, statements):
    """Runs the statements in the store (the graph's edges)."""
    if kwargs.get("backend") == "postgres":
        script = f'SET search_path TO "{kwargs["schema"]}";\n' + ";\n".join(statements) + ";\n"
        subprocess.run(["psql", kwargs["db_url"], "-q", "-v", "ON_ERROR_STOP=1"], input=script, text=True,
                       check=True, capture_output=True, timeout=600)
        return
    db = sqlite3.connect(kwargs["db_path"], timeout=60)
    with db:
        for st in statements:
            db.execute(st)
    db.close()


def cascade_graph(q, kwargs, n):
    """A root and n Pending jobs waiting on it: a third directly, the rest one
    level further, each behind one of the first third. Returns the root's id."""
    root = q.enqueue(TASK, PAYLOAD, queue="held", delay_seconds=3600).id
    ids = []
    for start in range(0, n, CHUNK):
        k = min(CHUNK, n - start)
        ids += [j.id for j in q.enqueue_batch([TASK] * k, [PAYLOAD] * k, queues=["held"] * k)]
    first = ids[: n // 3]
    edges = [(j, root) for j in first] + [(j, first[i % len(first)]) for i, j in enumerate(ids[len(first):])]
    statements = []
    for start in range(0, len(edges), 5000):
        part = edges[start:start + 5000]
        values = ", ".join(f"('{uuid.uuid4()}', '{a}', '{b}')" for a, b in part)
        statements.append(f"INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES {values}")
    statements.append("UPDATE jobs SET has_deps = TRUE WHERE queue = 'held' AND id <> '" + root + "'")
    sql_statements(kwargs, statements)
    return root


def beside(kwargs, op, arg, stage):
    """Runs `op` in a process of its own while another program enqueues."""
    text = json.dumps(kwargs)
    caller = subprocess.Popen([sys.executable, "-c", SQL_BULK_CALLER, stage, text, op, arg], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    other = subprocess.Popen([sys.executable, "-c", SQL_OTHER_PROGRAM, stage, text], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        for p in (caller, other):
            if p.stdout.readline().strip() != "ready":
                raise SystemExit("a helper process did not start")
        time.sleep(0.5)  # the other program's calls run before the call too
        caller.stdin.write("go\n")
        caller.stdin.flush()
        done = json.loads(caller.stdout.readline())
        time.sleep(0.5)
        other.stdin.close()
        seen = json.loads(other.stdout.readline())
    finally:
        for p in (caller, other):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=60)
    return done, seen


def run_beside(label, fresh, args):
    stage = os.environ.get("KESTAL_STAGE") or _stage
    cases = (("cascade", args.dependents), ("purge", args.purge))
    for name, n in cases:
        rows = []
        for _ in range(args.repeat):
            with fresh.kwargs() as kwargs:
                q = K.PyQueue(**kwargs)
                if name == "purge":
                    for start in range(0, n, 10 * CHUNK):
                        k = min(10 * CHUNK, n - start)
                        q.enqueue_batch([TASK] * k, [PAYLOAD] * k, queues=["purged"] * k)
                    arg = "purged"
                else:
                    arg = cascade_graph(q, kwargs, n)
                done, seen = beside(kwargs, name, arg, stage)
                want = n if name == "purge" else True
                if done["answer"] != want:
                    raise SystemExit(f"{name} answered {done['answer']}, not {want}")
                if name == "cascade":
                    left = q.stats_by_queue("held")["pending"]
                    if left:
                        raise SystemExit(f"{left} dependents were left pending")
                del q
                rows.append((done["took"], seen["longest"], seen["failures"], done["grew"], seen["first"]))
        took = statistics.median(r[0] for r in rows)
        longest = max(r[1] for r in rows)
        failures = sum(r[2] for r in rows)
        grew = max(r[3] for r in rows)
        first = next((r[4] for r in rows if r[4]), "")
        print(f"{label:9} {name:8} N={n:>8}  call {took:7.2f} s  other's longest {longest:6.3f} s  "
              f"failed {failures:3}  caller +{grew:6.0f} MiB  {first}", flush=True)


# ---- race: purges and revocations racing a worker -----------------------------

RACE_WORKER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import json
import kestal._kestal as K
q = K.PyQueue(**json.loads(sys.argv[2]))
q.run_worker({sys.argv[3]: lambda *a, **k: None}, [], queues=["race"], threads=8)
"""


def run_race(label, fresh, args):
    import threading

    stage = os.environ.get("KESTAL_STAGE") or _stage
    with fresh.kwargs() as kwargs:
        q = K.PyQueue(**kwargs)
        # Other jobs, and statistics taken before the racing jobs come, so that
        # each bulk read walks its own index, not the whole table.
        for _ in range(20):
            q.enqueue_batch(["bench.other"] * CHUNK, [PAYLOAD] * CHUNK, queues=["other"] * CHUNK)
        if kwargs.get("backend") == "postgres":
            sql_statements(kwargs, ["ANALYZE jobs"])
        worker = subprocess.Popen([sys.executable, "-c", RACE_WORKER, stage, json.dumps(kwargs), TASK])
        rounds, calls, errors = 0, 0, {}
        try:
            ends = time.monotonic() + args.race
            while time.monotonic() < ends:
                n = 2000
                jobs = q.enqueue_batch([TASK] * n, [PAYLOAD] * n, queues=["race"] * n, priorities=list(range(n)))
                for j in jobs[::10]:
                    q.enqueue("bench.waiting", PAYLOAD, queue="waiting", depends_on=[j.id])
                answers = {}

                def call(name, f):
                    try:
                        answers[name] = f()
                    except Exception as e:  # noqa: BLE001 - every failure is counted and shown
                        text = f"{type(e).__name__}: {e}"
                        errors[text] = errors.get(text, 0) + 1

                threads = [threading.Thread(target=call, args=("purge", lambda: q.purge_queue("race"))),
                           threading.Thread(target=call, args=("revoke", lambda: q.revoke_task(TASK)))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                rounds, calls = rounds + 1, calls + 2
        finally:
            worker.terminate()
            try:
                worker.wait(60)
            except subprocess.TimeoutExpired:
                worker.kill()
                worker.wait(30)
            del q
    failed = sum(errors.values())
    print(f"{label:9} race     {args.race:.0f} s  rounds {rounds:4}  calls {calls:5}  failed {failed:3}", flush=True)
    for text, count in sorted(errors.items()):
        print(f"{'':9}   {count:4} x {text}", flush=True)


def run(label, fresh, args):
    cases = (("purge", purge, args.purge), ("cascade", cascade, args.dependents), ("single", single, args.single))
    for name, case, n in cases:
        times = []
        for _ in range(args.repeat):
            with fresh() as q:
                q.enqueue_batch([TASK] * 10, [PAYLOAD] * 10, queues=["warm"] * 10)  # connections, outside the figure
                times.append(case(q, n))
        med = statistics.median(times)
        spread = f"({min(times):.3f} .. {max(times):.3f})"
        rate = f"{n / med:>10,.0f} jobs/s" if name != "cascade" else " " * 17
        print(f"{label:9} {name:8} N={n:>6}  {med:8.3f} s {spread:20} {rate}", flush=True)


# ---- shapes: a chain against a wide cascade; small cascades -------------------


def write_edges(kwargs, edges, waiting_queue):
    """Writes (waiting, waited for) edges straight into the store, then has
    PostgreSQL's statistics taken, as its autovacuum would after that many
    enqueues one by one."""
    statements = []
    for start in range(0, len(edges), 5000):
        part = edges[start:start + 5000]
        values = ", ".join(f"('{uuid.uuid4()}', '{a}', '{b}')" for a, b in part)
        statements.append(f"INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES {values}")
    statements.append(f"UPDATE jobs SET has_deps = TRUE WHERE queue = '{waiting_queue}'")
    if kwargs.get("backend") == "postgres":
        statements.append("ANALYZE")
    sql_statements(kwargs, statements)


def pending_jobs(q, n, queue):
    ids = []
    for start in range(0, n, 10 * CHUNK):
        k = min(10 * CHUNK, n - start)
        ids += [j.id for j in q.enqueue_batch([TASK] * k, [PAYLOAD] * k, queues=[queue] * k)]
    return ids


def shaped(q, kwargs, n, shape):
    """cancel_job of a job that n jobs wait on, as a chain or all directly."""
    root = q.enqueue(TASK, PAYLOAD, queue="root").id
    ids = pending_jobs(q, n, "held")
    if shape == "chain":
        edges = [(ids[0], root)] + [(ids[i], ids[i - 1]) for i in range(1, n)]
    else:
        edges = [(j, root) for j in ids]
    write_edges(kwargs, edges, "held")
    started = time.perf_counter()
    if not q.cancel_job(root):
        raise SystemExit("the root was not cancelled")
    took = time.perf_counter() - started
    left = q.stats_by_queue("held")["pending"]
    if left:
        raise SystemExit(f"{left} dependents were left pending")
    return took


def roots(q, kwargs, n):
    """purge_queue of n jobs, each waited on by one job of another queue."""
    purged = pending_jobs(q, n, "purged")
    waiting = pending_jobs(q, n, "held")
    write_edges(kwargs, list(zip(waiting, purged)), "held")
    started = time.perf_counter()
    got = q.purge_queue("purged")
    took = time.perf_counter() - started
    if got != n or q.stats_by_queue("held")["pending"]:
        raise SystemExit(f"purge_queue cancelled {got} of {n}, or left dependents pending")
    return took


def small(q, kwargs, calls, width):
    """The time of one cancel_job of a job that `width` jobs wait on, over
    `calls` calls (the median)."""
    roots = pending_jobs(q, calls, "root")
    waiting = pending_jobs(q, calls * width, "held")
    if kwargs.get("backend") == "redis":
        raise SystemExit("small is for the SQL stores")
    write_edges(kwargs, [(w, roots[i // width]) for i, w in enumerate(waiting)], "held")
    times = []
    for root in roots:
        started = time.perf_counter()
        if not q.cancel_job(root):
            raise SystemExit("a job was not cancelled")
        times.append(time.perf_counter() - started)
    if q.stats_by_queue("held")["pending"]:
        raise SystemExit("dependents were left pending")
    return statistics.median(times)


def run_shapes(label, fresh, args):
    if label == "redis":
        return
    for name, n in (("chain", args.chain), ("wide", args.chain)):
        times = []
        for _ in range(args.repeat):
            with fresh.kwargs() as kwargs:
                q = K.PyQueue(**kwargs)
                q.enqueue_batch([TASK] * 10, [PAYLOAD] * 10, queues=["warm"] * 10)
                times.append(shaped(q, kwargs, n, name))
                del q
        print(f"{label:9} {name:8} N={n:>6}  {statistics.median(times):8.3f} s "
              f"({min(times):.3f} .. {max(times):.3f})", flush=True)
    times = []
    for _ in range(args.repeat):
        with fresh.kwargs() as kwargs:
            q = K.PyQueue(**kwargs)
            q.enqueue_batch([TASK] * 10, [PAYLOAD] * 10, queues=["warm"] * 10)
            times.append(roots(q, kwargs, args.roots))
            del q
    print(f"{label:9} roots    N={args.roots:>6}  {statistics.median(times):8.3f} s "
          f"({min(times):.3f} .. {max(times):.3f})", flush=True)
    for width in (1, 100):
        times = []
        for _ in range(args.repeat):
            with fresh.kwargs() as kwargs:
                q = K.PyQueue(**kwargs)
                q.enqueue_batch([TASK] * 10, [PAYLOAD] * 10, queues=["warm"] * 10)
                times.append(small(q, kwargs, args.small, width))
                del q
        print(f"{label:9} small    {width:>3} waiting  {statistics.median(times) * 1e3:8.3f} ms a call "
              f"({min(times) * 1e3:.3f} .. {max(times) * 1e3:.3f})", flush=True)


# ---- left: a cut cascade finished by a worker's maintenance -------------------

LEFT_CALLER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import kestal._kestal as K
q = K.PyQueue(**json.loads(sys.argv[2]))
q.stats()
print("ready", flush=True)
sys.stdin.readline()
call = {"purge": q.purge_queue, "revoke": q.revoke_task}.get(sys.argv[3], q.cancel_job)
print(call(sys.argv[4]), flush=True)
"""

LEFT_WORKER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import kestal._kestal as K
q = K.PyQueue(**json.loads(sys.argv[2]))
q.run_worker({sys.argv[3]: lambda *a, **k: None}, [], queues=["busy"])
"""

LEFT_FEEDER = r"""
import json, pickle, sys, time
sys.path.insert(0, sys.argv[1])
import kestal._kestal as K
q = K.PyQueue(**json.loads(sys.argv[2]))
payload = pickle.dumps(((), {}))
while True:
    q.enqueue(sys.argv[3], payload, queue="busy")
    time.sleep(0.005)
"""


def sql_count(kwargs, query):
    if kwargs.get("backend") == "postgres":
        out = subprocess.run(["psql", kwargs["db_url"], "-qAt", "-c",
                              f'SET search_path TO "{kwargs["schema"]}"; {query}'],
                             capture_output=True, text=True, timeout=60, check=True)
        return int(out.stdout.split()[-1])
    db = sqlite3.connect(kwargs["db_path"], timeout=60)
    try:
        return db.execute(query).fetchone()[0]
    finally:
        db.close()


def set_caller_going(caller):
    """Waits for LEFT_CALLER's "ready", then tells it to make its call."""
    if caller.stdout.readline().strip() != "ready":
        raise SystemExit("the caller did not start")
    caller.stdin.write("go\n")
    caller.stdin.flush()


def left_case(kwargs, stage, what, n, busy, limit):
    q = K.PyQueue(**kwargs)
    if what == "purge":
        roots = pending_jobs(q, n, "purged")
        waiting = pending_jobs(q, n, "held")
        write_edges(kwargs, list(zip(waiting, roots)), "held")
        arg = "purged"
    else:
        arg = cascade_graph(q, kwargs, n)
    text = json.dumps(kwargs)
    pending = "SELECT count(*) FROM jobs WHERE queue = 'held' AND status = 0"
    cancelled = "SELECT count(*) FROM archived_jobs WHERE queue = 'held'"
    caller = subprocess.Popen([sys.executable, "-c", LEFT_CALLER, stage, text, what, arg], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    helpers = []
    try:
        set_caller_going(caller)
        deadline = time.monotonic() + 600
        while sql_count(kwargs, cancelled) == 0:
            if time.monotonic() > deadline or caller.poll() is not None:
                raise SystemExit("the cascade did not begin")
            time.sleep(0.01)
        caller.kill()
        caller.wait(60)
        killed = time.monotonic()
        left = sql_count(kwargs, pending)
        helpers.append(subprocess.Popen([sys.executable, "-c", LEFT_WORKER, stage, text, TASK]))
        if busy:
            helpers.append(subprocess.Popen([sys.executable, "-c", LEFT_FEEDER, stage, text, TASK]))
        marks, next_mark = [], 10
        while True:
            now = time.monotonic() - killed
            remaining = sql_count(kwargs, pending)
            rows = sql_count(kwargs, "SELECT count(*) FROM job_cascades")
            if remaining == 0 and rows == 0:
                break
            if now >= next_mark:
                marks.append(f"{next_mark}s:{remaining}")
                next_mark += 10
            if now > limit:
                marks.append(f"gave up: {remaining} still waiting")
                break
            time.sleep(0.25)
        took = time.monotonic() - killed
    finally:
        for p in [caller, *helpers]:
            if p.poll() is None:
                p.kill()
            p.wait(60)
        del q
    return left, took, marks


def killed_again_case(kwargs, stage, n):
    """revoke_task of a task whose one job n jobs wait on, in a process of its
    own killed (SIGKILL) once half of them have ended, then revoke_task again
    at once from here: (about as many left at the kill, the call's time, left
    after it)."""
    q = K.PyQueue(**kwargs)
    root = q.enqueue("bench.revoked", PAYLOAD, queue="roots", delay_seconds=3600).id
    waiting = pending_jobs(q, n, "held")
    write_edges(kwargs, [(w, root) for w in waiting], "held")
    pending = "SELECT count(*) FROM jobs WHERE queue = 'held' AND status = 0"
    caller = subprocess.Popen([sys.executable, "-c", LEFT_CALLER, stage, json.dumps(kwargs), "revoke",
                               "bench.revoked"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        set_caller_going(caller)
        deadline = time.monotonic() + 600
        left = n
        while left > n // 2:
            if time.monotonic() > deadline or caller.poll() is not None:
                raise SystemExit("the caller ended before half of the jobs had")
            left = sql_count(kwargs, pending)
        # The call again at once, while the killed caller's connection may
        # still be running its statement.
        caller.kill()
        began = time.perf_counter()
        q.revoke_task("bench.revoked")
        took = time.perf_counter() - began
    finally:
        if caller.poll() is None:
            caller.kill()
        caller.wait(60)
    after = sql_count(kwargs, pending)
    del q
    return left, took, after


def run_killed_again(label, fresh, args):
    if label == "redis":
        return
    stage = os.environ.get("KESTAL_STAGE") or _stage
    for round_ in range(args.killed_again):
        with fresh.kwargs() as kwargs:
            left, took, after = killed_again_case(kwargs, stage, args.killed_waiting)
        print(f"{label:9} round {round_ + 1}: about {left:>6} waiting at the kill; revoke_task again returned in "
              f"{took * 1000:7.1f} ms with {after} still waiting", flush=True)


def run_left(label, fresh, args):
    if label == "redis":
        return
    stage = os.environ.get("KESTAL_STAGE") or _stage
    for what, n in (("purge", args.left_roots), ("cascade", args.left_cascade)):
        with fresh.kwargs() as kwargs:
            left, took, marks = left_case(kwargs, stage, what, n, args.busy, args.left_limit)
        mode = "busy" if args.busy else "idle"
        print(f"{label:9} left {what:8} N={n:>7} {mode}: {left:>7} waiting at the kill, none after {took:6.1f} s  "
              f"[{' '.join(marks)}]", flush=True)


# ---- What a large call costs the other clients of a Redis server -----------

OTHER = "other"


def _pinger(url, stop, out):
    """PING after PING until `stop`: the longest wait."""
    from redis_batch_hold import ping_until

    longest = [0.0]
    ping_until(url, stop, lambda _, waited: longest.__setitem__(0, max(longest[0], waited)))
    out.put(longest[0])


def _other_program(url, stop, out):
    """Stores a job on queue OTHER every 20 ms until `stop`: (their ids, the
    longest enqueue, the failures and the first failure's text)."""
    from enqueue import K

    q = K.PyQueue(backend="redis", db_url=url)
    ids, longest, failures, first = [], 0.0, 0, ""
    while not stop.is_set():
        t0 = time.perf_counter()
        try:
            ids.append(q.enqueue(TASK, PAYLOAD, queue=OTHER).id)
        except Exception as e:  # noqa: BLE001 - every failure is counted
            failures += 1
            first = first or str(e)
        longest = max(longest, time.perf_counter() - t0)
        time.sleep(0.02)
    out.put((ids, longest, failures, first))


def _worker(url):
    from enqueue import K

    q = K.PyQueue(backend="redis", db_url=url)
    q.run_worker({TASK: lambda *a, **k: None}, [], queues=[OTHER])


def _caller(url, what, arg, out):
    """Makes the call in a process of its own: (seconds, growth of the peak
    resident size in MiB, the call's answer)."""
    import resource

    from enqueue import K

    q = K.PyQueue(backend="redis", db_url=url)
    q.stats()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    got = q.cancel_job(arg) if what == "cascade" else q.purge_queue(arg)
    took = time.perf_counter() - t0
    out.put((took, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, got))


def redis_beside(url, what, n):
    """One large call on a fresh store beside the other clients; prints its line."""
    import multiprocessing

    from enqueue import K, redis_cli

    ctx = multiprocessing.get_context("spawn")
    redis_cli(url, "FLUSHDB")
    q = K.PyQueue(backend="redis", db_url=url)
    if what == "cascade":
        arg = q.enqueue(TASK, PAYLOAD, queue="held", delay_seconds=3600).id
        for _ in range(n):
            q.enqueue(TASK, PAYLOAD, queue="held", depends_on=[arg])
    else:
        arg = "purged"
        for start in range(0, n, 10000):
            k = min(10000, n - start)
            q.enqueue_batch([TASK] * k, [PAYLOAD] * k, queues=[arg] * k)
    worker = ctx.Process(target=_worker, args=(url,))
    worker.start()
    warm = q.enqueue(TASK, PAYLOAD, queue=OTHER).id
    deadline = time.monotonic() + 60
    while q.get_job(warm).status != "complete" and time.monotonic() < deadline:
        time.sleep(0.05)
    stop, pings, others, calls = ctx.Event(), ctx.Queue(), ctx.Queue(), ctx.Queue()
    helpers = [ctx.Process(target=_pinger, args=(url, stop, pings)),
               ctx.Process(target=_other_program, args=(url, stop, others))]
    for p in helpers:
        p.start()
    time.sleep(1)
    caller = ctx.Process(target=_caller, args=(url, what, arg, calls))
    caller.start()
    took, grew, got = calls.get(timeout=3600)
    caller.join(60)
    time.sleep(1)
    stop.set()
    ping = pings.get(timeout=120)
    ids, enqueue_longest, failures, first = others.get(timeout=120)
    for p in helpers:
        p.join(60)
    waits = []
    deadline = time.monotonic() + 300
    for job_id in ids:
        job = q.get_job(job_id)
        while job.status != "complete" and time.monotonic() < deadline:
            time.sleep(0.05)
            job = q.get_job(job_id)
        if job.started_at is not None:
            waits.append(job.started_at - job.created_at)
    worker.terminate()
    worker.join(60)
    if worker.is_alive():
        worker.kill()
        worker.join(30)
    redis_cli(url, "FLUSHDB")
    label = f"{what} of {n:,}"
    print(f"{label:22} call {took:7.2f} s (answer {got}), caller grew {grew:6.1f} MiB; PING longest "
          f"{ping * 1e3:7.1f} ms; other program: {len(ids)} enqueues, longest {enqueue_longest * 1e3:7.1f} ms, "
          f"{failures} failed{(' (' + first + ')') if first else ''}, longest wait to start "
          f"{max(waits, default=0) / 1e3:6.2f} s", flush=True)


# ---- A cut cascade left to a worker's maintenance (Redis) ------------------

HELD = "held"
BUSY = "busy"


def _maintenance_worker(url):
    from enqueue import K

    q = K.PyQueue(backend="redis", db_url=url)
    q.run_worker({TASK: lambda *a, **k: None}, [], queues=[HELD, BUSY])


def _busy_program(url, stop):
    """Stores a job on queue BUSY every 2 ms until `stop`."""
    from enqueue import K

    q = K.PyQueue(backend="redis", db_url=url)
    while not stop.is_set():
        q.enqueue(TASK, PAYLOAD, queue=BUSY)
        time.sleep(0.002)


def _cut_caller(url, what, arg):
    from enqueue import K

    q = K.PyQueue(backend="redis", db_url=url)
    q.cancel_job(arg) if what == "wide" else q.purge_queue(arg)


def redis_left_to_maintenance(url, shape, n, busy):
    """One cut cascade on a fresh store, left to a worker; prints its line."""
    import multiprocessing
    import signal

    from enqueue import K, redis_cli

    ctx = multiprocessing.get_context("spawn")
    redis_cli(url, "FLUSHDB")
    q = K.PyQueue(backend="redis", db_url=url)
    if shape == "wide":
        arg = q.enqueue(TASK, PAYLOAD, queue="roots", delay_seconds=3600).id
        roots = [arg]
    else:
        arg = "roots"
        roots = [j.id for j in q.enqueue_batch([TASK] * 500, [PAYLOAD] * 500, queues=["roots"] * 500,
                                               delay_seconds_list=[3600] * 500)]
    for i in range(n):
        q.enqueue(TASK, PAYLOAD, queue=HELD, depends_on=[roots[i % len(roots)]])

    def count(*cmd):
        out = redis_cli(url, *cmd)
        return int(out) if out.lstrip("-").isdigit() else 0

    caller = ctx.Process(target=_cut_caller, args=(url, shape, arg))
    caller.start()
    deadline = time.monotonic() + 600
    while (count("SCARD", "kestal:archived:status:5") < len(roots) + 1000 and caller.is_alive()
           and time.monotonic() < deadline):
        time.sleep(0.01)
    os.kill(caller.pid, signal.SIGKILL)
    caller.join(60)
    killed = time.time()
    left = count("SCARD", f"kestal:jobs:by_queue:{HELD}")
    leases = redis_cli(url, "ZRANGE", "kestal:cascades", "0", "-1", "WITHSCORES").split()
    lapse = max((float(x) for x in leases[1::2]), default=killed * 1000) / 1000 - killed
    stop = ctx.Event()
    helpers = [ctx.Process(target=_maintenance_worker, args=(url,))]
    if busy:
        helpers.append(ctx.Process(target=_busy_program, args=(url, stop)))
    for p in helpers:
        p.start()
    samples, pending, next_sample, backlog = [], left, 10.0, [0, 0]
    deadline = time.monotonic() + 900
    while pending > 0 and time.monotonic() < deadline:
        time.sleep(0.25)
        pending = count("SCARD", f"kestal:jobs:by_queue:{HELD}")
        if busy:
            waiting = count("SCARD", f"kestal:jobs:by_queue:{BUSY}")
            after_lapse = time.time() - killed >= lapse
            backlog[after_lapse] = max(backlog[after_lapse], waiting)
        if time.time() - killed >= next_sample:
            samples.append(f"{pending}@{next_sample:.0f}s")
            next_sample += 10
    done = time.time() - killed
    ran = count("SCARD", "kestal:archived:status:2")
    stop.set()
    for p in reversed(helpers):
        if p is not helpers[0]:
            p.join(60)
    helpers[0].terminate()
    helpers[0].join(60)
    if helpers[0].is_alive():
        helpers[0].kill()
        helpers[0].join(30)
    redis_cli(url, "FLUSHDB")
    label = f"{shape} {n:,} {'busy' if busy else 'idle'}"
    finished = (f"finished {done:6.1f} s after the kill, {done - lapse:6.1f} s after the lapse" if pending == 0
                else f"{pending} still pending after {done:.0f} s")
    print(f"{label:20} left {left:>7,} at the kill; lease lapsed {lapse:5.1f} s after it; {finished}; "
          f"pending: {' '.join(samples) or '-'}"
          f"{f'; the worker ran {ran:,} other jobs, at most {backlog[0]} of them waiting before the lapse and {backlog[1]} after it' if busy else ''}",
          flush=True)


@contextlib.contextmanager
def own_redis(keep):
    """The URL of a redis-server of the bench's own, keeping its data as
    `keep` says ("rdb": the file a SAVE writes; "aof": an append-only file
    synced at every write), and a function that kills it (SIGKILL) and
    starts it again on the same port from its files."""
    folder = tempfile.mkdtemp(prefix="kestal-bench-redis-")
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    words = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--dir", folder, "--save", "",
             "--logfile", os.path.join(folder, "server.log")]
    words += ["--appendonly", "yes", "--appendfsync", "always"] if keep == "aof" else ["--appendonly", "no"]
    url = f"redis://127.0.0.1:{port}/0"
    server = []

    def start():
        server.append(subprocess.Popen(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        from enqueue import redis_cli

        deadline = time.monotonic() + 60
        while "\nloading:0" not in redis_cli(url, "INFO", "persistence"):
            if time.monotonic() > deadline or server[-1].poll() is not None:
                raise SystemExit("redis-server did not start within 60 s")
            time.sleep(0.05)

    def restart():
        server[-1].kill()
        server[-1].wait(60)
        start()

    start()
    try:
        yield url, restart
    finally:
        for p in server:
            if p.poll() is None:
                p.kill()
            p.wait(60)
        shutil.rmtree(folder, ignore_errors=True)


def redis_restart_case(n, keep, then):
    """One cascade cut by a restart, on a server of its own; prints its line."""
    import multiprocessing
    import signal

    from enqueue import K, redis_cli

    ctx = multiprocessing.get_context("spawn")
    with own_redis(keep) as (url, restart):
        q = K.PyQueue(backend="redis", db_url=url)
        root = q.enqueue(TASK, PAYLOAD, queue="roots", delay_seconds=3600).id
        for first in range(0, n, CHUNK):
            for _ in range(first, min(n, first + CHUNK)):
                q.enqueue(TASK, PAYLOAD, queue=HELD, depends_on=[root])

        def pending():
            out = redis_cli(url, "SCARD", f"kestal:jobs:by_queue:{HELD}")
            return int(out) if out.isdigit() else -1

        caller = ctx.Process(target=_cut_caller, args=(url, "wide", root))
        caller.start()
        deadline = time.monotonic() + 120
        while redis_cli(url, "ZCARD", "kestal:cascades") != "1" and time.monotonic() < deadline:
            time.sleep(0.005)
        time.sleep(0.3)
        os.kill(caller.pid, signal.SIGKILL)
        caller.join(60)
        at_kill = pending()
        if keep == "rdb":
            redis_cli(url, "SAVE")
        del q
        restart()
        q = K.PyQueue(backend="redis", db_url=url)
        if then == "again":
            began = time.perf_counter()
            answer = q.cancel_job(root)
            took = time.perf_counter() - began
            outcome = f"cancel_job again answered {answer} in {took:.2f} s, {pending():,} left pending"
        else:
            worker = ctx.Process(target=_maintenance_worker, args=(url,))
            worker.start()
            began = time.monotonic()
            none_pending = None
            while time.monotonic() - began < 120:
                if none_pending is None and pending() == 0:
                    none_pending = time.monotonic() - began
                if none_pending is not None and redis_cli(url, "ZCARD", "kestal:cascades") == "0":
                    break
                time.sleep(0.25)
            left = pending()
            worker.terminate()
            worker.join(60)
            if worker.is_alive():
                worker.kill()
                worker.join(30)
            outcome = (f"a worker left none pending after {none_pending:.1f} s" if none_pending is not None
                       else f"a worker left {left:,} pending after 120 s")
        print(f"{n:>7,} {keep} then {then:6} left {at_kill:>7,} at the kill; {outcome}; "
              f"cascades left: {redis_cli(url, 'ZCARD', 'kestal:cascades')}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--purge", type=int, default=20000, help="Pending jobs the purge cancels")
    ap.add_argument("--dependents", type=int, default=3000, help="jobs waiting on the cancelled one")
    ap.add_argument("--single", type=int, default=2000, help="jobs cancelled one call each")
    ap.add_argument("--repeat", type=int, default=3, help="calls per case; the figure is their median")
    ap.add_argument("--beside", action="store_true",
                    help="another program's calls beside a purge and a cascade (SQLite, PostgreSQL)")
    ap.add_argument("--race", type=float, default=0,
                    help="seconds of purges and revocations racing a worker of 8 threads")
    ap.add_argument("--shapes", action="store_true", help="a chain beside a wide cascade; small cascades")
    ap.add_argument("--chain", type=int, default=5000, help="jobs of the chain and of the wide cascade")
    ap.add_argument("--small", type=int, default=200, help="calls of each small cascade")
    ap.add_argument("--roots", type=int, default=2000, help="purged jobs, each waited on by one")
    ap.add_argument("--left", action="store_true", help="cut cascades left to a worker's maintenance")
    ap.add_argument("--left-roots", type=int, default=2000, help="purged jobs, each waited on by one")
    ap.add_argument("--left-cascade", type=int, default=100000, help="jobs of the cut cancel_job cascade")
    ap.add_argument("--busy", action="store_true", help="the worker runs a stream of jobs meanwhile")
    ap.add_argument("--left-limit", type=float, default=600, help="seconds after the kill before giving up")
    ap.add_argument("--beside-redis", action="store_true",
                    help="what a large cascade and purge cost the other clients of a Redis server")
    ap.add_argument("--beside-cascade", type=int, default=100000, help="jobs waiting on the cancelled one")
    ap.add_argument("--beside-purge", type=int, default=1000000, help="jobs of the purged queue")
    ap.add_argument("--left-to-maintenance", action="store_true",
                    help="a cut cascade left to a worker's maintenance, idle and busy (Redis)")
    ap.add_argument("--cut", default="17000,100000", help="sizes of the cut cascades, comma-separated")
    ap.add_argument("--cut-shapes", default="wide,roots", help="shapes of the cut cascades, comma-separated")
    ap.add_argument("--cut-load", default="idle,busy", help="the worker idle, busy or both, comma-separated")
    ap.add_argument("--killed-again", type=int, default=0,
                    help="rounds of a revoke_task killed half way and called again at once (SQLite, PostgreSQL)")
    ap.add_argument("--killed-waiting", type=int, default=3000, help="jobs waiting on the revoked one")
    ap.add_argument("--restart-redis", action="store_true",
                    help="a cascade cut by a Redis restart from its RDB or AOF file (a server of its own)")
    ap.add_argument("--restart-sizes", default="20000,30000", help="jobs waiting on the cancelled one, comma-separated")
    ap.add_argument("--restart-keep", default="rdb,aof", help="what the server keeps: rdb, aof or both")
    ap.add_argument("--restart-then", default="again,worker", help="a call again, a worker or both")
    add_store_options(ap, ("sqlite", "postgres", "redis"))
    args = ap.parse_args()
    if args.restart_redis:
        for n in (int(x) for x in args.restart_sizes.split(",")):
            for keep in args.restart_keep.split(","):
                for then in args.restart_then.split(","):
                    redis_restart_case(n, keep, then)
        return
    if args.beside_redis:
        from enqueue import redis_database

        if not args.redis_url:
            raise SystemExit("no KESTAL_TEST_REDIS_URL or --redis-url")
        with redis_database(args.redis_url) as url:
            redis_beside(url, "cascade", args.beside_cascade)
            redis_beside(url, "purge", args.beside_purge)
        return
    if args.left_to_maintenance:
        from enqueue import redis_database

        if not args.redis_url:
            raise SystemExit("no KESTAL_TEST_REDIS_URL or --redis-url")
        with redis_database(args.redis_url) as url:
            for n in (int(x) for x in args.cut.split(",")):
                for shape in args.cut_shapes.split(","):
                    for load in args.cut_load.split(","):
                        redis_left_to_maintenance(url, shape, n, load == "busy")
        return
    for label, fresh in stores(args):
        if args.killed_again:
            run_killed_again(label, fresh, args)
        elif args.race:
            run_race(label, fresh, args)
        elif args.shapes:
            run_shapes(label, fresh, args)
        elif args.left:
            run_left(label, fresh, args)
        elif not args.beside:
            run(label, fresh, args)
        elif label != "redis":
            run_beside(label, fresh, args)


if __name__ == "__main__":
    main()
