"""Many processes writing to one SQLite file at once (test_sqlite_writers.py).

    python3 writers_program.py DB_PATH PROCESSES SECONDS

PROCESSES processes, each with a queue of its own, call in turn for SECONDS
`enqueue_batch` with unique keys drawn from keys they all share (a new set of
keys every half second) and a plain `enqueue`, on the queue "writers".
Meanwhile one more process, with Python's own sqlite3 module, takes the write
lock over and over, holds it 0.5 to 2.5 s (less than the busy timeout) and
checkpoints the file as it closes its connection.

The program reaps every process it starts (each is killed past its bound)
and prints one JSON line: the calls made, the errors of those that failed,
the plain enqueues answered, the keys answered and whether each key was
answered with one job in every answer."""

import json
import multiprocessing
import os
import pickle
import random
import sqlite3
import sys
import time

import kestal._kestal as k

TASK = "writers.noop"
PAYLOAD = pickle.dumps(((), {}))
BATCH = 20
KEYS = 100
BOUND = 120  # seconds a process gets beyond the run's own


def writer(path, seed, seconds, start, answers):
    report = {"calls": 0, "errors": [], "plain": 0, "keys": {}}
    try:
        q = k.PyQueue(db_path=path)
        draw = random.Random(seed)
        start.wait(timeout=BOUND)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            report["calls"] += 1
            keys = None
            try:
                if report["calls"] % 2:
                    keys = [f"t{int(time.time() * 2)}-k{draw.randrange(KEYS)}" for _ in range(BATCH)]
                    jobs = q.enqueue_batch([TASK] * BATCH, [PAYLOAD] * BATCH, queues=["writers"] * BATCH,
                                           unique_keys=keys)
                    for key, job in zip(keys, jobs):
                        report["keys"].setdefault(key, set()).add(job.id)
                else:
                    q.enqueue(TASK, PAYLOAD, queue="writers")
                    report["plain"] += 1
            except Exception as e:  # noqa: BLE001 - the report names them
                report["errors"].append(f"{type(e).__name__}: {e}")
        del q
    except Exception as e:  # noqa: BLE001
        report["errors"].append(f"{type(e).__name__}: {e}")
    finally:
        report["keys"] = {key: sorted(ids) for key, ids in report["keys"].items()}
        answers.send(report)
        os._exit(0)


def holder(path, start, stop):
    try:
        draw = random.Random(7)
        start.wait(timeout=BOUND)
        while not stop.is_set():
            db = sqlite3.connect(path, timeout=BOUND, isolation_level=None)
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT INTO holder VALUES (?)", (time.time(),))
            stop.wait(draw.uniform(0.5, 2.5))
            db.execute("COMMIT")
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            db.close()
            stop.wait(draw.uniform(0.0, 0.05))
    finally:
        os._exit(0)


def main():
    path, processes, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    q = k.PyQueue(db_path=path)  # the schema, before the others open theirs
    del q
    with sqlite3.connect(path, timeout=BOUND, isolation_level=None) as db:
        db.execute("CREATE TABLE holder (at REAL)")
    ctx = multiprocessing.get_context("fork")
    start, stop = ctx.Barrier(processes + 1), ctx.Event()
    pipes = [ctx.Pipe(duplex=False) for _ in range(processes)]
    procs = [ctx.Process(target=writer, args=(path, p, seconds, start, pipes[p][1])) for p in range(processes)]
    procs.append(ctx.Process(target=holder, args=(path, start, stop)))
    for p in procs:
        p.start()
    reports = []
    try:
        for reader, _ in pipes:
            if reader.poll(seconds + BOUND):
                reports.append(reader.recv())
    finally:
        stop.set()
        for p in procs:
            p.join(timeout=BOUND)
            if p.is_alive():
                p.kill()
                p.join()
    keys = {}
    for r in reports:
        for key, ids in r["keys"].items():
            keys.setdefault(key, set()).update(ids)
    print(json.dumps({
        "answered": len(reports),
        "calls": sum(r["calls"] for r in reports),
        "errors": [e for r in reports for e in r["errors"]],
        "plain": sum(r["plain"] for r in reports),
        "keys": len(keys),
        "keys_with_two_jobs": sorted(key for key, ids in keys.items() if len(ids) != 1),
    }))


if __name__ == "__main__":
    main()
