"""Ctrl-C during a long batch, on every store. A program (batch_program.py)
whose enqueue_batch or publish gets SIGINT before the store has been told to
commit ends the call with the handler's own exception (KeyboardInterrupt from
Python's handler, SystemExit from one that exits) and leaves none of the
batch stored; a handler that returns is run while the call goes on, and the
call stores the whole batch and returns its jobs.

On an SQL store the signal comes 30% into the time a whole call takes; on
Redis, whose server runs the batch's calls only at EXEC, once the server
holds 30% of them, before EXEC has gone out."""

import os
import signal
import time

import pytest

from fault_support import PROGRAM_BOUND, BatchProgram, batch_connection, store_of

pytestmark = pytest.mark.on_redis

# Large enough for each call to take a good part of a second on a fast
# machine. A publish makes one job per subscription.
COUNT = {"batch": 100_000, "publish": 30_000}
CHUNK = 500  # jobs of one script call of a Redis batch


def signal_before_commit(make_queue, program, took, count):
    if make_queue.backend != "redis":
        time.sleep(0.3 * took)
    else:
        deadline = time.monotonic() + PROGRAM_BOUND
        while True:
            conn = batch_connection(make_queue.url)
            if conn and conn[1] >= 0.3 * (count // CHUNK):
                break
            assert program.proc.poll() is None, "the program ended before its batch was sent"
            assert time.monotonic() < deadline, f"the batch was not sent within {PROGRAM_BOUND} s"
    os.kill(program.pid, signal.SIGINT)


@pytest.mark.parametrize("method", ["batch", "publish"])
def test_a_signal_before_the_commit_stops_the_batch_when_its_handler_raises(make_queue, method):
    q = make_queue()
    backend, where = store_of(make_queue)
    count, queue = COUNT[method], "signalled"
    if method == "publish":
        for i in range(count):
            q.register_subscription(queue, f"s{i:07}", "batch.task", queue=queue)

    with BatchProgram(backend, where, queue, count, method) as program:
        assert program.line() == "ready"
        said = program.line()
        assert program.end()[0] == 0
    assert said.startswith("took ") and said.split()[2] == str(count), said
    took = float(said.split()[1])
    assert q.count_pending_by_queue(queue) == count

    def signalled(handler):
        """How the program ended, and the jobs it added: also, for a handler
        that waits, those stored while it ran."""
        before = q.count_pending_by_queue(queue)
        with BatchProgram(backend, where, queue, count, method, handler) as program:
            assert program.line() == "ready"
            signal_before_commit(make_queue, program, took, count)
            during = None
            if handler == "waits":
                assert program.line() == "handled"
                during = q.count_pending_by_queue(queue) - before
                program.say("go")
            status, out, err = program.end()
        return status, out.split(), err.strip().rsplit("\n", 1)[-1], during, q.count_pending_by_queue(queue) - before

    # Python's own handler: KeyboardInterrupt out of the call, which ends the
    # program as SIGINT would; nothing stored.
    assert signalled("python") == (-signal.SIGINT, [], "KeyboardInterrupt", None, 0)
    # A handler's own exception (SystemExit) likewise.
    assert signalled("exits") == (3, [], "", None, 0)
    # A handler that returns is run while the call goes on, before the commit;
    # the call then stores the whole batch and returns its jobs.
    status, out, err, during, added = signalled("waits")
    assert (status, out[0], out[2:], during, added) == (0, "took", [str(count)], 0, count), err
