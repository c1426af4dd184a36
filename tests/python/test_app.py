"""kestal.app.Queue as a user meets it: a worker serves the queues of its
tasks, periodic jobs carry the payload the queue writes, wrong calls fail at
once, pool="prefork" finds the app by itself, and the engine's log records
reach Python's logging without any set-up call."""

import importlib
import json
import logging
import os
import subprocess
import sys
import textwrap
import uuid
from collections import OrderedDict
from pathlib import Path

import pytest

from kestal.app import Queue
from worker_support import WAIT, StandIn, ThreadWorker, status_of, wait_for

STAGE = os.path.abspath(os.environ.get("KESTAL_STAGE")
                        or os.path.join(os.path.dirname(__file__), "..", "..", "build", "stage"))


@pytest.fixture
def app(make_queue):
    from kestal import context

    yield Queue(native=make_queue(workers=2, scheduler_reap_interval=1))
    context._queue_ref = None


def finished(app, job, timeout=WAIT):
    assert wait_for(lambda: status_of(app, job.id) in ("complete", "dead", "cancelled"), timeout), \
        status_of(app, job.id)
    return app.native.get_job(job.id)


# ---- which queues a worker serves ---------------------------------------------

class _Point:
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return isinstance(other, _Point) and other.x == self.x


class _Count(int):
    pass


def test_delay_and_enqueue_write_the_same_payload_and_it_reads_back(tmp_path):
    import cloudpickle

    q = Queue(db_path=str(tmp_path / "jobs.db"))

    @q.task(name="app.echo")
    def echo(*args, **kwargs):
        pass

    def local(v):
        return v + 1

    cases = [
        ((), {}),
        ((1, -2**70, 2.5, "é", b"\x00\xff", True, None), {}),
        ((), {"a": 1, "b": "two"}),
        (([1, [2]], {"k": (3,)}), {"d": {"x": None}}),
        ((_Point(3), _Count(4)), {"p": _Point(5)}),
    ]
    for args, kwargs in cases:
        want = cloudpickle.dumps((args, kwargs or None))
        delayed = echo.delay(*args, **kwargs)
        assert delayed.payload_bytes == want == q.enqueue(echo, args, kwargs).payload_bytes, args
        assert q._deserialize_payload("app.echo", delayed.payload_bytes) == (args, kwargs or None)

    # A function defined here travels by value, as cloudpickle writes it.
    (fn,), kwargs = q._deserialize_payload("app.echo", echo.delay(local).payload_bytes)
    assert (fn(1), kwargs) == (2, None)


@pytest.mark.on_redis
def test_a_worker_without_queues_serves_the_queues_of_its_tasks(app):
    @app.task(name="app.resize", queue="images")
    def resize(size):
        return f"resized to {size}"

    @app.task(name="app.add")
    def add(a, b):
        return a + b

    jobs = [resize.delay(64), add.delay(2, 3)]
    with ThreadWorker(app):
        done = [finished(app, j) for j in jobs]
    assert [j.status for j in done] == ["complete", "complete"]
    assert [app.result(j.id) for j in jobs] == ["resized to 64", 5]


@pytest.mark.on_redis
def test_a_worker_serves_the_queues_it_is_given_without_a_false_warning(app, caplog):
    """Registered tasks reach a queue their declaration does not name through
    enqueue(..., queue=...): a worker given that queue runs their jobs, and
    says only which queues it serves."""
    @app.task(name="app.add")
    def add(a, b):
        return a + b

    with caplog.at_level(logging.INFO, logger="kestal"):
        with ThreadWorker(app, queues=["default", "elsewhere"]):
            jobs = [app.enqueue(add, (1, 1), queue="elsewhere"), add.delay(2, 2)]
            done = [finished(app, j) for j in jobs]
    assert [(j.queue, j.status, app.result(j.id)) for j in done] == [("elsewhere", "complete", 2),
                                                                     ("default", "complete", 4)]
    ours = [r for r in caplog.records if r.name == "kestal"]
    assert [r.getMessage() for r in ours if r.levelno >= logging.WARNING] == []
    assert any(r.levelno == logging.INFO and "serves default, elsewhere" in r.getMessage() for r in ours), \
        [r.getMessage() for r in ours]


# ---- payloads ------------------------------------------------------------------

