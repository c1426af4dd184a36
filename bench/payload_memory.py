"""Peak resident memory of enqueueing and running one job with a large
payload, per backend: one process enqueues the job (`task.delay(data)` on a
kestal.app.Queue, data being --mb megabytes of random bytes), a second runs it
with a worker that stops after the job. Each prints its peak RSS, the part of it above the
process's resident memory before the payload existed, and that part as a
multiple of the payload.

    KESTAL_STAGE=build/stage python3 bench/payload_memory.py [--mb 50] [--backend sqlite|postgres|redis|all]

PostgreSQL uses KESTAL_TEST_POSTGRES_URL in a schema of its own; Redis uses
KESTAL_TEST_REDIS_URL in a database leased as the tests lease theirs.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from enqueue import redis_database  # noqa: E402

TASK = "bench.big"


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(role, options, mb):
    sys.path.insert(0, os.environ.get("KESTAL_STAGE") or str(HERE.parent / "build" / "stage"))
    import threading

    from kestal.app import Queue

    q = Queue(**options)
    seen = []

    @q.task(name=TASK)
    def big(data):
        seen.append(len(data))
        q.request_shutdown()

    before = rss_kb("VmRSS")
    if role == "enqueue":
        data = os.urandom(mb << 20)
        big.delay(data)
        del data
    else:
        # Bounded: a worker that never gets the job stops after five minutes.
        threading.Timer(300, q.request_shutdown).start()
        q.run_worker(queues=["default"], heartbeat_interval=60)
        if not seen:
            raise SystemExit("the worker stopped without running the job")
    print(json.dumps({"before_kb": before, "peak_kb": rss_kb("VmHWM")}), flush=True)
    os._exit(0)


def measure(label, options, mb):
    payload_kb = mb << 10
    for role in ("enqueue", "run"):
        out = subprocess.run([sys.executable, __file__, "--child", role, "--options", json.dumps(options),
                              "--mb", str(mb)], capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            print(f"{label:9} {role:8} failed: {out.stderr.strip()[-400:]}", flush=True)
            return
        r = json.loads(out.stdout.strip().splitlines()[-1])
        above = r["peak_kb"] - r["before_kb"]
        print(f"{label:9} {role:8} payload {mb} MB  peak RSS {r['peak_kb'] / 1024:8.1f} MB  "
              f"above start {above / 1024:8.1f} MB = {above / payload_kb:4.2f}x the payload", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--backend", choices=["sqlite", "postgres", "redis", "all"], default="all")
    ap.add_argument("--child", choices=["enqueue", "run"])
    ap.add_argument("--options")
    args = ap.parse_args()
    if args.child:
        child(args.child, json.loads(args.options), args.mb)
        return
    if args.backend in ("sqlite", "all"):
        with tempfile.TemporaryDirectory() as d:
            measure("sqlite", {"db_path": os.path.join(d, "big.db")}, args.mb)
    if args.backend in ("redis", "all"):
        url = os.environ.get("KESTAL_TEST_REDIS_URL")
        if not url:
            print("redis     skipped: no KESTAL_TEST_REDIS_URL")
        else:
            with redis_database(url) as db_url:
                measure("redis", {"backend": "redis", "db_url": db_url}, args.mb)
    if args.backend in ("postgres", "all"):
        url = os.environ.get("KESTAL_TEST_POSTGRES_URL")
        if not url:
            print("postgres  skipped: no KESTAL_TEST_POSTGRES_URL")
            return
        schema = "bench_" + uuid.uuid4().hex[:12]
        try:
            measure("postgres", {"backend": "postgres", "db_url": url, "schema": schema}, args.mb)
        finally:
            subprocess.run(["psql", url, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                           capture_output=True, timeout=120)


if __name__ == "__main__":
    main()
