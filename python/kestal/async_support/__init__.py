"""Coroutine tasks."""
