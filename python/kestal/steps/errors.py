"""Exceptions of durable steps."""


class StepError(Exception):
    def __init__(self, message="", should_retry=False):
        super().__init__(message)
        self.kestal_should_retry = bool(should_retry)


class StepDivergedError(StepError):
    pass


class StepSupersededError(StepError):
    pass


class StepLimitExceededError(StepError):
    pass


class StepUnavailableError(StepError):
    pass


class StepSleepSignal(BaseException):
    """Ends an attempt that sleeps until `wake_at` (ms since the epoch)."""

    def __init__(self, wake_at):
        super().__init__(wake_at)
        self.wake_at = wake_at
