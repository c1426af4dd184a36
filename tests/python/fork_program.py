"""Programs that open a queue and then fork, for test_fork.py. Each writes
one line of JSON on its standard output at its end: what every process saw,
for the test to judge.

    python3 fork_program.py SCENARIO BACKEND WHERE FOLDER [ARG]

WHERE is the SQLite file, the PostgreSQL URL and schema joined by "#", or the
Redis URL (BACKEND sqlite, postgres or redis); FOLDER is the program's own,
where its children leave their reports and logs. The scenarios:

    siblings used|opened  four children forked at once from a queue that was
                          used (jobs, topics, workflows) or only opened; each
                          makes its calls and checks every answer against
                          its own call
    child_exit            a child uses the queue and ends with a normal
                          interpreter exit; then the parent calls again
    busy                  children forked one after another while a thread
                          of the parent is inside a long enqueue_batch
    pool                  a multiprocessing pool forked from a program whose
                          kestal.app.Queue was made at import (fork_app.py)
                          serves enqueue and get_job requests
    supervisor in-process|prefork
                          jobs enqueued, then workers forked, each calling
                          run_worker with that pool, until every job is done
    opening               PostgreSQL: a fork while a thread of the parent
                          opens the workflow store; the child opens it itself
    serving in-process|prefork
                          a child forked while a thread of the parent runs a
                          worker runs two workers of its own, one after the
                          other, each until its jobs are done
    signals signal|worker
                          a task forks while its worker serves on the main
                          thread; the child takes a signal, or first runs a
                          worker of its own: its signals reach the wakeup fd
                          the program set, not the parent's run
    leaving in-process|prefork
                          tasks (plain and coroutine) fork, and each child
                          leaves the task function by sys.exit, an exception
                          or a return; then plain jobs run
    signalled in-process|prefork default|program|born
                          a task forks children and sends each a signal,
                          once it waits or ("born") as it is born; the
                          program has Python's handlers, or a SIGTERM
                          handler of its own, when the worker starts
    pools in-process|prefork
                          tasks map in multiprocessing pools of the fork
                          start method and terminate them; then the worker
                          is sent SIGTERM
    daemon in-process|prefork
                          a task forks a child that runs a worker of its own
                          with the same pool, which serves on after the
                          worker that forked it has ended, until SIGTERM

Every wait is bounded; every child is reaped (killed first when it has not
ended within its bound, which the report says)."""

import asyncio
import json
import os
import random
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
from urllib.parse import parse_qs, urlsplit

import cloudpickle

CHILD_BOUND = 60  # seconds a child gets to end (CI may run on two busy cores)
SIBLINGS = 4
CALLS = 150


def open_app(backend, where, **options):
    from worker_support import app_queue

    return app_queue(backend, where, **options)


# ---- children ------------------------------------------------------------------------------------------------------


def fork_child(body, report_path, normal_exit=False):
    """Forks a child that runs `body()` and writes what it returns (or the
    exception it raised) as JSON to `report_path`. The child ends with
    os._exit, or with a normal interpreter exit (finalizers run) when
    `normal_exit`."""
    pid = os.fork()
    if pid:
        return pid
    status = 1
    try:
        try:
            report = body()
            status = 0
        except BaseException:  # noqa: BLE001 - the report says what happened
            report = {"raised": traceback.format_exc()}
        with open(report_path, "w") as f:
            json.dump(report, f)
    finally:
        # Nothing of the parent's part of the program runs on in the child.
        if not normal_exit:
            os._exit(status)
    sys.exit(status)


