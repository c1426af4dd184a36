"""Throughput of the queue on SQLite, PostgreSQL and Redis: single enqueue,
batch enqueue (chunks of 1000) and end to end (N no-op jobs pre-enqueued, then
one worker process, timed from its spawn until the last job is done), with the
native pool and, on the SQL backends, the prefork pool (--prefork-children
children).

    python3 bench/throughput.py [--n 5000] [--batch-n 50000] [--backends sqlite,postgres,redis]
                                [--pg-url URL] [--redis-url URL] [--stage build/stage]
                                [--batch-size 1] [--poll-ms 50]

--batch-size is the worker's scheduler_batch_size (1 claims one job a pass),
--poll-ms its scheduler_poll_interval_ms.

On Redis each measurement runs in a database of its own among 1..15, leased
through a key in database 0 as the Python tests lease theirs (the key prefix of
a store is fixed), flushed before and after.

Completion is counted by the task itself: it appends one byte to a file, and
the bench polls the file's size. Every wait is bounded.
"""

import argparse
import os
import pickle
import subprocess
import sys
import tempfile
import time
import uuid

TASK = "bench.noop"
PAYLOAD = pickle.dumps(((), {}))


def queue_kwargs(backend, workdir, pg_url, schema):
    if backend == "sqlite":
        return {"db_path": os.path.join(workdir, "kestal.db")}
    return {"backend": "postgres", "db_url": pg_url, "schema": schema}


