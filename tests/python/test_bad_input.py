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
