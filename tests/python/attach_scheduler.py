"""A scheduler that accepts executor attachments, for the tests only: it
listens on a Unix socket in the folder it is given or on TCP loopback, answers
the hello (or closes the connection when the token is wrong), and lets the
test send frames and read what the executor sends back.

Frames are one JSON header line, then the payload bytes the header announces.
"""

import json
import os
import queue
import socket
import threading
import time

import cloudpickle

from own_servers import socket_path

PAYLOAD_KEYS = {"success": "result_len", "task_log": "extra_len", "step_commit": "payload_len"}


class AttachScheduler:
    def __init__(self, tmp_path, kind="unix", token=None, capabilities=("steps", "side_channel")):
        self.token = token
        self.capabilities = list(capabilities)
        self.hello = None
        self.frames = queue.Queue()
        self._conn = None
        self._write = threading.Lock()
        self._folder = None
        if kind == "unix":
            path, self._folder = socket_path(tmp_path, "sched.sock")
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(path)
            self.address = "unix:" + path
        else:
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.bind(("127.0.0.1", 0))
            self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._listener.listen(4)
        self._accepted = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    # ---- the connection ------------------------------------------------------

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        self._conn = conn
        reader = conn.makefile("rb")
        header, _ = self._read(reader)
        self.hello = header
        if self.token is not None and header.get("token") != self.token:
            conn.close()  # how a scheduler turns a hello down
            self._accepted.set()
            return
        self.send({"type": "hello_ack", "scheduler_id": "test-scheduler", "protocol_version": 1,
                   "capabilities": self.capabilities})
        self._accepted.set()
        while True:
            try:
                header, payload = self._read(reader)
            except (OSError, ValueError):
                break
            if header is None:
                break
            self.frames.put((header, payload))
        self.frames.put((None, b""))

    @staticmethod
    def _read(reader):
        line = reader.readline()
        if not line:
            return None, b""
        header = json.loads(line)
        size = header.get(PAYLOAD_KEYS.get(header["type"], ""), 0) or 0
        return header, reader.read(size) if size else b""

    def send(self, header, payload=b""):
        data = json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload
        with self._write:
            self._conn.sendall(data)

    def close(self):
        """The scheduler goes away."""
        if self._conn is not None:
            try:
                self._conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._conn.close()
        self._listener.close()
        if self._folder is not None:
            os.close(self._folder)
            self._folder = None

    # ---- conveniences ------------------------------------------------------------

    def send_job(self, job_id, task, *args, lease=None, **kwargs):
        payload = cloudpickle.dumps((args, kwargs))
        header = {"type": "job", "id": job_id, "task_name": task, "payload_len": len(payload),
                  "retry_count": 0, "max_retries": 3, "queue": "default", "timeout_ms": 60000,
                  "disabled_middleware": []}
        if lease is not None:
            header["lease"] = lease
        self.send(header, payload)

    def next(self, kind=None, timeout=30):
        """The next frame (of `kind`, skipping others), or fails the test."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no {kind or 'frame'} within {timeout}s"
            header, payload = self.frames.get(timeout=left)
            if header is None:
                raise AssertionError(f"the executor closed the connection before a {kind or 'frame'}")
            if kind is None or header["type"] == kind:
                return header, payload

    def wait_closed(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            header, _ = self.frames.get(timeout=deadline - time.monotonic())
            if header is None:
                return True
        return False
