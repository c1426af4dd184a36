"""Enqueue throughput from one Python thread: single and batch enqueue of N
no-op jobs on SQLite, PostgreSQL and Redis, with the p50/p99 latency of one
`enqueue` call.

    KESTAL_STAGE=build/stage python3 bench/enqueue.py [--n 20000] [--batch-n 200000]
        [--chunk 1000] [--empty 0] [--backend sqlite|postgres|redis|all] [--pg-url URL]
        [--redis-url URL] [--api native|app] [--depends-on]

`--empty N` also times N calls of `enqueue_batch` with empty lists: the
call's own cost, with no job to write.

`--api app` enqueues one at a time as a user does, `task.delay()` on a
kestal.app.Queue (the Python layer's cost included); `native` calls
`PyQueue.enqueue` with a pickled empty argument pair.

`--depends-on` makes each single enqueue name one dependency, a Pending
job of a queue no one claims (native API only).

PostgreSQL uses KESTAL_TEST_POSTGRES_URL (or --pg-url) and a schema of its
own, dropped afterwards; Redis uses KESTAL_TEST_REDIS_URL (or --redis-url)
and a database of its own (leased as the tests lease theirs, never
database 9), flushed before and after. Each is skipped when no URL is
given.
"""
import argparse
import contextlib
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


def redis_cli(url, *args):
    return subprocess.run(["redis-cli", "-u", url, *args], capture_output=True, text=True,
                          timeout=60).stdout.strip()


@contextlib.contextmanager
def redis_database(base_url):
    """The URL of a Redis database leased for the run, as the tests lease theirs."""
    base, token = base_url.rstrip("/"), uuid.uuid4().hex
    deadline = time.monotonic() + 120
    while True:
        for n in (n for n in range(1, 16) if n != 9):
            if redis_cli(f"{base}/0", "SET", f"kestal-test-db:{n}", token, "NX", "EX", "900") == "OK":
                url = f"{base}/{n}"
                redis_cli(url, "FLUSHDB")
                try:
                    yield url
                finally:
                    redis_cli(url, "FLUSHDB")
                    if redis_cli(f"{base}/0", "GET", f"kestal-test-db:{n}") == token:
                        redis_cli(f"{base}/0", "DEL", f"kestal-test-db:{n}")
                return
        if time.monotonic() > deadline:
            raise SystemExit("no free Redis database (1..15 but 9) within 120 s")
        time.sleep(0.2)


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


def bench_single(q, n, api="native", depends_on=False):
    if depends_on:
        held = [q.enqueue(TASK, PAYLOAD, queue="held").id]

        def enqueue(name, payload):
            q.enqueue(name, payload, depends_on=held)
    elif api == "app":
        from kestal.app import Queue

        task = Queue(native=q).task(name=TASK)(lambda: None)

        def enqueue(_name, _payload):
            task.delay()
    else:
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


def bench_empty(q, n):
    clock = time.perf_counter_ns
    start = clock()
    for _ in range(n):
        q.enqueue_batch([], [])
    return (clock() - start) / n / 1000.0


def run(label, make, n, batch_n, chunk, api, empty, depends_on):
    q = make()
    q.enqueue_batch([TASK] * 100, [PAYLOAD] * 100)  # warm the pool and statement caches
    if empty:
        print(f"{label:9} empty batch     N={empty:>7}  {bench_empty(q, empty):>10.2f} us a call", flush=True)
    rate, p50, p99 = bench_single(q, n, api, depends_on)
    print(f"{label:9} single enqueue  N={n:>7}  {rate:>10,.0f} jobs/s  p50 {p50:7.1f} us  p99 {p99:7.1f} us"
          f"  ({'native, 1 dependency' if depends_on else api})", flush=True)
    q = make()
    rate = bench_batch(q, batch_n, chunk)
    print(f"{label:9} batch enqueue   N={batch_n:>7}  {rate:>10,.0f} jobs/s  (chunks of {chunk})", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20000, help="single enqueues")
    ap.add_argument("--batch-n", type=int, default=200000, help="batch-enqueued jobs")
    ap.add_argument("--chunk", type=int, default=1000, help="jobs per enqueue_batch call")
    ap.add_argument("--empty", type=int, default=0, help="empty enqueue_batch calls")
    ap.add_argument("--backend", choices=["sqlite", "postgres", "redis", "all"], default="all")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    ap.add_argument("--redis-url", default=os.environ.get("KESTAL_TEST_REDIS_URL"))
    ap.add_argument("--api", choices=["native", "app"], default="native")
    ap.add_argument("--depends-on", action="store_true", help="each single enqueue names one dependency")
    args = ap.parse_args()

    if args.backend in ("sqlite", "all"):
        with tempfile.TemporaryDirectory() as d:
            counter = iter(range(1000))
            run("sqlite", lambda: K.PyQueue(db_path=os.path.join(d, f"bench{next(counter)}.db")), args.n,
                args.batch_n, args.chunk, args.api, args.empty, args.depends_on)

    if args.backend in ("redis", "all"):
        if not args.redis_url:
            print("redis     skipped: no KESTAL_TEST_REDIS_URL or --redis-url")
        else:
            with redis_database(args.redis_url) as url:
                run("redis", lambda: K.PyQueue(backend="redis", db_url=url), args.n, args.batch_n, args.chunk,
                    args.api, args.empty, args.depends_on)

    if args.backend in ("postgres", "all"):
        if not args.pg_url:
            print("postgres  skipped: no KESTAL_TEST_POSTGRES_URL or --pg-url")
            return
        schemas = []

        def make():
            schemas.append("bench_" + uuid.uuid4().hex[:12])
            return K.PyQueue(backend="postgres", db_url=args.pg_url, schema=schemas[-1])

        try:
            run("postgres", make, args.n, args.batch_n, args.chunk, args.api, args.empty, args.depends_on)
        finally:
            for s in schemas:
                subprocess.run(["psql", args.pg_url, "-qc", f'DROP SCHEMA IF EXISTS "{s}" CASCADE'],
                               capture_output=True, timeout=120)


if __name__ == "__main__":
    main()
