"""The error text stored with a failed attempt."""

import traceback


def encode_from_parts(exc_type, exc, tb):
    """The formatted traceback of the exception, as one text."""
    return "".join(traceback.format_exception(exc_type, exc, tb))
