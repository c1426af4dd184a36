"""Fault injection for the worker tests: a PostgreSQL or Redis server of the
test's own on a free loopback port in a temporary folder, which a test may
stop and start again (own_servers.py; no other server is touched), and
SQLite's write lock held from a second connection.

Every wait here is bounded; a server that does not come up fails the test with
its log."""

import contextlib
import sqlite3

from own_servers import START_TIMEOUT, PrivatePostgres, PrivateRedis, free_port  # noqa: F401 (used by the tests)


@contextlib.contextmanager
def sqlite_write_lock(path):
    """Holds SQLite's write lock on the database at `path` from a second
    connection for the duration of the block: every writer of the queue waits
    for it (and gives up after its busy timeout) while readers go on."""
    con = sqlite3.connect(path, isolation_level=None, timeout=START_TIMEOUT)
    try:
        con.execute("BEGIN EXCLUSIVE")
        yield
        con.execute("COMMIT")
    finally:
        con.close()


def store_of(make_queue):
    """(backend, where) for a program of the test's own to open the store of
    `make_queue`: where is the SQLite file, the PostgreSQL URL and schema
    joined by "#", or the Redis URL."""
    if make_queue.backend == "sqlite":
        return "sqlite", make_queue.db_path
    if make_queue.backend == "postgres":
        return "postgres", f"{make_queue.url}#{make_queue.schema}"
    return "redis", make_queue.url
