"""Bad input from callers: what the stores keep or refuse, and what the log
shows of it. Each section covers one kind of input on the stores it concerns."""

import pytest

from worker_support import ThreadWorker, status_of, wait_for

# ---- control characters of caller text in log lines --------------------------
#
# A task name, a queue name or a worker id is whatever the caller gave. A log
# line shows it with its control characters escaped, so that it can neither
# start a forged record nor drive the terminal that shows the log; the line's
# own words, and a traceback's own line breaks, stay as they are.

# What a log line shows of a text: its C0 controls, DEL and C1 controls.
CONTROLS = {chr(c) for c in (*range(0x20), *range(0x7F, 0xA0))}

# (case, caller's text, as a log line shows it) for task, queue and worker id.
LOG_TEXT_CASES = [
    pytest.param(
        ("evil\nCRITICAL forged line\x1b[31m", "evil\\nCRITICAL forged line\\x1b[31m"),
        ("q\r\nINFO [kestal] forged", "q\\r\\nINFO [kestal] forged"),
        ("w\x1b]0;owned\x07", "w\\x1b]0;owned\\x07"),
        id="line-breaks-and-escape-sequences"),
    pytest.param(
        ("t\tx\x7f", "t\\tx\\x7f"),
        ("q\x85NEL\x9b2J", "q\\x85NEL\\x9b2J"),
        ("w\x00nul", "w\\x00nul"),
        id="tab-del-c1-and-nul"),
    pytest.param(
        ("tâche.ok", "tâche.ok"),
        ("queue \\n not a break", "queue \\n not a break"),
        ("wörker-1", "wörker-1"),
        id="nothing-to-escape"),
]


@pytest.fixture
def log_app(make_queue):
    from kestal import context
    from kestal.app import Queue

    yield Queue(native=make_queue(workers=2))
    context._queue_ref = None


def engine_and_package_lines(records):
    # The engine's records and the package's own ("kestal", "kestal.*").
    return [r.getMessage() for r in records
            if r.name.startswith(("kestal", "_kestal"))]


@pytest.mark.on_redis
@pytest.mark.parametrize("task,queue,worker", LOG_TEXT_CASES)
def test_caller_text_in_log_lines_is_escaped(log_app, make_queue, kestal_log, task, queue, worker):
    if make_queue.backend == "postgres" and "\x00" in worker[0]:
        pytest.skip("PostgreSQL text cannot hold a NUL byte")
    raw_task, shown_task = task
    raw_queue, shown_queue = queue
    raw_worker, shown_worker = worker
    missing, shown_missing = raw_task + "|gone", shown_task + "|gone"

    @log_app.task(name=raw_task, queue=raw_queue)
    def run():
        return "ran"

    done = log_app.enqueue(raw_task, queue=raw_queue)
    failed = log_app.enqueue(missing, queue=raw_queue, max_retries=0)
    with ThreadWorker(log_app, queues=[raw_queue], worker_id=raw_worker, drain_timeout=5):
        assert wait_for(lambda: status_of(log_app, done.id) == "complete"
                        and status_of(log_app, failed.id) == "dead")
    lines = engine_and_package_lines(kestal_log.records)

    expected = [
        f"[kestal] worker {shown_worker} serves {shown_queue} (pool: in-process)",
        f"[kestal] Task {shown_task}[{done.id}] received",
        f"[kestal] Task {shown_task}[{done.id}] succeeded in ",
        f"[kestal] Task {shown_missing}[{failed.id}] received",
        f"[kestal] Task {shown_missing}[{failed.id}] failed: KeyError: ",
    ]
    for start in expected:
        assert any(line.startswith(start) for line in lines), (start, lines)
    for line in lines:
        # A failure's own text (a traceback) may span lines; what precedes it
        # may not, nor may any other line.
        head = line.split(" failed: ", 1)[0]
        assert not CONTROLS & set(head), line
        for raw in (raw_task, raw_queue, raw_worker):
            if CONTROLS & set(raw):
                assert raw not in line, line
