"""Logging set-up: Python's logging, with the engine's records forwarded into it."""

import logging


def configure(level=logging.INFO, fmt="%(asctime)s %(levelname)s %(name)s: %(message)s"):
    """Configures the root logger once and activates the engine's bridge."""
    from kestal import _kestal

    if not logging.getLogger().handlers:
        logging.basicConfig(level=level, format=fmt)
    _kestal._init_brane_logging()
