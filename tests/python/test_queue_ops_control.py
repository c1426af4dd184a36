"""Queue control, dashboard settings and periodic schedules on a PyQueue."""
import time

import pytest

import kestal._kestal as k

pytestmark = pytest.mark.on_redis


def now_ms():
    return int(time.time() * 1000)


class TestQueueControl:
    def test_pause_and_resume_are_idempotent(self, queue):
        assert queue.list_paused_queues() == []
        assert queue.pause_queue("emails") is None
        assert queue.pause_queue("emails") is None
        assert queue.pause_queue(queue_name="reports") is None
        assert sorted(queue.list_paused_queues()) == ["emails", "reports"]
        assert queue.resume_queue("emails") is None
        assert queue.resume_queue("never-paused") is None
        assert queue.list_paused_queues() == ["reports"]

    def test_purge_queue_cancels_only_pending_jobs_of_that_queue(self, queue, set_running):
        pending = [queue.enqueue("t", b"", queue="q1") for _ in range(3)]
        running = queue.enqueue("t", b"", queue="q1")
        set_running(running.id)
        other = queue.enqueue("t", b"", queue="q2")
        assert queue.purge_queue("q1") == 3
        assert {queue.get_job(j.id).status for j in pending} == {"cancelled"}
        assert queue.get_job(pending[0].id).error == "purged"
        assert queue.get_job(running.id).status == "running"
        assert queue.get_job(other.id).status == "pending"
        assert queue.purge_queue("q1") == 0
        assert queue.purge_queue("empty") == 0

    def test_revoke_task_cancels_pending_jobs_of_that_task(self, queue):
        a = queue.enqueue("doomed", b"", queue="q1")
        b = queue.enqueue("doomed", b"", queue="q2")
        keep = queue.enqueue("kept", b"")
        assert queue.revoke_task(task_name="doomed") == 2
        assert queue.get_job(a.id).error == "revoked"
        assert queue.get_job(b.id).status == "cancelled"
        assert queue.get_job(keep.id).status == "pending"


class TestSettings:
    def test_get_set_delete_list(self, queue):
        assert queue.get_setting("theme") is None
        assert queue.set_setting("theme", "dark") is None
        assert queue.set_setting(key="theme", value="light") is None
        assert queue.get_setting("theme") == "light"
        queue.set_setting("lang", "fr")
        assert queue.list_settings() == {"theme": "light", "lang": "fr"}
        assert queue.delete_setting("theme") is True
        assert queue.delete_setting("theme") is False
        assert queue.list_settings() == {"lang": "fr"}

    def test_compare_and_set_of_a_missing_key(self, queue):
        assert queue.set_setting_if("k", None, "first") is True
        assert queue.set_setting_if("k", None, "second") is False
        assert queue.get_setting("k") == "first"

    def test_compare_and_set_of_a_held_value(self, queue):
        queue.set_setting("k", "v1")
        assert queue.set_setting_if("k", "stale", "v2") is False
        assert queue.get_setting("k") == "v1"
        assert queue.set_setting_if(key="k", expected="v1", value="v2") is True
        assert queue.get_setting("k") == "v2"
        queue.delete_setting("k")
        assert queue.set_setting_if("k", "v2", "v3") is False
        assert queue.get_setting("k") is None

    def test_two_handles_racing_a_read_modify_write(self, make_queue):
        a, b = make_queue(), make_queue()
        a.set_setting("counter", "0")
        seen_a, seen_b = a.get_setting("counter"), b.get_setting("counter")
        assert a.set_setting_if("counter", seen_a, "1") is True
        # b's edit is based on a value that is gone: it must not overwrite a's.
        assert b.set_setting_if("counter", seen_b, "1") is False
        assert b.set_setting_if("counter", b.get_setting("counter"), "2") is True
        assert a.get_setting("counter") == "2"

    @pytest.mark.parametrize("prefix", k.reserved_setting_prefixes())
    def test_reserved_prefixes_are_plain_keys(self, queue, prefix):
        key = prefix + "probe"
        queue.set_setting(key, "1")
        assert queue.get_setting(key) == "1"
        assert queue.set_setting_if(key, "1", "2") is True
        assert queue.list_settings()[key] == "2"
        assert queue.delete_setting(key) is True

    @pytest.mark.parametrize("call, arg", [
        (lambda q: q.get_setting(1), "key"),
        (lambda q: q.set_setting("k", 2), "value"),
        (lambda q: q.set_setting(None, "v"), "key"),
        (lambda q: q.set_setting_if("k", 3, "v"), "expected"),
        (lambda q: q.set_setting_if("k", None, None), "value"),
        (lambda q: q.delete_setting(b"k"), "key"),
    ])
    def test_wrong_types(self, queue, call, arg):
        with pytest.raises(TypeError) as e:
            call(queue)
        assert f"while processing '{arg}'" in e.value.__notes__

    def test_expected_is_required(self, queue):
        with pytest.raises(TypeError):
            queue.set_setting_if("k", value="v")
        assert queue.get_setting("k") is None


