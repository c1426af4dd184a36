"""How long one batch enqueue holds a Redis server. A batch runs on the server
as one transaction, and other clients wait while it runs: here a second
process sends PING after PING on a connection of its own and times each
answer while batches of N jobs (10,000 and 100,000 unless told) are
enqueued (with --unique, each job with a unique key of its own, new in every
batch); its longest wait during a batch is about the time the server gave
to that batch's transaction. The server's
own count of that time (INFO commandstats: EXEC's time, which holds the calls
it ran, or the script calls' time for a batch sent without a transaction) is
printed per job.

    KESTAL_STAGE=build/stage python3 bench/redis_batch_hold.py [--n 10000 100000] [--rounds 3] [--unique]
        [--redis-url URL]

Redis uses KESTAL_TEST_REDIS_URL (or --redis-url) and a database of its own,
leased as the tests lease theirs (never database 9), flushed before and
after. A password in the URL is sent with AUTH.
"""
import argparse
import multiprocessing
import os
import re
import socket
import statistics
import sys
import time
from pathlib import Path
from urllib.parse import unquote, urlparse

sys.path.insert(0, str(Path(__file__).resolve().parent))
from enqueue import PAYLOAD, TASK, K, redis_cli, redis_database  # noqa: E402


def connect(url):
    u = urlparse(url)
    sock = socket.create_connection((u.hostname or "127.0.0.1", u.port or 6379), timeout=60)
    if u.password:
        words = [unquote(u.username), unquote(u.password)] if u.username else [unquote(u.password)]
        sock.sendall(b"*%d\r\n$4\r\nAUTH\r\n" % (len(words) + 1) +
                     b"".join(b"$%d\r\n%s\r\n" % (len(w.encode()), w.encode()) for w in words))
        assert sock.recv(64).startswith(b"+OK"), "AUTH refused"
    return sock


def ping_until(url, stop, each):
    """PING after PING on a connection of its own until `stop` is set, calling
    each(sent at, seconds waited) for every answer."""
    sock = connect(url)
    while not stop.is_set():
        t0 = time.perf_counter()
        sock.sendall(b"PING\r\n")
        got = b""
        while not got.endswith(b"\r\n"):
            got += sock.recv(64)
        each(t0, time.perf_counter() - t0)


def pinger(url, stop, out):
    """PING after PING until `stop` is set; puts (sent at, seconds waited) of each."""
    waits = []
    ping_until(url, stop, lambda t0, waited: waits.append((t0, waited)))
    out.put(waits)


def server_usec(url):
    """Microseconds the server has spent in transactions and in script calls:
    (EXEC, EVALSHA and EVAL) from INFO commandstats."""
    spent = {}
    for line in redis_cli(url, "INFO", "commandstats").splitlines():
        m = re.match(r"cmdstat_(exec|evalsha|eval):calls=\d+,usec=(\d+),", line)
        if m:
            spent[m.group(1)] = int(m.group(2))
    return spent


def batch_usec(before, after):
    """The server's time for what ran between two readings: EXEC's time when a
    transaction ran (it holds its calls' time), else the script calls'."""
    delta = {k: after.get(k, 0) - before.get(k, 0) for k in ("exec", "evalsha", "eval")}
    return delta["exec"] if delta["exec"] else delta["evalsha"] + delta["eval"]


def measure(redis_url, n, rounds, unique):
    """Prints the PING waits and the server's time of `rounds` batches of `n`
    jobs, enqueued into a database of their own; with `unique`, each job with
    a unique key of its own."""
    with redis_database(redis_url) as url:
        q = K.PyQueue(backend="redis", db_url=url)
        names, payloads = [TASK] * n, [PAYLOAD] * n
        q.enqueue_batch(names[:100], payloads[:100])  # the pool and the script cache warmed
        stop, out = multiprocessing.Event(), multiprocessing.Queue()
        ping = multiprocessing.Process(target=pinger, args=(url, stop, out))
        ping.start()
        time.sleep(0.5)
        spans, spent = [], []
        for _ in range(rounds):
            keys = {"unique_keys": [f"{len(spans)}:{i}" for i in range(n)]} if unique else {}
            before = server_usec(url)
            t0 = time.perf_counter()
            q.enqueue_batch(names, payloads, **keys)
            spans.append((t0, time.perf_counter()))
            spent.append(batch_usec(before, server_usec(url)))
            time.sleep(0.2)
        stop.set()
        waits = out.get(timeout=60)
        ping.join(60)
    idle = [w for t, w in waits if not any(a <= t <= b for a, b in spans)]
    print(f"PING while idle: {len(idle)} answers, median {statistics.median(idle) * 1e3:.3f} ms, "
          f"longest {max(idle) * 1e3:.3f} ms")
    longest = []
    for i, (a, b) in enumerate(spans):
        during = [w for t, w in waits if a <= t <= b]
        longest.append(max(during, default=0))
        print(f"batch {i + 1} of {n} jobs: {(b - a) * 1e3:7.1f} ms in the call; "
              f"longest PING wait {longest[-1] * 1e3:6.1f} ms over {len(during)} answers; "
              f"server {spent[i] / 1e3:7.1f} ms, {spent[i] / n:5.2f} us a job")
    print(f"{n} {'unique ' if unique else ''}jobs a batch, median of {rounds}: longest PING wait "
          f"{statistics.median(longest) * 1e3:.1f} ms, server time {statistics.median(spent) / n:.2f} us a job",
          flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, nargs="+", default=[10000, 100000], help="jobs per batch, one size or several")
    ap.add_argument("--rounds", type=int, default=3, help="batches of each size")
    ap.add_argument("--unique", action="store_true", help="each job with a unique key of its own")
    ap.add_argument("--redis-url", default=os.environ.get("KESTAL_TEST_REDIS_URL"))
    args = ap.parse_args()
    if not args.redis_url:
        raise SystemExit("no KESTAL_TEST_REDIS_URL or --redis-url")
    for n in args.n:
        measure(args.redis_url, n, args.rounds, args.unique)


if __name__ == "__main__":
    main()
