"""The package's queue object: register tasks, enqueue them, run a worker.

    from kestal.app import Queue

    q = Queue(db_path="jobs.db")

    @q.task(max_retries=2)
    def add(a, b):
        return a + b

    add.delay(1, 2)
    q.run_worker()          # blocks until request_shutdown() or SIGTERM

A job's payload is cloudpickle.dumps((args, kwargs)); `enqueue`, `periodic`
and `publish` write it, and the worker reads it back before calling the task.
"""

import inspect
import json
import logging
import math
import os
import pickle
import re
import signal
import sys
import threading
import uuid
from collections import defaultdict

import cloudpickle

from kestal import _kestal, context, log_config, program_signals
from kestal.exceptions import PayloadError

log = logging.getLogger("kestal")

POOLS = (None, "prefork")

# How long the end of run_worker waits for a heartbeat in progress: with the
# engine's own end of a run (2.25 s and its runners), within the 3 s a worker
# takes past its drain to exit.
_HEARTBEAT_JOIN = 0.25


def _name(value, what):
    """A non-empty str, else a clear error naming `what`."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"{what} must not be empty")
    return value


# Values that cloudpickle writes exactly as the standard pickler does; a call
# whose arguments are all of these skips cloudpickle's slower Pickler.
_PLAIN = frozenset((int, float, str, bytes, bool, type(None)))
_NO_ARGUMENTS = cloudpickle.dumps(((), None))


def _dumps(args, kwargs):
    """cloudpickle.dumps((args, kwargs)) for a tuple and a dict or None."""
    if not args and not kwargs:
        return _NO_ARGUMENTS
    plain = _PLAIN
    if all(type(a) in plain for a in args) and (
            kwargs is None or all(type(k) is str and type(v) in plain for k, v in kwargs.items())):
        return pickle.dumps((args, kwargs), protocol=cloudpickle.DEFAULT_PROTOCOL)
    return cloudpickle.dumps((args, kwargs))


def _encode(args, kwargs):
    if isinstance(args, (str, bytes, bytearray)) or not isinstance(args, (tuple, list)):
        raise TypeError(f"args must be a tuple or list of the task's arguments, not {type(args).__name__} "
                        f"(for a single argument write (value,))")
    if kwargs is not None and not isinstance(kwargs, dict):
        raise TypeError(f"kwargs must be a dict or None, not {type(kwargs).__name__}")
    return _dumps(tuple(args), dict(kwargs) if kwargs else None)


# How deep containers may nest in a job's metadata: as deep as the engine's
# JSON reader reads them (127 levels, the metadata object the first), which
# reads the metadata when it retries a dead letter or runs a job's steps.
_METADATA_DEPTH = 127
# The JSON kinds a text may hold, as a refusal names them.
_JSON_KINDS = ((list, "an array"), (str, "a string"), (bool, "a boolean"), (int, "a number"), (float, "a number"))


def _metadata(value):
    """A job's metadata as the engine stores it: a JSON object, given as a
    dict (written as JSON) or as JSON text (kept as given). A value JSON
    cannot write is a TypeError naming where it is (a float it cannot write,
    NaN or an infinity, a ValueError); text that is not a JSON object as the
    engine's reader reads it (NaN in it, a lone surrogate, nesting deeper
    than the engine reads) is a ValueError naming metadata.

    The engine's reader decides, in one pass; the walks below only word a
    refusal, with where its fault is, and run only when there is one."""
    if value is None:
        return value
    if isinstance(value, str):
        try:
            _kestal._metadata_text(value)
            return value
        except ValueError as e:
            refused = e
        _check_metadata_text(value)
    elif isinstance(value, dict):
        try:
            return _kestal._metadata_json(value)
        except (TypeError, ValueError) as e:
            refused = e
        _check_json(value, "metadata", _METADATA_DEPTH)
    else:
        raise TypeError(f"metadata must be a dict or JSON text, not {type(value).__name__}")
    # The walk found no fault: one that only the engine sees, in its words.
    raise refused


def _refuse_constant(name):
    raise ValueError(f"metadata holds {name}, which JSON cannot hold")


def _any_number(text):
    return 0


def _check_metadata_text(text):
    """Raises, naming where it is, for the fault of text that the engine
    refused. Its numbers are not read (an integer of any length is JSON)."""
    _check_text(text, "metadata")
    try:
        parsed = json.loads(text, parse_constant=_refuse_constant, parse_int=_any_number, parse_float=_any_number)
    except RecursionError:
        raise _too_deep("metadata", _METADATA_DEPTH) from None
    except json.JSONDecodeError as e:
        raise ValueError(f"metadata must be JSON text of an object; it is not JSON ({e})") from None
    if not isinstance(parsed, dict):
        kind = "null" if parsed is None else next(k for t, k in _JSON_KINDS if isinstance(parsed, t))
        raise ValueError(f"metadata must be JSON text of an object, not of {kind}")
    _check_json(parsed, "metadata", _METADATA_DEPTH)


def _too_deep(where, depth):
    return ValueError(f"{where} nests deeper than {depth} levels, which the engine does not read")


def _check_text(text, where):
    """Raises for a text that UTF-8 cannot hold (a lone surrogate)."""
    if text.isascii():
        return
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"{where} holds a lone surrogate ({text[e.start]!r}), which UTF-8 cannot "
                         f"hold") from None


def _check_json(value, where, depth):
    """Raises, naming where it is, for the first member of `value` that
    json.dumps would refuse or change (a dict key that is not a str is not
    kept as it is), for a text that UTF-8 cannot hold, and for containers
    nested more than `depth` levels deep (`value` the first)."""
    root = where
    # Depth first, in order: (value, where it is, ids of the containers it is in).
    todo = [(value, where, ())]
    while todo:
        value, where, open_ = todo.pop()
        if value is None or isinstance(value, (bool, int)):
            continue
        if isinstance(value, str):
            _check_text(value, where)
            continue
        if id(value) in open_:
            raise ValueError(f"{where} contains itself, which JSON cannot hold")
        if isinstance(value, float):
            if not math.isfinite(value):
                raise ValueError(f"{where} is {value!r}, which JSON cannot hold")
            continue
        if not isinstance(value, (dict, list, tuple)):
            raise TypeError(f"{where} is a {type(value).__name__}, which JSON cannot hold (use a dict, list, str, "
                            f"int, float, bool or None)")
        if len(open_) >= depth:
            raise _too_deep(root, depth)
        inner = (*open_, id(value))
        if isinstance(value, dict):
            members = []
            for key, member in value.items():
                if not isinstance(key, str):
                    raise TypeError(f"{where} has a key of type {type(key).__name__} ({key!r}); JSON object keys "
                                    f"are str")
                if not key.isascii():  # an ASCII key needs no check, nor its place written out
                    _check_text(key, f"{where}'s key {key!r}")
                members.append((member, f"{where}[{key!r}]", inner))
        else:
            members = [(member, f"{where}[{i}]", inner) for i, member in enumerate(value)]
        todo.extend(reversed(members))


# The longest drain the engine takes, in seconds (its count is unsigned 64-bit):
# some 584 billion years, a drain that lasts as long as the jobs in flight do.
_LONGEST_DRAIN = 2**64 - 1


def _drain_seconds(value):
    """drain_timeout as the engine takes it: whole seconds, a fraction
    rounded up, a longer one than the engine counts taken as the longest it
    does (None: the engine's default)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"drain_timeout must be a number of seconds, not {type(value).__name__}")
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"drain_timeout must be a finite number of seconds, 0 or more, not {value!r}")
    return min(math.ceil(value), _LONGEST_DRAIN)


