"""A worker process with the workflow tracker: python workflow_worker.py BACKEND TARGET WORKER_ID FAN_SIZE.

TARGET is an SQLite path, a Redis URL, or a PostgreSQL URL followed by '#' and the schema."""

import sys

from kestal.app import Queue
from workflow_flows import install

backend, target, worker_id, fan_size = sys.argv[1:5]
if backend == "sqlite":
    app = Queue(db_path=target, workers=4)
elif backend == "redis":
    app = Queue(backend="redis", db_url=target, workers=4)
else:
    url, schema = target.split("#")
    app = Queue(backend="postgres", db_url=url, schema=schema, pool_size=6, workers=4)
install(app, int(fan_size))
print("ready", flush=True)
app.run_worker(worker_id=worker_id, heartbeat_interval=0.5)
print("stopped", flush=True)
