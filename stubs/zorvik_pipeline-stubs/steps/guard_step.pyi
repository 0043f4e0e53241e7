from typing import Any
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.conditional_step import ConditionType, ConditionalStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep, _StepList


class GuardStep(ConditionalStep):
    """A conditional step that lets the run go on only when every condition holds.

    When every condition holds the run goes on through the success branch; otherwise it takes
    the failure branch, which always ends in a terminator step, so the run stops there. A
    failed evaluation takes the failure branch too.
    """
    def __init__(self, name: str, condition: ConditionType | list[ConditionType], success_branch: BasePipelineStep | _StepList[BasePipelineStep], failure_branch: BasePipelineStep | _StepList[BasePipelineStep] | None = None, retry_config: RetryConfig | None = None, **kwargs: Any) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name; its terminator is named after it.
            condition (ConditionType | list[ConditionType]): The condition or conditions.
            success_branch (BasePipelineStep | list[BasePipelineStep]): Runs when every condition
                holds.
            failure_branch (BasePipelineStep | list[BasePipelineStep] | None): Runs otherwise; a
                terminator step is added at its end when it has none. Defaults to None: just
                the terminator.
            retry_config (RetryConfig | None): Retry configuration of the node.
            **kwargs (Any): Further arguments of ConditionalStep (input_state_map, output_state,
                runtime_config_map, fixed_args, error_handler).

        Raises:
            TypeError: When a branch is neither a step nor a list of steps (nor None, for the
                failure branch).
            IndexError: When the failure branch is an empty list.
        """
    @staticmethod
    def _ensure_terminator(name: Any, branch: Any) -> Any:
        """The failure branch to use: the given one, ended by a terminator step.

        None gives a new list holding a new terminator; a list that does not end in a
        terminator gains one in place; a terminator step is returned as it is; any other
        step becomes a new list of that step and a new terminator. New terminators are
        named after the guard, followed by "_terminator".

        Raises:
            IndexError: When the branch is an empty list.
        """
