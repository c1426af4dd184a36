"""A worker process whose task fails its first attempt:
python failing_worker.py BACKEND TARGET WORKER_ID LOG_FILE

TARGET is an SQLite path, a PostgreSQL URL followed by '#' and the schema, or a
Redis URL. Task "tests.flaky" raises RuntimeError("first attempt fails") on its
first attempt, whose retry is due 4 s later; a later attempt appends
"done <id> <retry_count>" to LOG_FILE. Two runners."""

import sys

from kestal import context
from kestal.app import Queue

backend, target, worker_id, log_file = sys.argv[1:5]
options = dict(workers=2, scheduler_reap_interval=1)
if backend == "sqlite":
    app = Queue(db_path=target, **options)
elif backend == "redis":
    app = Queue(backend="redis", db_url=target, **options)
else:
    url, schema = target.split("#")
    app = Queue(backend="postgres", db_url=url, schema=schema, pool_size=4, **options)


@app.task(name="tests.flaky", max_retries=3, retry_delays=[4])
def flaky():
    job = context.current_job()
    if job.retry_count == 0:
        raise RuntimeError("first attempt fails")
    with open(log_file, "a") as f:
        f.write(f"done {job.id} {job.retry_count}\n")


print("ready", flush=True)
app.run_worker(worker_id=worker_id, heartbeat_interval=0.5)
print("stopped", flush=True)