PERIODIC_KEYS = ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]


class TestPeriodic:
    def test_register_then_list(self, queue):
        before = now_ms()
        assert queue.register_periodic("nightly", "report", "0 0 * * * *", args=b"\x01", kwargs=[2, 3],
                                       queue="reports", timezone="Europe/Paris") is None
        queue.register_periodic("tick", "ping", "*/5 * * * * *")
        tasks = {t["name"]: t for t in queue.list_periodic()}
        nightly = tasks["nightly"]
        assert list(nightly) == PERIODIC_KEYS
        assert nightly["task_name"] == "report"
        assert nightly["cron_expr"] == "0 0 * * * *"
        assert nightly["queue"] == "reports"
        assert nightly["enabled"] is True
        assert nightly["last_run"] is None
        assert nightly["next_run"] > before
        assert nightly["timezone"] == "Europe/Paris"
        assert tasks["tick"]["queue"] == "default"
        assert tasks["tick"]["timezone"] is None
        assert before < tasks["tick"]["next_run"] <= now_ms() + 5000

    def test_pause_resume_delete(self, queue):
        queue.register_periodic("p", "t", "0 * * * * *")
        next_run = queue.list_periodic()[0]["next_run"]
        assert queue.pause_periodic("p") is True
        assert queue.list_periodic()[0]["enabled"] is False
        assert queue.resume_periodic(name="p") is True
        [task] = queue.list_periodic()
        # Resuming only flips the flag: the stored next run is not recomputed.
        assert (task["enabled"], task["next_run"]) == (True, next_run)
        assert queue.delete_periodic("p") is True
        assert queue.list_periodic() == []

    @pytest.mark.parametrize("method", ["pause_periodic", "resume_periodic", "delete_periodic"])
    def test_unknown_name_is_false(self, queue, method):
        assert getattr(queue, method)("missing") is False

    def test_registering_again_replaces_and_enables(self, queue):
        queue.register_periodic("p", "old", "0 * * * * *")
        queue.pause_periodic("p")
        queue.register_periodic("p", "new", "0 0 * * * *", queue="other")
        [task] = queue.list_periodic()
        assert (task["task_name"], task["cron_expr"], task["queue"], task["enabled"]) == (
            "new", "0 0 * * * *", "other", True)

    @pytest.mark.parametrize("cron, tz, message", [
        ("0 * * * * *", "Mars/Base", "config error: invalid timezone 'Mars/Base'"),
        ("not a cron", "Mars/Base", "config error: invalid timezone 'Mars/Base'"),
        ("not a cron", None, "config error: invalid cron expression 'not a cron': "),
        ("not a cron", "UTC", "config error: invalid cron expression 'not a cron': "),
        ("0 0 0 1 1 * 2020", None, "config error: no next run time for '0 0 0 1 1 * 2020'"),
    ])
    def test_refused_schedules_store_nothing(self, queue, cron, tz, message):
        with pytest.raises(ValueError) as e:
            queue.register_periodic("bad", "t", cron, timezone=tz)
        assert str(e.value).startswith(message)
        assert queue.list_periodic() == []

    @pytest.mark.parametrize("kwargs, arg", [
        ({"args": "text"}, "args"),
        ({"kwargs": "text"}, "kwargs"),
        ({"args": [256]}, "args"),
        ({"queue": None}, "queue"),
        ({"timezone": 5}, "timezone"),
    ])
    def test_argument_types(self, queue, kwargs, arg):
        with pytest.raises((TypeError, OverflowError)) as e:
            queue.register_periodic("p", "t", "0 * * * * *", **kwargs)
        assert f"while processing '{arg}'" in e.value.__notes__
        assert queue.list_periodic() == []


@pytest.mark.parametrize("method", ["list_paused_queues", "list_settings", "list_periodic"])
def test_listings_take_no_arguments(queue, method):
    with pytest.raises(TypeError):
        getattr(queue, method)(1)


@pytest.mark.parametrize("method, signature", [
    ("pause_queue", "($self, queue_name)"),
    ("set_setting_if", "($self, key, expected, value)"),
    ("register_periodic",
     '($self, name, task_name, cron_expr, args=None, kwargs=None, queue="default", timezone=None)'),
    ("list_periodic", "($self)"),
])
def test_text_signatures(method, signature):
    assert getattr(k.PyQueue, method).__text_signature__ == signature