# The store each URL scheme names, as the store's own URL reader accepts it
# (the Redis reader takes redis:// and unix://; libpq takes both spellings).
_URL_BACKENDS = {"redis": "redis", "unix": "redis", "postgres": "postgres", "postgresql": "postgres"}
_BACKEND_NAMES = {"sqlite": "sqlite", "redis": "redis", "postgres": "postgres", "postgresql": "postgres"}
# The schemes that make a db_path a store's URL, in any case: the engine
# refuses such a db_path, and no folder is made for it first. rediss:// (Redis
# over TLS) is one too, though no reader here takes it.
_STORE_SCHEMES = frozenset(_URL_BACKENDS) | {"rediss"}
# A URL scheme (RFC 3986). Text before "://" that is none ("user:password@host://...")
# is no scheme, and is never quoted.
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*")


def _backend_for(backend, db_url):
    """The backend a Queue opens: the one given, else the one db_url's scheme
    names, else SQLite. A backend the URL contradicts, or a db_url that SQLite
    would ignore, is refused. Only the scheme is ever quoted, never the rest
    of the URL (it may hold a password)."""
    if db_url is None or not isinstance(db_url, str) or backend not in (None, *_BACKEND_NAMES):
        # The engine explains a wrong type or an unknown backend itself.
        return backend if backend is not None else "sqlite"
    scheme, sep, _ = db_url.partition("://")
    if sep and not _SCHEME.fullmatch(scheme):
        scheme, sep = "", ""
    named = _URL_BACKENDS.get(scheme) if sep else None
    shown = f'"{scheme}://"'
    if backend is None:
        if named is None:
            stores = "redis:// and unix:// name Redis, postgres:// and postgresql:// PostgreSQL"
            if sep:
                raise ValueError(f"db_url's scheme {shown} names no backend ({stores})")
            raise ValueError(f'db_url has no scheme to choose a backend by ({stores}); give backend="postgres" '
                             f'with a PostgreSQL connection string')
        return named
    if backend == "sqlite":
        where = f" (its {shown} names the {named} backend)" if named else ""
        raise ValueError(f'backend="sqlite" was given with a db_url{where}, which SQLite does not read; '
                         f'SQLite takes db_path, and db_url is for backend="postgres" or backend="redis"')
    if named is not None and named != _BACKEND_NAMES[backend]:
        raise ValueError(f'backend="{backend}" contradicts db_url\'s scheme {shown}, which names the {named} '
                         f'backend; leave backend out or give a {_BACKEND_NAMES[backend]} URL')
    return backend


