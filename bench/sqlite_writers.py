"""Many processes writing to one SQLite file: how many calls fail and how long
the slowest one takes.

    KESTAL_STAGE=build/stage python3 bench/sqlite_writers.py [--case writers|holder|both]
        [--processes 16] [--seconds 60] [--batch 100] [--keys 1000] [--busy-timeout SECONDS]

writers  --processes processes, each with a queue of its own, call for
         --seconds in turn `enqueue_batch` with --batch unique keys drawn from
         --keys keys shared by all of them (a new set of keys every half
         second), and a plain `enqueue`.
holder   one process (Python's own sqlite3 module) takes the write lock over
         and over, holds it 0.5 to 3 s, commits and checkpoints the file
         (TRUNCATE) before it closes its connection; meanwhile --processes
         processes (8 if not given) open a queue, enqueue one job and close
         it again, for --seconds. Opening counts as a call of its own.

The figures of a case: the calls made, the calls that failed (with their
texts), and the median, 99th percentile and slowest call. --busy-timeout
opens the queues with that SQLite busy timeout instead of the default.
"""
import argparse
import multiprocessing
import os
import pickle
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
sys.path.insert(0, _stage)

import kestal._kestal as K  # noqa: E402

TASK = "bench.noop"
PAYLOAD = pickle.dumps(((), {}))


def timed(calls, what):
    t0 = time.perf_counter()
    try:
        result = what()
        error = None
    except Exception as e:  # noqa: BLE001 - the figures count them
        result, error = None, f"{type(e).__name__}: {e}"
    calls.append((time.perf_counter() - t0, error))
    return result


def writer(kwargs, seed, args, start, answers):
    """Unique batches over shared keys and plain enqueues, until the end."""
    calls = []
    try:
        q = K.PyQueue(**kwargs)
        draw = random.Random(seed)
        start.wait(timeout=300)
        end = time.monotonic() + args.seconds
        n = 0
        while time.monotonic() < end:
            n += 1
            if n % 2:
                keys = [f"t{int(time.time() * 2)}-k{draw.randrange(args.keys)}" for _ in range(args.batch)]
                timed(calls, lambda: q.enqueue_batch([TASK] * args.batch, [PAYLOAD] * args.batch,
                                                     unique_keys=keys))
            else:
                timed(calls, lambda: q.enqueue(TASK, PAYLOAD))
        del q
    finally:
        answers.send(calls)
        os._exit(0)


def opener(kwargs, seed, args, start, answers):
    """A queue opened, one job enqueued, the queue closed; until the end."""
    calls = []
    try:
        start.wait(timeout=300)
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            q = timed(calls, lambda: K.PyQueue(**kwargs))
            if q is not None:
                timed(calls, lambda: q.enqueue(TASK, PAYLOAD))
                del q
    finally:
        answers.send(calls)
        os._exit(0)


def holder(path, args, start, stop):
    """Holds the write lock 0.5 to 3 s at a time and checkpoints as it closes."""
    try:
        draw = random.Random(7)
        start.wait(timeout=300)
        while not stop.is_set():
            db = sqlite3.connect(path, timeout=600, isolation_level=None)
            db.execute("CREATE TABLE IF NOT EXISTS bench_holder (at REAL)")
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT INTO bench_holder VALUES (?)", (time.time(),))
            stop.wait(draw.uniform(0.5, 3.0))
            db.execute("COMMIT")
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            db.close()
            stop.wait(draw.uniform(0.0, 0.2))
    finally:
        os._exit(0)


def run_case(case, args):
    processes = args.processes or (16 if case == "writers" else 8)
    ctx = multiprocessing.get_context("fork")
    with tempfile.TemporaryDirectory() as d:
        kwargs = {"db_path": os.path.join(d, "bench.db")}
        if args.busy_timeout is not None:
            kwargs["busy_timeout"] = args.busy_timeout
        q = K.PyQueue(**kwargs)
        q.enqueue(TASK, PAYLOAD)  # the schema, before the processes open theirs
        del q
        extra = 1 if case == "holder" else 0
        start = ctx.Barrier(processes + extra)
        stop = ctx.Event()
        pipes = [ctx.Pipe(duplex=False) for _ in range(processes)]
        body = writer if case == "writers" else opener
        procs = [ctx.Process(target=body, args=(kwargs, p, args, start, pipes[p][1])) for p in range(processes)]
        if extra:
            procs.append(ctx.Process(target=holder, args=(kwargs["db_path"], args, start, stop)))
        for p in procs:
            p.start()
        calls = []
        try:
            for reader, _ in pipes:
                if not reader.poll(args.seconds + 600):
                    raise SystemExit("a process did not answer in time")
                calls.extend(reader.recv())
        finally:
            stop.set()
            for p in procs:
                p.join(timeout=60)
                if p.is_alive():
                    p.kill()
                    p.join(timeout=10)
    times = sorted(t for t, _ in calls)
    errors = [e for _, e in calls if e]
    slowest_failed = max((t for t, e in calls if e), default=0.0)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{case:8} {processes} processes, {args.seconds} s: {len(calls)} calls, {len(errors)} failed; "
          f"median {statistics.median(times) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
          f"slowest {times[-1]:.2f} s" + (f" (slowest failed {slowest_failed:.2f} s)" if errors else ""),
          flush=True)
    for e in sorted(set(errors)):
        print(f"{'':9}{errors.count(e)} x {e}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--case", choices=("writers", "holder", "both"), default="both")
    ap.add_argument("--processes", type=int, default=0, help="writing processes (16 writers, 8 openers)")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--batch", type=int, default=100, help="writers: unique keys in each batch")
    ap.add_argument("--keys", type=int, default=1000, help="writers: the keys the batches draw from")
    ap.add_argument("--busy-timeout", type=float, default=None, help="SQLite busy timeout in seconds")
    args = ap.parse_args()
    for case in ("writers", "holder") if args.case == "both" else (args.case,):
        run_case(case, args)


if __name__ == "__main__":
    main()
