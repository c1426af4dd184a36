"""An executor attaching itself to a scheduler (the test scheduler in
attach_scheduler.py) over a Unix socket and over TCP: argument checks and
attach failures, jobs run in prefork children and answered, draining,
shutdown while jobs run, and the scheduler going away."""

import os
import sys
import time
from pathlib import Path

import cloudpickle
import pytest

from attach_scheduler import AttachScheduler

HERE = Path(__file__).resolve().parent
TASKS = ["exec.pid", "exec.add", "exec.nap"]


@pytest.fixture
def k(monkeypatch):
    import kestal._kestal as k

    stage = os.environ.get("KESTAL_STAGE") or str(HERE.parents[1] / "build" / "stage")
    monkeypatch.setenv("KESTAL_PYTHON", sys.executable)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([stage, str(HERE)]))
    return k


@pytest.fixture(params=["unix", "tcp"])
def scheduler(request, tmp_path):
    s = AttachScheduler(tmp_path, kind=request.param)
    yield s
    s.close()


def attach(k, scheduler, slots=2, **kw):
    return k.Executor(scheduler.address, "executor_app:app", TASKS, slots, **kw)


@pytest.mark.parametrize("args,error,text", [
    (("unix:/x", "a:b", [], 0), ValueError, "slots must be at least 1"),
    (("unix:/x", "a:b", [], 1), ValueError,
     "no tasks are registered on this app, so the executor would never be sent any work"),
    (("localhost", "a:b", ["t"], 1), RuntimeError,
     "'localhost' has no port \u2014 an attach address looks like host:port or unix:/run/kestal.sock"),
    (("unix:", "a:b", ["t"], 1), RuntimeError,
     "a unix attach address needs a socket path, e.g. unix:/run/kestal.sock"),
])
def test_arguments_are_checked_before_any_connection(k, args, error, text):
    with pytest.raises(error) as e:
        k.Executor(*args)
    assert str(e.value) == text


def test_argument_types(k):
    with pytest.raises(TypeError):
        k.Executor("unix:/x", "a:b", "exec.pid", 1)  # a single str is not a list of tasks
    with pytest.raises(TypeError):
        k.Executor("unix:/x", "a:b", ["t"], "1")


def test_unreachable_and_refused(k, tmp_path):
    with pytest.raises(RuntimeError) as e:
        k.Executor("unix:" + str(tmp_path / "nobody.sock"), "a:b", ["t"], 1)
    assert str(e.value).startswith("could not reach the scheduler at unix:" + str(tmp_path))

    strict = AttachScheduler(tmp_path, kind="tcp", token="right")
    try:
        with pytest.raises(RuntimeError) as e:
            k.Executor(strict.address, "a:b", ["t"], 1, token="wrong")
        assert str(e.value) == "the scheduler refused the attach (check the attach token)"
    finally:
        strict.close()


def test_jobs_run_in_children_and_are_answered(k, scheduler):
    ex = attach(k, scheduler, token="t0k", executor_id=None)
    try:
        assert ex.scheduler_id == "test-scheduler"
        assert ex.executor_id.startswith("python-executor-") and len(ex.executor_id) == 16 + 36
        assert ex.peer.startswith("unix:/" if scheduler.address.startswith("unix:") else "tcp:127.0.0.1:")
        assert ex.is_running()
        hello = scheduler.hello
        assert hello["tasks"] == TASKS and hello["slots"] == 2 and hello["token"] == "t0k"
        assert hello["capabilities"] == ["steps", "lease"]

        scheduler.send_job("j-add", "exec.add", 2, 3, lease="L-add")
        scheduler.send_job("j-pid", "exec.pid")
        answers = {}
        for _ in range(2):
            header, payload = scheduler.next("success")
            answers[header["job_id"]] = (cloudpickle.loads(payload), header.get("lease"))
        assert answers["j-add"] == (5, "L-add")
        child_pid, lease = answers["j-pid"]
        assert child_pid != os.getpid() and lease is None
    finally:
        ex.shutdown()
    assert ex.wait(0) is True and ex.is_running() is False
    ex.shutdown()  # idempotent


def test_stop_drains_and_declines_later_jobs(k, scheduler):
    ex = attach(k, scheduler)
    try:
        ex.stop()
        assert ex.wait(0) is True
        header, _ = scheduler.next("heartbeat")
        while header["free_slots"] != 0:
            header, _ = scheduler.next("heartbeat")
        scheduler.send_job("late", "exec.pid", lease="L9")
        header, _ = scheduler.next("failure")
        assert header["error"] == "executor did not run 'exec.pid': the executor is draining"
        assert header["should_retry"] is True and header["declined"] is True and header["lease"] == "L9"
    finally:
        ex.shutdown()


def test_shutdown_lets_a_running_job_finish_then_disconnects(k, scheduler, tmp_path):
    ex = attach(k, scheduler, slots=1)
    mark = tmp_path / "napping"
    scheduler.send_job("slow", "exec.nap", 1.0, mark=str(mark))
    deadline = time.monotonic() + 30
    while not mark.exists():
        assert time.monotonic() < deadline, "the job did not reach its child"
        time.sleep(0.01)
    ex.shutdown()
    header, payload = scheduler.next("success")
    assert header["job_id"] == "slow" and cloudpickle.loads(payload) == "rested"
    assert scheduler.wait_closed()


def test_the_scheduler_going_away_ends_the_session(k, scheduler):
    ex = attach(k, scheduler)
    try:
        scheduler.close()
        deadline = time.monotonic() + 10
        while not ex.wait(100):
            assert time.monotonic() < deadline, "the session did not end"
        assert not ex.is_running()
    finally:
        ex.shutdown()
