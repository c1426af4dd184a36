"""The worker under faults: workers killed, stores stopped, locked or
unreachable, tasks that hang or crash. Each section proves one behaviour;
outages use servers of the test's own (fault_support), never the shared ones."""

import os
import signal
import subprocess
import time
import uuid

import pytest

import kestal._kestal as k
from conftest import PG_URL
from fault_support import PrivatePostgres, PrivateRedis, free_port, sqlite_write_lock
from worker_support import WAIT, spawn_worker, wait_for

HERE = __import__("pathlib").Path(__file__).resolve().parent


# ---- store outages and errors that waiting cannot mend --------------------------------------------------------

def _cpu_seconds(pid):
    """User plus system CPU time of a process so far, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class _Store:
    """A store a worker process can be pointed at and that the test can take
    away: a private PostgreSQL or Redis server it stops, or an SQLite file
    whose write lock it holds."""

    def __init__(self, backend, tmp_path):
        self.backend = backend
        self.server = None
        self._lock = None
        if backend == "sqlite":
            self.target = str(tmp_path / "kestal.db")
        elif backend == "postgres":
            self.server = PrivatePostgres()
            self.target = f"{self.server.url}#kestal_faults"
        else:
            self.server = PrivateRedis()
            self.target = self.server.url

    def queue(self):
        if self.backend == "sqlite":
            return k.PyQueue(db_path=self.target)
        if self.backend == "redis":
            return k.PyQueue(backend="redis", db_url=self.target)
        url, schema = self.target.split("#")
        return k.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=2)

    def take_away(self):
        if self.backend == "sqlite":
            self._lock = sqlite_write_lock(self.target)
            self._lock.__enter__()
        else:
            self.server.stop()

    def bring_back(self):
        if self.backend == "sqlite":
            self._lock.__exit__(None, None, None)
            self._lock = None
        else:
            self.server.start()

    def close(self):
        if self._lock:
            self._lock.__exit__(None, None, None)
        if self.server:
            self.server.close()


def _record_payload():
    import cloudpickle

    return cloudpickle.dumps(((), None))


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
def test_an_idle_worker_waits_out_a_store_outage_quietly_and_resumes(backend, tmp_path):
    store = _Store(backend, tmp_path)
    done = tmp_path / "done.txt"
    log_path = tmp_path / "worker.log"
    worker = None
    try:
        store.queue().enqueue("tests.record", _record_payload())  # migrates, and gives the worker a first job
        with open(log_path, "w") as log:
            worker = spawn_worker(HERE / "worker_process.py", backend, store.target, "w-outage", done,
                                  env={"KESTAL_TEST_LOG": "1"}, stderr=log)
        assert wait_for(lambda: done.exists() and len(done.read_text().split()) == 1), log_path.read_text()

        store.take_away()
        time.sleep(1)  # the worker meets the outage and settles into waiting it out
        cpu, start = _cpu_seconds(worker.pid), time.monotonic()
        time.sleep(4)
        share = (_cpu_seconds(worker.pid) - cpu) / (time.monotonic() - start)
        # A resource bound, not a timing: a worker that retried as fast as it
        # could took most of a core here.
        assert share < 0.25, f"the idle worker used {share:.2f} of a core while the store was away"
        store.bring_back()

        job = store.queue().enqueue("tests.record", _record_payload())
        assert wait_for(lambda: job.id in done.read_text().split()), log_path.read_text()
    finally:
        if worker:
            worker.send_signal(signal.SIGTERM)
            try:
                worker.communicate(timeout=WAIT)
            finally:
                if worker.poll() is None:
                    worker.kill()
                    worker.wait(WAIT)
        store.close()

    if backend != "sqlite":  # a held lock is no outage: writers wait for it and say so
        lines = log_path.read_text().splitlines()
        name = {"postgres": "PostgreSQL", "redis": "Redis"}[backend]
        assert sum(f"{name} cannot be reached" in line for line in lines) == 1, lines
        assert sum(f"{name} reachable again" in line for line in lines) == 1, lines
        # Beside those two, at most the first failure of each thread that was
        # using a connection when the server went (the poll, the heartbeat).
        loud = [line for line in lines if line.startswith(("WARNING", "ERROR")) and "cannot be reached" not in line]
        assert len(loud) <= 3, lines


def _with_database(url, name):
    base, _, query = url.partition("?")
    return base.rsplit("/", 1)[0] + "/" + name + ("?" + query if query else "")


def _with_user(url, user):
    scheme, _, rest = url.partition("://")
    return f"{scheme}://{user}@{rest.split('@', 1)[-1]}"


@pytest.fixture(scope="module")
def password_server():
    """A private PostgreSQL server on which the role kestal_pw logs in with the
    password 'right' only."""
    with PrivatePostgres() as pg:
        subprocess.run(["psql", pg.url, "-qc", "CREATE ROLE kestal_pw LOGIN PASSWORD 'right'"], check=True,
                       capture_output=True, timeout=60)
        hba = os.path.join(pg.data, "pg_hba.conf")
        with open(hba) as f:
            rules = f.read()
        with open(hba, "w") as f:
            f.write("host all kestal_pw 127.0.0.1/32 scram-sha-256\n" + rules)
        pg._run([pg.pg_ctl, "-D", pg.data, "reload"])
        wrong = f"postgresql://kestal_pw:wrong@127.0.0.1:{pg.port}/kestal"
        assert wait_for(lambda: subprocess.run(["psql", wrong, "-qc", "SELECT 1"], capture_output=True,
                                               timeout=60).returncode != 0), "the password rule never applied"
        yield pg


def _refusals(tmp_path, password_server):
    """(backend arguments, text the error must hold) for stores that refuse
    for a reason waiting cannot mend."""
    nobody_listens = free_port()
    folder = str(tmp_path)
    cases = [
        ({"db_path": folder}, f'unable to open database file "{folder}": Is a directory'),
        ({"db_path": folder + "/missing/kestal.db"},
         f'unable to open database file "{folder}/missing/kestal.db": No such file or directory'),
        ({"backend": "redis", "db_url": f"redis://127.0.0.1:{nobody_listens}/0"},
         "Redis connection error: Connection refused"),
        ({"backend": "postgres", "db_url": f"postgresql://kestal@127.0.0.1:{nobody_listens}/kestal"},
         "Connection refused"),
        ({"backend": "postgres", "db_url": f"postgresql://kestal_pw:wrong@127.0.0.1:{password_server.port}/kestal"},
         'password authentication failed for user "kestal_pw"'),
    ]
    if PG_URL:
        missing = "kestal_nodb_" + uuid.uuid4().hex[:8]
        cases += [
            ({"backend": "postgres", "db_url": _with_database(PG_URL, missing)},
             f'FATAL:  database "{missing}" does not exist'),
            ({"backend": "postgres", "db_url": _with_user(PG_URL, "kestal_nobody")},
             'FATAL:  role "kestal_nobody" does not exist'),
        ]
    return cases


def test_errors_waiting_cannot_mend_are_raised_at_once_with_their_cause(tmp_path, password_server):
    # One exception type for every backend and cause, as for every store error.
    for kwargs, cause in _refusals(tmp_path, password_server):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            k.PyQueue(**kwargs)
        took = time.monotonic() - start
        assert cause in str(e.value), (kwargs, str(e.value))
        # Waited out, these took the pool's whole wait: 10 s on PostgreSQL, 30 s on SQLite.
        assert took < 5, (kwargs, took)