def _is_store_url(path):
    scheme, sep, _ = path.partition("://")
    return bool(sep) and scheme.isascii() and scheme.lower() in _STORE_SCHEMES


# The job values a task may declare (timeout in seconds), each with the
# PyQueue option that holds its default.
_JOB_DEFAULTS = {"max_retries": "default_retry", "timeout": "default_timeout", "priority": "default_priority"}


def _queue_defaults(options):
    """What a job gets where neither its enqueue nor its task says: the
    queue "default", and PyQueue's defaults as given in `options` (else its
    own). The engine does not show them, so a PyQueue built elsewhere is
    taken to have been built with the same `options`."""
    made = inspect.signature(_kestal.PyQueue).parameters
    return {"queue": "default"} | {key: made[option].default if options.get(option) is None else options[option]
                                   for key, option in _JOB_DEFAULTS.items()}


# Hooks a middleware may define; the worker reads all four of each one.
_HOOKS = frozenset(("on_retry", "on_dead_letter", "on_timeout", "on_cancel"))
_ABSENT = object()


def _no_hook(*_):
    return None


class _Hooks:
    """A middleware as the worker calls it: the hooks it defines, and one
    that does nothing for each of the four that it leaves out."""

    __slots__ = ("middleware",)

    def __init__(self, middleware):
        self.middleware = middleware

    def __getattr__(self, name):
        hook = getattr(self.middleware, name, _ABSENT)
        if hook is _ABSENT:
            if name in _HOOKS:
                return _no_hook
            raise AttributeError(f"{type(self.middleware).__name__!r} object has no attribute {name!r}")
        return hook


