"""Fault injection for the worker tests: a PostgreSQL or Redis server of the
test's own on a free loopback port in a temporary folder, which a test may
stop and start again, or pause (own_servers.py; no other server is touched),
and SQLite's write lock held from a second connection; AnswerCut, a relay in
front of such a server that keeps one answer from the worker and cuts its
connection once the server has done what was asked; and the payload of the
test workers' marking tasks.

Every wait here is bounded; a server that does not come up fails the test with
its log. BatchProgram runs batch_program.py, a program that enqueues one
large batch, for the tests that kill or signal it."""

import contextlib
import os
import select
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import redis_client
from own_servers import START_TIMEOUT, PrivatePostgres, PrivateRedis, free_port, process_stat  # noqa: F401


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


def server_processes(server):
    """The processes of a server of the test's own: Redis's one, or
    PostgreSQL's postmaster and the processes it started."""
    if isinstance(server, PrivateRedis):
        return [server.proc.pid]
    with open(os.path.join(server.data, "postmaster.pid")) as f:
        main = int(f.readline())
    pids = [int(name) for name in os.listdir("/proc") if name.isdigit()]
    children = [pid for pid in pids if getattr(process_stat(pid), "parent", None) == main]
    return [main] + children


@contextlib.contextmanager
def paused(server):
    """A server of the test's own stopped (SIGSTOP) for the duration of the
    block: its connections stay open and nothing answers on them, nor a new
    one. It goes on (SIGCONT) at the end of the block."""
    pids = server_processes(server)
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)


def store_of(make_queue):
    """(backend, where) for a program of the test's own to open the store of
    `make_queue`: where is the SQLite file, the PostgreSQL URL and schema
    joined by "#", or the Redis URL."""
    if make_queue.backend == "sqlite":
        return "sqlite", make_queue.db_path
    if make_queue.backend == "postgres":
        return "postgres", f"{make_queue.url}#{make_queue.schema}"
    return "redis", make_queue.url


HERE = Path(__file__).resolve().parent
STAGE = os.environ.get("KESTAL_STAGE") or str(HERE.parents[1] / "build" / "stage")
PROGRAM_BOUND = 120  # seconds a program is given to start or to finish on a busy machine


def mark_payload(folder, name, seconds):
    """The payload of the test workers' marking tasks (`mark`, `amark`,
    `step`): the task makes the file `name` in `folder` as it begins, then
    sleeps `seconds`."""
    import cloudpickle

    return cloudpickle.dumps(((str(folder), name, seconds), None))


