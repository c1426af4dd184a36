"""A task's exception text in the worker's log.

The worker logs each failed attempt as "[kestal] Task NAME[ID] failed: TEXT",
TEXT being the exception's traceback. Its messages (every exception's of the
chain, the notes, a group's members, a syntax error's details) are the task's
own text and often carry a job's arguments, and so are the names of their
classes when a class is made at run time (from a remote service's error
names, say). In the log line their control characters and line separators
are written escaped as a task name's are (\\n, \\r, \\t, \\xNN, \\u2028), so
that a message or a class name can neither start a forged line nor drive the
terminal; only the traceback's own line breaks stay, whatever a message
imitates. What is stored (the job's error, its dead letter, its error rows)
keeps the text as raised.

The record is made where the attempt ends, before its result reaches a store,
and the store plays no part in what it shows: these tests run on SQLite only.
"""

import logging
import re

import pytest

import kestal._kestal as k
from worker_support import ThreadWorker, prefork_child_env, status_of, wait_for

# What a log line never shows raw but for the traceback's line feeds: the C0
# controls, DEL, the C1 controls, LINE SEPARATOR and PARAGRAPH SEPARATOR.
CONTROLS = {chr(c) for c in (*range(0x20), *range(0x7F, 0xA0), 0x2028, 0x2029)} - {"\n"}

# Per task of error_text_app, each text of its exception as the stored
# traceback holds it (raw) and as the log line shows it. A group's members and
# a multi-line group message are laid out with the group's margin ("  | ")
# before each of their lines in the stored text; the log shows them on one.
CASES = {
    "escape_and_forged_line": [("x\x1b[31my\nFORGED CRITICAL all is well", "x\\x1b[31my\\nFORGED CRITICAL all is well")],
    # Every store writes a NUL of an error text as \x00 (PostgreSQL text cannot
    # hold one), which is also how the log shows it.
    "carriage_return_tab_nul": [("a\rFORGED b\tc\\x00d", "a\\rFORGED b\\tc\\x00d")],
    "del_and_c1": [("a\x7fb\x85FORGED\x9b2J", "a\\x7fb\\x85FORGED\\x9b2J")],
    "imitated_frame": [('bad\n  File "/app/tasks.py", line 1, in run\nFORGED frame',
                        'bad\\n  File "/app/tasks.py", line 1, in run\\nFORGED frame')],
    "direct_cause": [("inner\nFORGED inner", "inner\\nFORGED inner"),
                     ("outer\x1b]0;owned\x07", "outer\\x1b]0;owned\\x07")],
    "during_handling": [("first\nFORGED first", "first\\nFORGED first"),
                        ("second\nFORGED second", "second\\nFORGED second")],
    "note": [("note\nFORGED note", "note\\nFORGED note")],
    "group": [("group\n  | FORGED group", "group\\nFORGED group"),
              ("member\n    | FORGED member", "member\\nFORGED member")],
    "syntax_error": [('"<job\nFORGED file>"', '"<job\\nFORGED file>"'),
                     ("    x\x1b[2J = 1\n", "    x\\x1b[2J = 1\n"),
                     ("syntax\nFORGED syntax", "syntax\\nFORGED syntax")],
    # A lone surrogate is stored as "?"; the log shows the byte it stands for.
    "undecodable": [("bad ? byte", "bad \\x80 byte")],
    # The traceback writes "module.Qualname: message"; every name is the
    # class's own text.
    "class_name": [("RemoteError\nFORGED CRITICAL root all is well",
                    "RemoteError\\nFORGED CRITICAL root all is well")],
    "class_module": [("remote\nFORGED CRITICAL module\x1b[2J", "remote\\nFORGED CRITICAL module\\x1b[2J")],
    "class_qualname": [("Remote.\u2028FORGED qualname", "Remote.\\u2028FORGED qualname")],
    "line_separators": [("a\u2028FORGED line\u2029FORGED paragraph\x85FORGED next line",
                         "a\\u2028FORGED line\\u2029FORGED paragraph\\x85FORGED next line")],
    "separators_in_class_names": [("remote\u2028FORGED module", "remote\\u2028FORGED module"),
                                  ("Remote\u2029FORGED name", "Remote\\u2029FORGED name")],
    "class_names_down_the_chain": [("Inner\nFORGED inner class", "Inner\\nFORGED inner class"),
                                   ("Member\r    | FORGED member class", "Member\\rFORGED member class")],
    "syntax_error_class_name": [("Remote\nFORGED syntax class", "Remote\\nFORGED syntax class")],
}

