"""Bad input that a store, the worker or the package would otherwise change,
leak or misroute without a word: each section names what it guards."""

import os
import socket
import threading

import pytest

import kestal._kestal as k
from kestal.app import Queue


# ---- SQLite paths, attach ports and the package's folder for a path ----------
#
# A path whose pooled connections would each get a database of their own is
# refused at open, before any connection; a port outside 1-65535 is refused by
# the address parser, before any connection; the package makes a folder only
# for a plain path.

_INSTEAD = "give the path of a database file instead (one in a temporary folder serves a queue that need not last)"


@pytest.mark.parametrize("path,opens", [
    (":memory:", "an in-memory database"),
    ("", "a temporary database"),
    ("file::memory:", "an in-memory database"),
    ("file:x?mode=memory", "an in-memory database"),
    ("file::memory:?cache=shared", "a shared in-memory database"),
    ("file:x?mode=memory&cache=shared", "a shared in-memory database"),
    ("file:x?cache=shared&mode=memory", "a shared in-memory database"),
    ("file:x?mode=memory&cache=private", "an in-memory database"),
    ("jobs.db", None),
    ("file:jobs.db?mode=rwc", None),
])
def test_sqlite_path_is_refused_when_connections_would_not_share_it(tmp_path, monkeypatch, path, opens):
    monkeypatch.chdir(tmp_path)
    if opens is not None:
        with pytest.raises(RuntimeError) as e:
            k.PyQueue(db_path=path)
        message = str(e.value)
        assert message.startswith(f'config error: the SQLite path "{path}" opens {opens}, '), message
        assert message.endswith(_INSTEAD), message
        assert os.listdir(tmp_path) == []
        return
    q = k.PyQueue(db_path=path)
    q.enqueue("t.x", b"", queue="q")
    # What failed on a database of each connection's own: threads reading at
    # once, each on whichever pooled connection is free.
    errors, counts = [], []

    def read():
        try:
            for _ in range(20):
                counts.append(q.stats()["pending"])
        except Exception as exc:  # noqa: BLE001 - every failure is reported below
            errors.append(exc)

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert counts == [1] * 160
    assert (tmp_path / "jobs.db").is_file()


def test_in_memory_path_through_the_package_is_refused_and_makes_no_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="opens an in-memory database"):
        Queue(db_path=":memory:")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("path,made,opens,after", [
    # A URI's folder is not the text before its last "/": nothing is made,
    # and the engine reports the missing folder.
    ("file:data/x.db?mode=ro", [], False, []),
    ("file:data/x.db", [], False, []),
    ("file:data/x.db", ["data"], True, ["data", "data/x.db"]),
    # A plain path gets its folder.
    ("data/x.db", [], True, ["data", "data/x.db"]),
    ("x.db", [], True, ["x.db"]),
])
def test_package_makes_a_folder_only_for_a_plain_path(tmp_path, monkeypatch, path, made, opens, after):
    monkeypatch.chdir(tmp_path)
    for folder in made:
        (tmp_path / folder).mkdir()
    if opens:
        Queue(db_path=path)
    else:
        with pytest.raises(RuntimeError, match="unable to open database file"):
            Queue(db_path=path)
    found = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                   if p.name == "x.db" or p.is_dir())
    assert found == after


@pytest.fixture
def listener():
    """A listening socket nothing connects to, but a misrouted attach."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.setblocking(False)
    yield s
    s.close()


_RANGE = "the port must be from 1 to 65535"
_NOT_A_PORT = "invalid port value"


@pytest.mark.parametrize("port_of,why", [
    (lambda p: "0", _RANGE),
    (lambda p: "65536", _RANGE),
    (lambda p: str(p + 65536), _RANGE),               # read modulo 65536, it would reach the listener
    (lambda p: str(p + 65536 * 1000), _RANGE),
    (lambda p: str(p + 2 ** 64), _RANGE),
    (lambda p: str(p - 65536), _NOT_A_PORT),          # negative
    (lambda p: f" {p}", _NOT_A_PORT),
    (lambda p: f"{p} 1", _NOT_A_PORT),
    (lambda p: f"++{p}", _NOT_A_PORT),
    (lambda p: "", _NOT_A_PORT),
    (lambda p: "http", _NOT_A_PORT),
])
def test_attach_port_outside_the_range_is_refused_before_any_connection(listener, port_of, why):
    port = listener.getsockname()[1]
    target = f"127.0.0.1:{port_of(port)}"
    with pytest.raises(RuntimeError) as e:
        k.Executor(target, "a:b", ["t"], 1)
    assert str(e.value) == f"'{target}' is not a valid host:port: {why}"
    with pytest.raises(BlockingIOError):
        listener.accept()


@pytest.mark.parametrize("address,target", [
    ("[::1]:65536", "[::1]:65536"),
    ("tcp://:70000", "127.0.0.1:70000"),
])
def test_attach_port_is_checked_in_every_address_form(address, target):
    with pytest.raises(RuntimeError) as e:
        k.Executor(address, "a:b", ["t"], 1)
    assert str(e.value) == f"'{target}' is not a valid host:port: {_RANGE}"
