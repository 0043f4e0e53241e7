from collections.abc import Callable
from typing import Any
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.utils.error_handling import ErrorContext
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin


class MapReduceStep(BasePipelineStep, HasInputsMixin):
    """A pipeline step that maps a function or component over its inputs and reduces the results.

    Every list or tuple input is split into items, one per position (all of them must have the
    same length); every other input is repeated in each item. The map function runs on all items
    concurrently, and the reduce function turns the list of results, in item order, into the value
    stored under the output key. When an item fails, the others are cancelled and awaited before
    the failure leaves the step.

    The items share the step's graph node. A map function may call LangGraph's interrupt(): the
    node pauses once the other items have ended, and resumed, runs every item again, as a node
    does. Two or more items that pause in the same run are refused with a ConcurrentPausesError
    naming the step and the items, since LangGraph could hand an answer to the wrong item: ask
    about every item in one interrupt(), or send each item to a node of its own with LangGraph's
    Send.

    Attributes:
        map_func (Component | Callable[[dict[str, Any]], Any]): Applied to each item.
        reduce_func (Callable[[list[Any]], Any]): Combines the map results.
        output_state (str): The state key that receives the reduced result.
    """
    map_func: Component | Callable[[dict[str, Any]], Any]
    reduce_func: Callable[[list[Any]], Any]
    output_state: str
    def __init__(self, name: str, input_state_map: dict[str, str], output_state: str, map_func: Component | Callable[[dict[str, Any]], Any], reduce_func: Callable[[list[Any]], Any] = ..., runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name.
            input_state_map (dict[str, str]): Input name to state key.
            output_state (str): The state key that receives the reduced result.
            map_func (Component | Callable[[dict[str, Any]], Any]): Applied to each item: a
                component runs with the item as keyword inputs, a callable receives the item.
            reduce_func (Callable[[list[Any]], Any]): Combines the map results. Defaults to
                returning them unchanged.
            runtime_config_map (dict[str, str] | None): Input name to configuration key.
            fixed_args (dict[str, Any] | None): Input name to fixed value.
            retry_config (RetryConfig | None): Retry configuration of the node.

        Raises:
            TypeError: When `map_func` is neither a Component nor callable, `reduce_func` is not
                callable, or `output_state` is unhashable.
        """
    def _get_error_context(self, exception: Any, state: Any) -> ErrorContext:
        """Describe a failure of the step, with the map and reduce function types."""
    async def execute(self, state: Any, config: Any) -> dict[str, Any]:
        """Map over the items concurrently, then reduce.

        Returns:
            dict[str, Any]: The reduced result under the output key.

        Raises:
            ValueError: When the list inputs differ in length.
            ConcurrentPausesError: When two or more items pause in the same run.
        """
    async def _apply_map(self, input_item: Any) -> Any:
        """Apply the map function to one item."""
    def _prepare_mapped_inputs_for_each_item(self, state: Any, config: Any) -> list[dict[str, Any]]:
        """Split the prepared inputs into items.

        Returns:
            list[dict[str, Any]]: One mapping per item.
        """
