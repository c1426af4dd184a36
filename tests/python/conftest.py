import os
import signal
import subprocess
import sys
import threading
import uuid
from pathlib import Path

import pytest

import redis_client
import redis_rows
from own_servers import shown_redis

# Tests run against the staged developer build (module plus Python layer).
_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[2] / "build" / "stage")
if _stage not in sys.path:
    sys.path.insert(0, _stage)

PG_URL = os.environ.get("KESTAL_TEST_POSTGRES_URL")
_PG_MISSING = ("KESTAL_TEST_POSTGRES_URL is not set; run through scripts/test, or start the test servers "
               'with eval "$(scripts/services start)"')


def require_postgres():
    """The PostgreSQL URL, failing under CI and skipping elsewhere when it is missing."""
    if PG_URL:
        return PG_URL
    if os.environ.get("CI"):
        pytest.fail(_PG_MISSING)
    pytest.skip(_PG_MISSING)


REDIS_URL = os.environ.get("KESTAL_TEST_REDIS_URL")
_REDIS_MISSING = ("KESTAL_TEST_REDIS_URL is not set; run through scripts/test, or start the test servers "
                  'with eval "$(scripts/services start)"')


def require_redis():
    """The Redis URL, failing under CI and skipping elsewhere when it is missing."""
    if REDIS_URL:
        return REDIS_URL
    if os.environ.get("CI"):
        pytest.fail(_REDIS_MISSING)
    pytest.skip(_REDIS_MISSING)


@pytest.fixture
def redis_url():
    """The URL of a Redis database of the test's own, leased and flushed as
    `make_queue`'s are; fails under CI and skips elsewhere when the server's
    URL is missing."""
    db = _RedisDb(require_redis())
    yield db.url
    db.release()


def _drop_schema(url, schema):
    # Best effort: a leftover schema only costs space in the test database.
    subprocess.run(["psql", url, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                   capture_output=True, timeout=60)


# Database 9 is left out: the peer benchmark flushes it between measurements.
_REDIS_DBS = [n for n in range(1, 16) if n != 9]


class _RedisDb:
    """A Redis database of the test's own. The key prefix of a Redis store is
    fixed, so tests are kept apart by database number: each test holds one of
    databases 1..15 (but 9) through a lease key in database 0 (so that several test
    runs on one server never share one), and finds it flushed. The server is
    reached as the engine reaches it (redis_client.py); an error reply (a
    refused login, say) ends the lease at once with the server's words."""

    def __init__(self, base_url):
        import time

        # The tests pick the database: whatever one the URL names is dropped.
        self.base = redis_client.with_db(base_url, 0)
        self.token = uuid.uuid4().hex
        deadline = time.monotonic() + 300
        while True:
            for n in _REDIS_DBS:
                if self._call(self.base, "SET", f"kestal-test-db:{n}", self.token, "NX", "EX", "900") == "OK":
                    self.number = n
                    self.url = redis_client.with_db(base_url, n)
                    self._call(self.url, "FLUSHDB")
                    return
            assert time.monotonic() < deadline, "no free Redis test database (1..15) within 300 s"
            time.sleep(0.2)

    @staticmethod
    def _call(url, *words):
        try:
            return redis_client.run(url, *words)
        except redis_client.RedisError as e:
            pytest.fail(f"the Redis server of the tests ({shown_redis(url)}) refused {words[0]}: {e}", pytrace=False)

    def release(self):
        self._call(self.url, "FLUSHDB")
        lease = f"kestal-test-db:{self.number}"
        if self._call(self.base, "GET", lease) == self.token:
            self._call(self.base, "DEL", lease)


def pytest_generate_tests(metafunc):
    # Every queue test runs on both SQL backends; a module, class or test
    # marked `on_redis` runs on Redis as well, unless the test itself is
    # marked `sql_only` (it sets up or inspects rows with SQL).
    if "make_queue" in metafunc.fixturenames:
        backends = ["sqlite", "postgres"]
        if metafunc.definition.get_closest_marker("on_redis") and not metafunc.definition.get_closest_marker(
                "sql_only"):
            backends.append("redis")
        metafunc.parametrize("make_queue", backends, indirect=True)


def _interrupted(signum, frame):
    raise KeyboardInterrupt(f"ended by signal {signum}")


def pytest_configure(config):
    config.addinivalue_line("markers", "on_redis: run the queue tests of this item on Redis too")
    config.addinivalue_line("markers", "sql_only: this test sets up or inspects rows with SQL; never on Redis")
    # An interrupted scripts/test ends its tests with SIGTERM: end as on Ctrl-C,
    # tearing every fixture down (the fault tests' servers among them).
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, _interrupted)


@pytest.fixture
def make_queue(request, tmp_path):
    """Builds PyQueue objects on one backend: an SQLite file of the test's own,
    a PostgreSQL schema of the test's own, or a Redis database of the test's
    own. Keyword arguments go to PyQueue."""
    import kestal._kestal as k

    if request.param == "redis":
        if not REDIS_URL:
            if os.environ.get("CI"):
                pytest.fail(_REDIS_MISSING)
            pytest.skip(_REDIS_MISSING)
        db = _RedisDb(REDIS_URL)

        def make(**kw):
            kw.setdefault("backend", "redis")
            kw.setdefault("db_url", db.url)
            return k.PyQueue(**kw)

        def no_sql(statement):
            raise AssertionError("this test inspects rows with SQL; it cannot run on Redis")

        make.backend = "redis"
        make.sql = no_sql
        make.url = db.url
        make.redis = lambda *args: redis_client.run(db.url, *args)
        yield make
        db.release()
        return

    if request.param == "sqlite":
        def make(**kw):
            kw.setdefault("db_path", str(tmp_path / "kestal.db"))
            return k.PyQueue(**kw)

        def sql(statement):
            import sqlite3

            con = sqlite3.connect(str(tmp_path / "kestal.db"))
            con.execute(statement)
            con.commit()
            con.close()

        make.backend = "sqlite"
        make.sql = sql
        make.db_path = str(tmp_path / "kestal.db")
        yield make
        return

    url = require_postgres()
    schema = "t_" + uuid.uuid4().hex[:16]

    def make(**kw):
        kw.setdefault("backend", "postgres")
        kw.setdefault("db_url", url)
        kw.setdefault("schema", schema)
        kw.setdefault("pool_size", 4)
        return k.PyQueue(**kw)

    def sql(statement):
        out = subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-qc",
                              f'SET search_path TO "{schema}"; {statement}'],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr

    make.backend = "postgres"
    make.sql = sql
    make.url = url
    make.schema = schema
    yield make
    _drop_schema(url, schema)


@pytest.fixture
def queue(make_queue):
    return make_queue()


@pytest.fixture
def kestal_log(caplog):
    """The engine's log records, captured from INFO up."""
    import logging

    import kestal._kestal as k

    k._init_brane_logging()
    caplog.set_level(logging.INFO)
    return caplog


@pytest.fixture
def set_running(make_queue):
    """Moves a job to Running as a worker's claim would (tests only), on any
    backend."""
    def run(job_id):
        if make_queue.backend == "redis":
            redis_rows.move_live(make_queue, job_id, 1, started_at=1)
        else:
            make_queue.sql(f"UPDATE jobs SET status = 1, started_at = 1 WHERE id = '{job_id}'")
    return run