@pytest.mark.on_redis
def test_periodic_jobs_run_with_the_payload_the_queue_writes(app):
    """Every schedule fires at the scheduler's first periodic pass; a payload
    the queue did not write fails at once with an error that says so."""

    @app.task(name="app.add")
    def add(a, b=0):
        return a + b

    @app.task(name="app.ping")
    def ping():
        return "pong"

    app.periodic(add, "* * * * * *", args=(2,), kwargs={"b": 3})
    app.periodic(ping, "* * * * * *", name="ping")
    app.native.register_periodic("bare", "app.ping", "* * * * * *")  # no payload at all: no arguments
    app.native.register_periodic("foreign", "app.add", "* * * * * *", args=b'{"a": 1}')
    assert sorted(p["name"] for p in app.native.list_periodic()) == ["app.add", "bare", "foreign", "ping"]

    def by_schedule():
        jobs = {}
        for status in ("pending", "running", "complete", "dead"):
            for task in ("app.add", "app.ping"):
                for job in app.native.list_jobs(status=status, task_name=task, limit=100):
                    jobs.setdefault(job.unique_key.split(":")[1], []).append(job)
        return jobs

    def settled():
        jobs = by_schedule()
        return len(jobs) == 4 and all(j.status in ("complete", "dead") for js in jobs.values() for j in js)

    with ThreadWorker(app):
        # The first periodic pass comes after 60 scheduler passes (about 12 s when idle).
        assert wait_for(settled, 50), {k: [j.status for j in v] for k, v in by_schedule().items()}
    jobs = by_schedule()
    for schedule, value in (("app.add", 5), ("ping", "pong"), ("bare", "pong")):
        assert {j.status for j in jobs[schedule]} == {"complete"}, schedule
        assert {app.result(j.id) for j in jobs[schedule]} == {value}
    for dead in jobs["foreign"]:
        assert dead.status == "dead" and dead.retry_count == 0, "an unreadable payload is not retried"
        assert "PayloadError: the payload of this app.add job cannot be read" in dead.error
        assert "cloudpickle.dumps((args, kwargs))" in dead.error


# ---- calls that are wrong fail at once ----------------------------------------------

def _registered(q):
    @q.task(name="app.add")
    def add(a, b):
        return a + b

    return add


WRONG_CALLS = [
    ("a str as args", lambda q, add: q.enqueue(add, "ab"), TypeError, r"args must be a tuple or list .*not str"),
    ("bytes as args", lambda q, add: q.enqueue(add, b"ab"), TypeError, r"args must be a tuple or list"),
    ("a list as kwargs", lambda q, add: q.enqueue(add, (1, 2), [3]), TypeError, r"kwargs must be a dict"),
    ("an empty task name", lambda q, add: q.enqueue("", ()), ValueError, r"a task name must not be empty"),
    ("an unregistered function", lambda q, add: q.enqueue(print, ()), TypeError, r"neither a task name nor"),
    ("an empty queue", lambda q, add: q.enqueue(add, (1, 2), queue=""), ValueError, r"queue must not be empty"),
    ("an empty name at registration", lambda q, add: q.task(name=""), ValueError, r"a task name must not be empty"),
    ("an empty queue at registration", lambda q, add: q.task(queue=""), ValueError,
     r"a task's queue must not be empty"),
    ("a str as periodic args", lambda q, add: q.periodic(add, "* * * * * *", args="12"), TypeError,
     r"args must be a tuple or list"),
    ("an unknown pool", lambda q, add: q.run_worker(pool="threads"), ValueError, r"unknown pool 'threads'"),
    ("a pool name in another case", lambda q, add: q.run_worker(pool="Prefork"), ValueError,
     r"unknown pool 'Prefork'"),
    ("a str as queues", lambda q, add: q.run_worker(queues="images"), TypeError,
     r"queues must be a list of queue names, not str"),
    ("no queue at all", lambda q, add: q.run_worker(queues=[]), ValueError, r"queues must name at least one"),
    ("an empty queue name", lambda q, add: q.run_worker(queues=["default", ""]), ValueError,
     r"a queue name must not be empty"),
]


@pytest.mark.parametrize("call,error,text", [c[1:] for c in WRONG_CALLS], ids=[c[0] for c in WRONG_CALLS])
def test_wrong_calls_fail_at_once_and_leave_nothing_behind(tmp_path, call, error, text):
    q = Queue(db_path=str(tmp_path / "jobs.db"))
    add = _registered(q)
    q.request_shutdown()  # a worker that does start anyway stops at once
    with pytest.raises(error, match=text):
        call(q, add)
    # Nothing was enqueued, scheduled or started.
    assert q.native.stats()["pending"] == 0
    assert q.native.list_periodic() == [] and q.native.list_workers() == []


# ---- job metadata and the drain -----------------------------------------------------

class _Opaque:
    pass


_LOOP = {"name": "loop"}
_LOOP["self"] = _LOOP


def _nested(levels):
    """A dict `levels` deep: {"a": {"a": ... {}}}."""
    value = {}
    for _ in range(levels - 1):
        value = {"a": value}
    return value


# The engine reads metadata nested this deep, and no deeper.
_DEEPEST = 127
_DEEP_TEXT = '{"a":' * 5000 + "1" + "}" * 5000


