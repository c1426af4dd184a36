"""Bad input that a store could silently change, leak or misroute: what each
store keeps, and what it refuses (and that a refusal leaves nothing behind).
Each kind of input has its own section."""

import logging
import os
import socket
import subprocess
import threading
import uuid
from urllib.parse import urlsplit

import pytest

import kestal._kestal as k
from conftest import _drop_schema, require_postgres, require_redis
from kestal.app import Queue
from worker_support import ThreadWorker, status_of, wait_for


# ---------------------------------------------------------------------------
# Text with a NUL byte.
#
# PostgreSQL text cannot hold a NUL byte, and libpq sends a text value only up
# to its first one: "t.x\x00y" would be stored as task "t.x", a job of another
# task, and unique keys "k\x00a" and "k\x00b" would collide. The PostgreSQL
# store refuses such text and stores nothing; SQLite and Redis keep the bytes
# as given.

NUL_REFUSED = "config error: text for PostgreSQL cannot contain a NUL byte (parameter "


def _jobs(q):
    return {j.id: (j.task_name, j.queue, j.unique_key, j.metadata, j.notes) for j in q.list_jobs(limit=1000)}


def _state(q):
    """Everything the cases below could write."""
    return (_jobs(q), q.list_settings(), sorted(q.list_paused_queues()), q.get_task_logs("job-1"),
            [p["name"] for p in q.list_periodic()])


def _names(q, jobs):
    return [q.get_job(j.id).task_name for j in jobs]


# (name, call, read back what the call stored, the value read back where it is
# kept[, the exception of the refusal on PostgreSQL: RuntimeError unless given])
NUL_CASES = [
    ("task name", lambda q: q.enqueue("t.x\x00y", b""), lambda q, j: q.get_job(j.id).task_name, "t.x\x00y"),
    ("NUL first in a task name", lambda q: q.enqueue("\x00t.x", b""), lambda q, j: q.get_job(j.id).task_name,
     "\x00t.x"),
    ("queue", lambda q: q.enqueue("t", b"", queue="q\x00z"), lambda q, j: q.get_job(j.id).queue, "q\x00z"),
    ("two unique keys that share a prefix",
     lambda q: [q.enqueue("t", b"", unique_key=key) for key in ("k\x00a", "k\x00b")],
     lambda q, jobs: sorted({q.get_job(j.id).unique_key for j in jobs}), ["k\x00a", "k\x00b"]),
    ("metadata", lambda q: q.enqueue("t", b"", metadata='{"k": 1}\x00'), lambda q, j: q.get_job(j.id).metadata,
     '{"k": 1}\x00'),
    ("notes", lambda q: q.enqueue("t", b"", notes="n\x00"), lambda q, j: q.get_job(j.id).notes, "n\x00"),
    ("a batch element", lambda q: q.enqueue_batch(["t", "t\x00x", "t"], [b"1", b"2", b"3"]), _names,
     ["t", "t\x00x", "t"]),
    ("a batch queue", lambda q: q.enqueue_batch(["t", "t"], [b"", b""], queues=["a", "\x00"]),
     lambda q, jobs: [q.get_job(j.id).queue for j in jobs], ["a", "\x00"]),
    ("setting key and value", lambda q: q.set_setting("k\x00", "v\x00"), lambda q, _: q.list_settings(),
     {"k\x00": "v\x00"}),
    ("task log message", lambda q: q.write_task_log("job-1", "t", "info", "line\x00"),
     lambda q, _: [e["message"] for e in q.get_task_logs("job-1")], ["line\x00"]),
    ("paused queue", lambda q: q.pause_queue("q\x00"), lambda q, _: q.list_paused_queues(), ["q\x00"]),
    # register_periodic raises every refusal of its arguments as ValueError.
    ("periodic task", lambda q: q.register_periodic("nightly\x00", "t", "0 0 * * * *"),
     lambda q, _: [p["name"] for p in q.list_periodic()], ["nightly\x00"], ValueError),
]


@pytest.mark.on_redis
@pytest.mark.parametrize("call,read,kept,refusal", [(c + (RuntimeError,))[1:5] for c in NUL_CASES],
                         ids=[c[0] for c in NUL_CASES])
def test_text_with_a_nul_byte(make_queue, call, read, kept, refusal):
    q = make_queue()
    # A job the cut values would land on: task "t.x", queue "q", unique key "k".
    base = q.enqueue("t.x", b"", queue="q", unique_key="k")
    before = _state(q)
    if make_queue.backend == "postgres":
        with pytest.raises(refusal) as e:
            call(q)
        assert str(e.value).startswith(NUL_REFUSED), str(e.value)
        assert _state(q) == before
    else:
        written = call(q)
        assert read(q, written) == kept
    got = q.get_job(base.id)
    assert (got.task_name, got.queue, got.unique_key, got.status) == ("t.x", "q", "k", "pending")


