"""The tasks and workflows of the end-to-end workflow tests, shared by the
test process and the worker processes it starts."""

import time

from kestal.workflows import Workflow, WorkflowTracker


def register_tasks(app, queue="default"):
    """The tasks every workflow below runs, registered on `app` (on `queue`)."""

    @app.task(name="wf.step", queue=queue)
    def step(label):
        return label

    @app.task(name="wf.boom", max_retries=0, queue=queue)
    def boom(label):
        raise RuntimeError(f"{label} broke")

    @app.task(name="wf.items", queue=queue)
    def items(n):
        return list(range(n))

    @app.task(name="wf.double", queue=queue)
    def double(x):
        return 2 * x

    @app.task(name="wf.total", queue=queue)
    def total(values):
        return sum(values)

    @app.task(name="wf.undo", queue=queue)
    def undo(value):
        return f"undone {value}"

    @app.task(name="wf.slow", queue=queue)
    def slow(label):
        time.sleep(0.5)
        return label


def install(app, fan_size=10, queue="default"):
    """Registers the tasks on `app` (on `queue`), then a tracker with the workflows."""
    register_tasks(app, queue)
    tracker = WorkflowTracker(app)

    diamond = Workflow("diamond")
    diamond.step("a", "wf.step", args=("a",))
    diamond.step("b", "wf.step", after="a", args=("b",))
    diamond.step("c", "wf.step", after="a", args=("c",))
    diamond.step("d", "wf.step", after=["b", "c"], args=("d",))
    tracker.register(diamond)

    failing = Workflow("failing")
    failing.step("a", "wf.step", args=("a",))
    failing.step("b", "wf.boom", after="a", args=("b",))
    failing.step("c", "wf.step", after="b", args=("c",))
    failing.step("d", "wf.step", after="c", args=("d",))
    tracker.register(failing)

    fan = Workflow("fan")
    fan.step("items", "wf.items", args=(fan_size,))
    fan.fan_out("double", "wf.double", after="items")
    fan.step("total", "wf.total", after="double")
    tracker.register(fan)

    fan_twice = Workflow("fan twice")
    fan_twice.step("items", "wf.items", args=(fan_size,))
    fan_twice.fan_out("double", "wf.double", after="items")
    fan_twice.fan_out("again", "wf.double", after="double")
    fan_twice.step("total", "wf.total", after="again")
    tracker.register(fan_twice)

    gated = Workflow("gated")
    gated.step("prepare", "wf.step", args=("prepare",))
    gated.gate("approval", after="prepare")
    gated.step("ship", "wf.step", after="approval", args=("ship",))
    tracker.register(gated)

    saga = Workflow("saga")
    saga.step("reserve", "wf.step", args=("reserve",), compensate="wf.undo")
    saga.step("charge", "wf.step", after="reserve", args=("charge",), compensate="wf.undo")
    saga.step("ship", "wf.boom", after="charge", args=("ship",))
    tracker.register(saga)

    sub = Workflow("sub")
    sub.step("wait", "wf.step", args=("wait",))
    sub.gate("hold", after="wait")
    tracker.register(sub)
    return tracker
