"""The operational methods release the interpreter lock around their storage
call: one blocked on SQLite's write lock leaves the other threads running."""
import sqlite3
import threading
import time

import pytest


@pytest.mark.parametrize("call", [
    lambda q, job: q.pause_queue("q"),
    lambda q, job: q.purge_queue("default"),
    lambda q, job: q.set_setting("k", "v"),
    lambda q, job: q.set_setting_if("k", None, "v"),
    lambda q, job: q.register_periodic("p", "t", "0 * * * * *"),
    lambda q, job: q.acquire_lock("l", "o"),
    lambda q, job: q.write_task_log(job, "t", "info", "m"),
    lambda q, job: q.replay_job(job),
    lambda q, job: q.archive_old_jobs(0),
], ids=["pause_queue", "purge_queue", "set_setting", "set_setting_if", "register_periodic", "acquire_lock",
        "write_task_log", "replay_job", "archive_old_jobs"])
def test_other_threads_run_while_a_write_waits(tmp_path, call):
    import kestal._kestal as k

    db = str(tmp_path / "kestal.db")
    q = k.PyQueue(db_path=db)
    job = q.enqueue("t", b"").id
    blocker = sqlite3.connect(db, isolation_level=None, timeout=30)
    blocker.execute("BEGIN IMMEDIATE")

    started = threading.Event()
    outcome = {}

    def run():
        started.set()
        try:
            outcome["value"] = call(q, job)
        except Exception as e:  # reported below
            outcome["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    # Were the interpreter lock held through the blocked call, this loop could
    # not run until the call gave up on its busy timeout.
    ran_meanwhile = 0
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        ran_meanwhile += 1
        time.sleep(0.01)
    still_waiting = worker.is_alive()
    blocker.execute("COMMIT")
    blocker.close()
    worker.join(timeout=60)

    assert "error" not in outcome, outcome.get("error")
    assert still_waiting
    assert ran_meanwhile > 0
