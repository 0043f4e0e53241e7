from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any, TypeAlias
from langgraph.types import Command
from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.composite_step import BaseCompositeStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep, _StepList
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

DEFAULT_BRANCH: str
ConditionType: TypeAlias = Component | Callable[[dict[str, Any]], str | Awaitable[str]]


@dataclass
class ConditionInputs:
    """The inputs prepared for one evaluation of a step's conditions.

    Attributes:
        merged (dict[str, Any]): The state, then the configuration's "configurable" entries, then
            the fixed arguments; handed to a callable condition.
        mapped (dict[str, Any]): The step's mapped inputs without "event_emitter"; a component
            condition's keyword inputs.
        event_emitter (EventEmitter | None): The run's event emitter, handed to a component
            condition.
    """
    merged: dict[str, Any]
    mapped: dict[str, Any]
    event_emitter: EventEmitter | None

class ConditionalStep(BaseCompositeStep, HasInputsMixin):
    """A step that continues the run with the branch its conditions select.

    Its node evaluates the conditions on the state, the run configuration and fixed arguments
    (or, without conditions, takes its mapped input values as the results), turns the results
    into a route key with the aggregator and sends the run to the first node of that key's
    branch. A route that is no branch key, or a failed evaluation, takes the default branch
    (key "__default__"); with no branch to enter, the run ends there.

    Attributes:
        branches (dict[str, BasePipelineStep | list[BasePipelineStep]]): Route key to branch.
        condition (list[ConditionType] | None): The conditions, evaluated in order.
        output_state (str | None): The state key that receives the chosen route key.
        condition_aggregator (Callable[[list[Any]], str]): Turns the results into a route key.
    """
    branches: dict[str, BasePipelineStep | list[BasePipelineStep]]
    condition: list[ConditionType] | None
    output_state: str | None
    condition_aggregator: Callable[[list[Any]], str]
    def __init__(self, name: str, branches: dict[str, BasePipelineStep | _StepList[BasePipelineStep]], condition: ConditionType | list[ConditionType] | None = None, input_state_map: dict[str, str] | None = None, output_state: str | None = None, condition_aggregator: Callable[[list[Any]], str] = ..., runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name, also the name of its graph node.
            branches (dict[str, BasePipelineStep | list[BasePipelineStep]]): Route key to branch;
                the key "__default__" names the fallback branch.
            condition (ConditionType | list[ConditionType] | None): The condition or conditions.
                Defaults to None: the mapped input values are the results.
            input_state_map (dict[str, str] | None): Input name to state key.
            output_state (str | None): The state key that receives the chosen route key.
            condition_aggregator (Callable[[list[Any]], str]): Turns the results into a route key.
                Defaults to joining their texts with ";".
            runtime_config_map (dict[str, str] | None): Input name to configuration key.
            fixed_args (dict[str, Any] | None): Input name to fixed value.
            retry_config (RetryConfig | None): Retry configuration of the node.
            error_handler (BaseStepErrorHandler | None): Error handling strategy.

        Raises:
            TypeError: When `branches` is no mapping, a branch is neither a step, a list of
                steps nor None, a condition is neither a Component nor callable, `output_state`
                is unhashable, or the aggregator is not callable.
        """
    @staticmethod
    def _initialize_condition(condition: Any) -> list[ConditionType] | None:
        """Normalise the condition argument: None stays None, a list is kept as it is and
        anything else becomes a list of one.

        Returns:
            list[ConditionType] | None: The conditions.

        Raises:
            TypeError: When a condition is neither a Component nor callable.
        """
    async def execute(self, state: Any, config: Any) -> Command:
        """Select the route and return the command that sends the run there.

        Returns:
            Command: The next node (or END) and, with `output_state`, the route key.
        """
    async def execute_direct(self, state: Any, config: Any) -> dict[str, Any] | list[Command[Any]] | None:
        """Select the route and run the chosen branch outside the graph.

        It writes what the step's graph node writes: with `output_state`, the route key taken,
        which the branch sees. A route into no arm (none, or one without steps) runs nothing.

        Returns:
            dict[str, Any] | list[Command] | None: The route key's update, then the branch's
            state update, if any; a list of Command(update=...) from a branch that writes a key with a
            reducer more than once.
        """
    async def select_path(self, state: Any, config: Any) -> str:
        """Evaluate the conditions and return the route key.

        A route that is no branch key, or any error while evaluating, gives "__default__"
        with a warning.

        Returns:
            str: The route key.
        """
    @staticmethod
    async def _execute_condition(cond: Any, inputs: Any) -> Any:
        """Run one condition: a component through `run`, a callable with the merged inputs."""
    def _get_child_steps(self) -> list[BasePipelineStep]:
        """Every branch step, in branch order; a step in two branches is listed twice."""
    def _add_entry_node_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any:
        """Add the condition node, which reaches its branches by its command."""
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> list[str]:
        """Add every branch's steps; nothing links the condition node to them.

        Returns:
            list[str]: The exit points of the branches.
        """
    def _add_branch_to_graph(self, branch: Any, graph: Any, retry_policy: Any) -> list[str]:
        """Add one branch's steps in order, stopping after the step that ends its path.

        Returns:
            list[str]: The branch's exit points.
        """
    def _get_active_endpoints(self, branch_endpoints: Any) -> Any:
        """The exit points of all branches as laid out, in branch order."""
    def _get_step_by_name(self, name: Any) -> Any:
        """The first branch step with that name, or None."""
    def _get_state_inputs(self, state: Any) -> Any:
        """The mapped state inputs, or a copy of the whole state when nothing is mapped."""
    def _prepare_input_data(self, state: Any, config: Any) -> ConditionInputs:
        """Prepare the inputs of one evaluation.

        Returns:
            ConditionInputs: The inputs.
        """
    def _get_branch_entry_point(self, branch: Any) -> Any:
        """The name of a branch's first step, or None when it has none."""
    def _get_base_diagram(self) -> Any:
        """Mermaid text of the condition node and its branches."""
