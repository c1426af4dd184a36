"""What refusing a broken metadata text costs, by how deep its break lies.
Each text holds about 20 MB and is broken only at its end (a literal cut
short, `tru`); the same contents stand either at the top of the object or
inside containers nested 125 levels deep. Two shapes: one long string, and
many small values (numbers, short strings, flags, small objects). For each,
the median of --runs refusals by `kestal.app`'s metadata check and by the
engine's reader alone (`_metadata_text`), and deep / flat; for comparison,
the reader alone over the same text whole (well formed).

    KESTAL_STAGE=build/stage python3 bench/metadata_refusal.py [--mb 20] [--runs 5]
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[1] / "build" / "stage"))

from kestal import _kestal  # noqa: E402
from kestal import app as kestal_app  # noqa: E402

LEVELS = 125  # containers around the contents, the metadata object the first


def contents(shape, size):
    """About `size` bytes of JSON values separated by commas."""
    if shape == "string":
        return '"' + "metadata " * (size // 9) + '"'
    item = '{"id":12345,"name":"caf\u00e9","ok":true,"tags":["a","b"],"score":-0.25e3,"none":null}'
    return ",".join([item] * (size // (len(item) + 1)))


def texts(shape, size):
    """(flat, deep) broken texts and (flat, deep) whole ones."""
    body = contents(shape, size)
    flat = '{"k":[' + body + ",{}],\"z\":"
    deep = '{"k":' + "[" * (LEVELS - 1) + body + ","
    closing = "]" * (LEVELS - 1) + "}"
    return (flat + "tru", deep + "tru"), (flat + "true}", deep + "true" + closing)


def median_seconds(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def refusal(check, text):
    def run():
        try:
            check(text)
        except ValueError:
            return
        raise AssertionError("a broken text was taken")
    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=float, default=20, help="size of each text in MB")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    size = int(args.mb * 1_000_000)

    print(f"texts of about {args.mb:g} MB broken at the end; nested {LEVELS} levels (deep) or 2 (flat); "
          f"median of {args.runs}")
    for shape in ("string", "small values"):
        (flat, deep), (flat_whole, deep_whole) = texts(shape, size)
        for name, check in (("kestal.app", kestal_app._metadata), ("reader", _kestal._metadata_text)):
            f = median_seconds(refusal(check, flat), args.runs)
            d = median_seconds(refusal(check, deep), args.runs)
            print(f"  {shape:12}  refused by {name:10}  flat {f * 1000:8.1f} ms   deep {d * 1000:8.1f} ms   "
                  f"deep/flat {d / f:5.2f}")
        f = median_seconds(lambda: _kestal._metadata_text(flat_whole), args.runs)
        d = median_seconds(lambda: _kestal._metadata_text(deep_whole), args.runs)
        print(f"  {shape:12}  well formed, reader     flat {f * 1000:8.1f} ms   deep {d * 1000:8.1f} ms")


if __name__ == "__main__":
    main()
