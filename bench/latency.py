"""Latency from enqueue to start with an idle worker, on SQLite, PostgreSQL and
Redis: one worker process waits; the bench enqueues one job, waits until the
task has started, then leaves the worker idle for a random pause (so that it
is found between polls at every phase) before the next. Prints p50 and p99.

    python3 bench/latency.py [--n 200] [--backends sqlite,postgres,redis]
                             [--batch-size 1] [--poll-ms 50] [--stage build/stage]

The task writes the time between the enqueue call and its own start, taken
from the wall clock the enqueue put in its arguments. Every wait is bounded.
"""

import argparse
import os
import pickle
import random
import subprocess
import sys
import tempfile
import time
import uuid

from throughput import RedisDb, queue_kwargs, stop

TASK = "bench.started"

WORKER = r"""
import os, sys, time
sys.path.insert(0, {stage!r})
import kestal._kestal as K
fd = os.open({done!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
def started(enqueued_ns):
    os.write(fd, b"%d\n" % (time.time_ns() - enqueued_ns))
q = K.PyQueue(**{kwargs!r})
q.run_worker({{{task!r}: started}}, [], queues=["default"])
"""


def lines(path):
    with open(path, "rb") as f:
        return f.read().split()


def measure(K, kwargs, n, stage, workdir, pause_s):
    done = os.path.join(workdir, f"done-{uuid.uuid4().hex}")
    open(done, "wb").close()
    q = K.PyQueue(**kwargs)
    code = WORKER.format(stage=stage, done=done, kwargs=kwargs, task=TASK)
    proc = subprocess.Popen([sys.executable, "-c", code])
    try:
        # A first job shows the worker is up; it does not count.
        for i in range(n + 1):
            time.sleep(random.uniform(*pause_s))
            q.enqueue(TASK, pickle.dumps(((time.time_ns(),), {})))
            deadline = time.monotonic() + 60
            while len(lines(done)) < i + 1:
                if proc.poll() is not None:
                    raise RuntimeError(f"worker exited with {proc.returncode}")
                if time.monotonic() > deadline:
                    raise RuntimeError(f"job {i} did not start within 60 s")
                time.sleep(0.0005)
    finally:
        stop([proc])
    waits = sorted(int(x) / 1e6 for x in lines(done)[1:])
    return waits[len(waits) // 2], waits[min(len(waits) - 1, int(len(waits) * 0.99))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--backends", default="sqlite,postgres,redis")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    ap.add_argument("--redis-url", default=os.environ.get("KESTAL_TEST_REDIS_URL"))
    ap.add_argument("--stage", default=os.environ.get("KESTAL_STAGE", "build/stage"))
    ap.add_argument("--batch-size", type=int, default=1)
    ap.add_argument("--poll-ms", type=int, default=50)
    ap.add_argument("--min-pause-ms", type=float, default=20)
    ap.add_argument("--max-pause-ms", type=float, default=300)
    a = ap.parse_args()
    stage = os.path.abspath(a.stage)
    sys.path.insert(0, stage)
    import kestal._kestal as K

    pause = (a.min_pause_ms / 1000, a.max_pause_ms / 1000)
    rows = []
    for backend in a.backends.split(","):
        options = {"scheduler_batch_size": a.batch_size, "scheduler_poll_interval_ms": a.poll_ms}
        with tempfile.TemporaryDirectory() as workdir:
            if backend == "redis":
                if not a.redis_url:
                    print("redis: skipped (no --redis-url or KESTAL_TEST_REDIS_URL)")
                    continue
                db = RedisDb(a.redis_url)
                try:
                    rows.append((backend, *measure(K, dict(options, backend="redis", db_url=db.url), a.n, stage,
                                                   workdir, pause)))
                finally:
                    db.release()
                continue
            if backend == "postgres" and not a.pg_url:
                print("postgres: skipped (no --pg-url or KESTAL_TEST_POSTGRES_URL)")
                continue
            schema = "bench_" + uuid.uuid4().hex[:12]
            kwargs = dict(queue_kwargs(backend, workdir, a.pg_url, schema), **options)
            try:
                rows.append((backend, *measure(K, kwargs, a.n, stage, workdir, pause)))
            finally:
                if backend == "postgres":
                    subprocess.run(["psql", a.pg_url, "-q", "-c", f"DROP SCHEMA IF EXISTS {schema} CASCADE"],
                                   capture_output=True, timeout=60)
    print(f"enqueue to start, idle worker, batch size {a.batch_size}, poll {a.poll_ms} ms, n={a.n}:")
    print("| backend | p50 ms | p99 ms |")
    print("|---|---:|---:|")
    for backend, p50, p99 in rows:
        print(f"| {backend} | {p50:.2f} | {p99:.2f} |")


if __name__ == "__main__":
    main()
