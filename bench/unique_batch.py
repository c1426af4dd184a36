"""One `enqueue_batch` call of N jobs, with and without unique keys, on SQLite,
PostgreSQL and Redis: the time of the call alone, each on a fresh store; then
unique batches of several clients at once over shared keys.

    KESTAL_STAGE=build/stage python3 bench/unique_batch.py [--sizes 10000,200000]
        [--repeat 3] [--backend sqlite|postgres|redis|all] [--pg-url URL]
        [--redis-url URL] [--clients 8] [--batch 100] [--keys 1000] [--rounds 10]

Cases, each a single call:
  plain    no unique keys (the plain batch);
  unique   a new key per job: every job is stored;
  held     the same keys again: every job answers the holder stored before;
  repeats  each key twice in the call: half the jobs answer the earlier one.

The figure of a case is the median of --repeat calls.

Contended: --clients processes, each with a queue of its own, call
`enqueue_batch` at the same moment with --batch unique keys drawn from the
same --keys, --rounds times (fresh keys each round). The figures are the
median and the slowest round (the time until the last client's call
returned) and the calls that failed. --rounds 0 leaves the case out.

The stores are those of bench/fresh_stores.py: PostgreSQL and Redis are
skipped when no URL is given.
"""
import argparse
import multiprocessing
import os
import pickle
import random
import statistics
import sys
import time
from pathlib import Path

_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
sys.path.insert(0, _stage)

import kestal._kestal as K  # noqa: E402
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


def contended_client(kwargs, seed, shape, start, answers):
    """One client: a queue of its own, one batch a round when all are ready;
    sends (round, seconds, error or None) for each round at the end."""
    _, batch, keys, rounds = shape
    try:
        q = K.PyQueue(**kwargs)
        draw = random.Random(seed)
        got = []
        for r in range(rounds):
            chosen = [f"r{r}-k{draw.randrange(keys)}" for _ in range(batch)]
            start.wait(timeout=300)
            t0 = time.perf_counter()
            try:
                q.enqueue_batch([TASK] * batch, [PAYLOAD] * batch, unique_keys=chosen)
                error = None
            except Exception as e:  # noqa: BLE001 - the figure counts them
                error = f"{type(e).__name__}: {e}"
            got.append((r, time.perf_counter() - t0, error))
        answers.send(got)
        del q
    finally:
        os._exit(0)


def contended(label, fresh, shape):
    clients, batch, keys, rounds = shape
    if rounds <= 0:
        return
    ctx = multiprocessing.get_context("fork")
    with fresh.kwargs() as kwargs:
        q = K.PyQueue(**kwargs)
        q.enqueue_batch([TASK], [PAYLOAD])  # the schema, before the clients open theirs
        del q
        start = ctx.Barrier(clients)
        pipes = [ctx.Pipe(duplex=False) for _ in range(clients)]
        procs = [ctx.Process(target=contended_client, args=(kwargs, c, shape, start, pipes[c][1]))
                 for c in range(clients)]
        for p in procs:
            p.start()
        got = []
        for reader, _ in pipes:
            if not reader.poll(600):
                raise SystemExit("a client did not answer within 600 s")
            got.extend(reader.recv())
        for p in procs:
            p.join(timeout=60)
    slowest = {}
    for r, took, _ in got:
        slowest[r] = max(slowest.get(r, 0.0), took)
    errors = [e for _, _, e in got if e]
    print(f"{label:9} contended: {clients} clients x {batch} keys of {keys}, {rounds} rounds: round "
          f"median {statistics.median(slowest.values()):6.3f} s, slowest {max(slowest.values()):6.3f} s, "
          f"{len(errors)} of {len(got)} calls failed", flush=True)
    for e in sorted(set(errors)):
        print(f"{'':9}   {errors.count(e)} x {e}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10000,200000", help="jobs per call, comma-separated")
    ap.add_argument("--repeat", type=int, default=3, help="calls per case; the figure is their median")
    add_store_options(ap, ("sqlite", "postgres", "redis"))
    ap.add_argument("--clients", type=int, default=8, help="contended: clients at once")
    ap.add_argument("--batch", type=int, default=100, help="contended: keys in each client's batch")
    ap.add_argument("--keys", type=int, default=1000, help="contended: the keys the batches draw from")
    ap.add_argument("--rounds", type=int, default=10, help="contended: rounds (0: not run)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    shape = (args.clients, args.batch, args.keys, args.rounds)
    for label, fresh in stores(args):
        run(label, fresh, sizes, args.repeat)
        contended(label, fresh, shape)


if __name__ == "__main__":
    main()
