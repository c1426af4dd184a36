"""The workflow methods that move a run forward, called directly: node
results and finalisation, fan-out and fan-in, gates and deferred steps,
compensation records, cancellation and the run queries."""

import json
import threading

import pytest

from gil_support import run_while_write_locked
from workflow_support import documents, metadata_member, payloads, refuse_jobs_when, rows

pytestmark = pytest.mark.on_redis

DIAMOND = [("a", "t.a"), ("b", "t.b", ["a"]), ("c", "t.c", ["a"]), ("d", "t.d", ["b", "c"])]


def submit(q, steps=DIAMOND, name="wf", **kwargs):
    dag, meta = documents(*steps)
    names = [s[0] for s in steps]
    return q.submit_workflow(name, 1, dag, meta, payloads(*names), **kwargs).run_id


def nodes_of(q, run_id):
    _, nodes = q.get_workflow_run_detail(run_id)
    return {n.node_name: n for n in nodes}


def run_of(q, run_id):
    run, _ = q.get_workflow_run_detail(run_id)
    return run


def job_of(q, run_id, node):
    return nodes_of(q, run_id)[node].job_id


# ---- node results and finalisation -------------------------------------------------------------------------------

def test_diamond_completes_when_its_last_node_reports(make_queue):
    q = make_queue()
    run_id = submit(q)
    for node in ["a", "b", "c"]:
        assert q.mark_workflow_node_result(job_of(q, run_id, node), True, result_hash=f"h-{node}") == \
            (run_id, node, None)
    assert run_of(q, run_id).state == "running"
    assert q.mark_workflow_node_result(job_of(q, run_id, "d"), True) == (run_id, "d", "completed")
    run = run_of(q, run_id)
    assert (run.state, run.error) == ("completed", None)
    assert run.completed_at is not None
    nodes = nodes_of(q, run_id)
    assert {n: x.status for n, x in nodes.items()} == dict.fromkeys("abcd", "completed")
    assert nodes["a"].result_hash == "h-a"


