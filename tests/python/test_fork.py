"""A queue opened before the program forks: each process's calls are answered
as its own, on every store.

Each case runs a program of its own (fork_program.py, fork_app.py), in a
session of its own: what it forks is reaped by the program, and whatever is
left of it when the case ends (a child killed after its bound, a prefork
child) goes with its process group."""

import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid
from pathlib import Path

import pytest

from fault_support import STAGE
from worker_support import app_queue, target_of

pytestmark = pytest.mark.on_redis

HERE = Path(__file__).resolve().parent
PROGRAM = HERE / "fork_program.py"
BOUND = 240  # seconds a program gets; its own waits are shorter


def _where(make_queue):
    """The program's store; a PostgreSQL URL names the program's sessions
    (application_name), so that they can be told from every other."""
    where = target_of(make_queue)
    if make_queue.backend != "postgres":
        return where
    url, schema = where.split("#")
    name = "kfork_" + uuid.uuid4().hex[:12]
    return f"{url}{'&' if '?' in url else '?'}application_name={name}#{schema}"


def _environment(make_queue, where, **more):
    return dict(os.environ, PYTHONPATH=os.pathsep.join([STAGE, str(HERE)]), KESTAL_FORK_BACKEND=make_queue.backend,
                KESTAL_FORK_WHERE=where, **more)


