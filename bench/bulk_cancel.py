"""The bulk cancellations on SQLite, PostgreSQL and Redis: the time of one call,
and what it costs another program beside it.

    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py [--purge 20000] [--dependents 3000]
        [--single 2000] [--repeat 3] [--backend sqlite|postgres|redis|all] [--pg-url URL] [--redis-url URL]
    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py --beside [--purge 1000000] [--dependents 100000]
        [--repeat 1] [--backend sqlite|postgres]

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

The figure of a case is the median of --repeat calls; the spread (lowest and
highest) follows it. PostgreSQL uses KESTAL_TEST_POSTGRES_URL (or --pg-url) and
schemas of its own, dropped afterwards; Redis uses KESTAL_TEST_REDIS_URL (or
--redis-url) and a database leased as the tests lease theirs (flushed before
and after). A store without a URL is skipped.
"""
import argparse
import json
import os
import pickle
import sqlite3
import statistics
import subprocess
import sys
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

OTHER = r"""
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

CALLER = r"""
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
    caller = subprocess.Popen([sys.executable, "-c", CALLER, stage, text, op, arg], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    other = subprocess.Popen([sys.executable, "-c", OTHER, stage, text], stdin=subprocess.PIPE,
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--purge", type=int, default=20000, help="Pending jobs the purge cancels")
    ap.add_argument("--dependents", type=int, default=3000, help="jobs waiting on the cancelled one")
    ap.add_argument("--single", type=int, default=2000, help="jobs cancelled one call each")
    ap.add_argument("--repeat", type=int, default=3, help="calls per case; the figure is their median")
    ap.add_argument("--beside", action="store_true",
                    help="another program's calls beside a purge and a cascade (SQLite, PostgreSQL)")
    add_store_options(ap, ("sqlite", "postgres", "redis"))
    args = ap.parse_args()
    for label, fresh in stores(args):
        if not args.beside:
            run(label, fresh, args)
        elif label != "redis":
            run_beside(label, fresh, args)


if __name__ == "__main__":
    main()
