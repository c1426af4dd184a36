"""Workflows on the queue: describe a DAG of steps, submit runs, and let a
tracker inside each worker move the runs forward as their jobs finish.

    from kestal.app import Queue
    from kestal.workflows import Workflow, WorkflowTracker

    app = Queue(db_path="jobs.db")

    @app.task()
    def fetch(): return [1, 2, 3]
    @app.task()
    def double(x): return 2 * x
    @app.task()
    def total(values): return sum(values)

    wf = Workflow("sums")
    wf.step("fetch", fetch)
    wf.fan_out("double", double, after="fetch")    # one child per item of fetch's result
    wf.step("total", total, after="double")        # gets the children's results, in order

    tracker = WorkflowTracker(app)                 # after the tasks are registered
    tracker.register(wf)
    run_id = tracker.submit("sums")
    app.run_worker()

A step's jobs run with its task's options (queue, max_retries, timeout and
priority, as `@app.task(...)` declares them) unless the step gives its own.

Ordinary steps are plain jobs that depend on their predecessors' jobs. Steps
the engine cannot enqueue at submission (fan-outs, gates and everything
below them) are deferred: the tracker creates their jobs once their
predecessors have completed, once even when trackers in two workers find a
step due at the same instant. A step after a fan-out receives the list of the
children's results. A gate waits for `approve()`. A failure skips the rest
of the run (fail fast); when the run has failed, the completed steps that
name a `compensate` task are undone by jobs of that task (enqueued newest first), each
given the step's result.

Every worker process that runs workflow jobs needs a tracker with the same
workflows registered. A run keeps the arguments of its steps from its
submission (in its params), so a tracker whose registered Workflow has other
arguments still gives each later step what was submitted.
"""

import base64
import json
import logging
import queue as queue_mod
import threading
import time

import cloudpickle

from kestal import _kestal, log_config
from kestal.app import _name
from kestal.events import EventType

log = logging.getLogger("kestal.workflows")

_DONE = {"completed", "cache_hit"}
_COMPENSATION_KEY = "workflow_compensation_of"
# What a step may give its jobs; each one it leaves out comes from its task.
_STEP_OPTIONS = ("queue", "max_retries", "timeout_ms", "priority")
# The member of a run's params that holds the arguments of its deferred task
# steps as submitted: step name to base64 of the pickled (args, kwargs).
_ARGUMENTS_KEY = "arguments"


def _task_name(task):
    return task if isinstance(task, str) else task.task_name


def _now_ms():
    return int(time.time() * 1000)


def _metadata_object(text):
    """A job's metadata as a dict; empty for metadata that is no JSON object
    (stored by code other than kestal.app.Queue), which no workflow wrote."""
    if not text:
        return {}
    try:
        meta = json.loads(text)
    except (ValueError, RecursionError):
        return {}
    return meta if isinstance(meta, dict) else {}


class _Step:
    def __init__(self, name, task, after, kind, args, kwargs, options, compensate):
        self.name = name
        self.task = _task_name(task) if task is not None else None
        self.after = [after] if isinstance(after, str) else list(after or ())
        self.kind = kind  # "task", "fan_out" or "gate"
        self.args = tuple(args)
        self.kwargs = dict(kwargs) if kwargs else None
        unknown = sorted(set(options) - set(_STEP_OPTIONS))
        if unknown:
            raise TypeError(f"step '{name}' got unknown option(s) {', '.join(unknown)}; a step takes "
                            f"{', '.join(_STEP_OPTIONS)} (timeout_ms in milliseconds)")
        if options.get("queue") is not None:
            _name(options["queue"], f"the queue of step '{name}'")
        self.options = options
        self.compensate = _task_name(compensate) if compensate is not None else None


