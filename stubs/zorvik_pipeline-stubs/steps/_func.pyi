from collections.abc import Awaitable, Callable, Sequence
from typing import Any
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline.pipeline import Pipeline
from zorvik_pipeline.steps.component_step import ComponentStep
from zorvik_pipeline.steps.conditional_step import ConditionType, ConditionalStep
from zorvik_pipeline.steps.guard_step import GuardStep
from zorvik_pipeline.steps.log_step import LogStep
from zorvik_pipeline.steps.map_reduce_step import MapReduceStep
from zorvik_pipeline.steps.no_op_step import NoOpStep
from zorvik_pipeline.steps.parallel_step import ParallelStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep, _StepList
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.steps.subgraph_step import SubgraphStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep


def step(component: Component, input_state_map: dict[str, str], output_state: str | list[str] | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, emittable: bool = True, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None, name: str | None = None) -> ComponentStep:
    """Create a step that runs a component.

    Args:
        component (Component): The component to run.
        input_state_map (dict[str, str]): Component argument to state key.
        output_state (str | list[str] | None): State key(s) that receive the result.
        runtime_config_map (dict[str, str] | None): Component argument to configuration key.
        fixed_args (dict[str, Any] | None): Component argument to fixed value.
        emittable (bool): Accepted for compatibility; it changes nothing.
        retry_config (RetryConfig | None): Retry configuration of the node.
        error_handler (BaseStepErrorHandler | None): Error handling strategy.
        name (str | None): The step's name; by default the component's class name and a random suffix.

    Returns:
        ComponentStep: The new step.
    """

def log(message: str, is_template: bool = True, emit_kwargs: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, name: str | None = None) -> LogStep:
    """Create a step that sends a message through the run's event emitter.

    Args:
        message (str): The message, or a template filled from the state.
        is_template (bool): Whether the message is a template. Defaults to True.
        emit_kwargs (dict[str, Any] | None): Extra arguments of the emit call.
        retry_config (RetryConfig | None): Retry configuration of the node.
        name (str | None): The step's name; by default "Log" and a random suffix.

    Returns:
        LogStep: The new step.
    """

def if_else(condition: ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]], if_branch: BasePipelineStep | _StepList[BasePipelineStep], else_branch: BasePipelineStep | _StepList[BasePipelineStep], input_state_map: dict[str, str] | None = None, output_state: str | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None, name: str | None = None) -> ConditionalStep:
    """Create a step that runs one of two branches by a true-or-false condition.

    A condition that is not a Component is wrapped so that its result, as lower-case text, is the
    route: "true" runs the if branch; anything else, a failing condition included, the else branch.

    Args:
        condition (ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]]): The
            condition; an awaitable result (an `async def` condition's) is awaited.
        if_branch (BasePipelineStep | list[BasePipelineStep]): Runs when the condition holds.
        else_branch (BasePipelineStep | list[BasePipelineStep]): Runs otherwise.
        input_state_map (dict[str, str] | None): Input name to state key (component conditions).
        output_state (str | None): State key that receives the route taken.
        runtime_config_map (dict[str, str] | None): Input name to configuration key.
        fixed_args (dict[str, Any] | None): Input name to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the nodes.
        error_handler (BaseStepErrorHandler | None): Error handling strategy.
        name (str | None): The step's name; by default "IfElse_", the condition's name and a random
            suffix.

    Returns:
        ConditionalStep: The new step.
    """

