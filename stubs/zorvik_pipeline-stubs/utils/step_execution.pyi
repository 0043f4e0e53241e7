from collections.abc import Sequence
from typing import Any
from langchain_core.runnables import RunnableConfig
from langgraph.types import Command
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep


async def execute_sequential_steps(steps: Sequence[BasePipelineStep], state: dict[str, Any], config: RunnableConfig) -> dict[str, Any] | list[Command[Any]] | None:
    """Run steps one after another, each seeing the updates of those before it.

    Each step runs through its execute_direct, with its own error handling, on a shallow
    copy of the state; the caller's state is never changed. The run stops after a step
    that ends its path, as it would in the graph: a terminator step, a conditional step
    whose route enters no arm (none, or one without steps) or whose arm ends, a parallel
    step whose every branch ends its path. A key without a reducer
    takes the later step's value. Run by a graph node, a key with a reducer in the
    graph's state type is seen by each step as the graph would hold it after the
    earlier steps' writes, and every step's write is returned as a write of its own,
    for the graph to reduce.

    Args:
        steps (Sequence[BasePipelineStep]): The steps, in order.
        state (dict[str, Any]): The state the first step sees.
        config (RunnableConfig): The run configuration, handed to every step.

    Returns:
        dict[str, Any] | list[Command] | None: The merged updates; a list of
        Command(update=...) applied in order when a key with a reducer was written more
        than once; None when no step changed anything.
    """