def reap(pids, bound=CHILD_BOUND):
    """Waits for every child for at most `bound` seconds together; those
    still running then are killed. Returns {pid: exit status or "hung"}."""
    deadline = time.monotonic() + bound
    ended = {}
    while len(ended) < len(pids) and time.monotonic() < deadline:
        for pid in pids:
            if pid not in ended:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    ended[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    for pid in pids:
        if pid not in ended:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            ended[pid] = "hung"
    return ended


def read_report(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def wait_readable(fd, bound=CHILD_BOUND):
    """Blocks until `fd` is readable (its writer closed it) or `bound` passes."""
    select.select([fd], [], [], bound)


class Calls:
    """The calls of one process and what went wrong in them: an error raised
    by a call, or an answer that is not the one to its own call."""

    def __init__(self, native, name):
        self.native = native
        self.name = name
        self.errors = []
        self.wrong = []
        self.ids = []

    def call(self, what, fn):
        try:
            return fn()
        except Exception as e:  # noqa: BLE001 - counted, with its text
            self.errors.append(f"{what}: {type(e).__name__}: {e}")
            return None

    def check(self, ok, what):
        if not ok:
            self.wrong.append(what)

    def job(self, i):
        """Enqueues a job on this process's queue, reads it back and counts
        the queue's jobs; each answer checked against the call."""
        queue = self.name
        payload = f"{self.name}:{i}".encode()
        job = self.call(f"enqueue {i}", lambda: self.native.enqueue("fork.task", payload, queue=queue))
        if job is None:
            return
        self.check(job.queue == queue and bytes(job.payload_bytes) == payload,
                   f"enqueue {i} answered job {job.id} of {job.queue} {bytes(job.payload_bytes)!r}")
        self.ids.append(job.id)
        got = self.call(f"get_job {i}", lambda: self.native.get_job(job.id))
        self.check(got is not None and got.id == job.id and bytes(got.payload_bytes) == payload,
                   f"get_job({job.id}) answered {got and (got.id, bytes(got.payload_bytes))}")
        count = self.call(f"count {i}", lambda: self.native.count_pending_by_queue(queue))
        self.check(count == len(self.ids), f"count_pending_by_queue after {len(self.ids)} jobs answered {count}")

    def topic(self, i):
        """Publishes to this process's topic: one job, on its subscription's queue."""
        payload = f"{self.name}:topic:{i}".encode()
        jobs = self.call(f"publish {i}", lambda: self.native.publish(f"{self.name}-topic", payload))
        if jobs is None:
            return
        self.check(len(jobs) == 1 and jobs[0].queue == f"{self.name}-sub" and bytes(jobs[0].payload_bytes) == payload,
                   f"publish {i} answered {[(j.queue, bytes(j.payload_bytes)) for j in jobs]}")

    def workflow(self, i):
        """Submits a one-step workflow and reads its run back."""
        import kestal._kestal as k

        builder = k.PyWorkflowBuilder()
        builder.add_step("only", f"{self.name}.step")
        dag, meta = builder.serialize()
        handle = self.call(f"submit_workflow {i}", lambda: self.native.submit_workflow(
            self.name, 1, dag, meta, {"only": f"{self.name}:wf:{i}".encode()}, queue_default=f"{self.name}-wf"))
        if handle is None:
            return
        status = self.call(f"get_workflow_run_status {i}", lambda: self.native.get_workflow_run_status(handle.run_id))
        if status is None:
            return
        nodes = status.node_statuses()
        self.check(status.run_id == handle.run_id and list(nodes) == ["only"],
                   f"get_workflow_run_status({handle.run_id}) answered run {status.run_id} of {list(nodes)}")
        node_job = nodes["only"]["job_id"] if "only" in nodes else None
        got = self.call(f"workflow job {i}", lambda: self.native.get_job(node_job)) if node_job else None
        self.check(got is not None and got.task_name == f"{self.name}.step",
                   f"the job of workflow run {handle.run_id} is {got and got.task_name}")

    def subscribe(self):
        self.call("register_subscription", lambda: self.native.register_subscription(
            f"{self.name}-topic", f"{self.name}-subscription", "fork.topic", queue=f"{self.name}-sub"))

    def report(self, **more):
        return {"errors": self.errors, "wrong": self.wrong, "ids": self.ids, **more}


def run_calls(native, name, calls, every=25):
    """`calls` jobs on the process's own queue; every `every`th call also a
    publish and a workflow."""
    c = Calls(native, name)
    c.subscribe()
    for i in range(calls):
        c.job(i)
        if i % every == 0:
            c.topic(i)
            c.workflow(i)
    return c


def stored_check(native, name, ids):
    """What the store holds on `name`'s queue, against the ids its process made."""
    try:
        stored = {j.id for j in native.list_jobs(queue=name, limit=len(ids) + 50)}
    except Exception as e:  # noqa: BLE001 - the parent's own call failing is a finding too
        return {"error": f"list_jobs: {type(e).__name__}: {e}"}
    return {"missing": sorted(set(ids) - stored), "extra": sorted(stored - set(ids))}


# ---- scenarios -----------------------------------------------------------------------------------------------------


def siblings(backend, where, folder, mode):
    app = open_app(backend, where)
    native = app.native
    parent = None
    if mode == "used":
        parent = run_calls(native, "parent", 5, every=2)
    go_read, go_write = os.pipe()
    pids = []
    for n in range(SIBLINGS):
        def body(n=n):
            os.close(go_write)
            wait_readable(go_read)  # all the children start together
            return run_calls(native, f"child{n}", CALLS).report()

        pids.append(fork_child(body, os.path.join(folder, f"child{n}.json")))
    os.close(go_read)
    os.close(go_write)
    ended = reap(pids)
    children = {}
    for n, pid in enumerate(pids):
        report = read_report(os.path.join(folder, f"child{n}.json")) or {}
        report["status"] = ended[pid]
        if "ids" in report:
            report["stored"] = stored_check(native, f"child{n}", report["ids"])
        children[f"child{n}"] = report
    after = run_calls(native, "after", 3, every=1)
    return {"children": children, "parent": parent and parent.report(), "after": after.report()}


def own_tcp_links():
    """The TCP connections this process holds: (its port, the peer's port)."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    links = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            # sl, local address, remote address, state, ..., inode (the tenth)
            fields = row.split()
            if fields[9] in inodes:
                links.add((int(fields[1].rpartition(":")[2], 16), int(fields[2].rpartition(":")[2], 16)))
    return links


def sessions(backend, where):
    """The program's own sessions on its server: PostgreSQL backend pids (of
    the URL's application_name), Redis client ids (of the connections this
    process holds to the server). Sessions of other processes on the same
    database (another test's, ending) are not the program's."""
    if backend == "postgres":
        url = where.split("#")[0]
        name = parse_qs(urlsplit(url).query)["application_name"][0]
        out = subprocess.run(["psql", url, "-tAc", f"SELECT pid FROM pg_stat_activity WHERE application_name = "
                                                   f"'{name}' AND pid <> pg_backend_pid() ORDER BY pid"],
                             capture_output=True, text=True, timeout=60, check=True)
        return sorted(int(line) for line in out.stdout.split())
    if backend == "redis":
        import redis_client

        server = redis_client.read_url(where)
        if server.socket_path:
            raise ValueError("the program's Redis sessions are told apart by their TCP ports: a Unix socket's "
                             "clients all have one address")
        listed = redis_client.run(where, "CLIENT", "LIST")
        listed = listed.decode() if isinstance(listed, bytes) else listed
        # Read after the list, so that each connection of the program listed is known.
        own = own_tcp_links()
        ids = []
        for line in listed.splitlines():
            fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
            port = fields.get("addr", "").rpartition(":")[2]
            if fields.get("cmd") != "client|list" and port.isdigit() and (int(port), server.port) in own:
                ids.append(int(fields["id"]))
        return sorted(ids)
    return []


def child_exit(backend, where, folder):
    app = open_app(backend, where)
    native = app.native
    before = run_calls(native, "before", 10, every=5)
    held = sessions(backend, where)

    def body():
        return run_calls(native, "child", 20, every=10).report()

    pid = fork_child(body, os.path.join(folder, "child.json"), normal_exit=True)
    status = reap([pid])[pid]
    child = read_report(os.path.join(folder, "child.json")) or {}
    child["status"] = status
    after = run_calls(native, "after", 10, every=5)
    child["stored"] = stored_check(native, "child", child.get("ids", []))
    return {"before": before.report(), "child": child, "after": after.report(), "held": held,
            "held_after": sessions(backend, where)}


def busy(backend, where, folder):
    app = open_app(backend, where)
    native = app.native
    native.enqueue("fork.task", b"warm", queue="warm")
    inside = threading.Event()
    stop = threading.Event()
    batches = {"calls": 0, "errors": []}
    size = 20000

    def batch_loop():
        names, payloads, queues = ["fork.batch"] * size, [bytes(32)] * size, ["busy"] * size
        while not stop.is_set():
            inside.set()
            try:
                native.enqueue_batch(names, payloads, queues=queues)
            except Exception as e:  # noqa: BLE001 - reported
                batches["errors"].append(f"{type(e).__name__}: {e}")
            inside.clear()
            batches["calls"] += 1

    thread = threading.Thread(target=batch_loop, daemon=True)
    thread.start()
    inside.wait(CHILD_BOUND)
    pids, in_call = [], []
    for n in range(8):
        time.sleep(random.uniform(0.01, 0.1))
        in_call.append(inside.is_set())

        def body(n=n):
            c = Calls(native, f"child{n}")
            for i in range(20):
                c.job(i)
            return c.report()

        pids.append(fork_child(body, os.path.join(folder, f"child{n}.json")))
    ended = reap(pids)
    stop.set()
    thread.join(CHILD_BOUND)
    children = {}
    for n, pid in enumerate(pids):
        report = read_report(os.path.join(folder, f"child{n}.json")) or {}
        report["status"] = ended[pid]
        report["forked_inside_call"] = in_call[n]
        if "ids" in report:
            report["stored"] = stored_check(native, f"child{n}", report["ids"])
        children[f"child{n}"] = report
    return {"children": children, "batches": batches, "batch_thread_ended": not thread.is_alive()}


def pool(backend, where, folder):
    import multiprocessing

    import fork_app

    requests = 400
    with multiprocessing.get_context("fork").Pool(4) as workers:
        answered = workers.map_async(fork_app.request, range(requests), chunksize=1)
        try:
            answers = answered.get(CHILD_BOUND)
        except multiprocessing.TimeoutError:
            answers = None
        workers.terminate()
        workers.join()
    if answers is None:
        return {"timed_out": True}
    native = fork_app.q.native
    stored = {}
    for listed in native.list_jobs(task_name="fork.add", limit=requests + 50):
        (i, _), _ = fork_app.arguments(native.get_job(listed.id))
        stored[listed.id] = i
    return {"wrong": [[i, w] for i, _, w in answers if w is not None],
            "made": {job_id: i for i, job_id, _ in answers if job_id is not None}, "stored": stored}


def supervisor(backend, where, folder, pool_name):
    import fork_app

    native = fork_app.q.native
    jobs = 300
    ids = [fork_app.add.delay(i, 1000).id for i in range(jobs)]
    pids = []
    for n in range(3):
        log = os.path.join(folder, f"worker{n}.log")

        def body(log=log, n=n):
            import logging

            from kestal import log_config

            fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
            os.dup2(fd, 2)
            log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")
            fork_app.q.run_worker(pool=None if pool_name == "in-process" else "prefork", worker_id=f"forked-{n}",
                                  heartbeat_interval=0.5, drain_timeout=5)
            return {"returned": True}

        pids.append(fork_child(body, os.path.join(folder, f"worker{n}.json")))
    # The supervisor's own calls meanwhile are checked as well.
    own = Calls(native, "supervisor")
    deadline = time.monotonic() + CHILD_BOUND
    done = 0
    while time.monotonic() < deadline:
        stats = own.call("stats_by_queue", lambda: native.stats_by_queue("default"))
        done = stats["completed"] if stats else done
        if done >= jobs:
            break
        time.sleep(0.05)
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    ended = reap(pids, 30)
    results = {}
    for job_id in ids:
        job = own.call(f"get_job {job_id}", lambda: native.get_job(job_id))
        results[job_id] = None if job is None else [job.status, job.result_bytes and
                                                     cloudpickle.loads(bytes(job.result_bytes))]
    runs = {}
    runs_file = os.environ["KESTAL_FORK_RUNS"]
    if os.path.exists(runs_file):
        with open(runs_file) as f:
            for line in f:
                job_id, pid = line.split()
                runs.setdefault(job_id, []).append(int(pid))
    logs = {}
    for n in range(3):
        path = os.path.join(folder, f"worker{n}.log")
        logs[f"worker{n}"] = open(path).read() if os.path.exists(path) else ""
    workers = {f"worker{n}": {"status": ended[pid], "report": read_report(os.path.join(folder, f"worker{n}.json"))}
               for n, pid in enumerate(pids)}
    return {"completed": done, "ids": ids, "results": results, "runs": runs, "logs": logs, "workers": workers,
            "supervisor": own.report()}


def completed(native, queue, count, bound=CHILD_BOUND):
    """Waits, at most `bound` seconds, until `count` jobs of `queue` have
    completed; the number completed then."""
    deadline = time.monotonic() + bound
    while True:
        done = native.stats_by_queue(queue)["completed"]
        if done >= count or time.monotonic() >= deadline:
            return done
        time.sleep(0.05)


def serve(app, queue, count, pool_name):
    """Runs a worker on this thread until `count` jobs of `queue` have
    completed (another thread asks it to stop then, or once its bound has
    passed). How many completed."""
    done = []

    def stop_when_done():
        try:
            done.append(completed(app.native, queue, count))
        finally:
            app.request_shutdown()

    stopper = threading.Thread(target=stop_when_done)
    stopper.start()
    app.run_worker(queues=[queue], pool=pool_name, heartbeat_interval=0.5, drain_timeout=5)
    stopper.join(CHILD_BOUND)
    return done[0] if done else None


def serve_until_done(app, queue, count, pool_name):
    """Enqueues `count` jobs on `queue` and serves them (serve)."""
    for i in range(count):
        app.enqueue("fork.add", (i, 1000), queue=queue)
    return serve(app, queue, count, pool_name)


def serving(backend, where, folder, pool_name):
    import logging

    import fork_app
    from kestal import log_config

    pool_name = None if pool_name == "in-process" else pool_name
    app = fork_app.q
    log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")
    for i in range(10):
        app.enqueue("fork.add", (i, 1), queue="parent")
    failed = []

    def parent_run():
        try:
            app.run_worker(queues=["parent"], pool=pool_name, heartbeat_interval=0.5, drain_timeout=5)
        except BaseException:  # noqa: BLE001 - reported
            failed.append(traceback.format_exc())

    runner = threading.Thread(target=parent_run)
    runner.start()
    parent_done = completed(app.native, "parent", 10)

    def body():
        # Two runs one after the other, as a fresh process could make them.
        return {"first": serve_until_done(app, "child-first", 20, pool_name),
                "second": serve_until_done(app, "child-second", 20, pool_name)}

    pid = fork_child(body, os.path.join(folder, "child.json"))
    status = reap([pid], 2 * CHILD_BOUND)[pid]
    app.request_shutdown()
    runner.join(CHILD_BOUND)
    child = read_report(os.path.join(folder, "child.json")) or {}
    child["status"] = status
    return {"parent_done": parent_done, "parent_ended": not runner.is_alive(), "parent_failed": failed,
            "child": child}


def own_pipes(fds=None):
    """The pipes this process holds open (on `fds`, when given), by their
    inode names."""
    found = set()
    for fd in os.listdir("/proc/self/fd") if fds is None else fds:
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("pipe:"):
            found.add(target)
    return found


def signals(backend, where, folder, mode):
    """A task forks while its worker serves on the parent's main thread,
    where the program set the signal module's wakeup fd. The child
    ("signal") takes a signal, or ("worker") first runs a worker of its own
    and then takes it; it reports its wakeup fd, whether
    its handler ran and its byte reached the wakeup fd the program set, and
    which of the pipes the parent's run opened it still holds."""
    import fork_app

    app = fork_app.q
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_read, False)
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    before = own_pipes()
    run_pipes, ended = set(), []

    def child():
        handled = []
        signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
        served = serve_until_done(app, "child", 5, None) if mode == "worker" else None
        os.kill(os.getpid(), signal.SIGUSR1)
        deadline = time.monotonic() + CHILD_BOUND
        got = b""
        while (not handled or not got) and time.monotonic() < deadline:
            try:
                got += os.read(wake_read, 64)
            except BlockingIOError:
                time.sleep(0.01)
        return {"served": served, "handled": handled, "bytes": list(got), "wakeup": signal.set_wakeup_fd(-1),
                "run_pipes_held": sorted(own_pipes() & run_pipes)}

    @app.task(name="fork.signals", max_retries=0)
    def fork_in_task():
        run_pipes.update(own_pipes() - before)
        pid = fork_child(child, os.path.join(folder, "child.json"))
        ended.append(reap([pid])[pid])

    job = fork_in_task.delay()
    served = serve(app, "default", 1, None)
    stored = app.native.get_job(job.id)
    return {"served": served, "job": stored.status if stored else None, "status": ended, "run_pipes": sorted(run_pipes),
            "wake_write": wake_write, "parent_wakeup": signal.set_wakeup_fd(-1),
            "child": read_report(os.path.join(folder, "child.json")) or {}}


def leave_task(case):
    """How a task's child leaves the task function: SystemExit(3),
    SystemExit(None), SystemExit with a text, an exception, or a return."""
    if case == "exit3":
        sys.exit(3)
    if case == "exit_none":
        sys.exit()
    if case == "exit_text":
        sys.exit("the child says no")
    if case == "raise":
        raise LookupError("raised in the child")
    return "the child's value"


def child_streams(folder):
    """The child's stdout and stderr go to files named by its pid; it writes
    a line on stdout that it does not flush."""
    for fd, suffix in ((1, "out"), (2, "err")):
        named = os.open(os.path.join(folder, f"{os.getpid()}.{suffix}"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(named, fd)
        os.close(named)
    print("written by the child", end="")


async def reap_async(pid, bound=CHILD_BOUND):
    """reap() of one child for a coroutine, which gives the loop up between
    its looks."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        await asyncio.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


LEAVINGS = ("exit3", "exit_none", "exit_text", "raise", "return")


def leaving(backend, where, folder, pool_name):
    """Tasks of fork_app fork (fork.leaving on the runners, fork.leaving_async
    as a coroutine), and each child leaves the task as its case says
    (leave_task) instead of ending with os._exit. Each task waits for its
    child and returns its exit status. Then 20 plain jobs each return the
    pids of the process that ran them and of its parent. Middleware hooks and
    event listeners note every call, with the pid of the process they ran in;
    a process that runs its atexit handlers notes its pid (fork_app)."""
    import logging

    exits = os.path.join(folder, "exits.txt")
    os.environ["KESTAL_FORK_EXITS"] = exits
    import fork_app
    from kestal import log_config
    from kestal.events import EventType

    app = fork_app.q
    log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")
    heard = os.path.join(folder, "heard.txt")

    def note(what, job_id):
        with open(heard, "a") as f:
            f.write(f"{what} {job_id} {os.getpid()}\n")

    class Noting:
        def on_retry(self, ctx, exc, retry_count):
            note("on_retry", ctx.id)

        def on_dead_letter(self, ctx, exc):
            note("on_dead_letter", ctx.id)

        def on_timeout(self, ctx):
            note("on_timeout", ctx.id)

        def on_cancel(self, ctx):
            note("on_cancel", ctx.id)

    app.add_middleware(Noting())
    for event in EventType:
        app.on(event, lambda payload, event=event: note(event.value, payload.get("job_id")))

    jobs = {kind: {case: task.delay(case, folder).id for case in LEAVINGS}
            for kind, task in (("plain", fork_app.leaving), ("coroutine", fork_app.leaving_async))}
    after, waited = [], {}

    def then_plain_jobs():
        try:
            # Every child that hangs is killed past its bound, all at once.
            waited["leaving"] = completed(app.native, "leaving", 2 * len(LEAVINGS), 2 * CHILD_BOUND)
            after.extend(fork_app.whose.delay().id for _ in range(20))
            waited["after"] = completed(app.native, "after", 20)
        finally:
            app.request_shutdown()

    stopper = threading.Thread(target=then_plain_jobs)
    stopper.start()
    app.run_worker(queues=["leaving", "after"], pool=None if pool_name == "in-process" else pool_name,
                   heartbeat_interval=0.5, drain_timeout=5)
    stopper.join(CHILD_BOUND)

    def outcome(job_id):
        job = app.native.get_job(job_id)
        value = job.result_bytes and cloudpickle.loads(bytes(job.result_bytes))
        return {"status": job.status, "value": value, "retry_count": job.retry_count,
                "errors": [str(e) for e in app.native.get_job_errors(job_id)]}

    def streams(value):
        child = value.get("child") if isinstance(value, dict) else None
        read = {}
        for suffix in ("out", "err"):
            path = os.path.join(folder, f"{child}.{suffix}")
            read[suffix] = open(path).read() if os.path.exists(path) else None
        return read

    report = {kind: {case: outcome(job_id) for case, job_id in cases.items()} for kind, cases in jobs.items()}
    for cases in report.values():
        for job in cases.values():
            job.update(streams(job["value"]))
    heard_lines = open(heard).read().splitlines() if os.path.exists(heard) else []
    exited = [int(pid) for pid in open(exits).read().split()] if os.path.exists(exits) else []
    return {"jobs": report, "waited": waited, "worker": os.getpid(), "heard": heard_lines, "exited": exited,
            "after": [outcome(job_id) for job_id in after]}


# What the program's own SIGTERM handler ends a process with ("program", "born").
PROGRAM_SIGTERM_EXIT = 43


def signal_children(folder, names, at_birth):
    """Forks a child for each signal of `names` in turn and sends it that
    signal once it waits or, `at_birth`, as soon as os.fork() returns. The
    child writes its stdout and stderr to files named by its pid
    (child_streams) and waits in the task for the signal, which ends it or
    else lets it return after CHILD_BOUND. {signal: {"child": pid, "status":
    its exit status}}."""
    ends = {}
    for name in names:
        ready_read, ready_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(ready_read)
            child_streams(folder)
            os.close(ready_write)
            # In short naps: the signal comes as soon as the child says it
            # waits, and one that a Python handler takes, come after the
            # interpreter last looked for signals but before a sleep began,
            # does not end that sleep; its handler runs once the sleep is
            # over.
            deadline = time.monotonic() + CHILD_BOUND
            while time.monotonic() < deadline:
                time.sleep(0.05)
            return "the child was not ended by its signal"
        os.close(ready_write)
        if not at_birth:
            wait_readable(ready_read)
        os.close(ready_read)
        os.kill(pid, getattr(signal, name))
        ends[name] = {"child": pid, "status": reap([pid])[pid]}
    return ends


def signalled(backend, where, folder, pool_name, handling):
    """A task (fork.signalled) forks children and signals them: SIGTERM,
    SIGUSR1 and SIGINT once each child waits, or ("born") SIGTERM as the
    child is born. The program takes SIGINT as Python does (as in a
    terminal, whatever the test runner left it) and, but with "default",
    SIGTERM with a handler of its own, before its worker starts; with "c"
    set in C, as interrupt_twice_program's HANDLERS "c" (SIGTERM ends a
    process by _exit(SIGTERM)). With
    "born" each child runs, before the package's hooks after a fork, one of
    the program's that takes a second: the signal comes while the child is
    not yet the program's again. Each child's end, and what it wrote on
    stderr."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if handling == "c":
        from interrupt_twice_program import set_from_c

        set_from_c(False)
    elif handling != "default":
        signal.signal(signal.SIGTERM, lambda *_: os._exit(PROGRAM_SIGTERM_EXIT))
    if handling == "born":
        os.register_at_fork(after_in_child=lambda: time.sleep(1))
    import fork_app

    app = fork_app.q
    names, at_birth = (["SIGTERM"], True) if handling == "born" else (["SIGTERM", "SIGUSR1", "SIGINT"], False)
    job = fork_app.signalled.delay(folder, names, at_birth)
    served = serve(app, "signalled", 1, None if pool_name == "in-process" else pool_name)
    stored = app.native.get_job(job.id)
    ends = cloudpickle.loads(bytes(stored.result_bytes)) if stored.result_bytes else {}
    for end in ends.values():
        path = os.path.join(folder, f"{end['child']}.err")
        end["err"] = open(path).read() if os.path.exists(path) else None
    return {"served": served, "job": stored.status, "errors": [str(e) for e in app.native.get_job_errors(job.id)],
            "ends": ends}


def finished(native, ids, bound=CHILD_BOUND):
    """Waits, at most `bound` seconds, until every job of `ids` has ended
    (complete, dead, failed or cancelled); {job id: its status} then."""
    deadline = time.monotonic() + bound
    while True:
        statuses = {job_id: native.get_job(job_id).status for job_id in ids}
        if time.monotonic() >= deadline or all(s in ("complete", "dead", "failed", "cancelled")
                                               for s in statuses.values()):
            return statuses
        time.sleep(0.05)


def pools(backend, where, folder, pool_name):
    """20 tasks (fork.pools) each map in a multiprocessing pool of the fork
    start method and terminate it. Once all have ended, the program sends
    itself SIGTERM, which the worker drains on; the program then ends as
    programs do, after multiprocessing's exit handler has joined whatever
    children it still knows of."""
    import fork_app

    app = fork_app.q
    ids = [fork_app.pools.delay(6).id for _ in range(20)]
    statuses = {}

    def then_sigterm():
        try:
            # A task whose pool hangs runs to its timeout.
            statuses.update(finished(app.native, ids, 2 * CHILD_BOUND))
        finally:
            os.kill(os.getpid(), signal.SIGTERM)

    stopper = threading.Thread(target=then_sigterm)
    stopper.start()
    app.run_worker(queues=["pools"], pool=None if pool_name == "in-process" else pool_name, heartbeat_interval=0.5,
                   drain_timeout=5)
    stopper.join(CHILD_BOUND)
    values, errors = {}, {}
    for job_id in ids:
        job = app.native.get_job(job_id)
        values[job_id] = job.result_bytes and cloudpickle.loads(bytes(job.result_bytes))
        errors[job_id] = [str(e) for e in app.native.get_job_errors(job_id)]
    return {"statuses": statuses, "values": values, "errors": {k: v for k, v in errors.items() if v}}


def gone(pid, bound=CHILD_BOUND):
    """Waits, at most `bound` seconds, until process `pid` has ended (a
    child of this process is reaped; another one, reaped by whoever
    inherited it, is gone or a zombie), and kills it past that. Its exit
    status when it was this process's child, "ended" when it was not, or
    "hung"."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
        except ChildProcessError:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rpartition(")")[2].split()[0] == "Z":
                        return "ended"
            except FileNotFoundError:
                return "ended"
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    return "hung"


def daemon(backend, where, folder, pool_name):
    """A task (fork.daemon) forks a child that runs a worker of its own
    with the same pool, on queue "daemon", and leaves it running. Its worker
    serves 20 jobs while the worker that forked it serves, and 5 more once
    that one has ended; then it is sent SIGTERM."""
    import fork_app

    pool_name = None if pool_name == "in-process" else pool_name
    app = fork_app.q
    job = fork_app.daemon.delay(pool_name, folder)
    report = {}

    def then_daemon_jobs():
        try:
            report["spawned"] = completed(app.native, "spawn", 1)
            for i in range(20):
                app.enqueue("fork.add", (i, 1), queue="daemon")
            report["served"] = completed(app.native, "daemon", 20)
        finally:
            app.request_shutdown()

    stopper = threading.Thread(target=then_daemon_jobs)
    stopper.start()
    app.run_worker(queues=["spawn"], pool=pool_name, heartbeat_interval=0.5, drain_timeout=5)
    stopper.join(CHILD_BOUND)
    stored = app.native.get_job(job.id)
    pid = stored.result_bytes and cloudpickle.loads(bytes(stored.result_bytes))
    report["job"] = stored.status
    if not pid:
        return report
    for i in range(5):
        app.enqueue("fork.add", (i, 2), queue="daemon")
    report["served_after"] = completed(app.native, "daemon", 25) - 20
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass  # it ended already: its report says how
    report["status"] = gone(pid)
    report["child"] = read_report(os.path.join(folder, "daemon.json")) or {}
    return report


def opening(backend, where, folder):
    """PostgreSQL: a thread of the parent is opening the workflow store (its
    migrations wait for the lock another session holds) when the program
    forks; the child's first workflow call opens the store itself."""
    app = open_app(backend, where)
    native = app.native
    url, schema = where.split("#")
    key = f"kestal:migrate:{schema}:workflow_schema_migrations"
    name = parse_qs(urlsplit(url).query)["application_name"][0]

    def sessions_that(condition):
        """Waits, at most CHILD_BOUND seconds, until a session of the program
        meets `condition` (SQL over pg_stat_activity a and pg_locks l)."""
        deadline = time.monotonic() + CHILD_BOUND
        while time.monotonic() < deadline:
            out = subprocess.run(["psql", url, "-tAc", "SELECT count(*) FROM pg_stat_activity a JOIN pg_locks l "
                                                       f"USING (pid) WHERE a.application_name = '{name}' AND "
                                                       f"l.locktype = 'advisory' AND {condition}"],
                                 capture_output=True, text=True, timeout=60, check=True)
            if int(out.stdout.strip() or 0) > 0:
                return True
            time.sleep(0.05)
        return False

    holder = subprocess.Popen(["psql", url, "-qAt", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, text=True)
    try:
        holder.stdin.write(f"SELECT pg_advisory_lock(hashtextextended('{key}', 0));\n")
        holder.stdin.flush()
        held = sessions_that("l.granted")
        opened = {}

        def open_store(who):
            try:
                native.list_workflow_runs()
                opened[who] = "opened"
            except Exception as e:  # noqa: BLE001 - reported
                opened[who] = f"{type(e).__name__}: {e}"

        opener = threading.Thread(target=open_store, args=("parent",))
        opener.start()
        # The opener is inside the store's opening once its session waits for the lock.
        waiting = sessions_that("NOT l.granted")
        pid = fork_child(lambda: (open_store("child"), opened)[1], os.path.join(folder, "child.json"))
    finally:
        # Said, not left to the end of its input: the child holds that open too.
        holder.stdin.write("\\q\n")
        holder.stdin.close()
        holder.wait(60)
    status = reap([pid])[pid]
    opener.join(CHILD_BOUND)
    child = read_report(os.path.join(folder, "child.json")) or {}
    return {"held": held, "waiting": waiting, "parent": opened.get("parent"), "child": child.get("child"),
            "status": status}


SCENARIOS = {"siblings": siblings, "child_exit": child_exit, "busy": busy, "pool": pool, "supervisor": supervisor,
             "serving": serving, "opening": opening, "signals": signals, "leaving": leaving,
             "signalled": signalled, "pools": pools, "daemon": daemon}


def main():
    scenario, backend, where, folder, *more = sys.argv[1:]
    os.environ["KESTAL_FORK_BACKEND"], os.environ["KESTAL_FORK_WHERE"] = backend, where
    report = SCENARIOS[scenario](backend, where, folder, *more)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
