"""The bulk cancellations on SQLite, PostgreSQL and Redis: the time of one call.

    KESTAL_STAGE=build/stage python3 bench/bulk_cancel.py [--purge 20000] [--dependents 3000]
        [--single 2000] [--repeat 3] [--backend sqlite|postgres|redis|all] [--pg-url URL] [--redis-url URL]

Cases, each a single call on a fresh store:
  purge    purge_queue of a queue holding --purge Pending jobs;
  cascade  cancel_job of a Pending job that --dependents Pending jobs wait on
           (a third of them directly, the rest behind those, one level each);
  single   --single calls of cancel_job, each of a Pending job no job waits on
           (the cost of looking for dependents that every ending without
           success pays, dead-lettering included): the time of all of them.

The figure of a case is the median of --repeat calls; the spread (lowest and
highest) follows it. PostgreSQL uses KESTAL_TEST_POSTGRES_URL (or --pg-url) and
schemas of its own, dropped afterwards; Redis uses KESTAL_TEST_REDIS_URL (or
--redis-url) and a database leased as the tests lease theirs (flushed before
and after). A store without a URL is skipped.
"""
import argparse
import os
import pickle
import statistics
import sys
import time
from pathlib import Path

_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
sys.path.insert(0, _stage)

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
    add_store_options(ap, ("sqlite", "postgres", "redis"))
    args = ap.parse_args()
    for label, fresh in stores(args):
        run(label, fresh, args)


if __name__ == "__main__":
    main()
