"""Fresh stores for the benchmarks that time one call on an empty store.

    ap = argparse.ArgumentParser(...)
    add_store_options(ap, ("sqlite", "postgres"))
    args = ap.parse_args()
    for label, fresh in stores(args):
        with fresh() as q:   # a PyQueue on an empty store, gone afterwards
            ...

SQLite: a database file in a folder of its own. PostgreSQL: a schema of its
own in KESTAL_TEST_POSTGRES_URL (or --pg-url), dropped afterwards. Redis: a
database of KESTAL_TEST_REDIS_URL (or --redis-url) leased for the run as the
tests lease theirs (never database 9), flushed before each store and at the
end. A store without a URL is skipped, with a line that says so.
"""
import contextlib
import os
import subprocess
import tempfile
import uuid

from enqueue import K, redis_cli, redis_database


def add_store_options(ap, backends):
    ap.add_argument("--backend", choices=[*backends, "all"], default="all")
    ap.add_argument("--pg-url", default=os.environ.get("KESTAL_TEST_POSTGRES_URL"))
    if "redis" in backends:
        ap.add_argument("--redis-url", default=os.environ.get("KESTAL_TEST_REDIS_URL"))


def opening(fresh_kwargs):
    """A fresh store's PyQueue, from a context that yields the constructor's
    arguments for a fresh store (kept as `.kwargs`, for benchmarks that open
    the store in several processes)."""

    @contextlib.contextmanager
    def fresh():
        with fresh_kwargs() as kwargs:
            q = K.PyQueue(**kwargs)
            yield q
            del q

    fresh.kwargs = fresh_kwargs
    return fresh


@contextlib.contextmanager
def sqlite_kwargs():
    with tempfile.TemporaryDirectory() as d:
        yield {"db_path": os.path.join(d, "bench.db")}


fresh_sqlite = opening(sqlite_kwargs)


def fresh_postgres(url):
    @contextlib.contextmanager
    def kwargs():
        schema = "bench_" + uuid.uuid4().hex[:12]
        try:
            yield {"backend": "postgres", "db_url": url, "schema": schema}
        finally:
            subprocess.run(["psql", url, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                           capture_output=True, timeout=120)

    return opening(kwargs)


def fresh_redis(url):
    @contextlib.contextmanager
    def kwargs():
        redis_cli(url, "FLUSHDB")
        yield {"backend": "redis", "db_url": url}

    return opening(kwargs)


def stores(args):
    """(label, fresh) for each store the options choose, in the order SQLite,
    Redis, PostgreSQL; a generator, so that Redis's lease lasts while its
    store is in use."""
    if args.backend in ("sqlite", "all"):
        yield "sqlite", fresh_sqlite
    if args.backend in ("redis", "all") and hasattr(args, "redis_url"):
        if not args.redis_url:
            print("redis     skipped: no KESTAL_TEST_REDIS_URL or --redis-url")
        else:
            with redis_database(args.redis_url) as url:
                yield "redis", fresh_redis(url)
    if args.backend in ("postgres", "all"):
        if not args.pg_url:
            print("postgres  skipped: no KESTAL_TEST_POSTGRES_URL or --pg-url")
        else:
            yield "postgres", fresh_postgres(args.pg_url)
