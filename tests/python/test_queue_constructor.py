import logging
import os
import re
import sqlite3
import traceback
import urllib.parse
import uuid

import pytest

import kestal._kestal as k
from conftest import require_postgres
from kestal.app import Queue


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "kestal.db")


# Checks that run before anything is opened: the backend named here would fail
# to open (or is unknown), so the ValueError proves the order of the checks.
@pytest.mark.parametrize("kwargs,message", [
    ({"result_ttl": -1, "backend": "nope"}, "result_ttl must be non-negative"),
    ({"dlq_auto_retry_delay": -1, "backend": "nope"}, "dlq_auto_retry_delay must be non-negative"),
    ({"dlq_auto_retry_max": -1, "backend": "nope"}, "dlq_auto_retry_max must be non-negative"),
    ({"result_ttl": 9223372036854776, "backend": "nope"}, "result_ttl too large, would overflow"),
    ({"retention": {"archived_jobs": -5}, "backend": "nope"}, "retention windows must be non-negative"),
    ({"retention": {"jobs": -5}}, "retention windows must be non-negative"),
    ({"retention": {"task_logs": 9223372036854776}}, "retention window too large, would overflow"),
    ({"retention": {"jobs": 5}}, "unknown retention table 'jobs'"),
    ({"dlq_auto_retry_delay": 9223372036854776, "backend": "nope"},
     "dlq_auto_retry_delay too large, would overflow"),
    ({"backend": "PostgreSQL"}, "Unknown backend: 'PostgreSQL'. Available backends: sqlite, postgres, redis."),
    ({"backend": "postgres"}, "db_url is required for postgres backend"),
    ({"backend": "postgresql"}, "db_url is required for postgres backend"),
    ({"backend": "redis"}, "db_url is required for redis backend"),
    ({"backend": "postgres", "db_url": "postgresql://127.0.0.1:1/none", "pool_size": 0},
     "pool_size must be at least 1"),
    ({"busy_timeout": -0.001, "backend": "nope"}, "busy_timeout must be non-negative"),
    ({"busy_timeout": float("nan"), "backend": "nope"}, "busy_timeout must be non-negative"),
    ({"busy_timeout": 2_147_484, "backend": "nope"}, "busy_timeout too large, would overflow"),
    ({"busy_timeout": float("inf"), "backend": "nope"}, "busy_timeout too large, would overflow"),
])
def test_argument_checks(db, kwargs, message):
    with pytest.raises(ValueError) as e:
        k.PyQueue(db_path=db, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("name,value,exc", [
    ("db_path", None, TypeError),
    ("workers", None, TypeError),
    ("backend", None, TypeError),
    ("schema", None, TypeError),
    ("auto_migrate", None, TypeError),
    ("push_dispatch", 1, TypeError),
    ("default_retry", "3", TypeError),
    ("retention", [("task_logs", 1)], TypeError),
    ("retention", {"task_logs": "1"}, TypeError),
    ("workers", -1, OverflowError),
    ("default_retry", 2**31, OverflowError),
    ("pool_size", 2**32, OverflowError),
    ("default_timeout", 2**63, OverflowError),
])
def test_conversion_errors_name_the_argument(db, name, value, exc):
    with pytest.raises(exc) as e:
        k.PyQueue(**({"db_path": db} | {name: value}))
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])
    if exc is OverflowError:
        assert str(e.value) == "out of range integral type conversion attempted"


def test_binding_errors():
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        k.PyQueue(nope=1)
    with pytest.raises(TypeError, match="multiple values for argument 'db_path'"):
        k.PyQueue("a.db", db_path="b.db")
    with pytest.raises(TypeError, match="at most 21 positional arguments"):
        k.PyQueue(*range(22))


def test_redis_backend_opens_and_stores_jobs(redis_url):
    q = k.PyQueue(backend="redis", db_url=redis_url)
    job = q.enqueue("tasks.ping", b"payload", queue="redis-constructor")
    got = q.get_job(job.id)
    assert (got.id, got.task_name, got.queue, got.status) == (job.id, "tasks.ping", "redis-constructor", "pending")


