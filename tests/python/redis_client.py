"""A small Redis client for the tests' own work on a server (the lease of a
test database, set-up in a store's keys, whether a server of ours answers).
It reads a URL as the engine does (core/src/storage/redis/url.cpp) and logs
in as the engine does: `AUTH password` for a password alone, `AUTH user
password` with a user name, nothing without a password; then `SELECT` for a
database other than 0. An error reply of the server is `RedisError`, with the
server's own text and the password written "***"."""

import socket
import string
from typing import NamedTuple
from urllib.parse import unquote_to_bytes

TIMEOUT = 30  # seconds for a connection or a reply: a busy machine may be slow
SOCKET_PATH_MAX = 107  # bytes of a Unix socket's path, its closing NUL aside


class RedisUrl(NamedTuple):
    host: str  # empty for a Unix socket
    port: int
    socket_path: str  # empty for TCP
    username: str | None
    password: str | None
    db: int


class UrlError(ValueError):
    """A text the engine does not read as a Redis URL; the reason only (the
    URL may hold a password)."""


class RedisError(Exception):
    """An error reply of the server."""


def _decimal(text):
    return int(text) if text.isascii() and text.isdigit() else None


def _decoded(text, what):
    raw = text.encode(errors="surrogateescape")
    at = raw.find(b"%")
    while at >= 0:
        if len(raw) - at < 3 or not all(chr(c) in string.hexdigits for c in raw[at + 1:at + 3]):
            raise UrlError(f"bad escape in the {what}")
        at = raw.find(b"%", at + 3)
    return unquote_to_bytes(raw).decode(errors="surrogateescape")


def read_url(url):
    """`url` as the engine reads it: redis://[[user]:password@]host[:port][/db]
    or unix://path[?db=n]. Raises UrlError with the reason otherwise."""
    if "\0" in url:
        raise UrlError("a NUL byte in the URL")
    scheme, sep, rest = url.partition("://")
    if not sep or not scheme.isascii() or not scheme[:1].isalpha() or not all(c.isalnum() or c in "+-."
                                                                               for c in scheme):
        raise UrlError("no scheme")
    if scheme == "unix":
        path, _, query = rest.partition("?")
        if not path:
            raise UrlError("no socket path")
        size = len(path.encode(errors="surrogateescape"))
        if size > SOCKET_PATH_MAX:
            raise UrlError(f"socket path too long: {size} bytes, where a Unix socket's path holds at most "
                           f"{SOCKET_PATH_MAX}")
        db = 0
        if query:
            if not query.startswith("db="):
                raise UrlError("the only query parameter is db")
            db = _decimal(query[3:])
            if db is None or db >= 2**32:
                raise UrlError("database is not a decimal number")
        return RedisUrl("", 6379, path, None, None, db)
    if scheme != "redis":
        raise UrlError(f'not a Redis URL: scheme "{scheme}" (redis:// or unix:// expected)')
    if any(c in rest for c in "?#"):
        raise UrlError("unexpected query or fragment")
    authority, _, path = rest.partition("/")
    username = password = None
    if "@" in authority:
        userinfo, _, authority = authority.rpartition("@")
        user, colon, secret = userinfo.partition(":")
        if user:
            username = _decoded(user, "user name")
        if colon:
            password = _decoded(secret, "password")
    host, port = authority, ""
    if authority.startswith("["):
        close = authority.find("]")
        if close < 0:
            raise UrlError("unclosed '[' in the host")
        host, after = authority[1:close], authority[close + 1:]
        if after:
            if not after.startswith(":"):
                raise UrlError("text after the host")
            port = after[1:]
            if not port:
                raise UrlError("empty port")
    elif ":" in authority:
        host, _, port = authority.partition(":")
        if not port:
            raise UrlError("empty port")
    if not host:
        raise UrlError("no host")
    number = 6379
    if port:
        number = _decimal(port)
        if number is None or not 1 <= number <= 65535:
            raise UrlError("port is not a number in 1..65535")
    db = 0
    if path:
        db = _decimal(path)
        if db is None or db >= 2**32:
            raise UrlError("database is not a decimal number")
    return RedisUrl(host, number, "", username, password, db)


def with_db(url, db):
    """The URL of database `db` on the server `url` names, logging in as `url` does."""
    read_url(url)
    if url.startswith("unix://"):
        return f"{url.partition('?')[0]}?db={db}"
    return f"redis://{url[len('redis://'):].partition('/')[0]}/{db}"


def _encode(word):
    return word if isinstance(word, bytes) else str(word).encode(errors="surrogateescape")


class Client:
    """One connection to the server `url` names, logged in and on its
    database. `command` returns the reply: bytes, an int, None or a list."""

    def __init__(self, url, timeout=TIMEOUT):
        self.where = read_url(url)
        if self.where.socket_path:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            address = self.where.socket_path
        else:
            self.sock = socket.socket(socket.AF_INET6 if ":" in self.where.host else socket.AF_INET,
                                      socket.SOCK_STREAM)
            address = (self.where.host, self.where.port)
        try:
            self.sock.settimeout(timeout)
            self.sock.connect(address)
            self.reader = self.sock.makefile("rb")
            if self.where.password is not None:
                self.command("AUTH", *([self.where.username] if self.where.username is not None else []),
                             self.where.password)
            if self.where.db != 0:
                self.command("SELECT", self.where.db)
        except BaseException:
            self.close()
            raise

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, *words):
        words = [_encode(w) for w in words]
        self.sock.sendall(b"*%d\r\n" % len(words) + b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in words))
        return self._reply()

    def _line(self):
        line = self.reader.readline()
        if not line.endswith(b"\r\n"):
            raise ConnectionError("the server closed the connection")
        return line[:-2]

    def _reply(self):
        line = self._line()
        kind, body = line[:1], line[1:]
        if kind == b"+":
            return body
        if kind == b"-":
            text = body.decode(errors="replace")
            if self.where.password:
                text = text.replace(self.where.password, "***")
            raise RedisError(text)
        if kind == b":":
            return int(body)
        if kind == b"$":
            if int(body) < 0:
                return None
            data = self.reader.read(int(body) + 2)
            if len(data) != int(body) + 2:
                raise ConnectionError("the server closed the connection")
            return data[:-2]
        if kind == b"*":
            return None if int(body) < 0 else [self._reply() for _ in range(int(body))]
        raise ConnectionError(f"not a reply of a Redis server: {line[:40]!r}")


def text(reply):
    """A reply as redis-cli prints it to a pipe: a word, a number or a bulk
    string as text, nothing for none, the items of a list one a line."""
    if reply is None:
        return ""
    if isinstance(reply, list):
        return "\n".join(text(r) for r in reply)
    if isinstance(reply, bytes):
        return reply.decode(errors="replace")
    return str(reply)


def run(url, *words):
    """Runs one command on a connection of its own, returning the reply as `text`."""
    with Client(url) as c:
        return text(c.command(*words))