class _Key(str):
    pass


class _Ratio(float):
    def __repr__(self):
        return "a ratio"


_MOVED = OrderedDict(first=1, second=2)
_MOVED.move_to_end("first")
_SELF_LIST = []
_SELF_LIST.append(_SELF_LIST)
# Every kind of member a dict may hold, each as json.dumps writes it: escapes
# (and what is not escaped), integers past 64 bits, floats by their repr,
# subclasses by their value, a tuple as a list, a dict subclass by its items().
_EVERY_KIND = {
    "text": 'q"b\\s/\n\t\x01\x1f\x7f\u2028é😀',
    "ints": [0, -1, 2**63, -2**64, 10**400, _Count(4), True, False, None],
    "floats": [0.1, -0.0, 1e-05, 1e16, 1.5e300, 5e-324, _Ratio(2.5)],
    "tuple": ("a", ()),
    _Key("key"): {"": [], "é": {}},
    "moved": _MOVED,
}

# (metadata given, the metadata stored as JSON text or None where it is
# compared as parsed JSON, the parsed JSON or the error and its text)
METADATA = {
    "a dict": ({"customer": 7}, '{"customer": 7}', {"customer": 7}),
    "nested, not ASCII, null": ({"who": "é", "n": None, "tags": ["a", 2.5, True], "at": {"x": -1}},
                                '{"who": "é", "n": null, "tags": ["a", 2.5, true], "at": {"x": -1}}',
                                {"who": "é", "n": None, "tags": ["a", 2.5, True], "at": {"x": -1}}),
    "a dict of every kind of member": (_EVERY_KIND, json.dumps(_EVERY_KIND, ensure_ascii=False),
                                       json.loads(json.dumps(_EVERY_KIND))),
    "an empty dict": ({}, "{}", {}),
    "JSON text, kept as given": ('{"b": 1,  "a": 2}', '{"b": 1,  "a": 2}', {"b": 1, "a": 2}),
    "a set inside": ({"tags": {"a"}}, None, (TypeError, r"metadata\['tags'\] is a set, which JSON cannot hold")),
    "an object deep inside": ({"a": [1, {"b": _Opaque()}]}, None,
                              (TypeError, r"metadata\['a'\]\[1\]\['b'\] is a _Opaque")),
    "a key that is no str": ({"ok": 1, 3: "three"}, None,
                             (TypeError, r"metadata has a key of type int \(3\); JSON object keys are str")),
    "a NaN": ({"ratio": float("nan")}, None, (ValueError, r"metadata\['ratio'\] is nan, which JSON cannot hold")),
    "a dict inside itself": (_LOOP, None, (ValueError, r"metadata\['self'\] contains itself")),
    "a list inside itself": ({"ok": [1], "l": _SELF_LIST}, None,
                             (ValueError, r"^metadata\['l'\]\[0\] contains itself")),
    "an infinity in a list": ({"a": [1.0, float("-inf")]}, None,
                              (ValueError, r"^metadata\['a'\]\[1\] is -inf, which JSON cannot hold")),
    "a key that is a bool": ({"a": {True: 1}}, None,
                             (TypeError, r"^metadata\['a'\] has a key of type bool \(True\)")),
    "a list": (["a"], None, (TypeError, r"metadata must be a dict or JSON text, not list")),
    "bytes": (b"{}", None, (TypeError, r"metadata must be a dict or JSON text, not bytes")),
    # Text is a JSON object, as a dict is a dict.
    "text that is not JSON": ("{not json", None, (ValueError, r"metadata must be JSON text of an object; it is not "
                                                              r"JSON \(Expecting property name")),
    "empty text": ("", None, (ValueError, r"metadata must be JSON text of an object; it is not JSON")),
    "text with more after the object": ('{"a": 1} {}', None, (ValueError, r"metadata .* it is not JSON \(Extra data")),
    "text of an array": ("[1, 2]", None, (ValueError, r"metadata must be JSON text of an object, not of an array")),
    "text of a number": ("42", None, (ValueError, r"metadata must be JSON text of an object, not of a number")),
    "text of a string": ('"text"', None, (ValueError, r"metadata must be JSON text of an object, not of a string")),
    "text of null": ("null", None, (ValueError, r"metadata must be JSON text of an object, not of null")),
    "text of true": ("true", None, (ValueError, r"metadata must be JSON text of an object, not of a boolean")),
    "text with NaN": ('{"a": NaN}', None, (ValueError, r"metadata holds NaN, which JSON cannot hold")),
    "text with an infinity": ('{"a": [-Infinity]}', None, (ValueError, r"metadata holds -Infinity")),
    "text with a number too large for a float": ('{"a": 1e400}', '{"a": 1e400}', {"a": float("inf")}),
    "text with spaces around the object": (' {"a": 1}\n', ' {"a": 1}\n', {"a": 1}),
    "text with an escaped surrogate pair": ('{"e": "\\ud83d\\ude00"}', '{"e": "\\ud83d\\ude00"}', {"e": "\U0001f600"}),
    # Nesting: as deep as the engine reads, and no deeper.
    "text nested as deep as the engine reads": (json.dumps(_nested(_DEEPEST)), json.dumps(_nested(_DEEPEST)),
                                                _nested(_DEEPEST)),
    "a dict nested as deep as the engine reads": (_nested(_DEEPEST), None, _nested(_DEEPEST)),
    "text nested a level deeper": (json.dumps(_nested(_DEEPEST + 1)), None,
                                   (ValueError, r"^metadata nests deeper than 127 levels, which the engine does not")),
    "a dict nested a level deeper": (_nested(_DEEPEST + 1), None, (ValueError, r"^metadata nests deeper than 127")),
    "text nested 5,000 deep": (_DEEP_TEXT, None, (ValueError, r"^metadata nests deeper than 127 levels")),
    "a dict nested 5,000 deep": (_nested(5000), None, (ValueError, r"^metadata nests deeper than 127 levels")),
    # A lone surrogate, which UTF-8 cannot hold, in any of the forms.
    "text holding a lone surrogate": ('{"a": "x\udc80"}', None,
                                      (ValueError, r"^metadata holds a lone surrogate \('\\udc80'\)")),
    "text holding an escaped lone surrogate": ('{"a": "x\\udc80"}', None,
                                              (ValueError, r"^metadata\['a'\] holds a lone surrogate")),
    "a dict holding a lone surrogate": ({"a": ["ok", "\ud800"]}, None,
                                        (ValueError, r"^metadata\['a'\]\[1\] holds a lone surrogate")),
    "a dict key holding a lone surrogate": ({"\udc80": 1}, None,
                                            (ValueError, r"^metadata's key '\\udc80' holds a lone surrogate")),
}