class Workflow:
    """A named, versioned DAG of steps."""

    def __init__(self, name, version=1):
        self.name = name
        self.version = version
        self.steps = {}

    def _add(self, step):
        if step.name in self.steps:
            raise ValueError(f"step '{step.name}' is already defined")
        if "[" in step.name:
            raise ValueError(f"step name '{step.name}' may not contain '['")
        for p in step.after:
            if p not in self.steps:
                raise ValueError(f"step '{step.name}' runs after unknown step '{p}'")
        self.steps[step.name] = step
        return self

    def step(self, name, task, after=(), args=(), kwargs=None, compensate=None, **options):
        """A step running `task`. Options are queue, max_retries, timeout_ms
        and priority; each one not given comes from the task's declaration
        (its `timeout` in seconds), else from the Queue's defaults."""
        return self._add(_Step(name, task, after, "task", args, kwargs, options, compensate))

    def fan_out(self, name, task, after, **options):
        """One job of `task` per item of the single predecessor's result;
        options as for `step`."""
        step = _Step(name, task, after, "fan_out", (), None, options, None)
        if len(step.after) != 1:
            raise ValueError(f"fan-out step '{name}' needs exactly one predecessor")
        before = self.steps.get(step.after[0])
        if before is not None and before.kind == "gate":
            raise ValueError(f"fan-out step '{name}' runs after gate '{before.name}', which has no result to "
                             f"fan out over; put it after the step whose result it takes")
        return self._add(step)

    def gate(self, name, after=()):
        """A step that waits for `WorkflowTracker.approve()`."""
        return self._add(_Step(name, None, after, "gate", (), None, {}, None))

    def deferred(self):
        """The steps that get their jobs from the tracker: fan-outs, gates and
        every step below one."""
        out = set()
        for step in self.steps.values():  # insertion order is a topological order
            if step.kind != "task" or any(p in out for p in step.after):
                out.add(step.name)
        return out

    def documents(self, job_values=None):
        """The two documents of a submission. `job_values(step)` gives the
        job values a step's metadata holds (default: the step's options)."""
        values = job_values or (lambda step: dict(step.options))
        builder = _kestal.PyWorkflowBuilder()
        for s in self.steps.values():
            meta = {} if s.task is None else values(s)
            if s.kind == "fan_out":
                meta["fan_out"] = s.task
            builder.add_step(s.name, s.task or "kestal.workflow.gate", s.after or None, **meta)
        return builder.serialize()