def _end_group(proc):
    """Ends whatever is left of the program's process group, and the program."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if proc.poll() is None:
        proc.wait(30)


def _left_in_group(group):
    """The processes of a process group still running (zombies aside)."""
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            left.append(int(entry))
    return left


def run_program(make_queue, tmp_path, scenario, *args, env=None, bound=BOUND):
    """Runs one scenario of fork_program.py; its report, as a dict. A
    process of the program still running once it has ended fails the
    case."""
    where = _where(make_queue)
    folder = tmp_path / "program"
    folder.mkdir(exist_ok=True)
    proc = subprocess.Popen([sys.executable, str(PROGRAM), scenario, make_queue.backend, where, str(folder), *args],
                            cwd=HERE, env=_environment(make_queue, where, **(env or {})), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=bound)
        left = _left_in_group(proc.pid)
    except subprocess.TimeoutExpired:
        _end_group(proc)
        out, err = proc.communicate()
        pytest.fail(f"the {scenario} program did not end within {bound} s:\n{err[-4000:]}")
    finally:
        _end_group(proc)
    assert proc.returncode == 0, f"the {scenario} program failed:\n{err[-4000:]}"
    assert not left, f"processes of the {scenario} program outlived it: {left}\n{err[-4000:]}"
    return json.loads(out.splitlines()[-1])


def _problems(name, report, calls=None):
    """What went wrong in one process, as lines: its end, its errors, its
    wrong answers, and jobs the store holds that it did not make or lacks."""
    lines = []
    if report.get("status", 0) != 0:
        lines.append(f"{name} ended with {report.get('status')}" + (" (killed past its bound)"
                                                                     if report.get("status") == "hung" else ""))
    if "raised" in report:
        lines.append(f"{name} raised: {report['raised']}")
    errors, wrong = report.get("errors", []), report.get("wrong", [])
    if errors:
        lines.append(f"{name}: {len(errors)} errors, the first: {errors[:3]}")
    if wrong:
        lines.append(f"{name}: {len(wrong)} wrong answers, the first: {wrong[:3]}")
    if calls is not None and len(report.get("ids", [])) != calls:
        lines.append(f"{name} made {len(report.get('ids', []))} jobs of {calls}")
    stored = report.get("stored", {})
    if stored.get("error"):
        lines.append(f"{name}: the parent could not list its jobs afterwards: {stored['error']}")
    if stored.get("missing") or stored.get("extra"):
        lines.append(f"{name}: the store lacks {len(stored['missing'])} of its jobs and holds {len(stored['extra'])} "
                     f"it was not told of")
    return lines


def _judge(processes):
    lines = [line for name, (report, calls) in processes.items() for line in _problems(name, report, calls)]
    assert not lines, "\n".join(lines)


@pytest.mark.parametrize("mode", ["used", "opened"])
def test_children_forked_at_once_get_answers_to_their_own_calls(make_queue, tmp_path, mode):
    # Four children forked together each enqueue, read back and count 150
    # jobs (and publish and submit workflows now and then) through the queue
    # their parent opened; the store then holds exactly what each made, and
    # the parent's own calls still work.
    report = run_program(make_queue, tmp_path, "siblings", mode)
    processes = {name: (child, 150) for name, child in report["children"].items()}
    processes["the parent afterwards"] = (report["after"], 3)
    if report["parent"]:
        processes["the parent before"] = (report["parent"], 5)
    _judge(processes)


def test_a_child_that_exits_normally_leaves_the_parents_sessions(make_queue, tmp_path):
    # The child runs its finalizers at a normal exit: the queue it inherited
    # goes, and must not end the parent's sessions on the way.
    report = run_program(make_queue, tmp_path, "child_exit")
    _judge({"the parent before": (report["before"], 10), "the child": (report["child"], 20),
            "the parent afterwards": (report["after"], 10)})
    if make_queue.backend != "sqlite":
        held, after = set(report["held"]), set(report["held_after"])
        assert held, "the parent held no session before the fork"
        assert held <= after, (f"sessions of the parent gone after its child's exit: {sorted(held - after)} "
                               f"(before {sorted(held)}, after {sorted(after)})")


def test_a_fork_while_another_thread_is_inside_a_call(make_queue, tmp_path):
    # A thread of the parent enqueues large batches one after another while
    # the main thread forks eight children; each child's calls work and end.
    report = run_program(make_queue, tmp_path, "busy")
    _judge({name: (child, 20) for name, child in report["children"].items()})
    assert any(c["forked_inside_call"] for c in report["children"].values()), \
        "no child was forked while the batch thread was inside a call"
    assert report["batches"]["errors"] == []
    assert report["batch_thread_ended"]


def test_a_forked_multiprocessing_pool_serves_an_app_queue_made_at_import(make_queue, tmp_path):
    report = run_program(make_queue, tmp_path, "pool")
    assert not report.get("timed_out"), "the pool did not answer its 400 requests within its bound"
    assert report["wrong"] == [], f"{len(report['wrong'])} requests failed, the first: {report['wrong'][:3]}"
    assert sorted(report["made"].values()) == list(range(400))
    assert report["stored"] == report["made"]


_LOG_ERRORS = re.compile(r"^(ERROR|WARNING|CRITICAL)\b|Traceback", re.MULTILINE)


@pytest.mark.parametrize("pool", ["in-process", "prefork"])
def test_workers_forked_by_a_supervisor_run_every_job_once(make_queue, tmp_path, pool):
    # The supervisor enqueues 300 jobs, then forks three workers; it waits
    # until every job has completed, then stops them with SIGTERM.
    runs = tmp_path / "runs.txt"
    report = run_program(make_queue, tmp_path, "supervisor", pool, env={"KESTAL_FORK_RUNS": str(runs)})
    _judge({"the supervisor": (report["supervisor"], None)})
    assert report["completed"] == 300, f"{report['completed']} of 300 jobs completed within the supervisor's bound"
    ids = report["ids"]
    wrong = {i: report["results"][job_id] for i, job_id in enumerate(ids)
             if report["results"][job_id] != ["complete", i + 1000]}
    assert not wrong, f"{len(wrong)} jobs without their result, the first: {list(wrong.items())[:3]}"
    ran = {job_id: pids for job_id, pids in report["runs"].items() if len(pids) != 1}
    assert not ran and set(report["runs"]) == set(ids), f"jobs not run exactly once: {list(ran.items())[:3]}"
    for name, worker in report["workers"].items():
        assert worker["status"] == 0 and worker["report"] == {"returned": True}, (name, worker)
        assert not _LOG_ERRORS.search(report["logs"][name]), f"{name} logged:\n{report['logs'][name][-4000:]}"


def test_a_fork_while_a_thread_opens_the_workflow_store(make_queue, tmp_path):
    # The thread holds the store's opening lock while its migrations wait for
    # another session's lock; the child never waits on the thread's lock.
    if make_queue.backend != "postgres":
        pytest.skip("only PostgreSQL lets a thread wait inside the store's opening at a fork: an SQLite fork waits "
                    "for the other threads' connections first, and opening the Redis store waits on nothing")
    report = run_program(make_queue, tmp_path, "opening")
    assert report["held"] and report["waiting"], report
    assert (report["parent"], report["child"], report["status"]) == ("opened", "opened", 0), report


@pytest.mark.parametrize("pool", ["in-process", "prefork"])
def test_a_child_forked_while_its_parent_serves_runs_workers_of_its_own(make_queue, tmp_path, pool):
    # The parent's worker is still running when the child starts: nothing of
    # that run (its count of live runs, its shutdown request, its pool) is
    # the child's, whose two runs each serve their jobs and stop on request.
    report = run_program(make_queue, tmp_path, "serving", pool)
    assert report["parent_done"] == 10 and report["parent_ended"] and not report["parent_failed"], report
    child = report["child"]
    assert child.get("status") == 0, child
    assert (child["first"], child["second"]) == (20, 20), child


@pytest.mark.parametrize("mode", ["signal", "worker"])
def test_a_child_forked_by_a_task_takes_its_signals_as_its_own(make_queue, tmp_path, mode):
    # The child is not the parent's run: its wakeup fd is the one the
    # program set (also once a worker of its own has served), it holds none
    # of the pipes the run opened, and its signal reaches its handler and the
    # program's fd.
    report = run_program(make_queue, tmp_path, "signals", mode)
    child = report["child"]
    assert (report["served"], report["job"], report["status"]) == (1, "complete", [0]), report
    assert report["parent_wakeup"] == report["wake_write"], report
    assert "raised" not in child, child.get("raised")
    assert child["wakeup"] == report["wake_write"], child
    assert child["run_pipes_held"] == [], (child, report["run_pipes"])
    assert child["handled"] == [signal.SIGUSR1] and signal.SIGUSR1 in child["bytes"], child
    assert child["served"] == (5 if mode == "worker" else None), child


def test_a_preloading_wsgi_server_serves_an_app_queue_made_at_import(make_queue, tmp_path):
    # gunicorn --preload imports the app (which opens its queue) in the
    # master, then forks its workers: each request enqueues a job and reads
    # it back, from eight client threads at once.
    if importlib.util.find_spec("gunicorn") is None:
        pytest.skip("gunicorn is not installed (scripts/install-deps installs it): the pre-loading WSGI server "
                    "case needs a real server that imports the app before it forks its workers")
    where = _where(make_queue)
    log = tmp_path / "gunicorn.log"
    with open(log, "w") as log_file:
        server = subprocess.Popen([sys.executable, "-m", "gunicorn", "--preload", "-w", "4", "-b", "127.0.0.1:0",
                                   "--graceful-timeout", "5", "fork_app:application"], cwd=HERE,
                                  env=_environment(make_queue, where), stdout=log_file, stderr=log_file,
                                  start_new_session=True)
    try:
        port = _listening_port(server, log)
        answers, failures = {}, []
        lock = threading.Lock()
        # A server that hangs fails the requests still to make, not the run.
        deadline = time.monotonic() + BOUND / 2

        def client(first):
            for i in range(first, 200, 8):
                if time.monotonic() > deadline:
                    with lock:
                        failures.append((i, "not sent: the server had not answered the others in time"))
                    continue
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/{i}", timeout=30) as r:
                        body = json.loads(r.read())
                except urllib.error.HTTPError as e:
                    body = {"wrong": e.read().decode(errors="replace")}
                except OSError as e:
                    body = {"wrong": f"{type(e).__name__}: {e}"}
                with lock:
                    if body.get("wrong") is None and body.get("i") == i:
                        answers[body["id"]] = i
                    else:
                        failures.append((i, body.get("wrong")))

        clients = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(8)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(BOUND)
        assert not any(c.is_alive() for c in clients), "a client thread did not end"
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            pass
        _end_group(server)
    assert not failures, f"{len(failures)} of 200 requests failed, the first: {failures[:3]}"
    stored = {j.id for j in app_queue(make_queue.backend, target_of(make_queue)).native.list_jobs(
        task_name="fork.add", limit=300)}
    assert stored == set(answers) and sorted(answers.values()) == list(range(200))


def _listening_port(server, log):
    """The port gunicorn says it listens on, once its workers have booted."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        text = log.read_text()
        port = re.search(r"Listening at: http://127\.0\.0\.1:(\d+)", text)
        if port and text.count("Booting worker with pid") >= 4:
            return int(port.group(1))
        assert server.poll() is None, f"gunicorn ended:\n{text[-4000:]}"
        time.sleep(0.1)
    pytest.fail(f"gunicorn did not start its workers within 60 s:\n{log.read_text()[-4000:]}")


