"""Durable steps through the module: step identities, sessions opened by a
worker's WorkerSteps (replay across attempts, limits, sleeps, the fence) and
by AttachedSteps over a relay, the mapping of failures to kestal.steps.errors,
and tasks using steps under a real worker (a retried task does not run its
committed steps again; a durable sleep survives a worker restart)."""

import collections.abc
import json
import threading
import time

import pytest

import kestal._kestal as k
from kestal.steps.errors import (StepDivergedError, StepError, StepLimitExceededError, StepSupersededError,
                                 StepUnavailableError)
from worker_support import ThreadWorker, status_of, wait_for


# ---- step identities -----------------------------------------------------------

KEYS = [
    (("fetch",), {}, "fetch#0"),
    (("fetch",), {"occurrence": 3}, "fetch#3"),
    (("fetch",), {"key": "user-7", "occurrence": 9}, "fetch:user-7"),
    (("f",), {"occurrence": 4294967295}, "f#4294967295"),
]


@pytest.mark.parametrize("args,kwargs,expected", KEYS)
def test_derive_step_key(args, kwargs, expected):
    assert k.derive_step_key(*args, **kwargs) == expected


REFUSED_KEYS = [
    ({"name": "a", "key": ""}, "config error: step 'a' was given an empty key; omit the key to number it by occurrence"),
    ({"name": ""}, "config error: a step name must not be empty"),
    ({"name": "a#b"}, "config error: step name 'a#b' contains '#', which separates a name from its key"),
    ({"name": "a:b", "key": "k"}, "config error: step name 'a:b' contains ':', which separates a name from its key"),
    ({"name": "n" * 129}, "config error: step name '" + "n" * 48 + "\u2026' is 129 bytes, over the 128 byte limit"),
    ({"name": "a", "key": "k" * 257},
     "config error: key '" + "k" * 48 + "\u2026' of step 'a' is 257 bytes, over the 256 byte limit"),
]


@pytest.mark.parametrize("kwargs,text", REFUSED_KEYS)
def test_derive_step_key_refusals(kwargs, text):
    with pytest.raises(StepError) as info:
        k.derive_step_key(**kwargs)
    assert type(info.value) is StepError
    assert str(info.value) == text
    assert info.value.kestal_should_retry is False


@pytest.mark.parametrize("occurrence", [-1, 2**32])
def test_derive_step_key_checks_occurrence_even_with_a_key(occurrence):
    with pytest.raises(OverflowError):
        k.derive_step_key("a", key="k", occurrence=occurrence)


def test_classes_are_registered_with_the_module_path():
    for name in ("StepSession", "StepDecision", "StepSleepOutcome", "WorkerSteps", "AttachedSteps"):
        cls = getattr(k, name)
        assert cls.__name__ == name and cls.__module__ == "kestal._kestal"
    for name in ("StepSession", "StepDecision", "StepSleepOutcome", "WorkerSteps"):
        with pytest.raises(TypeError):
            getattr(k, name)()


# ---- WorkerSteps ---------------------------------------------------------------

@pytest.fixture
def steps(queue, monkeypatch):
    """A WorkerSteps of owner "w1" and a helper that makes a Running job."""
    monkeypatch.setenv("KESTAL_CLAIM_OWNER", "w1")
    return queue.inherited_worker_steps()


@pytest.fixture
def running_job(queue, set_running):
    def make():
        job = queue.enqueue("t", b"")
        set_running(job.id)
        return job.id
    return make


def test_inherited_worker_steps_reads_the_claim_owner(queue, make_queue, monkeypatch):
    assert queue.supports_steps() is True
    monkeypatch.delenv("KESTAL_CLAIM_OWNER", raising=False)
    assert queue.inherited_worker_steps() is None
    monkeypatch.setenv("KESTAL_CLAIM_OWNER", "")
    assert queue.inherited_worker_steps() is None
    monkeypatch.setenv("KESTAL_CLAIM_OWNER", "worker-9")
    ws = queue.inherited_worker_steps()
    assert isinstance(ws, k.WorkerSteps) and ws.owner == "worker-9"
    with pytest.raises(AttributeError):
        ws.owner = "someone else"
    # It tells the namespace of the jobs it is for; that cannot be changed either.
    assert ws.namespace is None
    with pytest.raises(AttributeError):
        ws.namespace = "elsewhere"
    assert make_queue(namespace="tenant").inherited_worker_steps().namespace == "tenant"


