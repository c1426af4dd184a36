"""The events a running worker raises for jobs."""

import enum


class EventType(enum.Enum):
    JOB_RETRYING = "job.retrying"
    JOB_DEAD = "job.dead"
    JOB_CANCELLED = "job.cancelled"
