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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--purge", type=int, default=20000, help="Pending jobs the purge cancels")
    ap.add_argument("--dependents", type=int, default=3000, help="jobs waiting on the cancelled one")
    ap.add_argument("--single", type=int, default=2000, help="jobs cancelled one call each")
    ap.add_argument("--repeat", type=int, default=3, help="calls per case; the figure is their median")
    ap.add_argument("--beside-redis", action="store_true",
                    help="what a large cascade and purge cost the other clients of a Redis server")
    ap.add_argument("--beside-cascade", type=int, default=100000, help="jobs waiting on the cancelled one")
    ap.add_argument("--beside-purge", type=int, default=1000000, help="jobs of the purged queue")
    add_store_options(ap, ("sqlite", "postgres", "redis"))
    args = ap.parse_args()
    if args.beside_redis:
        from enqueue import redis_database

        if not args.redis_url:
            raise SystemExit("no KESTAL_TEST_REDIS_URL or --redis-url")
        with redis_database(args.redis_url) as url:
            redis_beside(url, "cascade", args.beside_cascade)
            redis_beside(url, "purge", args.beside_purge)
        return
    for label, fresh in stores(args):
        run(label, fresh, args)


if __name__ == "__main__":
    main()
