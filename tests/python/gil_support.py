"""Checks that a call blocked on SQLite's write lock does not hold the
interpreter lock: while another connection holds the lock, the call runs on a
thread of its own and this thread keeps running; the lock is then released
and the call completes."""

import sqlite3
import threading
import time


def run_while_write_locked(db_path, call):
    """Runs `call()` on a thread while `db_path` is write-locked for half a
    second. Returns the call's value; fails the test when the call raised,
    when it did not wait for the lock, or when this thread could not run
    meanwhile."""
    blocker = sqlite3.connect(db_path, isolation_level=None, timeout=30)
    blocker.execute("BEGIN IMMEDIATE")
    started = threading.Event()
    outcome = {}

    def run():
        started.set()
        try:
            outcome["value"] = call()
        except Exception as e:  # noqa: BLE001 - reported below
            outcome["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    assert started.wait(60), "the call's thread did not start"
    # Were the interpreter lock held through the blocked call, this thread
    # could not look again until the call had given up on its busy timeout:
    # it would find the call ended, and failed.
    time.sleep(0.5)
    still_waiting = worker.is_alive()
    blocker.execute("COMMIT")
    blocker.close()
    worker.join(timeout=60)

    assert not worker.is_alive(), "the call did not end once the write lock was released"
    assert "error" not in outcome, outcome.get("error")
    assert still_waiting, "the call did not wait for the write lock, or held the interpreter lock while it did"
    return outcome.get("value")
