"""Workflows end to end: the tracker in real workers moves runs through
their steps, fan-outs, gates, compensation and cancellation."""

import pathlib
import queue
import signal

import pytest

from kestal.app import Queue
from kestal.events import EventType
from kestal.workflows import Workflow, WorkflowTracker
from worker_support import (WAIT, ThreadWorker, prefork_child_env, rows, spawn_worker, status_of, target_of,
                            wait_for)
from workflow_flows import install, register_tasks

HERE = pathlib.Path(__file__).parent
pytestmark = pytest.mark.on_redis


@pytest.fixture
def app(make_queue):
    return Queue(native=make_queue(workers=4))


def state_of(app, run_id):
    return app.native.get_workflow_run_status(run_id).state


def statuses(app, run_id):
    return {n: e["status"] for n, e in app.native.get_workflow_run_status(run_id).node_statuses().items()}


def result_of(app, run_id, node):
    _, nodes = app.native.get_workflow_run_detail(run_id)
    return app.result(next(n.job_id for n in nodes if n.node_name == node))


def wait_state(app, run_id, *states):
    assert wait_for(lambda: state_of(app, run_id) in states), (state_of(app, run_id), statuses(app, run_id))


# (workflow, final run state, final node statuses, {node: its job's result})
SCENARIOS = {
    "diamond": ("diamond", "completed", dict.fromkeys("abcd", "completed"), {"d": "d"}),
    "fail_fast": ("failing", "failed", {"a": "completed", "b": "failed", "c": "skipped", "d": "skipped"}, {}),
    "fan_out_and_in": ("fan", "completed", {"items": "completed", "double": "completed", "total": "completed"},
                       {"total": 2 * sum(range(25))}),
    # A fan-out after a fan-out runs once per child of the first.
    "fan_out_twice": ("fan twice", "completed", dict.fromkeys(("items", "double", "again", "total"), "completed"),
                      {"total": 4 * sum(range(25)), "again[24]": 4 * 24}),
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_workflows_run_to_their_end_under_a_worker(app, scenario):
    name, final, expected, results = SCENARIOS[scenario]
    tracker = install(app, fan_size=25)
    with ThreadWorker(app):
        run_id = tracker.submit(name)
        wait_state(app, run_id, final)
    got = statuses(app, run_id)
    assert {n: got[n] for n in expected} == expected
    for node, value in results.items():
        assert result_of(app, run_id, node) == value
    run = app.native.get_workflow_run_status(run_id)
    assert run.completed_at is not None
    if final == "failed":
        assert run.error == "b broke" or "b broke" in (run.error or "")


def _gated_fan_out(wf):
    wf.step("a", "wf.items", args=(3,))
    wf.gate("g", after="a")
    wf.fan_out("f", "wf.double", after="g")


@pytest.mark.parametrize("build, error", [
    (lambda wf: wf.step("a", "wf.step").step("a", "wf.step"), (ValueError, "step 'a' is already defined")),
    (lambda wf: wf.step("a[0]", "wf.step"), (ValueError, "may not contain '\\['")),
    (lambda wf: wf.step("a", "wf.step", after="b"), (ValueError, "runs after unknown step 'b'")),
    (lambda wf: wf.step("a", "wf.items").step("b", "wf.items").fan_out("f", "wf.double", after=["a", "b"]),
     (ValueError, "needs exactly one predecessor")),
    # A gate has no result to fan out over.
    (_gated_fan_out, (ValueError, "fan-out step 'f' runs after gate 'g'")),
    (lambda wf: wf.step("a", "wf.step", timeout=45), (TypeError, "unknown option\\(s\\) timeout")),
], ids=["twice", "bracket", "unknown-predecessor", "two-predecessors", "fan-out-after-gate", "unknown-option"])
def test_a_workflow_refuses_a_graph_it_cannot_run(build, error):
    wf = Workflow("bad")
    with pytest.raises(error[0], match=error[1]):
        build(wf)


@pytest.mark.parametrize("approved", [True, False])
def test_a_gate_holds_the_run_until_it_is_decided(app, approved):
    tracker = install(app)
    with ThreadWorker(app):
        run_id = tracker.submit("gated")
        assert wait_for(lambda: statuses(app, run_id)["approval"] == "waiting_approval")
        assert statuses(app, run_id)["ship"] == "pending"
        assert state_of(app, run_id) == "running"
        tracker.approve(run_id, "approval", approved, None if approved else "not today")
        wait_state(app, run_id, "completed" if approved else "failed")
    got = statuses(app, run_id)
    if approved:
        assert got == {"prepare": "completed", "approval": "completed", "ship": "completed"}
    else:
        assert got == {"prepare": "completed", "approval": "failed", "ship": "skipped"}
        _, nodes = app.native.get_workflow_run_detail(run_id)
        assert next(n.error for n in nodes if n.node_name == "approval") == "not today"


def test_completed_steps_are_compensated_after_a_failure(app):
    tracker = install(app)
    with ThreadWorker(app):
        run_id = tracker.submit("saga")
        wait_state(app, run_id, "compensated", "compensation_failed")
    assert state_of(app, run_id) == "compensated"
    _, nodes = app.native.get_workflow_run_detail(run_id)
    by_name = {n.node_name: n for n in nodes}
    for name in ("reserve", "charge"):
        node = by_name[name]
        assert node.status == "compensated"
        assert node.compensation_job_id and node.compensation_completed_at is not None
        assert app.result(node.compensation_job_id) == f"undone {name}"
    assert (by_name["ship"].status, by_name["ship"].compensation_job_id) == ("failed", None)


@pytest.mark.parametrize("name,final", [("fan", "completed"), ("saga", "compensated")])
def test_every_job_of_a_run_goes_to_the_queue_of_its_task(app, name, final):
    """The worker serves only the queue the tasks are registered with, so a
    job left on "default" (a fan-out child, the fan-in, a compensation)
    would never run."""
    tracker = install(app, fan_size=5, queue="wf-own")
    with ThreadWorker(app):
        run_id = tracker.submit(name)
        wait_state(app, run_id, final)
    _, nodes = app.native.get_workflow_run_detail(run_id)
    job_ids = [i for n in nodes for i in (n.job_id, n.compensation_job_id) if i]
    assert len(job_ids) >= 3
    assert {app.native.get_job(i).queue for i in job_ids} == {"wf-own"}


def test_cancelling_a_run_cancels_its_sub_workflow(app):
    tracker = install(app)
    with ThreadWorker(app):
        parent = tracker.submit("gated")
        assert wait_for(lambda: statuses(app, parent)["approval"] == "waiting_approval")
        child = tracker.submit("sub", parent_run_id=parent, parent_node_name="approval")
        assert wait_for(lambda: statuses(app, child)["hold"] == "waiting_approval")
        app.native.cancel_workflow_run(parent)
        assert state_of(app, parent) == "cancelled" and state_of(app, child) == "cancelled"
        assert statuses(app, parent)["ship"] == "skipped"
        # A decision arriving afterwards is recorded but does not revive the runs.
        tracker.approve(child, "hold", True)
        tracker.approve(parent, "approval", True)
    assert state_of(app, parent) == "cancelled" and state_of(app, child) == "cancelled"
    assert statuses(app, parent)["approval"] == "completed"
    assert [r.id for r in app.native.get_child_workflow_runs(parent)] == [child]


@pytest.mark.parametrize("name,final,node,value", [("fan", "completed", "total", 2 * sum(range(5))),
                                                    ("saga", "compensated", "charge", "charge")])
def test_runs_move_on_when_their_steps_run_in_prefork_children(make_queue, monkeypatch, name, final, node, value):
    """The tasks run in child processes, where no tracker hears of them: the
    worker tells its tracker of each completion once the result is stored."""
    prefork_child_env(monkeypatch)
    app = Queue(native=make_queue(workers=2))
    tracker = install(app, fan_size=5)
    with ThreadWorker(app, pool="prefork", app_path="workflow_prefork_app:app"):
        run_id = tracker.submit(name)
        # A saga's run is "failed" for a moment before its compensation
        # starts, so only the expected end is waited for; any other end shows
        # in the wait's message.
        wait_state(app, run_id, final)
    assert state_of(app, run_id) == final, statuses(app, run_id)
    assert result_of(app, run_id, node) == value


def test_a_run_moves_on_through_tasks_registered_after_its_tracker(app):
    tracker = WorkflowTracker(app)
    register_tasks(app)
    wf = Workflow("late")
    wf.step("items", "wf.items", args=(3,))
    wf.fan_out("double", "wf.double", after="items")
    wf.step("total", "wf.total", after="double")
    tracker.register(wf)
    with ThreadWorker(app):
        run_id = tracker.submit("late")
        wait_state(app, run_id, "completed", "failed")
    assert state_of(app, run_id) == "completed", statuses(app, run_id)
    assert result_of(app, run_id, "total") == 2 * sum(range(3))


def test_the_worker_tells_of_completed_jobs_once_their_results_are_stored(app, kestal_log):
    """What the tracker waits on: each completed job once, read back as
    complete with its result from inside the call; failures are not told, and
    a hook that raises is logged and does not stop the worker."""
    seen, calls = [], []

    def told(job_ids):
        calls.append(job_ids)
        for job_id in job_ids:
            seen.append((job_id, app.native.get_job(job_id).status, app.result(job_id)))
        if len(calls) == 1:
            raise ValueError("hook trouble")

    app._on_jobs_completed = told
    register_tasks(app)
    jobs = [app.enqueue("wf.double", (i,)) for i in range(6)]
    failed = app.enqueue("wf.boom", ("x",))
    with ThreadWorker(app):
        assert wait_for(lambda: len(seen) >= len(jobs) and app.native.get_job(failed.id).status == "dead")
    assert sorted(seen) == sorted((j.id, "complete", 2 * i) for i, j in enumerate(jobs))
    assert any("completion hook error: ValueError: hook trouble" in r.getMessage() for r in kestal_log.records)


def test_the_worker_tells_of_outcomes_in_the_order_they_were_stored(app):
    """A job and its dependent, both stored while the worker's main thread is
    held (here by the completion hook), are told in that order: the first's
    completion before the dependent's death. Told the other way round, a
    tracker skipped a saga's completed step and never compensated it."""
    register_tasks(app)
    told, later = [], {}

    def completed(job_ids):
        told.extend(("completed", job_id) for job_id in job_ids)
        if not later:
            later["first"] = app.enqueue("wf.step", ("first",)).id
            later["second"] = app.enqueue("wf.boom", ("second",), depends_on=[later["first"]]).id
            wait_for(lambda: status_of(app, later["second"]) == "dead")

    app._on_jobs_completed = completed
    app.on(EventType.JOB_DEAD, lambda p: told.append(("dead", p["job_id"])))
    start = app.enqueue("wf.step", ("start",)).id
    with ThreadWorker(app):
        assert wait_for(lambda: ("dead", later.get("second")) in told), told
    assert told == [("completed", start), ("completed", later["first"]), ("dead", later["second"])]


def test_a_thousand_children_fan_in_once_across_two_workers(make_queue):
    n = 1000
    app = Queue(native=make_queue())
    tracker = install(app, fan_size=n)
    run_id = tracker.submit("fan")
    workers = [spawn_worker(HERE / "workflow_worker.py", make_queue.backend, target_of(make_queue), f"w{i}", n)
               for i in range(2)]
    try:
        assert wait_for(lambda: state_of(app, run_id) in ("completed", "failed"), timeout=240, step=0.2), \
            statuses(app, run_id).get("double")
    finally:
        for p in workers:
            p.send_signal(signal.SIGTERM)
        for p in workers:
            out, err = p.communicate(timeout=WAIT)
            assert p.returncode == 0, err
    assert state_of(app, run_id) == "completed"
    assert result_of(app, run_id, "total") == 2 * sum(range(n))
    children = [s for name, s in statuses(app, run_id).items() if name.startswith("double[")]
    assert len(children) == n and set(children) == {"completed"}
    # The fan-in step got exactly one job.
    if make_queue.backend == "redis":
        return
    total_jobs = sum(int(rows(make_queue, f"SELECT count(*) FROM {t} WHERE task_name = 'wf.total'")[0][0])
                     for t in ("jobs", "archived_jobs"))
    assert total_jobs == 1



def test_an_outcome_told_as_the_tracker_thread_goes_idle_is_still_handled(app, monkeypatch):
    """The tracker's thread ends after an idle wait. An outcome told in the
    moment between that wait running out and the thread ending is handled
    (by this thread or the next), never left in the inbox."""
    tracker = WorkflowTracker(app)
    handled = []
    monkeypatch.setattr(tracker, "_handle", lambda job_id, *_: handled.append(job_id))
    monkeypatch.setattr(tracker, "_idle_s", 0.05)
    late = ["told-late"]

    class Inbox(queue.Queue):
        def get(self, block=True, timeout=None):
            try:
                return super().get(block, timeout)
            except queue.Empty:
                if late:  # told just as the wait ran out
                    tracker._notify(late.pop(), True, None)
                raise

    monkeypatch.setattr(tracker, "_inbox", Inbox())
    tracker._notify("first", True, None)
    assert wait_for(lambda: handled == ["first", "told-late"]), handled


# Metadata that is no JSON object a workflow wrote, as code other than
# kestal.app.Queue may store it for a job (kestal.app.Queue refuses it).
FOREIGN_METADATA = {
    "not JSON": "{not json",
    "an array": "[1, 2]",
    "a number": "42",
    "a string": '"text"',
    "NaN inside": '{"a": NaN}',
    "nested 5,000 deep": '{"a":' * 5000 + "1" + "}" * 5000,
    "an integer of 5,000 digits": '{"n": 1' + "0" * 5000 + "}",
    "an object naming no run": '{"workflow_node_name": "n"}',
}


def test_the_tracker_passes_over_jobs_whose_metadata_no_workflow_wrote(app, caplog, monkeypatch):
    """Each such job, completed or dead, is told to the tracker, which
    leaves it be: no record of a failure, no traceback."""
    tracker = WorkflowTracker(app)
    handled = []
    handle = tracker._handle

    def recording(job_id, *outcome):
        try:
            handle(job_id, *outcome)
        finally:
            handled.append(job_id)

    monkeypatch.setattr(tracker, "_handle", recording)
    app.task(name="foreign.succeeds", max_retries=0)(lambda: None)

    @app.task(name="foreign.fails", max_retries=0)
    def fails():
        raise ValueError("no")

    jobs = {(task, case): app.native.enqueue(task, b"", metadata=text).id
            for case, text in FOREIGN_METADATA.items() for task in ("foreign.succeeds", "foreign.fails")}
    with ThreadWorker(app):
        assert wait_for(lambda: set(handled) >= set(jobs.values())), set(jobs.values()) - set(handled)
    statuses = {key: app.native.get_job(job_id).status for key, job_id in jobs.items()}
    assert statuses == {(task, case): "complete" if task == "foreign.succeeds" else "dead" for task, case in jobs}
    failed = [r.getMessage() for r in caplog.records if r.name == "kestal.workflows"]
    assert failed == [], failed