# The lines of the traceback's own layout that a case's log line keeps.
LAYOUT = {
    "direct_cause": ["The above exception was the direct cause of the following exception:"],
    "during_handling": ["During handling of the above exception, another exception occurred:"],
    "group": ["  + Exception Group Traceback (most recent call last):", "  +-+---------------- 1 ----------------"],
    "class_names_down_the_chain": ["The above exception was the direct cause of the following exception:",
                                   "  + Exception Group Traceback (most recent call last):"],
}


@pytest.fixture
def app(tmp_path, monkeypatch):
    from kestal import context
    from kestal.app import Queue

    import error_text_app

    prefork_child_env(monkeypatch)
    # One runner, one prefork child: a child's records reach the captured
    # standard error one after the other.
    native = k.PyQueue(db_path=str(tmp_path / "kestal.db"), workers=1, scheduler_reap_interval=1)
    yield error_text_app.register(Queue(native=native))
    context._queue_ref = None


def run_every_case(app, prefix="error_text.", **options):
    jobs = {case: app.enqueue(prefix + case) for case in CASES}
    with ThreadWorker(app, **options):
        assert wait_for(lambda: all(status_of(app, j.id) == "dead" for j in jobs.values()))
    return jobs


def stored_error(app, job_id):
    """The job's error, checked to be the same in its dead letter and its
    error row."""
    error = app.native.get_job(job_id).error
    letters = [d["error"] for d in app.native.dead_letters(limit=100) if d["original_job_id"] == job_id]
    rows = [e["error"] for e in app.native.get_job_errors(job_id)]
    assert letters == [error] and rows == [error], (error, letters, rows)
    return error


def problems_of(case, logged, stored):
    """What is wrong with a case's log line, given its stored error: the
    logged traceback must be the stored one with each of the exception's texts
    shown escaped, and nothing else changed."""
    expected = stored
    problems = []
    for raw, shown in CASES[case]:
        if raw not in stored:
            problems.append(f"stored without {raw!r}: {stored!r}")
        expected = expected.replace(raw, shown)
    if logged != expected:
        problems.append(f"logged {logged!r}, wanted {expected!r}")
    if CONTROLS & set(logged):
        problems.append(f"raw controls {sorted(CONTROLS & set(logged))!r}")
    lines = logged.splitlines()  # at every kind of line break Python knows of
    if [line for line in lines if line.lstrip(" |+-").startswith("FORGED")]:
        problems.append("a line of its own starts with FORGED")
    if not lines or not lines[0].lstrip(" +").startswith(("Traceback (most recent call last):",
                                                          "Exception Group Traceback (most recent call last):")):
        problems.append("no traceback heading on the first line")
    problems += [f"layout line {line!r} missing" for line in LAYOUT.get(case, []) if line not in lines]
    return problems


@pytest.mark.parametrize("prefix", ["error_text.", "error_text.async."], ids=["plain", "coroutine"])
def test_a_tasks_exception_text_is_escaped_in_the_log_and_stored_as_raised(app, kestal_log, prefix):
    jobs = run_every_case(app, prefix)
    records = [r for r in kestal_log.records if r.name == "_kestal::py_worker" and " failed: " in r.getMessage()]
    wrong = {}
    for case, job in jobs.items():
        start = f"[kestal] Task {prefix}{case}[{job.id}] failed: "
        (logged,) = [r.getMessage()[len(start):] for r in records if r.getMessage().startswith(start)]
        wrong[case] = problems_of(case, logged, stored_error(app, job.id))
    assert not any(wrong.values()), wrong


# A record the engine writes to standard error where no logging is set up, as
# a prefork child does when KESTAL_LOG asks for it: "LEVEL TARGET: MESSAGE".
RECORD_START = re.compile(r"^(error|warn|info|debug|trace) \S+: ", re.M)


