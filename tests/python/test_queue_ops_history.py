"""Bulk archive and purge, job errors, metrics and task logs on a PyQueue."""
import json
import time
import uuid

import pytest

import redis_rows

pytestmark = pytest.mark.on_redis

ERROR_KEYS = ["id", "job_id", "attempt", "error", "failed_at"]
METRIC_KEYS = ["id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", "recorded_at"]
LOG_KEYS = ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]
UNKNOWN = "00000000-0000-7000-8000-000000000000"


def now_ms():
    return int(time.time() * 1000)


@pytest.fixture
def rows(make_queue):
    """Writes the rows that result handling would write after an attempt."""
    true = "1" if make_queue.backend == "sqlite" else "TRUE"
    false = "0" if make_queue.backend == "sqlite" else "FALSE"

    class Rows:
        @staticmethod
        def job_error(job_id, attempt, error, failed_at=None):
            failed_at = now_ms() if failed_at is None else failed_at
            if make_queue.backend == "redis":
                redis_rows.job_error(make_queue, str(uuid.uuid4()), job_id, attempt, error, failed_at)
                return
            make_queue.sql("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES "
                           f"('{uuid.uuid4()}', '{job_id}', {attempt}, '{error}', {failed_at})")

        @staticmethod
        def metric(task, recorded_at=None, ns=None, succeeded=True, wall=1500, memory=2048):
            recorded_at = now_ms() - 1000 if recorded_at is None else recorded_at
            ns_lit = "NULL" if ns is None else f"'{ns}'"
            metric_id = str(uuid.uuid4())
            if make_queue.backend == "redis":
                redis_rows.metric(make_queue, metric_id, task, str(uuid.uuid4()), wall, memory, succeeded,
                                  recorded_at, ns)
                return metric_id
            make_queue.sql("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded,"
                           f" recorded_at, namespace) VALUES ('{metric_id}', '{task}', '{uuid.uuid4()}', {wall},"
                           f" {memory}, {true if succeeded else false}, {recorded_at}, {ns_lit})")
            return metric_id

        @staticmethod
        def finish(job_id, status, completed_at):
            # Finished jobs as result handling leaves them, dated as wanted.
            if make_queue.backend == "redis":
                redis_rows.move_live(make_queue, job_id, status, completed_at=completed_at)
                return
            make_queue.sql(f"UPDATE jobs SET status = {status}, completed_at = {completed_at} WHERE id = '{job_id}'")

        @staticmethod
        def age_archive(job_id, completed_at):
            if make_queue.backend == "redis":
                redis_rows.date_archived(make_queue, job_id, completed_at)
                return
            make_queue.sql(f"UPDATE archived_jobs SET completed_at = {completed_at} WHERE id = '{job_id}'")

    return Rows


# Job status codes as stored.
COMPLETE, FAILED, DEAD, CANCELLED = 2, 3, 4, 5

# (age in seconds, rows a minute ahead of the clock that it reaches). The age
# is not checked: 0 puts the cutoff at now, a negative age ahead of it, and the
# product and the difference saturate at the 64-bit bounds.
AGES = [(2**63 - 1, 0), (3600, 0), (0, 0), (-3600, 1), (-(2**63), 1)]


