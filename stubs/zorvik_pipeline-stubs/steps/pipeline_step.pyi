from abc import ABC, abstractmethod
from collections.abc import Callable, Iterator
from typing import Any, Protocol, TypeVar, overload
from langgraph.types import Command, RetryPolicy
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline.pipeline import Pipeline
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext

LANGGRAPH_CONFIG_PREFIX: str


_StepT_co = TypeVar("_StepT_co", bound=BasePipelineStep, covariant=True)

class _StepList(Protocol[_StepT_co]):
    """A list of steps of any one kind: what a parameter that takes a list of steps accepts."""

    def __iter__(self) -> Iterator[_StepT_co]: ...
    def __len__(self) -> int: ...
    def sort(self, *, key: Callable[[_StepT_co], Any], reverse: bool = ...) -> None: ...

class BasePipelineStep(ABC):
    """The abstract base class of every pipeline step.

    A step is one unit of work of a pipeline. It enters the state graph as one or more nodes,
    does its work in `execute`, and hands any failure to its error handler.

    Attributes:
        name (str): The step's identifier and the name of its graph node.
        error_handler (BaseStepErrorHandler): The strategy applied when the step fails.
        retry_policy (RetryPolicy | None): The graph retry policy of the step's node.
    """
    name: str
    error_handler: BaseStepErrorHandler
    retry_policy: RetryPolicy | None
    def __init__(self, name: str, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name, also its graph node name.
            retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only
                when the error handler raises (the default one does): a handler that turns the
                failure into a result, such as keep, empty or fallback, leaves nothing to retry. Defaults to None.
            error_handler (BaseStepErrorHandler | None): Error handling strategy. Defaults to a
                new RaiseStepErrorHandler.
        """
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> list[str]:
        """Add the step to the graph as one node linked from the previous endpoints.

        Returns:
            list[str]: The step's exit points.
        """
    @abstractmethod
    async def execute(self, state: Any, config: Any) -> dict[str, Any] | Command[Any] | list[Command[Any]] | None:
        """Execute the step.

        Returns:
            dict[str, Any] | None: The state update, if any.
        """
    async def _execute_with_error_handling(self, state: Any, config: Any) -> Any:
        """Execute the step and hand any failure to the error handler."""
    def _handle_execution_error(self, exception: Any, state: Any, config: Any) -> Any:
        """Hand a failure to the step's error handler."""
    def _get_error_context(self, exception: Any, state: Any) -> ErrorContext:
        """Describe a failure of the step.

        Returns:
            ErrorContext: The failure record.
        """
    async def execute_direct(self, state: Any, config: Any) -> Any:
        """Execute the step outside the graph, with its error handling."""
    def get_mermaid_diagram(self) -> str:
        """Mermaid diagram of the step.

        Returns:
            str: The empty text for a single-node step.
        """
    @overload
    def __or__(self, other: BasePipelineStep | Pipeline) -> Pipeline:  # type: ignore[overload-overlap]
        """Chain with `|`: a pipeline of this step followed by `other` (a step or a pipeline's steps).

        Returns:
            Pipeline | None: None when `other` is neither a step nor a pipeline.
        """
    @overload
    def __or__(self, other: object) -> None: ...
    def __lshift__(self, other: BasePipelineStep | Pipeline) -> Pipeline:
        """Include with `<<`: this step followed by `other`; a pipeline is nested as one step."""
    def __rshift__(self, other: BasePipelineStep | Pipeline) -> Pipeline:
        """Include with `>>`: `other` first, then this step; after a pipeline, this step is nested."""