def test_steps_replay_in_the_next_attempt(queue, steps, running_job, make_queue):
    job_id = running_job()
    s = steps.open_step_session(job_id, 0)
    assert s.run_key() == job_id
    a = s.begin_run("charge")
    assert (a.memoized, a.step_key, a.idempotency_key) == (None, "charge#0", f"{job_id}:charge#0")
    s.commit_run(a, b"receipt")
    b = s.begin_run("charge")  # a second occurrence of the name
    assert b.step_key == "charge#1"
    s.commit_run(b, b"")
    c = s.begin_run("mail", key="user-1")
    assert c.step_key == "mail:user-1"
    s.commit_run(c, b"sent")
    assert s.idempotency_key("anything") == f"{job_id}:anything"
    assert s.finish() is None

    make_queue.sql(f"UPDATE jobs SET retry_count = 1 WHERE id = '{job_id}'")
    again = steps.open_step_session(job_id, 1)
    first = again.begin_run("charge")
    assert (first.memoized, first.idempotency_key) == (b"receipt", f"{job_id}:charge#0")
    assert again.begin_run("charge").memoized == b""
    with pytest.raises(RuntimeError) as info:
        again.commit_run(first, b"x")
    assert str(info.value) == "commit_run was given a memoized decision, which has nothing to commit"
    # A different step where a recorded one stands is a divergence.
    with pytest.raises(StepDivergedError) as info:
        again.begin_run("refund")
    assert info.value.kestal_should_retry is False
    again.finish()


def test_open_refuses_a_superseded_attempt(queue, steps, running_job):
    job_id = running_job()
    with pytest.raises(StepSupersededError) as info:
        steps.open_step_session(job_id, 1)
    assert str(info.value) == f"execution claim lost for job job {job_id} is on attempt 0 and this one is 1"
    assert info.value.kestal_should_retry is False
    with pytest.raises(StepSupersededError) as info:
        steps.open_step_session("no-such-job", 0)
    assert str(info.value) == "execution claim lost for job job no-such-job no longer exists"


def test_commits_are_fenced_on_the_claim_owner(queue, steps, running_job, monkeypatch):
    job_id = running_job()
    mine = steps.open_step_session(job_id, 0)
    mine.commit_run(mine.begin_run("a"), b"1")
    monkeypatch.setenv("KESTAL_CLAIM_OWNER", "w2")
    theirs = queue.inherited_worker_steps().open_step_session(job_id, 0)
    assert theirs.begin_run("a").memoized == b"1"  # reading what is recorded is no write
    d = theirs.begin_run("b")
    with pytest.raises(StepSupersededError):
        theirs.commit_run(d, b"2")


def test_commit_argument_and_limit_checks(queue, steps, running_job):
    job_id = running_job()
    s = steps.open_step_session(job_id, 0)
    d = s.begin_run("big")
    with pytest.raises(TypeError):
        s.commit_run(d, bytearray(b"x"))
    with pytest.raises(TypeError):
        s.commit_run("not a decision", b"x")
    with pytest.raises(StepLimitExceededError) as info:
        s.commit_run(d, b"x" * 262145)
    assert str(info.value) == "step 'big#0' exceeds the step bytes limit: 262145 > 262144"
    assert info.value.kestal_should_retry is False
    s.commit_run(d, b"x" * 262144)
    # A decision already committed, or one of another session, cannot write again.
    with pytest.raises(StepError):
        s.commit_run(d, b"y")
    other_job = running_job()
    other = steps.open_step_session(other_job, 0)
    foreign = other.begin_run("elsewhere")
    s.begin_run("next")
    with pytest.raises(StepError) as info:
        s.commit_run(foreign, b"z")
    assert "committed out of turn" in str(info.value)
    again = steps.open_step_session(job_id, 0)
    assert again.begin_run("big").memoized == b"x" * 262144


