from collections.abc import Sequence
from typing import Any
from langchain_core.runnables import RunnableConfig
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep


async def execute_sequential_steps(steps: Sequence[BasePipelineStep], state: dict[str, Any], config: RunnableConfig) -> dict[str, Any] | None:
    """Run steps one after another, each seeing the updates of those before it.

    Each step runs through its execute_direct, with its own error handling, on a shallow
    copy of the state; the caller's state is never changed. In a pipeline run, a key
    with a reducer in the pipeline's state type gathers every step's value: each step
    sees the state's value reduced with the earlier steps' values, and the returned
    update holds the steps' values folded through the reducer.

    Args:
        steps (Sequence[BasePipelineStep]): The steps, in order.
        state (dict[str, Any]): The state the first step sees.
        config (RunnableConfig): The run configuration, handed to every step.

    Returns:
        dict[str, Any] | None: The merged updates, or None when no step changed anything.
    """