class TestArchiveAndPurge:
    def test_archive_moves_old_finished_jobs(self, queue, rows):
        long_ago = now_ms() - 7_200_000
        jobs = {s: queue.enqueue("t", b"") for s in (COMPLETE, DEAD, CANCELLED)}
        for status, job in jobs.items():
            rows.finish(job.id, status, long_ago)
        fresh = queue.enqueue("t", b"")
        rows.finish(fresh.id, COMPLETE, now_ms() + 60_000)
        pending = queue.enqueue("t", b"")
        assert queue.archive_old_jobs(3600) == 3
        assert queue.archive_old_jobs(older_than_seconds=3600) == 0
        archived = {j.id for j in queue.list_archived(limit=100)}
        assert archived == {j.id for j in jobs.values()}
        assert queue.get_job(pending.id).status == "pending"
        assert queue.get_job(fresh.id).id not in archived

    def test_archive_moves_old_failed_jobs_too(self, queue, rows):
        # A Failed job is finished as much as a Dead one: leaving it live
        # would keep it in the jobs table for ever.
        failed = queue.enqueue("t", b"")
        rows.finish(failed.id, FAILED, now_ms() - 7_200_000)
        assert queue.archive_old_jobs(0) == 1
        assert failed.id in {j.id for j in queue.list_archived(limit=100)}

    def test_purge_completed_deletes_only_old_complete_archived_jobs(self, queue, rows):
        long_ago = now_ms() - 7_200_000
        done = queue.enqueue("t", b"")
        dead = queue.enqueue("t", b"")
        recent = queue.enqueue("t", b"")
        for job, status in ((done, COMPLETE), (dead, DEAD), (recent, COMPLETE)):
            rows.finish(job.id, status, long_ago)
        assert queue.archive_old_jobs(0) == 3
        rows.age_archive(recent.id, now_ms() - 10_000)
        assert queue.purge_completed(3600) == 1
        assert queue.get_job(done.id) is None
        assert queue.get_job(dead.id).status == "dead"
        assert queue.get_job(recent.id).status == "complete"
        assert queue.purge_completed(0) == 1
        assert queue.get_job(recent.id) is None

    @pytest.mark.parametrize("age, moved", AGES)
    def test_age_moves_the_cutoff_either_way(self, queue, rows, age, moved):
        # A job stamped a minute ahead (another host's clock): only an age
        # that puts the cutoff in the future reaches it.
        job = queue.enqueue("t", b"")
        rows.finish(job.id, COMPLETE, now_ms() + 60_000)
        assert queue.archive_old_jobs(age) == moved
        if not moved:
            assert queue.archive_old_jobs(-3600) == 1
        assert queue.purge_completed(age) == moved
        assert (queue.get_job(job.id) is None) == bool(moved)

    @pytest.mark.parametrize("method", ["purge_completed", "archive_old_jobs"])
    @pytest.mark.parametrize("value, error", [("1", TypeError), (1.5, TypeError), (None, TypeError),
                                              (2**63, OverflowError)])
    def test_age_argument(self, queue, method, value, error):
        with pytest.raises(error) as e:
            getattr(queue, method)(value)
        assert "while processing 'older_than_seconds'" in e.value.__notes__

    def test_huge_age_matches_nothing(self, queue, rows):
        job = queue.enqueue("t", b"")
        rows.finish(job.id, COMPLETE, 1)
        assert queue.archive_old_jobs(2**63 - 1) == 0
        assert queue.purge_completed(2**63 - 1) == 0


class TestMigrate:
    def test_migrate_archives_every_finished_live_job(self, make_queue, rows):
        queue = make_queue()
        # Finished at any time, a minute ahead of the clock included.
        finished = {s: queue.enqueue("t", b"") for s in (COMPLETE, FAILED, DEAD, CANCELLED)}
        for status, job in finished.items():
            rows.finish(job.id, status, now_ms() + 60_000)
        pending = queue.enqueue("t", b"")
        report = queue.migrate()
        archived = {j.id for j in queue.list_archived(limit=100)}
        if make_queue.backend == "redis":
            # No schema: nothing is applied or archived, and the report says so.
            assert report == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
            assert archived == set()
            return
        assert (report["applied"], report["archived_jobs"], report["schemaless"]) == ([], 4, False)
        assert archived == {j.id for j in finished.values()}
        assert queue.get_job(pending.id).status == "pending"
        assert queue.migrate()["archived_jobs"] == 0

    def test_migrate_checks_the_contract_floor(self, make_queue):
        queue = make_queue()
        queue.set_setting("contract:min_sdk", "3")
        with pytest.raises(RuntimeError, match="^storage requires contract 3, but this build speaks contract 2:"):
            queue.migrate()
        queue.set_setting("contract:min_sdk", "two")
        with pytest.raises(RuntimeError, match='^config error: contract:min_sdk holds "two", which is not'):
            queue.migrate()
        queue.set_setting("contract:min_sdk", " 2 ")
        assert queue.migrate()["applied"] == []


class TestJobErrors:
    def test_errors_in_attempt_order(self, queue, rows):
        job = queue.enqueue("t", b"")
        rows.job_error(job.id, 2, "second", failed_at=2000)
        rows.job_error(job.id, 1, "first", failed_at=1000)
        errors = queue.get_job_errors(job.id)
        assert [(e["attempt"], e["error"], e["failed_at"]) for e in errors] == [(1, "first", 1000),
                                                                                (2, "second", 2000)]
        assert list(errors[0]) == ERROR_KEYS
        assert errors[0]["job_id"] == job.id

    def test_no_errors(self, queue):
        assert queue.get_job_errors(queue.enqueue("t", b"").id) == []
        assert queue.get_job_errors(UNKNOWN) == []

    def test_another_namespace_sees_nothing(self, make_queue, rows):
        job = make_queue(namespace="a").enqueue("t", b"")
        rows.job_error(job.id, 1, "x")
        assert len(make_queue(namespace="a").get_job_errors(job.id)) == 1
        assert make_queue(namespace="b").get_job_errors(job.id) == []


