from typing import Any
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep


class TerminatorStep(BasePipelineStep):
    """A step that ends a pipeline or a branch.

    It does no work; its node leads to the graph's end, and it offers no exit points, so
    nothing placed after it is linked to it.
    """
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> list[str]:
        """Add the step's node, linked from the previous endpoints and on to END (inside an expanded
        parallel step's branch, on to where that branch ends).

        Returns:
            list[str]: An empty list: the step has no exit points.
        """
    async def execute(self, state: Any, config: Any) -> None:
        """Do nothing.

        Returns:
            None
        """
