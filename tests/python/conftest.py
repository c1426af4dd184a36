import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

# Tests run against the staged developer build (module plus Python layer).
_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[2] / "build" / "stage")
if _stage not in sys.path:
    sys.path.insert(0, _stage)

PG_URL = os.environ.get("KESTAL_TEST_POSTGRES_URL")
_PG_MISSING = "KESTAL_TEST_POSTGRES_URL is not set; run through scripts/test or export it"


def require_postgres():
    """The PostgreSQL URL, failing under CI and skipping elsewhere when it is missing."""
    if PG_URL:
        return PG_URL
    if os.environ.get("CI"):
        pytest.fail(_PG_MISSING)
    pytest.skip(_PG_MISSING)


def _drop_schema(url, schema):
    # Best effort: a leftover schema only costs space in the test database.
    subprocess.run(["psql", url, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                   capture_output=True, timeout=60)


@pytest.fixture(params=["sqlite", "postgres"])
def make_queue(request, tmp_path):
    """Builds PyQueue objects on one backend: an SQLite file of the test's own,
    or a PostgreSQL schema of the test's own. Keyword arguments go to PyQueue."""
    import kestal._kestal as k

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
def set_running(make_queue):
    """Moves a job to Running as a worker's claim would (tests only)."""
    def run(job_id):
        make_queue.sql(f"UPDATE jobs SET status = 1, started_at = 1 WHERE id = '{job_id}'")
    return run
