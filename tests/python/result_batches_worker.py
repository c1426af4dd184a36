"""A worker process whose results come in batches, for the tests that end its
store connections while it writes them:
python result_batches_worker.py BACKEND TARGET WORKER_ID LOG_FILE

TARGET is a PostgreSQL URL followed by '#' and the schema, or a Redis URL.
Task "tests.brief" (argument: seconds) appends "ran <id>" to LOG_FILE as it
begins, then sleeps that long. Four runners and a pool of six connections;
SIGTERM drains for 5 s. Log records at INFO and above go to stderr, one a
line: "<LEVEL> <logger>: <message>"."""

import logging
import sys
import time

from kestal import context, log_config
from worker_support import app_queue

log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")

backend, target, worker_id, log_file = sys.argv[1:5]
app = app_queue(backend, target, pool_size=6, workers=4, scheduler_reap_interval=1)


@app.task(name="tests.brief")
def brief(seconds):
    with open(log_file, "a") as f:
        f.write(f"ran {context.current_job().id}\n")
    time.sleep(seconds)
    return "fine"


print("ready", flush=True)
app.run_worker(worker_id=worker_id, heartbeat_interval=0.5, drain_timeout=5)
print("stopped", flush=True)
