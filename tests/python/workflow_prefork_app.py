"""The workflow tasks as prefork children load them
(`workflow_prefork_app:app`): the children only run tasks, so this queue has
no storage and no tracker; the tracker lives in the worker process."""

from kestal.app import Queue
from worker_support import NoStorage
from workflow_flows import register_tasks


app = Queue(native=NoStorage())
register_tasks(app)
