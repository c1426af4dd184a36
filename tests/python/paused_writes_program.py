"""A program that makes many write calls at once, each in a process of its
own, for test_interrupted_waits.py: it reads one line of JSON from its
standard input, the rows of write_calls.py to call and the context of each,
and forks one child per row. Each child opens the queue and writes once, so
that its connection is made and the store knows it (see
waiting_call_program.py), and says so. Once every child has, the program
writes "ready" and waits for a line on its standard input; then each child
makes its call (the second part of a Prepared one, whose first it made
before it said so) and, 0.3 s into it, sends SIGINT to itself (Python's own
handler: KeyboardInterrupt). Each child's end is written as one line of
JSON: the row, "raised" (the exception's name, or none when the call
returned), its notes, and "after", the seconds from the signal to the end of
the call. A child that has not ended CALLS seconds after the start is
killed, and its line says "went on". Then the program writes "done" and
ends. Should a child not be ready within START seconds, or fail, every
child is killed and the program writes why and ends.

    python3 paused_writes_program.py BACKEND WHERE START CALLS

WHERE is as waiting_call_program.py reads it."""

import json
import os
import select
import signal
import sys
import threading
import time

from waiting_call_program import open_queue

SIGNAL_AFTER = 0.3


def child(backend, where, name, context, ready_w, go_r, out_w):
    import write_calls

    q = open_queue(backend, where)
    q.enqueue("warm.task", b"", queue="warm")
    call = write_calls.row(name)[1]
    if isinstance(call, write_calls.Prepared):
        prepared = call.prepare(q, context)
        call = lambda q, context: write_calls.row(name)[1].call(prepared)  # noqa: E731
    os.write(ready_w, b"r")
    if not os.read(go_r, 1):
        return  # the program ended first
    signalled = []

    def interrupt():
        signalled.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(SIGNAL_AFTER, interrupt)
    said = {"row": name, "raised": None, "notes": []}
    try:
        timer.start()
        call(q, context)
    except BaseException as e:
        said["raised"] = type(e).__name__
        said["notes"] = [str(note)[:600] for note in getattr(e, "__notes__", ())]
        if not isinstance(e, KeyboardInterrupt):
            said["text"] = str(e)[:600]
    ended = time.monotonic()
    timer.cancel()
    said["after"] = ended - signalled[0] if signalled else None
    os.write(out_w, (json.dumps(said) + "\n").encode())


def main():
    backend, where, start, bound = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    rows = json.loads(sys.stdin.readline())
    signal.signal(signal.SIGINT, signal.default_int_handler)
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    children = {}
    for name, context in rows.items():
        pid = os.fork()
        if pid == 0:
            # The program's ends only: a child sees the end of `go` when the
            # program ends before it says go.
            for fd in (ready_r, go_w, out_r):
                os.close(fd)
            status = 0
            try:
                child(backend, where, name, context, ready_w, go_r, out_w)
            except BaseException as e:
                os.write(out_w, (json.dumps({"row": name, "failed": repr(e)[:600]}) + "\n").encode())
                status = 1
            os._exit(status)
        children[pid] = name
    deadline = time.monotonic() + start
    ready = 0
    while ready < len(children) and time.monotonic() < deadline:
        readable = select.select([ready_r, out_r], [], [], max(0.0, deadline - time.monotonic()))[0]
        if out_r in readable:
            break  # a child failed
        if ready_r in readable:
            ready += len(os.read(ready_r, len(children)))
    if ready < len(children):
        for pid in children:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        failed = os.read(out_r, 65536).decode() if select.select([out_r], [], [], 0)[0] else ""
        print(f"only {ready} of {len(children)} ready: {failed}", flush=True)
        return
    print("ready", flush=True)
    sys.stdin.readline()
    os.write(go_w, b"g" * len(children))
    deadline = time.monotonic() + bound
    said, pending = [], b""
    while len(said) < len(children) and time.monotonic() < deadline:
        if select.select([out_r], [], [], max(0.0, deadline - time.monotonic()))[0]:
            pending += os.read(out_r, 65536)
            *lines, pending = pending.split(b"\n")
            said += [json.loads(line) for line in lines]
    ended = {s["row"] for s in said}
    for pid, name in children.items():
        if name not in ended:
            os.kill(pid, signal.SIGKILL)
            said.append({"row": name, "went on": bound})
        os.waitpid(pid, 0)
    for s in said:
        print(json.dumps(s), flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    main()