def test_redis_backend_refuses_an_unreachable_server():
    with pytest.raises(RuntimeError, match="Redis connection error"):
        k.PyQueue(backend="redis", db_url="redis://127.0.0.1:1/0")


def test_defaults_and_repr(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".kestal").mkdir()
    q = k.PyQueue()
    assert (tmp_path / ".kestal" / "kestal.db").is_file()
    assert repr(q) == f"PyQueue(db_path='.kestal/kestal.db', workers={len(os.sched_getaffinity(0))})"
    assert repr(k.PyQueue(db_path=".kestal/kestal.db", workers=3)) == \
        "PyQueue(db_path='.kestal/kestal.db', workers=3)"


def test_missing_directory_is_an_open_failure(tmp_path):
    path = str(tmp_path / "missing" / "kestal.db")
    with pytest.raises(RuntimeError) as e:
        k.PyQueue(db_path=path)
    assert str(e.value) == f'connection pool error: unable to open database file "{path}": No such file or directory'
    assert not (tmp_path / "missing").exists()


def test_accepted_edge_values(db):
    k.PyQueue(db_path=db, result_ttl=9223372036854775, scheduler_batch_size=0, retention={},
              dlq_auto_retry_delay=0, namespace="ns")


def _store_floor(db, text):
    con = sqlite3.connect(db)
    con.execute("INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) VALUES ('contract:min_sdk', ?, 0)",
                (text,))
    con.commit()
    con.close()


@pytest.mark.parametrize("stored", ["2", " 2 ", "+2", "\u20032\u2003", "0", "1"])
def test_floor_at_or_below_the_build_level_opens(db, stored):
    k.PyQueue(db_path=db)
    _store_floor(db, stored)
    assert k.PyQueue(db_path=db) is not None


@pytest.mark.parametrize("stored", ["2.0", "", "-0", "two", "+", "4294967296"])
def test_floor_that_is_not_a_level_refuses_to_open(db, stored):
    k.PyQueue(db_path=db)
    _store_floor(db, stored)
    with pytest.raises(RuntimeError) as e:
        k.PyQueue(db_path=db)
    assert str(e.value).startswith("config error: contract:min_sdk holds ")
    assert "which is not a contract level;              set it to a whole number to repair the floor" in str(e.value)


def test_floor_above_the_build_level_refuses_to_open(db):
    k.PyQueue(db_path=db)
    _store_floor(db, "3")
    with pytest.raises(RuntimeError) as e:
        k.PyQueue(db_path=db)
    assert str(e.value) == ("storage requires contract 3, but this build speaks contract 2:          upgrade this "
                            "process, or lower the floor from one that is already current")


def test_unmigrated_storage_without_auto_migrate_is_not_checked(db):
    q = k.PyQueue(db_path=db, auto_migrate=False)
    assert q.is_migrated() is False
    report = q.migrate()
    assert list(report) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    assert report["applied"] and report["schemaless"] is False
    assert report["workflow_applied"] == ["0001_workflow_initial", "0002_workflow_indexes",
                                          "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data"]
    assert q.is_migrated() is True
    again = q.migrate()
    assert again["applied"] == [] and again["workflow_applied"] == [] and again["archived_jobs"] == 0
    _store_floor(db, "3")
    with pytest.raises(RuntimeError, match="storage requires contract 3"):
        k.PyQueue(db_path=db, auto_migrate=False)
    with pytest.raises(RuntimeError, match="storage requires contract 3"):
        q.migrate()


# A store whose newest migration is not recorded yet, as in one written by
# an earlier version: a Queue's open applies it and says so through logging,
# before (what it builds, over how many rows) and after (how long it took);
# the next open has nothing to apply and says nothing of it.
def test_an_open_that_upgrades_the_store_says_so_through_logging(make_queue, caplog):
    native = make_queue()
    native.enqueue("tasks.ping", b"payload")
    native.enqueue("tasks.ping", b"payload")
    del native
    name = "0025_listing_time_id_indexes"
    make_queue.sql(f"DELETE FROM schema_migrations WHERE version = '{name}'")
    if make_queue.backend == "sqlite":
        options = {"db_path": make_queue.db_path}
    else:
        options = {"db_url": make_queue.url, "schema": make_queue.schema, "pool_size": 2}
    caplog.set_level(logging.INFO)

    def said():
        return [r.getMessage() for r in caplog.records if name in r.getMessage()]

    Queue(**options)
    lines = said()
    assert len(lines) == 2, lines
    assert lines[0].startswith(f"upgrading the store to {name}: building 8 indexes over the 2 rows of jobs, "
                               "archived_jobs and dead_letter, about "), lines
    assert re.fullmatch(rf"{name} applied in \d+\.\d s", lines[1]), lines
    caplog.clear()
    Queue(**options)
    assert said() == []


