"""A program that enqueues one large batch, for test_fault_batch_enqueue.py:
it opens the queue, builds the batch's lists, writes "ready" on its standard
output, enqueues the batch in one call, then writes "took SECONDS" (the
call's time).

    python3 batch_program.py BACKEND WHERE QUEUE COUNT

WHERE is the SQLite file, the PostgreSQL URL and schema joined by "#", or
the Redis URL (BACKEND sqlite, postgres or redis); the COUNT jobs go to the
queue QUEUE.
"""

import sys
import time

import kestal._kestal as k


def open_queue(backend, where):
    if backend == "sqlite":
        return k.PyQueue(db_path=where)
    if backend == "postgres":
        url, schema = where.split("#")
        return k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=4)
    return k.PyQueue(backend="redis", db_url=where)


def main():
    backend, where, queue, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    q = open_queue(backend, where)
    names = ["batch.task"] * count
    payloads = [bytes(64)] * count
    queues = [queue] * count
    print("ready", flush=True)
    start = time.monotonic()
    q.enqueue_batch(names, payloads, queues=queues)
    print(f"took {time.monotonic() - start:.6f}", flush=True)


if __name__ == "__main__":
    main()
