import inspect
import json
import types

import pytest

import kestal._kestal as k
from workflow_support import build, documents, payloads


def _state(b):
    return b.step_count(), b.step_names(), b.serialize()


def _dag(b):
    return json.loads(b.serialize()[0])


# ---- builder ------------------------------------------------------------------------------------------------------


def test_new_builder_is_empty():
    b = k.PyWorkflowBuilder()
    assert b.step_count() == 0 and b.step_names() == []
    dag_bytes, metadata = b.serialize()
    assert type(dag_bytes) is bytes and type(metadata) is str
    assert json.loads(dag_bytes) == {"nodes": [], "edges": []}
    assert metadata == "{}"


def test_steps_become_nodes_edges_and_metadata():
    b = build(("a", "t.a"), ("b", "t.b", ["a"]), ("c", "t.c", ["a", "b"]))
    assert b.step_count() == 3
    assert b.step_names() == ["a", "b", "c"]
    dag = _dag(b)
    assert [n["name"] for n in dag["nodes"]] == ["a", "b", "c"]
    assert all(n.get("payload") is None for n in dag["nodes"])
    assert [(e["from"], e["to"], e["weight"], e.get("label")) for e in dag["edges"]] == [
        ("a", "b", 1.0, None), ("a", "c", 1.0, None), ("b", "c", 1.0, None)]
    assert json.loads(b.serialize()[1]) == {"a": {"task_name": "t.a"}, "b": {"task_name": "t.b"},
                                            "c": {"task_name": "t.c"}}


def test_step_metadata_carries_every_given_argument_and_zero_is_present():
    b = k.PyWorkflowBuilder()
    b.add_step("full", "t.full", None, "io", 0, 1500, 0, "[1]", "{}", "items", "all", "x > 1")
    b.add_step(name="bare", task_name="t.bare", max_retries=None, priority=None)
    assert json.loads(b.serialize()[1]) == {
        "full": {"task_name": "t.full", "queue": "io", "args_template": "[1]", "kwargs_template": "{}",
                 "max_retries": 0, "timeout_ms": 1500, "priority": 0, "fan_out": "items", "fan_in": "all",
                 "condition": "x > 1"},
        "bare": {"task_name": "t.bare"},
    }


@pytest.mark.parametrize("name,after,exc,message", [
    ("a", None, ValueError, "add_node failed: Duplicate node: a"),
    ("c", ["x"], ValueError, "add_edge failed: Node not found: x"),
    ("c", ["a", "x"], ValueError, "add_edge failed: Node not found: x"),
    ("c", ["c"], ValueError, "add_edge failed: Cycle detected: Edge c -> c would create a cycle: c"),
    ("c", ["a", "c", "x"], ValueError, "add_edge failed: Cycle detected: Edge c -> c would create a cycle: c"),
    ("c", "a", TypeError, None),
    ("c", [1], TypeError, None),
    (None, None, TypeError, None),
])
def test_refused_step_leaves_the_builder_unchanged(name, after, exc, message):
    b = build(("a", "t.a"), ("b", "t.b", ["a"]))
    before = _state(b)
    with pytest.raises(exc) as e:
        b.add_step(name, "t.new", after)
    if message is not None:
        assert str(e.value) == message
    assert _state(b) == before
    # Nothing of the refused step stayed behind: the name can still be added.
    if name != "a" and name is not None:
        b.add_step(name, "t.new", ["a"])
        assert b.step_names() == ["a", "b", name]
        assert json.loads(b.serialize()[1])[name] == {"task_name": "t.new"}


@pytest.mark.parametrize("kwargs,exc,argument", [
    ({"max_retries": 2**31}, OverflowError, "max_retries"),
    ({"priority": -(2**31) - 1}, OverflowError, "priority"),
    ({"timeout_ms": 2**63}, OverflowError, "timeout_ms"),
    ({"timeout_ms": 1.5}, TypeError, "timeout_ms"),
    ({"queue": b"io"}, TypeError, "queue"),
    ({"condition": 3}, TypeError, "condition"),
])
def test_argument_conversion_failures_name_the_argument(kwargs, exc, argument):
    b = build(("a", "t.a"))
    before = _state(b)
    with pytest.raises(exc) as e:
        b.add_step("b", "t.b", **kwargs)
    assert f"while processing '{argument}'" in getattr(e.value, "__notes__", [])
    assert _state(b) == before