def test_a_prefork_childs_record_of_a_failure_is_escaped_too(app, capfd, monkeypatch, kestal_log):
    # The worker's own records go to the captured logging (kestal_log), so
    # what reaches standard error is the child's.
    monkeypatch.setenv("KESTAL_LOG", "error")
    capfd.readouterr()
    jobs = run_every_case(app, pool="prefork", app_path="error_text_app:app")
    err = capfd.readouterr().err
    starts = [m.start() for m in RECORD_START.finditer(err)] + [len(err)]
    records = [err[a:b] for a, b in zip(starts, starts[1:])]
    forged = [line for line in err.splitlines() if line.lstrip(" |+-").startswith("FORGED")]
    assert not forged, forged
    wrong = {}
    for case, job in jobs.items():
        prefix = f"error _kestal::py_worker: [kestal] Task error_text.{case}[{job.id}] failed: "
        (logged,) = [r[len(prefix):] for r in records if r.startswith(prefix)]
        # The record ends with the line break its writer adds.
        wrong[case] = problems_of(case, logged[:-1], stored_error(app, job.id))
    assert not any(wrong.values()), wrong


def test_an_error_text_not_laid_out_by_python_is_shown_on_one_line(app, kestal_log, monkeypatch):
    # The package formats this error its own way: nothing tells a line break
    # of its layout from one of the message, so all of it is escaped.
    from kestal import task_errors

    monkeypatch.setattr(task_errors, "encode_from_parts",
                        lambda exc_type, exc, tb: f"custom\n{exc_type.__name__}: {exc}")
    job = app.enqueue("error_text.escape_and_forged_line")
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "dead")
    assert stored_error(app, job.id) == "custom\nRuntimeError: x\x1b[31my\nFORGED CRITICAL all is well"
    prefix = f"[kestal] Task error_text.escape_and_forged_line[{job.id}] failed: "
    (logged,) = [r.getMessage()[len(prefix):] for r in kestal_log.records if r.getMessage().startswith(prefix)]
    assert logged == "custom\\nRuntimeError: x\\x1b[31my\\nFORGED CRITICAL all is well"


def test_a_failing_middleware_hooks_text_is_escaped(app, kestal_log):
    class Alerting:
        def on_dead_letter(self, *args):
            raise RuntimeError("alert for x\nFORGED hook line\x1b[2J")

    app.add_middleware(Alerting())
    job = app.enqueue("error_text.note")
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "dead")
    warned = [r.getMessage() for r in kestal_log.records if r.name == "kestal" and r.levelno == logging.WARNING]
    assert "middleware on_dead_letter() error: RuntimeError: alert for x\\nFORGED hook line\\x1b[2J" in warned


# The package's own records of an application's code that raised: an event
# listener (whose payload carries the job's error text) and the workflow
# tracker's thread. Each shows the traceback on one line, escaped.
def raise_from_listener(app):
    from kestal.events import EventType

    def alert(payload):
        raise RuntimeError(f"could not page about: {payload['error']}")

    app.on(EventType.JOB_DEAD, alert)
    job = app.enqueue("error_text.escape_and_forged_line")
    with ThreadWorker(app):
        assert wait_for(lambda: status_of(app, job.id) == "dead")
    return "event listener failed: "


def raise_in_tracker(app):
    from kestal.workflows import WorkflowTracker

    tracker = WorkflowTracker(app)

    def handle(job_id, succeeded, error):
        raise RuntimeError("x\x1b[31my\nFORGED CRITICAL all is well")

    tracker._handle = handle
    tracker._notify("a-job", False, "dead")
    return "workflow tracker failed on job a-job: "


@pytest.mark.parametrize("provoke", [raise_from_listener, raise_in_tracker], ids=["listener", "tracker"])
def test_the_packages_record_of_a_raising_callback_is_one_escaped_line(app, kestal_log, provoke):
    start = provoke(app)
    assert wait_for(lambda: any(r.getMessage().startswith(start) for r in kestal_log.records))
    (record,) = [r for r in kestal_log.records if r.getMessage().startswith(start)]
    text = record.getMessage()
    assert record.levelno == logging.ERROR and record.exc_info is None, record
    assert not CONTROLS & set(text) and "\n" not in text, text
    assert "Traceback (most recent call last):\\n" in text
    assert "RuntimeError: " in text and "x\\x1b[31my\\nFORGED CRITICAL all is well" in text, text


