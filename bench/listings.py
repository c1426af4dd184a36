"""Job listings on a big store: the time of one page of 10 for each listing
and filter combination, on SQLite, PostgreSQL and Redis.

    KESTAL_STAGE=build/stage python3 bench/listings.py [--jobs 400000] [--repeat 3]
        [--only LABEL ...] [--fill] [--analyze] [--shared-time] [--deep [--offsets N ...]]
        [--backend sqlite|postgres|redis|all] [--pg-url URL] [--redis-url URL]

The store is built with batch enqueues and bulk ends: half the jobs in queue
"bulk" (task t.bulk), cancelled by one purge_queue, so that they are
archived; then 20 jobs of task t.few in queue "few"; of the rest, in queue
"main", all but 1% are of task t.main and the 1% of task t.rare, spread
evenly; 1% of the store, the newest, in namespace "ns1". Queue "none" and
task t.none hold no job. The figure of a listing is the median of --repeat calls,
with the lowest and highest; "rss+" is how far the largest resident size of
the process grew during that listing's calls (0 when it stayed under the
earlier high-water mark).

--shared-time builds another store: --jobs jobs in one queue, all ended by
one purge_queue, which stamps them with one completed_at (and a batch
enqueue gives each thousand of them one created_at); then it times pages of
100 of the listings whose cursor is such a time, from cursors at ten depths
spread over the store (on Redis also from cursors whose jobs have left the
archive's index since, as a purge of old results leaves them): the figure
is the median of those pages and of --repeat rounds, with the lowest and
highest.

--deep times pages of 100 of `list_jobs` without a filter (which reads the
live jobs and the archive as one listing) and with status "cancelled": the
first page, a page by offset at each depth (a tenth, half and nine tenths
of the listing's jobs, or those --offsets names that the listing holds),
and the page after the job at each depth by cursor (`list_jobs_after`),
each call in a process of its own that has opened the store and listed one
page: the figure is the call's time and how far the caller's resident size
rose above its size before the call at its highest ("rss+", Linux), the
median of --repeat processes, with the lowest and highest time. A cursor
page that does not begin with the offset page's first job at its depth is
an error.

--analyze (PostgreSQL) gathers the server's statistics of the store's tables
(ANALYZE) before the listings are timed, as autovacuum does within about a
minute of a large write; without it the figures are those of a store just
filled.

--fill (Redis) first times the fill of the archive's creation-time indexes
that the first listing of a store written before them does: the indexes are
deleted, then one listing of the cancelled jobs is timed.

PostgreSQL uses KESTAL_TEST_POSTGRES_URL (or --pg-url) and a schema of its
own, dropped afterwards; Redis uses KESTAL_TEST_REDIS_URL (or --redis-url) and
a database leased as the tests lease theirs (flushed before and after). A
store without a URL is skipped.
"""
import argparse
import json
import os
import pickle
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
sys.path.insert(0, _stage)

from fresh_stores import K, add_store_options, stores  # noqa: E402
from enqueue import redis_cli  # noqa: E402

PAYLOAD = pickle.dumps(((), {}))
CHUNK = 1000
PAGE = 10
FEW = 20


def purged(q, jobs):
    """`jobs` jobs of task t.bulk in queue "bulk", by batches, then cancelled
    by one purge_queue."""
    for start in range(0, jobs, CHUNK):
        k = min(CHUNK, jobs - start)
        q.enqueue_batch(["t.bulk"] * k, [PAYLOAD] * k, queues=["bulk"] * k)
    cancelled = q.purge_queue("bulk")
    if cancelled != jobs:
        raise SystemExit(f"purge_queue cancelled {cancelled} of {jobs} jobs")


def build(q, kwargs, jobs):
    """Fills the store; answers the created_at of the middle job of main."""
    bulk = jobs // 2
    purged(q, bulk)
    q.enqueue_batch(["t.few"] * FEW, [PAYLOAD] * FEW, queues=["few"] * FEW)
    rest = jobs - bulk - FEW
    in_ns = jobs // 100
    plain = rest - in_ns
    tasks = ["t.rare" if i % 100 == 0 else "t.main" for i in range(CHUNK)]
    for start in range(0, plain, CHUNK):
        k = min(CHUNK, plain - start)
        q.enqueue_batch(tasks[:k], [PAYLOAD] * k, queues=["main"] * k)
    namespaced = K.PyQueue(**kwargs, namespace="ns1")
    for start in range(0, in_ns, CHUNK):
        k = min(CHUNK, in_ns - start)
        namespaced.enqueue_batch(tasks[:k], [PAYLOAD] * k, queues=["main"] * k)


