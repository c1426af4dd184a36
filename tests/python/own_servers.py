"""PostgreSQL and Redis servers of the tests' own, each on a free loopback port
with its files in a temporary folder: the test command runs every test on one
of each (scripts/services runs this file), and the fault tests start more of
their own to stop and restart them (fault_support.py). A server the tests did
not start is never touched.

    own_servers.py start [--owner PID]   starts a PostgreSQL cluster and a Redis
                                         server, each unless its URL is given
                                         (then it says, on the error stream,
                                         which server the tests will write on),
                                         and prints their URLs as shell lines
    own_servers.py stop [FOLDER]         stops them, removes their folder and
                                         prints the lines that unset the URLs

Servers started from the command line stop with `stop`, or once the process
named by --owner has gone (by default the process group's leader that ran
`start`: the shell of an `eval "$(scripts/services start)"`).

Every wait is bounded, and generously: a busy machine may take long to start a
server. A server that does not come up fails with its log."""

import argparse
import contextlib
import ctypes
import ctypes.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple
from urllib.parse import quote

import redis_client

START_TIMEOUT = 60  # seconds
PORT_ATTEMPTS = 5  # a free port may be taken before the server binds it

POSTGRES_VAR = "KESTAL_TEST_POSTGRES_URL"
REDIS_VAR = "KESTAL_TEST_REDIS_URL"
FOLDER_VAR = "KESTAL_TEST_SERVERS"

# The test command's cluster: room for every connection of four CTest and four
# pytest jobs at once (and of the sanitizer trees' tests running beside them),
# little memory, and no waiting on the disk (a throwaway cluster).
COMMAND_POSTGRES_SETTINGS = {
    "max_connections": "300",
    "shared_buffers": "64MB",
    "fsync": "off",
    "synchronous_commit": "off",
    "full_page_writes": "off",
}