class TestMetrics:
    def test_recent_rows_newest_first(self, queue, rows):
        old = rows.metric("a", recorded_at=now_ms() - 7_200_000)
        m1 = rows.metric("a", recorded_at=now_ms() - 2000, succeeded=False)
        m2 = rows.metric("b", recorded_at=now_ms() - 1000)
        got = queue.get_metrics()
        assert [m["id"] for m in got] == [m2, m1]
        assert list(got[0]) == METRIC_KEYS
        assert (got[1]["task_name"], got[1]["succeeded"], got[1]["wall_time_ns"], got[1]["memory_bytes"]) == (
            "a", False, 1500, 2048)
        assert [m["id"] for m in queue.get_metrics("a")] == [m1]
        assert [m["id"] for m in queue.get_metrics(task_name="a", since_seconds=3 * 3600)] == [m1, old]
        assert queue.get_metrics(since_seconds=0) == []

    def test_namespace(self, make_queue, rows):
        make_queue()
        mine = rows.metric("t", ns="a")
        rows.metric("t", ns="b")
        assert [m["id"] for m in make_queue(namespace="a").get_metrics()] == [mine]
        assert len(make_queue().get_metrics()) == 2

    def test_read_is_bounded(self, make_queue, rows):
        # More rows than one read may return: the read stops at the bound
        # instead of pulling the whole table into memory.
        queue = make_queue()
        base = now_ms() - 1000
        true = "1" if make_queue.backend == "sqlite" else "TRUE"
        if make_queue.backend == "redis":
            make_queue.redis("EVAL", """
                for n = 0, 10049 do
                  local id = 'm' .. n
                  local at = tonumber(ARGV[1]) - n
                  redis.call('SET', 'kestal:metric:' .. id, string.format(
                    '{"id":"%s","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":0,'
                    .. '"succeeded":true,"recorded_at":%d,"namespace":null}', id, at))
                  redis.call('ZADD', 'kestal:metrics:all', at, id)
                  redis.call('ZADD', 'kestal:metrics:by_task:t', at, id)
                end""", "0", str(base))
        else:
            make_queue.sql("WITH RECURSIVE g(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n < 10049) "
                           "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded,"
                           f" recorded_at) SELECT 'm' || n, 't', 'j', 1, 0, {true}, {base} - n FROM g")
        got = queue.get_metrics(since_seconds=3600)
        assert len(got) == 10_000
        assert got[0]["recorded_at"] == base

    # (since_seconds, rows read of one a second old and one a minute ahead)
    @pytest.mark.parametrize("since, read", [(2**63 - 1, 2), (3600, 2), (0, 1), (-3600, 0), (-(2**63), 0)])
    def test_window_moves_either_way(self, queue, rows, since, read):
        rows.metric("t", recorded_at=now_ms() - 1000)
        rows.metric("t", recorded_at=now_ms() + 60_000)
        assert len(queue.get_metrics(since_seconds=since)) == read

    @pytest.mark.parametrize("kwargs, arg", [({"task_name": 1}, "task_name"), ({"since_seconds": "1"}, "since_seconds"),
                                             ({"since_seconds": None}, "since_seconds")])
    def test_argument_types(self, queue, kwargs, arg):
        with pytest.raises(TypeError) as e:
            queue.get_metrics(**kwargs)
        assert f"while processing '{arg}'" in e.value.__notes__


