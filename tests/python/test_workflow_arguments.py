"""A run keeps the arguments it was submitted with: the steps whose jobs the
tracker makes later (after a gate, after a fan-out) get them from the run,
not from whatever Workflow the advancing tracker has registered by then
under the same name and version."""

import json

import pytest

from kestal.app import Queue
from kestal.workflows import Workflow, WorkflowTracker
from worker_support import ThreadWorker, wait_for
from workflow_flows import register_tasks

pytestmark = pytest.mark.on_redis


def order(item, plus):
    """a(item) -> gate g -> b(item); items(3) -> fan-out double -> total(plus=) -> label(item)."""
    wf = Workflow("order")
    wf.step("a", "wf.step", args=(item,))
    wf.gate("g", after="a")
    wf.step("b", "wf.step", after="g", args=(item,))
    wf.step("items", "wf.items", args=(3,))
    wf.fan_out("double", "wf.double", after="items")
    wf.step("total", "args.total", after="double", kwargs={"plus": plus})
    wf.step("label", "wf.step", after="total", args=(item,))
    return wf


def make_app(make_queue):
    app = Queue(native=make_queue(workers=4))
    register_tasks(app)

    @app.task(name="args.total")
    def total(values, plus=0):
        return sum(values) + plus

    return app


def statuses(app, run_id):
    return {n: e["status"] for n, e in app.native.get_workflow_run_status(run_id).node_statuses().items()}


def results(app, run_id):
    _, nodes = app.native.get_workflow_run_detail(run_id)
    return {n.node_name: app.result(n.job_id) for n in nodes if n.job_id and "[" not in n.node_name}


def store_params_the_old_way(make_queue, run_id):
    """Rewrites the run's params as runs were stored before they kept their
    arguments: the workflow's name and version only."""
    old = json.dumps({"workflow": "order", "version": 1})
    if make_queue.backend == "redis":
        key = f"kestal:wf:run:{run_id}"
        assert make_queue.redis("HEXISTS", key, "params") == "1"
        make_queue.redis("HSET", key, "params", old)
    else:
        make_queue.sql(f"UPDATE workflow_runs SET params = '{old}' WHERE id = '{run_id}'")


# (how the run is advanced, stored the old way, what the later steps get)
CASES = {
    # The submitting tracker registers the next order's Workflow before it approves.
    "same tracker, re-registered": ("same", False, "lamp", 6 + 100),
    # Another Queue on the same store, whose tracker registered other arguments, runs the worker.
    "second tracker": ("second", False, "lamp", 6 + 100),
    # A run stored without its arguments advances from the registry, as before.
    "stored the old way": ("same", True, "desk", 6 + 1),
}


@pytest.mark.parametrize("advanced_by, old_params, item, total", CASES.values(), ids=list(CASES))
def test_later_steps_run_with_the_arguments_the_run_was_submitted_with(make_queue, advanced_by, old_params, item,
                                                                       total):
    submitter = make_app(make_queue)
    tracker = WorkflowTracker(submitter)
    tracker.register(order("lamp", 100))
    run_id = tracker.submit("order")
    if old_params:
        store_params_the_old_way(make_queue, run_id)

    if advanced_by == "same":
        worker_app, worker_tracker = submitter, tracker
    else:
        worker_app = make_app(make_queue)
        worker_tracker = WorkflowTracker(worker_app)
    worker_tracker.register(order("desk", 1))  # the next order: same name, version and graph

    with ThreadWorker(worker_app):
        assert wait_for(lambda: statuses(worker_app, run_id)["g"] == "waiting_approval"), statuses(worker_app, run_id)
        worker_tracker.approve(run_id, "g")
        assert wait_for(lambda: worker_app.native.get_workflow_run_status(run_id).state != "running"), \
            statuses(worker_app, run_id)
    assert worker_app.native.get_workflow_run_status(run_id).state == "completed", statuses(worker_app, run_id)
    assert results(worker_app, run_id) == {"a": "lamp", "b": item, "items": [0, 1, 2], "total": total,
                                           "label": item}


def test_a_run_keeps_large_and_unusual_arguments_of_its_later_steps(make_queue):
    """The run's params hold them as text on every store: a megabyte, NUL
    bytes and text that is not ASCII come back as given."""
    app = make_app(make_queue)
    tracker = WorkflowTracker(app)
    big, odd = "x" * 1_000_000, "nul\x00 é \U0001f600"
    wf = Workflow("big")
    wf.gate("g")
    wf.step("b", "wf.step", after="g", args=(big,))
    wf.step("c", "wf.step", after="g", kwargs={"label": odd})
    tracker.register(wf)
    run_id = tracker.submit("big")
    with ThreadWorker(app):
        assert wait_for(lambda: statuses(app, run_id)["g"] == "waiting_approval"), statuses(app, run_id)
        tracker.approve(run_id, "g")
        assert wait_for(lambda: app.native.get_workflow_run_status(run_id).state != "running"), statuses(app, run_id)
    assert app.native.get_workflow_run_status(run_id).state == "completed", statuses(app, run_id)
    got = results(app, run_id)
    assert (len(got["b"]), got["b"] == big, got["c"]) == (len(big), True, odd)
