"""The test command (scripts/test, scripts/services): its run
(run_support.py), where a stand-in for scripts/test makes a run as the script
does, with the run's servers, a child and a grandchild in a session of its
own; however it ends, nothing of the run is left running and its folder goes,
while a process that is not the run's lives on; a run's end reaches nothing
the run did not start; what a failing run keeps; what the command says of a
server the user named; and the lease of a Redis test database on a server
that asks for a password."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from urllib.parse import quote

import pytest

import redis_client
from own_servers import (PrivatePostgres, PrivateRedis, alive, find_program, postgres_reading, process_stat,
                         shown_postgres, shown_redis)
from worker_support import HERE

BOUND = 90  # seconds: a run's end gives its processes 10 s and its servers 10 s; a busy machine needs room

# What scripts/test does, in short: make the run and start again inside it;
# start the servers, a child and, from the child, a grandchild in a new
# session; name them all; then wait to be killed, or end the run itself when
# told and say whether it is still there.
SCRIPT = textwrap.dedent("""
    import json, os, subprocess, sys
    here = sys.argv[1]
    if os.environ.get("KESTAL_TEST_RUN_PID") != str(os.getpid()):
        run = subprocess.check_output([sys.executable, os.path.join(here, "run_support.py"), "begin",
                                       "--owner", str(os.getpid())], text=True).strip()
        os.environ.update(KESTAL_TEST_RUN=run, KESTAL_TEST_RUN_PID=str(os.getpid()), TMPDIR=run)
        for var in ("KESTAL_TEST_POSTGRES_URL", "KESTAL_TEST_REDIS_URL", "KESTAL_TEST_SERVERS"):
            os.environ.pop(var, None)
        os.execv(sys.executable, [sys.executable, *sys.argv])
    run = os.environ["KESTAL_TEST_RUN"]
    lines = subprocess.check_output([sys.executable, os.path.join(here, "own_servers.py"), "start", "--owner",
                                     str(os.getpid())], text=True)
    servers = dict(line[len("export "):].split("=", 1) for line in lines.splitlines())["KESTAL_TEST_SERVERS"]
    nap = [sys.executable, "-c", "import time; time.sleep(600)"]
    child = subprocess.Popen([sys.executable, "-c", f'''
    import subprocess, sys
    grandchild = subprocess.Popen({nap!r}, start_new_session=True)
    print(grandchild.pid, flush=True)
    import time; time.sleep(600)
    '''], stdout=subprocess.PIPE, text=True)
    grandchild = int(child.stdout.readline())
    def pid_in(*path):
        with open(os.path.join(servers, *path)) as f:
            return int(f.readline())
    pids = {"child": child.pid, "grandchild": grandchild, "postgres": pid_in("postgres", "data", "postmaster.pid"),
            "redis": pid_in("redis", "redis.pid")}
    print(json.dumps({"run": run, "pids": pids, "postmaster": os.path.join(servers, "postgres", "data",
                                                                             "postmaster.pid")}), flush=True)
    sys.stdin.readline()
    subprocess.run([sys.executable, os.path.join(here, "run_support.py"), "end", run], check=True)
    print("still here", flush=True)
    sys.stdin.read()
