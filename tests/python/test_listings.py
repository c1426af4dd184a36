import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.on_redis

STAGE = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[2] / "build" / "stage")

STATS_KEYS = ["pending", "running", "completed", "failed", "dead", "cancelled"]


def test_stats_on_an_empty_store(queue):
    s = queue.stats()
    assert list(s) == STATS_KEYS and set(s.values()) == {0}
    assert queue.stats_all_queues() == {}
    assert list(queue.stats_by_queue("default")) == STATS_KEYS


def test_stats_count_by_status_and_queue(queue):
    queue.enqueue("t", b"", queue="a")
    queue.enqueue("t", b"", queue="a")
    cancelled = queue.enqueue("t", b"", queue="b")
    queue.cancel_job(cancelled.id)
    assert queue.stats()["pending"] == 2 and queue.stats()["cancelled"] == 1
    by = queue.stats_all_queues()
    assert by["a"]["pending"] == 2 and by["b"]["cancelled"] == 1
    assert queue.stats_by_queue("a")["pending"] == 2
    assert queue.count_pending_by_queue("a") == 2
    assert queue.count_pending_by_queue("b") == 0


def test_namespaces_in_stats_and_listings(make_queue):
    a = make_queue(namespace="a")
    plain = make_queue()
    a.enqueue("t", b"")
    plain.enqueue("t", b"")
    assert a.stats()["pending"] == 1
    assert plain.stats()["pending"] == 2
    assert len(a.list_jobs()) == 2
    assert [j.namespace for j in a.list_jobs(namespace="a")] == ["a"]
    assert a.count_pending_by_queue("default") == 2


def newest_first(jobs):
    """The listing order: created_at, then id, both descending."""
    return [j.id for j in sorted(jobs, key=lambda j: (j.created_at, j.id), reverse=True)]


@pytest.fixture
def ten_jobs(queue):
    jobs = [queue.enqueue(f"task{i % 2}", b"", queue="q", metadata=f'{{"n":{i}}}') for i in range(10)]
    queue.cancel_job(jobs[0].id)
    return queue, jobs


def test_list_jobs_filters_and_offsets(ten_jobs):
    q, jobs = ten_jobs
    listed = q.list_jobs()
    # Offset listings order by created_at only; jobs made in one millisecond
    # may come in any order among themselves.
    assert sorted(j.id for j in listed) == sorted(j.id for j in jobs)
    assert [j.created_at for j in listed] == sorted((j.created_at for j in jobs), reverse=True)
    assert len(q.list_jobs(status="pending")) == 9
    assert [j.id for j in q.list_jobs(status="cancelled")] == [jobs[0].id]
    # "completed" is accepted beside "complete", though the error text lists only the latter.
    assert q.list_jobs(status="completed") == q.list_jobs(status="complete") == []
    assert {j.task_name for j in q.list_jobs(task_name="task1")} == {"task1"}
    assert [j.created_at for j in q.list_jobs(limit=3, offset=2)] == [j.created_at for j in listed[2:5]]
    assert q.list_jobs(queue="other") == []
    assert q.list_jobs(limit=0) == []


def test_list_jobs_filtered(ten_jobs):
    q, jobs = ten_jobs
    assert [j.id for j in q.list_jobs_filtered(metadata_like='"n":3')] == [jobs[3].id]
    bounded = q.list_jobs_filtered(created_after=jobs[0].created_at, created_before=jobs[-1].created_at)
    assert len(bounded) == 10
    assert q.list_jobs_filtered(created_after=jobs[-1].created_at + 1) == []


@pytest.mark.parametrize("method", ["list_jobs_after", "list_jobs_filtered_after"])
def test_keyset_pages_walk_every_job_once(ten_jobs, method):
    q, jobs = ten_jobs
    seen, after, pages = [], None, 0
    while True:
        page, after = getattr(q, method)(limit=4, after=after)
        seen += [j.id for j in page]
        pages += 1
        if after is None:
            break
        assert after == f"{page[-1].created_at}:{page[-1].id}"
    assert seen == newest_first(jobs)
    assert pages == 3


def test_exactly_full_page_yields_a_cursor_then_an_empty_page(ten_jobs):
    q, _ = ten_jobs
    page, after = q.list_jobs_after(limit=10)
    assert len(page) == 10 and after is not None
    assert q.list_jobs_after(limit=10, after=after) == ([], None)
    assert q.list_jobs_after(limit=0) == ([], None)


