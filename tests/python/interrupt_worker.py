"""A worker that a test interrupts with SIGINT while it serves:
python interrupt_worker.py BACKEND TARGET WORKER_ID POOL

TARGET is an SQLite path, a PostgreSQL URL followed by '#' and the schema, or a
Redis URL; POOL is "in-process" or "prefork" (whose children import this
module as `interrupt_worker:app`). Two runners. Tasks "mark" (a plain
function) and "amark" (a coroutine function) take (folder, name, seconds):
each first creates the file `name` in `folder`, saying that it began, then
sleeps `seconds`. SIGINT raises KeyboardInterrupt out of run_worker, which
nothing catches. With KESTAL_TEST_LOG set, log records at INFO and above go
to stderr. With KESTAL_TEST_HOLD_CHILDREN naming a folder, each prefork child
creates `child-<pid>` there as it imports this module and waits (at most 20
s) for the file `go` before it goes on, as a child importing a slow app
would."""

import asyncio
import logging
import os
import signal
import sys
import time

from kestal import log_config


def _began(folder, name):
    with open(os.path.join(folder, name), "w"):
        pass


def register(q):
    @q.task(name="mark", max_retries=3)
    def mark(folder, name, seconds):
        _began(folder, name)
        time.sleep(seconds)

    @q.task(name="amark", max_retries=3)
    async def amark(folder, name, seconds):
        _began(folder, name)
        await asyncio.sleep(seconds)

    return q


if __name__ == "__main__":
    from worker_support import app_queue

    # A process started with SIGINT ignored (a background job of a shell, as
    # CI may run the tests) would never see KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if os.environ.get("KESTAL_TEST_LOG"):
        log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")
    backend, target, worker_id, pool = sys.argv[1:5]
    app = register(app_queue(backend, target, workers=2))
    options = {}
    if pool == "prefork":
        # Imported by its name too, so that the children are told where to
        # find it; only the children are held.
        hold = os.environ.pop("KESTAL_TEST_HOLD_CHILDREN", None)
        import interrupt_worker  # noqa: F401

        if hold:
            os.environ["KESTAL_TEST_HOLD_CHILDREN"] = hold

        options = {"pool": "prefork", "app_path": "interrupt_worker:app"}
    print("ready", flush=True)
    app.run_worker(worker_id=worker_id, heartbeat_interval=0.5, **options)
    print("stopped", flush=True)
else:
    from kestal.app import Queue
    from worker_support import NoStorage

    _hold = os.environ.get("KESTAL_TEST_HOLD_CHILDREN")
    if _hold:
        _began(_hold, f"child-{os.getpid()}")
        _until = time.monotonic() + 20
        while not os.path.exists(os.path.join(_hold, "go")) and time.monotonic() < _until:
            time.sleep(0.02)
    app = register(Queue(native=NoStorage()))