def cases(q, jobs):
    cancelled = jobs // 2
    first, cursor = q.list_jobs_after(status="cancelled", limit=PAGE)
    if len(first) != PAGE:
        raise SystemExit("the store has too few cancelled jobs")
    _, main_cursor = q.list_jobs_after(queue="main", limit=PAGE)
    return [
        ("list_jobs, no filter", lambda: q.list_jobs(limit=PAGE)),
        ("list_jobs, no filter, page of 50", lambda: q.list_jobs(limit=50)),
        ("list_jobs status=pending", lambda: q.list_jobs(status="pending", limit=PAGE)),
        ("list_jobs status=cancelled", lambda: q.list_jobs(status="cancelled", limit=PAGE)),
        ("list_jobs status=cancelled queue=bulk", lambda: q.list_jobs(status="cancelled", queue="bulk", limit=PAGE)),
        ("list_jobs status=pending task=t.rare", lambda: q.list_jobs(status="pending", task_name="t.rare",
                                                                     limit=PAGE)),
        ("list_jobs status=pending queue=main task=t.main",
         lambda: q.list_jobs(status="pending", queue="main", task_name="t.main", limit=PAGE)),
        ("list_jobs queue=main", lambda: q.list_jobs(queue="main", limit=PAGE)),
        ("list_jobs queue=bulk", lambda: q.list_jobs(queue="bulk", limit=PAGE)),
        (f"list_jobs queue=few ({FEW} jobs)", lambda: q.list_jobs(queue="few", limit=PAGE)),
        ("list_jobs queue=none (no job)", lambda: q.list_jobs(queue="none", limit=PAGE)),
        ("list_jobs queue=main offset=1000", lambda: q.list_jobs(queue="main", limit=PAGE, offset=1000)),
        ("list_jobs_after queue=main page 2", lambda: q.list_jobs_after(queue="main", limit=PAGE, after=main_cursor)),
        ("list_jobs_filtered queue=main", lambda: q.list_jobs_filtered(queue="main", limit=PAGE)),
        ("list_jobs_filtered task=t.main", lambda: q.list_jobs_filtered(task_name="t.main", limit=PAGE)),
        ("list_jobs_filtered task=t.rare", lambda: q.list_jobs_filtered(task_name="t.rare", limit=PAGE)),
        (f"list_jobs_filtered task=t.few ({FEW} jobs)", lambda: q.list_jobs_filtered(task_name="t.few", limit=PAGE)),
        ("list_jobs_filtered task=t.none (no job)", lambda: q.list_jobs_filtered(task_name="t.none", limit=PAGE)),
        ("list_jobs task=t.rare", lambda: q.list_jobs(task_name="t.rare", limit=PAGE)),
        ("list_jobs namespace=ns1", lambda: q.list_jobs(namespace="ns1", limit=PAGE)),
        ("list_jobs status=pending offset=1000", lambda: q.list_jobs(status="pending", limit=PAGE, offset=1000)),
        (f"list_jobs status=cancelled offset={cancelled // 2:,}",
         lambda: q.list_jobs(status="cancelled", limit=PAGE, offset=cancelled // 2)),
        # After the pages of the cancelled jobs above (the server may by now
        # reuse one plan of that listing for any status).
        ("list_jobs status=failed (no job)", lambda: q.list_jobs(status="failed", limit=PAGE)),
        ("list_jobs_after, no filter", lambda: q.list_jobs_after(limit=PAGE)),
        ("list_jobs_after status=cancelled page 2",
         lambda: q.list_jobs_after(status="cancelled", limit=PAGE, after=cursor)),
        ("list_jobs_after status=pending task=t.rare",
         lambda: q.list_jobs_after(status="pending", task_name="t.rare", limit=PAGE)),
        ("list_jobs_filtered queue=bulk created range",
         lambda: q.list_jobs_filtered(queue="bulk", created_after=0, created_before=first[-1].created_at,
                                      limit=PAGE)),
        ("list_jobs_filtered metadata_like (no index)", lambda: q.list_jobs_filtered(metadata_like="x",
                                                                                      limit=PAGE)),
        ("list_archived", lambda: q.list_archived(limit=PAGE)),
        ("list_archived_after", lambda: q.list_archived_after(limit=PAGE)),
        ("dead_letters", lambda: q.dead_letters(limit=PAGE)),
    ]


SHARED_PAGE = 100
DEPTHS = 10


def shared_cases(q, jobs, kwargs):
    """Pages after cursors at depths spread over the store: each case is a
    list of calls, one a depth. On Redis also after cursors whose jobs have
    left the archive's index since (as a purge of old results leaves them)."""
    depths = [jobs * k // (DEPTHS + 1) for k in range(1, DEPTHS + 1)]
    by_completion, by_creation = [], []
    for depth in depths:
        [done] = q.list_archived(limit=1, offset=depth)
        by_completion.append(f"{done.completed_at}:{done.id}")
        [made] = q.list_jobs(status="cancelled", limit=1, offset=depth)
        by_creation.append(f"{made.created_at}:{made.id}")
    shared = len({c.split(":")[0] for c in by_completion})
    print(f"  the ten cursors by completion name {shared} time(s)", flush=True)
    page = SHARED_PAGE
    gone = []
    if kwargs.get("backend") == "redis":
        for c in by_completion:
            at, job_id = c.split(":", 1)
            [before], _ = q.list_archived_after(limit=1, after=c)
            gone.append(f"{at}:{before.id}")
            redis_cli(kwargs["db_url"], "ZREM", "kestal:archived:all", before.id)
    return [
        ("list_archived_after, page of 100 amid one time",
         [lambda c=c: q.list_archived_after(limit=page, after=c) for c in by_completion]),
        ("list_archived_after, page of 100 after a gone job",
         [lambda c=c: q.list_archived_after(limit=page, after=c) for c in gone]),
        ("list_jobs_after status=cancelled, page of 100",
         [lambda c=c: q.list_jobs_after(status="cancelled", limit=page, after=c) for c in by_creation]),
        ("list_jobs_after, no filter, page of 100",
         [lambda c=c: q.list_jobs_after(limit=page, after=c) for c in by_creation]),
        ("list_archived_after, first page of 100", [lambda: q.list_archived_after(limit=page)]),
    ]


DEEP_PAGE = 100
_DEEP_PROGRAM = r"""
import json, sys, time
sys.path.insert(0, sys.argv[4])
import kestal._kestal as k


def kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field))


q = k.PyQueue(**json.loads(sys.argv[1]))
status = sys.argv[3] or None
after = sys.argv[5] or None
q.list_jobs(status=status, limit=%d)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = kib("VmRSS:")
t0 = time.perf_counter()
if after:
    page, _ = q.list_jobs_after(status=status, limit=%d, after=after)
else:
    page = q.list_jobs(status=status, limit=%d, offset=int(sys.argv[2]))
ms = (time.perf_counter() - t0) * 1000
print(json.dumps({"ms": ms, "rows": len(page), "first": page[0].id if page else None,
                  "grown_kib": kib("VmHWM:") - before}))
""" % (DEEP_PAGE, DEEP_PAGE, DEEP_PAGE)


def deep_offsets(label, kwargs, jobs, repeat, only, offsets):
    """A first page, then pages of 100 far down by offset and by cursor, each
    read by a process of its own."""
    q = K.PyQueue(**kwargs)
    for status, held in ((None, jobs), ("cancelled", jobs // 2)):
        depths = [d for d in (offsets or (held // 10, held // 2, held * 9 // 10)) if 0 < d < held]
        listing = f"{' status=' + status if status else ''}"
        cases = [(f"list_jobs{listing}, first page", 0, "")]
        cases += [(f"list_jobs{listing} offset={d:,}", d, "") for d in depths]
        for d in depths:
            name = f"list_jobs_after{listing} after job {d:,}"
            if not only or any(o in name for o in only):
                [before] = q.list_jobs(status=status, limit=1, offset=d - 1)
                cases.append((name, d, f"{before.created_at}:{before.id}"))
        firsts = {}
        for name, depth, after in cases:
            if only and not any(o in name for o in only):
                continue
            runs = []
            for _ in range(repeat):
                out = subprocess.run([sys.executable, "-c", _DEEP_PROGRAM, json.dumps(kwargs),
                                      str(0 if after else depth), status or "", _stage, after],
                                     capture_output=True, text=True, check=True)
                runs.append(json.loads(out.stdout))
            first = runs[0]["first"]
            if firsts.setdefault(depth, first) != first:
                raise SystemExit(f"{name}: the page begins with job {first}, the page at offset {depth:,} "
                                 f"with job {firsts[depth]}")
            times = [r["ms"] for r in runs]
            grown = statistics.median(r["grown_kib"] for r in runs) / 1024
            print(f"{label:9} {name:50} {statistics.median(times):9.2f} ms  ({min(times):.2f} to "
                  f"{max(times):.2f})  rows {runs[0]['rows']:3}  rss+ {grown:6.1f} MiB", flush=True)
    del q


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jobs", type=int, default=400000, help="jobs in the store")
    ap.add_argument("--repeat", type=int, default=3, help="calls per listing")
    ap.add_argument("--only", nargs="*", help="run only the listings whose label holds one of these texts")
    ap.add_argument("--fill", action="store_true", help="time the fill of a store written before the indexes")
    ap.add_argument("--deep", action="store_true",
                    help="a first page and pages of 100 at deep offsets and cursors, each in a process of its own, "
                         "with its rss growth")
    ap.add_argument("--offsets", type=int, nargs="+",
                    help="--deep: the depths of its pages (a tenth, half and nine tenths of each listing unless "
                         "given)")
    ap.add_argument("--analyze", action="store_true",
                    help="PostgreSQL: ANALYZE the store's tables before timing the listings")
    ap.add_argument("--shared-time", action="store_true",
                    help="a store whose jobs one purge ended: pages after cursors amid one time")
    add_store_options(ap, ("sqlite", "postgres", "redis"))
    args = ap.parse_args()
    for label, fresh in stores(args):
        with fresh.kwargs() as kwargs:
            q = K.PyQueue(**kwargs)
            started = time.perf_counter()
            if args.shared_time:
                purged(q, args.jobs)
            else:
                build(q, kwargs, args.jobs)
            print(f"{label}: built {args.jobs:,} jobs in {time.perf_counter() - started:.1f} s", flush=True)
            if args.analyze and label == "postgres":
                tables = ", ".join(f'"{kwargs["schema"]}".{t}' for t in ("jobs", "archived_jobs", "dead_letter"))
                subprocess.run(["psql", kwargs["db_url"], "-qc", f"ANALYZE {tables}"], check=True)
            if args.fill and label == "redis" and not args.shared_time:
                keys = [f"kestal:archived:created:{k}" for k in (2, 3, 4, 5, "cursor")]
                redis_cli(kwargs["db_url"], "DEL", *keys)
                t0 = time.perf_counter()
                q.list_jobs(status="cancelled", limit=PAGE)
                print(f"{label:9} {'first listing, filling the indexes':50} {(time.perf_counter() - t0) * 1000:9.2f} ms",
                      flush=True)
            if args.deep:
                deep_offsets(label, kwargs, args.jobs, args.repeat, args.only, args.offsets)
                del q
                continue
            if args.shared_time:
                listed = shared_cases(q, args.jobs, kwargs)
            else:
                listed = [(n, [c]) for n, c in cases(q, args.jobs)]
            for name, calls in listed:
                if not calls or (args.only and not any(o in name for o in args.only)):
                    continue
                before = peak_kib()
                times = []
                for _ in range(args.repeat):
                    for call in calls:
                        t0 = time.perf_counter()
                        got = call()
                        times.append((time.perf_counter() - t0) * 1000)
                jobs = got[0] if isinstance(got, tuple) else got
                grew = (peak_kib() - before) / 1024
                print(f"{label:9} {name:50} {statistics.median(times):9.2f} ms  ({min(times):.2f} to "
                      f"{max(times):.2f})  rows {len(jobs):3}  rss+ {grew:6.1f} MiB", flush=True)
            del q


if __name__ == "__main__":
    main()
