from collections.abc import Callable
from typing import Any
from langchain_core.runnables import RunnableConfig
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext


class FallbackStepErrorHandler(BaseStepErrorHandler):
    """Strategy that executes a fallback callable on error.

    A failure it handles becomes a result, so it never reaches the retry policy of the step's
    node: a retry configuration given with this handler is not applied.
    """
    def __init__(self, fallback: Callable[[BaseException, Any, RunnableConfig, ErrorContext], dict[str, Any] | None]) -> None:
        """Initialize the handler.

        Args:
            fallback (Callable[[BaseException, Any, RunnableConfig, ErrorContext], dict[str, Any] | None]):
                Called as `fallback(error, state, config, context)` with the failure, the state the
                step was given (a dict, or the model of a pipeline whose state type is a pydantic
                model), the run configuration and the failure record. What it returns is the
                step's state update; None changes nothing. A cancelled step reaches it too, with
                the `asyncio.CancelledError`, and the cancellation still ends the run.
        """
    def _handle(self, error: Any, state: Any, config: Any, context: Any) -> Any: ...
