import sqlite3
import threading
import time


def test_other_threads_run_while_a_storage_call_waits(tmp_path):
    """An enqueue blocked on SQLite's write lock must not hold the interpreter
    lock: the main thread keeps running, releases the lock, and the enqueue
    then completes. Were the lock held, the main thread could not run until
    the enqueue gave up on its busy timeout."""
    import kestal._kestal as k

    db = str(tmp_path / "kestal.db")
    q = k.PyQueue(db_path=db)
    blocker = sqlite3.connect(db, isolation_level=None, timeout=30)
    blocker.execute("BEGIN IMMEDIATE")

    started = threading.Event()
    outcome = {}

    def enqueue():
        started.set()
        try:
            outcome["job"] = q.enqueue("t", b"")
        except Exception as e:  # reported below
            outcome["error"] = e

    worker = threading.Thread(target=enqueue)
    worker.start()
    started.wait()
    # Give the worker the chance to enter its storage call; then this thread
    # must still be able to run while that call waits on the write lock.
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
    assert q.get_job(outcome["job"].id) is not None
