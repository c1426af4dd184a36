"""A program that ends while its threads are inside the engine, for
test_interpreter_exit.py: daemon threads call the queue in a loop (or a worker
runs jobs in one) when the main thread reaches its end and exits with status
3. Whatever they are doing then, the process must end with that status.

    python3 exit_program.py SCENARIO BACKEND WHERE SECONDS

WHERE is the SQLite file, the PostgreSQL URL and schema joined by "#", or
the Redis URL (BACKEND sqlite, postgres or redis); for the executor scenario
(BACKEND none), a folder for the scheduler's socket. The prefork children
import this module, so everything but the queue and its tasks waits under
the __main__ guard.
"""

import asyncio
import logging
import os
import sys
import tempfile
import threading
import time

from kestal.app import Queue


# The program's arguments; a prefork child, which imports this module to
# find the queue, gets them through its environment.
ARGS = sys.argv[1:] if __name__ == "__main__" else os.environ.get("KESTAL_EXIT_ARGS", "").split("\x1f")


def _queue(backend, where):
    if backend == "sqlite":
        return Queue(db_path=where)
    if backend == "postgres":
        url, schema = where.split("#")
        return Queue(db_url=url, schema=schema, pool_size=4)
    if backend == "redis":
        return Queue(db_url=where)
    return None


q = _queue(*ARGS[1:3]) if len(ARGS) == 4 else None
log = logging.getLogger("exit_program")
if __name__ != "__main__" and q is not None:
    # A prefork child: its records (its tasks' failures) go to its own
    # logging, which the program keeps as quiet as the worker's.
    logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))


class Loud:
    """Middleware whose hooks run Python on the worker's thread."""

    def on_retry(self, ctx, error, retry_count):
        log.info("retry %s", ctx.id)

    def on_dead_letter(self, ctx, error):
        log.info("dead %s", ctx.id)


if q is not None:
    q.add_middleware(Loud())

    @q.task(name="exit.nothing")
    def nothing():
        pass

    @q.task(name="exit.spin", timeout=60)
    def spin():
        # Python code all along: the thread gives the interpreter lock up and
        # takes it back again and again.
        end = time.monotonic() + 30
        while time.monotonic() < end:
            sum(range(200))
            log.debug("spinning")

    @q.task(name="exit.nap", timeout=60)
    def nap():
        time.sleep(30)

    @q.task(name="exit.fail", max_retries=50, retry_backoff=False)
    def fail():
        raise ValueError("fails on purpose")

    @q.task(name="exit.coroutine", timeout=60)
    async def coroutine():
        for _ in range(3000):
            await asyncio.sleep(0.01)


def forever(call):
    def run():
        while True:
            call()

    threading.Thread(target=run, daemon=True).start()


def reads(job_id):
    for _ in range(2):
        forever(lambda: q.native.get_job(job_id))
        forever(lambda: q.native.list_jobs(limit=20))
        forever(lambda: q.native.stats())


def writes(job_id):
    for _ in range(2):
        forever(lambda: nothing.delay())
        forever(lambda: q.enqueue(nothing, metadata={"n": 1}))
        forever(lambda: q.native.request_cancel(nothing.delay().id))


def workflows(job_id):
    from kestal.workflows import Workflow, WorkflowTracker

    wf = Workflow("exit.flow")
    wf.step("first", nothing)
    wf.step("second", nothing, after="first")
    tracker = WorkflowTracker(q)
    tracker.register(wf)
    runs = [tracker.submit("exit.flow")]
    forever(lambda: runs.append(tracker.submit("exit.flow")))
    forever(lambda: q.native.get_workflow_run_status(runs[-1]))
    forever(lambda: q.native.get_workflow_run_detail(runs[0]))


def worker(job_id, pool=None):
    logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))
    for task in (spin, spin, nap, fail, fail, coroutine, coroutine, nothing):
        task.delay()
    options = {"threads": 4}
    if pool == "prefork":
        options["app_path"] = "exit_program:q"
        os.environ["KESTAL_EXIT_ARGS"] = "\x1f".join(ARGS)
    threading.Thread(target=q.run_worker, kwargs={"pool": pool, **options}, daemon=True).start()


def executor(folder):
    import kestal._kestal as k

    from attach_scheduler import AttachScheduler

    scheduler = AttachScheduler(tempfile.mkdtemp(dir=folder))
    ex = k.Executor(scheduler.address, "executor_app:app", ["exec.nap", "exec.add"], 2)
    scheduler.send_job("napping", "exec.nap", 30)
    scheduler.send_job("adding", "exec.add", 1, 2)
    forever(lambda: ex.wait(50))
    forever(lambda: ex.is_running())


def main():
    scenario, seconds = ARGS[0], float(ARGS[3])
    if scenario == "executor":
        executor(ARGS[2])
    else:
        job_id = nothing.delay().id
        if scenario == "prefork":
            worker(job_id, pool="prefork")
        else:
            globals()[scenario](job_id)
    time.sleep(seconds)
    sys.exit(3)


if __name__ == "__main__":
    main()
