import os
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "demo" / "demo.py"
_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[2] / "build" / "stage")


def run_demo(cwd):
    env = dict(os.environ, PYTHONPATH=_stage)
    out = subprocess.run([sys.executable, str(DEMO)], cwd=cwd, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def test_demo_runs_its_jobs_on_the_default_sqlite_file(tmp_path):
    text = run_demo(tmp_path)
    assert (tmp_path / ".kestal" / "kestal.db").is_file()
    assert "all jobs ended as expected" in text
    blocks = text.split("\n\n")
    account = {b.splitlines()[0].split(" (")[0]: b for b in blocks if b.startswith("demo.")}
    assert "result: 5" in account["demo.add"]
    assert "retrying: ConnectionError: the mail server did not answer" in account["demo.flaky"]
    assert "result: 'SENT'" in account["demo.flaky"] and "attempts: 2" in account["demo.flaky"]
    assert "status: dead" in account["demo.broken"] and "dead: ValueError: this task always fails" in account["demo.broken"]
    assert "result: 'hello, world'" in account["demo.later"]
    assert "result: '3 numbers, total 6'" in account["demo.report"]

    # A second run reuses the migrated file.
    assert "all jobs ended as expected" in run_demo(tmp_path)