# How a task's child leaves the task function (fork_program.leave_task): the
# code it must end with, and what it must have written on stderr by then (for
# the exception, the last line of its traceback).
_LEAVINGS = {
    "exit3": (3, ""),
    "exit_none": (0, ""),
    "exit_text": (1, "the child says no\n"),
    "raise": (1, "LookupError: raised in the child\n"),
    "return": (0, ""),
}


def _said_rightly(case, err, said):
    if case == "raise":
        return err.startswith("Traceback (most recent call last):\n") and err.endswith(said)
    return err == said


@pytest.mark.parametrize("pool", ["in-process", "prefork"])
def test_a_child_forked_by_a_task_ends_as_it_leaves_the_task(make_queue, tmp_path, pool):
    # Plain tasks and coroutines fork; each child leaves the task without
    # os._exit. It ends there, as a program of its own would (its unflushed
    # output written), without the atexit handlers of the program it is a copy
    # of, and nothing of the attempt happens in it: its parent's
    # job completes with the parent's value, with no error, retry, hook or
    # event, and the worker's next jobs all run in the worker's process (in
    # the worker's own children, under prefork). Enough runners for every
    # task at once: a child that does not end keeps its task for the bound.
    report = run_program(make_queue, tmp_path, "leaving", pool, env={"KESTAL_FORK_WORKERS": "6"})
    assert report["waited"] == {"leaving": 10, "after": 20}, report["waited"]
    wrong = []
    for kind, cases in report["jobs"].items():
        for case, job in cases.items():
            code, said = _LEAVINGS[case]
            value, err = job["value"] or {}, job["err"] or ""
            if (job["status"], job["retry_count"], job["errors"]) != ("complete", 0, []):
                wrong.append((kind, case, "job", job["status"], job["retry_count"], job["errors"]))
            if value.get("status") != code:
                wrong.append((kind, case, "exit code", value.get("status"), err[-1000:]))
            if job["out"] != "written by the child":
                wrong.append((kind, case, "stdout", job["out"]))
            if not _said_rightly(case, err, said):
                wrong.append((kind, case, "stderr", err[-1000:]))
    assert not wrong, "\n".join(map(repr, wrong))
    children = {job["value"]["child"] for cases in report["jobs"].values() for job in cases.values()}
    assert not children & set(report["exited"]), f"children that ran the program's atexit handlers: {report}"
    assert report["heard"] == [], f"hooks or listeners called (what, job, pid): {report['heard']}"
    ran_by = [(j["status"], j["value"] and j["value"][0 if pool == "in-process" else 1]) for j in report["after"]]
    assert ran_by == [("complete", report["worker"])] * 20, report["after"]