class WorkflowTracker:
    """Moves workflow runs forward from inside a worker.

    The worker tells it which jobs completed once their results are stored,
    and its events tell it of dead and cancelled jobs; one thread records each
    outcome and moves the job's run on, so that a step after it can read its
    predecessors' results."""

    def __init__(self, app):
        self.app = app
        self.native = app.native
        self.workflows = {}
        self._inbox = queue_mod.Queue()
        self._thread = None
        self._lock = threading.Lock()
        self._idle_s = 5.0  # how long the thread waits for another outcome before it ends
        told_before = getattr(app, "_on_jobs_completed", None)  # another tracker on the same queue

        def completed(job_ids):
            for job_id in job_ids:
                self._notify(job_id, True, None)
            if told_before is not None:
                told_before(job_ids)

        app._on_jobs_completed = completed
        app.on(EventType.JOB_DEAD, lambda p: self._notify(p["job_id"], False, p.get("error")))
        app.on(EventType.JOB_CANCELLED, lambda p: self._notify(p["job_id"], False, "cancelled"))

    # ---- definitions and runs ---------------------------------------------
    def register(self, workflow):
        """Registers a workflow. A step's jobs run with the options its task
        is registered with on this Queue (its queue, which a worker serves,
        max_retries, timeout and priority) unless the step gives its own,
        and with the Queue's defaults where neither does."""
        self.workflows[(workflow.name, workflow.version)] = workflow
        return workflow

    def _job_values(self, step, defaults=True):
        """The queue, max_retries, timeout_ms and priority of `step`'s jobs
        (without `defaults`, only those the step or its task gives)."""
        return self.app._job_values(step.task, step.options, defaults)

    def submit(self, name, version=1, parent_run_id=None, parent_node_name=None):
        wf = self.workflows[(name, version)]
        # The engine gives the jobs it makes now the Queue's defaults itself.
        dag, meta = wf.documents(lambda step: self._job_values(step, defaults=False))
        deferred = wf.deferred()
        payloads = {s.name: cloudpickle.dumps((s.args, s.kwargs)) for s in wf.steps.values()
                    if s.name not in deferred}
        # The steps made later get the arguments of this submission, whichever
        # tracker (and whatever it has registered then) makes their jobs.
        later = {s.name: base64.b64encode(cloudpickle.dumps((s.args, s.kwargs))).decode("ascii")
                 for s in wf.steps.values() if s.name in deferred and s.kind == "task"}
        params = json.dumps({"workflow": name, "version": version, _ARGUMENTS_KEY: later})
        handle = self.native.submit_workflow(name, version, dag, meta, payloads, params_json=params,
                                             deferred_node_names=sorted(deferred), parent_run_id=parent_run_id,
                                             parent_node_name=parent_node_name)
        run_id = handle.run_id
        # Deferred steps with no predecessor can start at once.
        self._advance(run_id, wf, [s.name for s in wf.steps.values() if s.name in deferred and not s.after],
                      arguments=later)
        return run_id

    def approve(self, run_id, gate, approved=True, error=None):
        self.native.resolve_workflow_gate(run_id, gate, approved, error)
        wf, nodes, arguments = self._read_run(run_id)
        if approved:
            self._advance(run_id, wf, self._successors(wf, gate), nodes, arguments)
        else:
            self._fail_fast(run_id, wf, nodes)

    # ---- outcomes ------------------------------------------------------------
    def _notify(self, job_id, succeeded, error):
        self._inbox.put((job_id, succeeded, error))
        with self._lock:
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._drain, name="kestal-workflows", daemon=True)
                self._thread.start()

    def _drain(self):
        while True:
            try:
                item = self._inbox.get(timeout=self._idle_s)
            except queue_mod.Empty:
                # Ends only with the inbox empty under the lock, so that an
                # outcome told meanwhile starts a thread of its own.
                with self._lock:
                    if self._inbox.empty():
                        self._thread = None
                        return
                continue
            try:
                self._handle(*item)
            except Exception as e:  # noqa: BLE001 - one run's trouble never stops the others
                log.error("workflow tracker failed on job %s: %s", item[0], log_config.escaped_exception(e))

    def _handle(self, job_id, succeeded, error):
        # Every outcome arrives once the job's own status and result are stored.
        job = self.native.get_job(job_id)
        if job is None:
            return
        meta = _metadata_object(job.metadata)
        if _COMPENSATION_KEY in meta:
            self._compensation_done(meta[_COMPENSATION_KEY], succeeded, error)
            return
        if "workflow_run_id" not in meta:
            return
        marked = self.native.mark_workflow_node_result(job_id, succeeded, error)
        if marked is None:
            return
        run_id, node, final = marked
        if "[" in node:
            parent = node.rsplit("[", 1)[0]
            # Only the last child to finish gets an answer; the others read no more.
            done = self.native.check_fan_out_completion(run_id, parent)
            if done is None:
                return
            wf, nodes, arguments = self._read_run(run_id)
            if done[0]:
                self._advance(run_id, wf, self._successors(wf, parent), nodes, arguments)
            else:
                self._fail_fast(run_id, wf, nodes)
            return
        if final == "completed":
            return
        wf, nodes, arguments = self._read_run(run_id)
        if final == "failed":
            self._compensate(run_id, wf, nodes)
        elif not succeeded:
            # Gates still waiting are not skipped by the engine's cascade.
            self._fail_fast(run_id, wf, nodes)
        else:
            self._advance(run_id, wf, self._successors(wf, node), nodes, arguments)

    # ---- moving a run forward -------------------------------------------------
    def _read_run(self, run_id):
        """The run's workflow, its nodes and the arguments its deferred steps
        were submitted with (None for a run stored without them), read in one
        call."""
        run, nodes = self.native.get_workflow_run_detail(run_id)
        params = json.loads(run.params)
        return self.workflows[(params["workflow"], params["version"])], nodes, params.get(_ARGUMENTS_KEY)

    @staticmethod
    def _successors(wf, name):
        return [s.name for s in wf.steps.values() if name in s.after]

    def _advance(self, run_id, wf, candidates, nodes=None, arguments=None):
        """Starts the deferred steps among `candidates` whose predecessors have
        completed. `nodes` is the run's nodes as read after the change that
        made them due; without it they are read here, once, when needed.
        `arguments` is what the run's params hold of its steps' arguments: a
        step there runs with those, one not there (a run stored before runs
        kept them) with the registered step's."""
        deferred = wf.deferred()
        pending = list(candidates)
        by_name = {n.node_name: n for n in nodes} if nodes is not None else None
        while pending:
            name = pending.pop(0)
            if name not in deferred:
                continue
            if by_name is None:
                _, nodes = self.native.get_workflow_run_detail(run_id)
                by_name = {n.node_name: n for n in nodes}
            node = by_name.get(name)
            step = wf.steps[name]
            if node is None or node.status != "pending" or node.job_id is not None:
                continue
            if not all(by_name[p].status in _DONE for p in step.after):
                continue
            if step.kind == "gate":
                self.native.set_workflow_node_waiting_approval(run_id, name)
            elif step.kind == "fan_out":
                items = self._result_of(wf, by_name, step.after[0]) or []
                names = [f"{name}[{i}]" for i in range(len(items))]
                blobs = [cloudpickle.dumps(((item,), None)) for item in items]
                o = self._job_values(step)
                created = self.native.expand_fan_out(run_id, name, names, blobs, step.task, o["queue"],
                                                     o["max_retries"], o["timeout_ms"], o["priority"])
                # None: a tracker in another worker expanded it first.
                if created == []:  # completed at once: go on below it, with the nodes read again
                    pending.extend(self._successors(wf, name))
                    by_name = None
            else:
                submitted = (arguments or {}).get(name)
                payload = base64.b64decode(submitted) if submitted is not None else None
                fans = [p for p in step.after if wf.steps[p].kind == "fan_out"]
                if fans:
                    # The list of the fan-out's results, with the step's own kwargs.
                    kwargs = cloudpickle.loads(payload)[1] if payload is not None else step.kwargs
                    payload = cloudpickle.dumps(((self._result_of(wf, by_name, fans[0]),), kwargs))
                elif payload is None:
                    payload = cloudpickle.dumps((step.args, step.kwargs))
                o = self._job_values(step)
                self.native.create_deferred_job(run_id, name, payload, step.task,
                                                o["queue"], o["max_retries"], o["timeout_ms"], o["priority"])
        if self.native.finalize_run_if_terminal(run_id) == "failed":
            self._compensate(run_id, wf)

    def _result_of(self, wf, by_name, name):
        """What step `name` gave: its job's result, or for a fan-out the list
        of its children's results in the order of their items."""
        if wf.steps[name].kind != "fan_out":
            return self.app.result(by_name[name].job_id)
        prefix = name + "["
        children = [n for n in by_name.values() if n.node_name.startswith(prefix) and n.node_name.endswith("]")
                    and n.node_name[len(prefix):-1].isdigit()]
        children.sort(key=lambda n: int(n.node_name[len(prefix):-1]))
        return [self.app.result(n.job_id) for n in children]

    def _fail_fast(self, run_id, wf, nodes):
        for n in nodes:
            if n.status in ("pending", "waiting_approval"):
                self.native.skip_workflow_node(run_id, n.node_name)
        if self.native.finalize_run_if_terminal(run_id) == "failed":
            self._compensate(run_id, wf)

    # ---- compensation -------------------------------------------------------
    def _compensate(self, run_id, wf, nodes=None):
        """Undoes the run's completed steps; `nodes` as read after the run was
        finalised, else they are read here."""
        if nodes is None:
            _, nodes = self.native.get_workflow_run_detail(run_id)
        by_name = {n.node_name: n for n in nodes}
        todo = [s for s in reversed(list(wf.steps.values()))
                if s.compensate and by_name.get(s.name) is not None and by_name[s.name].status == "completed"]
        if not todo:
            return
        self.native.set_workflow_run_compensating(run_id)
        for s in todo:
            node = by_name[s.name]
            value = self.app.result(node.job_id) if node.job_id else None
            meta = json.dumps({_COMPENSATION_KEY: [run_id, s.name]})
            job_id = self.app.enqueue(s.compensate, (value,), metadata=meta).id
            self.native.set_workflow_node_compensation_job(run_id, s.name, job_id, _now_ms())

    def _compensation_done(self, of, succeeded, error):
        run_id, node = of
        now = _now_ms()
        if succeeded:
            self.native.set_workflow_node_compensated(run_id, node, now)
        else:
            self.native.set_workflow_node_compensation_failed(run_id, node, error or "failed", now)
        _, nodes = self.native.get_workflow_run_detail(run_id)
        if any(n.status == "compensating" for n in nodes):
            return
        if any(n.status == "compensation_failed" for n in nodes):
            self.native.set_workflow_run_compensation_failed(run_id, now, "compensation failed")
        else:
            self.native.set_workflow_run_compensated(run_id, now)
