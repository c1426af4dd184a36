"""The values a workflow step's jobs are stored with (queue, max_retries,
timeout_ms, priority): each one the step gives, else the one its task
declares, else the Queue's default, as the task's own jobs get them; for
every kind of step, whether the engine makes its job at submission or the
tracker makes it later."""

import pytest

from kestal.app import Queue
from kestal.workflows import Workflow, WorkflowTracker
from worker_support import ThreadWorker, app_queue, target_of, wait_for

pytestmark = pytest.mark.on_redis

# Unlike PyQueue's own defaults (3 retries, 300 s, priority 0).
QUEUE_DEFAULTS = {"default_retry": 1, "default_timeout": 20, "default_priority": 2}
ITEMS_QUEUE = "opts-items"  # the only queue the worker serves

# where the values come from -> (the task's declaration, None for a task
# known by name only; the step's options; (queue, max_retries, timeout_ms,
# priority) of every job the step makes)
SOURCES = {
    "step": ({"queue": "t-q", "max_retries": 5, "timeout": 45, "priority": 7},
             {"queue": "s-q", "max_retries": 0, "timeout_ms": 1500, "priority": 9}, ("s-q", 0, 1500, 9)),
    "task": ({"queue": "t-q", "max_retries": 0, "timeout": 45, "priority": 7}, {}, ("t-q", 0, 45000, 7)),
    "queue default": ({}, {}, ("default", 1, 20000, 2)),
    "task not registered": (None, {}, ("default", 1, 20000, 2)),
    # Each value on its own: the queue and a priority of 0 from the task, a
    # max_retries of 0 from the step, the timeout from the Queue.
    "each value apart": ({"queue": "t-q", "priority": 0}, {"max_retries": 0}, ("t-q", 0, 20000, 0)),
}

# The steps checked: made at submission (root), by a fan-out, after a
# fan-out, after a gate.
KINDS = ("root", "fan[0]", "joined", "gated")


def job_values(app, job_id):
    job = app.native.get_job(job_id)
    return job.queue, job.max_retries, job.timeout_ms, job.priority


def node_jobs(app, run_id):
    _, nodes = app.native.get_workflow_run_detail(run_id)
    return {n.node_name: n.job_id for n in nodes}


@pytest.mark.parametrize("source", list(SOURCES))
def test_every_kind_of_step_runs_with_the_values_of_its_step_task_or_queue(make_queue, source):
    declared, options, expected = SOURCES[source]
    app = app_queue(make_queue.backend, target_of(make_queue), **QUEUE_DEFAULTS)

    @app.task(name="opts.items", queue=ITEMS_QUEUE)
    def items():
        return [1]

    task = "opts.checked"
    if declared is not None:
        app.task(name=task, **declared)(lambda x=None: x)
    wf = Workflow("options")
    wf.step("items", items)
    wf.step("root", task, **options)
    wf.fan_out("fan", task, after="items", **options)
    wf.step("joined", task, after="fan", **options)
    wf.gate("gate")
    wf.step("gated", task, after="gate", **options)
    tracker = WorkflowTracker(app)
    tracker.register(wf)

    run_id = tracker.submit("options")
    tracker.approve(run_id, "gate")
    # The worker runs only `items`; the checked jobs wait on queues it does
    # not serve, and the fan-out child's completion is told to the tracker
    # as the worker would tell it.
    with ThreadWorker(app, queues=[ITEMS_QUEUE]):
        assert wait_for(lambda: node_jobs(app, run_id).get("fan[0]") is not None), node_jobs(app, run_id)
        app._on_jobs_completed([node_jobs(app, run_id)["fan[0]"]])
        assert wait_for(lambda: node_jobs(app, run_id).get("joined") is not None), node_jobs(app, run_id)
    jobs = node_jobs(app, run_id)
    assert {kind: job_values(app, jobs[kind]) for kind in KINDS} == dict.fromkeys(KINDS, expected)
    # The step's own task runs it, and `items` kept its own values.
    assert {app.native.get_job(jobs[kind]).task_name for kind in KINDS} == {task}
    assert job_values(app, jobs["items"]) == (ITEMS_QUEUE, 1, 20000, 2)