def test_sleep_parks_the_job_and_replays_its_deadline(queue, steps, running_job, set_running):
    job_id = running_job()
    s = steps.open_step_session(job_id, 0)
    out = s.sleep_for(0)
    assert (out.step_key, out.elapsed) == ("sleep#0", False)
    job = queue.get_job(job_id)
    assert job.status == "pending" and job.scheduled_at == out.wake_at and job.retry_count == 0

    set_running(job_id)
    again = steps.open_step_session(job_id, 0)
    replay = again.sleep_for(3_600_000)
    assert (replay.step_key, replay.wake_at, replay.elapsed) == ("sleep#0", out.wake_at, True)
    named = again.sleep_until(out.wake_at + 10**9, name="nap", key="k")
    assert (named.step_key, named.elapsed) == ("nap:k", False)
    assert queue.get_job(job_id).scheduled_at == out.wake_at + 10**9


# ---- AttachedSteps -------------------------------------------------------------

def job_frame(job_id="j1", retry_count=0):
    return json.dumps({"type": "job", "id": job_id, "task_name": "t", "payload_len": 0, "retry_count": retry_count,
                       "max_retries": 3, "queue": "default", "timeout_ms": 1000, "namespace": None,
                       "metadata": json.dumps({"__origin_job_id": "origin-1"})})


def snapshot(*steps):
    """A step snapshot: the entries' JSON line, then the results back to back."""
    entries = [{"seq": i, "step_key": key, "kind": "run", "result_len": len(result), "wake_at": None,
                "created_at": 1} for i, (key, result) in enumerate(steps)]
    return json.dumps(entries).encode() + b"\n" + b"".join(r for _, r in steps)


class Relay:
    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def commit(self, job_id, seq, step_key, kind, wake_at, result):
        self.calls.append((job_id, seq, step_key, kind, wake_at, result))
        if isinstance(self.answer, BaseException):
            raise self.answer
        if self.answer is not None:
            return self.answer
        return {"ok": True, "already": False, "wake_at": wake_at}


class Ack(collections.abc.Mapping):
    """An acknowledgement that is a mapping but no dict."""

    def __init__(self, **fields):
        self._fields = fields

    def __getitem__(self, key):
        return self._fields[key]

    def __iter__(self):
        return iter(self._fields)

    def __len__(self):
        return len(self._fields)


def test_attached_session_replays_the_snapshot_and_commits_through_the_relay():
    relay = Relay()
    attached = k.AttachedSteps(relay, job_frame(retry_count=2), snapshot(("a#0", b"one")), True)
    s = attached.open_step_session("j1", 2)
    assert s.run_key() == "origin-1"
    first = s.begin_run("a")
    assert (first.memoized, first.idempotency_key) == (b"one", "origin-1:a#0")
    second = s.begin_run("b")
    s.commit_run(second, b"two")
    s.commit_run(s.begin_run("c"), b"")
    out = s.sleep_until(5_000_000_000_000)
    assert (out.elapsed, out.wake_at) == (False, 5_000_000_000_000)
    assert relay.calls == [("j1", 1, "b#0", "run", None, b"two"), ("j1", 2, "c#0", "run", None, b""),
                           ("j1", 3, "sleep#0", "sleep", 5_000_000_000_000, b"")]
    s.finish()


