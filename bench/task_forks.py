"""Children that tasks fork under the in-process pool, while the worker's
other runners start and end jobs: how many never get going (they wait for
good inside os.fork() as the interpreter sets itself up in the child), and
what os.fork() costs the task.

    KESTAL_STAGE=build/stage python3 bench/task_forks.py [--runs 4] [--workers 8]
        [--tasks 80] [--forks 40] [--plain 6000]

Each run is a worker process of its own on an SQLite file of its own: `--tasks`
tasks each fork `--forks` children one after the other (each child ends at
once with os._exit) and wait for each at most 5 seconds, killing one that has
not ended by then; `--plain` no-op jobs run beside them on the other
runners. The runs go on at once, as a busy machine runs them. The figures are
the children killed, of all forked, and the median and 99th percentile of
os.fork() in the task, in microseconds.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

RUN = r"""
import json, os, signal, sys, threading, time

import cloudpickle
from kestal.app import Queue

db, workers, tasks, forks, plain_jobs = sys.argv[1], *map(int, sys.argv[2:6])
q = Queue(db_path=db, workers=workers)


@q.task(name="bench.forks", max_retries=0, timeout=600)
def fork_children(n):
    killed, took = 0, []
    for _ in range(n):
        started = time.perf_counter_ns()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        took.append((time.perf_counter_ns() - started) // 1000)
        deadline = time.monotonic() + 5
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                killed += 1
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.001)
    return killed, took


@q.task(name="bench.plain", max_retries=0)
def plain():
    return None


ids = [fork_children.delay(forks).id for _ in range(tasks)]
for _ in range(plain_jobs):
    plain.delay()


def stop():
    deadline = time.monotonic() + 900
    while time.monotonic() < deadline and not all(q.native.get_job(i).status in ("complete", "dead") for i in ids):
        time.sleep(0.2)
    q.request_shutdown()


threading.Thread(target=stop).start()
q.run_worker(heartbeat_interval=1, drain_timeout=5)
killed, took, lost = 0, [], 0
for i in ids:
    job = q.native.get_job(i)
    if not job.result_bytes:
        lost += 1
        continue
    k, t = cloudpickle.loads(bytes(job.result_bytes))
    killed += k
    took += t
print(json.dumps({"killed": killed, "took": took, "lost": lost}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=4)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--tasks", type=int, default=80)
    parser.add_argument("--forks", type=int, default=40)
    parser.add_argument("--plain", type=int, default=6000)
    args = parser.parse_args()
    stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([stage, os.environ.get("PYTHONPATH", "")]))
    with tempfile.TemporaryDirectory() as folder:
        runs = [subprocess.Popen([sys.executable, "-c", RUN, os.path.join(folder, f"run{n}.db"), str(args.workers),
                                  str(args.tasks), str(args.forks), str(args.plain)], env=env,
                                 stdout=subprocess.PIPE, text=True) for n in range(args.runs)]
        reports = []
        for run in runs:
            out, _ = run.communicate(timeout=1800)
            reports.append(json.loads(out.splitlines()[-1]))
    took = sorted(t for r in reports for t in r["took"])
    killed = sum(r["killed"] for r in reports)
    lost = sum(r["lost"] for r in reports)
    print(f"children forked: {len(took)}; never got going (killed after 5 s): {killed}; tasks without a result: "
          f"{lost}")
    if took:
        print(f"os.fork() in a task: median {statistics.median(took):.0f} us, "
              f"99th percentile {took[int(len(took) * 0.99)]:.0f} us")


if __name__ == "__main__":
    main()
