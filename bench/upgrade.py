"""The first open of a store written before the listing indexes ended in the
id (migration 0025; a store written by 97b1089 or earlier): how long the
open takes, and what another program enqueueing meanwhile meets, on SQLite
and PostgreSQL.

    KESTAL_STAGE=build/stage python3 bench/upgrade.py [--archived 1000000] [--live 160000]
        [--repeat 1] [--backend sqlite|postgres|all] [--pg-url URL] [--busy-timeout SECONDS]

The store is made by this build, filled, and taken back to the schema of
before: the indexes that migration 0025 replaced are made again, its own
dropped and its record removed (no code of an earlier version runs). The
fill: --archived finished jobs in the archive (a thousand enqueued and
purged, then copied in SQL under new ids and earlier times) and --live
pending jobs enqueued by batches of 1,000.

Then another program, which opened the store before (without migrating,
as a process of the earlier version already running would have), enqueues
one job after another, while a new process opens the store with this
build, which brings it to the newest schema. The figures, per store: the
open's time, and per million jobs in the store; the other program's
enqueues during the open, the longest, and how many failed, with the first
failure's text; the open's log lines; and the time of an open after it,
with nothing left to migrate. --repeat takes the store back and opens it
again. --busy-timeout gives the other program's SQLite busy timeout (5 s
unless given): with one longer than any hold of the lock, its longest
enqueue is the longest the open held SQLite's write lock.

SQLite: a file in a folder of its own; PostgreSQL: KESTAL_TEST_POSTGRES_URL
(or --pg-url) and a schema of its own, dropped afterwards (fresh_stores.py).
A store without a URL is skipped.
"""
import argparse
import json
import os
import pickle
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
sys.path.insert(0, _stage)

import kestal._kestal as K  # noqa: E402
from fresh_stores import add_store_options, stores  # noqa: E402

PAYLOAD = pickle.dumps(((), {}))
CHUNK = 1000

# Migration 0025: each index it builds, with the one it replaced.
REPLACED = [
    ("idx_jobs_created_id", "idx_jobs_created_at", "jobs", "created_at"),
    ("idx_archived_jobs_created_id", "idx_archived_jobs_created_at", "archived_jobs", "created_at"),
    ("idx_archived_jobs_status_created_id", "idx_archived_jobs_status_created", "archived_jobs",
     "status, created_at"),
    ("idx_archived_jobs_queue_status_created_id", "idx_archived_jobs_queue_status_created", "archived_jobs",
     "queue, status, created_at"),
    ("idx_archived_jobs_namespace_created_id", "idx_archived_jobs_namespace_created", "archived_jobs",
     "namespace, created_at"),
    ("idx_dead_letter_failed_id", "idx_dead_letter_failed_at", "dead_letter", "failed_at"),
    ("idx_dead_letter_task_failed_id", "idx_dead_letter_task_failed", "dead_letter", "task_name, failed_at"),
    ("idx_dead_letter_namespace_failed_id", "idx_dead_letter_namespace_failed", "dead_letter",
     "namespace, failed_at"),
]

ROLL_BACK = [f'DROP INDEX IF EXISTS "{new}"' for new, _, _, _ in REPLACED] + [
    f'CREATE INDEX IF NOT EXISTS "{old}" ON "{table}" ({cols})' for _, old, table, cols in REPLACED
] + ["DELETE FROM schema_migrations WHERE version LIKE '0025%'"]

OTHER_PROGRAM = r"""
import json, pickle, select, sys, time
sys.path.insert(0, sys.argv[1])
import kestal._kestal as K
q = K.PyQueue(**json.loads(sys.argv[2]))
payload = pickle.dumps(((), {}))
q.enqueue("bench.other", payload, queue="other")
print("ready", flush=True)
calls = []
while True:
    started = time.monotonic()
    try:
        q.enqueue("bench.other", payload, queue="other")
        error = None
    except Exception as e:
        error = f"{type(e).__name__}: {e}"
    calls.append((started, time.monotonic(), error))
    if select.select([sys.stdin], [], [], 0)[0]:
        break
print(json.dumps(calls), flush=True)
"""

OPENER = r"""
import json, logging, sys, time
sys.path.insert(0, sys.argv[1])
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(message)s")
import kestal._kestal as K
from kestal import log_config
log_config.forward_engine_records()
started = time.monotonic()
q = K.PyQueue(**json.loads(sys.argv[2]))
print(json.dumps([started, time.monotonic()]), flush=True)
"""


def run_sql(kwargs, statements):
    if kwargs.get("backend") == "postgres":
        script = f'SET search_path TO "{kwargs["schema"]}";\n' + ";\n".join(statements) + ";\n"
        out = subprocess.run(["psql", kwargs["db_url"], "-qAt", "-v", "ON_ERROR_STOP=1"], input=script, text=True,
                             check=True, capture_output=True, timeout=3600)
        return out.stdout.strip()
    db = sqlite3.connect(kwargs["db_path"], timeout=60)
    last = None
    with db:
        for st in statements:
            last = db.execute(st).fetchall()
    db.close()
    return "\n".join("|".join(str(v) for v in row) for row in (last or []))