""")


def _wait_for(predicate, what):
    deadline = time.monotonic() + BOUND
    while not predicate():
        assert time.monotonic() < deadline, f"{what} within {BOUND} s"
        time.sleep(0.1)


def _kill(pids):
    for pid, born in pids.items():
        if alive(pid, born):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("ending", ["script killed", "script ends the run"])
def test_a_run_leaves_no_process_and_no_folder_however_it_ends(tmp_path, ending):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    owner = subprocess.Popen([sys.executable, str(script), str(HERE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    watched, bystander = {}, None
    try:
        named = json.loads(owner.stdout.readline())
        run = named["run"]
        assert os.path.dirname(run) == os.path.realpath(tempfile.gettempdir())
        watched = {pid: process_stat(pid) for pid in named["pids"].values()}
        assert all(alive(pid, born) for pid, born in watched.items()), named
        # A process that merely works in the run's folder is not the run's.
        bystander = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"], cwd=run)

        if ending == "script killed":
            owner.send_signal(signal.SIGKILL)
        else:
            owner.stdin.write("end\n")
            owner.stdin.flush()
            assert owner.stdout.readline() == "still here\n"
            # The cluster was shut down, not killed: it removed its pid file.
            assert not os.path.exists(named["postmaster"])
            assert not any(alive(pid, born) for pid, born in watched.items())
            owner.stdin.close()
        owner.wait(BOUND)
        _wait_for(lambda: not os.path.exists(run), "the run's folder removed")
        _wait_for(lambda: not any(alive(pid, born) for pid, born in watched.items()),
                  f"every process of the run ended (left: {[p for p, b in watched.items() if alive(p, b)]})")
        assert bystander.poll() is None
    finally:
        _kill(watched)
        if owner.poll() is None:
            owner.kill()
        owner.wait(BOUND)
        if bystander is not None:
            bystander.kill()
            bystander.wait(BOUND)


def test_a_worker_program_ends_with_the_test_process_that_started_it(tmp_path):
    # The test's process is killed outright, as a pytest worker may be.
    sleeper = tmp_path / "sleeper.py"
    sleeper.write_text("import time\ntime.sleep(600)\n")
    middle = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(HERE)!r})
        from worker_support import spawn_worker
        worker = spawn_worker({str(sleeper)!r})
        print(worker.pid, flush=True)
        time.sleep(600)
    """)], stdout=subprocess.PIPE, text=True)
    worker = None
    try:
        worker = int(middle.stdout.readline())
        born = process_stat(worker)
        assert alive(worker, born)
        middle.kill()
        middle.wait(BOUND)
        _wait_for(lambda: not alive(worker, born), "the worker program ended")
    finally:
        if middle.poll() is None:
            middle.kill()
        middle.wait(BOUND)
        if worker is not None:
            _kill({worker: born})


# ---- what the command says before it runs anything

def _no_raw_controls(text):
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 or c in "\u2028\u2029" for c in text)


def _pieces(secret):
    """The parts of `secret` a reading that split it at a URL's delimiters
    would show (a port, a host, a path)."""
    return [secret] + [p for p in re.split(r"[:@/?#&=,\s]", secret) if len(p) >= 3]


# (URL or keyword string, what is shown). libpq's reading decides: the user
# and password it finds never show, whole or in part, and no control
# character of the text reaches the terminal raw.
_POSTGRES_SHOWN = [
    # The password holds "?": libpq ends the user part at the last "@", so
    # "5432" is no port here.
    ("postgresql://u:5432?S3cr3t@127.0.0.1:1/app", "host=127.0.0.1 port=1 dbname=app"),
    ("postgresql://ann:S3CRET@db.example:5433/app?sslmode=require", "host=db.example port=5433 dbname=app"),
    ("postgres://ann:S3CRET@[::1]/app", "host=::1 dbname=app"),
    ("postgresql://ann:S3CRET@h1:5433,h2:5434/app", "host=h1,h2 port=5433,5434 dbname=app"),
    ("postgresql://us%3Aer:p%40ss%2Fw0rd@db.example/app", "host=db.example dbname=app"),
    ("postgresql:///app?host=/run/pg&user=ann&password=S3CRET", "host=/run/pg dbname=app"),
    ("host=db.example user=ann password='S3 CR\\'ET' dbname=app", "host=db.example dbname=app"),
    ("user=ann password=S3CRET", "(libpq's defaults: it names no host, port or database)"),
    ("host=db.example password=S3CRET oops", "(not shown: libpq does not read it as a connection string)"),
    ("postgresql://ann:S3CRET@db.example/app?passwort=x", "(not shown: libpq does not read it as a connection string)"),
    # Control characters of the path or of host=, raw or %-escaped.
    ("postgresql://ann:S3CRET@db.example/a\x1b]0;owned\x07b", "host=db.example dbname=a\\x1b]0;owned\\x07b"),
    ("postgresql://db.example/a%1b[2Jb%9b", "host=db.example dbname=a\\x1b[2Jb\\x9b"),
    ("postgresql:///app?host=/run/p\x1b[31mg", "host=/run/p\\x1b[31mg dbname=app"),
    ("host=db\u009b31m.example dbname=x\u2028y\x7f", "host=db\\x9b31m.example dbname='x\\u2028y\\x7f'"),
]


