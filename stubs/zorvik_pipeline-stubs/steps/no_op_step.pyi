from typing import Any
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep


class NoOpStep(BasePipelineStep):
    """A pipeline step that does nothing: the state passes unchanged."""
    async def execute(self, state: Any, config: Any) -> None:
        """Do nothing.

        Returns:
            None
        """
