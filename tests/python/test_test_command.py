"""The test command's run (run_support.py): a stand-in for
scripts/test makes a run as the script does, with the run's servers, a child
and a grandchild in a session of its own; however it ends, nothing of the run
is left running and its folder goes, while a process that is not the run's
lives on."""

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

import pytest

from own_servers import PrivatePostgres, alive, process_stat, shown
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

@pytest.mark.parametrize("url,named", [
    ("postgresql://app:S3CRET@db.example:5433/app?sslmode=require", "postgresql://app@db.example:5433/app"),
    ("postgres://app:S3CRET@[::1]/app", "postgres://app@[::1]/app"),
    ("postgresql:///app?host=/run/pg&password=S3CRET", "postgresql:///app (host /run/pg)"),
    ("host=db.example password=S3CRET", "a connection string (not shown)"),
    ("redis://:S3CRET@cache.example:6380/4", "redis://cache.example:6380/4"),
    ("redis://u:S3CRET@cache.example:99999/", "redis://... (not shown: it does not read as a URL)"),
    ("unix:///run/redis.sock?db=2&password=S3CRET", "unix:///run/redis.sock"),
])
def test_a_server_the_user_named_is_shown_without_its_password(url, named):
    assert shown(url) == named


@pytest.mark.skipif(os.geteuid() != 0, reason="only root runs PostgreSQL as another user")
def test_a_cluster_folder_the_postgres_user_cannot_reach_is_named():
    closed = tempfile.mkdtemp(prefix="kestal-closed-")  # open to its owner, root, alone
    try:
        with pytest.raises(RuntimeError, match=f"the postgres user cannot enter {re.escape(closed)} .*set TMPDIR"):
            PrivatePostgres(os.path.join(closed, "cluster"))
    finally:
        shutil.rmtree(closed)