def socket_path(folder, name):
    """The path of a Unix socket `name` in `folder` (a folder of the test's
    own), short enough for a socket's address whatever the folder's path, and
    the handle it needs (None when it needs none), which the caller closes
    once the socket is no longer used. A long TMPDIR gives a path past the
    bytes a socket's address holds: the socket then still goes in the folder,
    named through this process's own handle on it (/proc/PID/fd/N/NAME),
    which every process of the same user can follow, a server it starts
    included, while the handle is open. Nothing is made outside the folder,
    so nothing of the socket outlives its removal. (The C++ tests' helper,
    tests/support/socket_path.hpp, does the same.)"""
    path = os.path.join(str(folder), name)
    if len(os.fsencode(path)) <= redis_client.SOCKET_PATH_MAX:
        return path, None
    handle = os.open(str(folder), os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    return f"/proc/{os.getpid()}/fd/{handle}/{name}", handle


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_program(program, *extra_dirs):
    """The path of `program`: on PATH, or else in the newest <version>/bin of
    one of `extra_dirs` (where Debian keeps PostgreSQL's programs)."""
    found = shutil.which(program)
    if found:
        return found
    for d in extra_dirs:
        for version in sorted(os.listdir(d), reverse=True) if os.path.isdir(d) else []:
            candidate = os.path.join(d, version, "bin", program)
            if os.access(candidate, os.X_OK):
                return candidate
    where = f"on PATH ({os.environ.get('PATH') or 'empty'})"
    where += "".join(f" nor in {os.path.join(d, '<version>', 'bin')}" for d in extra_dirs)
    raise RuntimeError(f"{program} not found {escaped(where)}")


def port_open(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex((host, port)) == 0


def _tail(log):
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            return "\n" + f.read()[-4000:]
    return ""


def wait_for(predicate, timeout, what, log=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} within {timeout} s{_tail(log)}")


def _as_cluster_owner():
    # PostgreSQL refuses to run as root: root runs its programs as `postgres`.
    return ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []


def _check_reachable(as_owner, folder):
    """Fails, naming the folder, when the cluster's owner cannot reach
    `folder` (initdb would only say "could not access directory")."""
    path = os.path.realpath(folder)
    chain = [path]
    while os.path.dirname(chain[-1]) != chain[-1]:
        chain.append(os.path.dirname(chain[-1]))
    out = subprocess.run(as_owner + ["sh", "-c", 'for d; do [ -x "$d" ] || { echo "$d"; exit 1; }; done', "sh",
                                     *reversed(chain)], capture_output=True, text=True, timeout=START_TIMEOUT)
    if out.returncode != 0:
        closed = out.stdout.strip() or path
        raise RuntimeError(f"the postgres user cannot enter {closed} (PostgreSQL refuses to run as root, so the tests "
                           f"run it as postgres); set TMPDIR to a folder it can reach, such as /tmp")


class _Server:
    """A server in a folder of its own (`root`), which `close()` stops and
    removes; a `with` block closes it at its end."""

    def close(self):
        with contextlib.suppress(Exception):
            self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PrivatePostgres(_Server):
    """A PostgreSQL cluster of its own in `root` (a new temporary folder when
    not given): superuser `kestal` trusted on loopback without a password (the
    only role), database `kestal`, a free port (and no Unix socket), and
    `settings` added to its configuration. `stop()` and `start()` keep its data
    and its port; `close()` stops it and removes its folder."""

    def __init__(self, root=None, settings=None):
        self.initdb = find_program("initdb", "/usr/lib/postgresql")
        self.pg_ctl = find_program("pg_ctl", "/usr/lib/postgresql")
        self.root = root or tempfile.mkdtemp(prefix="kestal-pg-")
        os.makedirs(self.root, exist_ok=True)
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.log = os.path.join(self.root, "server.log")
        self._as = _as_cluster_owner()
        if self._as:
            shutil.chown(self.root, user="postgres")
            _check_reachable(self._as, self.root)
        self._run([self.initdb, "-D", self.data, "-U", "kestal", "--auth=trust", "-E", "UTF8", "--no-sync"])
        # Loopback TCP alone: the tests reach it by its URL, and a socket in
        # its folder could pass the 107 bytes a Unix socket's path holds (a
        # long TMPDIR), which stops the server at its start.
        conf = {"listen_addresses": "'127.0.0.1'", "unix_socket_directories": "''", "fsync": "off"}
        conf.update(settings or {})
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.writelines(f"{name} = {value}\n" for name, value in conf.items())
        self.port = free_port()
        self._start(PORT_ATTEMPTS)
        subprocess.run(["psql", f"postgresql://kestal@127.0.0.1:{self.port}/postgres", "-qc",
                        "CREATE DATABASE kestal"], check=True, capture_output=True, timeout=START_TIMEOUT)

    @property
    def url(self):
        return f"postgresql://kestal@127.0.0.1:{self.port}/kestal"

    def _run(self, argv, check=True):
        out = subprocess.run(self._as + argv, capture_output=True, text=True, timeout=START_TIMEOUT + 30)
        if check and out.returncode != 0:
            raise AssertionError(f"{argv[0]} failed: {out.stdout}{out.stderr}{_tail(self.log)}")
        return out

    def _start(self, attempts):
        for attempt in range(attempts):
            out = self._run([self.pg_ctl, "-D", self.data, "-o", f"-p {self.port}", "-l", self.log, "-w",
                             "-t", str(START_TIMEOUT), "start"], check=False)
            if out.returncode == 0:
                break
            if attempt + 1 == attempts or "Address already in use" not in _tail(self.log):
                raise AssertionError(f"pg_ctl start failed: {out.stdout}{out.stderr}{_tail(self.log)}")
            self.port = free_port()
        wait_for(lambda: port_open(self.port), START_TIMEOUT, "PostgreSQL did not accept connections", self.log)
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            record_in_run("postgres", int(f.readline()))

    def start(self):
        self._start(1)

    def stop(self, mode="immediate"):
        """Stops the server; `immediate` drops every connection at once, as a
        crash would."""
        self._run([self.pg_ctl, "-D", self.data, "-m", mode, "-w", "-t", str(START_TIMEOUT), "stop"], check=False)
        wait_for(lambda: not port_open(self.port), START_TIMEOUT, "PostgreSQL did not stop", self.log)


class PrivateRedis(_Server):
    """A Redis server of its own in `root` (a new temporary folder when not
    given) on a free port. With `persistent`, an append-only file synced on
    every write keeps its data across `stop()` (SIGKILL, as a crash) and
    `start()`, which keeps its port; without, it keeps nothing on disk.
    `detached` puts it in a session of its own, to outlive this process (its
    process id is kept in its folder for `stop_folder`). With `password`, it
    asks every client for it (requirepass), and its URLs carry it."""

    def __init__(self, root=None, persistent=True, detached=False, password=None):
        self.program = find_program("redis-server")
        self.root = root or tempfile.mkdtemp(prefix="kestal-redis-")
        os.makedirs(self.root, exist_ok=True)
        self.log = os.path.join(self.root, "server.log")
        self.persistence = (["--appendonly", "yes", "--appendfsync", "always"] if persistent
                            else ["--appendonly", "no"])
        self.detached = detached
        self.password = password
        self.port = free_port()
        self.proc = None
        self._start(PORT_ATTEMPTS)

    @property
    def url(self):
        return f"{self.server_url}0"

    @property
    def server_url(self):
        """The server's URL without a database: the tests add theirs."""
        login = f":{quote(self.password, safe='')}@" if self.password is not None else ""
        return f"redis://{login}127.0.0.1:{self.port}/"

    def _start(self, attempts):
        for attempt in range(attempts):
            self.proc = subprocess.Popen(
                [self.program, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.root, "--save", "",
                 *self.persistence, "--logfile", self.log,
                 *(["--requirepass", self.password] if self.password is not None else [])],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=self.detached)
            with open(os.path.join(self.root, "redis.pid"), "w") as f:
                f.write(str(self.proc.pid))
            record_in_run("redis", self.proc.pid)
            # Tests run in parallel: the free port may have been taken since, so
            # the server answering must be this one; and it serves only once it
            # has loaded what it kept (until then every command is refused).
            wait_for(lambda: self.proc.poll() is not None
                     or (port_open(self.port) and self._serving_pid() == self.proc.pid),
                     START_TIMEOUT, "Redis did not accept connections", self.log)
            if self.proc.poll() is None:
                return
            if attempt + 1 == attempts:
                raise AssertionError(f"Redis exited at start{_tail(self.log)}")
            self.port = free_port()

    def start(self):
        self._start(1)

    def _serving_pid(self):
        """The process id of the server on the port once it serves commands;
        None while it is not up, still loading its data, or another's."""
        try:
            info = redis_client.run(self.url, "INFO")
        except (OSError, redis_client.RedisError):  # not up yet, or another server's
            return None
        fields = dict(line.split(":", 1) for line in info.splitlines() if ":" in line)
        if fields.get("loading") != "0":
            return None
        return int(fields["process_id"]) if "process_id" in fields else None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=START_TIMEOUT)
        self.proc = None
        wait_for(lambda: not port_open(self.port), START_TIMEOUT, "Redis did not stop", self.log)


# ---- the test command's servers -------------------------------------------------------------------------------
# A folder holds them: `postgres/` (the cluster), `redis/` (the server and its
# process id) and `env` (the shell lines that name them).

def _exports(urls, folder):
    lines = [f"export {var}={url}" for var, url in urls.items()]
    return "\n".join(lines + [f"export {FOLDER_VAR}={folder}"]) + "\n"


class ProcessStat(NamedTuple):
    state: str  # "Z" once it has ended and waits for its parent
    parent: int
    started: int  # clock ticks since boot: with the id, what tells one process from a later one


def process_stat(pid):
    """A process's `ProcessStat`, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return ProcessStat(fields[0], int(fields[1]), int(fields[19]))
    except (OSError, IndexError, ValueError):
        return None


def alive(pid, born=None):
    """Whether `pid` runs (and, given `born` as `process_stat` read it, is still
    the process that was read then)."""
    stat = process_stat(pid)
    return stat is not None and stat.state != "Z" and (born is None or stat.started == born.started)


def _works_in(pid, folder):
    try:
        return os.path.realpath(os.readlink(f"/proc/{pid}/cwd")) == os.path.realpath(folder)
    except OSError:
        return False


# A server of ours keeps its process id in a file in its folder and works in
# that folder (PostgreSQL in its data folder, Redis in its --dir): a process
# id that does not work there any more names some other process.
_PID_FILES = {"postmaster.pid": "postgres", "redis.pid": "redis"}
# How each kind is stopped: the signals in turn, each given so many seconds.
# PostgreSQL shuts down fast (SIGINT), then at once (SIGQUIT), either way
# releasing its shared memory; SIGKILL is the last resort for both.
_STOP_SIGNALS = {
    "postgres": [(signal.SIGINT, 5), (signal.SIGQUIT, 3), (signal.SIGKILL, 2)],
    "redis": [(signal.SIGTERM, 5), (signal.SIGKILL, 2)],
}


def servers_under(folder):
    """(kind, process id) of every server of ours running with its files
    under `folder`, at any depth."""
    found = []
    for path, dirs, files in os.walk(folder):
        for name in set(files) & _PID_FILES.keys():
            try:
                with open(os.path.join(path, name)) as f:
                    pid = int(f.readline())
            except (OSError, ValueError):
                continue
            if alive(pid) and _works_in(pid, path):
                found.append((_PID_FILES[name], pid))
                dirs[:] = []  # a cluster's own files hold no other server
    return found


# The servers a run of the test command started (run_support.py), whoever
# started them in the run, are known by the pid files they left in the run's
# folder: `<folder>/servers/<kind>-<pid>.pid`, holding the process id and its
# start time. The run stops these at its end, and no other.
RUN_VAR = "KESTAL_TEST_RUN"
RUN_SERVERS = "servers"


def record_in_run(kind, pid):
    """Leaves the pid file of a server just started in the folder of the run
    this process belongs to, if it belongs to one."""
    run = os.environ.get(RUN_VAR)
    born = process_stat(pid)
    if not run or born is None:
        return
    folder = os.path.join(run, RUN_SERVERS)
    with contextlib.suppress(FileNotFoundError):  # a run that has ended
        with contextlib.suppress(FileExistsError):
            os.mkdir(folder)
        with open(os.path.join(folder, f"{kind}-{pid}.pid"), "w") as f:
            f.write(f"{pid} {born.started}\n")


def servers_of_run(run):
    """(kind, process id) of every server the run of folder `run` started
    that still runs."""
    found = []
    with contextlib.suppress(FileNotFoundError):
        for name in sorted(os.listdir(os.path.join(run, RUN_SERVERS))):
            kind = name.rpartition("-")[0]
            try:
                with open(os.path.join(run, RUN_SERVERS, name)) as f:
                    pid, started = (int(word) for word in f.readline().split())
            except (OSError, ValueError):
                continue
            if kind in _STOP_SIGNALS and alive(pid, ProcessStat("", 0, started)):
                found.append((kind, pid))
    return found


def stop_servers(servers):
    """Stops `servers` (as `servers_under` lists them) all at once, each by
    its kind's signals in turn until it has gone."""
    step = 0
    while servers:
        bound = 0
        for kind, pid in servers:
            signals = _STOP_SIGNALS[kind]
            sig, seconds = signals[min(step, len(signals) - 1)]
            bound = max(bound, seconds)
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)
        deadline = time.monotonic() + bound
        while any(alive(pid) for _, pid in servers) and time.monotonic() < deadline:
            time.sleep(0.05)
        servers = [(kind, pid) for kind, pid in servers if alive(pid)]
        step += 1


