"""Throughput of the queue on SQLite and PostgreSQL: single enqueue, batch
enqueue (chunks of 1000) and end to end (N no-op jobs pre-enqueued, then one
worker process, timed from its spawn until the last job is done), with the
native pool and with the prefork pool (--prefork-children children).

    python3 bench/throughput.py [--n 5000] [--batch-n 50000] [--backends sqlite,postgres]
                                [--pg-url URL] [--stage build/stage]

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


WORKER = r"""
import os, sys
sys.path.insert(0, {stage!r})
import kestal._kestal as K
fd = os.open({done!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
def noop(*args, **kwargs):
    os.write(fd, b"x")
q = K.PyQueue(**{kwargs!r})
q.run_worker({{{task!r}: noop}}, [], queues=["default"])
"""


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


def measure_end_to_end(K, kwargs, n, stage, workdir, timeout):
    q = K.PyQueue(**kwargs)
    left = n
    while left:
        k = min(1000, left)
        q.enqueue_batch([TASK] * k, [PAYLOAD] * k)
        left -= k
    done = os.path.join(workdir, f"done-{uuid.uuid4().hex}")
    open(done, "wb").close()
    code = WORKER.format(stage=stage, done=done, kwargs=kwargs, task=TASK)
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", code])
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
        proc.kill()
        proc.wait(30)
    return n / (end - start), n / (end - (first or start)), (first or end) - start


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
    q = K.PyQueue(**kwargs)
    left = n
    while left:
        k = min(1000, left)
        q.enqueue_batch([TASK] * k, [PAYLOAD] * k)
        left -= k
    done = os.path.join(workdir, f"done-{uuid.uuid4().hex}")
    open(done, "wb").close()
    appdir = tempfile.mkdtemp(dir=workdir)
    with open(os.path.join(appdir, "bench_prefork_app.py"), "w") as f:
        f.write(PREFORK_APP.format(task=TASK))
    kwargs = dict(kwargs, workers=children)
    env = dict(os.environ, BENCH_DONE=done, KESTAL_PYTHON=sys.executable,
               PYTHONPATH=os.pathsep.join([stage, appdir]))
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", PREFORK_WORKER.format(stage=stage, kwargs=kwargs)], env=env)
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
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(30)
    return n / (end - start), n / (end - (first or start)), (first or end) - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--batch-n", type=int, default=50000)
    ap.add_argument("--backends", default="sqlite,postgres")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    ap.add_argument("--stage", default=os.environ.get("KESTAL_STAGE", "build/stage"))
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--prefork-children", type=int, default=4)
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
        with tempfile.TemporaryDirectory() as workdir:
            def fresh():
                schema = "bench_" + uuid.uuid4().hex[:12]
                sub = tempfile.mkdtemp(dir=workdir)
                return queue_kwargs(backend, sub, a.pg_url, schema)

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
