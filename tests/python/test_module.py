import importlib

import kestal._kestal as k


def test_module_constants():
    assert k.WORKER_PROTOCOL_VERSION == 1
    assert (k.CAP_STEPS, k.CAP_LEASE) == ("steps", "lease")


def test_module_reload_runs_exec_step_again():
    # Multi-phase initialisation: a fresh module object gets its own constants.
    again = importlib.reload(k)
    assert again.WORKER_PROTOCOL_VERSION == 1
