"""A worker process whose task ends while the test keeps the store away:
python unwritten_results_worker.py BACKEND TARGET WORKER_ID LOG_FILE SECONDS

TARGET is an SQLite path, a PostgreSQL URL followed by '#' and the schema, or a
Redis URL. Task "tests.finish" (argument: whether to fail) appends
"started <id>" to LOG_FILE, waits until the file LOG_FILE.release exists (the
test creates it once the store is away) but at most SECONDS, appends
"done <id>", then returns or raises "finished badly". Two runners; SIGTERM
drains for 5 s.
With KESTAL_TEST_LOG set, log records at INFO and above go to stderr."""

import logging
import os
import sys
import time

from kestal import context, log_config
from worker_support import app_queue

if os.environ.get("KESTAL_TEST_LOG"):
    log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")

backend, target, worker_id, log_file, seconds = sys.argv[1:6]
options = dict(workers=2, scheduler_reap_interval=1)
app = app_queue(backend, target, **options)


def _note(word, job_id):
    with open(log_file, "a") as f:
        f.write(f"{word} {job_id}\n")


@app.task(name="tests.finish")
def finish(fail):
    job = context.current_job()
    _note("started", job.id)
    deadline = time.monotonic() + float(seconds)
    while not os.path.exists(log_file + ".release") and time.monotonic() < deadline:
        time.sleep(0.02)
    _note("done", job.id)
    if fail:
        raise RuntimeError("finished badly")
    return "fine"


print("ready", flush=True)
app.run_worker(worker_id=worker_id, heartbeat_interval=0.5, drain_timeout=5)
print("stopped", flush=True)
