from collections.abc import Sequence
from typing import Any
from langgraph.types import Command
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep, _StepList
from zorvik_pipeline.utils.error_handling import ErrorContext
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin


class ParallelStep(BasePipelineStep, HasInputsMixin):
    """A pipeline step that runs several branches concurrently.

    A branch is one step or a list of steps run in order. Squashed (the default), the step is one
    graph node that runs every branch on one deep copy of its inputs and merges their updates in
    branch order. Expanded, the branch steps become graph nodes of their own, side by side, and
    meet in a join node named after the step with "_merger" appended (a branch left by several
    nodes, such as the arms of a conditional step, first meets in a node named after the step
    with "_branch<i>_done" appended).

    Attributes:
        branches (Sequence[BasePipelineStep | list[BasePipelineStep]]): The branches.
        squash (bool): Whether the branches run inside one node.
    """
    branches: Sequence[BasePipelineStep | list[BasePipelineStep]]
    squash: bool
    def __init__(self, name: str, branches: Sequence[BasePipelineStep | _StepList[BasePipelineStep]], input_states: list[str] | None = None, squash: bool = True, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name.
            branches (Sequence[BasePipelineStep | list[BasePipelineStep]]): The branches; the
                sequence itself is kept.
            input_states (list[str] | None): The state keys the branches receive. Defaults to None:
                the whole state.
            squash (bool): Run the branches inside one node. Defaults to True.
            runtime_config_map (dict[str, str] | None): Input name to configuration key.
            fixed_args (dict[str, Any] | None): Input name to fixed value.
            retry_config (RetryConfig | None): Retry configuration of the node.

        Raises:
            TypeError: When `branches` is no sequence, a branch is neither a step nor a list of
                steps, or `input_states` is one text or holds an unhashable key.
        """
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> list[str]:
        """Add the step to the graph, squashed or expanded.

        Returns:
            list[str]: The step's exit points.
        """
    async def execute(self, state: Any, config: Any) -> dict[str, Any] | list[Command[Any]] | None:
        """Run every branch concurrently and merge their updates in branch order.

        A later branch's value of a key replaces an earlier one's. Run by the step's graph node, a
        key with a reducer in the graph's state type keeps every branch's write as a write of its
        own, in branch order, for the graph to reduce. When a branch fails, the others are cancelled
        and awaited before the failure leaves the step.

        Returns:
            dict[str, Any] | list[Command] | None: The merged update; a list of
            Command(update=...) applied in order when a key with a reducer was written more than
            once; None when no branch changed anything.

        Raises:
            ValidationError: When the step's mapped inputs are missing.
            ConcurrentPausesError: When two or more branches pause in the same run.
        """
    def _get_error_context(self, exception: Any, state: Any) -> ErrorContext:
        """Describe a failure of the step, with the branch count and mode."""
    def _add_to_graph_squashed(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any:
        """Add the step as one node that runs every branch."""
    def _add_to_graph_expanded(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any:
        """Add every branch step as a node, the branches meeting in the join node."""
    def _process_sequential_branch(self, graph: Any, branch: Any, retry_policy: Any = None) -> list[str]:
        """Chain the steps of a list branch.

        Returns:
            list[str]: The exit points of the branch's last step.
        """
    def _get_branch_entry_points(self) -> Any:
        """The node names through which the branches are entered, in branch order."""
    def _get_base_diagram(self) -> Any:
        """Mermaid block of the step and its branches."""
    def _get_step_diagrams(self) -> Any:
        """The Mermaid lines the branch steps draw."""
    def get_mermaid_diagram(self) -> str:
        """Mermaid text of the step.

        Returns:
            str: The diagram.
        """
