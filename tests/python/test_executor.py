"""An executor attaching itself to a scheduler (the test scheduler in
attach_scheduler.py) over a Unix socket and over TCP: argument checks and
attach failures, jobs run in prefork children and answered, durable steps
committed through the attachment and replayed, draining, shutdown while jobs
run, and the scheduler going away."""

import json
import os
import sys
import time
from pathlib import Path

import cloudpickle
import pytest

from attach_scheduler import AttachScheduler

HERE = Path(__file__).resolve().parent
TASKS = ["exec.pid", "exec.add", "exec.nap", "exec.durable"]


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
    # Text that is no host:port is refused as given, never sent to the resolver.
    (("udp://127.0.0.1:80", "a:b", ["t"], 1), RuntimeError,
     "'udp://127.0.0.1:80' is not a valid host:port: the only scheme is tcp:// (in lower case)"),
    (("user@127.0.0.1:80", "a:b", ["t"], 1), RuntimeError,
     "'user@127.0.0.1:80' is not a valid host:port: a host takes no user name ('@')"),
    (("::1:80", "a:b", ["t"], 1), RuntimeError,
     "'::1:80' is not a valid host:port: an IPv6 address goes in brackets: [::1]:80"),
    ((" [::1:80 ", "a:b", ["t"], 1), RuntimeError,
     "'[::1:80' is not a valid host:port: the '[' is not closed by a ']'"),
    (("[]:80", "a:b", ["t"], 1), RuntimeError, "'[]:80' is not a valid host:port: no host between '[' and ']'"),
    (("tcp://[]:80", "a:b", ["t"], 1), RuntimeError,
     "'tcp://[]:80' is not a valid host:port: no host between '[' and ']'"),
    # The resolver would be asked for "a". The text is shown as given, its
    # control characters written out.
    (("a\x00b:80", "a:b", ["t"], 1), RuntimeError,
     "'a\\x00b:80' is not a valid host:port: a control character in the host"),
    (("tcp://a\x00b:80", "a:b", ["t"], 1), RuntimeError,
     "'tcp://a\\x00b:80' is not a valid host:port: a control character in the host"),
    (("a\x1bb:80", "a:b", ["t"], 1), RuntimeError,
     "'a\\x1bb:80' is not a valid host:port: a control character in the host"),
    (("a\tb:80", "a:b", ["t"], 1), RuntimeError, "'a\\tb:80' is not a valid host:port: white space in the host"),
    (("h:8\x000", "a:b", ["t"], 1), RuntimeError, "'h:8\\x000' is not a valid host:port: invalid port value"),
    # The system would take the path only up to the NUL: another socket.
    (("unix:/tmp/kestal-none\x00/x", "a:b", ["t"], 1), RuntimeError,
     "'unix:/tmp/kestal-none\\x00/x' is not a valid socket path: a NUL byte in the path"),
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


def test_a_scheduler_in_a_folder_too_deep_for_a_socket_path_is_reached(k, tmp_path):
    # As the test command's folders are under a long TMPDIR: the socket's
    # path there passes the 107 bytes a Unix socket's path holds.
    deep = tmp_path / ("d" * 120)
    deep.mkdir()
    scheduler = AttachScheduler(deep, kind="unix")
    try:
        ex = attach(k, scheduler)
        try:
            scheduler.send_job("j-add", "exec.add", 2, 3)
            header, payload = scheduler.next("success")
            assert header["job_id"] == "j-add" and cloudpickle.loads(payload) == 5
        finally:
            ex.shutdown()
    finally:
        scheduler.close()
    # The socket was made in the folder given, not somewhere of a shorter path.
    assert os.listdir(deep) == ["sched.sock"]


def snapshot(steps):
    """The steps a job committed, as a scheduler sends them ahead of the job:
    the entries' JSON line, then the results back to back."""
    entries = [{"seq": s["seq"], "step_key": s["step_key"], "kind": s["kind"],
                "result_len": len(s["result"]) if s["kind"] == "run" else None, "wake_at": s["wake_at"],
                "created_at": 1} for s in steps]
    return json.dumps(entries).encode() + b"\n" + b"".join(s["result"] for s in steps if s["kind"] == "run")


