"""The workflow tasks as prefork children load them
(`workflow_prefork_app:app`): the children only run tasks, so this queue has
no storage and no tracker; the tracker lives in the worker process."""

from kestal.app import Queue
from workflow_flows import register_tasks


class _NoStorage:
    """The children never reach storage."""


app = Queue(native=_NoStorage())
register_tasks(app)
