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
    assert still_waiting, "the call did not wait for the write lock"
    assert ran_meanwhile > 0
    return outcome.get("value")