@pytest.mark.on_redis
@pytest.mark.parametrize("given, text, expected", METADATA.values(), ids=list(METADATA))
def test_job_metadata_is_a_dict_or_json_text(app, given, text, expected):
    add = _registered(app)
    app.native.register_subscription("orders", "adds", "app.add")
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            app.enqueue(add, (1, 2), metadata=given)
        with pytest.raises(expected[0], match=expected[1]):
            app.publish("orders", (1, 2), metadata=given)
        assert app.native.stats()["pending"] == 0
        return
    jobs = [app.enqueue(add, (1, 2), metadata=given), *app.publish("orders", (1, 2), metadata=given)]
    assert len(jobs) == 2
    for job in jobs:
        stored = app.native.get_job(job.id).metadata
        assert json.loads(stored) == expected
        if text is not None:
            assert stored == text


@pytest.mark.on_redis
def test_the_deepest_metadata_taken_is_read_by_the_engine(app):
    """A dead letter's retry carries its job's metadata over as the engine
    reads it; metadata it cannot read would be dropped (a level deeper
    is, when stored by other means), so none deeper is taken."""
    @app.task(name="app.fails", max_retries=0)
    def fails():
        raise ValueError("no")

    job = app.enqueue(fails, metadata=_nested(_DEEPEST))
    with ThreadWorker(app):
        assert finished(app, job).status == "dead"
    (entry,) = app.native.dead_letters(limit=10)
    retried = app.native.get_job(app.native.retry_dead(entry["id"]))
    assert json.loads(retried.metadata) == {"__dlq_retry_count": 1, "__origin_job_id": job.id} | _nested(_DEEPEST)


# (drain_timeout given, the whole seconds the engine gets, or the error and its text)
DRAINS = {
    "a fraction": (2.5, 3),
    "a float of whole seconds": (30.0, 30),
    "under a second": (0.001, 1),
    "none at all": (0, 0),
    "whole seconds": (7, 7),
    "not given": (None, 30),
    # Longer than the engine counts: as long as the jobs need.
    "the longest the engine counts": (2**64 - 1, 2**64 - 1),
    "a second longer": (2**64, 2**64 - 1),
    "2**70 seconds": (2**70, 2**64 - 1),
    "1e30 seconds": (1e30, 2**64 - 1),
    "the largest float": (1.7976931348623157e308, 2**64 - 1),
    "a float just under 2**64": (1.8446744073709550e19, 18446744073709549568),
    "negative": (-1, (ValueError, r"drain_timeout must be a finite number of seconds, 0 or more, not -1")),
    "a negative fraction": (-0.5, (ValueError, r"drain_timeout must be .* not -0.5")),
    "NaN": (float("nan"), (ValueError, r"drain_timeout must be a finite number .* not nan")),
    "infinity": (float("inf"), (ValueError, r"drain_timeout must be a finite number .* not inf")),
    "a bool": (True, (TypeError, r"drain_timeout must be a number of seconds, not bool")),
    "text": ("30", (TypeError, r"drain_timeout must be a number of seconds, not str")),
}