@pytest.mark.parametrize("step,answer,cls,retry,text", [
    ("run", {"ok": False, "error": "gone", "failure": "permanent"}, StepError, False, "gone"),
    ("run", {"ok": False, "error": "nope", "failure": "superseded"}, StepSupersededError, False,
     "execution claim lost for job j1"),
    ("run", {"ok": False, "error": "later", "failure": "retryable"}, StepUnavailableError, True, "later"),
    # A failure class this build does not know keeps the relay's own text.
    ("run", {"ok": False, "error": "resharding", "failure": "migrating"}, StepUnavailableError, True, "resharding"),
    ("run", Ack(ok=False, error="gone", failure="permanent"), StepError, False, "gone"),
    ("run", {"ok": None}, StepUnavailableError, True, "a step commit for job j1 was refused without saying why"),
    ("run", {}, StepUnavailableError, True, "a step commit for job j1 was refused without saying why"),
    ("run", {"ok": "yes"}, StepUnavailableError, True,
     "the executor returned an unreadable step ack: 'ok' must be a bool"),
    ("run", ValueError("relay is down"), StepUnavailableError, True,
     "step 'a#0' of job j1 could not be committed through the executor: ValueError: relay is down"),
    ("sleep", ConnectionError("pipe closed"), StepUnavailableError, True,
     "step 'sleep#0' of job j1 could not be committed through the executor: ConnectionError: pipe closed"),
    # The settled deadline is the scheduler's: an answer without one settles nothing.
    ("sleep", {"ok": True, "already": True}, StepUnavailableError, True,
     "the sleep of job j1 was acknowledged without a deadline"),
])
def test_attached_refusals_map_to_step_errors(step, answer, cls, retry, text):
    s = k.AttachedSteps(Relay(answer), job_frame(), b"", True).open_step_session("j1", 0)
    with pytest.raises(cls) as info:
        if step == "run":
            s.commit_run(s.begin_run("a"), b"x")
        else:
            s.sleep_for(1000)
    assert type(info.value) is cls
    assert (str(info.value), info.value.kestal_should_retry) == (text, retry)


def test_an_attached_sleep_takes_the_settled_deadline():
    # On a replay the scheduler answers with the first attempt's deadline,
    # not the one this attempt proposed.
    s = k.AttachedSteps(Relay(Ack(ok=True, already=True, wake_at=1234)), job_frame(), b"", True) \
        .open_step_session("j1", 0)
    out = s.sleep_until(5_000_000_000_000)
    assert (out.elapsed, out.wake_at) == (False, 1234)


def test_attached_opener_checks():
    cancel = json.dumps({"type": "cancel", "job_id": "j1"})
    with pytest.raises(ValueError) as info:
        k.AttachedSteps(Relay(), cancel, b"", True)
    assert str(info.value) == "durable steps need the job's own dispatch frame, not a control frame"
    with pytest.raises(ValueError) as info:
        k.AttachedSteps(Relay(), "not a frame", b"", True)
    assert str(info.value).startswith("the dispatch frame could not be read back: ")
    with pytest.raises(TypeError):
        k.AttachedSteps(Relay(), job_frame(), "text", True)
    assert k.AttachedSteps(Relay(), job_frame(), [1, 2], True) is not None

    unsupported = k.AttachedSteps(Relay(), job_frame(), b"", False)
    with pytest.raises(StepUnavailableError) as info:
        unsupported.open_step_session("j1", 0)
    assert str(info.value) == ("job j1 uses durable steps, but the scheduler this executor is attached to offers "
                               "no step store")
    assert info.value.kestal_should_retry is True
    attached = k.AttachedSteps(Relay(), job_frame(), b"", True)
    with pytest.raises(StepSupersededError) as info:
        attached.open_step_session("j1", 1)
    assert str(info.value) == ("execution claim lost for job job j1 attempt 1 is not the dispatch this executor is "
                               "running (job j1 attempt 0)")
    broken = k.AttachedSteps(Relay(), job_frame(), b"garbage without a newline", True)
    with pytest.raises(StepUnavailableError):
        broken.open_step_session("j1", 0)


