"""A workflow that the store refuses for its values is refused before anything
is written: no definition, run, node or job is left behind, and the corrected
workflow, submitted through the tracker under the same name and version, is
accepted and runs to its end.

PostgreSQL text cannot hold a NUL byte. SQLite and Redis keep such text as
given, so there is nothing to refuse on them; the engine's own tests run every
refused value on every store, these run the tracker's road on PostgreSQL."""

import pytest

from kestal.app import Queue
from kestal.workflows import Workflow
from worker_support import ThreadWorker, wait_for
from workflow_flows import install
from workflow_support import rows

NUL_REFUSED = "config error: text for PostgreSQL cannot contain a NUL byte "
TABLES = ("workflow_definitions", "workflow_runs", "workflow_nodes", "jobs", "job_dependencies")


def _flow(first="a", task="wf.step", queue=None, fan="double", fan_task="wf.double"):
    """items, then a plain step and a fan-out after it, and the fan-in."""
    wf = Workflow("fixed")
    wf.step(first, "wf.items", args=(3,))
    wf.step("b", task, after=first, args=("b",), **({"queue": queue} if queue is not None else {}))
    wf.fan_out(fan, fan_task, after=first)
    wf.step("total", "wf.total", after=fan)
    return wf


# (what the refused workflow has in place of the corrected one's value, what the refusal names)
CASES = {
    "step name": ({"first": "a\x00"}, "(name of step 'a\\x00')"),
    "task name": ({"task": "wf.step\x00"}, "(task name of step 'b')"),
    "step queue": ({"queue": "io\x00"}, "(queue of step 'b')"),
    # A fan-out is deferred: its node is written now, its jobs later.
    "deferred step name": ({"fan": "\x00double"}, "(name of step '\\x00double')"),
    "deferred step task": ({"fan_task": "wf.double\x00"}, "(task name of step 'double')"),
}


@pytest.fixture
def app(make_queue):
    if make_queue.backend != "postgres":
        pytest.skip("SQLite keeps text with a NUL byte as given: nothing to refuse")
    return Queue(native=make_queue(workers=4))


def _written(make_queue):
    return {t: rows(make_queue, f"SELECT count(*) FROM {t}")[0][0] for t in TABLES}


@pytest.mark.parametrize("case", list(CASES))
def test_a_refused_workflow_leaves_nothing_and_its_correction_runs(app, make_queue, case):
    spoiled, named = CASES[case]
    tracker = install(app)
    app.native.migrate()  # the workflow tables, so that their rows can be counted
    tracker.register(_flow(**spoiled))
    before = _written(make_queue)
    with pytest.raises(RuntimeError) as e:
        tracker.submit("fixed")
    assert str(e.value) == NUL_REFUSED + named
    assert _written(make_queue) == before

    tracker.register(_flow())
    with ThreadWorker(app):
        run_id = tracker.submit("fixed")
        assert wait_for(lambda: app.native.get_workflow_run_status(run_id).state in ("completed", "failed"))
    run = app.native.get_workflow_run_status(run_id)
    assert run.state == "completed", run.node_statuses()
    _, nodes = app.native.get_workflow_run_detail(run_id)
    total = next(n for n in nodes if n.node_name == "total")
    assert app.result(total.job_id) == 2 * sum(range(3))
