"""A claim whose answer is lost: the store takes the claim (the job Running
under the worker's execution claim) and the connection is cut before its
answer reaches the worker (a relay in front of a PostgreSQL or Redis server of
the test's own keeps that answer back, fault_support.AnswerCut). The worker
gives the job back to Pending, without an attempt charged, at its next pass
once the store answers, or at its stop (SIGTERM or SIGINT); it never leaves
the job "running" when no runner began it, unless the store is away until it
ends, which its warning then says. SQLite takes a claim in the worker's own
process, where no answer can be lost (the C++ tests drop one on purpose, on
every store). The worker is stopping_worker.py; every wait is bounded, and
nothing here asserts how long anything took."""

import os
import signal

import pytest

from fault_support import AnswerCut, mark_payload
from test_fault_stop import own_server  # noqa: F401 - the module's servers
from test_worker_faults import _Store
from worker_support import HERE, WAIT, spawn_worker, stop_worker, wait_for

pytestmark = pytest.mark.on_redis

WORKER = HERE / "stopping_worker.py"
DRAIN = 2  # seconds
LOOKED_FOR = "could not look for the jobs that a claim whose answer it lost may have taken"


# How the worker goes on after the cut: it serves on, or it is stopped at once
# (the store still answering, or away from the cut on).
CASES = [
    ("serves on", None, False),
    ("SIGTERM", signal.SIGTERM, False),
    ("SIGINT", signal.SIGINT, False),
    ("SIGTERM, the store away", signal.SIGTERM, True),
]


@pytest.mark.parametrize("backend", ["postgres", "redis"])
@pytest.mark.parametrize("then, sig, away", CASES, ids=[c[0] for c in CASES])
def test_a_claim_whose_answer_was_lost_is_given_back_uncharged(backend, then, sig, away, tmp_path,
                                                               own_server):  # noqa: F811
    store = _Store(backend, tmp_path, own_server(backend))
    began = tmp_path / "began"
    began.mkdir()
    log_path = tmp_path / "worker.log"
    q = store.queue()
    worker = None
    # The job is due a moment after the relay knows its id: its claim is the
    # first answer to carry it (on PostgreSQL, with the claim's commit).
    job = q.enqueue("step", mark_payload(began, "lost", 0.2), delay_seconds=1.5)
    marker = job.id.encode()
    with AnswerCut(store.server.url, marker, also=b"COMMIT\x00" if backend == "postgres" else None,
                   stay_away=away) as cut:
        target = cut.url_of(store.target)
        try:
            with open(log_path, "w") as log:
                worker = spawn_worker(WORKER, backend, target, "in-process", DRAIN, stderr=log)
            assert wait_for(lambda: cut.cut.is_set() or worker.poll() is not None), log_path.read_text()[-3000:]
            assert cut.cut.is_set(), log_path.read_text()[-3000:]
            if sig is None:
                # Given back at a later pass and claimed again: it runs once.
                assert wait_for(lambda: q.get_job(job.id).status == "complete"), log_path.read_text()[-3000:]
            out, _ = stop_worker(worker, bound=WAIT, sig=sig or signal.SIGTERM)
        finally:
            if worker is not None and worker.poll() is None:
                worker.kill()
                worker.wait(WAIT)
            cut.come_back()
    err = log_path.read_text()
    after = store.queue().get_job(job.id)
    store.close()
    ran = (began / "lost").exists()
    assert after.retry_count == 0, (after.status, err[-3000:])
    if away:
        # The store was gone from the cut to the end: the job is the reaper's,
        # and the warning says what was left.
        assert err.count(LOOKED_FOR) == 1, err[-3000:]
        assert after.status == "running" and not ran, (after.status, ran, err[-3000:])
        return
    assert after.status != "running" or ran, f"left running, begun by nobody\n{err[-3000:]}"
    if after.status == "pending":
        assert not ran and after.started_at is None, (ran, after.started_at)
    if sig is None:
        assert after.status == "complete" and ran, (after.status, ran)
    assert f"job {job.id} was claimed for worker w-stopping by a claim whose answer was lost" in err, err[-3000:]