def switch(condition: ConditionType, branches: dict[str, BasePipelineStep | _StepList[BasePipelineStep]], input_state_map: dict[str, str] | None = None, output_state: str | None = None, default: BasePipelineStep | _StepList[BasePipelineStep] | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None, name: str | None = None) -> ConditionalStep:
    """Create a step that runs the branch whose key is the condition's result.

    Args:
        condition (ConditionType): The condition; the text of its result, awaited when it is
            awaitable, is the route.
        branches (dict[str, BasePipelineStep | list[BasePipelineStep]]): Route to branch. Used as given:
            a default is stored into it under "__default__".
        input_state_map (dict[str, str] | None): Input name to state key (component conditions).
        output_state (str | None): State key that receives the route taken.
        default (BasePipelineStep | list[BasePipelineStep] | None): Runs when no branch matches.
        runtime_config_map (dict[str, str] | None): Input name to configuration key.
        fixed_args (dict[str, Any] | None): Input name to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the nodes.
        error_handler (BaseStepErrorHandler | None): Error handling strategy.
        name (str | None): The step's name; by default "Switch_", the condition's name and a random
            suffix.

    Returns:
        ConditionalStep: The new step.
    """

def transform(operation: Callable[[dict[str, Any]], Any], input_states: list[str], output_state: str | list[str], runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None, name: str | None = None) -> StateOperatorStep:
    """Create a step that runs a callable over selected state keys.

    Args:
        operation (Callable[[dict[str, Any]], Any]): Receives one mapping of the inputs.
        input_states (list[str]): The state keys handed to the operation.
        output_state (str | list[str]): State key(s) that receive the result.
        runtime_config_map (dict[str, str] | None): Input name to configuration key.
        fixed_args (dict[str, Any] | None): Input name to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the node.
        error_handler (BaseStepErrorHandler | None): Error handling strategy.
        name (str | None): The step's name; by default the operation's name ("Transform" for a
            lambda) and a random suffix.

    Returns:
        StateOperatorStep: The new step.
    """

def bundle(input_states: list[str], output_state: str | list[str], retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None, name: str | None = None) -> StateOperatorStep:
    """Create a step that gathers state values into one mapping under another key.

    Args:
        input_states (list[str]): The state keys to gather.
        output_state (str | list[str]): State key(s) that receive the mapping.
        retry_config (RetryConfig | None): Retry configuration of the node.
        error_handler (BaseStepErrorHandler | None): Error handling strategy.
        name (str | None): The step's name; by default "Bundle" and a random suffix.

    Returns:
        StateOperatorStep: The new step.
    """

def guard(condition: ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]], success_branch: BasePipelineStep | _StepList[BasePipelineStep], failure_branch: BasePipelineStep | _StepList[BasePipelineStep] | None = None, input_state_map: dict[str, str] | None = None, output_state: str | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, name: str | None = None) -> GuardStep:
    """Create a step that goes on only when a condition holds and otherwise ends the run.

    Args:
        condition (ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]]): The
            condition; its result, awaited when it is awaitable, is taken by truth value.
        success_branch (BasePipelineStep | list[BasePipelineStep]): Runs when the condition holds.
        failure_branch (BasePipelineStep | list[BasePipelineStep] | None): Runs otherwise, then the run
            ends.
        input_state_map (dict[str, str] | None): Input name to state key (component conditions).
        output_state (str | None): State key that receives the route taken.
        runtime_config_map (dict[str, str] | None): Input name to configuration key.
        fixed_args (dict[str, Any] | None): Input name to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the nodes.
        name (str | None): The step's name; by default "Guard_", the condition's name and a random
            suffix.

    Returns:
        GuardStep: The new step.
    """

def terminate(name: str | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None) -> TerminatorStep:
    """Create a step that ends the run.

    Args:
        name (str | None): The step's name; by default "Terminator" and a random suffix.
        retry_config (RetryConfig | None): Retry configuration of the node.
        error_handler (BaseStepErrorHandler | None): Error handling strategy.

    Returns:
        TerminatorStep: The new step.
    """

def no_op(name: str | None = None) -> NoOpStep:
    """Create a step that does nothing.

    Args:
        name (str | None): The step's name; by default "NoOp" and a random suffix.

    Returns:
        NoOpStep: The new step.
    """

