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


app = {"exec.pid": pid, "exec.add": add, "exec.nap": nap}
