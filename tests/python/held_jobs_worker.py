"""A worker process whose jobs take a while:
python held_jobs_worker.py BACKEND TARGET WORKER_ID LOG_FILE SECONDS DRAIN

TARGET is an SQLite path, a PostgreSQL URL followed by '#' and the schema, or a
Redis URL. Task "tests.slow" appends "started <id>" to LOG_FILE, sleeps
SECONDS, then appends "done <id>". Two runners; SIGTERM drains for DRAIN
seconds, after which the worker settles what it still holds and exits. With
KESTAL_TEST_STOP_FILE set, a thread of the program asks for the same stop
(request_shutdown) once that file exists, as a program that runs a worker
beside its own threads would.
With KESTAL_TEST_LOG set, log records at INFO and above go to stderr."""

import logging
import os
import sys
import threading
import time

from kestal import context, log_config
from worker_support import app_queue

if os.environ.get("KESTAL_TEST_LOG"):
    log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")

backend, target, worker_id, log_file, seconds, drain = sys.argv[1:7]
options = dict(workers=2, scheduler_reap_interval=1)
app = app_queue(backend, target, **options)


@app.task(name="tests.slow")
def slow():
    job = context.current_job()
    with open(log_file, "a") as f:
        f.write(f"started {job.id}\n")
    time.sleep(float(seconds))
    with open(log_file, "a") as f:
        f.write(f"done {job.id}\n")


stop_file = os.environ.get("KESTAL_TEST_STOP_FILE")
if stop_file:
    def stop_when_asked():
        deadline = time.monotonic() + 300
        while not os.path.exists(stop_file) and time.monotonic() < deadline:
            time.sleep(0.02)
        app.request_shutdown()

    threading.Thread(target=stop_when_asked, daemon=True).start()

print("ready", flush=True)
app.run_worker(worker_id=worker_id, heartbeat_interval=0.5, drain_timeout=int(drain))
print("stopped", flush=True)
