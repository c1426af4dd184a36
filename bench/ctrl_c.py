"""How long Ctrl-C takes to end a call of the queue whose server does not
answer, on PostgreSQL and Redis.

    KESTAL_STAGE=build/stage python3 bench/ctrl_c.py [--rounds 3] [--backend postgres|redis|all]

Each round makes every write method of the queue (the rows of
tests/python/write_calls.py: jobs, batches of 3 and 1,000 jobs, topics and
subscriptions, periodic tasks, locks and settings, workflows), each in a
process of its own and all at once, on a server of the bench's own (started
in a temporary folder, as the fault tests start theirs) paused with SIGSTOP,
with SIGINT 0.3 s into each call. The figure of a call is the time from the
signal to its end (KeyboardInterrupt). It prints, per store and row, the
least and the most over the rounds, what the exception's note said (none:
nothing stored; "may": a write sent whole that the server had not answered;
"stored"), and the most of every row. The calls run side by side: on a busy
machine a figure holds the wait for a processor too.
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
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--backend", default="all", choices=["postgres", "redis", "all"])
    ap.add_argument("--stage", default=os.environ.get("KESTAL_STAGE", os.path.join(HERE, "..", "build", "stage")))
    a = ap.parse_args()
    stage = os.path.abspath(a.stage)
    tests = os.path.join(HERE, "..", "tests", "python")
    os.environ["KESTAL_STAGE"] = stage
    sys.path[:0] = [stage, tests]
    import write_calls
    from own_servers import PrivatePostgres, PrivateRedis

    for store in ["postgres", "redis"] if a.backend == "all" else [a.backend]:
        server = PrivatePostgres() if store == "postgres" else PrivateRedis(persistent=False)
        try:
            times, kinds, lost = {}, {}, []
            for _ in range(a.rounds):
                run = write_calls.Interrupted(store, server, bound=60)
                for s in run.said:
                    if s.get("raised") != "KeyboardInterrupt" or "went on" in s:
                        lost.append(s)
                        continue
                    times.setdefault(s["row"], []).append(s["after"])
                    kinds.setdefault(s["row"], set()).add(kind_of(s["notes"]))
        finally:
            server.close()
        print(f"{store}: seconds from SIGINT to the end of the call, {a.rounds} rounds")
        for row in (row for row in write_calls.ROWS if row in times):
            t = times[row]
            print(f"  {row:36} {min(t):6.3f} {max(t):6.3f}  {','.join(sorted(kinds[row]))}")
        every = [x for t in times.values() for x in t]
        print(f"  {'every call':36} {min(every):6.3f} {max(every):6.3f}")
        for s in lost:
            print(f"  not ended by the signal: {s}")


if __name__ == "__main__":
    main()
