"""A worker process for the tests: python worker_process.py BACKEND TARGET WORKER_ID DONE_FILE [SLOW].

TARGET is an SQLite path, a PostgreSQL URL followed by '#' and the schema, or a
Redis URL.
Task "tests.record" appends its job id to DONE_FILE; when SLOW is given it
first appends "started <id>" and sleeps 60 s (so that the test can kill it).
SIGTERM asks for an orderly drain; SIGINT raises KeyboardInterrupt.
With KESTAL_TEST_LOG set, log records at INFO and above go to stderr, one a
line: "<LEVEL> <logger>: <message>"."""

import logging
import os
import signal
import sys
import time

from kestal import context, log_config
from worker_support import app_queue

# A process started with SIGINT ignored (a background job of a shell, as CI may
# run the tests) would never see KeyboardInterrupt: take Python's own handler back.
signal.signal(signal.SIGINT, signal.default_int_handler)

if os.environ.get("KESTAL_TEST_LOG"):
    log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")

backend, target, worker_id, done = sys.argv[1:5]
slow = len(sys.argv) > 5
app = app_queue(backend, target, workers=2, scheduler_reap_interval=1)


@app.task(name="tests.record", max_retries=3, retry_backoff=0.05)
def record():
    job = context.current_job()
    with open(done, "a") as f:
        if slow:
            f.write(f"started {job.id}\n")
            f.flush()
            time.sleep(60)
        f.write(f"{job.id}\n")


print("ready", flush=True)
try:
    app.run_worker(worker_id=worker_id, heartbeat_interval=0.5)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("stopped", flush=True)
