"""A worker process whose task fails its first attempt:
python failing_worker.py BACKEND TARGET WORKER_ID LOG_FILE

TARGET is an SQLite path, a PostgreSQL URL followed by '#' and the schema, or a
Redis URL. Task "tests.flaky" raises RuntimeError("first attempt fails") on its
first attempt, whose retry is due 4 s later; a later attempt appends
"done <id> <retry_count>" to LOG_FILE. Two runners."""

import sys

from kestal import context
from worker_support import app_queue

backend, target, worker_id, log_file = sys.argv[1:5]
options = dict(workers=2, scheduler_reap_interval=1)
app = app_queue(backend, target, **options)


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