def test_min_contract_round_trip(queue):
    assert queue.min_contract() == 2
    assert queue.set_min_contract(2) is None
    assert queue.min_contract() == 2


@pytest.mark.parametrize("level,message", [
    (1, "config error: cannot require contract 1: 2 is the oldest level any build speaks, so a lower floor "
        "admits nothing extra and only obscures the dial"),
    (0, "config error: cannot require contract 0: 2 is the oldest level any build speaks, so a lower floor "
        "admits nothing extra and only obscures the dial"),
    (3, "config error: cannot require contract 3: this build speaks contract 2, so the write would lock it out "
        "of its own storage"),
])
def test_set_min_contract_refuses_levels_this_build_does_not_speak(queue, level, message):
    with pytest.raises(ValueError) as e:
        queue.set_min_contract(level)
    assert str(e.value) == message


def test_set_min_contract_refuses_negative_by_conversion(queue):
    with pytest.raises(OverflowError):
        queue.set_min_contract(-1)


def test_postgres_open_failure_is_a_runtime_error():
    url = require_postgres()
    with pytest.raises(RuntimeError):
        k.PyQueue(backend="postgres", db_url=url + "_does_not_exist", schema="x", pool_size=1)


# ---- what db_path takes ----------------------------------------------------------

# Both openers of an SQLite file: the engine's queue, which needs the file's
# folder to exist, and the package's, which makes it first.
OPENERS = [pytest.param(k.PyQueue, id="PyQueue"), pytest.param(Queue, id="Queue")]

# A store's URL given as db_path, each with a password: (options, the scheme
# as written, the store and backend the refusal names). Every one would be
# opened as a path (its password a folder's name) or quoted by the open's error.
URL_AS_PATH = [
    ("Redis", {"db_path": "redis://:s3cret@127.0.0.1:6379/3"}, "redis", "Redis", "redis"),
    ("Redis over TLS", {"db_path": "rediss://app:s3cret@cache.example/0"}, "rediss", "Redis", "redis"),
    ("Redis socket", {"db_path": "unix:///run/s3cret/redis.sock?db=2"}, "unix", "Redis", "redis"),
    ("PostgreSQL", {"db_path": "postgresql://app:s3cret@127.0.0.1/app"}, "postgresql", "PostgreSQL", "postgres"),
    ("PostgreSQL's short scheme", {"db_path": "postgres://app:s3cret@db/app"}, "postgres", "PostgreSQL",
     "postgres"),
    ("capitals", {"db_path": "REDIS://:s3cret@127.0.0.1:6379/3"}, "REDIS", "Redis", "redis"),
    ("mixed case", {"db_path": "PostgreSQL://app:s3cret@db/app"}, "PostgreSQL", "PostgreSQL", "postgres"),
    # SQLite named as the backend, beside a URL it would not read: refused before any open.
    ("beside backend sqlite", {"db_path": "postgres://app:s3cret@127.0.0.1:1/app", "backend": "sqlite"},
     "postgres", "PostgreSQL", "postgres"),
]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("options,scheme,store,backend", [c[1:] for c in URL_AS_PATH],
                         ids=[c[0] for c in URL_AS_PATH])
def test_a_store_url_as_db_path_is_refused_before_anything_is_made(tmp_path, monkeypatch, opener, options, scheme,
                                                                     store, backend):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as refused:
        opener(**options)
    assert str(refused.value) == (f'db_path takes an SQLite file, and "{scheme}://" begins a {store} URL: '
                                  f'give it as db_url (backend="{backend}")')
    assert "s3cret" not in "".join(traceback.format_exception(refused.value))
    assert list(tmp_path.iterdir()) == []


