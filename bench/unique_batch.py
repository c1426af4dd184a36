"""One `enqueue_batch` call of N jobs, with and without unique keys, on SQLite
and PostgreSQL: the time of the call alone, each on a fresh store.

    KESTAL_STAGE=build/stage python3 bench/unique_batch.py [--sizes 10000,200000]
        [--repeat 3] [--backend sqlite|postgres|all] [--pg-url URL]

Cases, each a single call:
  plain    no unique keys (the plain batch);
  unique   a new key per job: every job is stored;
  held     the same keys again: every job answers the holder stored before;
  repeats  each key twice in the call: half the jobs answer the earlier one.

The figure of a case is the median of --repeat calls. PostgreSQL uses
KESTAL_TEST_POSTGRES_URL (or --pg-url) and schemas of its own, dropped
afterwards; it is skipped when no URL is given.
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
CASES = ("plain", "unique", "held", "repeats")


def timed_call(q, n, keys):
    start = time.perf_counter()
    jobs = q.enqueue_batch([TASK] * n, [PAYLOAD] * n, unique_keys=keys)
    took = time.perf_counter() - start
    if len(jobs) != n:
        raise SystemExit(f"{n} requests answered with {len(jobs)} jobs")
    return took, jobs


def one_case(fresh, case, n):
    """Seconds of one call of the case, on a fresh store."""
    with fresh() as q:
        return case_call(q, case, n)


def case_call(q, case, n):
    q.enqueue_batch([TASK] * 10, [PAYLOAD] * 10)  # the connection and the schema, outside the figure
    if case == "plain":
        return timed_call(q, n, None)[0]
    if case == "unique":
        return timed_call(q, n, [f"k{i}" for i in range(n)])[0]
    if case == "held":
        keys = [f"k{i}" for i in range(n)]
        _, first = timed_call(q, n, keys)
        took, again = timed_call(q, n, keys)
        if [j.id for j in again] != [j.id for j in first]:
            raise SystemExit("held keys answered other jobs than their holders")
        return took
    keys = [f"k{i // 2}" for i in range(n)]
    took, jobs = timed_call(q, n, keys)
    if any(jobs[i].id != jobs[i + 1].id for i in range(0, n - 1, 2)):
        raise SystemExit("a repeated key answered a job of its own")
    return took


def run(label, fresh, sizes, repeat):
    for n in sizes:
        figures = {}
        for case in CASES:
            figures[case] = statistics.median(one_case(fresh, case, n) for _ in range(repeat))
        plain = figures["plain"]
        line = "  ".join(f"{c} {figures[c]:7.3f} s ({figures[c] / plain:4.1f}x)" for c in CASES[1:])
        print(f"{label:9} N={n:>7}  plain {plain:7.3f} s  {line}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10000,200000", help="jobs per call, comma-separated")
    ap.add_argument("--repeat", type=int, default=3, help="calls per case; the figure is their median")
    add_store_options(ap, ("sqlite", "postgres"))
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    for label, fresh in stores(args):
        run(label, fresh, sizes, args.repeat)


if __name__ == "__main__":
    main()
