import pytest

pytestmark = pytest.mark.on_redis

UNKNOWN = "00000000-0000-7000-8000-000000000000"


def test_get_job_unknown_is_none(queue):
    assert queue.get_job(UNKNOWN) is None


def test_job_id_must_be_str(queue):
    for method in ("get_job", "cancel_job", "request_cancel", "is_cancel_requested", "get_dependencies",
                   "get_dependents"):
        with pytest.raises(TypeError) as e:
            getattr(queue, method)(123)
        assert "while processing 'job_id'" in e.value.__notes__, method
    with pytest.raises(TypeError, match="missing required argument 'job_id'"):
        queue.get_job()


class TestCancel:
    def test_pending_job_is_cancelled_with_its_dependents(self, queue):
        parent = queue.enqueue("t", b"")
        child = queue.enqueue("t", b"", depends_on=[parent.id])
        assert queue.cancel_job(parent.id) is True
        assert queue.get_job(parent.id).status == "cancelled"
        assert queue.get_job(child.id).status == "cancelled"
        assert queue.cancel_job(parent.id) is False

    def test_running_or_unknown_job_is_not_cancelled(self, queue, set_running):
        job = queue.enqueue("t", b"")
        set_running(job.id)
        assert queue.cancel_job(job.id) is False
        assert queue.cancel_job(UNKNOWN) is False

    def test_request_cancel_marks_only_running_jobs(self, queue, set_running):
        job = queue.enqueue("t", b"")
        assert queue.request_cancel(job.id) is False
        assert queue.is_cancel_requested(job.id) is False
        set_running(job.id)
        assert queue.request_cancel(job.id) is True
        assert queue.is_cancel_requested(job.id) is True
        assert queue.request_cancel(UNKNOWN) is False


class TestProgress:
    @pytest.mark.parametrize("progress", [0, 55, 100])
    def test_accepted(self, queue, set_running, progress):
        job = queue.enqueue("t", b"")
        set_running(job.id)
        assert queue.update_progress(job.id, progress) is None
        assert queue.get_job(job.id).progress == progress

    @pytest.mark.parametrize("progress", [-1, 101, -2147483648])
    def test_out_of_range(self, queue, progress):
        job = queue.enqueue("t", b"")
        with pytest.raises(ValueError) as e:
            queue.update_progress(job.id, progress)
        assert str(e.value) == "progress must be between 0 and 100"

    def test_overflow(self, queue):
        with pytest.raises(OverflowError) as e:
            queue.update_progress(UNKNOWN, 2147483648)
        assert str(e.value) == "out of range integral type conversion attempted"
        assert "while processing 'progress'" in e.value.__notes__

    def test_unknown_job(self, queue):
        with pytest.raises(RuntimeError) as e:
            queue.update_progress(UNKNOWN, 5)
        assert str(e.value) == f"job not found: {UNKNOWN}"


def test_dependencies_of_a_job_without_any(queue):
    job = queue.enqueue("t", b"")
    assert queue.get_dependencies(job.id) == [] and queue.get_dependents(job.id) == []


class TestNamespace:
    def test_job_of_another_namespace_behaves_as_missing(self, make_queue):
        other = make_queue(namespace="a")
        mine = make_queue(namespace="b")
        everyone = make_queue()
        parent = other.enqueue("t", b"")
        child = other.enqueue("t", b"", depends_on=[parent.id])
        assert mine.get_job(parent.id) is None
        assert mine.cancel_job(parent.id) is False
        assert mine.get_dependents(parent.id) == [] and mine.get_dependencies(child.id) == []
        assert everyone.get_job(parent.id).namespace == "a"
        assert everyone.get_dependents(parent.id) == [child.id]
