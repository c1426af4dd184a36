"""The app of the fork tests (test_fork.py): a kestal.app.Queue made at
import, as a program's tasks module makes it before the program forks, on
the store named by KESTAL_FORK_BACKEND and KESTAL_FORK_WHERE (an SQLite path,
a Redis URL, or a PostgreSQL URL and schema joined by '#').

It serves three kinds of forked processes: a `multiprocessing` pool's
workers (`request`), workers forked by a supervisor (`fork.add` appends
"<job id> <pid>" to KESTAL_FORK_RUNS when it runs), and a pre-loading WSGI
server's workers (`application`: GET /<i> enqueues add(i, 1), reads the job
back and answers what it found as JSON). Its tasks `fork.leaving`,
`fork.leaving_async`, `fork.signalled`, `fork.pools` and `fork.daemon` fork
children of their own. KESTAL_FORK_WORKERS, when set, is the queue's
`workers` (2 unless set); KESTAL_FORK_EXITS, when set, a file where each
process that runs its atexit handlers notes its pid."""

import atexit
import json
import multiprocessing
import os

import cloudpickle

import fork_program
from worker_support import app_queue

if os.environ.get("KESTAL_FORK_EXITS"):
    # Each process that ends through the interpreter's exit, running its
    # atexit handlers, notes its pid.
    @atexit.register
    def _note_exit(path=os.environ["KESTAL_FORK_EXITS"], pid=os.getpid):
        with open(path, "a") as f:
            f.write(f"{pid()}\n")


q = app_queue(os.environ["KESTAL_FORK_BACKEND"], os.environ["KESTAL_FORK_WHERE"],
              workers=int(os.environ.get("KESTAL_FORK_WORKERS", "2")))


@q.task(name="fork.add", max_retries=0)
def add(a, b):
    runs = os.environ.get("KESTAL_FORK_RUNS")
    if runs:
        with open(runs, "a") as f:
            f.write(f"{_current_id()} {os.getpid()}\n")
    return a + b


# Retried once: a failure that a forked child's end were taken for would be
# heard (fork_program.leaving).
@q.task(name="fork.leaving", queue="leaving", max_retries=1)
def leaving(case, folder):
    """Forks a child that leaves the task as `case` says; returns the
    child's pid and exit status."""
    pid = os.fork()
    if pid == 0:
        fork_program.child_streams(folder)
        return fork_program.leave_task(case)
    return {"child": pid, "status": fork_program.reap([pid])[pid]}


@q.task(name="fork.leaving_async", queue="leaving", max_retries=1)
async def leaving_async(case, folder):
    """leaving() as a coroutine, which gives its loop up while it waits."""
    pid = os.fork()
    if pid == 0:
        fork_program.child_streams(folder)
        return fork_program.leave_task(case)
    return {"child": pid, "status": await fork_program.reap_async(pid)}


@q.task(name="fork.signalled", queue="signalled", max_retries=0)
def signalled(folder, names, at_birth):
    """Forks children and signals them (fork_program.signal_children)."""
    return fork_program.signal_children(folder, names, at_birth)


def square(x):
    return x * x


# A pool that hangs holds its task to the timeout.
@q.task(name="fork.pools", queue="pools", max_retries=0, timeout=30)
def pools(n):
    """Squares range(n) in a multiprocessing pool of the fork start method,
    then terminates the pool."""
    workers = multiprocessing.get_context("fork").Pool(2)
    try:
        return workers.map(square, range(n))
    finally:
        workers.terminate()
        workers.join()


@q.task(name="fork.daemon", queue="spawn", max_retries=0)
def daemon(pool, folder):
    """Forks a child that runs a worker with `pool` on queue "daemon" until
    it is stopped, and returns the child's pid at once. The child writes
    {"returned": True, "held": [...]} to daemon.json once its worker has
    returned (what it raised instead, if anything); "held" are the pipes of
    the task's process (but its standard streams) that it held as it
    started."""
    worker_pipes = fork_program.own_pipes() - fork_program.own_pipes(range(3))

    def serve():
        held = sorted(fork_program.own_pipes() & worker_pipes)
        q.run_worker(queues=["daemon"], pool=pool, heartbeat_interval=0.5, drain_timeout=5)
        return {"returned": True, "held": held}

    return fork_program.fork_child(serve, os.path.join(folder, "daemon.json"))


@q.task(name="fork.whose", queue="after", max_retries=0)
def whose():
    """The pid of the process that runs it, and of its parent."""
    return [os.getpid(), os.getppid()]


def _current_id():
    from kestal import context

    job = context.current_job()
    return job.id if job is not None else "?"


def arguments(job):
    """The (args, kwargs) a job of this app carries."""
    return cloudpickle.loads(bytes(job.payload_bytes))


def request(i):
    """One request of a forked process: enqueues add(i, 1) and reads the job
    back. Returns (i, the job's id or None, what was wrong or None)."""
    try:
        job = add.delay(i, 1)
        got = q.native.get_job(job.id)
    except Exception as e:  # noqa: BLE001 - the test counts every failure, with its text
        return i, None, f"{type(e).__name__}: {e}"
    if got is None:
        return i, job.id, f"get_job({job.id}) found nothing"
    if got.id != job.id or arguments(got) != ((i, 1), None):
        return i, job.id, f"get_job({job.id}) answered job {got.id} of {arguments(got)}"
    return i, job.id, None


def application(environ, start_response):
    i = int(environ.get("PATH_INFO", "/0").strip("/") or 0)
    _, job_id, wrong = request(i)
    body = json.dumps({"i": i, "id": job_id, "wrong": wrong, "pid": os.getpid()}).encode()
    start_response("200 OK" if wrong is None else "500 Internal Server Error",
                   [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    return [body]
