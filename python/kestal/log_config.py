"""Logging set-up: Python's logging, with the engine's records forwarded into it.

kestal.app.Queue forwards the engine's records by itself from its making on
(what the open of its store logs included); what is shown is then up to the
program's own logging configuration. The
records go to loggers named after their source ("kestal_core::scheduler",
"_kestal::py_queue::worker", ...); the package's own go to "kestal"."""

import logging
import traceback


def forward_engine_records():
    """Sends the engine's log records to Python's logging from now on. Called
    when a Queue is made (before it opens its store) and when a worker starts,
    never at the package's import."""
    from kestal import _kestal

    _kestal._init_brane_logging()


def configure(level=logging.INFO, fmt="%(asctime)s %(levelname)s %(name)s: %(message)s"):
    """Configures the root logger once and activates the engine's bridge."""
    if not logging.getLogger().handlers:
        logging.basicConfig(level=level, format=fmt)
    forward_engine_records()


# The characters a log line writes escaped, as repr writes them: the C0
# controls and DEL, the C1 controls U+0080 to U+009F, and LINE SEPARATOR and
# PARAGRAPH SEPARATOR, where log viewers and str.splitlines break a line (the
# engine's log lines write the same ones; see
# core/include/kestal/common/log_text.hpp).
_ESCAPES = {c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0))}
_ESCAPES.update({0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x2028: "\\u2028", 0x2029: "\\u2029"})


def escaped(text):
    """`text` (a task or queue name, a worker id...) as a log line shows it:
    its control characters written escaped, so that a caller's text can
    neither start a forged record nor drive the terminal that shows it."""
    return str(text).translate(_ESCAPES)


def escaped_exception(exc):
    """`exc`'s traceback as a log line shows it, on one line: its messages are
    often the text of a job (its arguments, a task's error), so none of its
    line breaks or escape sequences reaches the log raw."""
    return escaped("".join(traceback.format_exception(exc)).rstrip("\n"))