def stop_folder(folder):
    """Stops the servers of `folder` and removes it."""
    with contextlib.suppress(Exception):
        stop_servers(servers_under(folder))
    shutil.rmtree(folder, ignore_errors=True)


def watch(owner, folder, ending):
    """Leaves a process in a session of its own (no signal to the owner's
    session or terminal reaches it) that calls `ending(folder)` once `owner`
    has gone, however it ended, unless the folder went first."""
    born = process_stat(owner)
    if os.fork() != 0:
        return
    try:
        os.setsid()
        os.chdir("/")
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        while born and os.path.isdir(folder) and alive(owner, born):
            time.sleep(0.5)
        if os.path.isdir(folder):
            ending(folder)
    finally:
        os._exit(0)


# ---- what the command says of a server the user named --------------------------------------------------------
# A server is named as its client reads the URL (libpq for PostgreSQL, the
# engine's own reading for Redis, redis_client.py), never by a reading of our
# own: a text that reads one way here and another way there would show a
# password as a host or a port. Only where the server is shows: no user, no
# password, no other setting.

# Written escaped, as the engine's log lines write them: the C0 controls and
# DEL, the C1 controls, LINE SEPARATOR and PARAGRAPH SEPARATOR, and bytes that
# are no UTF-8 (an environment's text carries them as lone surrogates).
_ESCAPES = {c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0))}
_ESCAPES.update({0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x2028: "\\u2028", 0x2029: "\\u2029"})
_ESCAPES.update({c: f"\\x{c - 0xDC00:02x}" for c in range(0xDC80, 0xDD00)})


