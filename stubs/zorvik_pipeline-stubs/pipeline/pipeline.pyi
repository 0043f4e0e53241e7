from collections.abc import Mapping
from typing import Any, overload
from langgraph.graph import StateGraph
from pydantic import BaseModel
from zorvik_datastore import BaseCache
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep, _StepList

INDENTATION: str


class Pipeline:
    """A pipeline of steps, built into a LangGraph state graph and run asynchronously.

    Attributes:
        steps (list[BasePipelineStep]): The steps, in run order.
        recursion_limit (int): The graph's recursion limit for each run.
        name (str | None): The pipeline's name.

    Example:
        pipeline = Pipeline([retrieve_step, generate_step])
        final_state = await pipeline.invoke({"user_query": "What is RAG?"})
    """
    steps: list[BasePipelineStep]
    recursion_limit: int
    name: str | None
    def __init__(self, steps: _StepList[BasePipelineStep] | None, state_type: type[Any] = ..., recursion_limit: int = 30, name: str | None = None, cache_store: BaseCache | None = None, cache_config: dict[str, Any] | None = None) -> None:
        """Initialize the pipeline.

        Args:
            steps (list[BasePipelineStep] | None): The steps; the list itself is kept.
            state_type (type): A TypedDict class or a pydantic BaseModel subclass. Defaults to
                RAGState.
            recursion_limit (int): The graph's recursion limit. Defaults to 30.
            name (str | None): The pipeline's name. Defaults to None.
            cache_store (BaseCache | None): A cache store whose wrapper replaces `invoke`.
            cache_config (dict[str, Any] | None): The cache options; copied, never changed.
        """
    @property
    def state_type(self) -> type[Any]:
        """The pipeline's state type; setting a different one rebuilds a built graph."""
    @state_type.setter
    def state_type(self, value: type[Any]) -> None: ...
    @staticmethod
    def _validate_state_type(state_type: Any) -> Any: ...
    @property
    def graph(self) -> StateGraph[Any]:
        """The pipeline's StateGraph, built on first use."""
    def _generate_graph_mermaid(self, graph: Any, visited: Any = None, max_depth: Any = 10, is_root: Any = True) -> Any:
        """Mermaid text of a drawable graph: its nodes (nested graphs as blocks), then its edges."""
    def _get_base_diagram(self) -> Any:
        """Mermaid text of the pipeline's compiled graph."""
    def _get_step_diagrams(self) -> Any:
        """The Mermaid lines the steps draw themselves."""
    def get_mermaid_diagram(self) -> str:
        """The pipeline as Mermaid flowchart text.

        Returns:
            str: The diagram.
        """
    def build_graph(self) -> Any:
        """Build the state graph from the current steps and compile it."""
    async def invoke(self, initial_state: Mapping[str, Any] | BaseModel, config: Mapping[str, Any] | None = None) -> dict[str, Any]:
        """Run the pipeline.

        Args:
            initial_state (dict[str, Any] | BaseModel): The initial state.
            config (dict[str, Any] | None): The run configuration, handed to the steps as
                "configurable". "debug_state" set to True adds the graph's debug events under
                "__state_logs__".

        Returns:
            dict[str, Any]: The final state.
        """
    @overload
    def __or__(self, other: BasePipelineStep | Pipeline) -> Pipeline:  # type: ignore[overload-overlap]
        """Chain with `|`: this pipeline's steps followed by `other`'s steps or by the step `other`.

        Returns:
            Pipeline | None: None when `other` is neither a pipeline nor a step.

        Raises:
            ValueError: When two pipelines have different state types.
        """
    @overload
    def __or__(self, other: object) -> None: ...
    def __lshift__(self, other: BasePipelineStep | Pipeline) -> Pipeline:
        """Include with `<<`: a step is appended; a pipeline is nested as one subgraph step."""
    def __rshift__(self, other: BasePipelineStep | Pipeline) -> Pipeline:
        """Include with `>>`: `other` first, then this pipeline nested after it."""
