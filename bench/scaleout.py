"""Scale-out on one store: N no-op jobs pre-enqueued, then P worker processes
started together on the same queue, timed from their spawn until the last job
is done; printed for each P, with the speed-up over one process.

    python3 bench/scaleout.py --backend redis|postgres [--url URL] [--n 8000]
                              [--processes 1,2,4] [--batch-size 1] [--workers 0]
                              [--poll-ms 50] [--stage build/stage] [--rounds 1]

--workers is each worker's thread count (0: the default). With --stats on
Redis, the server's command statistics (INFO commandstats) are reset once
the jobs are enqueued and printed after it: run it against a private server only.

On Redis the store is the URL's database (pass a private server's URL); on
PostgreSQL each run uses a schema of its own. Completion is counted by the task
itself: it appends one byte to a file, and the bench polls the file's size.
Every wait is bounded.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import uuid

from throughput import enqueue_all, fresh_done, redis_cli, stop, worker_code


def run(K, kwargs, n, procs, stage, workdir, timeout, extra, before_workers):
    enqueue_all(K, kwargs, n)
    before_workers()
    done = fresh_done(workdir)
    code = worker_code(stage, done, kwargs, extra)
    start = time.perf_counter()
    workers = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(procs)]
    try:
        while time.perf_counter() - start < timeout:
            if os.path.getsize(done) >= n:
                break
            for w in workers:
                if w.poll() is not None:
                    raise RuntimeError(f"worker exited with {w.returncode}")
            time.sleep(0.002)
        else:
            raise RuntimeError(f"timed out with {os.path.getsize(done)} of {n} done")
        took = time.perf_counter() - start
    finally:
        stop(workers)
    return n / took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", required=True, choices=["redis", "postgres"])
    ap.add_argument("--url")
    ap.add_argument("--n", type=int, default=8000)
    ap.add_argument("--processes", default="1,2,4")
    ap.add_argument("--batch-size", type=int, default=1)
    ap.add_argument("--workers", type=int, default=0)
    ap.add_argument("--poll-ms", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--stats", action="store_true")
    ap.add_argument("--stage", default=os.environ.get("KESTAL_STAGE", "build/stage"))
    a = ap.parse_args()
    stage = os.path.abspath(a.stage)
    sys.path.insert(0, stage)
    import kestal._kestal as K

    url = a.url or os.environ.get(
        "KESTAL_TEST_REDIS_URL" if a.backend == "redis" else "KESTAL_TEST_POSTGRES_URL")
    if not url:
        sys.exit("no --url")
    extra = {"workers": a.workers} if a.workers else {}
    base = {"scheduler_batch_size": a.batch_size, "scheduler_poll_interval_ms": a.poll_ms}
    first = None
    with tempfile.TemporaryDirectory() as workdir:
        for procs in [int(p) for p in a.processes.split(",")]:
            rates = []
            for _ in range(a.rounds):
                if a.backend == "redis":
                    redis_cli(url, "FLUSHDB")
                    kwargs = dict(base, backend="redis", db_url=url)
                else:
                    kwargs = dict(base, backend="postgres", db_url=url, schema="scale_" + uuid.uuid4().hex[:12])
                stats = a.stats and a.backend == "redis"
                reset = (lambda: redis_cli(url, "CONFIG", "RESETSTAT")) if stats else (lambda: None)
                rates.append(run(K, kwargs, a.n, procs, stage, workdir, a.timeout, extra, reset))
                if a.stats and a.backend == "redis":
                    stats = [line for line in redis_cli(url, "INFO", "commandstats").splitlines()
                             if line.startswith("cmdstat_")]
                    cpu = redis_cli(url, "INFO", "cpu")
                    print("\n".join(stats))
                    print(cpu)
            rate = max(rates)
            if first is None:
                first = rate
            print(f"{a.backend} processes={procs} batch={a.batch_size}: {rate:,.0f} jobs/s "
                  f"({rate / first:.2f}x one)", flush=True)


if __name__ == "__main__":
    main()