class _Recording(StandIn):
    """The engine's queue, with the arguments of its run_worker calls kept."""

    def __init__(self, native):
        self.native, self.runs = native, []

    def run_worker(self, *args, **kwargs):
        self.runs.append(kwargs)
        return self.native.run_worker(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.native, name)


@pytest.mark.parametrize("given, expected", DRAINS.values(), ids=list(DRAINS))
def test_drain_timeout_takes_seconds_and_rounds_a_fraction_up(tmp_path, given, expected):
    native = _Recording(Queue(db_path=str(tmp_path / "jobs.db")).native)
    q = Queue(native=native)
    add = _registered(q)
    options = {} if given is None else {"drain_timeout": given}
    if isinstance(expected, tuple):
        q.request_shutdown()  # a worker that does start anyway stops at once
        with pytest.raises(expected[0], match=expected[1]):
            q.run_worker(**options)
        assert native.runs == [] and q.native.list_workers() == []
        return
    with ThreadWorker(q, **options):
        assert finished(q, add.delay(1, 2)).status == "complete"
    assert [run["drain_timeout_secs"] for run in native.runs] == [expected]


@pytest.mark.parametrize("given", [2**64, 2**70, -1], ids=["2**64", "2**70", "negative"])
def test_the_engines_own_drain_it_cannot_count_is_refused_by_name(tmp_path, given):
    q = Queue(db_path=str(tmp_path / "jobs.db"))
    with pytest.raises(OverflowError) as e:
        q.native.run_worker({}, [], drain_timeout_secs=given)
    assert e.value.args == ("out of range integral type conversion attempted",)
    assert e.value.__notes__ == ["while processing 'drain_timeout_secs'"]
    assert q.native.list_workers() == []


# ---- the backend a URL names ----------------------------------------------------------

# A password in each URL: no refusal may repeat it.
URL_REFUSALS = [
    ("sqlite with a Redis URL", "sqlite", "redis://:secret@localhost:6379/5", ['backend="sqlite"', '"redis://"']),
    ("sqlite with a PostgreSQL URL", "sqlite", "postgresql://app:secret@localhost/app",
     ['backend="sqlite"', '"postgresql://"']),
    ("sqlite with a conninfo text", "sqlite", "host=localhost password=secret", ['backend="sqlite"']),
    ("redis with a PostgreSQL URL", "redis", "postgres://app:secret@localhost/app",
     ['backend="redis"', '"postgres://"']),
    ("postgres with a Redis URL", "postgres", "redis://:secret@localhost:6379/5",
     ['backend="postgres"', '"redis://"']),
    ("postgresql with a Redis socket", "postgresql", "unix:///run/secret/redis.sock?db=5",
     ['backend="postgresql"', '"unix://"']),
    ("no backend, a scheme no store reads", None, "rediss://:secret@localhost:6379/5",
     ['"rediss://" names no backend']),
    ("no backend, no scheme", None, "host=localhost password=secret", ["no scheme", 'give backend="postgres"']),
]


@pytest.mark.parametrize("backend,url,named", [c[1:] for c in URL_REFUSALS], ids=[c[0] for c in URL_REFUSALS])
def test_a_backend_the_url_contradicts_is_refused_before_anything_opens(tmp_path, monkeypatch, backend, url, named):
    monkeypatch.chdir(tmp_path)
    options = {"db_url": url} | ({"backend": backend} if backend is not None else {})
    with pytest.raises(ValueError) as refused:
        Queue(**options)
    text = str(refused.value)
    for part in named:
        assert part in text, text
    assert "secret" not in text
    # Not even the default SQLite file was made.
    assert list(tmp_path.iterdir()) == []


class _QueueLike:
    """Has a queue's methods, but is not the engine's queue."""

    def enqueue(self, *args, **kwargs):
        raise AssertionError("never reached")


# What was given where a PyQueue goes (the first argument), and the type named.
NOT_A_QUEUE = [
    ("an SQLite URL", "sqlite:///jobs.db", "str"),
    ("a Redis URL with a password", "redis://:secret@127.0.0.1:6379/0", "str"),
    ("a PostgreSQL URL with a password", "postgresql://app:secret@localhost/app", "str"),
    ("a file name", "jobs.db", "str"),
    ("a path", Path("jobs.db"), "PosixPath"),
    ("bytes", b"jobs.db", "bytes"),
    ("an object with a queue's methods", _QueueLike(), "_QueueLike"),
]