def _with_password(url):
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname + (f":{parts.port}" if parts.port else "")
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{parts.username or 'kestal'}:s3cret@{host}"))


# A store's URL in db_path beside a db_url, as a configuration that fills both
# settings from one variable does: the store db_url names opens, db_path is not
# read (here it names a password the server would refuse), nothing is made on
# disk, and repr shows no password.
@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("store", ["postgres", "redis"])
def test_a_store_url_as_db_path_beside_db_url_opens_that_store(tmp_path, monkeypatch, request, opener, store):
    from conftest import _drop_schema

    monkeypatch.chdir(tmp_path)
    if store == "redis":
        url = request.getfixturevalue("redis_url")
        options = {"db_url": url, "db_path": _with_password(url)}
    else:
        url = require_postgres()
        schema = "t_" + uuid.uuid4().hex[:16]
        request.addfinalizer(lambda: _drop_schema(url, schema))
        options = {"db_url": url, "db_path": _with_password(url), "schema": schema, "pool_size": 2}
    if opener is k.PyQueue:
        options["backend"] = store
    made = opener(**options)
    native = made.native if isinstance(made, Queue) else made
    job = native.enqueue("tasks.ping", b"payload")
    seen = k.PyQueue(backend=store, **{name: options[name] for name in ("db_url", "schema", "pool_size")
                                       if name in options}).get_job(job.id)
    assert (seen.id, seen.task_name) == (job.id, "tasks.ping")
    assert list(tmp_path.iterdir()) == []
    assert "s3cret" not in repr(native)
    assert repr(native).startswith("PyQueue(db_path='")


# Paths that look like URLs in part, or are SQLite's own URIs: each is opened
# as before. (db_path, the database file it names, relative to the working folder.)
PATHS_TAKEN = [
    ("a colon in a folder's name", "a:b/jobs.db", "a:b/jobs.db"),
    ("a store's name and a colon", "./redis:x.db", "redis:x.db"),
    ("one slash after the colon", "redis:/x/jobs.db", "redis:/x/jobs.db"),
    ("a store's scheme after a folder", "jobs/redis://x.db", "jobs/redis:/x.db"),
    ("a scheme that names no store", "cache://x/jobs.db", "cache:/x/jobs.db"),
    ("an sqlite scheme, read as a path", "sqlite:///jobs.db", "sqlite:/jobs.db"),
    ("an SQLite URI", "file:jobs.db?mode=rwc", "jobs.db"),
]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("db_path,made", [c[1:] for c in PATHS_TAKEN], ids=[c[0] for c in PATHS_TAKEN])
def test_a_path_that_is_no_store_url_is_opened_as_before(tmp_path, monkeypatch, opener, db_path, made):
    monkeypatch.chdir(tmp_path)
    if opener is k.PyQueue:
        (tmp_path / made).parent.mkdir(parents=True, exist_ok=True)
    made_queue = opener(db_path=db_path)
    native = made_queue.native if isinstance(made_queue, Queue) else made_queue
    job = native.enqueue("tasks.ping", b"payload")
    con = sqlite3.connect(tmp_path / made)
    try:
        assert con.execute("SELECT task_name FROM jobs WHERE id = ?", (job.id,)).fetchall() == [("tasks.ping",)]
    finally:
        con.close()


# A file where db_path needs a folder: both openers name the path and the
# reason, as the engine does for any file it cannot open.
@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("db_path", ["afile/jobs.db", "afile/sub/jobs.db"])
def test_a_file_where_a_folder_goes_fails_naming_the_path(tmp_path, monkeypatch, opener, db_path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "afile").write_text("not a folder")
    with pytest.raises(RuntimeError) as failed:
        opener(db_path=db_path)
    assert str(failed.value) == f'connection pool error: unable to open database file "{db_path}": Not a directory'
    assert [p.name for p in tmp_path.iterdir()] == ["afile"]
    assert (tmp_path / "afile").read_text() == "not a folder"