@pytest.mark.parametrize("kwargs,message", [
    # A queue no worker serves, and a time limit every attempt would overrun
    # at once, as enqueue refuses them.
    ({"queue": ""}, "queue must not be empty"),
    ({"timeout_ms": -1}, "timeout_ms must be non-negative"),
])
def test_a_value_no_job_may_have_is_refused_and_leaves_the_builder_unchanged(kwargs, message):
    b = build(("a", "t.a"))
    before = _state(b)
    with pytest.raises(ValueError) as e:
        b.add_step("b", "t.b", ["a"], **kwargs)
    assert str(e.value) == message
    assert _state(b) == before


def test_serialize_is_repeatable_and_the_builder_grows_afterwards():
    b = build(("a", "t.a"))
    first = b.serialize()
    assert b.serialize() == first
    b.add_step("b", "t.b", ["a"])
    assert b.serialize() != first and b.step_count() == 2


def test_serialized_documents_round_trip_through_submission(make_queue):
    q = make_queue()
    dag, meta = documents(("a", "t.a"), ("b", "t.b", ["a"], {"queue": "io", "priority": 4}))
    handle = q.submit_workflow("round-trip", 1, dag, meta, payloads("a", "b"))
    jobs = {j.task_name: j for j in q.list_jobs()}
    assert set(jobs) == {"t.a", "t.b"}
    assert (jobs["t.b"].queue, jobs["t.b"].priority) == ("io", 4)
    # The same documents again reuse the stored definition.
    again = q.submit_workflow("round-trip", 1, dag, meta, payloads("a", "b"))
    assert again.definition_id == handle.definition_id and again.run_id != handle.run_id


def test_builder_signatures_and_docs():
    assert str(inspect.signature(k.PyWorkflowBuilder)) == "()"
    assert k.PyWorkflowBuilder.__doc__.startswith("Builder for a workflow DAG.\n\n")
    assert str(inspect.signature(k.PyWorkflowBuilder.add_step)) == (
        "(self, /, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, priority=None, "
        "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)")
    assert k.PyWorkflowBuilder.step_count.__doc__ == "Return the number of steps added."
    assert k.PyWorkflowBuilder.step_names.__doc__ == "Return the names of steps in insertion order."
    with pytest.raises(TypeError):
        k.PyWorkflowBuilder(1)


# ---- value classes ------------------------------------------------------------------------------------------------

_ATTRIBUTES = {
    k.PyWorkflowHandle: ["run_id", "name", "definition_id"],
    k.PyWorkflowRunStatus: ["run_id", "state", "started_at", "completed_at", "error"],
    k.PyWorkflowRun: ["id", "definition_id", "state", "params", "started_at", "completed_at", "error",
                      "parent_run_id", "parent_node_name", "created_at"],
    k.PyWorkflowRunNode: ["node_name", "status", "job_id", "result_hash", "fan_out_count", "started_at",
                          "completed_at", "error", "compensation_job_id", "compensation_started_at",
                          "compensation_completed_at", "compensation_error"],
}


@pytest.mark.parametrize("cls", list(_ATTRIBUTES), ids=lambda c: c.__name__)
def test_value_classes_have_read_only_attributes_in_order_and_no_constructor(cls):
    declared = [n for n, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]
    assert declared == _ATTRIBUTES[cls]
    assert all(vars(cls)[n].__doc__ is None for n in declared)
    with pytest.raises(TypeError):
        cls()


def test_value_class_docs():
    assert k.PyWorkflowHandle.__doc__ == "Opaque handle returned from `PyQueue::submit_workflow`."
    assert k.PyWorkflowRunStatus.__doc__ == "Snapshot of a workflow run's state and per-node status."
    assert "/api/workflows/runs" in k.PyWorkflowRun.__doc__
    assert "compensation" in k.PyWorkflowRunNode.__doc__
    assert k.PyWorkflowRunStatus.node_statuses.__doc__ == (
        "Return per-node status as a dict keyed by node name.\n\n"
        "Each value is a dict with keys `status`, `job_id`, and `error`.")


def test_handle_attributes_and_repr(make_queue):
    q = make_queue()
    dag, meta = documents(("a", "t.a"))
    h = q.submit_workflow("it's", 3, dag, meta, payloads("a"))
    assert type(h) is k.PyWorkflowHandle
    assert h.name == "it's" and len(h.run_id) == 36 and len(h.definition_id) == 36
    # Values go between the quotes as they are; the definition id is not shown.
    assert repr(h) == f"PyWorkflowHandle(run_id='{h.run_id}', name='it's')"
    with pytest.raises(AttributeError):
        h.run_id = "x"