@pytest.mark.parametrize("given,named", [c[1:] for c in NOT_A_QUEUE], ids=[c[0] for c in NOT_A_QUEUE])
def test_a_native_that_is_not_a_pyqueue_is_refused_where_it_is_written(tmp_path, monkeypatch, given, named):
    monkeypatch.chdir(tmp_path)
    for make in (lambda: Queue(given), lambda: Queue(native=given)):
        with pytest.raises(TypeError) as refused:
            make()
        text = str(refused.value)
        assert text == (f"Queue's native must be a PyQueue, not {named}; give a store's URL as Queue(db_url=...) "
                        f"and an SQLite file as Queue(db_path=...)")
    # The URL's password is not repeated, and no store was opened.
    assert list(tmp_path.iterdir()) == []


def _connect_error(options):
    with pytest.raises(RuntimeError) as failed:
        Queue(**options)
    return str(failed.value)


def test_without_backend_the_url_scheme_chooses_the_store(tmp_path, monkeypatch, redis_url):
    """A job enqueued through a Queue made from the URL alone is seen by the
    engine opened on that store by name, and no SQLite file appears."""
    import kestal._kestal as k

    from conftest import _RedisDb, _drop_schema, require_postgres

    monkeypatch.chdir(tmp_path)
    pg_url = require_postgres()
    schema = "t_" + uuid.uuid4().hex[:16]
    redis_db = _RedisDb(redis_url)
    try:
        cases = [
            ({"db_url": redis_db.url}, {"backend": "redis", "db_url": redis_db.url}),
            ({"db_url": pg_url, "schema": schema, "pool_size": 2},
             {"backend": "postgres", "db_url": pg_url, "schema": schema, "pool_size": 2}),
            # The other spelling of the backend agrees with either spelling of the scheme.
            ({"backend": "postgresql", "db_url": pg_url, "schema": schema, "pool_size": 2},
             {"backend": "postgres", "db_url": pg_url, "schema": schema, "pool_size": 2}),
        ]
        for given, by_name in cases:
            job = Queue(**given).enqueue("app.add", (1, 2))
            seen = k.PyQueue(**by_name).get_job(job.id)
            assert seen is not None and seen.task_name == "app.add", given
        assert list(tmp_path.iterdir()) == []
    finally:
        redis_db.release()
        _drop_schema(pg_url, schema)

    # A store that does not answer: the error is that store's own.
    for url, store in [("unix:///nonexistent/redis.sock", "Redis"), ("postgresql://127.0.0.1:1/none", "connect")]:
        assert store in _connect_error({"db_url": url}), url
    assert list(tmp_path.iterdir()) == []


# ---- what a running worker tells of itself ----------------------------------------------

RUNNER_ROWS = [
    # (Queue workers, run_worker threads=, the row's threads)
    ("the queue's workers", 3, None, 3),
    ("workers left to the processors", 0, None, len(os.sched_getaffinity(0))),
    ("the caller's own threads", 2, 5, 5),
]


@pytest.mark.on_redis
@pytest.mark.parametrize("workers,threads,shown", [c[1:] for c in RUNNER_ROWS], ids=[c[0] for c in RUNNER_ROWS])
def test_a_running_worker_shows_the_runners_it_serves_with(make_queue, workers, threads, shown):
    """Every runner holds a job at the same time (each waits at a barrier for
    the others), and the worker's row counts them."""
    import threading

    from kestal import context

    app = Queue(native=make_queue(workers=workers))
    runners = workers or len(os.sched_getaffinity(0))
    together = threading.Barrier(runners, timeout=WAIT)

    @app.task(name="app.meet", max_retries=0)
    def meet():
        return together.wait() is not None

    options = {"worker_id": f"w-{uuid.uuid4().hex[:8]}"} | ({"threads": threads} if threads is not None else {})
    try:
        with ThreadWorker(app, **options):
            jobs = [meet.delay() for _ in range(runners)]
            assert [finished(app, j).status for j in jobs] == ["complete"] * runners
            rows = [w for w in app.native.list_workers() if w["worker_id"] == options["worker_id"]]
            assert [w["threads"] for w in rows] == [shown]
    finally:
        context._queue_ref = None


def test_task_is_usable_with_and_without_parentheses(tmp_path):
    q = Queue(db_path=str(tmp_path / "jobs.db"))

    @q.task
    def bare():
        pass

    @q.task()
    def called():
        pass

    assert (bare.task_name, called.task_name) == (f"{__name__}.{bare.__qualname__}",
                                                  f"{__name__}.{called.__qualname__}")
    assert bare.delay().task_name == bare.task_name


