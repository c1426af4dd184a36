"""Enqueue throughput from one Python thread: single and batch enqueue of N
no-op jobs on SQLite and PostgreSQL, with the p50/p99 latency of one
`enqueue` call.

    KESTAL_STAGE=build/stage python3 bench/enqueue.py [--n 20000] [--batch-n 200000]
        [--chunk 1000] [--backend sqlite|postgres|all] [--pg-url URL]

PostgreSQL uses KESTAL_TEST_POSTGRES_URL (or --pg-url) and a schema of its
own, dropped afterwards; it is skipped when no URL is given.
"""
import argparse
import os
import pickle
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
sys.path.insert(0, _stage)

import kestal._kestal as K  # noqa: E402

TASK = "bench.noop"
PAYLOAD = pickle.dumps(((), {}))


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


def bench_single(q, n):
    enqueue = q.enqueue
    clock = time.perf_counter_ns
    lat = [0] * n
    start = clock()
    for i in range(n):
        t0 = clock()
        enqueue(TASK, PAYLOAD)
        lat[i] = clock() - t0
    total = (clock() - start) / 1e9
    lat.sort()
    return n / total, percentile(lat, 50) / 1000.0, percentile(lat, 99) / 1000.0


def bench_batch(q, n, chunk):
    names = [TASK] * chunk
    payloads = [PAYLOAD] * chunk
    done = 0
    start = time.perf_counter()
    while done < n:
        k = min(chunk, n - done)
        if k != chunk:
            q.enqueue_batch(names[:k], payloads[:k])
        else:
            q.enqueue_batch(names, payloads)
        done += k
    return n / (time.perf_counter() - start)


def run(label, make, n, batch_n, chunk):
    q = make()
    q.enqueue_batch([TASK] * 100, [PAYLOAD] * 100)  # warm the pool and statement caches
    rate, p50, p99 = bench_single(q, n)
    print(f"{label:9} single enqueue  N={n:>7}  {rate:>10,.0f} jobs/s  p50 {p50:7.1f} us  p99 {p99:7.1f} us",
          flush=True)
    q = make()
    rate = bench_batch(q, batch_n, chunk)
    print(f"{label:9} batch enqueue   N={batch_n:>7}  {rate:>10,.0f} jobs/s  (chunks of {chunk})", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20000, help="single enqueues")
    ap.add_argument("--batch-n", type=int, default=200000, help="batch-enqueued jobs")
    ap.add_argument("--chunk", type=int, default=1000, help="jobs per enqueue_batch call")
    ap.add_argument("--backend", choices=["sqlite", "postgres", "all"], default="all")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    args = ap.parse_args()

    if args.backend in ("sqlite", "all"):
        with tempfile.TemporaryDirectory() as d:
            counter = iter(range(1000))
            run("sqlite", lambda: K.PyQueue(db_path=os.path.join(d, f"bench{next(counter)}.db")), args.n,
                args.batch_n, args.chunk)

    if args.backend in ("postgres", "all"):
        if not args.pg_url:
            print("postgres  skipped: no KESTAL_TEST_POSTGRES_URL or --pg-url")
            return
        schemas = []

        def make():
            schemas.append("bench_" + uuid.uuid4().hex[:12])
            return K.PyQueue(backend="postgres", db_url=args.pg_url, schema=schemas[-1])

        try:
            run("postgres", make, args.n, args.batch_n, args.chunk)
        finally:
            for s in schemas:
                subprocess.run(["psql", args.pg_url, "-qc", f'DROP SCHEMA IF EXISTS "{s}" CASCADE'],
                               capture_output=True, timeout=120)


if __name__ == "__main__":
    main()
