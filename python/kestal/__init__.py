"""Kestal: a task queue whose engine is native."""
