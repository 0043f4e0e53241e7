from abc import ABC, abstractmethod
from typing import Any


class BaseStepErrorHandler(ABC):
    """Abstract base class for error handling strategies."""
    def __init__(self, log_level: int = 40) -> None:
        """Initialize the error handler.

        Args:
            log_level (int): The logging level for errors. Defaults to logging.ERROR.
        """
    def _log_error(self, error: Any, context: Any) -> Any:
        """Log the error with its context."""
    def handle(self, error: Any, state: Any, config: Any, context: Any) -> dict[str, Any] | None:
        """Handle an error that occurred while a step executed.

        Logs the error, then applies the strategy. LangGraph's control flow (a GraphBubbleUp, such as
        the GraphInterrupt of `interrupt()`), the refusal of concurrent pauses (ConcurrentPausesError)
        and an exit (a BaseException that is no Exception, other than a cancellation) are no errors:
        they are raised again as they are, unlogged.

        Returns:
            dict[str, Any] | None: The state update to apply, if any.
        """
    @abstractmethod
    def _handle(self, error: Any, state: Any, config: Any, context: Any) -> Any:
        """Apply the strategy; implemented by each handler."""
