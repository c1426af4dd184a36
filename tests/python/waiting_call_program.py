"""A program that makes one queue call which the store keeps waiting, for
test_interrupted_waits.py: it opens the queue (busy timeout 30 s on SQLite),
writes "ready", reads a line from its standard input, writes "calling" and
makes the call; then it writes "returned" with the call's answer, or
"raised NAME: TEXT" and a line "note: TEXT" for each note of the exception,
and ends (by the exception, as Python ends a program). SIGINT is left to
Python's own handler (KeyboardInterrupt).

    python3 waiting_call_program.py BACKEND WHERE CALL [JOB_ID]

WHERE is the SQLite file, the PostgreSQL URL and schema joined by "#", or
the Redis URL. CALL names a row of CALLS; "open" opens the queue as its call
(the program then opens nothing before "ready"), and any other first
enqueues one job to the queue "warm", so that the call finds its connection
made, but for a "cold" call, which finds it as the queue's opening left it.
JOB_ID is the job that cancel_job and get_job are given.
"""

import signal
import sys

import kestal._kestal as k


def open_queue(backend, where):
    if backend == "sqlite":
        return k.PyQueue(db_path=where, busy_timeout=30)
    if backend == "postgres":
        url, schema = where.split("#")
        return k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=2)
    return k.PyQueue(backend="redis", db_url=where)


# Large enough for a server that does not read to fill the socket's buffers
# with the call's writes (a job document, or a batch of one script call).
LARGE = 16 << 20

# Every call writes to the queue "held" or acts on the jobs of the queue
# "waiting" (task "waiting.task"), which the test enqueued beforehand.
CALLS = {
    "enqueue": lambda q, job: q.enqueue("held.task", b"", queue="held"),
    "unique enqueue": lambda q, job: q.enqueue("held.task", b"", queue="held", unique_key="held-key"),
    "enqueue_batch": lambda q, job: q.enqueue_batch(["held.task"] * 3, [b""] * 3, queues=["held"] * 3),
    "cold enqueue_batch": lambda q, job: q.enqueue_batch(["held.task"] * 3, [b""] * 3, queues=["held"] * 3),
    "large enqueue": lambda q, job: q.enqueue("held.task", b"x" * LARGE, queue="held"),
    "large enqueue_batch": lambda q, job: q.enqueue_batch(["held.task"] * 400, [b"x" * (LARGE // 400)] * 400,
                                                          queues=["held"] * 400),
    "cancel_job": lambda q, job: q.cancel_job(job),
    "purge_queue": lambda q, job: q.purge_queue("waiting"),
    "revoke_task": lambda q, job: q.revoke_task("waiting.task"),
    "pause_queue": lambda q, job: q.pause_queue("held"),
    "set_setting": lambda q, job: q.set_setting("held", "1"),
    "acquire_lock": lambda q, job: q.acquire_lock("held", "program"),
    "register_periodic": lambda q, job: q.register_periodic("held", "held.task", "0 * * * * *"),
    "get_job": lambda q, job: q.get_job(job),
}


def main():
    backend, where, call = sys.argv[1], sys.argv[2], sys.argv[3]
    job = sys.argv[4] if len(sys.argv) > 4 else ""
    # A program started with SIGINT ignored (a background job of a shell, as
    # the test command's runs may be) would not get Python's own handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    q = None if call == "open" else open_queue(backend, where)
    if q is not None and not call.startswith("cold "):
        # A Redis write asks the server who it is there on first use.
        q.enqueue("warm.task", b"", queue="warm")
    print("ready", flush=True)
    sys.stdin.readline()
    print("calling", flush=True)
    try:
        answer = open_queue(backend, where) if call == "open" else CALLS[call](q, job)
    except BaseException as e:
        print(f"raised {type(e).__name__}: {e}", flush=True)
        for note in getattr(e, "__notes__", ()):
            print("note:", note, flush=True)
        raise
    print("returned", answer, flush=True)


if __name__ == "__main__":
    main()
