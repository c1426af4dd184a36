"""The operational methods release the interpreter lock around their storage
call: one blocked on SQLite's write lock leaves the other threads running."""
import pytest

from gil_support import run_while_write_locked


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
    run_while_write_locked(db, lambda: call(q, job))