def test_durable_steps_commit_through_the_attachment_and_replay(k, scheduler):
    ex = attach(k, scheduler, slots=1)
    try:
        # First run: each step is committed through the executor and
        # acknowledged by the scheduler; the sleep parks the job.
        scheduler.send_job("j-steps", "exec.durable")
        committed = []
        for seq, key, kind in [(0, "fetch#0", "run"), (1, "store#0", "run"), (2, "sleep#0", "sleep")]:
            header, payload = scheduler.next("step_commit")
            assert (header["job_id"], header["seq"], header["step_key"], header["kind"]) == ("j-steps", seq, key, kind)
            wake_at = header.get("wake_at")
            assert (wake_at is not None) == (kind == "sleep")
            committed.append({"seq": seq, "step_key": key, "kind": kind, "result": payload, "wake_at": wake_at})
            scheduler.send({"type": "step_ack", "job_id": "j-steps", "seq": seq, "ok": True, "already": False,
                            **({"wake_at": wake_at} if kind == "sleep" else {})})
        header, _ = scheduler.next("slept")
        assert (header["job_id"], header["wake_at"]) == ("j-steps", committed[2]["wake_at"])
        values = [committed[0]["result"].decode(), committed[1]["result"].decode()]
        assert values[0].startswith("fetch@") and values[1].startswith("store@")

        # The job comes back once its sleep is over, with its steps ahead of
        # it: both run steps are replayed, the sleep has elapsed, and nothing
        # is committed again.
        committed[2]["wake_at"] = 1
        data = snapshot(committed)
        scheduler.send({"type": "job_steps", "job_id": "j-steps", "payload_len": len(data)}, data)
        scheduler.send_job("j-steps", "exec.durable")
        seen = []
        while True:
            header, payload = scheduler.next()
            seen.append(header["type"])
            if header["type"] in ("success", "failure"):
                break
        assert header["type"] == "success", header.get("error")
        assert cloudpickle.loads(payload) == values
        assert "step_commit" not in seen
    finally:
        ex.shutdown()


def test_a_refused_step_commit_fails_the_attempt_with_the_scheduler_words(k, scheduler):
    ex = attach(k, scheduler, slots=1)
    try:
        scheduler.send_job("j-refused", "exec.durable")
        header, _ = scheduler.next("step_commit")
        scheduler.send({"type": "step_ack", "job_id": "j-refused", "seq": header["seq"], "ok": False,
                        "error": "the step store is read-only", "failure": "permanent"})
        header, _ = scheduler.next("failure")
        assert header["job_id"] == "j-refused"
        assert "the step store is read-only" in header["error"]
        assert header["should_retry"] is False
    finally:
        ex.shutdown()


def test_without_a_step_store_durable_steps_are_refused(k, tmp_path):
    bare = AttachScheduler(tmp_path, kind="unix", capabilities=("side_channel",))
    try:
        ex = k.Executor(bare.address, "executor_app:app", TASKS, 1)
        try:
            bare.send_job("j-bare", "exec.durable")
            header, _ = bare.next("failure")
            assert ("job j-bare uses durable steps, but the scheduler this executor is attached to offers no step "
                    "store") in header["error"]
            assert header["should_retry"] is True
        finally:
            ex.shutdown()
    finally:
        bare.close()


def test_a_cancel_while_a_step_commit_waits_ends_the_attempt_cancelled(k):
    # The child driven directly, as its parent would: the commit is never
    # answered, so only the cancel can end the attempt, and it must end it
    # as cancelled, not as a failed commit.
    import subprocess

    child = subprocess.Popen([sys.executable, "-m", "kestal.prefork", "executor_app:app"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=os.environ.copy())
    try:
        def send(header):
            child.stdin.write(json.dumps(header).encode() + b"\n")
            child.stdin.flush()

        def read():
            header = json.loads(child.stdout.readline())
            size = header.get({"step_commit": "payload_len", "success": "result_len"}.get(header["type"], ""), 0)
            child.stdout.read(size or 0)
            return header

        assert read()["capabilities"] == ["lease", "steps"]
        send({"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 1, "capabilities": ["lease", "steps"]})
        payload = cloudpickle.dumps(((), {}))
        send({"type": "job", "id": "j-cut", "task_name": "exec.durable", "payload_len": len(payload), "retry_count": 0,
              "max_retries": 3, "queue": "default", "timeout_ms": 60000})
        child.stdin.write(payload)
        child.stdin.flush()
        assert read()["type"] == "step_commit"
        send({"type": "cancel", "job_id": "j-cut"})
        header = read()
        assert (header["type"], header["job_id"]) == ("cancelled", "j-cut"), header
        send({"type": "shutdown"})
        assert child.wait(30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(30)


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