# How a task's child ends when it is sent each signal (fork_program.signalled),
# as a child of the program would: by SIGTERM, or with the exit code of the
# program's own SIGTERM handler where it has one ("program", and "born",
# where the signal comes as the child is born, before anything of it has
# run; "c", one set in C, which ends it with the signal's number); by SIGUSR1; and SIGINT raises KeyboardInterrupt, which leaves the
# task and ends the child by SIGINT, its traceback on stderr.
_SIGNAL_ENDS = {
    ("in-process", "default"): {"SIGTERM": -signal.SIGTERM, "SIGUSR1": -signal.SIGUSR1, "SIGINT": -signal.SIGINT},
    ("in-process", "program"): {"SIGTERM": 43, "SIGUSR1": -signal.SIGUSR1, "SIGINT": -signal.SIGINT},
    ("in-process", "born"): {"SIGTERM": 43},
    ("in-process", "c"): {"SIGTERM": signal.SIGTERM, "SIGUSR1": -signal.SIGUSR1, "SIGINT": -signal.SIGINT},
    ("prefork", "default"): {"SIGTERM": -signal.SIGTERM, "SIGUSR1": -signal.SIGUSR1, "SIGINT": -signal.SIGINT},
}


@pytest.mark.parametrize("pool, handling", list(_SIGNAL_ENDS))
def test_a_child_forked_by_a_task_takes_signals_as_a_child_of_the_program(make_queue, tmp_path, pool, handling):
    # Nothing of the worker's stop handling is the child's: neither the
    # worker's SIGTERM handler nor a prefork child's handler of SIGUSR1.
    report = run_program(make_queue, tmp_path, "signalled", pool, handling)
    ends = {name: end["status"] for name, end in report["ends"].items()}
    assert ends == _SIGNAL_ENDS[pool, handling], report["ends"]
    assert (report["served"], report["job"], report["errors"]) == (1, "complete", []), report
    if "SIGINT" in ends:
        err = report["ends"]["SIGINT"]["err"] or ""
        assert err.startswith("Traceback (most recent call last):\n") and err.endswith("\nKeyboardInterrupt\n"), err


@pytest.mark.parametrize("pool", ["in-process", "prefork"])
def test_multiprocessing_pools_in_tasks_end_and_the_worker_ends_on_sigterm(make_queue, tmp_path, pool):
    # Pool.terminate() ends its children with SIGTERM and waits for them:
    # a child that took the signal with the worker's handler would hang it,
    # hold its task to its timeout, and then hold the worker's own exit in
    # multiprocessing's exit handler. The program must end, leaving nothing.
    report = run_program(make_queue, tmp_path, "pools", pool, bound=150)
    statuses = set(report["statuses"].values())
    assert len(report["statuses"]) == 20 and statuses == {"complete"}, (report["statuses"], report["errors"])
    assert list(report["values"].values()) == [[i * i for i in range(6)]] * 20, report["values"]


@pytest.mark.parametrize("pool", ["in-process", "prefork"])
def test_a_child_forked_by_a_task_runs_a_worker_of_its_own(make_queue, tmp_path, pool):
    # The child serves its queue while the worker that forked it serves and
    # after that one has ended (holding none of its pipes), and stops on
    # SIGTERM.
    report = run_program(make_queue, tmp_path, "daemon", pool)
    assert (report["spawned"], report["job"]) == (1, "complete"), report
    assert (report["served"], report["served_after"]) == (20, 5), report
    assert report["child"] == {"returned": True, "held": []}, report
    assert report["status"] in (0, "ended"), report
