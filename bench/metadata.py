"""What a job's metadata costs an enqueue: `Queue.enqueue` of a kestal.app
Queue on SQLite without metadata, with a metadata object of about 1.5 KB given
as JSON text, and the same object given as a dict. Each enqueue's own time is
taken; the kinds take turns in rounds, so that the file's growth and the
machine's load weigh on each alike. Prints the median time of one enqueue of
each kind and its ratio to the one without metadata; then, for comparison,
the engine's own enqueue (`PyQueue.enqueue`) of the same text, which stores
it unchecked, and the time of kestal.app's metadata check alone for each kind.

    KESTAL_STAGE=build/stage python3 bench/metadata.py [--n 2000] [--rounds 10]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage"))

from kestal import app as kestal_app  # noqa: E402


def metadata_object():
    """About 1.5 KB of JSON as an application would attach it: ids, names
    with accents, nested records, a list of numbers and flags."""
    return {
        "request_id": "0b7e4c1e-7f3a-4d7e-9c61-5d2f0a8e9b31",
        "tenant": {"id": 48213, "name": "Société Générale des Eaux", "plan": "enterprise", "region": "eu-west-3"},
        "user": {"id": 99120, "email": "ana.lópez@example.com", "roles": ["admin", "billing", "support"],
                 "locale": "es-ES", "verified": True},
        "source": {"service": "checkout", "version": "4.12.7", "host": "web-07.internal", "pid": 31337},
        "order": {"id": 7719203, "currency": "EUR", "total": 1249.95, "discount": 0.15, "gift": False,
                  "items": [{"sku": f"SKU-{i:05d}", "qty": i % 3 + 1, "price": 19.99 + i} for i in range(15)]},
        "trace": {"span": "a1b2c3d4e5f60718", "parent": None, "sampled": True, "baggage": {"ab": "variant-b"}},
        "scores": [0.91, 0.87, 0.42, 0.33, 0.78, 0.65, 0.12, 0.99, 0.5, 0.25],
        "notes": "Deliver after 18:00; ring twice — the bell is broken.",
    }


def one_enqueue(fn, n):
    """Median nanoseconds of one call of fn over n calls."""
    clock = time.perf_counter_ns
    times = []
    for _ in range(n):
        t0 = clock()
        fn()
        times.append(clock() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=2000, help="enqueues of each kind per round")
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()

    as_dict = metadata_object()
    as_text = json.dumps(as_dict, ensure_ascii=False)
    size = len(as_text.encode())
    with tempfile.TemporaryDirectory() as d:
        q = kestal_app.Queue(db_path=os.path.join(d, "bench.db"))
        task = q.task(name="bench.noop")(lambda: None)
        payload = kestal_app._dumps((), None)
        kinds = {
            "none": lambda: q.enqueue(task),
            "text": lambda: q.enqueue(task, metadata=as_text),
            "dict": lambda: q.enqueue(task, metadata=as_dict),
            "stored": lambda: q.native.enqueue(task.task_name, payload, metadata=as_text),
        }
        checks = {"text": lambda: kestal_app._metadata(as_text), "dict": lambda: kestal_app._metadata(as_dict)}
        for fn in kinds.values():  # warm the connection, the statement cache and the file
            one_enqueue(fn, 200)
        medians = {k: [] for k in kinds}
        for _ in range(args.rounds):
            for kind, fn in kinds.items():
                medians[kind].append(one_enqueue(fn, args.n))
        check_ns = {k: one_enqueue(fn, args.n * 2) for k, fn in checks.items()}

    base = statistics.median(medians["none"])
    print(f"metadata of {size} bytes; enqueue on SQLite, median of {args.rounds} rounds of {args.n} each")
    shown = {"none": "none", "text": "text", "dict": "dict", "stored": "text, stored by PyQueue.enqueue unchecked"}
    for kind in kinds:
        us = statistics.median(medians[kind]) / 1000
        print(f"  {us:8.1f} us per enqueue   {statistics.median(medians[kind]) / base:5.2f}x none   {shown[kind]}")
    for kind, ns in check_ns.items():
        print(f"  {ns / 1000:8.1f} us   the check of the {kind} alone")


if __name__ == "__main__":
    main()