# (error given, skip_cascade) -> (node error, run error, third element, statuses of b c d afterwards)
FAILURES = {
    "cascade_with_error": ("boom", False, "boom", "boom", "failed", ("skipped", "skipped", "skipped")),
    "cascade_without_error": (None, False, "failed", None, "failed", ("skipped", "skipped", "skipped")),
    "no_cascade": ("boom", True, "boom", None, None, ("pending", "pending", "pending")),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_a_failure_skips_the_rest_fail_fast(make_queue, case):
    error, skip, node_error, run_error, third, after = FAILURES[case]
    q = make_queue()
    run_id = submit(q)
    jobs = {n: job_of(q, run_id, n) for n in "abcd"}
    assert q.mark_workflow_node_result(jobs["a"], False, error, skip) == (run_id, "a", third)
    nodes = nodes_of(q, run_id)
    assert (nodes["a"].status, nodes["a"].error) == ("failed", node_error)
    assert tuple(nodes[n].status for n in "bcd") == after
    run = run_of(q, run_id)
    if third:
        assert (run.state, run.error) == ("failed", run_error)
        # The skipped steps' jobs never run.
        assert {q.get_job(jobs[n]).status for n in "bcd"} == {"cancelled"}
    else:
        assert run.state == "running"
        assert {q.get_job(jobs[n]).status for n in "bcd"} == {"pending"}


def test_the_cascade_skips_only_pending_nodes(make_queue):
    q = make_queue()
    run_id = submit(q, [("a", "t.a"), ("b", "t.b"), ("x", "t.x"), ("r", "t.r"), ("g", "t.g")],
                    deferred_node_names=["x", "g"])
    q.set_workflow_node_running(run_id, "r")
    q.set_workflow_node_waiting_approval(run_id, "g")
    job_b, job_r = job_of(q, run_id, "b"), job_of(q, run_id, "r")
    assert q.mark_workflow_node_result(job_of(q, run_id, "a"), False, "boom") == (run_id, "a", None)
    nodes = nodes_of(q, run_id)
    assert {n: x.status for n, x in nodes.items()} == {"a": "failed", "b": "skipped", "x": "skipped",
                                                       "r": "running", "g": "waiting_approval"}
    assert q.get_job(job_b).status == "cancelled"
    assert q.get_job(job_r).status == "pending"  # the running node's job is left alone
    assert run_of(q, run_id).state == "running"


@pytest.mark.sql_only
@pytest.mark.parametrize("ended", ["cancelled", "compensated", "completed", "failed", "completed_with_failures",
                                   "compensating", "compensation_failed"])
def test_a_late_result_never_overwrites_how_a_run_ended(make_queue, ended):
    q = make_queue()
    run_id = submit(q, [("a", "t.a"), ("b", "t.b")])
    q.mark_workflow_node_result(job_of(q, run_id, "a"), True)
    q.set_workflow_node_running(run_id, "b")
    if ended == "cancelled":
        q.cancel_workflow_run(run_id)
    else:
        q.set_workflow_run_compensation_failed(run_id, 5, "kept")
        if ended != "compensation_failed":
            make_queue_state(make_queue, run_id, ended)
    before = run_of(q, run_id)
    # The node still running reports: recorded, but the run keeps its end.
    assert q.mark_workflow_node_result(job_of(q, run_id, "b"), False, "late") == (run_id, "b", None)
    assert nodes_of(q, run_id)["b"].status == "failed"
    assert q.finalize_run_if_terminal(run_id) is None
    after = run_of(q, run_id)
    assert (after.state, after.error, after.completed_at) == (before.state, before.error, before.completed_at)
    assert after.state == ended


def make_queue_state(make_queue, run_id, state):
    """Writes the run's state behind the engine's back, as a call cut
    between its writes leaves it."""
    if make_queue.backend == "redis":
        make_queue.redis("HSET", f"kestal:wf:run:{run_id}", "state", state)
    else:
        make_queue.sql(f"UPDATE workflow_runs SET state = '{state}' WHERE id = '{run_id}'")


def test_two_results_closing_one_run_together_report_it_once(make_queue):
    for _ in range(5):
        q1, q2 = make_queue(), make_queue()
        run_id = submit(q1, [("a", "t.a"), ("b", "t.b")])
        jobs = [job_of(q1, run_id, "a"), job_of(q1, run_id, "b")]
        barrier = threading.Barrier(2)
        out = []

        def report(q, job):
            barrier.wait()
            out.append(q.mark_workflow_node_result(job, True))

        threads = [threading.Thread(target=report, args=(q, j)) for q, j in zip([q1, q2], jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        finals = [r[2] for r in out if r[2] is not None]
        assert finals == ["completed"]
        assert run_of(q1, run_id).state == "completed"


@pytest.mark.sql_only
@pytest.mark.parametrize("metadata", [None, "not json", "[1, 2]", '{"workflow_run_id": "r"}',
                                      '{"workflow_run_id": 5, "workflow_node_name": "a"}',
                                      '{"workflow_run_id": "r", "workflow_node_name": "a"} x'])
def test_a_job_that_names_no_node_gives_none(make_queue, metadata):
    q = make_queue()
    job_id = q.enqueue("t.plain", b"").id
    if metadata is not None:
        make_queue.sql("UPDATE jobs SET metadata = '{}' WHERE id = '{}'".format(metadata.replace("'", "''"), job_id))
    assert q.mark_workflow_node_result(job_id, True) is None
    assert q.mark_workflow_node_result(job_id, False, "x") is None


def test_unknown_and_foreign_jobs_are_refused(make_queue):
    q = make_queue()
    with pytest.raises(ValueError, match=r"^job 'nope' not found$"):
        q.mark_workflow_node_result("nope", True)
    other = make_queue(namespace="other")
    run_id = submit(q)
    with pytest.raises(ValueError, match="^job '.*' not found$"):
        other.mark_workflow_node_result(job_of(q, run_id, "a"), True)


def test_finalisation_alone(make_queue):
    q = make_queue()
    with pytest.raises(RuntimeError, match=r"^workflow run not found: nope$"):
        q.finalize_run_if_terminal("nope")
    run_id = submit(q, [("g", "t.g"), ("x", "t.x")])
    q.set_workflow_node_waiting_approval(run_id, "g")
    q.fail_workflow_node(run_id, "x", "sub-workflow failed")
    assert q.finalize_run_if_terminal(run_id) is None
    q.skip_workflow_node(run_id, "g")
    assert q.finalize_run_if_terminal(run_id) == "failed"
    run = run_of(q, run_id)
    assert (run.state, run.error) == ("failed", "fan-out child failed")
    # Once ended, it stays as it is.
    assert q.finalize_run_if_terminal(run_id) is None
    q.set_workflow_run_completed_with_failures(run_id)
    assert (run_of(q, run_id).state, run_of(q, run_id).error) == ("completed_with_failures", None)

    empty = submit(q, [], name="empty")
    assert q.finalize_run_if_terminal(empty) == "completed"


def test_direct_node_moves(make_queue):
    q = make_queue()
    run_id = submit(q, [("a", "t.a"), ("b", "t.b")])
    assert q.skip_workflow_node(run_id, "missing") is None
    q.set_workflow_node_running(run_id, "a")
    assert nodes_of(q, run_id)["a"].status == "running"
    assert nodes_of(q, run_id)["a"].started_at is not None
    job_b = job_of(q, run_id, "b")
    q.skip_workflow_node(run_id, "b")
    assert nodes_of(q, run_id)["b"].status == "skipped"
    assert q.get_job(job_b).status == "cancelled"
    with pytest.raises(RuntimeError, match=r"^node 'zz' not found in workflow run "):
        q.fail_workflow_node(run_id, "zz", "x")


# ---- fan-out and fan-in --------------------------------------------------------------------------------------------

def fan_run(q):
    return submit(q, [("p", "t.p"), ("join", "t.j", ["p"])], deferred_node_names=["p", "join"])


def expand(q, run_id, parent, n, prefix=None):
    names = [f"{prefix or parent}[{i}]" for i in range(n)]
    return q.expand_fan_out(run_id, parent, names, [b"x"] * n, "t.child", "default", 2, 1000, 0)


def test_fan_out_argument_checks(make_queue):
    q = make_queue()
    with pytest.raises(ValueError, match=r"^child_names and child_payloads must have the same length$"):
        q.expand_fan_out("r", "p", ["a"] * 10002, [b""] * 3, "t", "q", 0, 0, 0)
    with pytest.raises(ValueError, match=r"^fan-out of 10001 children exceeds the limit of 10000$"):
        q.expand_fan_out("r", "p", ["a"] * 10001, [b""] * 10001, "t", "q", 0, 0, 0)
    with pytest.raises(TypeError):
        q.expand_fan_out("r", "p", "abc", [b""] * 3, "t", "q", 0, 0, 0)
    with pytest.raises(RuntimeError, match=r"^workflow run not found: r$"):
        q.expand_fan_out("r", "p", ["a"], [b""], "t", "q", 0, 0, 0)


def test_fan_out_creates_children_and_finishes_once(make_queue):
    q = make_queue()
    run_id = fan_run(q)
    ids = expand(q, run_id, "p", 3)
    nodes = nodes_of(q, run_id)
    assert [nodes[f"p[{i}]"].job_id for i in range(3)] == ids
    assert (nodes["p"].status, nodes["p"].fan_out_count) == ("running", 3)
    meta = json.loads(q.get_job(ids[1]).metadata)
    assert meta == {"workflow_node_name": "p[1]", "workflow_run_id": run_id}
    assert q.get_job(ids[0]).max_retries == 2

    q.mark_workflow_node_result(ids[0], True)
    q.mark_workflow_node_result(ids[1], True)
    assert q.check_fan_out_completion(run_id, "p") is None
    q.mark_workflow_node_result(ids[2], True)
    ok, got = q.check_fan_out_completion(run_id, "p")
    assert ok is True and sorted(got) == sorted(ids)
    assert nodes_of(q, run_id)["p"].status == "completed"
    assert q.check_fan_out_completion(run_id, "p") is None
    assert run_of(q, run_id).state == "running"  # join is still to come


def test_a_failed_child_fails_the_fan_out(make_queue):
    q = make_queue()
    run_id = fan_run(q)
    ids = expand(q, run_id, "p", 3)
    q.mark_workflow_node_result(ids[0], True)
    q.mark_workflow_node_result(ids[1], False, "bad", True)
    q.skip_workflow_node(run_id, "p[2]")
    ok, got = q.check_fan_out_completion(run_id, "p")
    assert ok is False and len(got) == 3
    assert (nodes_of(q, run_id)["p"].status, nodes_of(q, run_id)["p"].error) == ("failed", "fan-out child failed")


def test_an_empty_fan_out_completes_at_once(make_queue):
    q = make_queue()
    run_id = fan_run(q)
    assert expand(q, run_id, "p", 0) == []
    p = nodes_of(q, run_id)["p"]
    assert (p.status, p.fan_out_count) == ("completed", 0)
    assert p.completed_at is not None
    assert q.check_fan_out_completion(run_id, "p") is None


@pytest.mark.sql_only
def test_children_of_a_missing_parent_are_never_created(make_queue):
    q = make_queue()
    run_id = fan_run(q)
    with pytest.raises(RuntimeError, match=r"^node 'nope' not found in workflow run "):
        expand(q, run_id, "nope", 2)
    assert set(nodes_of(q, run_id)) == {"p", "join"}
    assert rows(make_queue, "SELECT count(*) FROM jobs WHERE task_name = 't.child'") == [(0,)]


@pytest.mark.sql_only
def test_every_child_job_finds_its_node_when_it_is_enqueued(make_queue):
    q = make_queue()
    run_id = fan_run(q)
    node = metadata_member(make_queue, "workflow_node_name")
    # A job inserted before its node would be refused here.
    refuse_jobs_when(make_queue, "node_first",
                     f"NEW.task_name = 't.child' AND NOT EXISTS (SELECT 1 FROM workflow_nodes "
                     f"WHERE node_name = {node})", "job before node")
    ids = expand(q, run_id, "p", 3)
    assert len(ids) == 3


@pytest.mark.sql_only
def test_a_half_made_fan_out_runs_nothing_and_reads_as_failed(make_queue):
    q = make_queue()
    run_id = fan_run(q)
    refuse_jobs_when(make_queue, "third_child", f"NEW.metadata LIKE '%p[2]%'", "third refused")
    with pytest.raises(RuntimeError, match="third refused"):
        expand(q, run_id, "p", 4)
    nodes = nodes_of(q, run_id)
    children = [nodes[f"p[{i}]"] for i in range(4)]
    assert {c.status for c in children} == {"failed"}
    assert all("third refused" in c.error for c in children)
    # The two jobs already enqueued were cancelled.
    assert [q.get_job(c.job_id).status for c in children[:2]] == ["cancelled", "cancelled"]
    assert [c.job_id for c in children[2:]] == [None, None]
    ok, ids = q.check_fan_out_completion(run_id, "p")
    assert ok is False and len(ids) == 2


@pytest.mark.parametrize("parent,other", [("a_b", "axb"), ("Fetch", "fetch"), ("a%", "ab"), ("a\\", "a")])
def test_children_are_matched_by_their_exact_prefix(make_queue, parent, other):
    q = make_queue()
    run_id = submit(q, [(parent, "t.1"), (other, "t.2")], deferred_node_names=[parent, other])
    mine = expand(q, run_id, parent, 2)
    theirs = expand(q, run_id, other, 1)
    for job in mine:
        q.mark_workflow_node_result(job, True)
    # The other parent's pending child does not hold this one back ...
    ok, got = q.check_fan_out_completion(run_id, parent)
    assert ok is True and sorted(got) == sorted(mine)
    # ... and this one's finished children do not finish the other.
    assert q.check_fan_out_completion(run_id, other) is None
    q.mark_workflow_node_result(theirs[0], True)
    assert q.check_fan_out_completion(run_id, other) == (True, theirs)


def test_a_fan_in_is_finished_once_by_concurrent_checks(make_queue):
    for _ in range(5):
        queues = [make_queue(), make_queue()]
        run_id = fan_run(queues[0])
        ids = expand(queues[0], run_id, "p", 2)
        for job in ids:
            queues[0].mark_workflow_node_result(job, True)
        barrier = threading.Barrier(2)
        out = []

        def check(q):
            barrier.wait()
            out.append(q.check_fan_out_completion(run_id, "p"))

        threads = [threading.Thread(target=check, args=(q,)) for q in queues]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert len(out) == 2
        winners = [r for r in out if r is not None]
        assert len(winners) == 1
        assert winners[0][0] is True and sorted(winners[0][1]) == sorted(ids)


# ---- gates and deferred steps ----------------------------------------------------------------------------------------

def test_gates_are_decided_by_the_caller(make_queue):
    q = make_queue()
    run_id = submit(q, [("g1", "t.g"), ("g2", "t.g"), ("g3", "t.g")], deferred_node_names=["g1", "g2", "g3"])
    q.set_workflow_node_waiting_approval(run_id, "g1")
    assert nodes_of(q, run_id)["g1"].status == "waiting_approval"
    q.resolve_workflow_gate(run_id, "g1", True, "ignored")
    q.resolve_workflow_gate(run_id, "g2", False)
    q.resolve_workflow_gate(run_id, "g3", False, "no way")
    nodes = nodes_of(q, run_id)
    assert (nodes["g1"].status, nodes["g1"].error, nodes["g1"].result_hash) == ("completed", None, None)
    assert nodes["g1"].completed_at is not None
    assert (nodes["g2"].status, nodes["g2"].error) == ("failed", "rejected")
    assert (nodes["g3"].status, nodes["g3"].error) == ("failed", "no way")


@pytest.mark.sql_only
def test_deferred_jobs(make_queue):
    q = make_queue()
    run_id = fan_run(q)
    job_id = q.create_deferred_job(run_id, "join", b"payload", "t.j", "other", 1, 5000, 3)
    node = nodes_of(q, run_id)["join"]
    assert (node.status, node.job_id) == ("pending", job_id)
    job = q.get_job(job_id)
    assert (job.task_name, job.queue, job.max_retries, job.timeout_ms, job.priority) == ("t.j", "other", 1, 5000, 3)
    assert bytes(job.payload_bytes) == b"payload"
    assert json.loads(job.metadata) == {"workflow_node_name": "join", "workflow_run_id": run_id}
    # The node has its job: a second start creates nothing.
    assert q.create_deferred_job(run_id, "join", b"again", "t.j", "other", 1, 5000, 3) is None
    assert nodes_of(q, run_id)["join"].job_id == job_id
    assert rows(make_queue, "SELECT count(*) FROM jobs WHERE task_name = 't.j'") == [(1,)]
    with pytest.raises(RuntimeError, match=r"^workflow run not found: nope$"):
        q.create_deferred_job("nope", "join", b"", "t", "q", 0, 0, 0)
    # A job for a node the run does not have is never created.
    with pytest.raises(RuntimeError, match=r"^node 'ghost' not found in workflow run "):
        q.create_deferred_job(run_id, "ghost", b"", "t.ghost", "q", 0, 0, 0)
    assert rows(make_queue, "SELECT count(*) FROM jobs WHERE task_name = 't.ghost'") == [(0,)]


def race(queues, call):
    """Runs call(q) for every queue at once; the answers in no order."""
    barrier = threading.Barrier(len(queues))
    out = []

    def one(q):
        barrier.wait(30)
        out.append(call(q))

    threads = [threading.Thread(target=one, args=(q,)) for q in queues]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert len(out) == len(queues)
    return out


@pytest.mark.parametrize("kind", ["deferred", "fan_out"])
def test_a_step_due_in_two_workers_at_once_starts_once(make_queue, kind):
    # Two trackers whose predecessors finished at the same instant both find
    # the step due: exactly one starts it, the other is told None.
    queues = [make_queue(), make_queue()]
    for round_ in range(5):
        run_id = fan_run(queues[0])
        if kind == "deferred":
            answers = race(queues, lambda q: q.create_deferred_job(run_id, "join", b"", "t.race", "race", 0, 1000, 0))
        else:
            answers = race(queues, lambda q: expand(q, run_id, "p", 2))
        started = [a for a in answers if a is not None]
        assert len(started) == 1 and answers.count(None) == 1, round_
        nodes = nodes_of(queues[0], run_id)
        if kind == "deferred":
            assert nodes["join"].job_id == started[0]
        else:
            assert sorted(n for n in nodes if n.startswith("p[")) == ["p[0]", "p[1]"]
            assert sorted(nodes[f"p[{i}]"].job_id for i in range(2)) == sorted(started[0])
            assert nodes["p"].fan_out_count == 2
    # The jobs of the starts that won, none for the callers told None.
    task = "t.race" if kind == "deferred" else "t.child"
    assert len(queues[0].list_jobs(task_name=task, limit=100)) == 5 * (1 if kind == "deferred" else 2)


# ---- compensation --------------------------------------------------------------------------------------------------

def test_compensation_records(make_queue):
    q = make_queue()
    run_id = submit(q, [("a", "t.a"), ("b", "t.b")])
    q.mark_workflow_node_result(job_of(q, run_id, "a"), True)
    q.mark_workflow_node_result(job_of(q, run_id, "b"), False, "boom")
    assert run_of(q, run_id).error == "boom"
    completed_at = run_of(q, run_id).completed_at
    q.set_workflow_run_compensating(run_id)
    run = run_of(q, run_id)
    assert (run.state, run.error, run.completed_at) == ("compensating", None, completed_at)

    q.set_workflow_node_compensation_job(run_id, "a", "comp-1", 10)
    q.set_workflow_node_compensation_failed(run_id, "b", "undo failed", 12)
    q.set_workflow_node_compensated(run_id, "a", 11)
    nodes = nodes_of(q, run_id)
    a, b = nodes["a"], nodes["b"]
    assert (a.status, a.compensation_job_id, a.compensation_started_at, a.compensation_completed_at) == \
        ("compensated", "comp-1", 10, 11)
    assert (b.status, b.error, b.compensation_error, b.compensation_completed_at) == \
        ("compensation_failed", "boom", "undo failed", 12)

    q.set_workflow_run_compensated(run_id, 42)
    run = run_of(q, run_id)
    assert (run.state, run.error, run.completed_at) == ("compensated", None, 42)
    q.set_workflow_run_compensation_failed(run_id, 5)
    assert (run_of(q, run_id).state, run_of(q, run_id).error, run_of(q, run_id).completed_at) == \
        ("compensation_failed", None, 5)
    q.set_workflow_run_compensation_failed(run_id, 6, "why")
    assert run_of(q, run_id).error == "why"

    with pytest.raises(RuntimeError, match=r"^node 'zz' not found in workflow run "):
        q.set_workflow_node_compensated(run_id, "zz", 1)
    assert q.set_workflow_run_compensated("nope", 1) is None
    with pytest.raises(TypeError):
        q.set_workflow_run_compensation_failed(run_id)


# ---- cancellation ----------------------------------------------------------------------------------------------------

def test_cancelling_a_run_reaches_its_live_sub_workflows(make_queue):
    q = make_queue()
    steps = [("a", "t.a"), ("b", "t.b", ["a"])]
    parent = submit(q, steps, name="parent")
    child_a = submit(q, steps, name="child", parent_run_id=parent, parent_node_name="a")
    child_b = submit(q, steps, name="child", parent_run_id=parent, parent_node_name="b")
    grandchild = submit(q, steps, name="child", parent_run_id=child_a, parent_node_name="a")
    for node in "ab":
        q.mark_workflow_node_result(job_of(q, child_b, node), True)
    assert run_of(q, child_b).state == "completed"
    q.set_workflow_node_running(parent, "a")
    children = q.get_child_workflow_runs(parent)
    assert sorted(r.id for r in children) == sorted([child_a, child_b])
    assert {r.parent_run_id for r in children} == {parent}
    assert q.get_child_workflow_runs("nope") == []

    job_b = job_of(q, parent, "b")
    assert q.cancel_workflow_run(parent) is True
    stamps = set()
    for run_id in [parent, child_a, grandchild]:
        run = run_of(q, run_id)
        assert run.state == "cancelled"
        stamps.add(run.completed_at)
    assert len(stamps) == 1
    assert run_of(q, child_b).state == "completed"
    nodes = nodes_of(q, parent)
    assert (nodes["a"].status, nodes["b"].status) == ("running", "skipped")
    assert q.get_job(job_b).status == "cancelled"
    assert {n.status for n in nodes_of(q, grandchild).values()} == {"skipped"}
    assert q.cancel_workflow_run("nope") is False
    with pytest.raises(TypeError, match="cancel_workflow_run"):
        q.cancel_workflow_run()


@pytest.mark.parametrize("ended", ["completed", "failed", "cancelled"])
def test_cancelling_an_ended_run_leaves_it_as_it_ended(make_queue, ended):
    q = make_queue()
    steps = [("a", "t.a"), ("b", "t.b")]
    run_id = submit(q, steps)
    # A live sub-workflow below it is not reached through an ended run.
    child = submit(q, steps, name="child", parent_run_id=run_id, parent_node_name="a")
    if ended == "cancelled":
        assert q.cancel_workflow_run(run_id) is True
        q.set_workflow_run_compensating(child)  # revived behind the cancel's back
    else:
        q.mark_workflow_node_result(job_of(q, run_id, "a"), True)
        q.mark_workflow_node_result(job_of(q, run_id, "b"), ended == "completed", None if ended == "completed" else "boom")
    before = run_of(q, run_id)
    child_before = run_of(q, child)
    assert before.state == ended
    assert q.cancel_workflow_run(run_id) is False
    after = run_of(q, run_id)
    assert (after.state, after.error, after.completed_at) == (before.state, before.error, before.completed_at)
    assert run_of(q, child).state == child_before.state


def test_a_cancel_cut_after_closing_its_run_is_finished_by_a_call_again(make_queue):
    # A cancel stopped (Ctrl-C, its program killed) once it has closed the run
    # leaves the run cancelled with its steps pending and their jobs waiting.
    # A call again skips the steps and cancels their jobs; a step that had
    # started is left to end.
    q = make_queue()
    run_id = submit(q, [("a", "t.a"), ("b", "t.b"), ("c", "t.c", ["b"])])
    q.set_workflow_node_running(run_id, "a")
    jobs = {name: job_of(q, run_id, name) for name in "ab"}
    make_queue_state(make_queue, run_id, "cancelled")
    assert q.cancel_workflow_run(run_id) is False
    assert {n: node.status for n, node in nodes_of(q, run_id).items()} == {
        "a": "running", "b": "skipped", "c": "skipped"}
    assert q.get_job(jobs["b"]).status == "cancelled"
    assert q.get_job(jobs["a"]).status != "cancelled"
    assert run_of(q, run_id).state == "cancelled"


# ---- queries ----------------------------------------------------------------------------------------------------------

def test_run_queries_and_their_not_found_errors(make_queue):
    q = make_queue()
    dag, meta = documents(*DIAMOND)
    run_id = q.submit_workflow("wf", 1, dag, meta, payloads(*"abcd")).run_id
    status = q.get_workflow_run_status(run_id)
    assert (status.run_id, status.state) == (run_id, "running")
    assert set(status.node_statuses()) == set("abcd")
    assert status.node_statuses()["a"]["status"] == "pending"
    assert q.get_workflow_definition_dag(run_id) == dag
    q.mark_workflow_node_result(job_of(q, run_id, "a"), True, result_hash="h")
    data = dict((n, (s, h)) for n, s, h in q.get_base_run_node_data(run_id))
    assert data["a"] == ("completed", "h") and data["b"] == ("pending", None)
    assert q.get_base_run_node_data("nope") == []

    for method in (q.get_workflow_run_status, q.get_workflow_run_detail):
        with pytest.raises(ValueError, match=r"^workflow run 'nope' not found$"):
            method("nope")
    with pytest.raises(ValueError, match=r"^run 'nope' not found$"):
        q.get_workflow_definition_dag("nope")
    foreign = make_queue(namespace="elsewhere")
    with pytest.raises(ValueError, match=f"^workflow run '{run_id}' not found$"):
        foreign.get_workflow_run_status(run_id)


def test_listings_with_pages_and_cursors(make_queue):
    q = make_queue()
    ids = [submit(q, [("a", "t.a")], name="one" if i % 2 else "two") for i in range(5)]
    newest_first = list(reversed(ids))
    # Runs made within one millisecond tie on created_at: the page listing
    # orders by it alone, so only the keyset listing's order is exact.
    assert sorted(r.id for r in q.list_workflow_runs()) == sorted(ids)
    assert len(q.list_workflow_runs(limit=0)) == 1
    assert len(q.list_workflow_runs(limit=600)) == 5
    assert len(q.list_workflow_runs(offset=-5, limit=2)) == 2
    assert len(q.list_workflow_runs(offset=4, limit=2)) == 1
    assert sorted(r.id for r in q.list_workflow_runs(definition_name="one")) == sorted(ids[1::2])
    assert q.list_workflow_runs(state="completed_with_failures") == []
    with pytest.raises(ValueError, match=r"^invalid workflow state: done$"):
        q.list_workflow_runs(state="done")
    with pytest.raises(ValueError, match=r"^invalid workflow state: done$"):
        q.list_workflow_runs_after(state="done")

    seen, cursor = [], None
    while True:
        page, cursor = q.list_workflow_runs_after(limit=2, after=cursor)
        seen += [r.id for r in page]
        if cursor is None:
            break
        assert len(page) == 2
    assert seen == newest_first
    # A full last page still carries a cursor; the page after it is empty.
    page, cursor = q.list_workflow_runs_after(limit=5)
    assert len(page) == 5 and cursor == f"{page[-1].created_at}:{page[-1].id}"
    assert q.list_workflow_runs_after(limit=5, after=cursor) == ([], None)
    assert q.list_workflow_runs_after(after="+" + cursor)[0] == []
    assert q.list_workflow_runs_after(after="9223372036854775807:a:b")[0] != []


@pytest.mark.parametrize("cursor", ["nocolon", "-1:abc", "12:", "x:abc", ""])
def test_malformed_cursors_are_refused(make_queue, cursor):
    q = make_queue()
    with pytest.raises(ValueError, match=f"^invalid cursor: {cursor}$"):
        q.list_workflow_runs_after(after=cursor)


# ---- the interpreter lock -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["mark_workflow_node_result", "cancel_workflow_run", "set_workflow_run_compensated"])
def test_other_threads_run_while_a_workflow_method_waits_on_storage(tmp_path, method):
    """A call blocked on SQLite's write lock lets the other Python threads run."""
    import kestal._kestal as k

    db = str(tmp_path / "kestal.db")
    q = k.PyQueue(db_path=db)
    run_id = submit(q, [("a", "t.a")])
    call = {
        "mark_workflow_node_result": lambda: q.mark_workflow_node_result(job_of(q, run_id, "a"), True),
        "cancel_workflow_run": lambda: q.cancel_workflow_run(run_id),
        "set_workflow_run_compensated": lambda: q.set_workflow_run_compensated(run_id, 1),
    }[method]
    job_of(q, run_id, "a")  # the store is open before the lock is taken
    run_while_write_locked(db, call)
    assert run_of(q, run_id).state in ("completed", "cancelled", "compensated")
