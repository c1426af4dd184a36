"""The package's queue object: register tasks, enqueue them, run a worker.

    from kestal.app import Queue

    q = Queue(db_path="jobs.db")

    @q.task(max_retries=2)
    def add(a, b):
        return a + b

    add.delay(1, 2)
    q.run_worker()          # blocks until request_shutdown() or SIGTERM
"""

import inspect
import logging
import os
import signal
import threading
import uuid
from collections import defaultdict

import cloudpickle

from kestal import _kestal, context

log = logging.getLogger("kestal")


class Queue:
    def __init__(self, native=None, **options):
        """Options are PyQueue's; `native` takes an already built PyQueue instead."""
        if native is None and options.get("backend", "sqlite") == "sqlite":
            # The engine opens the file but leaves its folder to the package.
            folder = os.path.dirname(options.get("db_path", ".kestal/kestal.db"))
            if folder:
                os.makedirs(folder, exist_ok=True)
        self.native = native if native is not None else _kestal.PyQueue(**options)
        self._tasks = {}
        self._configs = {}
        self._task_retry_filters = {}
        self._middleware = []
        self._listeners = defaultdict(list)

    # ---- tasks -------------------------------------------------------------
    def task(self, name=None, *, retry_on=None, dont_retry_on=None, **config):
        """Registers a function (plain or coroutine) as a task; keyword
        arguments are PyTaskConfig's (max_retries, retry_backoff, timeout, ...)."""

        def register(fn):
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            if inspect.iscoroutinefunction(fn):
                fn._kestal_is_async = True
            self._tasks[task_name] = fn
            self._configs[task_name] = _kestal.PyTaskConfig(task_name, **config)
            filters = {}
            if retry_on is not None:
                filters["retry_on"] = list(retry_on)
            if dont_retry_on is not None:
                filters["dont_retry_on"] = list(dont_retry_on)
            if filters:
                self._task_retry_filters[task_name] = filters
            fn.task_name = task_name
            fn.delay = lambda *args, **kwargs: self.enqueue(task_name, args, kwargs)
            return fn

        return register

    def enqueue(self, task, args=(), kwargs=None, **options):
        """Enqueues a job of `task` (a registered function or a task name);
        options are PyQueue.enqueue's (queue, delay_seconds, depends_on, ...)."""
        task_name = task if isinstance(task, str) else task.task_name
        config = self._configs.get(task_name)
        if config is not None:
            options.setdefault("max_retries", config.max_retries)
            options.setdefault("timeout", config.timeout)
            options.setdefault("queue", config.queue)
        payload = cloudpickle.dumps((tuple(args), dict(kwargs) if kwargs else None))
        return self.native.enqueue(task_name, payload, **options)

    def result(self, job_id):
        """The value a finished job returned (None when it returned None)."""
        job = self.native.get_job(job_id)
        data = job.result_bytes if job is not None else None
        return cloudpickle.loads(bytes(data)) if data else None

    # ---- events and middleware ---------------------------------------------
    def add_middleware(self, middleware):
        """Middleware objects may define on_retry(ctx, exc, retry_count),
        on_dead_letter(ctx, exc), on_timeout(ctx) and on_cancel(ctx)."""
        self._middleware.append(middleware)

    def on(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def _emit_event(self, event_type, payload):
        for listener in list(self._listeners[event_type]):
            try:
                listener(payload)
            except Exception:  # noqa: BLE001 - a listener never stops the worker
                log.exception("event listener failed")

    def _get_middleware_chain(self, task_name):
        return list(self._middleware)

    def _deserialize_payload(self, task_name, payload):
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name, value):
        return cloudpickle.dumps(value)

    # ---- the worker ----------------------------------------------------------
    def request_shutdown(self):
        self.native.request_shutdown()

    def run_worker(self, queues=None, drain_timeout=30, heartbeat_interval=5.0, worker_id=None, **options):
        """Runs a worker in this thread until request_shutdown() or SIGTERM
        (which drain), or an exception raised by a signal handler (SIGINT)."""
        worker_id = worker_id or str(uuid.uuid4())
        context._queue_ref = self
        self.native.begin_run()
        stop = threading.Event()

        def beat():
            # Logged when beats start failing and when they succeed again, not
            # at every beat of an outage.
            failing = False
            while not stop.wait(heartbeat_interval):
                try:
                    self.native.worker_heartbeat(worker_id)
                except RuntimeError as e:
                    if not failing:
                        log.warning("heartbeat failed: %s", e)
                    failing = True
                else:
                    if failing:
                        log.info("heartbeat succeeded again")
                    failing = False

        heart = threading.Thread(target=beat, name="kestal-heartbeat", daemon=True)
        heart.start()
        previous = None
        if threading.current_thread() is threading.main_thread():
            previous = signal.signal(signal.SIGTERM, lambda *_: self.native.request_shutdown())
        try:
            self.native.run_worker(self._tasks, list(self._configs.values()), queues=queues,
                                   drain_timeout_secs=drain_timeout, worker_id=worker_id, **options)
        finally:
            stop.set()
            heart.join(10)
            if previous is not None:
                signal.signal(signal.SIGTERM, previous)
            self.native.end_run()
            context._queue_ref = None