def test_jobs_get_what_their_task_was_registered_with_and_the_queue_defaults_otherwise(tmp_path):
    q = Queue(db_path=str(tmp_path / "jobs.db"), default_retry=7, default_timeout=42, default_priority=2)

    @q.task(name="app.urgent", priority=9, timeout=5, queue="fast")
    def urgent():
        pass

    @q.task(name="app.plain")
    def plain():
        pass

    cases = [
        (urgent.delay(), (7, 5000, 9, "fast")),
        (plain.delay(), (7, 42000, 2, "default")),
        (q.enqueue(urgent, (), priority=1, max_retries=0, queue="slow"), (0, 5000, 1, "slow")),
        (q.enqueue("app.unknown", ()), (7, 42000, 2, "default")),
    ]
    for job, expected in cases:
        assert (job.max_retries, job.timeout_ms, job.priority, job.queue) == expected, job.task_name


@pytest.mark.on_redis
def test_the_result_of_a_job_that_does_not_exist_is_refused(app):
    missing = str(uuid.uuid4())
    with pytest.raises(ValueError, match=f"job '{missing}' not found"):
        app.result(missing)
    pending = app.enqueue("app.nothing", ())
    assert app.result(pending.id) is None


# ---- the prefork pool from kestal.app.Queue ---------------------------------------

def _queue_options(make_queue):
    if make_queue.backend == "sqlite":
        return {"db_path": make_queue.db_path}
    if make_queue.backend == "redis":
        return {"backend": "redis", "db_url": make_queue.url}
    return {"backend": "postgres", "db_url": make_queue.url, "schema": make_queue.schema, "pool_size": 4}


