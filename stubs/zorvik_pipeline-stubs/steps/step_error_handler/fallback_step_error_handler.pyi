from typing import Any
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler


class FallbackStepErrorHandler(BaseStepErrorHandler):
    """Strategy that executes a fallback callable on error.

    A failure it handles becomes a result, so it never reaches the retry policy of the step's
    node: a retry configuration given with this handler is not applied.
    """
    def __init__(self, fallback: Any) -> None: ...
    def _handle(self, error: Any, state: Any, config: Any, context: Any) -> Any: ...