class Queue:
    def __init__(self, native=None, **options):
        """Options are PyQueue's; `native` takes an already built PyQueue
        instead. With `native`, give the default_retry, default_timeout and
        default_priority that PyQueue was built with where they are not its
        defaults (the engine does not show them): the jobs the package makes
        itself, such as a workflow's later steps, take them from here.

        Without `backend`, a `db_url` whose scheme names a store opens that
        store (redis:// or unix:// for Redis, postgres:// or postgresql://
        for PostgreSQL); a `backend` the URL contradicts, or a `db_url` with
        backend="sqlite", is a ValueError, as is a `db_path` that is a store's
        URL where SQLite would open it (beside another store's `db_url`,
        `db_path` is not read). The folder of an SQLite file is made when missing. A `native`
        that is not a PyQueue (a URL or a path given as the first argument)
        is a TypeError."""
        if native is not None and not isinstance(native, _kestal.PyQueue):
            # The text is not shown: a URL may hold a password.
            raise TypeError(f"Queue's native must be a PyQueue, not {type(native).__name__}; give a store's URL as "
                            f"Queue(db_url=...) and an SQLite file as Queue(db_path=...)")
        unmade = None
        if native is None:
            options["backend"] = _backend_for(options.pop("backend", None), options.get("db_url"))
            if options["backend"] == "sqlite":
                # The engine opens the file but leaves its folder to the package:
                # only a plain path names one. A "file:" path is a URI for the
                # engine (its folder is not the text before the last "/"), and
                # ":memory:" or "" (which the engine refuses) name no folder.
                # A store's URL names none either: the engine refuses it.
                db_path = options.get("db_path", ".kestal/kestal.db")
                folder = os.path.dirname(db_path) if isinstance(db_path, str) else ""
                if folder and not db_path.startswith("file:") and not _is_store_url(db_path):
                    try:
                        os.makedirs(folder, exist_ok=True)
                    except OSError as failed:
                        # A part of the path that is a file, or a folder that
                        # may not be written to: the open fails on the path
                        # and says so as it does for any file it cannot open.
                        unmade = failed
        if native is None:
            # What the open logs reaches logging: an upgrade of the store's
            # schema says there what it does and how long it took.
            log_config.forward_engine_records()
        try:
            self.native = native if native is not None else _kestal.PyQueue(**options)
        except RuntimeError as refused:
            if unmade is not None:
                refused.add_note(f'the folder "{unmade.filename}" could not be made: {unmade.strerror}')
            raise
        self._tasks = {}
        self._configs = {}
        self._job_options = {}
        self._defaults = _queue_defaults(options)
        self._task_retry_filters = {}
        self._middleware = []
        self._listeners = defaultdict(list)
        # Where this object was made: the first module prefork children may
        # import it from (see _app_path).
        caller = sys._getframe(1)
        while caller is not None and caller.f_globals.get("__name__") == __name__:
            caller = caller.f_back
        self._home = caller.f_globals.get("__name__") if caller is not None else None

    # ---- tasks -------------------------------------------------------------
    def task(self, name=None, *, retry_on=None, dont_retry_on=None, **config):
        """Registers a function (plain or coroutine) as a task, as @q.task or
        @q.task(...); keyword arguments are PyTaskConfig's (max_retries,
        retry_backoff, timeout, queue, ...)."""
        if callable(name) and not config and retry_on is None and dont_retry_on is None:
            return self.task()(name)
        if name is not None:
            _name(name, "a task name")
        if "queue" in config:
            _name(config["queue"], "a task's queue")
        if isinstance(config.get("timeout"), int) and config["timeout"] < 0:
            # Every job of the task would be refused at enqueue, and a
            # workflow step's would time out at once.
            raise ValueError("timeout must be non-negative")

        def register(fn):
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            task_config = _kestal.PyTaskConfig(task_name, **config)
            if inspect.iscoroutinefunction(fn):
                fn._kestal_is_async = True
            self._tasks[task_name] = fn
            self._configs[task_name] = task_config
            # What its jobs get unless enqueue says otherwise; the rest comes
            # from the Queue's defaults (default_retry, default_timeout, ...).
            self._job_options[task_name] = {k: config[k] for k in ("max_retries", "timeout", "priority")
                                            if k in config} | {"queue": task_config.queue}
            filters = {}
            if retry_on is not None:
                filters["retry_on"] = list(retry_on)
            if dont_retry_on is not None:
                filters["dont_retry_on"] = list(dont_retry_on)
            if filters:
                self._task_retry_filters[task_name] = filters
            else:
                self._task_retry_filters.pop(task_name, None)
            fn.task_name = task_name
            fn.delay = self._delay(task_name)
            return fn

        return register

    def _delay(self, task_name):
        """`task.delay(*args, **kwargs)`: enqueue's path with what it checks
        per call already settled (the name and queue were checked when the
        task was registered; the arguments are a tuple and a dict)."""
        job_options = self._job_options

        def delay(*args, **kwargs):
            return self.native.enqueue(task_name, _dumps(args, kwargs or None), **job_options.get(task_name, {}))

        return delay

    def _task_name(self, task):
        if isinstance(task, str):
            return _name(task, "a task name")
        task_name = getattr(task, "task_name", None)
        if not isinstance(task_name, str):
            raise TypeError(f"{task!r} is neither a task name nor a function registered with @task")
        return task_name

    def _options(self, task_name, options):
        """The options the task was registered with, unless given."""
        options = self._job_options.get(task_name, {}) | options
        if "queue" in options:
            _name(options["queue"], "queue")
        if "metadata" in options:
            options["metadata"] = _metadata(options["metadata"])
        return options

    def _job_values(self, task_name, given, defaults=True):
        """queue, max_retries, timeout_ms and priority of a job of
        `task_name` that the package makes itself (a workflow step's): each
        as `given` (timeout_ms in milliseconds), else as the task declares it
        (timeout in seconds), else, with `defaults`, as this Queue's defaults
        give it; the task's own jobs get the same. A task not registered
        here declares nothing."""
        declared = self._job_options.get(task_name, {})
        values = {k: v for layer in ((self._defaults,) if defaults else ()) + (declared,)
                  for k, v in layer.items() if v is not None}
        if "timeout" in values:
            values["timeout_ms"] = values.pop("timeout") * 1000
        return values | {k: v for k, v in given.items() if v is not None}

    def enqueue(self, task, args=(), kwargs=None, **options):
        """Enqueues a job of `task` (a registered function or a task name);
        options are PyQueue.enqueue's (queue, delay_seconds, depends_on, ...),
        but `metadata` may be a dict (written as JSON) as well as JSON text."""
        task_name = self._task_name(task)
        payload = _encode(args, kwargs)
        return self.native.enqueue(task_name, payload, **self._options(task_name, options))

    def periodic(self, task, cron, *, name=None, args=(), kwargs=None, timezone=None):
        """Runs `task` on a cron schedule (seconds first: "0 */5 * * * *" is
        every five minutes), on the task's queue, with these arguments.
        `name` (default: the task name) keys the schedule: registering a
        name again replaces its schedule."""
        task_name = self._task_name(task)
        name = _name(name, "a schedule name") if name is not None else task_name
        payload = _encode(args, kwargs)
        queue = self._options(task_name, {}).get("queue", "default")
        self.native.register_periodic(name, task_name, cron, args=payload, queue=queue, timezone=timezone)

    def publish(self, topic, args=(), kwargs=None, **options):
        """Publishes to a topic: every active subscription's task gets a job
        with these arguments. Options are PyQueue.publish's; `metadata` may
        be a dict (written as JSON) or JSON text."""
        if "metadata" in options:
            options["metadata"] = _metadata(options["metadata"])
        return self.native.publish(_name(topic, "a topic name"), _encode(args, kwargs), **options)

    def result(self, job_id):
        """The value a completed job returned; None while it has not completed
        (and when it returned None). ValueError when there is no such job."""
        job = self.native.get_job(job_id)
        if job is None:
            raise ValueError(f"job '{job_id}' not found")
        data = job.result_bytes
        return cloudpickle.loads(bytes(data)) if data else None

    # ---- events and middleware ---------------------------------------------
    def add_middleware(self, middleware):
        """Middleware objects may define on_retry(ctx, exc, retry_count),
        on_dead_letter(ctx, exc), on_timeout(ctx) and on_cancel(ctx); a hook
        left out is not called. A hook that raises is logged as a warning,
        and the next middleware's hook runs all the same."""
        self._middleware.append(middleware)

    def on(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def _emit_event(self, event_type, payload):
        for listener in list(self._listeners[event_type]):
            try:
                listener(payload)
            except Exception as e:  # noqa: BLE001 - a listener never stops the worker
                log.error("event listener failed: %s", log_config.escaped_exception(e))

    def _get_middleware_chain(self, task_name):
        return [_Hooks(m) for m in self._middleware]

    def _deserialize_payload(self, task_name, payload):
        """(args, kwargs) of a job; an empty payload calls the task without
        arguments. A payload this class did not write fails the attempt with
        PayloadError, which is not retried."""
        if not payload:
            return (), None
        try:
            decoded = cloudpickle.loads(payload)
        except Exception as e:  # noqa: BLE001 - any unreadable payload gets the same explanation
            raise PayloadError(f"the payload of this {task_name} job cannot be read ({type(e).__name__}: {e}); "
                               f"{PayloadError.HINT}") from e
        args, kwargs = decoded if isinstance(decoded, tuple) and len(decoded) == 2 else (None, None)
        if not isinstance(args, tuple) or not (kwargs is None or isinstance(kwargs, dict)):
            raise PayloadError(f"the payload of this {task_name} job holds a {type(decoded).__name__}, "
                               f"not (args, kwargs); {PayloadError.HINT}")
        return args, kwargs

    def _serialize_result(self, task_name, value):
        return cloudpickle.dumps(value)

    # ---- the worker ----------------------------------------------------------
    def request_shutdown(self):
        self.native.request_shutdown()

    def run_worker(self, queues=None, drain_timeout=30, heartbeat_interval=5.0, worker_id=None, pool=None,
                   **options):
        """Runs a worker in this thread until request_shutdown() or SIGTERM
        (which drain), or an exception raised by a signal handler (SIGINT).

        Without `queues` it serves the queues of the registered tasks.
        `drain_timeout` is in seconds; the drain counts whole seconds, so a
        fraction is rounded up, and one longer than the engine counts (past
        2**64 - 1 seconds) is a drain as long as the jobs in flight need.
        `pool` is None (tasks run in this process) or "prefork" (each task
        runs in a child process, which a crash or a hang cannot take the
        worker down with; the children import this Queue by its module)."""
        if _in_prefork_child():
            raise RuntimeError("run_worker() was called while a prefork child imported the app; "
                               "start the worker under `if __name__ == \"__main__\":`")
        queues = self._served_queues(queues)
        drain_seconds = _drain_seconds(drain_timeout)
        if pool not in POOLS:
            raise ValueError(f"unknown pool {pool!r}: use None (tasks run in this process) or \"prefork\"")
        child_env = {}
        if pool == "prefork":
            if options.get("app_path") is None:
                options["app_path"] = self._app_path()
            child_env = _prefork_environment(options["app_path"])
        # The registry row tells how many jobs this worker runs at once.
        runners = _runner_count(self.native)
        if runners is not None:
            options.setdefault("threads", runners)
        worker_id = worker_id or str(uuid.uuid4())
        log_config.forward_engine_records()
        stop = threading.Event()

        def beat():
            # Logged when beats start failing and when they succeed again, not
            # at every beat of an outage.
            failing = False
            while not stop.wait(heartbeat_interval):
                try:
                    self.native.worker_heartbeat(worker_id)
                except Exception as e:  # noqa: BLE001 - a missed beat is retried at the next one
                    if not failing:
                        log.warning("heartbeat failed: %s", log_config.escaped(e))
                    failing = True
                else:
                    if failing:
                        log.info("heartbeat succeeded again")
                    failing = False

        heart = threading.Thread(target=beat, name="kestal-heartbeat", daemon=True)

        def drain(signum, frame):
            self.native.request_shutdown()

        previous = begun = None
        saved_env = {k: os.environ.get(k) for k in child_env}
        try:
            # The first call of the try, which no signal handler runs before
            # (a Python line would run them): whatever stops the start from
            # here on, the end below retires this run.
            self.native.begin_run()
            context._queue_ref = self
            # A process forked from here on (by a task) takes its signals as
            # the program did before the handlers below.
            begun = program_signals.run_begins()
            heart.start()
            if threading.current_thread() is threading.main_thread():
                previous = signal.getsignal(signal.SIGTERM)
                signal.signal(signal.SIGTERM, drain)
            os.environ.update(child_env)
            # Said once SIGTERM drains, so that a supervisor may read it as "started".
            log.info("[kestal] worker %s serves %s (pool: %s)", log_config.escaped(worker_id),
                     ", ".join(log_config.escaped(q) for q in queues), pool or "in-process")
            self.native.run_worker(self._tasks, list(self._configs.values()), queues=queues,
                                   drain_timeout_secs=drain_seconds, worker_id=worker_id, pool=pool, **options)
        finally:
            # The end runs whole, whatever signals come meanwhile (Ctrl-C
            # pressed again): their handlers, the program's again, run after
            # it, and a KeyboardInterrupt then leaves run_worker from there.
            held = program_signals.hold()
            try:
                for key, value in saved_env.items():
                    if value is None:
                        os.environ.pop(key, None)
                    else:
                        os.environ[key] = value
                stop.set()
                # The engine ended the waits of a beat in progress with the
                # rest of the run; one still stuck (a store that does not
                # answer even a connection attempt) must not hold the exit
                # past the worker's bound, which leaves it this much. The
                # thread is a daemon. (One that a signal kept from starting
                # meanwhile, if it starts, finds the run stopped.)
                if heart.ident is not None:
                    heart.join(_HEARTBEAT_JOIN)
                    if heart.is_alive():
                        log.warning("[kestal] the store did not answer worker %s's last heartbeat; it is abandoned",
                                    log_config.escaped(worker_id))
                # The program's SIGTERM handler is put back with the others.
                if held is not None and held.get(signal.SIGTERM) is drain:
                    held[signal.SIGTERM] = previous
                # The run ends for the engine with the beats stopped: until
                # here it answers a beat that finds the row its end took
                # away as one of the run under way.
                self.native.end_run()
                context._queue_ref = None
            finally:
                # The handlers back, then the program's whole signal actions.
                program_signals.run_ends(begun, held)

    def _served_queues(self, queues):
        """The queues of the registered tasks (in registration order), or the
        given ones, checked. A given queue that no task here names is served
        all the same: enqueue(..., queue=...) and a workflow step's queue send
        jobs of these tasks there."""
        used = list(dict.fromkeys(c.queue for c in self._configs.values()))
        if queues is None:
            return used or ["default"]
        if isinstance(queues, (str, bytes)) or not isinstance(queues, (list, tuple)):
            raise TypeError(f"queues must be a list of queue names, not {type(queues).__name__}")
        if not queues:
            raise ValueError("queues must name at least one queue")
        return [_name(q, "a queue name") for q in queues]

    def _app_path(self):
        """"module:attribute" by which a prefork child imports this object.
        The package's own modules are not looked in: what they hold (the
        queue of the run under way, kestal.context's) a child does not
        import, as it holds nothing there until its own run starts."""
        modules = [sys.modules.get(self._home)] + list(sys.modules.values())
        for module in modules:
            name = getattr(module, "__name__", None)
            if module is None or name == "__main__" or name == "kestal" or str(name).startswith("kestal."):
                continue
            try:
                names = [n for n, v in vars(module).items() if v is self]
            except TypeError:
                continue
            if names:
                return f"{module.__name__}:{names[0]}"
        where = "the script being run (__main__)" if self._home == "__main__" else f"module {self._home!r}"
        raise RuntimeError(f"pool=\"prefork\" needs this Queue in a module its child processes can import, but it "
                           f"was made in {where} and no imported module holds it; define the Queue and its tasks in "
                           f"a module (tasks.py), import it from the program that runs the worker, or pass "
                           f"app_path=\"module:attribute\"")


_WORKERS_SHOWN = re.compile(r"workers=(\d+)\)$")


def _runner_count(native):
    """The runners a worker of this PyQueue serves with: its `workers`, as
    the engine resolved it (the processors it may run on when 0 was given);
    the same number is the prefork pool's children. The engine shows the
    resolved value only in its repr; a stand-in without it gives None."""
    shown = _WORKERS_SHOWN.search(repr(native))
    return int(shown.group(1)) if shown else None


def _in_prefork_child():
    """Whether this process is a prefork child (not a process that one of
    its tasks forked)."""
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    return getattr(spec, "name", None) == "kestal.prefork" and getattr(main, "_child_pid", None) == os.getpid()


def _import_root(module_name):
    """The sys.path entry from which `module_name` was imported, if known."""
    module = sys.modules.get(module_name)
    origin = getattr(getattr(module, "__spec__", None), "origin", None) or getattr(module, "__file__", None)
    if not origin or not os.path.isfile(origin):
        return None
    path = os.path.abspath(origin)
    depth = module_name.count(".") + 1 + int(os.path.basename(path).startswith("__init__."))
    for _ in range(depth):
        path = os.path.dirname(path)
    return path


def _prefork_environment(app_path):
    """The variables the children need to start this interpreter and import
    the app and this package, where they would not find them by themselves."""
    env = {}
    if not os.environ.get("KESTAL_PYTHON"):
        env["KESTAL_PYTHON"] = sys.executable
    current = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    visible = {os.path.abspath(p) for p in current} | {os.getcwd()}
    visible |= {os.path.abspath(p) for p in sys.path if p and ("site-packages" in p or "dist-packages" in p)}
    extra = []
    for root in (_import_root(app_path.partition(":")[0]), _import_root("kestal")):
        if root and root not in visible and root not in extra:
            extra.append(root)
    if extra:
        env["PYTHONPATH"] = os.pathsep.join(extra + current)
    return env
