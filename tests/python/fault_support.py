"""Fault injection for the worker tests: a PostgreSQL or Redis server of the
test's own on a free loopback port in a temporary folder, which a test may
stop and start again (the shared servers are never touched), and SQLite's
write lock held from a second connection.

Every wait here is bounded; a server that does not come up fails the test with
its log."""

import contextlib
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

START_TIMEOUT = 20  # seconds


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _find(program, *extra_dirs):
    found = shutil.which(program)
    if found:
        return found
    for d in extra_dirs:
        for root in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            candidate = os.path.join(d, root, "bin", program)
            if os.access(candidate, os.X_OK):
                return candidate
    raise RuntimeError(f"{program} not found on PATH or under {extra_dirs}")


def _port_open(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def _wait(predicate, timeout, what, log=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    detail = ""
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            detail = "\n" + f.read()[-4000:]
    raise AssertionError(f"{what} within {timeout} s{detail}")


class PrivatePostgres:
    """A PostgreSQL cluster of its own (trust authentication, role `kestal`,
    database `kestal`), on a free port; `stop()` and `start()` keep its data
    and its port."""

    def __init__(self):
        self.initdb = _find("initdb", "/usr/lib/postgresql")
        self.pg_ctl = _find("pg_ctl", "/usr/lib/postgresql")
        self.root = tempfile.mkdtemp(prefix="kestal-pg-")
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.log = os.path.join(self.root, "server.log")
        self.port = free_port()
        self.url = f"postgresql://kestal@127.0.0.1:{self.port}/kestal"
        # PostgreSQL refuses to run as root: run its programs as `postgres`.
        self._as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self._as:
            shutil.chown(self.root, user="postgres")
        self._run([self.initdb, "-D", self.data, "-U", "kestal", "--auth=trust", "-E", "UTF8", "--no-sync"])
        self.start()
        subprocess.run(["psql", f"postgresql://kestal@127.0.0.1:{self.port}/postgres", "-qc",
                        "CREATE DATABASE kestal"], check=True, capture_output=True, timeout=60)

    def _run(self, argv, check=True):
        out = subprocess.run(self._as + argv, capture_output=True, text=True, timeout=60)
        if check and out.returncode != 0:
            raise AssertionError(f"{argv[0]} failed: {out.stdout}{out.stderr}")
        return out

    def start(self):
        opts = f"-p {self.port} -k {self.root} -c listen_addresses=127.0.0.1 -c fsync=off"
        self._run([self.pg_ctl, "-D", self.data, "-o", opts, "-l", self.log, "-w", "-t", str(START_TIMEOUT),
                   "start"])
        _wait(lambda: _port_open(self.port), START_TIMEOUT, "PostgreSQL did not accept connections", self.log)

    def stop(self, mode="immediate"):
        """Stops the server; `immediate` drops every connection at once, as a
        crash would."""
        self._run([self.pg_ctl, "-D", self.data, "-m", mode, "-w", "-t", str(START_TIMEOUT), "stop"], check=False)
        _wait(lambda: not _port_open(self.port), START_TIMEOUT, "PostgreSQL did not stop", self.log)

    def close(self):
        with contextlib.suppress(Exception):
            self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PrivateRedis:
    """A Redis server of its own on a free port, with an append-only file
    synced on every write, so that `stop()` (SIGKILL, as a crash) and
    `start()` keep its data and its port."""

    def __init__(self):
        self.program = _find("redis-server")
        self.root = tempfile.mkdtemp(prefix="kestal-redis-")
        self.log = os.path.join(self.root, "server.log")
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [self.program, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.root, "--save", "",
             "--appendonly", "yes", "--appendfsync", "always", "--logfile", self.log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Tests run in parallel: the free port may have been taken since, so the
        # server answering must be this one.
        _wait(lambda: _port_open(self.port) and self._answering_pid() == self.proc.pid, START_TIMEOUT,
              "Redis did not accept connections", self.log)

    def _answering_pid(self):
        out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), "INFO", "server"],
                             capture_output=True, text=True, timeout=10)
        for line in out.stdout.splitlines():
            if line.startswith("process_id:"):
                return int(line.split(":", 1)[1])
        return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=START_TIMEOUT)
        self.proc = None
        _wait(lambda: not _port_open(self.port), START_TIMEOUT, "Redis did not stop", self.log)

    def close(self):
        with contextlib.suppress(Exception):
            self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@contextlib.contextmanager
def sqlite_write_lock(path):
    """Holds SQLite's write lock on the database at `path` from a second
    connection for the duration of the block: every writer of the queue waits
    for it (and gives up after its busy timeout) while readers go on."""
    con = sqlite3.connect(path, isolation_level=None, timeout=START_TIMEOUT)
    try:
        con.execute("BEGIN EXCLUSIVE")
        yield
        con.execute("COMMIT")
    finally:
        con.close()
