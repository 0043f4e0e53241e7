from typing import Any
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler


class RaiseStepErrorHandler(BaseStepErrorHandler):
    """Strategy that raises exceptions with enhanced context."""
    def __init__(self) -> None: ...
    def _handle(self, error: Any, state: Any, config: Any, context: Any) -> Any: ...