class BatchProgram:
    """batch_program.py (or another program of this folder, `program`) as a
    process of its own, given the program's arguments; its standard output is
    read line by line. Used as a context manager, it is killed on the way out
    if it still runs."""

    def __init__(self, *args, program="batch_program.py"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([STAGE, str(HERE)]))
        self.proc = subprocess.Popen([sys.executable, str(HERE / program), *map(str, args)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=PROGRAM_BOUND)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not pipe.closed:
                pipe.close()

    def line(self):
        """The program's next line of output; fails the test when it ends
        first or says nothing within the bound."""
        deadline = time.monotonic() + PROGRAM_BOUND
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            assert left > 0, f"the batch program said nothing within {PROGRAM_BOUND} s (it said {line!r})"
            if select.select([self.proc.stdout], [], [], left)[0]:
                byte = os.read(self.proc.stdout.fileno(), 1)
                assert byte, f"the batch program ended early ({line!r}): {self.proc.stderr.read().decode()}"
                line += byte
        return line.decode().strip()

    def say(self, line):
        """Writes a line to the program's standard input."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def end(self, bound=PROGRAM_BOUND):
        """(exit status, the rest of its output, its error output) once it has
        ended by itself, within `bound` seconds."""
        out, err = self.proc.communicate(timeout=bound)
        return self.proc.returncode, out.decode(), err.decode()


def batch_connection(url):
    """(id, calls queued) of the engine's connection that runs a batch on the
    Redis database of `url`, from CLIENT LIST; calls queued is -1 outside
    MULTI. Of several that ran scripts, the one inside MULTI (the program's
    others are idle). None while there is no such connection."""
    db = str(redis_client.read_url(url).db)
    found = None
    for line in redis_client.run(url, "CLIENT", "LIST").splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if fields.get("db") == db and fields.get("cmd") in ("evalsha", "eval", "multi", "script|load"):
            if found is None or int(fields["multi"]) > found[1]:
                found = fields["id"], int(fields["multi"])
    return found


def wait_until(condition, what, program):
    """Waits until `condition()` holds while `program` (a BatchProgram) runs:
    fails the test when it ends first or PROGRAM_BOUND passes."""
    deadline = time.monotonic() + PROGRAM_BOUND
    while not condition():
        assert program.proc.poll() is None, f"the program ended before {what}: {program.proc.stderr.read()}"
        assert time.monotonic() < deadline, f"not {what} within {PROGRAM_BOUND} s"
        time.sleep(0.01)


def psql_rows(url, statement):
    """The lines psql prints for `statement` on `url`; a failure fails the
    test."""
    out = subprocess.run(["psql", url, "-qAtX", "-v", "ON_ERROR_STOP=1", "-c", statement], capture_output=True,
                         text=True, timeout=PROGRAM_BOUND)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@contextlib.contextmanager
def psql_holding(url, statements):
    """Runs `statements` in a psql session of its own on `url` and keeps the
    session, with the locks they took, for the block; the block gets the
    session's process id."""
    holder = subprocess.Popen(["psql", url, "-qAtX", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        holder.stdin.write(f"{statements}; SELECT 'held ' || pg_backend_pid();\n".encode())
        holder.stdin.flush()
        # Read as it comes, so that the deadline holds while psql says nothing
        # (a statement that waits for a lock another holds).
        deadline = time.monotonic() + PROGRAM_BOUND
        said = b""
        while not any(line.startswith(b"held ") for line in said.split(b"\n")[:-1]):
            left = deadline - time.monotonic()
            assert left > 0, f"the lock was not taken within {PROGRAM_BOUND} s (psql said {said!r})"
            if select.select([holder.stdout], [], [], left)[0]:
                more = os.read(holder.stdout.fileno(), 4096)
                assert more, f"psql ended before the lock was taken (it said {said!r})"
                said += more
        held = next(line for line in said.split(b"\n") if line.startswith(b"held "))
        yield int(held.split()[1])
    finally:
        holder.stdin.close()
        holder.wait(timeout=PROGRAM_BOUND)
        holder.stdout.close()


class AnswerCut:
    """A loopback TCP relay in front of a server of the test's own, through
    which a worker reaches its store: bytes pass both ways untouched until the
    first answer from the server that carries `marker` (and `also`, when
    given, in the answer's bytes since the worker last sent anything) comes.
    That answer is kept from the worker and its connection cut both ways, so
    that the server has done what the worker asked and the worker never hears
    of it. `cut` is set then. With `stay_away`, every connection after the cut
    is closed at once, as a store that went away, until `come_back()`.

    Used as a context manager; every thread it starts ends with it."""

    def __init__(self, url, marker, also=None, stay_away=False):
        self.target = ("127.0.0.1", urlsplit(url).port)
        self.marker = marker
        self.also = also
        self.stay_away = stay_away
        self.cut = threading.Event()
        self._away = False
        self._lock = threading.Lock()  # guards _away and _pairs
        self._pairs = []
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        # accept() wakes now and then, so that the thread sees the end.
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def url_of(self, url):
        """`url` (of the server behind the relay; a PostgreSQL schema after "#"
        included) with the relay's port instead."""
        return url.replace(f":{self.target[1]}/", f":{self.port}/")

    def come_back(self):
        with self._lock:
            self._away = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._listener.close()
        with self._lock:
            pairs = list(self._pairs)
        for pair in pairs:
            for s in pair:
                self._close(s)
        for t in self._threads:
            t.join(timeout=PROGRAM_BOUND)

    @staticmethod
    def _close(s):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(None)
            with self._lock:
                away = self._away
            if away:
                self._close(client)
                continue
            try:
                server = socket.create_connection(self.target, timeout=START_TIMEOUT)
            except OSError:
                self._close(client)
                continue
            with self._lock:
                self._pairs.append((client, server))
            t = threading.Thread(target=self._relay, args=(client, server), daemon=True)
            self._threads.append(t)
            t.start()

    def _relay(self, client, server):
        answer = b""  # what the server answered since the client last sent
        try:
            while not self._stop.is_set():
                ready, _, _ = select.select([client, server], [], [], 0.1)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    if s is client:
                        answer = b""
                        server.sendall(data)
                        continue
                    answer += data
                    if not self.cut.is_set() and self.marker in answer and (self.also is None or self.also in answer):
                        with self._lock:
                            self._away = self.stay_away
                            others = list(self._pairs) if self.stay_away else []
                        # Away: the worker's other connections go with it.
                        for pair in others:
                            for other in pair:
                                self._close(other)
                        self.cut.set()
                        return
                    client.sendall(data)
        except OSError:
            return
        finally:
            self._close(client)
            self._close(server)
