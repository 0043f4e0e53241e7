from typing import Any
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline.pipeline import Pipeline
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.utils.error_handling import ErrorContext
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin


class SubgraphStep(BasePipelineStep, HasInputsMixin):
    """A pipeline step that runs a whole pipeline (the child) as one step.

    The child's initial state is built from the parent state (through the input map, or all of it),
    the run configuration's "configurable" values (through the runtime map, or all of them) and the
    fixed arguments; the child's final state goes back to the parent through the output map (or all
    of it). A failure names the child step that failed. The child's graph runs inside the parent
    node's run, as a graph invoked in a node does: an interrupt in it pauses the parent run, and
    resuming finds the child where it paused.

    Attributes:
        subgraph (Pipeline): The child pipeline, held by reference.
        output_state_map (dict[str, str] | None): Parent state key to child state key.
    """
    subgraph: Pipeline
    output_state_map: dict[str, str] | None
    def __init__(self, name: str, subgraph: Pipeline, input_state_map: dict[str, str] | None = None, output_state_map: dict[str, str] | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name.
            subgraph (Pipeline): The pipeline to run as this step.
            input_state_map (dict[str, str] | None): Child state key to parent state key.
            output_state_map (dict[str, str] | None): Parent state key to child state key.
            runtime_config_map (dict[str, str] | None): Child state key to configuration key.
            fixed_args (dict[str, Any] | None): Child state key to fixed value.
            retry_config (RetryConfig | None): Retry configuration of the node.
        """
    async def execute(self, state: Any, config: Any) -> dict[str, Any] | None:
        """Run the child pipeline and map its final state back into a state update."""
    def _get_error_context(self, exception: Any, state: Any) -> ErrorContext:
        """Describe a failure of the step, naming the child step that failed."""
    def _find_failed_step_in_error_message(self, error_message: Any) -> Any:
        """The first direct child step whose failure text the message holds, or None."""
    def _find_failed_step_in_cause(self, exception: Any) -> Any:
        """The failed child step named in the text of the error's direct cause, or None."""
    def _find_failed_step_in_traceback(self, exception: Any) -> Any:
        """The failed child step named in the error's formatted report, or None."""
    def _find_failed_step(self, exception: Any) -> Any:
        """The failed child step: from the error's text, then its cause, then its report."""
    def _get_base_diagram(self) -> Any:
        """The child's steps as a Mermaid block, chained in list order."""
    def _get_step_diagrams(self) -> Any:
        """The Mermaid lines of the child steps' diagrams."""
    def get_mermaid_diagram(self) -> str:
        """Mermaid diagram of the step.

        Returns:
            str: The child's block, then its steps' diagrams.
        """
    def _get_safe_state_inputs(self, state: Any) -> Any:
        """The child's state values from the parent state: mapped ones, or a copy of all of it."""
    def _get_runtime_inputs(self, config: Any) -> Any:
        """The child's state values from the configuration: mapped ones, or all of "configurable"."""
    def _get_state_outputs(self, state: Any) -> Any:
        """The parent's state update from the child's final state."""