def test_archive_listings(ten_jobs):
    q, jobs = ten_jobs
    archived = q.list_archived()
    assert [j.id for j in archived] == [jobs[0].id]
    page, after = q.list_archived_after(limit=1)
    assert [j.id for j in page] == [jobs[0].id]
    position = page[0].completed_at if page[0].completed_at is not None else page[0].created_at
    assert after == f"{position}:{jobs[0].id}"
    assert q.list_archived_after(limit=1, after=after) == ([], None)


def test_cursor_id_keeps_its_colons(queue):
    assert queue.list_jobs_after(after="0:a:b:c") == ([], None)
    assert queue.list_jobs_after(after="-0:x") == ([], None)
    assert queue.list_jobs_after(after="+5:x") == ([], None)


@pytest.mark.parametrize("cursor", ["nocolon", "5:", ":id", "-1:id", "+:id", "1x:id", "99999999999999999999:id"])
@pytest.mark.parametrize("method", ["list_jobs_after", "list_jobs_filtered_after", "list_archived_after"])
def test_malformed_cursor(queue, method, cursor):
    with pytest.raises(ValueError) as e:
        getattr(queue, method)(after=cursor)
    assert str(e.value) == f"invalid cursor: {cursor}"


@pytest.mark.parametrize("call,message", [
    (lambda q: q.list_jobs(limit=-1, status="bogus"), "limit and offset must be non-negative"),
    (lambda q: q.list_jobs(offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_jobs_filtered(limit=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_archived(offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_jobs_after(limit=-1, after="bad"), "limit must be non-negative"),
    (lambda q: q.list_jobs_filtered_after(limit=-1), "limit must be non-negative"),
    (lambda q: q.list_archived_after(limit=-1, after="bad"), "limit must be non-negative"),
    (lambda q: q.list_jobs(status="Completed"),
     "Invalid status: Completed. Use: pending, running, complete, failed, dead, cancelled"),
    (lambda q: q.list_jobs_after(status="done", after="bad"),
     "Invalid status: done. Use: pending, running, complete, failed, dead, cancelled"),
])
def test_listing_checks_in_order(queue, call, message):
    with pytest.raises(ValueError) as e:
        call(queue)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs,exc", [
    ({"limit": "5"}, TypeError),
    ({"created_after": 1.5}, TypeError),
    ({"limit": 2**63}, OverflowError),
    ({"status": 1}, TypeError),
])
def test_listing_conversion_errors(queue, kwargs, exc):
    with pytest.raises(exc):
        queue.list_jobs_filtered(**kwargs)


_DEEP_PAGE_PROGRAM = r"""
import json, sys
import kestal._kestal as k


def kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field))


kw, offset = json.loads(sys.argv[1]), int(sys.argv[2])
q = k.PyQueue(**kw)
q.list_jobs(limit=5)
# The high-water mark starts again from the resident size now (Linux).
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = kib("VmRSS:")
page = q.list_jobs(limit=5, offset=offset)
print(json.dumps({"ids": [j.id for j in page], "grown_kib": kib("VmHWM:") - before}))
"""


def test_a_deep_offset_page_holds_one_page(make_queue):
    """The store skips the offset: a page read far down holds that page, not
    every job above it (here 1,600 jobs of 32 KiB of metadata each, about
    50 MiB, would be read into the caller)."""
    q = make_queue()
    pad = json.dumps({"pad": "x" * 32 * 1024})
    jobs = []
    for _ in range(8):
        jobs += q.enqueue_batch(["t"] * 200, [b""] * 200, metadata_list=[pad] * 200)
    if make_queue.backend == "sqlite":
        kw = {"db_path": make_queue.db_path}
    elif make_queue.backend == "postgres":
        kw = {"backend": "postgres", "db_url": make_queue.url, "schema": make_queue.schema}
    else:
        kw = {"backend": "redis", "db_url": make_queue.url}
    out = subprocess.run([sys.executable, "-c", _DEEP_PAGE_PROGRAM, json.dumps(kw), str(len(jobs) - 5)],
                         env=dict(os.environ, PYTHONPATH=STAGE), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["ids"] == newest_first(jobs)[-5:]
    # One page is 160 KiB; the jobs above it, about 50 MiB.
    assert got["grown_kib"] < 16 * 1024, got["grown_kib"]
