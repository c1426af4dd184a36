"""A worker process with the workflow tracker: python workflow_worker.py BACKEND TARGET WORKER_ID FAN_SIZE.

TARGET is an SQLite path, a Redis URL, or a PostgreSQL URL followed by '#' and the schema."""

import sys

from worker_support import app_queue
from workflow_flows import install

backend, target, worker_id, fan_size = sys.argv[1:5]
app = app_queue(backend, target, pool_size=6, workers=4)
install(app, int(fan_size))
print("ready", flush=True)
app.run_worker(worker_id=worker_id, heartbeat_interval=0.5)
print("stopped", flush=True)