@pytest.mark.parametrize("built_with", [{}, QUEUE_DEFAULTS], ids=["its own defaults", "other defaults"])
def test_a_queue_on_a_given_pyqueue_gives_steps_the_defaults_it_was_told(make_queue, built_with):
    """The engine fills the defaults of the jobs it makes at submission; the
    tracker fills them for the jobs it makes later from what the Queue was
    told, so both agree."""
    app = Queue(native=make_queue(**built_with), **built_with)
    wf = Workflow("told")
    wf.step("root", "opts.unknown")
    wf.gate("gate")
    wf.step("gated", "opts.unknown", after="gate")
    tracker = WorkflowTracker(app)
    tracker.register(wf)
    run_id = tracker.submit("told")
    tracker.approve(run_id, "gate")
    jobs = node_jobs(app, run_id)
    expected = ("default", 1, 20000, 2) if built_with else ("default", 3, 300000, 0)
    assert (job_values(app, jobs["root"]), job_values(app, jobs["gated"])) == (expected, expected)


def test_a_step_refuses_options_it_does_not_take():
    # A step's timeout is timeout_ms; `timeout` (a task's, in seconds) would
    # otherwise be dropped without a word.
    wf = Workflow("typo")
    with pytest.raises(TypeError, match="unknown option\\(s\\) timeout;.*timeout_ms"):
        wf.step("a", "t.a", timeout=45)
    with pytest.raises(TypeError, match="unknown option\\(s\\) retries"):
        wf.fan_out("b", "t.b", after="a", retries=1)
    assert wf.steps == {}



def _checked_task(app, **options):
    app.task(name="opts.checked", **options)(lambda x=None: x)


def _flow(root=None, gated=None):
    """A step, a gate, and a step the tracker makes after it."""
    wf = Workflow("refused")
    wf.step("root", "opts.checked", **(root or {}))
    wf.gate("gate", after="root")
    wf.step("gated", "opts.checked", after="gate", **(gated or {}))
    return wf


# A value no job may have, wherever a step's jobs take it from: (what gives
# it, whether it is refused where it is declared or at submission, the text
# of the ValueError). A negative time limit would time every attempt out at
# once; an empty queue is none a worker serves.
REFUSED_VALUES = {
    "step queue empty": (lambda app: _flow(root={"queue": ""}), "declared",
                         "the queue of step 'root' must not be empty"),
    "task timeout negative": (lambda app: _checked_task(app, timeout=-5), "declared", "timeout must be non-negative"),
    "step timeout negative": (lambda app: _flow(root={"timeout_ms": -1}), "submitted",
                              "timeout_ms must be non-negative"),
    "deferred step timeout negative": (lambda app: _flow(gated={"timeout_ms": -1}), "submitted",
                                       "timeout_ms must be non-negative"),
}


@pytest.mark.parametrize("case", list(REFUSED_VALUES))
def test_a_value_no_job_may_have_is_refused_before_anything_is_stored(make_queue, case):
    give, refused, text = REFUSED_VALUES[case]
    app = app_queue(make_queue.backend, target_of(make_queue))
    if refused == "declared":
        with pytest.raises(ValueError, match=text):
            give(app)
        return
    _checked_task(app)
    tracker = WorkflowTracker(app)
    tracker.register(give(app))
    with pytest.raises(ValueError, match=text):
        tracker.submit("refused")
    assert app.native.list_workflow_runs() == []


# (queue, timeout_ms) of a later step's jobs that the engine refuses, as
# enqueue refuses them, and the text of its ValueError.
LATER_JOB_VALUES = {
    "negative time limit": (("default", -1), "timeout_ms must be non-negative"),
    "empty queue": (("", 0), "queue must not be empty"),
}


@pytest.mark.parametrize("case", list(LATER_JOB_VALUES))
@pytest.mark.parametrize("call", ["expand_fan_out", "create_deferred_job"])
def test_the_engine_refuses_a_value_no_later_job_may_have_before_the_node_is_claimed(make_queue, call, case):
    (queue, timeout_ms), text = LATER_JOB_VALUES[case]
    app = app_queue(make_queue.backend, target_of(make_queue))
    tracker = WorkflowTracker(app)
    tracker.register(_flow())
    run_id = tracker.submit("refused")
    jobs = len(app.native.list_jobs(limit=100))
    with pytest.raises(ValueError) as e:
        if call == "expand_fan_out":
            app.native.expand_fan_out(run_id, "gated", ["gated[0]"], [b""], "opts.checked", queue, 0, timeout_ms, 0)
        else:
            app.native.create_deferred_job(run_id, "gated", b"", "opts.checked", queue, 0, timeout_ms, 0)
    assert str(e.value) == text
    assert len(app.native.list_jobs(limit=100)) == jobs
    (gated,) = [n for n in app.native.get_workflow_run_detail(run_id)[1] if n.node_name == "gated"]
    assert (gated.status, gated.job_id, gated.fan_out_count) == ("pending", None, None)