@pytest.mark.on_redis
@pytest.mark.parametrize("form", ["plain", "unique keys"])
def test_a_refused_batch_stores_none_of_its_jobs(make_queue, form):
    # The bad element comes last: a plain batch has built several groups of
    # rows by then, and a batch with unique keys has looked up and written
    # every job before it inside the same transaction.
    q = make_queue()
    n = 120
    names = ["t"] * n + ["t\x00"]
    kw = {"unique_keys": [f"k{i}" for i in range(n)] + ["k\x00"]} if form == "unique keys" else {}
    if make_queue.backend != "postgres":
        jobs = q.enqueue_batch(names, [b""] * len(names), **kw)
        last = q.get_job(jobs[-1].id)
        assert (last.task_name, last.unique_key) == ("t\x00", "k\x00" if kw else None)
        assert q.stats()["pending"] == len(names)
        return
    with pytest.raises(RuntimeError) as e:
        q.enqueue_batch(names, [b""] * len(names), **kw)
    assert str(e.value).startswith(NUL_REFUSED), str(e.value)
    assert q.stats()["pending"] == 0
    # The store serves on: the connection the refusal ran on went back clean.
    for i in range(8):
        q.enqueue_batch(["t", "u"], [b"", b""], **({"unique_keys": [f"k{i}", None]} if kw else {}))
    assert q.stats()["pending"] == 16


@pytest.mark.on_redis
def test_a_task_error_with_a_nul_byte_ends_its_attempt(make_queue):
    # The failure text is the task's own: it is recorded with the NUL written
    # as \x00 on every store, and the job is dead-lettered, not left Running.
    from kestal import context
    from kestal.app import Queue
    from worker_support import ThreadWorker, status_of, wait_for

    app = Queue(native=make_queue(workers=1))

    @app.task(name="tests.nul_error", max_retries=0)
    def boom():
        raise ValueError("bad\x00tail")

    job = boom.delay()
    try:
        with ThreadWorker(app):
            assert wait_for(lambda: status_of(app, job.id) == "dead")
    finally:
        context._queue_ref = None
    assert app.native.get_job(job.id).error.endswith("ValueError: bad\\x00tail\n")
    (letter,) = app.native.dead_letters()
    assert letter["error"] == app.native.get_job(job.id).error


@pytest.mark.on_redis
@pytest.mark.parametrize("field", ["worker_id", "queues", "tags"])
def test_a_worker_whose_row_postgres_cannot_hold_is_refused_at_start(make_queue, field):
    # PostgreSQL would refuse every claim and heartbeat of such a worker: it is
    # refused at once instead of starting to serve nothing. SQLite and Redis
    # keep the text, and the worker serves as usual.
    from kestal import context
    from kestal.app import Queue
    from worker_support import WAIT, ThreadWorker, status_of, wait_for

    app = Queue(native=make_queue(workers=1))
    text = "w\x00x"

    @app.task(name="tests.nul_row", queue="q\x00z" if field == "queues" else "default")
    def ok():
        return "ok"

    options = {"queues": ["q\x00z"]} if field == "queues" else {field: text}
    worker = ThreadWorker(app, drain_timeout=5, **options)
    try:
        if make_queue.backend == "postgres":
            with worker:
                worker.thread.join(WAIT)
                assert not worker.thread.is_alive()
                assert isinstance(worker.error, RuntimeError)
                assert "cannot contain a NUL byte" in str(worker.error)
                worker.error = None
            assert app.native.list_workers() == []
            return
        job = ok.delay()
        with worker:
            assert wait_for(lambda: status_of(app, job.id) == "complete")
            (row,) = app.native.list_workers()
            shown = {"worker_id": row["worker_id"], "queues": row["queues"], "tags": row["tags"]}[field]
            assert "\x00" in shown
    finally:
        context._queue_ref = None


# ---------------------------------------------------------------------------
# PostgreSQL schema names past 63 bytes.
#
# The server cuts a longer name with only a notice, so "<63 bytes>_one" and
# "<63 bytes>_two" would open the same schema and the second tenant would run
# the first one's jobs. A name of at most 63 bytes opens whole; a longer one is
# refused before any connection is made.

def _schema_of_length(n):
    head = "t_" + uuid.uuid4().hex[:16]
    return head + "x" * (n - len(head))


