"""Soak and scale-out of the worker on SQLite, PostgreSQL and Redis.

Soak: N no-op jobs run through one worker process; for every block of
--every jobs it prints the block's rate, the worker's resident memory (VmRSS,
and its change against the first block) and the load average, so that a leak
per job or a rate that falls as the finished jobs pile up shows.

Scale-out: --scale N no-op jobs pre-enqueued on one store, then K worker
processes started together, timed from their spawn until the last job is
done, for each K in --processes.

    python3 bench/soak.py [--backends sqlite,postgres,redis] [--soak 500000] [--every 50000]
                          [--window 0] [--scale 40000] [--processes 1,2,4]
                          [--batch-size 1] [--poll-ms 50] [--pg-url URL] [--stage build/stage]

--soak 0 or --scale 0 skips that part. --window W > 0 keeps at most W jobs
waiting (the bench enqueues in chunks of 1000 as the worker drains them);
0 enqueues all N up front. Every job is enqueued in batches so that the
worker is the thing measured.

PostgreSQL runs in a schema of its own per measurement, dropped afterwards,
on the server of --pg-url or, with --private-postgres, on a cluster of the
bench's own (fsync off, see tests/python/fault_support.py) so that the disk
shared with other work is not what is measured.
Redis runs on a server of its own (no persistence) started by the bench on a
free port in a temporary folder, flushed between measurements; the shared
server is left alone. Completion is counted by the task itself (one byte
appended to a file per job). Every wait is bounded.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throughput import PAYLOAD, TASK, fresh_done, queue_kwargs, stop, worker_code  # noqa: E402

CHUNK = 1000


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


class OwnRedis:
    """A Redis server of the bench's own on a free port, without persistence."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestal-soak-redis-")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.root, "--save", "",
             "--appendonly", "no", "--logfile", os.path.join(self.root, "server.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while self.cli("PING") != "PONG":
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the bench's Redis server did not start")
            time.sleep(0.05)

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True, text=True, timeout=60)
        return out.stdout.strip()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(30)
        shutil.rmtree(self.root, ignore_errors=True)


class Store:
    """Fresh stores of one backend, one per measurement."""

    def __init__(self, backend, a, workdir):
        self.backend, self.a, self.workdir = backend, a, workdir
        self.schemas = []
        self.redis = OwnRedis() if backend == "redis" else None

    def fresh(self):
        common = {"scheduler_batch_size": self.a.batch_size, "scheduler_poll_interval_ms": self.a.poll_ms}
        if self.redis:
            self.redis.cli("FLUSHDB")
            return dict(backend="redis", db_url=self.redis.url, **common)
        schema = "soak_" + uuid.uuid4().hex[:12]
        self.schemas.append(schema)
        return dict(queue_kwargs(self.backend, tempfile.mkdtemp(dir=self.workdir), self.a.pg_url, schema), **common)

    def close(self):
        if self.redis:
            self.redis.close()
        for s in self.schemas if self.backend == "postgres" else ():
            subprocess.run(["psql", self.a.pg_url, "-qc", f'DROP SCHEMA IF EXISTS "{s}" CASCADE'],
                           capture_output=True, timeout=120)


def enqueue(q, k):
    q.enqueue_batch([TASK] * k, [PAYLOAD] * k)


def spawn(kwargs, stage, done, k):
    code = worker_code(stage, done, kwargs)
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(k)]


def soak(K, store, a, stage):
    kwargs = store.fresh()
    q = K.PyQueue(**kwargs)
    n, every = a.soak, a.every
    t = time.perf_counter()
    enqueued = 0
    upfront = n if a.window <= 0 else min(n, a.window)
    while enqueued < upfront:
        k = min(CHUNK, upfront - enqueued)
        enqueue(q, k)
        enqueued += k
    print(f"  {enqueued:,} enqueued in {time.perf_counter() - t:.1f} s", flush=True)
    done = fresh_done(store.workdir)
    start = time.perf_counter()
    (proc,) = spawn(kwargs, stage, done, 1)
    rows = []
    mark, last_t, last_n = every, None, 0
    try:
        while True:
            now = time.perf_counter()
            if now - start > a.timeout:
                raise RuntimeError(f"timed out with {os.path.getsize(done):,} of {n:,} done")
            if proc.poll() is not None:
                raise RuntimeError(f"worker exited with {proc.returncode}")
            size = os.path.getsize(done)
            if last_t is None and size:
                last_t, last_n = now, size
                rows.append((0, now - start, float("nan"), rss_mb(proc.pid), load1()))
            if size >= mark:
                rows.append((size, now - start, (size - last_n) / (now - last_t), rss_mb(proc.pid), load1()))
                r = rows[-1]
                base = rows[1][3] if len(rows) > 1 else r[3]
                print(f"  {r[0]:>9,} done  {r[2]:>8,.0f} jobs/s  RSS {r[3]:7.1f} MB ({(r[3] / base - 1) * 100:+5.1f}%)"
                      f"  load {r[4]:.1f}", flush=True)
                last_t, last_n = now, size
                mark += every
                if size >= n:
                    break
                continue
            if enqueued < n and enqueued - size < a.window:
                k = min(CHUNK, n - enqueued)
                enqueue(q, k)
                enqueued += k
                continue
            time.sleep(0.005)
    finally:
        stop([proc])
    return rows