def escaped(text):
    """`text` with its control characters written out, so that none reaches a
    terminal raw."""
    return text.translate(_ESCAPES)


class _ConninfoOption(ctypes.Structure):
    _fields_ = [("keyword", ctypes.c_char_p), ("envvar", ctypes.c_char_p), ("compiled", ctypes.c_char_p),
                ("val", ctypes.c_char_p), ("label", ctypes.c_char_p), ("dispchar", ctypes.c_char_p),
                ("dispsize", ctypes.c_int)]


def _libpq():
    lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
    lib.PQconninfoParse.restype = ctypes.POINTER(_ConninfoOption)
    lib.PQconninfoParse.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.PQconninfoFree.argtypes = [ctypes.POINTER(_ConninfoOption)]
    lib.PQfreemem.argtypes = [ctypes.c_void_p]
    return lib


def postgres_reading(conninfo):
    """The settings `conninfo` (a URL or keyword=value pairs) gives, as libpq
    reads it: keyword to value, for those it gives. None when libpq refuses it."""
    lib = _libpq()
    error = ctypes.c_void_p()
    options = lib.PQconninfoParse(conninfo.encode(errors="surrogateescape"), ctypes.byref(error))
    if error:
        lib.PQfreemem(error)
    if not options:
        return None
    try:
        found, i = {}, 0
        while options[i].keyword is not None:
            if options[i].val is not None:
                found[options[i].keyword.decode()] = options[i].val.decode(errors="surrogateescape")
            i += 1
        return found
    finally:
        lib.PQconninfoFree(options)


