from gil_support import run_while_write_locked


def test_other_threads_run_while_a_storage_call_waits(tmp_path):
    """An enqueue blocked on SQLite's write lock must not hold the interpreter
    lock: the main thread keeps running, releases the lock, and the enqueue
    then completes."""
    import kestal._kestal as k

    db = str(tmp_path / "kestal.db")
    q = k.PyQueue(db_path=db)
    job = run_while_write_locked(db, lambda: q.enqueue("t", b""))
    assert q.get_job(job.id) is not None
