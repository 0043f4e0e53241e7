from typing import Any
from pydantic import BaseModel


class ErrorContext(BaseModel):
    """The context of an error raised while a pipeline step executes.

    Attributes:
        exception (BaseException): The exception that was raised.
        step_name (str): The name of the step that failed.
        step_type (str): The type of the step that failed.
        state (Any): The pipeline state at the time of the failure, kept as given.
        operation (str): The operation under way. Defaults to "execution".
        additional_context (str | None): Further detail. Defaults to None.
    """
    exception: BaseException
    step_name: str
    step_type: str
    state: Any = ...
    operation: str = ...
    additional_context: str | None = ...
    def __str__(self) -> str:
        """Return the text form of the error context."""

class ValidationError(Exception):
    """Raised when the inputs of a step fail validation.

    Attributes:
        message (str): The error message.
    """
    message: str
    def __init__(self, message: Any) -> None: ...

class ConcurrentPausesError(RuntimeError):
    """Raised when two or more runs of one graph node that run concurrently pause in the same run.

    The branches of a squashed parallel step and the items of a map-reduce step share their
    node; LangGraph hands resume values to one node's interrupts in the order they are raised,
    which concurrent runs do not keep from one run to the next, so an answer could reach the
    wrong run. The message names the step, the runs that paused, and how to get one pause per
    run. Like LangGraph's own control flow, it passes every error handler and retry unchanged:
    no handler turns it into a result.
    """
