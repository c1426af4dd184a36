"""What a fork costs the process that forks, with a queue open: the time of
os.fork() itself in the parent, and of the parent's first enqueue after it,
beside an enqueue of the steady state, on SQLite, PostgreSQL and Redis. Each
child ends at once (os._exit).

    KESTAL_STAGE=build/stage python3 bench/fork_cost.py [--forks 200] [--backend sqlite|postgres|redis|all]
        [--pg-url URL] [--redis-url URL] [--workers 4] [--busy 0]

On SQLite the queue's connections are closed before each fork (none may be
open when the process forks), so its first enqueue after one opens a
connection again; the other stores keep theirs. Figures are medians over the
forks, in microseconds. PostgreSQL and Redis are used as bench/enqueue.py
uses them. With --busy N, N other threads enqueue on the same queue all the
while: on SQLite a fork then also waits for their calls under way to give
their connections back.
"""
import argparse
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from enqueue import redis_database  # noqa: E402

import kestal._kestal as K  # noqa: E402

TASK = "bench.noop"
PAYLOAD = pickle.dumps(((), {}))


def keep_busy(q, stop):
    while not stop.is_set():
        q.enqueue(TASK, PAYLOAD)


def measure(label, q, forks, busy=0):
    q.enqueue_batch([TASK] * 100, [PAYLOAD] * 100)  # warm the pool and statement caches
    stop = threading.Event()
    threads = [threading.Thread(target=keep_busy, args=(q, stop)) for _ in range(busy)]
    for t in threads:
        t.start()
    try:
        time_forks(label, q, forks, busy)
    finally:
        stop.set()
        for t in threads:
            t.join()


def time_forks(label, q, forks, busy):
    clock = time.perf_counter_ns
    steady, fork, first = [], [], []
    for _ in range(forks):
        t0 = clock()
        q.enqueue(TASK, PAYLOAD)
        steady.append(clock() - t0)
        t0 = clock()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        fork.append(clock() - t0)
        t0 = clock()
        q.enqueue(TASK, PAYLOAD)
        first.append(clock() - t0)
        os.waitpid(pid, 0)
    us = lambda xs: statistics.median(xs) / 1000.0  # noqa: E731
    print(f"{label:9} forks={forks:>4} busy={busy}  os.fork {us(fork):8.0f} us  first enqueue after {us(first):8.0f} us"
          f"  steady enqueue {us(steady):6.0f} us", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--forks", type=int, default=200)
    ap.add_argument("--workers", type=int, default=4, help="the queue's pool size (its connections)")
    ap.add_argument("--busy", type=int, default=0, help="threads enqueueing on the queue meanwhile")
    ap.add_argument("--backend", choices=["sqlite", "postgres", "redis", "all"], default="all")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    ap.add_argument("--redis-url", default=os.environ.get("KESTAL_TEST_REDIS_URL"))
    args = ap.parse_args()

    if args.backend in ("sqlite", "all"):
        with tempfile.TemporaryDirectory() as d:
            q = K.PyQueue(db_path=os.path.join(d, "fork.db"), workers=args.workers)
            measure("sqlite", q, args.forks, args.busy)

    if args.backend in ("redis", "all"):
        if not args.redis_url:
            print("redis     skipped: no KESTAL_TEST_REDIS_URL or --redis-url")
        else:
            with redis_database(args.redis_url) as url:
                measure("redis", K.PyQueue(backend="redis", db_url=url, workers=args.workers), args.forks, args.busy)

    if args.backend in ("postgres", "all"):
        if not args.pg_url:
            print("postgres  skipped: no KESTAL_TEST_POSTGRES_URL or --pg-url")
            return
        schema = "bench_" + uuid.uuid4().hex[:12]
        try:
            measure("postgres", K.PyQueue(backend="postgres", db_url=args.pg_url, schema=schema,
                                          workers=args.workers), args.forks, args.busy)
        finally:
            subprocess.run(["psql", args.pg_url, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                           capture_output=True, timeout=120)


if __name__ == "__main__":
    main()
