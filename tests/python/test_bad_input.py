"""Bad input that a store must neither change, leak nor misroute. Each
section takes one kind of input across the stores it concerns."""
import logging
import os
from urllib.parse import urlsplit

import pytest

from conftest import PG_URL, REDIS_URL


# ---- a URL's password in an error -------------------------------------------------
#
# Whatever goes wrong with a URL that holds a password (it does not parse, the
# server cannot be reached, AUTH is refused), no error text and no log line
# shows the password. Where a message quotes the URL, it quotes it with
# "***" in the password's place.

SECRET = "S3CRET"


def _redis_at():
    """host:port of the test server, for failures that need a server."""
    if not REDIS_URL:
        if os.environ.get("CI"):
            pytest.fail("KESTAL_TEST_REDIS_URL is not set")
        pytest.skip("KESTAL_TEST_REDIS_URL is not set")
    return urlsplit(REDIS_URL).netloc.rpartition("@")[2]


def _postgres_at():
    if not PG_URL:
        if os.environ.get("CI"):
            pytest.fail("KESTAL_TEST_POSTGRES_URL is not set")
        pytest.skip("KESTAL_TEST_POSTGRES_URL is not set")
    return urlsplit(PG_URL).netloc.rpartition("@")[2]


# (case, backend, URL with {server} for the test server's host:port, the form
# the message must quote or None when it quotes no URL)
_SECRET_URLS = [
    ("redis: database not a number", "redis", "redis://u:S3CRET@127.0.0.1:6379/x", "redis://u:***@127.0.0.1:6379/x"),
    ("redis: query", "redis", "redis://u:S3CRET@127.0.0.1:6379/1?a=b", "redis://u:***@127.0.0.1:6379/1?a=b"),
    ("redis: port 0", "redis", "redis://u:S3CRET@127.0.0.1:0/1", "redis://u:***@127.0.0.1:0/1"),
    ("redis: bad escape", "redis", "redis://u:S3%ZZCRET@127.0.0.1:6379/1", "redis://u:***@127.0.0.1:6379/1"),
    ("redis: password only", "redis", "redis://:S3CRET@127.0.0.1:6379/x", "redis://:***@127.0.0.1:6379/x"),
    ("redis: unclosed IPv6", "redis", "redis://u:S3CRET@[::1/1", "redis://u:***@[::1/1"),
    ("redis: socket password", "redis", "unix:///tmp/kestal-none.sock?password=S3CRET",
     "unix:///tmp/kestal-none.sock?password=***"),
    ("redis: no scheme", "redis", "u:S3CRET@127.0.0.1:6379", "u:***@127.0.0.1:6379"),
    ("redis: refused", "redis", "redis://u:S3CRET@127.0.0.1:1/1", None),
    ("redis: AUTH refused", "redis", "redis://u:S3CRET@{server}/1", None),
    ("redis: AUTH without users", "redis", "redis://:S3CRET@{server}/1", None),
    ("postgres: bad escape", "postgres", "postgresql://u:S3%ZZCRET@127.0.0.1:1/db", None),
    ("postgres: unclosed IPv6", "postgres", "postgresql://u:S3CRET@[::1:5432/db", "postgresql://u:***@[::1:5432/db"),
    ("postgres: text after the host", "postgres", "postgresql://u:S3CRET@[::1]x/db",
     "postgresql://u:***@[::1]x/db"),
    ("postgres: refused", "postgres", "postgresql://u:S3CRET@127.0.0.1:1/db", None),
    ("postgres: keyword form refused", "postgres", "host=127.0.0.1 port=1 password=S3CRET", None),
    ("postgres: no such role", "postgres", "postgresql://kestal_no_role:S3CRET@{server}/kestal_test", None),
]


@pytest.mark.parametrize("backend,url,shown", [c[1:] for c in _SECRET_URLS], ids=[c[0] for c in _SECRET_URLS])
def test_a_url_password_shows_in_no_error_or_log(backend, url, shown, caplog):
    import kestal._kestal as k

    if "{server}" in url:
        url = url.format(server=_redis_at() if backend == "redis" else _postgres_at())
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as e:
        k.PyQueue(backend=backend, db_url=url, pool_size=1)
    text = f"{e.value!r} {e.value} {getattr(e.value, '__notes__', '')}"
    assert SECRET not in text and "S3%" not in text, text
    if shown is not None:
        assert shown in text, text
    for record in caplog.records:
        assert SECRET not in record.getMessage()


@pytest.mark.parametrize("backend,db_url", [
    (None, "u:S3CRET@host://x"),
    ("sqlite", "u:S3CRET@host://x"),
    ("sqlite", "redis://u:S3CRET@host/1"),
    ("redis", "postgres://u:S3CRET@host/db"),
    (None, "u:S3CRET@host"),
])
def test_the_package_refusing_a_url_quotes_no_password(tmp_path, backend, db_url):
    from kestal.app import Queue

    options = {"db_url": db_url, "db_path": str(tmp_path / "k.db")}
    if backend is not None:
        options["backend"] = backend
    with pytest.raises(ValueError) as e:
        Queue(**options)
    assert SECRET not in str(e.value), str(e.value)