def columns(kwargs, table):
    if kwargs.get("backend") == "postgres":
        text = run_sql(kwargs, ["SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                f"current_schema() AND table_name = '{table}' ORDER BY ordinal_position"])
        return text.split("\n")
    return run_sql(kwargs, [f"SELECT name FROM pragma_table_info('{table}')"]).split("\n")


def fill(kwargs, archived, live):
    q = K.PyQueue(**kwargs)
    template = min(CHUNK, archived)
    if template:
        q.enqueue_batch(["bench.old"] * template, [PAYLOAD] * template, queues=["old"] * template)
        if q.purge_queue("old") != template:
            raise SystemExit("the purge did not cancel every job")
    copies = archived // template - 1 if template else 0
    if copies > 0:
        rest = [c for c in columns(kwargs, "archived_jobs") if c not in ("id", "created_at", "completed_at")]
        listed = ", ".join(f'"{c}"' for c in rest)
        taken = ", ".join(f'a."{c}"' for c in rest)
        if kwargs.get("backend") == "postgres":
            new_id, series = "gen_random_uuid()::text", f"generate_series(1, {copies}) AS s(g)"
            prefix = ""
        else:
            new_id = ("lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-' || hex(randomblob(2)) || '-' "
                      "|| hex(randomblob(2)) || '-' || hex(randomblob(6)))")
            series = "s"
            prefix = f"WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < {copies}) "
        run_sql(kwargs, [
            f'INSERT INTO archived_jobs ("id", "created_at", "completed_at", {listed}) {prefix}'
            f"SELECT {new_id}, a.created_at - s.g * 1000, a.completed_at - s.g * 1000, {taken} "
            f"FROM (SELECT * FROM archived_jobs) a CROSS JOIN {series}"])
    for start in range(0, live, CHUNK):
        k = min(CHUNK, live - start)
        q.enqueue_batch(["bench.live"] * k, [PAYLOAD] * k, queues=["live"] * k)
    del q
    if kwargs.get("backend") == "postgres":
        run_sql(kwargs, ["ANALYZE"])
    counts = run_sql(kwargs, ["SELECT (SELECT COUNT(*) FROM jobs), (SELECT COUNT(*) FROM archived_jobs), "
                              "(SELECT COUNT(*) FROM dead_letter)"])
    return [int(v) for v in counts.split("|")]


def open_beside(kwargs, busy_timeout=None):
    """Opens the store in a new process while another program enqueues."""
    text = json.dumps(kwargs)
    others = {**kwargs, "auto_migrate": False}
    if busy_timeout is not None and kwargs.get("backend") != "postgres":
        others["busy_timeout"] = busy_timeout
    other = subprocess.Popen([sys.executable, "-c", OTHER_PROGRAM, _stage, json.dumps(others)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if other.stdout.readline().strip() != "ready":
            raise SystemExit("the other program did not start")
        time.sleep(0.5)
        opener = subprocess.run([sys.executable, "-c", OPENER, _stage, text], capture_output=True, text=True,
                                timeout=3600)
        if opener.returncode != 0:
            raise SystemExit(f"the open failed:\n{opener.stderr}")
        began, ended = json.loads(opener.stdout)
        time.sleep(0.5)
        other.stdin.write("stop\n")
        other.stdin.flush()
        calls = json.loads(other.stdout.readline())
    finally:
        if other.poll() is None:
            other.kill()
        other.wait(timeout=60)
    during = [c for c in calls if c[1] >= began and c[0] <= ended]
    failed = [c[2] for c in during if c[2]]
    return {
        "open": ended - began,
        "calls": len(during),
        "longest": max((c[1] - c[0] for c in during), default=0.0),
        "failed": len(failed),
        "first_failure": failed[0] if failed else None,
        "log": [line for line in opener.stderr.splitlines() if line.strip()],
    }


def run(label, kwargs, args):
    started = time.monotonic()
    live, archived, dead = fill(kwargs, args.archived, args.live)
    run_sql(kwargs, ROLL_BACK)
    total = live + archived + dead
    print(f"{label}: {archived:,} archived, {live:,} live, {dead:,} dead letters "
          f"(filled and taken back in {time.monotonic() - started:.0f} s)", flush=True)
    for i in range(args.repeat):
        if i:
            run_sql(kwargs, ROLL_BACK)
        r = open_beside(kwargs, args.busy_timeout)
        print(f"  open {r['open']:.2f} s ({r['open'] * 1e6 / total:.2f} s a million jobs); the other program: "
              f"{r['calls']} enqueues during it, the longest {r['longest']:.2f} s, {r['failed']} failed"
              + (f" (first: {r['first_failure']})" if r["first_failure"] else ""), flush=True)
        for line in r["log"]:
            print(f"    log: {line}", flush=True)
        again = open_beside(kwargs, args.busy_timeout)
        print(f"  open again, nothing to migrate: {again['open']:.2f} s; the other program's longest enqueue "
              f"{again['longest']:.2f} s, {again['failed']} failed", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--archived", type=int, default=1_000_000, help="finished jobs in the archive")
    ap.add_argument("--live", type=int, default=160_000, help="pending jobs")
    ap.add_argument("--repeat", type=int, default=1, help="opens of the store taken back each time")
    ap.add_argument("--busy-timeout", type=float, help="the other program's SQLite busy timeout, in seconds")
    add_store_options(ap, ("sqlite", "postgres"))
    args = ap.parse_args()
    for label, fresh in stores(args):
        with fresh.kwargs() as kwargs:
            run(label, kwargs, args)


if __name__ == "__main__":
    main()
