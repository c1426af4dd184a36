import json
import os
import subprocess
from pathlib import Path

import pytest

_stage = os.environ.get("KESTAL_STAGE") or Path(__file__).resolve().parents[2] / "build" / "stage"
_build = Path(_stage).resolve().parent
DEMO = _build / "demo" / "kestal_demo"


@pytest.fixture
def demo():
    if not DEMO.exists():
        pytest.fail(f"demo program not built at {DEMO}")

    def run(cwd):
        out = subprocess.run([str(DEMO)], cwd=cwd, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    return run


def test_demo_stores_a_job_at_the_default_location(demo, tmp_path):
    first = demo(tmp_path)
    assert (tmp_path / ".kestal" / "kestal.db").is_file()
    job = json.loads(first[1])
    assert list(job)[:5] == ["id", "queue", "task_name", "payload", "status"]
    assert job["status"] == "Pending" and job["payload"] == list(b"hi")
    assert first[2].startswith("jobs by status: Pending=1 ")

    # A second run reuses the migrated file and sees both jobs.
    second = demo(tmp_path)
    assert json.loads(second[1])["id"] > job["id"]
    assert second[2].startswith("jobs by status: Pending=2 ")