@pytest.mark.parametrize("url,named", _POSTGRES_SHOWN)
def test_a_postgres_server_the_user_named_is_shown_as_libpq_reads_it_without_its_user_part(url, named):
    shown = shown_postgres(url)
    assert shown == named
    assert _no_raw_controls(shown)
    for key, value in (postgres_reading(url) or {}).items():
        if key in ("user", "password"):
            assert not any(piece in shown for piece in _pieces(value)), (key, value)


_REDIS_SHOWN = [
    ("redis://:S3CRET@cache.example:6380/4", "redis://cache.example:6380/4"),
    ("redis://app:S3CRET@cache.example/", "redis://cache.example:6379/0"),
    # The engine ends the user part at the last "@" and the user at the first ":".
    ("redis://app:S3:CR@ET@cache.example:6380/", "redis://cache.example:6380/0"),
    ("redis://u%3Aser:S3%40CRET@[::1]:6380/2", "redis://[::1]:6380/2"),
    ("unix:///run/redis.sock?db=2", "unix:///run/redis.sock?db=2"),
    ("redis://u:S3CRET@cache.example:99999/",
     "(not shown: the engine does not read it as a Redis URL: port is not a number in 1..65535)"),
    ("unix:///run/redis.sock?db=2&password=S3CRET",
     "(not shown: the engine does not read it as a Redis URL: database is not a decimal number)"),
    ("unix:///run/" + "s" * 120 + "?db=2", "(not shown: the engine does not read it as a Redis URL: socket path too "
                                         "long: 125 bytes, where a Unix socket's path holds at most 107)"),
    ("redis://:S3CRET@ca\x1b[2Jche:1/", "redis://ca\\x1b[2Jche:1/0"),
    ("unix:///run/re\u2028dis\x1b]8;;x\x07.sock", "unix:///run/re\\u2028dis\\x1b]8;;x\\x07.sock"),
]


@pytest.mark.parametrize("url,named", _REDIS_SHOWN)
def test_a_redis_server_the_user_named_is_shown_as_the_engine_reads_it_without_its_user_part(url, named):
    shown = shown_redis(url)
    assert shown == named
    assert _no_raw_controls(shown) and "S3" not in shown and "CRET" not in shown
    try:
        where = redis_client.read_url(url)
    except redis_client.UrlError:
        return
    for secret in (where.username, where.password):
        if secret:
            assert not any(piece in shown for piece in _pieces(secret)), secret


def test_the_note_on_servers_the_user_named_shows_neither_user_part_nor_raw_controls(tmp_path):
    # Both servers are given, so nothing starts: the command only says what it will use.
    env = {**os.environ, "KESTAL_TEST_POSTGRES_URL": "postgresql://u:5432?S3cr3t@127.0.0.1:1/a\x1b]0;x\x07",
           "KESTAL_TEST_REDIS_URL": "redis://:S3cr3t@127.0.0.1:1/\u2028"}
    env.pop("KESTAL_TEST_SERVERS", None)
    out = subprocess.run([sys.executable, str(HERE / "own_servers.py"), "start"], env=env, capture_output=True,
                         text=True, timeout=BOUND)
    assert out.returncode == 0 and out.stdout == "", out
    assert "server that KESTAL_TEST_POSTGRES_URL names, host=127.0.0.1 port=1 dbname=a\\x1b]0;x\\x07:" in out.stderr
    # The Redis URL is no Redis URL to the engine (the database is no number).
    assert "server that KESTAL_TEST_REDIS_URL names, (not shown: the engine does not read it" in out.stderr
    assert "S3cr3t" not in out.stderr and "5432" not in out.stderr and "u:" not in out.stderr
    assert _no_raw_controls(out.stderr.replace("\n", ""))


