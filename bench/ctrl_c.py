"""How long Ctrl-C takes to end a call of the queue whose server does not
answer, on PostgreSQL and Redis.

    KESTAL_STAGE=build/stage python3 bench/ctrl_c.py [--rounds 3] [--backend postgres|redis|all]
        [--worker-rounds 3]

Each round makes every write method of the queue (the rows of
tests/python/write_calls.py: jobs, batches of 3 and 1,000 jobs, topics and
subscriptions, periodic tasks, locks and settings, workflows, durable
steps; and writes of 16 MB, which fill the socket's buffers), each in a
process of its own and all at once, on a server of the bench's own (started
in a temporary folder, as the fault tests start theirs) paused with SIGSTOP,
with SIGINT 0.3 s into each call. The figure of a call is the time from the
signal to its end (KeyboardInterrupt). It prints, per store and row, the
least and the most over the rounds, what the exception's note said (none:
nothing stored; "may": a write sent whole that the server had not answered;
"stored"), and the least and the most of every row but those of 16 MB. The calls run side by side: on a busy
machine a figure holds the wait for a processor too.

Then a worker's end (--worker-rounds, 0 for none), on SQLite, PostgreSQL and
Redis, each pool: a worker of two runners (tests/python/stopping_worker.py)
running jobs of 0.2 s; once two have begun, the store is taken away (SQLite's
write lock held by another connection, the server paused) for 1 s, then the
worker is sent SIGINT: the figure is the time from the signal to the
worker's end, the store still away. It prints the least and the most.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def kind_of(notes):
    if not notes:
        return "none"
    return "stored" if "was stored before" in notes[0] else "may"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3, help="0: only a worker's end")
    ap.add_argument("--backend", default="all", choices=["postgres", "redis", "all"])
    ap.add_argument("--worker-rounds", type=int, default=3)
    ap.add_argument("--stage", default=os.environ.get("KESTAL_STAGE", os.path.join(HERE, "..", "build", "stage")))
    a = ap.parse_args()
    stage = os.path.abspath(a.stage)
    tests = os.path.join(HERE, "..", "tests", "python")
    os.environ["KESTAL_STAGE"] = stage
    sys.path[:0] = [stage, tests]
    import write_calls
    from own_servers import PrivatePostgres, PrivateRedis

    for store in [] if a.rounds < 1 else ["postgres", "redis"] if a.backend == "all" else [a.backend]:
        server = PrivatePostgres() if store == "postgres" else PrivateRedis(persistent=False)
        try:
            times, kinds, lost = {}, {}, []
            for _ in range(a.rounds):
                run = write_calls.Interrupted(store, server, bound=60,
                                              names=[*write_calls.ROWS, *write_calls.CUT_ROWS,
                                                     *write_calls.LARGE_ROWS])
                for s in run.said:
                    if s.get("raised") != "KeyboardInterrupt" or "went on" in s:
                        lost.append(s)
                        continue
                    times.setdefault(s["row"], []).append(s["after"])
                    kinds.setdefault(s["row"], set()).add(kind_of(s["notes"]))
        finally:
            server.close()
        print(f"{store}: seconds from SIGINT to the end of the call, {a.rounds} rounds")
        for row in (row for row in [*write_calls.ROWS, *write_calls.CUT_ROWS, *write_calls.LARGE_ROWS]
                    if row in times):
            t = times[row]
            print(f"  {row:36} {min(t):6.3f} {max(t):6.3f}  {','.join(sorted(kinds[row]))}")
        every = [x for row, t in times.items() if row not in write_calls.LARGE_ROWS for x in t]
        print(f"  {'every call but those of 16 MB':36} {min(every):6.3f} {max(every):6.3f}")
        for s in lost:
            print(f"  not ended by the signal: {s}")
    if a.worker_rounds:
        worker_ends(a.worker_rounds)


def worker_ends(rounds):
    import contextlib
    import signal
    import tempfile
    import time
    from pathlib import Path

    import redis_client
    from fault_support import mark_payload, paused, sqlite_write_lock
    from own_servers import PrivatePostgres, PrivateRedis, wait_for
    from test_worker_faults import _Store
    from worker_support import HERE as TESTS, spawn_worker

    print("a worker's end: seconds from SIGINT to its end, the store away")
    for backend in ("sqlite", "postgres", "redis"):
        server = {"postgres": PrivatePostgres, "redis": PrivateRedis}.get(backend, lambda: None)()
        try:
            for pool in ("in-process", "prefork"):
                times = []
                for _ in range(rounds):
                    with tempfile.TemporaryDirectory() as folder:
                        store = _Store(backend, Path(folder), server)
                        began = Path(folder) / "began"
                        began.mkdir()
                        q = store.queue()
                        for n in range(40):
                            q.enqueue("step", mark_payload(began, str(n), 0.2))
                        with open(Path(folder) / "worker.log", "w") as log:
                            worker = spawn_worker(TESTS / "stopping_worker.py", backend, store.target, pool, 2,
                                                  stderr=log)
                        try:
                            wait_for(lambda: len(list(began.iterdir())) >= 2, 120, "jobs began")
                            away = sqlite_write_lock(store.target) if backend == "sqlite" else paused(server)
                            with away:
                                time.sleep(1)
                                start = time.monotonic()
                                worker.send_signal(signal.SIGINT)
                                with contextlib.suppress(Exception):
                                    worker.wait(60)
                                times.append(time.monotonic() - start)
                        finally:
                            if worker.poll() is None:
                                worker.kill()
                            worker.wait(60)
                            worker.stdout.close()
                            if backend == "redis":
                                redis_client.run(server.url, "FLUSHDB")
                print(f"  {backend:9} {pool:11} {min(times):6.3f} {max(times):6.3f}")
        finally:
            if server:
                server.close()


if __name__ == "__main__":
    main()