def scale(K, store, a, stage):
    rows = []
    for k in [int(x) for x in a.processes.split(",")]:
        kwargs = store.fresh()
        q = K.PyQueue(**kwargs)
        left = a.scale
        while left:
            c = min(CHUNK, left)
            enqueue(q, c)
            left -= c
        del q
        done = fresh_done(store.workdir)
        load_before = load1()
        start = time.perf_counter()
        procs = spawn(kwargs, stage, done, k)
        first = None
        try:
            while True:
                now = time.perf_counter()
                if now - start > a.timeout:
                    raise RuntimeError(f"timed out with {os.path.getsize(done):,} of {a.scale:,} done")
                if any(p.poll() is not None for p in procs):
                    raise RuntimeError("a worker exited")
                size = os.path.getsize(done)
                if size and first is None:
                    first = now
                if size >= a.scale:
                    end = now
                    break
                time.sleep(0.005)
        finally:
            load_after = load1()
            stop(procs)
        rows.append((k, a.scale / (end - start), a.scale / (end - first), load_before, load_after))
        r = rows[-1]
        print(f"  {k} processes: {r[1]:,.0f} jobs/s from spawn, {r[2]:,.0f} jobs/s from the first job,"
              f" load {r[3]:.1f} -> {r[4]:.1f}", flush=True)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backends", default="sqlite,postgres,redis")
    ap.add_argument("--soak", type=int, default=500000)
    ap.add_argument("--every", type=int, default=50000)
    ap.add_argument("--window", type=int, default=0)
    ap.add_argument("--scale", type=int, default=40000)
    ap.add_argument("--processes", default="1,2,4")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    ap.add_argument("--private-postgres", action="store_true")
    ap.add_argument("--stage", default=os.environ.get("KESTAL_STAGE", "build/stage"))
    ap.add_argument("--timeout", type=float, default=3600)
    ap.add_argument("--batch-size", type=int, default=1)
    ap.add_argument("--poll-ms", type=int, default=50)
    a = ap.parse_args()
    stage = os.path.abspath(a.stage)
    sys.path.insert(0, stage)
    import kestal._kestal as K

    private_pg = None
    if a.private_postgres and "postgres" in a.backends.split(","):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
        from fault_support import PrivatePostgres
        private_pg = PrivatePostgres()
        a.pg_url = private_pg.url
    try:
        run(K, a, stage)
    finally:
        if private_pg:
            private_pg.close()


def run(K, a, stage):
    soaks, scales = {}, {}
    for backend in a.backends.split(","):
        if backend == "postgres" and not a.pg_url:
            print("postgres: skipped (no --pg-url or KESTAL_TEST_POSTGRES_URL)")
            continue
        with tempfile.TemporaryDirectory() as workdir:
            store = Store(backend, a, workdir)
            try:
                if a.soak:
                    print(f"{backend}: soak of {a.soak:,} jobs, one worker process", flush=True)
                    soaks[backend] = soak(K, store, a, stage)
                if a.scale and backend != "sqlite":
                    print(f"{backend}: scale-out, {a.scale:,} jobs", flush=True)
                    scales[backend] = scale(K, store, a, stage)
            finally:
                store.close()

    for backend, rows in soaks.items():
        print(f"\nsoak, {backend} (scheduler_batch_size {a.batch_size}, poll {a.poll_ms} ms):")
        print("| jobs done | jobs/s in block | RSS MB | RSS vs first block | load (1 min) |")
        print("|---:|---:|---:|---:|---:|")
        base = rows[1][3] if len(rows) > 1 else float("nan")
        for done, _, rate, rss, load in rows:
            rate_s = "start" if done == 0 else f"{rate:,.0f}"
            print(f"| {done:,} | {rate_s} | {rss:.1f} | {(rss / base - 1) * 100:+.1f}% | {load:.1f} |")
    for backend, rows in scales.items():
        print(f"\nscale-out, {backend}, {a.scale:,} jobs (scheduler_batch_size {a.batch_size}, poll {a.poll_ms} ms):")
        print("| processes | jobs/s from spawn | jobs/s from first job | vs 1 process | load before -> after |")
        print("|---:|---:|---:|---:|---:|")
        one = rows[0][1]
        for k, rate, drain, lb, la in rows:
            print(f"| {k} | {rate:,.0f} | {drain:,.0f} | {rate / one:.2f}x | {lb:.1f} -> {la:.1f} |")


if __name__ == "__main__":
    main()