def _conninfo_value(value):
    # Quoted as libpq's keyword form quotes, where it must be.
    if value and not any(c.isspace() or c in "'\\" for c in value):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def shown_postgres(conninfo):
    """Where the PostgreSQL server `conninfo` names is, as libpq reads it:
    host (or socket folder), host address, port and database."""
    try:
        reading = postgres_reading(conninfo)
    except OSError as e:
        return f"(not shown: libpq could not be loaded to read it: {escaped(str(e))})"
    if reading is None:
        return "(not shown: libpq does not read it as a connection string)"
    named = [f"{key}={_conninfo_value(reading[key])}" for key in ("host", "hostaddr", "port", "dbname")
             if key in reading]
    return escaped(" ".join(named)) if named else "(libpq's defaults: it names no host, port or database)"


def shown_redis(url):
    """Where the Redis server `url` names is, as the engine reads it: host
    and port (or socket) and database."""
    try:
        where = redis_client.read_url(url)
    except redis_client.UrlError as e:
        return f"(not shown: the engine does not read it as a Redis URL: {escaped(str(e))})"
    if where.socket_path:
        return escaped(f"unix://{where.socket_path}" + (f"?db={where.db}" if where.db else ""))
    host = f"[{where.host}]" if ":" in where.host else where.host
    return escaped(f"redis://{host}:{where.port}/{where.db}")


