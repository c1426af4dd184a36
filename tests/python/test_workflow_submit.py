import json
import threading

import pytest

import kestal._kestal as k
from gil_support import run_while_write_locked
from workflow_support import (build, documents, metadata_member, payloads, refuse_jobs_when, rows, table_exists)

WORKFLOW_MIGRATIONS = ["0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
                       "0004_workflow_drop_fan_in_data"]


def _run(make_queue, run_id):
    got = rows(make_queue, "SELECT state, started_at, created_at, completed_at, error, params, parent_run_id, "
                           f"parent_node_name, definition_id, namespace FROM workflow_runs WHERE id = '{run_id}'")
    assert len(got) == 1
    keys = ["state", "started_at", "created_at", "completed_at", "error", "params", "parent_run_id",
            "parent_node_name", "definition_id", "namespace"]
    return dict(zip(keys, got[0]))


def _nodes(make_queue, run_id):
    got = rows(make_queue, "SELECT node_name, status, job_id, result_hash, completed_at FROM workflow_nodes "
                           f"WHERE run_id = '{run_id}'")
    return {name: {"status": s, "job_id": j, "result_hash": h, "completed_at": c} for name, s, j, h, c in got}


def _count(make_queue, table):
    return rows(make_queue, f"SELECT count(*) FROM {table}")[0][0]


def _with(meta_json, name, **values):
    meta = json.loads(meta_json)
    meta[name] |= values
    return json.dumps(meta)


def _without(meta_json, *names):
    meta = json.loads(meta_json)
    for n in names:
        del meta[n]
    return json.dumps(meta)


# ---- scenarios that submit ----------------------------------------------------------------------------------------

# (steps, submit keyword arguments, {node: (status, has_job, result_hash)}, {step with a job: its predecessors' steps})
SUBMITTED = {
    "plain": ([("a", "t.a"), ("b", "t.b", ["a"]), ("c", "t.c", ["a", "b"])], {},
              {"a": ("pending", True, None), "b": ("pending", True, None), "c": ("pending", True, None)},
              {"a": [], "b": ["a"], "c": ["a", "b"]}),
    "cache_hit": ([("a", "t.a"), ("b", "t.b", ["a"])], {"cache_hit_nodes": {"a": "h-1"}},
                  {"a": ("cache_hit", False, "h-1"), "b": ("pending", True, None)}, {"b": []}),
    "deferred": ([("x", "t.x"), ("y", "t.y", ["x"]), ("z", "t.z", ["y"])], {"deferred_node_names": ["x", "x"]},
                 {"x": ("pending", False, None), "y": ("pending", True, None), "z": ("pending", True, None)},
                 {"y": [], "z": ["y"]}),
    "cache_hit_wins_over_deferred": ([("a", "t.a"), ("b", "t.b", ["a"])],
                                     {"cache_hit_nodes": {"a": "h"}, "deferred_node_names": ["a"]},
                                     {"a": ("cache_hit", False, "h"), "b": ("pending", True, None)}, {"b": []}),
    "no_steps": ([], {}, {}, {}),
}


@pytest.mark.parametrize("scenario", list(SUBMITTED))
def test_submission_writes_run_nodes_and_jobs(make_queue, scenario):
    steps, kwargs, expected_nodes, expected_jobs = SUBMITTED[scenario]
    q = make_queue()
    dag, meta = documents(*steps)
    # Cache-hit and deferred steps need neither metadata nor a payload.
    not_run = [n for n, (_, has_job, _) in expected_nodes.items() if not has_job]
    handle = q.submit_workflow("wf-" + scenario, 1, dag, _without(meta, *not_run),
                               payloads(*expected_jobs), **kwargs)

    run = _run(make_queue, handle.run_id)
    assert run["state"] == "running"
    assert run["started_at"] == run["created_at"] and run["completed_at"] is None and run["error"] is None
    assert run["definition_id"] == handle.definition_id

    nodes = _nodes(make_queue, handle.run_id)
    assert {n: (v["status"], v["job_id"] is not None, v["result_hash"]) for n, v in nodes.items()} == expected_nodes
    for name, v in nodes.items():
        # A cache hit finished at the run's own time stamp; nothing else has finished.
        assert v["completed_at"] == (run["started_at"] if v["status"] == "cache_hit" else None)

    job_of = {n: v["job_id"] for n, v in nodes.items() if v["job_id"]}
    assert set(job_of) == set(expected_jobs)
    for name, preds in expected_jobs.items():
        job = q.get_job(job_of[name])
        assert (job.task_name, job.status, job.payload_bytes) == ("t." + name, "pending", f"payload-{name}".encode())
        assert job.metadata == f'{{"workflow_node_name":"{name}","workflow_run_id":"{handle.run_id}"}}'
        assert job.scheduled_at == run["started_at"]
        assert sorted(q.get_dependencies(job.id)) == sorted(job_of[p] for p in preds)


