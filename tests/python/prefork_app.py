"""Tasks of the prefork tests. Children load `prefork_app:app`; a test's own
queue registers the same tasks with register()."""

import os
import time

from kestal.app import Queue
from worker_support import NoStorage


def register(q):
    @q.task(name="prefork.pid")
    def pid():
        return os.getpid()

    @q.task(name="prefork.add")
    def add(a, b, scale=1):
        return (a + b) * scale

    @q.task(name="prefork.fail", max_retries=0)
    def fail():
        raise ValueError("boom in a child")

    @q.task(name="prefork.huge_fail", max_retries=0)
    def huge_fail():
        # Longer than a frame header may be, with a lone surrogate in it.
        raise ValueError("x" * 200000 + "\udc80 end")

    @q.task(name="prefork.crash_once", max_retries=2, retry_backoff=0.05)
    def crash_once(marker):
        # The first attempt takes its child down in the middle of the job.
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
        return os.getpid()

    @q.task(name="prefork.sleep", timeout=1, max_retries=0)
    def sleep(seconds):
        time.sleep(seconds)
        return "woke"

    @q.task(name="prefork.hang", timeout=1, max_retries=0)
    def hang(marker):
        # Says it began, then never ends on its own.
        open(marker, "w").close()
        time.sleep(3600)

    @q.task(name="prefork.long", timeout=120, max_retries=0)
    def long(marker, seconds):
        open(marker, "w").close()
        time.sleep(seconds)
        return "finished"

    return q


app = register(Queue(native=NoStorage()))
