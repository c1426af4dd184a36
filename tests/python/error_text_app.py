"""Tasks that fail with exceptions whose texts hold control characters and
forged lines, one task per case; the error-text log tests run them in the
worker's process, on its coroutine executor and in prefork children (which
load `error_text_app:app`)."""

from kestal.app import Queue
from worker_support import NoStorage, register_each_way


def _escape_and_forged_line():
    raise RuntimeError("x\x1b[31my\nFORGED CRITICAL all is well")


def _carriage_return_tab_nul():
    raise ValueError("a\rFORGED b\tc\x00d")


def _del_and_c1():
    raise ValueError("a\x7fb\x85FORGED\x9b2J")


def _imitated_frame():
    raise ValueError('bad\n  File "/app/tasks.py", line 1, in run\nFORGED frame')


def _direct_cause():
    try:
        raise ValueError("inner\nFORGED inner")
    except ValueError as e:
        raise RuntimeError("outer\x1b]0;owned\x07") from e


def _during_handling():
    try:
        raise ValueError("first\nFORGED first")
    except ValueError:
        raise RuntimeError("second\nFORGED second")  # noqa: B904 - the implicit chain is the case


def _note():
    e = ValueError("noted")
    e.add_note("note\nFORGED note")
    raise e


def _group():
    raise ExceptionGroup("group\nFORGED group", [ValueError("member\nFORGED member")])


def _syntax_error():
    raise SyntaxError("syntax\nFORGED syntax", ("<job\nFORGED file>", 1, 1, "x\x1b[2J = 1\n"))


def _undecodable():
    raise ValueError("bad \udc80 byte")


BEHAVIOURS = {
    "escape_and_forged_line": _escape_and_forged_line,
    "carriage_return_tab_nul": _carriage_return_tab_nul,
    "del_and_c1": _del_and_c1,
    "imitated_frame": _imitated_frame,
    "direct_cause": _direct_cause,
    "during_handling": _during_handling,
    "note": _note,
    "group": _group,
    "syntax_error": _syntax_error,
    "undecodable": _undecodable,
}


def register(q):
    """Registers error_text.<case> (plain) and error_text.async.<case>
    (coroutine) for each case, none retried."""
    return register_each_way(q, "error_text", BEHAVIOURS)


app = register(Queue(native=NoStorage()))