class TestTaskLogs:
    def test_write_and_read_back_in_order(self, queue):
        job = queue.enqueue("t", b"")
        before = now_ms()
        assert queue.write_task_log(job.id, "t", "info", "one") is None
        queue.write_task_log(job.id, "t", "ERROR", "two", extra='{"k": 1}')
        queue.write_task_log(job_id=job.id, task_name="t", level="debug", message="three", extra=None)
        logs = queue.get_task_logs(job.id)
        assert [entry["message"] for entry in logs] == ["one", "two", "three"]
        assert list(logs[0]) == LOG_KEYS
        assert logs[0]["extra"] is None
        assert logs[1]["extra"] == '{"k": 1}'
        assert logs[1]["level"] == "ERROR"
        assert before <= logs[0]["logged_at"] <= now_ms()
        assert queue.get_task_logs(UNKNOWN) == []

    def test_namespaces_do_not_mix(self, make_queue):
        a, b = make_queue(namespace="a"), make_queue(namespace="b")
        a.write_task_log("j", "t", "info", "from a")
        b.write_task_log("j", "t", "info", "from b")
        assert [e["message"] for e in a.get_task_logs("j")] == ["from a"]
        assert [e["message"] for e in a.query_task_logs()] == ["from a"]
        assert {e["message"] for e in make_queue().get_task_logs("j")} == {"from a", "from b"}

    def test_query_filters_and_limit(self, queue):
        for i in range(5):
            queue.write_task_log("j", "t", "info", f"m{i}")
            time.sleep(0.002)
        queue.write_task_log("j", "other", "ERROR", "loud")
        assert [e["message"] for e in queue.query_task_logs("t", limit=2)] == ["m4", "m3"]
        assert queue.query_task_logs(limit=0) == []
        assert queue.query_task_logs(level="error") == []
        assert [e["message"] for e in queue.query_task_logs(level="ERROR")] == ["loud"]
        assert len(queue.query_task_logs(task_name=None, level=None, since_seconds=3600, limit=100)) == 6

    @pytest.mark.parametrize("since, read", [(2**63 - 1, 1), (3600, 1), (-3600, 0), (-(2**63), 0)])
    def test_query_window_moves_either_way(self, queue, since, read):
        queue.write_task_log("j", "t", "info", "written now")
        assert len(queue.query_task_logs(since_seconds=since)) == read

    @pytest.mark.parametrize("kwargs, message", [
        ({"limit": -1}, "^limit must be non-negative$"),
        ({"limit": -1, "since_seconds": -1}, "^limit must be non-negative$"),
    ])
    def test_query_refusals(self, queue, kwargs, message):
        with pytest.raises(ValueError, match=message):
            queue.query_task_logs(**kwargs)

    @pytest.mark.parametrize("call, arg", [
        (lambda q: q.write_task_log("j", "t", "info", None), "message"),
        (lambda q: q.write_task_log("j", "t", 3, "m"), "level"),
        (lambda q: q.write_task_log("j", "t", "info", "m", extra=b"x"), "extra"),
        (lambda q: q.get_task_logs(None), "job_id"),
        (lambda q: q.query_task_logs(limit=2**64), "limit"),
    ])
    def test_argument_types(self, queue, call, arg):
        with pytest.raises((TypeError, OverflowError)) as e:
            call(queue)
        assert f"while processing '{arg}'" in e.value.__notes__


RETENTION_TABLES = ["archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"]


class TestRetentionReports:
    def test_dry_run_with_the_default_windows(self, queue, rows):
        job = queue.enqueue("t", b"")
        rows.finish(job.id, COMPLETE, 1)
        queue.archive_old_jobs(0)
        before = now_ms()
        preview = json.loads(queue.dry_run_retention())
        assert list(preview) == ["enabled", "defaulted", "namespace", "reference_time", "windows", "counts", "total"]
        assert preview["enabled"] is True and preview["defaulted"] is True
        assert preview["namespace"] == "default"
        assert before <= preview["reference_time"] <= now_ms()
        assert list(preview["counts"]) == RETENTION_TABLES
        assert preview["counts"]["archived_jobs"] == 1
        assert preview["total"] == sum(preview["counts"].values())
        # A preview deletes nothing.
        assert queue.get_job(job.id).status == "complete"

    def test_candidate_windows(self, make_queue, rows):
        queue = make_queue(namespace="ns1", retention={"task_logs": 60})
        job = queue.enqueue("t", b"")
        rows.finish(job.id, COMPLETE, 1)
        queue.archive_old_jobs(0)
        disabled = json.loads(queue.dry_run_retention({}))
        assert (disabled["enabled"], disabled["defaulted"], disabled["total"]) == (False, False, 0)
        assert disabled["namespace"] == "ns1"
        only_archive = json.loads(queue.dry_run_retention(retention={"archived_jobs": 3600}))
        assert only_archive["counts"]["archived_jobs"] == 1
        own = json.loads(queue.dry_run_retention())
        assert own["defaulted"] is False
        assert own["counts"]["archived_jobs"] == 0

    @pytest.mark.parametrize("retention, error, message", [
        ({"nope": 1}, ValueError, "unknown retention table 'nope'"),
        ({"task_logs": -1}, ValueError, "retention windows must be non-negative"),
        ([("task_logs", 1)], TypeError, None),
        ({"task_logs": "1"}, TypeError, None),
    ])
    def test_dry_run_argument(self, queue, retention, error, message):
        with pytest.raises(error) as e:
            queue.dry_run_retention(retention)
        if message:
            assert str(e.value) == message
        else:
            assert "while processing 'retention'" in e.value.__notes__

    def test_effective_retention_before_and_after_a_publish(self, make_queue):
        queue = make_queue(namespace="ns2")
        assert queue.effective_retention() is None
        queue.set_setting("retention:effective:ns2", "not json")
        assert queue.effective_retention() is None
        document = {"enabled": True, "defaulted": False, "namespace": "ns2", "reported_at": 5,
                    "windows": {"archived_jobs_ttl_ms": 1000, "dead_letter_ttl_ms": None,
                                "task_logs_ttl_ms": None, "task_metrics_ttl_ms": None, "job_errors_ttl_ms": None}}
        queue.set_setting("retention:effective:ns2", json.dumps(document, indent=2))
        published = queue.effective_retention()
        assert json.loads(published) == document
        assert " " not in published and "\n" not in published
        assert make_queue().effective_retention() is None