# ---- the lease of a Redis test database

_PASSWORD = "S3:cr@t/pa ss"


@pytest.fixture(scope="module")
def redis_with_password():
    with PrivateRedis(persistent=False, password=_PASSWORD) as server:
        yield server


def _error_replies(server):
    stats = redis_client.run(server.url, "INFO", "stats")
    return int(re.search(r"^total_error_replies:(\d+)", stats, re.M).group(1))


@pytest.mark.parametrize("login", [":{password}@", "default:{password}@"])
def test_a_database_is_leased_on_a_server_that_asks_for_a_password(redis_with_password, login):
    import kestal._kestal as k

    from conftest import _RedisDb

    given = f"redis://{login.format(password=quote(_PASSWORD, safe=''))}127.0.0.1:{redis_with_password.port}/"
    db = _RedisDb(given)
    try:
        assert db.number != 0 and db.url.endswith(f"/{db.number}")
        # The engine opens the leased database as the lease reached it.
        q = k.PyQueue(backend="redis", db_url=db.url)
        job = q.enqueue("tasks.ping", b"payload", queue="leased")
        assert q.get_job(job.id).queue == "leased"
        assert redis_client.run(redis_with_password.url, "GET", f"kestal-test-db:{db.number}") == db.token
        assert redis_client.run(db.url, "DBSIZE") != "0"
    finally:
        db.release()
    assert redis_client.run(redis_with_password.url, "EXISTS", f"kestal-test-db:{db.number}") == "0"


@pytest.mark.parametrize("login,answer", [
    (":wrong-S3cr3t@", "WRONGPASS"),
    ("", "NOAUTH"),
    ("nobody:S3cr3t@", "WRONGPASS"),
])
def test_a_lease_the_server_refuses_stops_at_once_with_its_answer(redis_with_password, login, answer):
    from conftest import _RedisDb

    before = _error_replies(redis_with_password)
    with pytest.raises(pytest.fail.Exception) as failed:
        _RedisDb(f"redis://{login}127.0.0.1:{redis_with_password.port}/")
    assert answer in str(failed.value) and "S3cr3t" not in str(failed.value)
    # One refusal, not a login tried again and again.
    assert _error_replies(redis_with_password) - before == 1


# ---- where the run's end reaches

def _begin(parent):
    out = subprocess.run([sys.executable, str(HERE / "run_support.py"), "begin", "--owner", str(os.getpid())],
                         env={**os.environ, "TMPDIR": parent}, capture_output=True, text=True, timeout=BOUND,
                         check=True)
    return out.stdout.strip()


def _end(folder):
    return subprocess.run([sys.executable, str(HERE / "run_support.py"), "end", folder], capture_output=True,
                          text=True, timeout=BOUND)


def test_a_run_ends_only_what_it_started_and_refuses_a_folder_it_did_not_make(monkeypatch):
    parent = tempfile.mkdtemp(prefix="kestal-runs-")
    servers, sleeper = [], None
    try:
        run = _begin(parent)
        # The run's server; then one that works in the run's folder, pid file
        # and all, but that the run did not start; and a process marked with
        # the folder above the run, as a run's processes are with theirs.
        monkeypatch.setenv("KESTAL_TEST_RUN", run)
        servers.append(PrivateRedis(os.path.join(run, "ours"), persistent=False))
        monkeypatch.delenv("KESTAL_TEST_RUN")
        servers.append(PrivateRedis(os.path.join(run, "stranger"), persistent=False))
        sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"],
                                   env={**os.environ, "KESTAL_TEST_RUN": parent})
        ours, stranger = (process_stat(s.proc.pid) for s in servers)
        watched = {servers[0].proc.pid: ours, servers[1].proc.pid: stranger, sleeper.pid: process_stat(sleeper.pid)}

        for not_a_run in (parent, os.path.join(run, "ours")):
            refused = _end(not_a_run)
            assert refused.returncode != 0 and "not a test run's folder" in refused.stderr
            assert all(alive(pid, born) for pid, born in watched.items())

        assert _end(run).returncode == 0
        _wait_for(lambda: not alive(servers[0].proc.pid, ours), "the run's server stopped")
        assert alive(servers[1].proc.pid, stranger) and sleeper.poll() is None
    finally:
        for server in servers:
            server.close()
        if sleeper is not None:
            sleeper.kill()
            sleeper.wait(BOUND)
        shutil.rmtree(parent)


