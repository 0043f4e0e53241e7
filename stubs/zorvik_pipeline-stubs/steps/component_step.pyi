from typing import Any
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin


class ComponentStep(BasePipelineStep, HasInputsMixin):
    """A pipeline step that runs a component.

    The component's keyword inputs come from the state, the run configuration and fixed values;
    its result is stored under the output keys.

    Attributes:
        component (Component): The component the step runs.
        output_state (list[str] | None): The state keys that receive the result; None stores
            nothing.
    """
    component: Component
    output_state: list[str] | None
    def __init__(self, name: str, component: Component, input_state_map: dict[str, str] | None, output_state: str | list[str] | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name.
            component (Component): The component to run.
            input_state_map (dict[str, str] | None): Component argument to state key.
            output_state (str | list[str] | None): The state keys that receive the result.
            runtime_config_map (dict[str, str] | None): Component argument to configuration key.
            fixed_args (dict[str, Any] | None): Component argument to fixed value.
            retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only
                when the error handler raises (the default one does): a handler that turns the
                failure into a result, such as keep, empty or fallback, leaves nothing to retry.
            error_handler (BaseStepErrorHandler | None): Error handling strategy.

        Raises:
            TypeError: When `component` is not a Component or an output key is unhashable.
        """
    def _validate_input(self, state: Any, config: Any) -> Any:
        """Check that mapped inputs exist and every required component argument is supplied."""
    def _prepare_inputs(self, state: Any, config: Any) -> Any:
        """The component's keyword inputs, with the run's event emitter when there is one."""
    def _get_required_arguments(self) -> Any:
        """The names of the component's required arguments."""
    def _get_error_context(self, exception: Any, state: Any) -> ErrorContext:
        """Describe a failure of the step, with the component type and input keys."""
    async def execute(self, state: Any, config: Any) -> dict[str, Any] | None:
        """Run the component and turn its result into a state update."""
