"""The queue end to end on the default SQLite file (.kestal/kestal.db under
the current folder): five jobs, one worker, and an account of each job."""

import datetime
import sys
import threading
import time

from kestal.app import Queue
from kestal.events import EventType

q = Queue(workers=2)
attempts = {"flaky": 0}


@q.task(name="demo.add")
def add(a, b):
    return a + b


@q.task(name="demo.flaky", max_retries=3, retry_delays=[0.5, 0.5])
def flaky(text):
    attempts["flaky"] += 1
    if attempts["flaky"] == 1:
        raise ConnectionError("the mail server did not answer")
    return text.upper()


@q.task(name="demo.broken", max_retries=1, retry_delays=[0.2])
def broken():
    raise ValueError("this task always fails")


@q.task(name="demo.later")
def later(name):
    return f"hello, {name}"


@q.task(name="demo.report")
def report(numbers):
    return f"{len(numbers)} numbers, total {sum(numbers)}"


story = {}


def note(kind):
    def record(payload):
        story.setdefault(payload["job_id"], []).append((kind, payload))
    return record


q.on(EventType.JOB_RETRYING, note("retrying"))
q.on(EventType.JOB_DEAD, note("dead"))

started = time.time()
jobs = {
    "succeeds": add.delay(2, 3),
    "fails once, then succeeds on retry": flaky.delay("sent"),
    "always fails, ends in the dead letters": broken.delay(),
    "delayed by 2 seconds": q.enqueue(later, ("world",), delay_seconds=2),
}
jobs["waits for the first job to finish"] = q.enqueue(report, ([1, 2, 3],), depends_on=[jobs["succeeds"].id])

print(f"enqueued {len(jobs)} jobs into .kestal/kestal.db:")
for label, job in jobs.items():
    print(f"  {job.id}  {job.task_name:<12} {label}")

finished = {"complete", "dead", "cancelled", "failed"}


def all_done():
    return all(q.native.get_job(j.id).status in finished for j in jobs.values())


def stop_when_done():
    deadline = time.time() + 60
    while time.time() < deadline and not all_done():
        time.sleep(0.05)
    q.request_shutdown()


threading.Thread(target=stop_when_done, daemon=True).start()
print("\nrunning a worker until every job has finished...")
q.run_worker(drain_timeout=10, heartbeat_interval=1)
print(f"worker stopped after {time.time() - started:.1f}s\n")


def at(ms):
    return datetime.datetime.fromtimestamp(ms / 1000).strftime("%H:%M:%S.%f")[:-3] if ms else "-"


for label, j in jobs.items():
    job = q.native.get_job(j.id)
    print(f"{j.task_name} ({label})")
    print(f"  status: {job.status}, attempts: {job.retry_count + 1}, "
          f"enqueued {at(job.created_at)}, due {at(job.scheduled_at)}, finished {at(job.completed_at)}")
    for kind, payload in story.get(j.id, []):
        print(f"  {kind}: {payload['error'].strip().splitlines()[-1]}")
    if job.status == "complete":
        print(f"  result: {q.result(j.id)!r}")
    elif job.error:
        print(f"  error: {job.error.strip().splitlines()[-1]}")
    print()

expected = ["complete", "complete", "dead", "complete", "complete"]
got = [q.native.get_job(j.id).status for j in jobs.values()]
print("all jobs ended as expected" if got == expected else f"unexpected outcomes: {got}")
sys.exit(0 if got == expected else 1)
