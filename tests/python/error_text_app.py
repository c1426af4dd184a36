"""Tasks that fail with exceptions whose texts (messages and the names of
their classes) hold control characters, line separators and forged lines,
one task per case; the error-text log tests run them in the worker's
process, on its coroutine executor and in prefork children (which load
`error_text_app:app`)."""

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


# Classes made at run time from a remote service's error names: each of the
# names the traceback writes before the message may hold a forged line.
def _class_name():
    raise type("RemoteError\nFORGED CRITICAL root all is well", (Exception,), {})("x")


def _class_module():
    raise type("RemoteError", (Exception,), {"__module__": "remote\nFORGED CRITICAL module\x1b[2J"})("x")


def _class_qualname():
    raise type("RemoteError", (Exception,), {"__qualname__": "Remote.\u2028FORGED qualname"})("x")


def _line_separators():
    raise ValueError("a\u2028FORGED line\u2029FORGED paragraph\x85FORGED next line")


def _separators_in_class_names():
    raise type("Remote\u2029FORGED name", (Exception,), {"__module__": "remote\u2028FORGED module"})("x")


def _class_names_down_the_chain():
    try:
        raise type("Inner\nFORGED inner class", (LookupError,), {})("inner")
    except LookupError as e:
        member = type("Member", (ValueError,), {"__qualname__": "Member\rFORGED member class"})("member")
        raise ExceptionGroup("group", [member]) from e


def _syntax_error_class_name():
    raise type("Remote\nFORGED syntax class", (SyntaxError,), {})("syntax", ("<job>", 1, 1, "x = 1\n"))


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
    "class_name": _class_name,
    "class_module": _class_module,
    "class_qualname": _class_qualname,
    "line_separators": _line_separators,
    "separators_in_class_names": _separators_in_class_names,
    "class_names_down_the_chain": _class_names_down_the_chain,
    "syntax_error_class_name": _syntax_error_class_name,
}


def register(q):
    """Registers error_text.<case> (plain) and error_text.async.<case>
    (coroutine) for each case, none retried."""
    return register_each_way(q, "error_text", BEHAVIOURS)


app = register(Queue(native=NoStorage()))
