from abc import ABC, abstractmethod
from typing import Any
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext


class BaseCompositeStep(BasePipelineStep, ABC):
    """The abstract base of a step that owns child steps.

    The step enters the graph as a node of its own, the entry node, and its children follow it.
    Subclasses say which children there are, how they are wired and how the step's own
    structure is drawn; this class puts the graph wiring, the Mermaid diagram and the failure
    description together from those answers.
    """
    def __init__(self, name: str, retry_config: RetryConfig | None = None, error_handler: BaseStepErrorHandler | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name, also the name of its entry node.
            retry_config (RetryConfig | None): Retry configuration of the node. Defaults to None.
            error_handler (BaseStepErrorHandler | None): Error handling strategy. Defaults to None.
        """
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> list[str]:
        """Add the entry node, linked from the previous endpoints, then the children.

        A retry policy passed down wins over the step's own; it applies to the entry node and is
        passed on to the children.

        Returns:
            list[str]: The exit points from which the next step is linked.
        """
    def get_mermaid_diagram(self) -> str:
        """Mermaid diagram of the step: its own structure, then its children's diagrams.

        Returns:
            str: The diagram text.
        """
    def _add_entry_node_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any:
        """Add the step's own node and the edges into it."""
    def _get_child_diagrams(self) -> Any:
        """The children's diagram lines, one text; empty when no child draws anything."""
    def _get_error_context(self, exception: Any, state: Any) -> ErrorContext:
        """Describe a failure of the step, naming its children and the child that failed.

        Returns:
            ErrorContext: The failure record.
        """
    def _identify_failed_child_step(self, exception: Any, child_steps: Any) -> Any:
        """The name of the first child whose name occurs in the error's text, or None."""
    @abstractmethod
    def _get_child_steps(self) -> list[BasePipelineStep]:
        """Every child step, in a stable order.

        Returns:
            list[BasePipelineStep]: The children.
        """
    @abstractmethod
    def _get_base_diagram(self) -> Any:
        """Mermaid text of the step's own structure, without the children's inner diagrams."""
    @abstractmethod
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> list[str]:
        """Add the children after the entry node.

        Returns:
            list[str]: The exit points.
        """