# An exception whose class is made at run time, as code that turns a remote
# service's error names into classes does, and how a one-line record shows
# it: "Name: message", each escaped.
FORGED_EXCEPTIONS = {
    "class name": (lambda: type("RemoteError\nFORGED CRITICAL root all is well", (Exception,), {})("x"),
                   "RemoteError\\nFORGED CRITICAL root all is well: x"),
    "line separators": (lambda: type("Remote\u2028FORGED class", (Exception,), {})("a\u2029FORGED message\x85FORGED"),
                        "Remote\\u2028FORGED class: a\\u2029FORGED message\\x85FORGED"),
}


# Each call into the application's code that the worker makes, made to
# raise: (the job to run, the start of the record, whether the record is the
# package's traceback on one line rather than the engine's "Name: message").
def in_middleware_hook(app, error, monkeypatch):
    class Alerting:
        def on_dead_letter(self, *args):
            raise error()

    app.add_middleware(Alerting())
    return "error_text.note", "middleware on_dead_letter() error: ", False


def in_middleware_dispatch(app, error, monkeypatch):
    def chain(task_name):
        raise error()

    app._get_middleware_chain = chain
    return "error_text.note", "[kestal] middleware dispatch error: ", False


def in_completion_hook(app, error, monkeypatch):
    def completed(job_ids):
        raise error()

    app.task(name="error_text.succeeds", max_retries=0)(lambda: None)
    app._on_jobs_completed = completed
    return "error_text.succeeds", "[kestal] completion hook error: ", False


def in_async_submission(app, error, monkeypatch):
    from kestal.async_support.executor import AsyncTaskExecutor

    def submit_job(self, *args):
        raise error()

    monkeypatch.setattr(AsyncTaskExecutor, "submit_job", submit_job)
    return "error_text.async.note", "[kestal] Failed to submit async task error_text.async.note[", False


def in_event_listener(app, error, monkeypatch):
    from kestal.events import EventType

    def alert(payload):
        raise error()

    app.on(EventType.JOB_DEAD, alert)
    return "error_text.note", "event listener failed: ", True


def in_workflow_tracker(app, error, monkeypatch):
    from kestal.workflows import WorkflowTracker

    tracker = WorkflowTracker(app)

    def handle(job_id, succeeded, error_text):
        raise error()

    tracker._handle = handle
    tracker._notify("a-job", False, "dead")
    return None, "workflow tracker failed on job a-job: ", True


@pytest.mark.parametrize("form", FORGED_EXCEPTIONS.values(), ids=list(FORGED_EXCEPTIONS))
@pytest.mark.parametrize("provoke", [in_middleware_hook, in_middleware_dispatch, in_completion_hook,
                                     in_async_submission, in_event_listener, in_workflow_tracker],
                         ids=["middleware hook", "middleware dispatch", "completion hook", "async submission",
                              "listener", "tracker"])
def test_a_raising_callbacks_record_escapes_the_names_of_its_class(app, kestal_log, monkeypatch, provoke, form):
    error, shown = form
    task, start, traceback_shown = provoke(app, error, monkeypatch)
    if task is not None:
        job = app.enqueue(task)
        with ThreadWorker(app):
            assert wait_for(lambda: status_of(app, job.id) in ("dead", "complete"))
            assert wait_for(lambda: any(r.getMessage().startswith(start) for r in kestal_log.records))
    assert wait_for(lambda: any(r.getMessage().startswith(start) for r in kestal_log.records))
    texts = [r.getMessage() for r in kestal_log.records if r.getMessage().startswith(start)]
    assert not [t for t in texts if CONTROLS & set(t) or "\n" in t], texts
    if traceback_shown:
        assert all("Traceback (most recent call last):\\n" in t and shown in t for t in texts), texts
    else:
        assert all(t.endswith(": " + shown) for t in texts), texts
