from collections.abc import Callable
from typing import Any
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin


class StateOperatorStep(BasePipelineStep, HasInputsMixin):
    """A pipeline step that runs a callable over selected state keys.

    The operation receives one mapping (the listed state values under their own keys, then
    configuration values and fixed values) and its result is stored under the output keys. A
    plain callable runs on a worker thread; a coroutine function is awaited on the loop.

    Attributes:
        output_state (list[str]): The state keys that receive the result.
        operation (Callable[[dict[str, Any]], Any]): The callable the step runs.
    """
    output_state: list[str]
    operation: Callable[[dict[str, Any]], Any]
    def _get_error_context(self, exception: Any, state: Any) -> ErrorContext:
        """Describe a failure of the step, with the operation type and input keys."""
    def __init__(self, name: str, input_states: list[str], output_state: str | list[str], operation: Callable[[dict[str, Any]], Any], runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name.
            input_states (list[str]): The state keys handed to the operation.
            output_state (str | list[str]): The state keys that receive the result.
            operation (Callable[[dict[str, Any]], Any]): The callable to run.
            runtime_config_map (dict[str, str] | None): Input name to configuration key.
            fixed_args (dict[str, Any] | None): Input name to fixed value.
            retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only
                when the error handler raises (the default one does): a handler that turns the
                failure into a result, such as keep, empty or fallback, leaves nothing to retry.
            error_handler (BaseStepErrorHandler | None): Error handling strategy.

        Raises:
            TypeError: When `input_states` is one text or holds an unhashable key, an output key
                is unhashable, or `operation` is not callable.
        """
    async def execute(self, state: Any, config: Any) -> dict[str, Any] | None:
        """Run the operation and turn its result into a state update."""
