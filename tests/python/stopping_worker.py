"""A worker that a test stops while its store is away:
python stopping_worker.py BACKEND TARGET POOL DRAIN

TARGET is an SQLite path, a PostgreSQL URL followed by '#' and the schema, or a
Redis URL; POOL is "in-process" or "prefork" (whose children import this
module as `stopping_worker:app`). Two runners, and only plain tasks, so that
it claims no more jobs than its runners can start. Task "step" takes (folder,
name, seconds): it creates the file `name` in `folder`, saying that it
began, then sleeps `seconds`. Task "fail" raises, and is not retried: its
job's on_dead_letter hook, run by the worker on the main thread, sends the
program SIGINT, whose handler then runs inside the hook, as a Ctrl-C that
lands while a hook runs. SIGINT raises KeyboardInterrupt out of run_worker,
which nothing catches; SIGTERM drains for DRAIN seconds, and the program then
says "stopped". Log records at INFO and above go to stderr."""

import logging
import os
import signal
import sys
import time

from kestal import log_config


def register(q):
    @q.task(name="step", max_retries=3)
    def step(folder, name, seconds):
        with open(os.path.join(folder, name), "w"):
            pass
        time.sleep(seconds)

    @q.task(name="fail", max_retries=0)
    def fail():
        raise RuntimeError("fails")

    return q


class CtrlCInHook:
    def on_dead_letter(self, ctx, error):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)  # the handler runs here, as the signal interrupts the sleep


if __name__ == "__main__":
    from worker_support import app_queue

    # A process started with SIGINT ignored (a background job of a shell, as
    # CI may run the tests) would never see KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")
    backend, target, pool, drain = sys.argv[1:5]
    app = register(app_queue(backend, target, workers=2))
    app.add_middleware(CtrlCInHook())
    options = {}
    if pool == "prefork":
        import stopping_worker  # noqa: F401 - the children find the app by this name

        options = {"pool": "prefork", "app_path": "stopping_worker:app"}
    print("ready", flush=True)
    app.run_worker(worker_id="w-stopping", heartbeat_interval=0.5, drain_timeout=int(drain), **options)
    print("stopped", flush=True)
else:
    from kestal.app import Queue
    from worker_support import NoStorage

    app = register(Queue(native=NoStorage()))
