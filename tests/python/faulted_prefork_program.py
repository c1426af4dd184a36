"""A prefork worker that a test interrupts again and again, each time just
after a store fault, on a processor it shares with a busy loop:
python faulted_prefork_program.py BACKEND TARGET CPU ROUNDS

TARGET is a PostgreSQL URL followed by '#' and the schema, or a Redis URL.
The program and the prefork children it starts (which import this module as
`faulted_prefork_program:app`) run on processor CPU alone. Each round runs
run_worker(pool="prefork") with four children under a worker id of its own,
having said "round <n>"; its tasks are stopping_worker's ("step" takes
(folder, name, seconds): it creates the file `name` in `folder`, saying that
it began, then sleeps `seconds`).
SIGINT raises KeyboardInterrupt out of run_worker: the program says "ended
<n>" and begins the next round, and after the last one it says "done". No
worker of it takes up the jobs of another (the check for dead workers' jobs
is far off), so a job one round left "running" stays so. Log records at INFO
and above go to stderr."""

import logging
import os
import signal
import sys

from kestal import log_config
from stopping_worker import register


if __name__ == "__main__":
    from worker_support import app_queue

    backend, target, cpu, rounds = sys.argv[1:5]
    os.sched_setaffinity(0, {int(cpu)})
    # A process started with SIGINT ignored (a background job of a shell, as
    # CI may run the tests) would never see KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    log_config.configure(level=logging.INFO, fmt="%(levelname)s %(name)s: %(message)s")
    app = register(app_queue(backend, target, workers=4, scheduler_reap_interval=1_000_000))
    import faulted_prefork_program  # noqa: F401 - the children find the app by this name

    for n in range(int(rounds)):
        print("round", n, flush=True)
        try:
            app.run_worker(worker_id=f"w-faulted-{n}", heartbeat_interval=0.5, drain_timeout=2, pool="prefork",
                           app_path="faulted_prefork_program:app")
        except KeyboardInterrupt:
            print("ended", n, flush=True)
    print("done", flush=True)
else:
    from kestal.app import Queue
    from worker_support import NoStorage

    app = register(Queue(native=NoStorage()))