def redis_cli(url, *args):
    out = subprocess.run(["redis-cli", "-u", url, *args], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return out.stdout.strip()


class RedisDb:
    """One leased, flushed Redis database (see the module's text)."""

    def __init__(self, base_url):
        self.base = base_url.rstrip("/")
        self.token = uuid.uuid4().hex
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            for n in (n for n in range(1, 16) if n != 9):  # the peer benchmark flushes 9
                if redis_cli(self.base + "/0", "SET", f"kestal-test-db:{n}", self.token, "NX", "EX", "900") == "OK":
                    self.number, self.url = n, f"{self.base}/{n}"
                    redis_cli(self.url, "FLUSHDB")
                    return
            time.sleep(0.2)
        raise RuntimeError("no free Redis database (1..15) within 300 s")

    def release(self):
        redis_cli(self.url, "FLUSHDB")
        if redis_cli(self.base + "/0", "GET", f"kestal-test-db:{self.number}") == self.token:
            redis_cli(self.base + "/0", "DEL", f"kestal-test-db:{self.number}")


WORKER = r"""
import os, sys
sys.path.insert(0, {stage!r})
import kestal._kestal as K
fd = os.open({done!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
def noop(*args, **kwargs):
    os.write(fd, b"x")
q = K.PyQueue(**{kwargs!r})
q.run_worker({{{task!r}: noop}}, [], queues=["default"], **{extra!r})
"""


def worker_code(stage, done, kwargs, extra=None):
    """The source of a worker process running no-op jobs that each append a byte to `done`."""
    return WORKER.format(stage=stage, done=done, kwargs=kwargs, task=TASK, extra=extra or {})


def stop(procs):
    """Stops worker processes politely (a prefork worker takes its children
    down), killing any that do not end within a minute."""
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(30)


def measure_single(K, kwargs, n):
    q = K.PyQueue(**kwargs)
    t = time.perf_counter()
    for _ in range(n):
        q.enqueue(TASK, PAYLOAD)
    return n / (time.perf_counter() - t)


def measure_batch(K, kwargs, n):
    q = K.PyQueue(**kwargs)
    t = time.perf_counter()
    left = n
    while left:
        k = min(1000, left)
        q.enqueue_batch([TASK] * k, [PAYLOAD] * k)
        left -= k
    return n / (time.perf_counter() - t)


def enqueue_all(K, kwargs, n):
    q = K.PyQueue(**kwargs)
    left = n
    while left:
        k = min(1000, left)
        q.enqueue_batch([TASK] * k, [PAYLOAD] * k)
        left -= k


def time_worker(cmd, env, done, n, timeout):
    """Spawns the worker and times it until `done` holds n bytes: (jobs/s from
    the spawn, jobs/s from the first job, seconds to the first job)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env)
    first = None
    try:
        while time.perf_counter() - start < timeout:
            size = os.path.getsize(done)
            if size and first is None:
                first = time.perf_counter()
            if size >= n:
                break
            if proc.poll() is not None:
                raise RuntimeError(f"worker exited with {proc.returncode}")
            time.sleep(0.002)
        else:
            raise RuntimeError(f"timed out with {os.path.getsize(done)} of {n} done")
        end = time.perf_counter()
    finally:
        stop([proc])
    return n / (end - start), n / (end - (first or start)), (first or end) - start


def fresh_done(workdir):
    done = os.path.join(workdir, f"done-{uuid.uuid4().hex}")
    open(done, "wb").close()
    return done


def measure_end_to_end(K, kwargs, n, stage, workdir, timeout):
    enqueue_all(K, kwargs, n)
    done = fresh_done(workdir)
    code = worker_code(stage, done, kwargs)
    return time_worker([sys.executable, "-c", code], None, done, n, timeout)


PREFORK_APP = r"""
import os
fd = os.open(os.environ["BENCH_DONE"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
def noop(*args, **kwargs):
    os.write(fd, b"x")
app = {{{task!r}: noop}}
"""

PREFORK_WORKER = r"""
import sys
sys.path.insert(0, {stage!r})
import kestal._kestal as K
q = K.PyQueue(**{kwargs!r})
q.run_worker({{}}, [], queues=["default"], pool="prefork", app_path="bench_prefork_app:app")
"""


def measure_prefork(K, kwargs, n, stage, workdir, timeout, children):
    """End to end through `children` prefork children: N no-op jobs
    pre-enqueued, timed from the worker's spawn (children included) until
    the last job is done."""
    enqueue_all(K, kwargs, n)
    done = fresh_done(workdir)
    appdir = tempfile.mkdtemp(dir=workdir)
    with open(os.path.join(appdir, "bench_prefork_app.py"), "w") as f:
        f.write(PREFORK_APP.format(task=TASK))
    kwargs = dict(kwargs, workers=children)
    env = dict(os.environ, BENCH_DONE=done, KESTAL_PYTHON=sys.executable,
               PYTHONPATH=os.pathsep.join([stage, appdir]))
    code = PREFORK_WORKER.format(stage=stage, kwargs=kwargs)
    return time_worker([sys.executable, "-c", code], env, done, n, timeout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--batch-n", type=int, default=50000)
    ap.add_argument("--backends", default="sqlite,postgres")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    ap.add_argument("--redis-url", default=os.environ.get("KESTAL_TEST_REDIS_URL"))
    ap.add_argument("--stage", default=os.environ.get("KESTAL_STAGE", "build/stage"))
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--prefork-children", type=int, default=4)
    ap.add_argument("--batch-size", type=int, default=1)
    ap.add_argument("--poll-ms", type=int, default=50)
    a = ap.parse_args()
    stage = os.path.abspath(a.stage)
    sys.path.insert(0, stage)
    import kestal._kestal as K

    rows = []
    prefork_rows = []
    for backend in a.backends.split(","):
        if backend == "postgres" and not a.pg_url:
            print("postgres: skipped (no --pg-url or KESTAL_TEST_POSTGRES_URL)")
            continue
        if backend == "redis":
            if not a.redis_url:
                print("redis: skipped (no --redis-url or KESTAL_TEST_REDIS_URL)")
                continue
            with tempfile.TemporaryDirectory() as workdir:
                measured = []
                for measure in (lambda kw: measure_single(K, kw, a.n), lambda kw: measure_batch(K, kw, a.batch_n),
                                lambda kw: measure_end_to_end(K, kw, a.n, stage, workdir, a.timeout)):
                    db = RedisDb(a.redis_url)
                    try:
                        measured.append(measure({"backend": "redis", "db_url": db.url,
                                                 "scheduler_batch_size": a.batch_size,
                                                 "scheduler_poll_interval_ms": a.poll_ms}))
                    finally:
                        db.release()
                rows.append((backend, measured[0], measured[1], *measured[2]))
            continue
        with tempfile.TemporaryDirectory() as workdir:
            def fresh():
                schema = "bench_" + uuid.uuid4().hex[:12]
                sub = tempfile.mkdtemp(dir=workdir)
                return dict(queue_kwargs(backend, sub, a.pg_url, schema), scheduler_batch_size=a.batch_size,
                            scheduler_poll_interval_ms=a.poll_ms)

            single = measure_single(K, fresh(), a.n)
            batch = measure_batch(K, fresh(), a.batch_n)
            e2e, drain, startup = measure_end_to_end(K, fresh(), a.n, stage, workdir, a.timeout)
            rows.append((backend, single, batch, e2e, drain, startup))
            prefork_rows.append((backend, *measure_prefork(K, fresh(), a.n, stage, workdir, a.timeout,
                                                           a.prefork_children)))
    print("| backend | single jobs/s | batch jobs/s | end-to-end jobs/s | drain jobs/s | start-up s |")
    print("|---|---:|---:|---:|---:|---:|")
    for backend, single, batch, e2e, drain, startup in rows:
        print(f"| {backend} | {single:,.0f} | {batch:,.0f} | {e2e:,.0f} | {drain:,.0f} | {startup:.2f} |")
    print()
    print(f"prefork pool, {a.prefork_children} children:")
    print("| backend | end-to-end jobs/s | drain jobs/s | start-up s |")
    print("|---|---:|---:|---:|")
    for backend, e2e, drain, startup in prefork_rows:
        print(f"| {backend} | {e2e:,.0f} | {drain:,.0f} | {startup:.2f} |")


if __name__ == "__main__":
    main()
