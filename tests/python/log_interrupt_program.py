"""A program whose Ctrl-C lands while the engine forwards one of its log
records to Python's logging, on the main thread:
python log_interrupt_program.py URL SCHEMA FOLDER

Opens a PostgreSQL queue (URL and schema), creates FOLDER/ready and waits (at
most 60 s) for FOLDER/go, the test stopping the server meanwhile; then it
enqueues a job. The engine logs on this thread that the server cannot be
reached; a logging handler creates FOLDER/logged and sends the program
SIGINT as it handles that record, and the signal's handler then runs inside
the logging call. The program says "interrupted" when KeyboardInterrupt
reaches it, "went on" when the enqueue returned and nothing did."""

import logging
import os
import signal
import sys
import time

from kestal import log_config
from kestal._kestal import PyQueue


class CtrlCWhileLogged(logging.Handler):
    def __init__(self, folder):
        super().__init__()
        self.folder = folder

    def emit(self, record):
        if "cannot be reached" in record.getMessage():
            open(os.path.join(self.folder, "logged"), "w").close()
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(1)  # the handler runs here, as the signal interrupts the sleep


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    url, schema, folder = sys.argv[1:4]
    root = logging.getLogger()
    root.setLevel(logging.INFO)
    root.addHandler(CtrlCWhileLogged(folder))
    log_config.forward_engine_records()
    q = PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=1)
    open(os.path.join(folder, "ready"), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(folder, "go")) and time.monotonic() < deadline:
        time.sleep(0.02)
    try:
        q.enqueue("t", b"")
        for _ in range(3):  # Python code runs on after the call
            time.sleep(0.01)
        print("went on", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