# ---- what a failing run keeps

FAILING_CASES = textwrap.dedent("""
    import pytest

    @pytest.mark.parametrize("n", range(4))
    def test_a_case_whose_name_is_cut_short_in_its_folder(tmp_path, n):
        (tmp_path / "seen").write_text(str(n))
        assert n != 1

    def test_passing_with_a_folder_of_the_session(tmp_path_factory):
        (tmp_path_factory.mktemp("shared") / "seen").write_text("shared")

    def test_passing(tmp_path):
        (tmp_path / "seen").write_text("passing")
""")


def test_a_failing_run_keeps_its_failing_cases_folders_with_no_link_into_the_removed_run(tmp_path):
    parent = tempfile.mkdtemp(prefix="kestal-runs-")
    try:
        run = _begin(parent)
        (tmp_path / "test_cases.py").write_text(FAILING_CASES)
        tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "2",
                                "-o", "tmp_path_retention_policy=failed", f"--basetemp={run}/pytest",
                                "test_cases.py"], cwd=tmp_path, capture_output=True, text=True, timeout=BOUND)
        assert "1 failed, 5 passed" in tests.stdout, tests.stdout + tests.stderr
        into = os.path.join(parent, "into")
        os.mkdir(into)
        out = subprocess.run([sys.executable, str(HERE / "run_support.py"), "keep", run, into],
                             capture_output=True, text=True, timeout=BOUND, check=True)
        [kept] = os.listdir(into)
        kept = os.path.join(into, kept)
        assert out.stdout == f"the folders of the failing tests are kept in {kept}\n"
        shutil.rmtree(run)

        seen, links = {}, []
        for path, dirs, files in os.walk(kept):
            for name in dirs + files:
                entry = os.path.join(path, name)
                if os.path.islink(entry):
                    links.append(entry)
                    assert os.path.exists(entry), f"{entry} -> {os.readlink(entry)}"
                elif name == "seen":
                    seen[os.path.relpath(path, kept)] = open(entry).read()
        # The failing case's folder, and the session's folder a passing case
        # made (pytest keeps those of a failing session), each with its link.
        assert sorted(seen.values()) == ["1", "shared"], seen
        assert sorted(os.path.basename(link) for link in links) == [
            "sharedcurrent", "test_a_case_whose_name_is_cut_current"]
        assert all(os.path.realpath(link).startswith(kept + os.sep) for link in links)
    finally:
        shutil.rmtree(parent)


def test_a_program_not_found_is_named_with_where_it_was_looked_for(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", f"{tmp_path}/bin:{tmp_path}/usr/bin")
    with pytest.raises(RuntimeError) as missing:
        find_program("kestal-no-such-server", str(tmp_path / "lib"))
    assert str(missing.value) == (f"kestal-no-such-server not found on PATH ({tmp_path}/bin:{tmp_path}/usr/bin) "
                                  f"nor in {tmp_path}/lib/<version>/bin")
    with pytest.raises(RuntimeError, match=r"^redis-server-of-none not found on PATH \(.*/bin\)$"):
        find_program("redis-server-of-none")


@pytest.mark.skipif(os.geteuid() != 0, reason="only root runs PostgreSQL as another user")
def test_a_cluster_folder_the_postgres_user_cannot_reach_is_named():
    closed = tempfile.mkdtemp(prefix="kestal-closed-")  # open to its owner, root, alone
    try:
        with pytest.raises(RuntimeError, match=f"the postgres user cannot enter {re.escape(closed)} .*set TMPDIR"):
            PrivatePostgres(os.path.join(closed, "cluster"))
    finally:
        shutil.rmtree(closed)
