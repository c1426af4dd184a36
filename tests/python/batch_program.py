"""A program that enqueues one large batch, for test_fault_batch_enqueue.py
and test_batch_interrupt.py: it opens the queue, builds the batch's lists,
writes "ready" on its standard output, enqueues the batch in one call, then
writes "took SECONDS JOBS" (the call's time and the number of jobs it
returned) and ends when its standard input ends. An exception out of the
call is written as "raised NAME" and a line "note: TEXT" for each of its
notes, one after the call as "returned JOBS", before it ends the program as
usual.

    python3 batch_program.py BACKEND WHERE QUEUE COUNT [METHOD [HANDLER]]

WHERE is the SQLite file, the PostgreSQL URL and schema joined by "#", or
the Redis URL (BACKEND sqlite, postgres or redis); the COUNT jobs go to the
queue QUEUE. METHOD "batch" (the default) calls enqueue_batch; "publish"
publishes once to the topic QUEUE instead (its COUNT subscriptions made
beforehand). HANDLER says what SIGINT does: "python" (the default) leaves
it to Python's own handler (KeyboardInterrupt); "exits" gives it a handler
that ends the program with status 3 (SystemExit); "waits" gives it one
that writes "handled", reads a line from the standard input, and returns.
"""

import signal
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
    method = sys.argv[5] if len(sys.argv) > 5 else "batch"
    handler = sys.argv[6] if len(sys.argv) > 6 else "python"
    q = open_queue(backend, where)
    if method == "publish":
        def call():
            return q.publish(queue, bytes(64))
    else:
        names = ["batch.task"] * count
        payloads = [bytes(64)] * count
        queues = [queue] * count

        def call():
            return q.enqueue_batch(names, payloads, queues=queues)
    # A program started with SIGINT ignored (a background job of a shell, as
    # the test command's runs may be) would not get Python's own handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if handler == "waits":
        def waits(signum, frame):
            print("handled", flush=True)
            sys.stdin.readline()

        signal.signal(signal.SIGINT, waits)
    elif handler == "exits":
        signal.signal(signal.SIGINT, lambda signum, frame: sys.exit(3))
    print("ready", flush=True)
    start = time.monotonic()
    jobs = None
    try:
        jobs = call()
        print(f"took {time.monotonic() - start:.6f} {len(jobs)}", flush=True)
        # The program ends once the test has said so or closed its input: a
        # signal the test sent during the call is handled here at the latest.
        sys.stdin.readline()
    except BaseException as e:
        # For the test to read: an exception out of the call and its notes,
        # or one after the call returned. Python's own report follows on the
        # error output.
        if jobs is None:
            print("raised", type(e).__name__, flush=True)
            for note in getattr(e, "__notes__", ()):
                print("note:", note, flush=True)
        else:
            print(f"returned {len(jobs)}", flush=True)
        raise


if __name__ == "__main__":
    main()