# ---- an id that addresses another key ---------------------------------------------
#
# An id that is not a job's reads as a job that does not exist, on every store
# alike; on Redis it reaches no key beside the job's own, so the jobs whose
# keys it resembles are left as they were.

def _foreign_ids(parent, child, running):
    return [
        f"{parent}:dependents",
        f"{child}:depends_on",
        f"{parent}:",
        f"{running}:x",
        "all",  # archived:all, dlq:all
        "expiry",  # archived:expiry
        "status:5",  # archived:status:5, the cancelled jobs
        f"{parent}*",
        "*",
        f"{parent}\r\nDEL kestal:job:{parent}\r\n",
        parent.upper(),
        "",
    ]


def _not_found(fid):
    return RuntimeError, f"job not found: {fid}"


_METHODS = [
    ("get_job", lambda q, fid: q.get_job(fid), lambda fid: None),
    ("cancel_job", lambda q, fid: q.cancel_job(fid), lambda fid: False),
    ("request_cancel", lambda q, fid: q.request_cancel(fid), lambda fid: False),
    ("is_cancel_requested", lambda q, fid: q.is_cancel_requested(fid), lambda fid: False),
    ("update_progress", lambda q, fid: q.update_progress(fid, 5), _not_found),
    ("get_dependencies", lambda q, fid: q.get_dependencies(fid), lambda fid: []),
    ("get_dependents", lambda q, fid: q.get_dependents(fid), lambda fid: []),
    ("get_job_errors", lambda q, fid: q.get_job_errors(fid), lambda fid: []),
    ("requeue_job", lambda q, fid: q.requeue_job(fid), lambda fid: False),
    ("replay_job", lambda q, fid: q.replay_job(fid), lambda fid: (ValueError, f"Job not found: {fid}")),
    ("retry_dead", lambda q, fid: q.retry_dead(fid), _not_found),
    ("delete_dead", lambda q, fid: q.delete_dead(fid), lambda fid: False),
    ("depends_on", lambda q, fid: q.enqueue("t", b"", depends_on=[fid]),
     lambda fid: (RuntimeError, "dependency not found: dependency not found or already dead/cancelled")),
]

_FIELDS = ("id", "status", "progress", "retry_count", "error", "queue", "task_name", "scheduled_at", "started_at",
           "completed_at", "priority", "result_bytes")


def _state(q, ids):
    out = {}
    for i in ids:
        job = q.get_job(i)
        out[i] = (tuple(getattr(job, f) for f in _FIELDS), sorted(q.get_dependencies(i)),
                  sorted(q.get_dependents(i)), q.is_cancel_requested(i))
    return out


_REDIS_SET_RUNNING = """
local key = ARGV[1] .. 'job:' .. ARGV[2]
local doc = redis.call('GET', key)
local queue = cjson.decode(doc).queue
doc = string.gsub(doc, '"status":"Pending"', '"status":"Running"', 1)
doc = string.gsub(doc, '"started_at":null', '"started_at":1', 1)
redis.call('SET', key, doc)
redis.call('SMOVE', ARGV[1] .. 'jobs:status:0', ARGV[1] .. 'jobs:status:1', ARGV[2])
redis.call('ZREM', ARGV[1] .. 'queue:' .. queue .. ':pending', ARGV[2])
"""


@pytest.mark.on_redis
def test_an_id_that_is_no_jobs_reads_as_missing_and_changes_nothing(make_queue):
    q = make_queue()
    parent = q.enqueue("t", b"p").id
    child = q.enqueue("t", b"c", depends_on=[parent]).id
    running = q.enqueue("t", b"r").id
    if make_queue.backend == "redis":
        make_queue.redis("EVAL", _REDIS_SET_RUNNING, "0", "kestal:", running)
        # The shared indexes of finished jobs and dead letters exist.
        make_queue.redis("ZADD", "kestal:dlq:all", "1", "gone")
    else:
        make_queue.sql(f"UPDATE jobs SET status = 1, started_at = 1 WHERE id = '{running}'")
    assert q.request_cancel(running) is True
    finished = q.enqueue("t", b"f", result_ttl=60).id
    assert q.cancel_job(finished) is True
    watched = [parent, child, running, finished]
    before = _state(q, watched)
    assert before[parent][2] == [child] and before[child][1] == [parent]

    wrong = []
    for fid in _foreign_ids(parent, child, running):
        for name, call, expect in _METHODS:
            want = expect(fid)
            try:
                got = call(q, fid)
            except Exception as e:  # compared with the answer below
                got = (type(e), str(e))
            if isinstance(want, tuple):
                ok = got == want
            else:
                ok = got == want and type(got) is type(want)
            if not ok:
                wrong.append(f"{name}({fid!r}): {got!r}, wanted {want!r}")
    assert not wrong, "\n".join(wrong)
    assert _state(q, watched) == before
    if make_queue.backend == "redis":
        assert make_queue.redis("TYPE", f"kestal:job:{parent}:dependents") == "set"
        assert make_queue.redis("TYPE", f"kestal:job:{child}:depends_on") == "set"
        assert make_queue.redis("TYPE", f"kestal:job:{parent}") == "string"