def test_job_values_come_from_the_step_else_from_the_queue(make_queue):
    q = make_queue(default_priority=7, default_retry=5, namespace="tenant-a")
    dag, meta = documents(("plain", "t.plain"),
                          ("tuned", "t.tuned", None, {"queue": "io", "max_retries": 0, "timeout_ms": 1500,
                                                      "priority": -2}))
    handle = q.submit_workflow("values", 1, dag, meta, payloads("plain", "tuned"), queue_default="wq",
                               params_json='{"n": 1}', parent_run_id=None, parent_node_name=None)
    jobs = {n: q.get_job(v["job_id"]) for n, v in _nodes(make_queue, handle.run_id).items()}
    plain, tuned = jobs["plain"], jobs["tuned"]
    assert (plain.queue, plain.priority, plain.max_retries, plain.timeout_ms) == ("wq", 7, 5, 300000)
    assert (tuned.queue, tuned.priority, tuned.max_retries, tuned.timeout_ms) == ("io", -2, 0, 1500)
    assert plain.namespace == tuned.namespace == "tenant-a"
    run = _run(make_queue, handle.run_id)
    assert (run["params"], run["namespace"]) == ('{"n": 1}', "tenant-a")


def test_step_names_needing_json_escapes_reach_the_job_metadata(make_queue):
    q = make_queue()
    name = 'say "hi"\\\n'
    dag, meta = documents((name, "t.x"))
    handle = q.submit_workflow("escapes", 1, dag, meta, {name: b""})
    (job_id,) = rows(make_queue, f"SELECT job_id FROM workflow_nodes WHERE run_id = '{handle.run_id}'")[0]
    assert json.loads(q.get_job(job_id).metadata) == {"workflow_node_name": name,
                                                             "workflow_run_id": handle.run_id}


def test_sub_workflow_run_records_its_parent(make_queue):
    q = make_queue()
    dag, meta = documents(("a", "t.a"))
    parent = q.submit_workflow("parent", 1, dag, meta, payloads("a"))
    child = q.submit_workflow("child", 1, dag, meta, payloads("a"), parent_run_id=parent.run_id,
                              parent_node_name="a")
    run = _run(make_queue, child.run_id)
    assert (run["parent_run_id"], run["parent_node_name"]) == (parent.run_id, "a")
    # A parent the queue's namespace cannot see is refused before the run is written.
    other = make_queue(namespace="tenant-b")
    with pytest.raises(RuntimeError) as e:
        other.submit_workflow("child", 1, dag, meta, payloads("a"), parent_run_id=parent.run_id, parent_node_name="a")
    assert str(e.value) == f"parent workflow run not found: {parent.run_id}"
    assert _count(make_queue, "workflow_runs") == 2


# ---- definitions --------------------------------------------------------------------------------------------------


def test_identical_definition_is_reused_and_a_different_one_refused(make_queue):
    q = make_queue()
    dag, meta = documents(("a", "t.a", None, {"queue": "io"}), ("b", "t.b", ["a"]))
    first = q.submit_workflow("defs", 2, dag, meta, payloads("a", "b"))
    # Member order, unknown members and nulls do not make a step-metadata document different.
    reordered = json.dumps({"b": {"task_name": "t.b", "priority": None, "colour": "red"},
                            "a": {"queue": "io", "task_name": "t.a"}})
    second = q.submit_workflow("defs", 2, dag, reordered, payloads("a", "b"))
    assert second.definition_id == first.definition_id and second.run_id != first.run_id

    refused = [(dag.replace(b"{", b"{ ", 1), meta), (dag, _without(meta, "b")[:-1] + ',"b":{"task_name":"t.other"}}')]
    for other_dag, other_meta in refused:
        with pytest.raises(ValueError) as e:
            q.submit_workflow("defs", 2, other_dag, other_meta, payloads("a", "b"))
        assert str(e.value) == ("workflow 'defs' version 2 already exists with a different graph; submit under a "
                                "new version instead of reusing this one")
    assert _count(make_queue, "workflow_runs") == 2 and _count(make_queue, "workflow_definitions") == 1
    # A new version is a new definition.
    third = q.submit_workflow("defs", 3, dag.replace(b"{", b"{ ", 1), meta, payloads("a", "b"))
    assert third.definition_id != first.definition_id