def _answers(var, url):
    """Whether something listens where `url` names a server."""
    try:
        if var == REDIS_VAR:
            where = redis_client.read_url(url)
            return (os.path.exists(where.socket_path) if where.socket_path
                    else port_open(where.port, where.host))
        reading = postgres_reading(url) or {}
        host = (reading.get("hostaddr") or reading.get("host") or "localhost").split(",")[0]
        port = int((reading.get("port") or "5432").split(",")[0])
        if host.startswith("/"):
            return os.path.exists(os.path.join(host, f".s.PGSQL.{port}"))
        return port_open(port, host)
    except (OSError, ValueError):
        return False


def _note_given(var, url):
    """Tells, on the error stream, that the tests will write on a server the
    user named, and what they will create or flush there."""
    if var == POSTGRES_VAR:
        what = ("the tests create schemas there (named kt_*, kdb_*, kopen_* and t_*) and drop each at its end")
        kind, where = "PostgreSQL", shown_postgres(url)
    else:
        try:
            database = redis_client.read_url(url).db
        except redis_client.UrlError:
            database = 0
        what = (f"the Python tests FLUSH its databases 1 to 15 but 9, whatever they hold (the URL's database "
                f"number is not the one they use), each held through a key kestal-test-db:<n> in database 0 that "
                f"expires after 900 s; the C++ tests write keys under kestal-test:<id>: in database "
                f"{database} and empty the server's script cache (SCRIPT FLUSH)")
        kind, where = "Redis", shown_redis(url)
    print(f"note: the tests use the {kind} server that {var} names, {where}: {what}", file=sys.stderr)


def start(owner):
    folder = os.environ.get(FOLDER_VAR)
    if folder and os.path.isfile(os.path.join(folder, "env")):
        # Already started for this shell: name them again.
        with open(os.path.join(folder, "env")) as f:
            sys.stdout.write(f.read())
        return
    wanted = {}
    for var in (POSTGRES_VAR, REDIS_VAR):
        given = os.environ.get(var)
        # A URL a stopped folder of ours left behind names nothing any more;
        # one given by the user is kept (and its server left to the user).
        wanted[var] = not given or (folder is not None and not _answers(var, given))
        if not wanted[var]:
            _note_given(var, given)
    if not any(wanted.values()):
        return
    folder = tempfile.mkdtemp(prefix="kestal-servers-")
    os.chmod(folder, 0o755)
    try:
        urls = {}
        if wanted[POSTGRES_VAR]:
            urls[POSTGRES_VAR] = PrivatePostgres(os.path.join(folder, "postgres"), COMMAND_POSTGRES_SETTINGS).url
        if wanted[REDIS_VAR]:
            urls[REDIS_VAR] = PrivateRedis(os.path.join(folder, "redis"), persistent=False,
                                           detached=True).server_url
    except BaseException:
        stop_folder(folder)
        raise
    text = _exports(urls, folder)
    with open(os.path.join(folder, "env"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    sys.stdout.flush()
    watch(owner, folder, stop_folder)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    begin = sub.add_parser("start")
    begin.add_argument("--owner", type=int, help="stop the servers once this process has gone")
    end = sub.add_parser("stop")
    end.add_argument("folder", nargs="?", default=os.environ.get(FOLDER_VAR))
    a = ap.parse_args()
    if a.command == "start":
        owner = a.owner
        if owner is None:
            owner = os.getpgrp() if os.getpgrp() != os.getpid() and alive(os.getpgrp()) else os.getppid()
        try:
            start(owner)
        except Exception as e:  # the server's own words, without a traceback
            sys.exit(f"the test servers did not start: {e}")
        return
    if not a.folder:
        sys.exit(f"nothing to stop: {FOLDER_VAR} is not set and no folder was given")
    if not os.path.isfile(os.path.join(a.folder, "env")):
        sys.exit(f"{a.folder} holds no test servers")
    with open(os.path.join(a.folder, "env")) as f:
        named = [line.split()[1].split("=", 1)[0] for line in f if line.startswith("export ")]
    stop_folder(a.folder)
    print("unset " + " ".join(named))


if __name__ == "__main__":
    main()
