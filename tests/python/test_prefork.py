"""The prefork pool end to end on both SQL backends: jobs run in child
processes, a child lost mid-job is replaced and its job retried, the watchdog
kills a task past its timeout, a cancel reaches the child running the job, a
child that never says hello is killed after the limit, and an answer made
under a lease that is no longer current is refused."""

import os
import sys
import textwrap
import time

import pytest

from worker_support import ThreadWorker, messages, prefork_child_env, status_of, wait_for


@pytest.fixture
def child_env(monkeypatch):
    return prefork_child_env(monkeypatch)


@pytest.fixture
def app(make_queue, child_env):
    from kestal import context
    from kestal.app import Queue

    import prefork_app

    made = prefork_app.register(Queue(native=make_queue(workers=2, scheduler_reap_interval=1)))
    yield made
    context._queue_ref = None


def prefork_worker(app, **options):
    return ThreadWorker(app, pool="prefork", app_path="prefork_app:app", **options)


def fake_child(tmp_path, body):
    """An executable standing in for the child program (KESTAL_PYTHON); it
    ignores its arguments."""
    script = tmp_path / "fake_child.py"
    script.write_text(f"#!{sys.executable}\n" + textwrap.dedent(body))
    script.chmod(0o755)
    return str(script)


def test_jobs_run_in_children_and_report_every_outcome(app, kestal_log):
    pids = [app.enqueue("prefork.pid") for _ in range(6)]
    added = app.enqueue("prefork.add", (2, 3), {"scale": 10})
    failed = app.enqueue("prefork.fail")
    huge = app.enqueue("prefork.huge_fail")
    with prefork_worker(app):
        assert wait_for(lambda: all(status_of(app, j.id) == "complete" for j in pids + [added]))
        assert wait_for(lambda: status_of(app, failed.id) == "dead")
        assert wait_for(lambda: status_of(app, huge.id) == "dead")
    child_pids = {app.result(j.id) for j in pids}
    assert os.getpid() not in child_pids
    assert 1 <= len(child_pids) <= 2
    assert app.result(added.id) == 50
    error = app.native.get_job(failed.id).error
    assert "ValueError: boom in a child" in error
    # An error text too long for one frame header arrives cut, not lost.
    huge_error = app.native.get_job(huge.id).error
    assert "[truncated]" in huge_error
    assert huge_error.rstrip().endswith("end")
    assert huge_error.startswith("Traceback")
    assert "[kestal] prefork pool running with 2 children" in messages(kestal_log)
    # Children leaving after the shutdown is the orderly end, not a fault.
    assert not [m for m in messages(kestal_log) if "reader error" in m]


def test_a_child_killed_mid_job_is_replaced_and_the_job_retried(app, tmp_path, kestal_log):
    job = app.enqueue("prefork.crash_once", (str(tmp_path / "crashed"),))
    with prefork_worker(app):
        assert wait_for(lambda: status_of(app, job.id) == "complete")
        after = app.enqueue("prefork.pid")
        assert wait_for(lambda: status_of(app, after.id) == "complete")
        # The other child may have run both; the lost one's replacement
        # starts in its own time.
        assert wait_for(lambda: any(m.startswith("[kestal] prefork child ") and "restarted (total restarts: " in m
                                    for m in messages(kestal_log)))
    done = app.native.get_job(job.id)
    assert done.retry_count == 1
    assert app.result(job.id) != os.getpid()
    assert any("was lost while running job " + job.id in m for m in messages(kestal_log))


def test_a_task_past_its_timeout_is_killed_by_the_watchdog(make_queue, child_env, kestal_log):
    from kestal.app import Queue

    import prefork_app

    # Maintenance would also time the job out (in storage); it is kept away
    # so that the kill is the watchdog's.
    app = prefork_app.register(Queue(native=make_queue(workers=2, scheduler_reap_interval=100000)))
    slow = app.enqueue("prefork.sleep", (30,))
    started = time.monotonic()
    with prefork_worker(app):
        assert wait_for(lambda: status_of(app, slow.id) == "dead")
        assert time.monotonic() - started < 20
        # The killed child is replaced: later jobs still run.
        later = app.enqueue("prefork.add", (1, 1))
        assert wait_for(lambda: status_of(app, later.id) == "complete")
    assert app.native.get_job(slow.id).error == "job timed out after 1000ms"
    assert any("exceeded 1000ms timeout on job " + slow.id in m for m in messages(kestal_log))


def test_a_cancel_reaches_the_child_running_the_job(app, tmp_path):
    marker = tmp_path / "started"
    job = app.enqueue("prefork.long", (str(marker), 60))
    started = time.monotonic()
    with prefork_worker(app):
        assert wait_for(marker.exists)
        assert app.native.request_cancel(job.id) is True
        # The task sleeps for 60 s; only the cancel frame ends it sooner.
        assert wait_for(lambda: status_of(app, job.id) == "cancelled")
        assert time.monotonic() - started < 30
        later = app.enqueue("prefork.add", (2, 2))
        assert wait_for(lambda: status_of(app, later.id) == "complete")
    assert app.result(later.id) == 4


