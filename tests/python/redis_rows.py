"""Set-up on a Redis store for the cases the public methods cannot reach (a
job moved to Running as a claim would, a finished job dated as wanted, the
history a worker leaves behind), written in the backend's own key layout.
`make_queue.redis` runs one command on the test's database (redis_client.run)."""
import json

PREFIX = "kestal:"
STATUS_NAMES = ["Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"]


def _dump(doc):
    return json.dumps(doc, separators=(",", ":"))


def _job(make_queue, job_id, archived=False):
    key = f"{PREFIX}{'archived' if archived else 'job'}:{job_id}"
    return key, json.loads(make_queue.redis("GET", key))


def move_live(make_queue, job_id, status, **fields):
    """Moves a live job to another status code, with its indexes, and sets
    fields of its document."""
    key, doc = _job(make_queue, job_id)
    previous = STATUS_NAMES.index(doc["status"])
    doc["status"] = STATUS_NAMES[status]
    doc.update(fields)
    make_queue.redis("SET", key, _dump(doc))
    make_queue.redis("SMOVE", f"{PREFIX}jobs:status:{previous}", f"{PREFIX}jobs:status:{status}", job_id)
    if status != 0:
        make_queue.redis("ZREM", f"{PREFIX}queue:{doc['queue']}:pending", job_id)


def date_archived(make_queue, job_id, completed_at):
    key, doc = _job(make_queue, job_id, archived=True)
    doc["completed_at"] = completed_at
    make_queue.redis("SET", key, _dump(doc))
    make_queue.redis("ZADD", f"{PREFIX}archived:all", str(completed_at), job_id)


def job_error(make_queue, error_id, job_id, attempt, error, failed_at):
    record = {"id": error_id, "job_id": job_id, "attempt": attempt, "error": error, "failed_at": failed_at}
    make_queue.redis("RPUSH", f"{PREFIX}job_errors:{job_id}", _dump(record))
    make_queue.redis("ZADD", f"{PREFIX}errors:oldest", "LT", str(failed_at), job_id)


def metric(make_queue, metric_id, task, job_id, wall, memory, succeeded, recorded_at, ns):
    record = {"id": metric_id, "task_name": task, "job_id": job_id, "wall_time_ns": wall, "memory_bytes": memory,
              "succeeded": succeeded, "recorded_at": recorded_at, "namespace": ns}
    make_queue.redis("SET", f"{PREFIX}metric:{metric_id}", _dump(record))
    make_queue.redis("ZADD", f"{PREFIX}metrics:all", str(recorded_at), metric_id)
    make_queue.redis("ZADD", f"{PREFIX}metrics:by_task:{task}", str(recorded_at), metric_id)
