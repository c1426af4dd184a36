"""Tasks the attached-executor tests run in prefork children."""

import os
import time


def pid():
    return os.getpid()


def add(a, b):
    return a + b


def nap(seconds, mark=None):
    if mark:
        # Tells the test that the job has reached its child.
        open(mark, "w").close()
    time.sleep(seconds)
    return "rested"


def durable():
    """Two run steps and a durable sleep; each run step's value is made when
    it runs, so a replayed one shows by its unchanged value."""
    from kestal import context
    from kestal.steps.errors import StepSleepSignal

    job = context.current_job()
    session = job.steps.open_step_session(job.id, job.retry_count)
    try:
        values = []
        for name in ("fetch", "store"):
            decision = session.begin_run(name)
            if decision.memoized is None:
                value = f"{name}@{time.time_ns()}"
                session.commit_run(decision, value.encode())
            else:
                value = decision.memoized.decode()
            values.append(value)
        nap = session.sleep_for(60_000)
        if not nap.elapsed:
            raise StepSleepSignal(nap.wake_at)
        return values
    finally:
        session.finish()


app = {"exec.pid": pid, "exec.add": add, "exec.nap": nap, "exec.durable": durable}