@pytest.mark.parametrize("length", [62, 63])
def test_a_schema_name_up_to_63_bytes_opens_whole(length):
    url = require_postgres()
    schema = _schema_of_length(length)
    try:
        q = k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=1)
        job = q.enqueue("t", b"")
        assert q.get_job(job.id).task_name == "t"
        # Another name that shares every byte but its last opens another schema.
        other = k.PyQueue(backend="postgres", db_url=url, schema=schema[:-1] + "y", pool_size=1)
        try:
            assert other.get_job(job.id) is None
        finally:
            del other
            _drop_schema(url, schema[:-1] + "y")
    finally:
        _drop_schema(url, schema)


@pytest.mark.parametrize("db_url", ["reachable", "postgresql://nobody@127.0.0.1:1/none"])
@pytest.mark.parametrize("length", [64, 100])
def test_a_schema_name_past_63_bytes_is_refused_before_connecting(db_url, length):
    url = require_postgres() if db_url == "reachable" else db_url
    schema = _schema_of_length(length)
    try:
        with pytest.raises(RuntimeError) as e:
            k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=1)
        assert str(e.value) == (f"config error: Schema name '{schema}' is {length} bytes long: "
                                "PostgreSQL names hold at most 63 bytes")
        if db_url == "reachable":
            # Nothing reached the server: the schema the cut name would have
            # named was not created.
            query = f"SELECT count(*) FROM pg_namespace WHERE nspname = '{schema[:63]}'"
            out = subprocess.run(["psql", url, "-tAc", query], capture_output=True, text=True, timeout=60)
            assert out.returncode == 0, out.stderr
            assert out.stdout.strip() == "0"
    finally:
        if db_url == "reachable":
            _drop_schema(url, schema[:63])


# ---------------------------------------------------------------------------
# SQLite paths, attach ports and the package's folder for a path.
#
# A path whose pooled connections would each get a database of their own is
# refused at open, before any connection; a port outside 1-65535 is refused by
# the address parser, before any connection; the package makes a folder only
# for a plain path.

_INSTEAD = "give the path of a database file instead (one in a temporary folder serves a queue that need not last)"


@pytest.mark.parametrize("path,opens", [
    (":memory:", "an in-memory database"),
    ("", "a temporary database"),
    ("file::memory:", "an in-memory database"),
    ("file:x?mode=memory", "an in-memory database"),
    ("file::memory:?cache=shared", "a shared in-memory database"),
    ("file:x?mode=memory&cache=shared", "a shared in-memory database"),
    ("file:x?cache=shared&mode=memory", "a shared in-memory database"),
    ("file:x?mode=memory&cache=private", "an in-memory database"),
    ("jobs.db", None),
    ("file:jobs.db?mode=rwc", None),
])
def test_sqlite_path_is_refused_when_connections_would_not_share_it(tmp_path, monkeypatch, path, opens):
    monkeypatch.chdir(tmp_path)
    if opens is not None:
        with pytest.raises(RuntimeError) as e:
            k.PyQueue(db_path=path)
        message = str(e.value)
        assert message.startswith(f'config error: the SQLite path "{path}" opens {opens}, '), message
        assert message.endswith(_INSTEAD), message
        assert os.listdir(tmp_path) == []
        return
    q = k.PyQueue(db_path=path)
    q.enqueue("t.x", b"", queue="q")
    # What failed on a database of each connection's own: threads reading at
    # once, each on whichever pooled connection is free.
    errors, counts = [], []

    def read():
        try:
            for _ in range(20):
                counts.append(q.stats()["pending"])
        except Exception as exc:  # noqa: BLE001 - every failure is reported below
            errors.append(exc)

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert counts == [1] * 160
    assert (tmp_path / "jobs.db").is_file()


# A URI SQLite cannot read is refused at open in SQLite's words; waiting for
# the pool (30 s) would not mend it.
@pytest.mark.parametrize("path,sqlite_says", [
    ("file:x.db?mode=bogus", "no such access mode: bogus"),
    ("file:x.db?mode=MEMORY", "no such access mode: MEMORY"),
    ("file:x.db?cache=bogus", "no such cache mode: bogus"),
    ("file:x.db?vfs=nosuchvfs", "no such vfs: nosuchvfs"),
    ("file://otherhost/x.db", "invalid uri authority: otherhost"),
])
def test_sqlite_uri_that_sqlite_cannot_read_is_refused_at_open(tmp_path, monkeypatch, path, sqlite_says):
    monkeypatch.chdir(tmp_path)
    for make in (k.PyQueue, Queue):
        with pytest.raises(RuntimeError) as e:
            make(db_path=path)
        assert str(e.value) == f'connection pool error: {sqlite_says} "{path}"'
    assert os.listdir(tmp_path) == []


