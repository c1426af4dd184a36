"""SQLite with many writing processes: a call waits its turn for the write
lock however many processes write, and fails, saying how long it waited and
that nothing of it was stored, only when one of them holds the lock past the
busy timeout."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import kestal._kestal as k
from fault_support import STAGE

HERE = Path(__file__).resolve().parent
PROGRAM = HERE / "writers_program.py"
BOUND = 300  # seconds the program gets; its own waits are shorter


def test_sixteen_processes_writing_at_once_all_get_answers(tmp_path):
    # Sixteen processes send unique batches over shared keys and plain
    # enqueues for 10 s, while another holds the write lock 0.5 to 2.5 s at a
    # time and checkpoints as it closes. Each waited for the lock as long as
    # SQLite's busy timeout, in all, however many others wrote meanwhile:
    # here some 30 calls failed with "database is locked".
    path = str(tmp_path / "writers.db")
    proc = subprocess.Popen([sys.executable, str(PROGRAM), path, "16", "10"], cwd=HERE,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join([STAGE, str(HERE)])),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"the writers did not end within {BOUND} s:\n{err[-4000:]}")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert proc.returncode == 0, err[-4000:]
    report = json.loads(out.splitlines()[-1])
    assert report["answered"] == 16
    errors = report["errors"]
    assert not errors, f"{len(errors)} of {report['calls']} calls failed, the first: {errors[:3]}"
    assert report["keys_with_two_jobs"] == []
    # Every call stored what it answered, and nothing more.
    q = k.PyQueue(db_path=path)
    assert q.count_pending_by_queue("writers") == report["plain"] + report["keys"]


def locked(timeout):
    """The error of a call that waited `timeout` seconds (as the text shows
    it) for another connection's lock: the same words whatever the timeout,
    0 (no wait at all) included."""
    return re.compile(r"storage error: database is locked: waited \d+\.\d s for another connection's lock, "
                      rf"\d+\.\d s of it with no write finishing \(the busy timeout is {re.escape(timeout)} s\); "
                      r"nothing of it was stored")


@pytest.mark.parametrize("busy_timeout,shown", [(0.5, "0.5"), (0, "0")])
@pytest.mark.parametrize("call", ["enqueue", "enqueue_batch", "unique batch"])
def test_a_lock_held_past_the_busy_timeout_fails_the_call_with_nothing_stored(tmp_path, call, busy_timeout, shown):
    path = str(tmp_path / "held.db")
    q = k.PyQueue(db_path=path, busy_timeout=busy_timeout)
    q.enqueue("t", b"", queue="before")
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        with pytest.raises(RuntimeError) as e:
            if call == "enqueue":
                q.enqueue("t", b"", queue="held")
            else:
                keys = ["a", "b", "c"] if call == "unique batch" else None
                q.enqueue_batch(["t"] * 3, [b""] * 3, queues=["held"] * 3, unique_keys=keys)
        assert locked(shown).fullmatch(str(e.value)), str(e.value)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert q.count_pending_by_queue("held") == 0
    # The same call goes through once the lock is free.
    q.enqueue("t", b"", queue="held")
    assert q.count_pending_by_queue("held") == 1