@pytest.mark.on_redis
def test_prefork_from_the_queue_contains_a_task_that_kills_its_process(make_queue, tmp_path, monkeypatch):
    """The children find the app by the Queue's own module, with nothing set
    in the environment; a task that takes its child down fails alone."""
    make_queue()  # creates the store
    name = f"guide_app_{uuid.uuid4().hex[:8]}"
    (tmp_path / "apps").mkdir()
    (tmp_path / "apps" / f"{name}.py").write_text(textwrap.dedent(f"""
        import os
        from kestal.app import Queue

        jobs = Queue(workers=2, scheduler_reap_interval=1, **{_queue_options(make_queue)!r})

        @jobs.task(name="app.pid")
        def pid():
            return os.getpid()

        @jobs.task(name="app.crash", max_retries=0)
        def crash():
            os._exit(1)
    """))
    for var in ("KESTAL_PYTHON", "PYTHONPATH"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.syspath_prepend(str(tmp_path / "apps"))
    module = importlib.import_module(name)
    q = module.jobs
    try:
        crash, pid = q.enqueue("app.crash", ()), q.enqueue("app.pid", ())
        with ThreadWorker(q, pool="prefork"):
            assert finished(q, crash).status == "dead"
            assert finished(q, pid).status == "complete"
            later = q.enqueue("app.pid", ())
            assert finished(q, later).status == "complete"
            # The worker's row counts its children.
            assert [w["threads"] for w in q.native.list_workers()] == [2]
    finally:
        sys.modules.pop(name, None)
    assert {q.result(pid.id), q.result(later.id)}.isdisjoint({os.getpid(), None})
    # The variables set for the children were put back.
    assert "KESTAL_PYTHON" not in os.environ and "PYTHONPATH" not in os.environ


PREFORK_REFUSALS = {
    # A Queue made in the script being run: a child importing the script would run it again.
    "queue in __main__": ("main.py", """
        from kestal.app import Queue
        q = Queue(db_path="jobs.db")

        @q.task
        def add(a, b):
            return a + b

        q.run_worker(pool="prefork")
    """, 1, "it was made in the script being run (__main__)"),
    # A worker started at import time would start again in every child; no
    # child starts, and the worker itself says it could not serve.
    "worker started at import": ("main.py", """
        import unguarded
    """, 1, 'run_worker() was called while a prefork child imported the app; start the worker under '
            '`if __name__ == "__main__":`'),
}

UNGUARDED = """
from kestal.app import Queue
q = Queue(db_path="jobs.db", workers=2)

@q.task
def add(a, b):
    return a + b

q.run_worker(pool="prefork")
"""


@pytest.mark.parametrize("case", list(PREFORK_REFUSALS))
def test_prefork_refuses_an_app_its_children_cannot_import(tmp_path, case):
    script, body, code, text = PREFORK_REFUSALS[case]
    (tmp_path / script).write_text(textwrap.dedent(body))
    (tmp_path / "unguarded.py").write_text(UNGUARDED)
    env = dict(os.environ, PYTHONPATH=STAGE)
    env.pop("KESTAL_PYTHON", None)
    out = subprocess.run([sys.executable, script], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == code, out.stderr
    assert text in out.stderr


# ---- logging -------------------------------------------------------------------------

LOGGING_SCRIPT = """
import logging, sys, threading, time
logging.basicConfig(level=getattr(logging, sys.argv[1]), stream=sys.stdout, format="%(levelname)s|%(name)s|%(message)s")
from kestal.app import Queue

q = Queue(db_path="jobs.db", workers=1)

@q.task(name="app.add")
def add(a, b):
    return a + b

@q.task(name="app.fail", max_retries=0)
def fail():
    raise ValueError("broken on purpose")

jobs = [add.delay(1, 2), fail.delay()]
worker = threading.Thread(target=q.run_worker, kwargs={"heartbeat_interval": 0.2})
worker.start()
deadline = time.monotonic() + 30
while time.monotonic() < deadline and any(q.native.get_job(j.id).status not in ("complete", "dead") for j in jobs):
    time.sleep(0.05)
q.request_shutdown()
worker.join(30)
print("done", [q.native.get_job(j.id).status for j in jobs])
"""


@pytest.mark.parametrize("level,shown,hidden", [
    ("INFO", ["INFO|_kestal::native_async::task_executor|[kestal] Task app.add[", "] succeeded in ",
              "ERROR|_kestal::py_worker|[kestal] Task app.fail[", "INFO|kestal|[kestal] worker "],
     []),
    ("ERROR", ["ERROR|_kestal::py_worker|[kestal] Task app.fail["],
     ["succeeded in", "|kestal|"]),
])
def test_engine_records_reach_python_logging_without_a_set_up_call(tmp_path, level, shown, hidden):
    """A fresh process: no other test has installed the bridge for it."""
    (tmp_path / "run.py").write_text(LOGGING_SCRIPT)
    out = subprocess.run([sys.executable, "run.py", level], cwd=tmp_path, env=dict(os.environ, PYTHONPATH=STAGE),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "done ['complete', 'dead']" in out.stdout
    for text in shown:
        assert text in out.stdout, out.stdout
    for text in hidden:
        assert text not in out.stdout, out.stdout


LEVEL_CHANGE_SCRIPT = """
import logging, sys, threading, time
logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="%(levelname)s|%(name)s|%(message)s")
handed = []
stock_log = logging.Logger.log
def counting_log(self, level, msg, *args, **kwargs):
    handed.append((self.name, level))
    return stock_log(self, level, msg, *args, **kwargs)
logging.Logger.log = counting_log
from kestal.app import Queue

q = Queue(db_path="jobs.db", workers=2)

@q.task(name="app.add")
def add(a, b):
    return a + b

def run(jobs):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and any(q.native.get_job(j.id).status != "complete" for j in jobs):
        time.sleep(0.02)
    return [q.native.get_job(j.id).status for j in jobs]

worker = threading.Thread(target=q.run_worker, kwargs={"heartbeat_interval": 0.2})
worker.start()
print("quiet", run([add.delay(i, i) for i in range(6)]))
engine = lambda: [level for name, level in handed if "::" in name]
print("handed while quiet", [level for level in engine() if level < logging.WARNING])
logging.getLogger("_kestal::native_async::task_executor").setLevel(logging.INFO)
print("told", run([add.delay(100, i) for i in range(3)]))
logging.disable(logging.INFO)
print("disabled", run([add.delay(200, i) for i in range(3)]))
logging.disable(logging.NOTSET)
print("enabled", run([add.delay(300, i) for i in range(3)]))
q.request_shutdown()
worker.join(30)
print("done", worker.is_alive())
"""


def test_records_python_would_drop_stay_in_the_engine_until_a_level_lets_them_through(tmp_path):
    """Records below the level of their logger never reach Python's logging at all; a level
    changed while the worker runs (setLevel, logging.disable) holds from the next job on."""
    (tmp_path / "run.py").write_text(LEVEL_CHANGE_SCRIPT)
    out = subprocess.run([sys.executable, "run.py"], cwd=tmp_path, env=dict(os.environ, PYTHONPATH=STAGE),
                         capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "handed while quiet []" in lines, out.stdout
    assert "done False" in lines, out.stdout
    ends = []
    for phase in ("quiet", "told", "disabled", "enabled"):
        at = next(i for i, line in enumerate(lines) if line.startswith(phase + " ["))
        assert "'complete'" in lines[at] and "'pending'" not in lines[at] and "'running'" not in lines[at], out.stdout
        ends.append(at)

    def succeeded(start, end):
        return sum(1 for line in lines[start:end]
                   if line.startswith("INFO|_kestal::native_async::task_executor|") and "succeeded in" in line)

    # quiet (6 jobs), told (3), disabled (3), enabled (3)
    assert [succeeded(0, ends[0]), succeeded(ends[0], ends[1]), succeeded(ends[1], ends[2]),
            succeeded(ends[2], ends[3])] == [0, 3, 0, 3], out.stdout