LOCK_SCENARIO = r"""
import json, sys, threading, time
import kestal._kestal as k

entered, release = threading.Event(), threading.Event()

class SlowRelay:
    def commit(self, job_id, seq, step_key, kind, wake_at, result):
        entered.set()
        release.wait(20)
        return {"ok": True, "already": False, "wake_at": wake_at}

frame = json.dumps({"type": "job", "id": "j1", "task_name": "t", "payload_len": 0, "retry_count": 0,
                    "max_retries": 3, "queue": "default", "timeout_ms": 1000, "namespace": None})
s = k.AttachedSteps(SlowRelay(), frame, b"", True).open_step_session("j1", 0)
d = s.begin_run("a")
committer = threading.Thread(target=s.commit_run, args=(d, b"x"))
committer.start()
assert entered.wait(20)
waiters = [threading.Thread(target=s.finish), threading.Thread(target=s.run_key)]
for w in waiters:
    w.start()
time.sleep(0.2)  # the waiters block on the session
release.set()
for t in [committer, *waiters]:
    t.join(20)
sys.exit(1 if committer.is_alive() or any(w.is_alive() for w in waiters) else 0)
"""


def test_a_session_waits_for_its_lock_without_the_interpreter_lock():
    # An attached commit holds the session while its relay runs Python; a
    # thread that waits for the session (finish included) must not hold the
    # interpreter lock meanwhile, or the relay could never finish and the
    # process would hang. The scenario runs in a child process so that a hang
    # fails the test instead of stalling the run.
    import os
    import subprocess
    import sys

    stage = os.environ.get("KESTAL_STAGE") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "stage")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(stage))
    try:
        done = subprocess.run([sys.executable, "-c", LOCK_SCENARIO], env=env, capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a thread waiting for the step session held the interpreter lock: the process hung")
    assert done.returncode == 0, done.stderr


# ---- under a real worker ---------------------------------------------------------

@pytest.fixture
def app(make_queue):
    from kestal import context
    from kestal.app import Queue

    made = Queue(native=make_queue(workers=2, scheduler_reap_interval=1))
    yield made
    context._queue_ref = None


def open_session():
    from kestal import context

    job = context.current_job()
    return job, job.steps.open_step_session(job.id, job.retry_count)


def test_a_retried_task_does_not_run_its_committed_steps_again(app):
    ran = []

    @app.task(name="steps.flaky", max_retries=2, retry_backoff=0.01)
    def flaky(order):
        job, s = open_session()
        try:
            out = []
            for name in ("reserve", "charge"):
                d = s.begin_run(name)
                if d.memoized is None:
                    ran.append((name, job.retry_count))
                    s.commit_run(d, f"{name}-{order}".encode())
                    out.append(f"{name}-{order}")
                else:
                    out.append(d.memoized.decode())
            if job.retry_count == 0:
                raise RuntimeError("the third step failed")
            d = s.begin_run("ship")
            ran.append(("ship", job.retry_count))
            s.commit_run(d, b"shipped")
            return out
        finally:
            s.finish()

    job = flaky.delay(7)
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "complete")
    assert ran == [("reserve", 0), ("charge", 0), ("ship", 1)]
    assert app.result(job.id) == ["reserve-7", "charge-7"]


def test_a_durable_sleep_survives_a_worker_restart(app, make_queue):
    from kestal.steps.errors import StepSleepSignal

    ran = []

    @app.task(name="steps.sleeper", max_retries=0)
    def sleeper():
        job, s = open_session()
        try:
            d = s.begin_run("before")
            if d.memoized is None:
                ran.append("before")
                s.commit_run(d, b"")
            out = s.sleep_for(1500)
            if not out.elapsed:
                raise StepSleepSignal(out.wake_at)
            ran.append(("after", time.time() * 1000 >= out.wake_at))
        finally:
            s.finish()

    job = sleeper.delay()
    with ThreadWorker(app):
        assert wait_for(lambda: ran == ["before"] and status_of(app, job.id) == "pending")
    parked = app.native.get_job(job.id)
    assert parked.retry_count == 0 and parked.scheduled_at > parked.created_at

    from kestal.app import Queue

    restarted = Queue(native=make_queue(workers=2, scheduler_reap_interval=1))
    restarted._tasks, restarted._configs = app._tasks, app._configs
    with ThreadWorker(restarted):
        assert wait_for(lambda: status_of(restarted, job.id) == "complete")
    assert ran == ["before", ("after", True)]