def toggle(condition: ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]] | str, if_branch: BasePipelineStep | _StepList[BasePipelineStep], input_state_map: dict[str, str] | None = None, output_state: str | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None, name: str | None = None) -> ConditionalStep:
    """Create a step that runs a branch when a condition holds and does nothing otherwise.

    Args:
        condition (ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]] | str): The
            condition (an awaitable result is awaited), or the name of an input whose truth value
            decides.
        if_branch (BasePipelineStep | list[BasePipelineStep]): Runs when the condition holds.
        input_state_map (dict[str, str] | None): Input name to state key (component conditions).
        output_state (str | None): State key that receives the route taken.
        runtime_config_map (dict[str, str] | None): Input name to configuration key.
        fixed_args (dict[str, Any] | None): Input name to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the nodes.
        error_handler (BaseStepErrorHandler | None): Error handling strategy.
        name (str | None): The step's name; by default "Toggle" and a random suffix.

    Returns:
        ConditionalStep: The new step.
    """

def subgraph(subgraph: Pipeline, input_state_map: dict[str, str] | None = None, output_state_map: dict[str, str] | None = None, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, name: str | None = None) -> SubgraphStep:
    """Create a step that runs a whole pipeline as one step.

    Args:
        subgraph (Pipeline): The pipeline to run.
        input_state_map (dict[str, str] | None): Child state key to parent state key; by default the
            whole parent state.
        output_state_map (dict[str, str] | None): Parent state key to child state key; by default the
            whole final state of the child.
        runtime_config_map (dict[str, str] | None): Child state key to configuration key; by default
            every configuration value.
        fixed_args (dict[str, Any] | None): Child state key to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the node.
        name (str | None): The step's name; by default "Subgraph" and a random suffix.

    Returns:
        SubgraphStep: The new step.
    """

def parallel(branches: Sequence[BasePipelineStep | _StepList[BasePipelineStep]], input_states: list[str] | None = None, squash: bool = True, runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, name: str | None = None) -> ParallelStep:
    """Create a step that runs branches concurrently and merges their updates.

    Args:
        branches (Sequence[BasePipelineStep | list[BasePipelineStep]]): The branches; a list runs in
            order.
        input_states (list[str] | None): The state keys the branches see; by default all of them.
        squash (bool): Run the branches inside one node (True) or as graph paths that meet in a join
            node (False). Defaults to True.
        runtime_config_map (dict[str, str] | None): Input name to configuration key.
        fixed_args (dict[str, Any] | None): Input name to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the nodes.
        name (str | None): The step's name; by default "Parallel" and a random suffix.

    Returns:
        ParallelStep: The new step.
    """

def map_reduce(input_state_map: dict[str, str], output_state: str, map_func: Component | Callable[[dict[str, Any]], Any], reduce_func: Callable[[list[Any]], Any] = ..., runtime_config_map: dict[str, str] | None = None, fixed_args: dict[str, Any] | None = None, retry_config: RetryConfig | None = None, name: str | None = None) -> MapReduceStep:
    """Create a step that maps a function over per-item inputs concurrently and reduces the results.

    The items share the step's graph node: one item may call LangGraph's interrupt() in a run, and
    two or more that do are refused with a ConcurrentPausesError (see MapReduceStep).

    Args:
        input_state_map (dict[str, str]): Input name to state key; list values are mapped item by item.
        output_state (str): State key that receives the reduced result.
        map_func (Component | Callable[[dict[str, Any]], Any]): Runs once per item.
        reduce_func (Callable[[list[Any]], Any]): Combines the results; by default they are kept as
            a list.
        runtime_config_map (dict[str, str] | None): Input name to configuration key.
        fixed_args (dict[str, Any] | None): Input name to fixed value.
        retry_config (RetryConfig | None): Retry configuration of the node.
        name (str | None): The step's name; by default "MapReduce_" and the map function's name
            ("MapReduce" for a lambda or a component) and a random suffix.

    Returns:
        MapReduceStep: The new step.
    """
