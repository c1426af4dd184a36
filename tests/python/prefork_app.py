"""Tasks of the prefork tests. Children load `prefork_app:app`; a test's own
queue registers the same tasks with register()."""

import os
import signal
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

    @q.task(name="prefork.takes_first_cancel_signal", timeout=120, max_retries=0)
    def takes_first_cancel_signal(marker, cleaned, cleanup_s):
        # Swallows the first interrupt, as a signal that arrives just before
        # a blocking call begins is lost to it, then sleeps with the
        # interrupt in place again: only a later signal ends the sleep. Its
        # cleanup after the interrupt must run whole.
        taken = []
        saved = signal.signal(signal.SIGUSR1, lambda *_: taken.append(True))
        open(marker, "w").close()
        deadline = time.monotonic() + 60
        while not taken and time.monotonic() < deadline:
            time.sleep(0.01)
        signal.signal(signal.SIGUSR1, saved)
        try:
            time.sleep(30)
        finally:
            time.sleep(cleanup_s)
            open(cleaned, "w").close()
        return "finished"

    return q


app = register(Queue(native=NoStorage()))
