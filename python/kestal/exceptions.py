"""Exceptions a task may raise to tell the worker what happened."""


class TaskCancelledError(Exception):
    """Raised inside a task to end the attempt as cancelled."""
