"""A program whose main thread ends while other threads are inside the
engine ends with its own status, on every store: daemon threads reading,
writing and submitting workflows, a worker running jobs in a daemon thread
(plain tasks that run Python all along, sleeping ones, failing ones whose
retries call middleware, coroutines, engine log records forwarded to
logging), the same worker with prefork children, and an attached executor
waiting. While Python finalises, such a thread must neither abort the
process (a thread the interpreter ends by unwinding its stack through a
frame of the engine's) nor hang it.

Each case runs exit_program.py several times, ending it at a different
moment of what its threads do."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from fault_support import store_of

HERE = Path(__file__).resolve().parent
PROGRAM = HERE / "exit_program.py"
STAGE = os.environ.get("KESTAL_STAGE") or str(HERE.parents[1] / "build" / "stage")

# Seconds from the threads' start to the end of the main thread.
MOMENTS = (0.05, 0.2, 0.4, 0.7)
# What a process that did not end cleanly leaves on its standard error.
CRASH_SIGNS = ("terminate called", "Fatal Python error", "exception not rethrown", "Traceback (most recent call last)")

pytestmark = pytest.mark.on_redis


def run_until_exit(scenario, backend, where, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([STAGE, str(HERE)]), KESTAL_PYTHON=sys.executable)
    for seconds in MOMENTS:
        try:
            out = subprocess.run([sys.executable, str(PROGRAM), scenario, backend, where, str(seconds)],
                                 cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"{scenario} on {backend}, ended after {seconds}s: the process did not end within 120 s; "
                        f"its error output: {e.stderr!r}")
        crashes = [line for line in out.stderr.splitlines() if any(sign in line for sign in CRASH_SIGNS)]
        assert (out.returncode, crashes) == (3, []), (
            f"{scenario} on {backend}, ended after {seconds}s; its error output:\n{out.stderr}")


@pytest.mark.parametrize("scenario", ["reads", "writes", "workflows", "worker", "prefork"])
def test_a_program_ends_with_its_own_status_whatever_its_threads_do_in_the_engine(make_queue, scenario, tmp_path):
    run_until_exit(scenario, *store_of(make_queue), tmp_path)


def test_a_program_ends_with_its_own_status_while_an_executor_waits_and_runs_jobs(tmp_path):
    run_until_exit("executor", "none", str(tmp_path), tmp_path)