def test_in_memory_path_through_the_package_is_refused_and_makes_no_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="opens an in-memory database"):
        Queue(db_path=":memory:")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("path,made,opens,after", [
    # A URI's folder is not the text before its last "/": nothing is made,
    # and the engine reports the missing folder.
    ("file:data/x.db?mode=ro", [], False, []),
    ("file:data/x.db", [], False, []),
    ("file:data/x.db", ["data"], True, ["data", "data/x.db"]),
    # A plain path gets its folder.
    ("data/x.db", [], True, ["data", "data/x.db"]),
    ("x.db", [], True, ["x.db"]),
])
def test_package_makes_a_folder_only_for_a_plain_path(tmp_path, monkeypatch, path, made, opens, after):
    monkeypatch.chdir(tmp_path)
    for folder in made:
        (tmp_path / folder).mkdir()
    if opens:
        Queue(db_path=path)
    else:
        with pytest.raises(RuntimeError, match="unable to open database file"):
            Queue(db_path=path)
    found = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                   if p.name == "x.db" or p.is_dir())
    assert found == after


@pytest.fixture
def listener():
    """A listening socket nothing connects to, but a misrouted attach."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.setblocking(False)
    yield s
    s.close()


_RANGE = "the port must be from 1 to 65535"
_NOT_A_PORT = "invalid port value"


@pytest.mark.parametrize("port_of,why", [
    (lambda p: "0", _RANGE),
    (lambda p: "65536", _RANGE),
    (lambda p: str(p + 65536), _RANGE),               # read modulo 65536, it would reach the listener
    (lambda p: str(p + 65536 * 1000), _RANGE),
    (lambda p: str(p + 2 ** 64), _RANGE),
    (lambda p: str(p - 65536), _NOT_A_PORT),          # negative
    (lambda p: f" {p}", _NOT_A_PORT),
    (lambda p: f"{p} 1", _NOT_A_PORT),
    (lambda p: f"++{p}", _NOT_A_PORT),
    (lambda p: "", _NOT_A_PORT),
    (lambda p: "http", _NOT_A_PORT),
])
def test_attach_port_outside_the_range_is_refused_before_any_connection(listener, port_of, why):
    port = listener.getsockname()[1]
    target = f"127.0.0.1:{port_of(port)}"
    with pytest.raises(RuntimeError) as e:
        k.Executor(target, "a:b", ["t"], 1)
    assert str(e.value) == f"'{target}' is not a valid host:port: {why}"
    with pytest.raises(BlockingIOError):
        listener.accept()


@pytest.mark.parametrize("address,target", [
    ("[::1]:65536", "[::1]:65536"),
    ("tcp://:70000", "127.0.0.1:70000"),
])
def test_attach_port_is_checked_in_every_address_form(address, target):
    with pytest.raises(RuntimeError) as e:
        k.Executor(address, "a:b", ["t"], 1)
    assert str(e.value) == f"'{target}' is not a valid host:port: {_RANGE}"


# ---------------------------------------------------------------------------
# A URL's password in an error.
#
# Whatever goes wrong with a URL that holds a password (it does not parse, the
# server cannot be reached, AUTH is refused), no error text and no log line
# shows the password. Where a message quotes the URL, it quotes it with
# "***" in the password's place.

SECRET = "S3CRET"


def _closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _server_at(backend):
    """host:port of the test server of `backend`, for failures that need a server."""
    url = require_redis() if backend == "redis" else require_postgres()
    return urlsplit(url).netloc.rpartition("@")[2]


_NUL_URL = "connection pool error: text for PostgreSQL cannot contain a NUL byte (connection string)"

# (case, backend, URL with {server} for the test server's host:port, text the
# message must hold, with "***" where it quotes the password, or None)
_SECRET_URLS = [
    ("redis: database not a number", "redis", "redis://u:S3CRET@127.0.0.1:6379/x", "redis://u:***@127.0.0.1:6379/x"),
    ("redis: query", "redis", "redis://u:S3CRET@127.0.0.1:6379/1?a=b", "redis://u:***@127.0.0.1:6379/1?a=b"),
    ("redis: port 0", "redis", "redis://u:S3CRET@127.0.0.1:0/1", "redis://u:***@127.0.0.1:0/1"),
    ("redis: bad escape", "redis", "redis://u:S3%ZZCRET@127.0.0.1:6379/1", "redis://u:***@127.0.0.1:6379/1"),
    ("redis: password only", "redis", "redis://:S3CRET@127.0.0.1:6379/x", "redis://:***@127.0.0.1:6379/x"),
    ("redis: unclosed IPv6", "redis", "redis://u:S3CRET@[::1/1", "redis://u:***@[::1/1"),
    ("redis: socket password", "redis", "unix:///tmp/kestal-none.sock?password=S3CRET",
     "unix:///tmp/kestal-none.sock?password=***"),
    # The client library would cut the path to what a socket's address holds.
    ("redis: socket path too long", "redis", f"unix:///tmp/{'s' * 120}?password=S3CRET",
     f"socket path too long: 125 bytes, where a Unix socket's path holds at most 107 "
     f"(unix:///tmp/{'s' * 120}?password=***)"),
    ("redis: no scheme", "redis", "u:S3CRET@127.0.0.1:6379", "u:***@127.0.0.1:6379"),
    ("redis: refused", "redis", "redis://u:S3CRET@127.0.0.1:1/1", None),
    ("redis: AUTH refused", "redis", "redis://u:S3CRET@{server}/1", None),
    ("redis: AUTH without users", "redis", "redis://:S3CRET@{server}/1", None),
    # "@host" left out: the password stands where the port goes, and is hidden
    # as one while the message still says what is wrong. A numeric port shows.
    ("redis: lost @host, password only", "redis", "redis://:S3CRET", "no host (redis://:***)"),
    ("redis: lost @host", "redis", "redis://u:S3CRET", "port is not a number in 1..65535 (redis://u:***)"),
    ("redis: lost @host, database", "redis", "redis://u:S3CRET/1", "port is not a number in 1..65535 (redis://u:***/1)"),
    ("redis: lost @host, bad database", "redis", "redis://u:S3CRET/x",
     "port is not a number in 1..65535 (redis://u:***/x)"),
    ("redis: lost @host, query", "redis", "redis://u:S3CRET?db=1", "unexpected query or fragment (redis://u:***?db=1)"),
    ("redis: lost @host, no scheme", "redis", "u:S3CRET", "no scheme (u:***)"),
    ("redis: lost @host, TLS scheme", "redis", "rediss://u:S3CRET", 'scheme "rediss"'),
    ("redis: socket, lost @", "redis", "unix://u:S3CRET?db=x",
     "database is not a decimal number (unix://u:***?db=x)"),
    ("redis: port out of range", "redis", "redis://h:99999", "port is not a number in 1..65535 (redis://h:99999)"),
    ("postgres: bad escape", "postgres", "postgresql://u:S3%ZZCRET@127.0.0.1:1/db",
     'connection pool error: invalid percent-encoded token: "***"'),
    # Refused at once, not waited on until the pool gives up.
    ("postgres: NUL escape", "postgres", "postgresql://u:S3%00CRET@127.0.0.1:1/db",
     'connection pool error: forbidden value %00 in percent-encoded value: "***"'),
    ("postgres: unclosed IPv6", "postgres", "postgresql://u:S3CRET@[::1:5432/db", "postgresql://u:***@[::1:5432/db"),
    ("postgres: text after the host", "postgres", "postgresql://u:S3CRET@[::1]x/db",
     "postgresql://u:***@[::1]x/db"),
    ("postgres: refused", "postgres", "postgresql://u:S3CRET@127.0.0.1:1/db", None),
    ("postgres: keyword form refused", "postgres", "host=127.0.0.1 port=1 password=S3CRET", None),
    ("postgres: no such role", "postgres", "postgresql://kestal_no_role:S3CRET@{server}/kestal_test", None),
    ("postgres: lost @host, password only", "postgres", "postgresql://:S3CRET",
     'invalid integer value "***" for connection option "port"'),
    ("postgres: lost @host", "postgres", "postgres://u:S3CRET", 'invalid integer value "***" for connection option "port"'),
    ("postgres: lost @host, database", "postgres", "postgresql://u:S3CRET/db?sslmode=disable",
     'invalid integer value "***" for connection option "port"'),
    ("postgres: lost @host, escape", "postgres", "postgresql://u:S3%43RET/db",
     'invalid integer value "***" for connection option "port"'),
    ("postgres: port out of range", "postgres", "postgresql://127.0.0.1:99999/db", '"99999"'),
    # libpq reads a connection string only up to a NUL byte: the password would
    # be read as a port, or what is left of a host, database or query would
    # reach another server. Such a URL is refused before libpq sees it, as one
    # holding %00 is, and quoted nowhere. The Redis client would take a host
    # only up to it too.
    ("postgres: NUL after the password", "postgres", "postgresql://app:S3CRET\x00@127.0.0.1:1/app", _NUL_URL),
    ("postgres: NUL, lost @host", "postgres", "postgresql://u:S3CRET\x00", _NUL_URL),
    ("postgres: NUL in the password", "postgres", "postgres://app:S3CRET\x00x@host/app", _NUL_URL),
    ("postgres: NUL in the user", "postgres", "postgresql://u\x00x:S3CRET@127.0.0.1:1/db", _NUL_URL),
    ("postgres: NUL in the host", "postgres", "postgresql://u:S3CRET@127.0.0.1\x00x:1/db", _NUL_URL),
    ("postgres: NUL in the database", "postgres", "postgresql://u:S3CRET@127.0.0.1:1/db\x00x", _NUL_URL),
    ("postgres: NUL in the query", "postgres", "postgresql://u:S3CRET@127.0.0.1:1/db?sslmode=disable\x00", _NUL_URL),
    ("postgres: NUL, keyword form", "postgres", "host=127.0.0.1 port=1 password=S3CRET\x00", _NUL_URL),
    ("postgres: NUL alone", "postgres", "\x00", _NUL_URL),
    ("redis: NUL after the password", "redis", "redis://u:S3CRET\x00@127.0.0.1:1/1",
     "a NUL byte in the URL (redis://u:***@127.0.0.1:1/1)"),
    ("redis: NUL, lost @host", "redis", "redis://u:S3CRET\x00", "a NUL byte in the URL (redis://u:***)"),
    ("redis: NUL in the host", "redis", "redis://u:S3CRET@127.0.0.1\x00x:1/1",
     "a NUL byte in the URL (redis://u:***@127.0.0.1\\x00x:1/1)"),
]


@pytest.mark.parametrize("make", [k.PyQueue, Queue], ids=["PyQueue", "Queue"])
@pytest.mark.parametrize("backend,url,shown", [c[1:] for c in _SECRET_URLS], ids=[c[0] for c in _SECRET_URLS])
def test_a_url_password_shows_in_no_error_or_log(backend, url, shown, make, caplog, monkeypatch):
    if "{server}" in url:
        url = url.format(server=_server_at(backend))
    # Whatever libpq falls back on for a part it did not read is a port where
    # nothing listens, never the machine's own server.
    monkeypatch.setenv("PGHOST", "127.0.0.1")
    monkeypatch.setenv("PGPORT", str(_closed_port()))
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as e:
        make(backend=backend, db_url=url, pool_size=1)
    if "\x00" in url:
        assert type(e.value) is RuntimeError, repr(e.value)
    text = f"{e.value!r} {e.value} {getattr(e.value, '__notes__', '')}"
    assert SECRET not in text and "S3%" not in text, text
    if shown is not None:
        assert shown in text, text
    for record in caplog.records:
        assert SECRET not in record.getMessage()


@pytest.mark.parametrize("backend,db_url", [
    (None, "u:S3CRET@host://x"),
    ("sqlite", "u:S3CRET@host://x"),
    ("sqlite", "redis://u:S3CRET@host/1"),
    ("redis", "postgres://u:S3CRET@host/db"),
    (None, "u:S3CRET@host"),
])
def test_the_package_refusing_a_url_quotes_no_password(tmp_path, backend, db_url):
    options = {"db_url": db_url, "db_path": str(tmp_path / "k.db")}
    if backend is not None:
        options["backend"] = backend
    with pytest.raises(ValueError) as e:
        Queue(**options)
    assert SECRET not in str(e.value), str(e.value)


# ---------------------------------------------------------------------------
# An id that addresses another key.
#
# An id that is not a job's reads as a job that does not exist, on every store
# alike; on Redis it reaches no key beside the job's own, so the jobs whose
# keys it resembles are left as they were.

def _foreign_ids(parent, child, running):
    return [
        f"{parent}:dependents",
        f"{child}:depends_on",
        f"{parent}:",
        f"{running}:x",
        "all",  # archived:all, dlq:all
        "expiry",  # archived:expiry
        "status:5",  # archived:status:5, the cancelled jobs
        f"{parent}*",
        "*",
        f"{parent}\r\nDEL kestal:job:{parent}\r\n",
        parent.upper(),
        "",
    ]


def _not_found(fid):
    return RuntimeError, f"job not found: {fid}"


_METHODS = [
    ("get_job", lambda q, fid: q.get_job(fid), lambda fid: None),
    ("cancel_job", lambda q, fid: q.cancel_job(fid), lambda fid: False),
    ("request_cancel", lambda q, fid: q.request_cancel(fid), lambda fid: False),
    ("is_cancel_requested", lambda q, fid: q.is_cancel_requested(fid), lambda fid: False),
    ("update_progress", lambda q, fid: q.update_progress(fid, 5), _not_found),
    ("get_dependencies", lambda q, fid: q.get_dependencies(fid), lambda fid: []),
    ("get_dependents", lambda q, fid: q.get_dependents(fid), lambda fid: []),
    ("get_job_errors", lambda q, fid: q.get_job_errors(fid), lambda fid: []),
    ("requeue_job", lambda q, fid: q.requeue_job(fid), lambda fid: False),
    ("replay_job", lambda q, fid: q.replay_job(fid), lambda fid: (ValueError, f"Job not found: {fid}")),
    ("retry_dead", lambda q, fid: q.retry_dead(fid), _not_found),
    ("delete_dead", lambda q, fid: q.delete_dead(fid), lambda fid: False),
    ("depends_on", lambda q, fid: q.enqueue("t", b"", depends_on=[fid]),
     lambda fid: (RuntimeError, "dependency not found: dependency not found or already dead/cancelled")),
]

_FIELDS = ("id", "status", "progress", "retry_count", "error", "queue", "task_name", "scheduled_at", "started_at",
           "completed_at", "priority", "result_bytes")


def _watched(q, ids):
    out = {}
    for i in ids:
        job = q.get_job(i)
        out[i] = (tuple(getattr(job, f) for f in _FIELDS), sorted(q.get_dependencies(i)),
                  sorted(q.get_dependents(i)), q.is_cancel_requested(i))
    return out


@pytest.mark.on_redis
def test_an_id_that_is_no_jobs_reads_as_missing_and_changes_nothing(make_queue, set_running):
    q = make_queue()
    parent = q.enqueue("t", b"p").id
    child = q.enqueue("t", b"c", depends_on=[parent]).id
    running = q.enqueue("t", b"r").id
    set_running(running)
    if make_queue.backend == "redis":
        # The shared indexes of finished jobs and dead letters exist.
        make_queue.redis("ZADD", "kestal:dlq:all", "1", "gone")
    assert q.request_cancel(running) is True
    finished = q.enqueue("t", b"f", result_ttl=60).id
    assert q.cancel_job(finished) is True
    watched = [parent, child, running, finished]
    before = _watched(q, watched)
    assert before[parent][2] == [child] and before[child][1] == [parent]

    wrong = []
    for fid in _foreign_ids(parent, child, running):
        for name, call, expect in _METHODS:
            want = expect(fid)
            try:
                got = call(q, fid)
            except Exception as e:  # compared with the answer below
                got = (type(e), str(e))
            if isinstance(want, tuple):
                ok = got == want
            else:
                ok = got == want and type(got) is type(want)
            if not ok:
                wrong.append(f"{name}({fid!r}): {got!r}, wanted {want!r}")
    assert not wrong, "\n".join(wrong)
    assert _watched(q, watched) == before
    if make_queue.backend == "redis":
        assert make_queue.redis("TYPE", f"kestal:job:{parent}:dependents") == "set"
        assert make_queue.redis("TYPE", f"kestal:job:{child}:depends_on") == "set"
        assert make_queue.redis("TYPE", f"kestal:job:{parent}") == "string"


def _node_missing(run_id):
    return RuntimeError, f"node 'b' not found in workflow run {run_id}"


# A node's operations given run id "<run>:a" and node name "b": on Redis the
# node "a:b" of <run> has the key those two would make.
_NODE_METHODS = [
    ("skip_workflow_node", lambda q, r: q.skip_workflow_node(r, "b"), lambda r: None),
    ("set_workflow_node_running", lambda q, r: q.set_workflow_node_running(r, "b"), _node_missing),
    ("fail_workflow_node", lambda q, r: q.fail_workflow_node(r, "b", "no"), _node_missing),
    ("set_workflow_node_fan_out_count", lambda q, r: q.set_workflow_node_fan_out_count(r, "b", 2), _node_missing),
    ("set_workflow_node_waiting_approval", lambda q, r: q.set_workflow_node_waiting_approval(r, "b"), _node_missing),
    ("resolve_workflow_gate", lambda q, r: q.resolve_workflow_gate(r, "b", True), _node_missing),
    ("set_workflow_node_compensated", lambda q, r: q.set_workflow_node_compensated(r, "b", 1), _node_missing),
    ("check_fan_out_completion", lambda q, r: q.check_fan_out_completion(r, "b"), lambda r: None),
]


@pytest.mark.on_redis
def test_a_run_id_that_is_no_runs_reaches_no_node_of_another_run(make_queue):
    import kestal._kestal as k

    q = make_queue()
    builder = k.PyWorkflowBuilder()
    builder.add_step("a", "t.x", None)
    builder.add_step("a:b", "t.x", None)
    dag, meta = builder.serialize()
    run = q.submit_workflow("colons", 1, dag, meta, {"a": b"a", "a:b": b"ab"}).run_id

    def nodes():
        _, found = q.get_workflow_run_detail(run)
        return sorted((n.node_name, n.status, n.job_id, n.fan_out_count, n.error) for n in found)

    before = nodes()
    foreign = f"{run}:a"
    wrong = []
    for name, call, expect in _NODE_METHODS:
        try:
            got = call(q, foreign)
        except Exception as e:  # compared with the answer below
            got = (type(e), str(e))
        if got != expect(foreign):
            wrong.append(f"{name}: {got!r}, wanted {expect(foreign)!r}")
    assert not wrong, "\n".join(wrong)
    assert nodes() == before


# ---------------------------------------------------------------------------
# Control characters of caller text in log lines.
#
# A task name, a queue name or a worker id is whatever the caller gave. A log
# line shows it with its control characters escaped, so that it can neither
# start a forged record nor drive the terminal that shows the log; the line's
# own words, and a traceback's own line breaks, stay as they are.

# What a log line never shows raw: the C0 controls, DEL, the C1 controls, LINE
# SEPARATOR and PARAGRAPH SEPARATOR.
CONTROLS = {chr(c) for c in (*range(0x20), *range(0x7F, 0xA0), 0x2028, 0x2029)}

# Per case, (caller's text, as a log line shows it) for the task name, the queue
# name and the worker id.
LOG_TEXT_CASES = [
    pytest.param(
        ("evil\nCRITICAL forged line\x1b[31m", "evil\\nCRITICAL forged line\\x1b[31m"),
        ("q\r\nINFO [kestal] forged", "q\\r\\nINFO [kestal] forged"),
        ("w\x1b]0;owned\x07", "w\\x1b]0;owned\\x07"),
        id="line-breaks-and-escape-sequences"),
    pytest.param(
        ("t\tx\x7f", "t\\tx\\x7f"),
        ("q\x85NEL\x9b2J", "q\\x85NEL\\x9b2J"),
        ("w\x00nul", "w\\x00nul"),
        id="tab-del-c1-and-nul"),
    pytest.param(
        ("t\u2028FORGED line", "t\\u2028FORGED line"),
        ("q\u2029FORGED paragraph", "q\\u2029FORGED paragraph"),
        ("w\u2028x\u2029y", "w\\u2028x\\u2029y"),
        id="line-and-paragraph-separators"),
    pytest.param(
        ("tâche.ok", "tâche.ok"),
        ("queue \\n not a break", "queue \\n not a break"),
        ("wörker-1", "wörker-1"),
        id="nothing-to-escape"),
]


@pytest.fixture
def log_app(make_queue):
    from kestal import context

    yield Queue(native=make_queue(workers=2))
    context._queue_ref = None


def engine_and_package_lines(records):
    # The engine's records and the package's own ("kestal", "kestal.*").
    return [r.getMessage() for r in records
            if r.name.startswith(("kestal", "_kestal"))]


@pytest.mark.on_redis
@pytest.mark.parametrize("task,queue,worker", LOG_TEXT_CASES)
def test_caller_text_in_log_lines_is_escaped(log_app, make_queue, kestal_log, task, queue, worker):
    if make_queue.backend == "postgres" and "\x00" in worker[0]:
        pytest.skip("PostgreSQL refuses such a worker at start (see the NUL section above)")
    raw_task, shown_task = task
    raw_queue, shown_queue = queue
    raw_worker, shown_worker = worker
    missing, shown_missing = raw_task + "|gone", shown_task + "|gone"

    @log_app.task(name=raw_task, queue=raw_queue)
    def run():
        return "ran"

    done = log_app.enqueue(raw_task, queue=raw_queue)
    failed = log_app.enqueue(missing, queue=raw_queue, max_retries=0)
    with ThreadWorker(log_app, queues=[raw_queue], worker_id=raw_worker, drain_timeout=5):
        assert wait_for(lambda: status_of(log_app, done.id) == "complete"
                        and status_of(log_app, failed.id) == "dead")
    lines = engine_and_package_lines(kestal_log.records)

    expected = [
        f"[kestal] worker {shown_worker} serves {shown_queue} (pool: in-process)",
        f"[kestal] Task {shown_task}[{done.id}] received",
        f"[kestal] Task {shown_task}[{done.id}] succeeded in ",
        f"[kestal] Task {shown_missing}[{failed.id}] received",
        f"[kestal] Task {shown_missing}[{failed.id}] failed: KeyError: ",
    ]
    for start in expected:
        assert any(line.startswith(start) for line in lines), (start, lines)
    for line in lines:
        # A failure's own text (a traceback) may span lines; what precedes it
        # may not, nor may any other line.
        head = line.split(" failed: ", 1)[0]
        assert not CONTROLS & set(head), line
        for raw in (raw_task, raw_queue, raw_worker):
            if CONTROLS & set(raw):
                assert raw not in line, line