@pytest.mark.parametrize("cleanup_s", [0, 1], ids=["no-cleanup", "cleanup-after-interrupt"])
def test_a_cancel_whose_first_signal_the_task_did_not_take_still_ends_it(make_queue, child_env, tmp_path, cleanup_s):
    from kestal import context
    from kestal.app import Queue

    import prefork_app

    # One child, so that the second job's cancel is sent again by the same
    # child as the first's.
    app = prefork_app.register(Queue(native=make_queue(workers=1, scheduler_reap_interval=1)))
    try:
        with prefork_worker(app):
            for turn in range(2):
                marker, cleaned = tmp_path / f"started-{turn}", tmp_path / f"cleaned-{turn}"
                job = app.enqueue("prefork.takes_first_cancel_signal", (str(marker), str(cleaned), cleanup_s))
                assert wait_for(marker.exists)
                assert app.native.request_cancel(job.id) is True
                requested = time.monotonic()
                # The task sleeps 30 s after the signal it swallowed; only a
                # signal sent again ends it sooner.
                assert wait_for(lambda: status_of(app, job.id) == "cancelled")
                assert time.monotonic() - requested < 20
                # The cleanup, longer than the interval between signals, was
                # not cut short by one.
                assert cleaned.exists()
    finally:
        context._queue_ref = None


def test_a_child_that_never_says_hello_is_killed_after_the_limit(make_queue, child_env, tmp_path, kestal_log):
    from kestal.app import Queue

    import prefork_app

    app = prefork_app.register(Queue(native=make_queue(workers=1)))
    pid_file = tmp_path / "pid"
    # A shell, which writes its pid within moments of its start, long before
    # the limit even on a busy machine (an interpreter's start may take a good
    # part of a second there), then sleeps under that pid.
    silent = tmp_path / "silent_child"
    silent.write_text(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 120\n")
    silent.chmod(0o755)
    child_env.setenv("KESTAL_PYTHON", str(silent))
    child_env.setenv("KESTAL_PREFORK_HANDSHAKE_TIMEOUT_MS", "2000")
    job = app.enqueue("prefork.pid")
    worker = prefork_worker(app).__enter__()
    # No child could start: the worker ends by itself, without taking the
    # job, and says so to its caller.
    worker.thread.join(30)
    assert not worker.thread.is_alive()
    assert isinstance(worker.error, RuntimeError)
    assert str(worker.error) == ("the worker could not serve: no prefork child could be started "
                                 "(each child's error is in the log)")
    assert any("[kestal] failed to spawn prefork child 0: child did not say hello within 2000ms" in m
               for m in messages(kestal_log))
    assert "[kestal] no prefork children started, aborting" in messages(kestal_log)
    pid = int(pid_file.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert status_of(app, job.id) == "pending"


def test_an_answer_under_a_stale_lease_is_refused(make_queue, child_env, tmp_path, kestal_log):
    from kestal.app import Queue

    import prefork_app

    # Maintenance is kept away, so that the refused attempt ends by the
    # watchdog alone.
    app = prefork_app.register(Queue(native=make_queue(workers=1, scheduler_reap_interval=100000)))
    marker = tmp_path / "answered"
    # The first attempt answers under a lease that is not the job's; the
    # refused answer must not complete the job. Later attempts echo theirs.
    child_env.setenv("KESTAL_PYTHON", fake_child(tmp_path, f"""
        import json, os, sys, time
        inp, out = sys.stdin.buffer, sys.stdout.buffer
        def send(h, p=b""):
            out.write(json.dumps(h).encode() + b"\\n" + p); out.flush()
        def read():
            line = inp.readline()
            if not line:
                sys.exit(0)
            h = json.loads(line)
            n = h.get("payload_len") or 0
            return h, inp.read(n)
        send({{"type": "hello", "executor_id": "fake", "sdk": "python", "version": "0", "tasks": [],
               "slots": 1, "protocol_version": 1, "capabilities": ["lease"]}})
        read()
        while True:
            h, p = read()
            if h["type"] == "shutdown":
                break
            if h["type"] != "job":
                continue
            stale = not os.path.exists({str(marker)!r})
            open({str(marker)!r}, "a").write("x")
            send({{"type": "success", "job_id": h["id"], "result_len": None, "task_name": h["task_name"],
                   "wall_time_ns": 1, "lease": "stale-lease" if stale else h["lease"]}})
    """))
    job = app.enqueue("prefork.pid", max_retries=3, timeout=1)
    with prefork_worker(app):
        # The refused answer leaves the job to the watchdog; the retry's
        # answer, under the current lease, completes it.
        assert wait_for(lambda: status_of(app, job.id) == "complete")
    done = app.native.get_job(job.id)
    assert done.retry_count == 1
    assert marker.read_text() == "xx"
    assert any(f"answered for job {job.id} under a lease that is no longer current" in m
               for m in messages(kestal_log))