def test_concurrent_first_submissions_of_one_definition_both_succeed(make_queue):
    q = make_queue()
    q.migrate()
    dag, meta = documents(("a", "t.a"))
    for attempt in range(8):
        name = f"race-{attempt}"
        barrier = threading.Barrier(6)
        handles, errors = [], []

        def submit():
            barrier.wait()
            try:
                handles.append(q.submit_workflow(name, 1, dag, meta, payloads("a")))
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                errors.append(e)

        threads = [threading.Thread(target=submit) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert len(handles) == 6 and len({h.definition_id for h in handles}) == 1
        assert rows(make_queue, f"SELECT count(*) FROM workflow_definitions WHERE name = '{name}'") == [(1,)]


# ---- refusals -----------------------------------------------------------------------------------------------------

_DAG, _META = documents(("a", "t.a"), ("b", "t.b", ["a"]))
_CYCLE = json.dumps({"nodes": [{"name": "a"}, {"name": "b"}],
                     "edges": [{"from": "a", "to": "b", "weight": 1.0}, {"from": "b", "to": "a", "weight": 1.0}]})
_UNKNOWN = json.dumps({"nodes": [{"name": "a"}], "edges": [{"from": "a", "to": "z", "weight": 1.0}]})

# (dag_bytes, step_metadata_json, node_payloads, exception, exact message or prefix ending in "…"[, more
# arguments of the submission])
REFUSED = {
    "missing_metadata": (_DAG, _without(_META, "b"), payloads("a", "b"), ValueError,
                         "step 'b' missing from step_metadata"),
    "missing_payload": (_DAG, _META, payloads("a"), ValueError, "step 'b' missing from node_payloads"),
    "cycle": (_CYCLE.encode(), _META, payloads("a", "b"), RuntimeError,
              "serialization error: failed to build DAG: Cycle detected: Edge b -> a would create a cycle: a -> b"),
    "unknown_endpoint": (_UNKNOWN.encode(), _META, payloads("a"), RuntimeError,
                         "serialization error: failed to build DAG: Node not found: z"),
    "not_utf8": (b'{"nodes": [{"name": "\xff"}], "edges": []}', _META, payloads("a"), RuntimeError,
                 "serialization error: workflow DAG is not valid UTF-8: …"),
    "not_a_graph": (b'{"nodes": 5}', _META, payloads("a"), RuntimeError,
                    "serialization error: failed to deserialize workflow DAG: …"),
    "bad_metadata": (_DAG, '{"a": ', payloads("a", "b"), ValueError, "invalid step_metadata: invalid JSON: …"),
    # The step metadata is read before the DAG document.
    "bad_metadata_and_dag": (b"\xff", "[]", payloads("a"), ValueError, "invalid step_metadata: invalid JSON: …"),
    # A queue no worker serves, wherever a step's jobs would take it from, and
    # a time limit every attempt would overrun at once, as enqueue refuses them.
    "empty_queue_default": (_DAG, _META, payloads("a", "b"), ValueError, "queue must not be empty",
                            {"queue_default": ""}),
    "empty_step_queue": (_DAG, _with(_META, "b", queue=""), payloads("a", "b"), ValueError,
                         "queue must not be empty"),
    "empty_deferred_step_queue": (_DAG, _with(_META, "b", queue=""), payloads("a"), ValueError,
                                  "queue must not be empty", {"deferred_node_names": ["b"]}),
    "negative_step_timeout": (_DAG, _with(_META, "a", timeout_ms=-1), payloads("a", "b"), ValueError,
                              "timeout_ms must be non-negative"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_submission_writes_nothing(make_queue, case):
    dag, meta, node_payloads, exc, message, *more = REFUSED[case]
    q = make_queue()
    with pytest.raises(exc) as e:
        q.submit_workflow("refused", 1, dag, meta, node_payloads, **(more[0] if more else {}))
    if message.endswith("…"):
        assert str(e.value).startswith(message[:-1]) and len(str(e.value)) > len(message)
    else:
        assert str(e.value) == message
    for table in ("workflow_definitions", "workflow_runs", "workflow_nodes", "jobs"):
        assert _count(make_queue, table) == 0


@pytest.mark.parametrize("kwargs,exc,argument", [
    ({"name": None}, TypeError, "name"),
    ({"version": "1"}, TypeError, "version"),
    ({"version": 2**31}, OverflowError, "version"),
    ({"dag_bytes": "text"}, TypeError, "dag_bytes"),
    ({"step_metadata_json": b"{}"}, TypeError, "step_metadata_json"),
    ({"node_payloads": [("a", b"")]}, TypeError, "node_payloads"),
    ({"node_payloads": {"a": "text"}}, TypeError, "node_payloads"),
    ({"node_payloads": {1: b""}}, TypeError, "node_payloads"),
    ({"queue_default": None}, TypeError, "queue_default"),
    ({"deferred_node_names": "a"}, TypeError, "deferred_node_names"),
    ({"cache_hit_nodes": {"a": 1}}, TypeError, "cache_hit_nodes"),
    ({"parent_run_id": 5}, TypeError, "parent_run_id"),
])
def test_arguments_that_do_not_convert_are_refused_before_the_store_opens(make_queue, kwargs, exc, argument):
    q = make_queue()
    dag, meta = documents(("a", "t.a"))
    call = {"name": "typed", "version": 1, "dag_bytes": dag, "step_metadata_json": meta,
            "node_payloads": payloads("a")} | kwargs
    with pytest.raises(exc) as e:
        q.submit_workflow(**call)
    assert f"while processing '{argument}'" in getattr(e.value, "__notes__", [])
    assert not table_exists(make_queue, "workflow_runs")


def test_bytes_arguments_accept_bytearray_and_int_sequences(make_queue):
    q = make_queue()
    dag, meta = documents(("a", "t.a"), ("b", "t.b"))
    handle = q.submit_workflow("bytes", 1, bytearray(dag), meta, {"a": bytearray(b"xy"), "b": [1, 2, 255]})
    jobs = {n: q.get_job(v["job_id"]) for n, v in _nodes(make_queue, handle.run_id).items()}
    assert (jobs["a"].payload_bytes, jobs["b"].payload_bytes) == (b"xy", b"\x01\x02\xff")


def test_missing_arguments_are_a_type_error(make_queue):
    q = make_queue()
    with pytest.raises(TypeError, match="node_payloads"):
        q.submit_workflow("x", 1, b"{}", "{}")


# ---- failures part way --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("k_th", [1, 2, 3])
def test_failure_at_the_kth_job_fails_the_run_and_cancels_what_was_enqueued(make_queue, k_th):
    q = make_queue()
    q.migrate()
    order = ["a", "b", "c"]
    tasks = {n: ("boom" if i + 1 == k_th else "t." + n) for i, n in enumerate(order)}
    refuse_jobs_when(make_queue, "refuse_boom", "NEW.task_name = 'boom'", "boom refused")
    dag, meta = documents(("a", tasks["a"]), ("b", tasks["b"], ["a"]), ("c", tasks["c"], ["a"]))

    with pytest.raises(RuntimeError) as e:
        q.submit_workflow("partial", 1, dag, meta, payloads(*order))
    assert str(e.value).startswith("storage error: ") and "boom refused" in str(e.value)

    (run_id,) = [r[0] for r in rows(make_queue, "SELECT id FROM workflow_runs")]
    run = _run(make_queue, run_id)
    assert run["state"] == "failed" and run["error"] == str(e.value) and run["completed_at"] is not None
    nodes = _nodes(make_queue, run_id)
    assert sorted(nodes) == order
    enqueued = [n for n in order[: k_th - 1]]
    assert [n for n in order if nodes[n]["job_id"]] == enqueued
    # Nothing of the failed run is left to run.
    for n in enqueued:
        assert q.get_job(nodes[n]["job_id"]).status == "cancelled"
    assert rows(make_queue, "SELECT count(*) FROM jobs WHERE status = 0") == [(0,)]


def test_nodes_exist_and_the_run_is_running_before_any_job_is_enqueued(make_queue):
    q = make_queue()
    q.migrate()
    run_id, node_name = metadata_member(make_queue, "workflow_run_id"), metadata_member(make_queue, "workflow_node_name")
    refuse_jobs_when(
        make_queue, "node_first",
        f"NEW.metadata IS NOT NULL AND (NOT EXISTS (SELECT 1 FROM workflow_nodes WHERE run_id = {run_id} AND "
        f"node_name = {node_name}) OR NOT EXISTS (SELECT 1 FROM workflow_runs WHERE id = {run_id} AND "
        "state = 'running'))",
        "job before its node")
    # The trigger bites: a job that claims a node nobody wrote is refused.
    with pytest.raises(RuntimeError, match="job before its node"):
        q.enqueue("t.stray", b"", metadata='{"workflow_node_name":"n","workflow_run_id":"r"}')

    dag, meta = documents(("a", "t.a"), ("b", "t.b", ["a"]), ("c", "t.c", ["b"]), ("d", "t.d", ["a", "c"]))
    handle = q.submit_workflow("ordered", 1, dag, meta, payloads("b", "c", "d"), cache_hit_nodes={"a": "h"})
    nodes = _nodes(make_queue, handle.run_id)
    assert all(nodes[n]["job_id"] for n in "bcd") and nodes["a"]["status"] == "cache_hit"


# ---- the store slot -----------------------------------------------------------------------------------------------


def test_store_opens_on_first_use_and_is_kept(make_queue):
    q = make_queue()
    assert not table_exists(make_queue, "workflow_runs")
    dag, meta = documents(("a", "t.a"))
    q.submit_workflow("lazy", 1, dag, meta, payloads("a"))
    assert table_exists(make_queue, "workflow_runs")
    assert [r[0] for r in rows(make_queue, "SELECT version FROM workflow_schema_migrations ORDER BY version")] == \
        WORKFLOW_MIGRATIONS
    # The kept store runs no migration step again: the dropped bookkeeping stays dropped.
    make_queue.sql("DROP TABLE workflow_schema_migrations")
    q.submit_workflow("lazy", 1, dag, meta, payloads("a"))
    assert not table_exists(make_queue, "workflow_schema_migrations")
    # migrate() runs the workflow migrations whatever the slot holds.
    assert q.migrate()["workflow_applied"] == WORKFLOW_MIGRATIONS
    assert q.migrate()["workflow_applied"] == []


def test_concurrent_first_calls_open_the_store_once(make_queue):
    dag, meta = documents(("a", "t.a"))
    for attempt in range(4):
        q = make_queue(namespace=f"first-open-{attempt}")
        barrier = threading.Barrier(6)
        errors = []

        def submit():
            barrier.wait()
            try:
                q.submit_workflow("first-open", 1, dag, meta, payloads("a"))
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                errors.append(e)

        threads = [threading.Thread(target=submit) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert rows(make_queue, f"SELECT count(*) FROM workflow_runs WHERE namespace = 'first-open-{attempt}'") == \
            [(6,)]
        make_queue.sql("DELETE FROM workflow_schema_migrations")


def test_failed_open_leaves_the_slot_empty_and_the_next_call_retries(make_queue):
    q = make_queue()
    # A leftover view in the place of a workflow table: the first migration cannot index it.
    make_queue.sql("CREATE VIEW workflow_runs AS SELECT 1 AS x")
    dag, meta = documents(("a", "t.a"))
    with pytest.raises(RuntimeError) as e:
        q.submit_workflow("retry-open", 1, dag, meta, payloads("a"))
    assert str(e.value).startswith("storage error: ")
    assert not table_exists(make_queue, "workflow_definitions")
    make_queue.sql("DROP VIEW workflow_runs")
    handle = q.submit_workflow("retry-open", 1, dag, meta, payloads("a"))
    assert _run(make_queue, handle.run_id)["state"] == "running"


def test_without_auto_migrate_the_tables_come_from_migrate(make_queue):
    make_queue()  # the core schema
    q = make_queue(auto_migrate=False)
    dag, meta = documents(("a", "t.a"))
    with pytest.raises(RuntimeError) as e:
        q.submit_workflow("manual", 1, dag, meta, payloads("a"))
    assert str(e.value).startswith("storage error: ")
    assert not table_exists(make_queue, "workflow_runs")
    report = q.migrate()
    assert report["applied"] == [] and report["workflow_applied"] == WORKFLOW_MIGRATIONS
    handle = q.submit_workflow("manual", 1, dag, meta, payloads("a"))
    assert _run(make_queue, handle.run_id)["state"] == "running"
    assert q.migrate()["workflow_applied"] == []


def test_redis_queue_keeps_its_workflows_in_redis(redis_url):
    q = k.PyQueue(backend="redis", db_url=redis_url)
    dag, meta = documents(("a", "t.a"))
    handle = q.submit_workflow("redis", 1, dag, meta, payloads("a"))
    status = q.get_workflow_run_status(handle.run_id)
    assert status.state == "running" and set(status.node_statuses()) == {"a"}
    assert q.migrate()["workflow_applied"] == []


def test_other_threads_run_while_a_submission_waits_on_storage(tmp_path):
    """A submission blocked on SQLite's write lock lets the other Python
    threads run: this thread releases the lock, and the submission completes."""
    db = str(tmp_path / "kestal.db")
    q = k.PyQueue(db_path=db)
    q.migrate()
    dag, meta = documents(("a", "t.a"))
    handle = run_while_write_locked(db, lambda: q.submit_workflow("gil", 1, dag, meta, payloads("a")))
    assert len(handle.run_id) == 36
