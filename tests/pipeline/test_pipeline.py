"""Tests for ``Pipeline`` construction, state types, graph building and cache wiring."""

import asyncio
import logging
import re
from typing import TypedDict

import pydantic
import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.graph.state import CompiledStateGraph

from zorvik_datastore.cache import InMemoryCache
from zorvik_pipeline.pipeline import Pipeline, RAGState
from zorvik_pipeline.pipeline.pipeline import INDENTATION
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps import ConditionalStep, NoOpStep, ParallelStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep

BUILD_ERROR = "Error building pipeline graph."
# The build error as pytest matches it: its text, then the note naming the step being added.
A_REFUSED = re.escape(f"{BUILD_ERROR}\nWhile adding the step 'a' (WiringStep) to the pipeline's graph.")
STATE_TYPE_ERROR = "State type must be a TypedDict or Pydantic BaseModel."
NO_STEPS_BUILD_WARNING = "Pipeline has no steps, skipping graph building."


class QAState(TypedDict):
    question: str
    answer: str


class QAModel(pydantic.BaseModel):
    question: str
    answer: str = ""


class WiringStep(BasePipelineStep):
    """A step that records how the pipeline wires it and can refuse to be added or leave no exits."""

    def __init__(self, name, exits=True):
        super().__init__(name)
        self.exits = exits
        self.refuse = False
        self.wired = []

    def add_to_graph(self, graph, previous_endpoints, *more):
        self.wired.append((graph, list(previous_endpoints), more))
        if self.refuse:
            raise LookupError(f"cannot add {self.name}")
        result = super().add_to_graph(graph, previous_endpoints)
        return result if self.exits else []

    async def execute(self, state, config):
        return None


def _warnings(caplog, message):
    return [r for r in caplog.records if r.name == "Pipeline" and r.getMessage() == message]


# --- construction -----------------------------------------------------------------------------


def test_fields_and_defaults(make_step):
    steps = [make_step("a")]
    pipeline = Pipeline(steps)

    assert list(vars(pipeline)) == ["steps", "_state_type", "_graph", "recursion_limit", "_app", "name", "_logger"]
    assert pipeline.steps is steps
    assert pipeline.state_type is RAGState
    assert (pipeline._graph, pipeline._app) == (None, None)
    assert pipeline.recursion_limit == 30
    assert pipeline.name is None
    assert isinstance(pipeline._logger, logging.Logger) and pipeline._logger.name == "Pipeline"
    assert INDENTATION == "    "


def test_keyword_arguments_are_stored_unchanged(make_step):
    pipeline = Pipeline(steps=[make_step("a")], state_type=QAState, recursion_limit=7, name="qa")

    assert (pipeline.state_type, pipeline.recursion_limit, pipeline.name) == (QAState, 7, "qa")


def test_derived_class_gets_logger_named_after_it():
    class RetrievalPipeline(Pipeline):
        pass

    assert RetrievalPipeline(None)._logger.name == "RetrievalPipeline"


@pytest.mark.parametrize("steps", [None, []], ids=["none", "empty-list"])
def test_missing_steps_become_a_new_list(steps):
    pipeline = Pipeline(steps)

    assert pipeline.steps == [] and type(pipeline.steps) is list
    assert pipeline.steps is not steps


def test_steps_are_required():
    with pytest.raises(TypeError):
        Pipeline()


@pytest.mark.parametrize(
    ("state_type", "expected"),
    [
        pytest.param(None, RAGState, id="none-is-rag-state"),
        pytest.param(RAGState, RAGState, id="rag-state"),
        pytest.param(QAState, QAState, id="typed-dict"),
        pytest.param(RAGStateModel, RAGStateModel, id="rag-state-model"),
        pytest.param(QAModel, QAModel, id="model"),
    ],
)
def test_accepted_state_types(state_type, expected):
    assert Pipeline(None, state_type).state_type is expected


@pytest.mark.parametrize(
    ("state_type", "error", "message"),
    [
        pytest.param(dict, ValueError, STATE_TYPE_ERROR, id="dict-class"),
        pytest.param(str, ValueError, STATE_TYPE_ERROR, id="str-class"),
        pytest.param(QAState(question="q", answer="a"), TypeError, None, id="typed-dict-instance"),
        pytest.param(QAModel(question="q"), TypeError, None, id="model-instance"),
    ],
)
def test_refused_state_types(make_step, state_type, error, message):
    with pytest.raises(error) as info:
        Pipeline(None, state_type)
    if message is not None:
        assert str(info.value) == message

    pipeline = Pipeline([make_step("a")], QAState)
    pipeline.graph  # noqa: B018 (the property builds the graph)
    built = (pipeline._graph, pipeline._app)
    with pytest.raises(error):
        pipeline.state_type = state_type
    assert pipeline.state_type is QAState
    assert (pipeline._graph, pipeline._app) == built


# --- graph building ---------------------------------------------------------------------------


def test_graph_is_built_on_first_read_and_kept(make_step):
    pipeline = Pipeline([make_step("a"), make_step("b")])
    assert (pipeline._graph, pipeline._app) == (None, None)

    graph = pipeline.graph

    assert isinstance(graph, StateGraph) and graph is pipeline._graph
    assert graph.state_schema is RAGState
    assert isinstance(pipeline._app, CompiledStateGraph)
    assert set(graph.nodes) == {"a", "b"}
    assert graph.edges == {(START, "a"), ("a", "b"), ("b", END)}
    app = pipeline._app
    assert pipeline.graph is graph and pipeline._app is app


def test_steps_get_the_previous_endpoints_and_no_policy():
    first, second = WiringStep("a"), WiringStep("b")
    pipeline = Pipeline([first, second])

    pipeline.build_graph()

    assert first.wired == [(pipeline._graph, [START], ())]
    assert second.wired == [(pipeline._graph, ["a"], ())]


def test_build_graph_rebuilds_from_current_steps(make_step):
    steps = [make_step("a")]
    pipeline = Pipeline(steps)
    steps.append(make_step("before_build"))
    graph = pipeline.graph
    assert set(graph.nodes) == {"a", "before_build"}

    steps.append(make_step("after_build"))
    assert pipeline.graph is graph and "after_build" not in pipeline.graph.nodes

    assert pipeline.build_graph() is None
    assert pipeline.graph is not graph
    assert set(pipeline.graph.nodes) == {"a", "before_build", "after_build"}
    assert ("after_build", END) in pipeline.graph.edges


@pytest.mark.parametrize(
    ("names", "nodes", "edges"),
    [
        pytest.param(
            ["a", "t", "b"],
            {"a", "t"},
            {(START, "a"), ("a", "t"), ("t", END)},
            id="terminator-in-the-middle",
        ),
        pytest.param(
            ["a", "t", "t2", "b"],
            {"a", "t"},
            {(START, "a"), ("a", "t"), ("t", END)},
            id="only-first-terminator-counts",
        ),
        pytest.param(
            ["a", "t", "a"],
            {"a", "t"},
            {(START, "a"), ("a", "t"), ("t", END)},
            id="steps-after-terminator-never-added",
        ),
    ],
)
def test_first_terminator_ends_the_graph(names, nodes, edges):
    steps = [TerminatorStep(n) if n.startswith("t") else WiringStep(n) for n in names]
    pipeline = Pipeline(steps)

    graph = pipeline.graph

    assert set(graph.nodes) == nodes
    assert graph.edges == edges
    after = steps[names.index("t") + 1 :]
    assert all(step.wired == [] for step in after if isinstance(step, WiringStep))


def test_last_step_without_endpoints_gets_no_edge_to_end():
    pipeline = Pipeline([WiringStep("a"), WiringStep("b", exits=False)])

    assert pipeline.graph.edges == {(START, "a"), ("a", "b")}


def test_empty_pipeline_has_no_graph_and_warns_on_every_read(caplog):
    pipeline = Pipeline([])

    with caplog.at_level(logging.WARNING):
        assert pipeline.graph is None
        assert pipeline.graph is None
        assert pipeline.build_graph() is None

    assert len(_warnings(caplog, NO_STEPS_BUILD_WARNING)) == 3
    assert (pipeline._graph, pipeline._app) == (None, None)


def test_state_type_assignment_before_build_only_records_it(make_step):
    pipeline = Pipeline([make_step("a")])

    pipeline.state_type = QAState

    assert pipeline.state_type is QAState
    assert (pipeline._graph, pipeline._app) == (None, None)
    assert pipeline.graph.state_schema is QAState


def test_state_type_assignment_after_build(make_step):
    pipeline = Pipeline([make_step("a")], QAState)
    graph, app = pipeline.graph, pipeline._app

    pipeline.state_type = QAState
    assert (pipeline._graph, pipeline._app) == (graph, app)

    pipeline.state_type = QAModel
    assert pipeline._graph is not graph and pipeline._app is not app
    assert pipeline._graph.state_schema is QAModel
    assert isinstance(pipeline._app, CompiledStateGraph)


# --- failed builds ----------------------------------------------------------------------------


def _read_graph(pipeline):
    return pipeline.graph


def _build(pipeline):
    return pipeline.build_graph()


def _invoke(pipeline):
    return asyncio.run(pipeline.invoke({"user_query": "q"}))


BUILD_TRIGGERS = [
    pytest.param(_read_graph, id="graph"),
    pytest.param(_build, id="build_graph"),
    pytest.param(_invoke, id="invoke"),
]


@pytest.mark.parametrize("trigger", BUILD_TRIGGERS)
def test_duplicate_step_names_fail_the_build(make_step, trigger):
    pipeline = Pipeline([make_step("a"), make_step("a")])

    with pytest.raises(RuntimeError) as info:
        trigger(pipeline)

    assert info.value.args == (BUILD_ERROR,)
    assert isinstance(info.value.__cause__, ValueError)
    assert "already present" in str(info.value.__cause__)


def _choose(state):
    return "k"


@pytest.mark.parametrize(
    ("steps", "character", "step_note", "node_note"),
    [
        pytest.param(
            lambda: [NoOpStep("first"), NoOpStep("a:b")],
            ":",
            "'a:b' (NoOpStep)",
            "'a:b' of the step 'a:b' (NoOpStep)",
            id="step",
        ),
        pytest.param(
            lambda: [ParallelStep("par", [NoOpStep("x|y"), NoOpStep("z")], squash=False)],
            "|",
            "'par' (ParallelStep)",
            "'x|y' of the step 'x|y' (NoOpStep)",
            id="branch-step-of-an-expanded-parallel",
        ),
        pytest.param(
            lambda: [ConditionalStep("route", {"k": [NoOpStep("in"), NoOpStep("in:ner")]}, _choose)],
            ":",
            "'route' (ConditionalStep)",
            "'in:ner' of the step 'in:ner' (NoOpStep)",
            id="branch-step-of-a-conditional",
        ),
        pytest.param(
            lambda: [ConditionalStep("ro:ute", {"k": NoOpStep("in")}, _choose)],
            ":",
            "'ro:ute' (ConditionalStep)",
            "'ro:ute' of the step 'ro:ute' (ConditionalStep)",
            id="conditional",
        ),
        pytest.param(
            lambda: [ParallelStep("p|q", [NoOpStep("one")])],
            "|",
            "'p|q' (ParallelStep)",
            "'p|q' of the step 'p|q' (ParallelStep)",
            id="squashed-parallel",
        ),
        pytest.param(
            lambda: [ParallelStep("p:q", [NoOpStep("one"), NoOpStep("two")], squash=False)],
            ":",
            "'p:q' (ParallelStep)",
            "'p:q_merger' of the step 'p:q' (ParallelStep)",
            id="join-of-an-expanded-parallel",
        ),
    ],
)
def test_a_refused_step_name_is_named_beside_the_build_error(steps, character, step_note, node_note):
    with pytest.raises(RuntimeError) as info:
        Pipeline(steps()).build_graph()

    # The error and its cause as LangGraph gives it stay; notes say which step and which of its nodes.
    cause = info.value.__cause__
    assert info.value.args == (BUILD_ERROR,)
    assert isinstance(cause, ValueError) and f"'{character}' is a reserved character" in str(cause)
    assert info.value.__notes__ == [f"While adding the step {step_note} to the pipeline's graph."]
    assert cause.__notes__ == [f"While adding the node {node_note}."]


@pytest.mark.parametrize("first", BUILD_TRIGGERS)
def test_failed_build_leaves_pipeline_unbuilt_and_fails_again(first):
    step = WiringStep("a")
    step.refuse = True
    pipeline = Pipeline([step])

    with pytest.raises(RuntimeError, match=f"^{A_REFUSED}$"):
        first(pipeline)
    assert (pipeline._graph, pipeline._app) == (None, None)

    for again in (_read_graph, _build, _invoke):
        with pytest.raises(RuntimeError) as info:
            again(pipeline)
        assert info.value.args == (BUILD_ERROR,)
        assert isinstance(info.value.__cause__, LookupError)
    assert len(step.wired) == 4

    step.refuse = False
    assert asyncio.run(pipeline.invoke({"user_query": "q"})) == {"user_query": "q"}


def test_failed_rebuild_after_state_type_change_keeps_new_type_and_builds_again_later():
    step = WiringStep("a")
    pipeline = Pipeline([step], QAState)
    pipeline.graph  # noqa: B018 (the property builds the graph)

    step.refuse = True
    with pytest.raises(RuntimeError, match=f"^{A_REFUSED}$"):
        pipeline.state_type = QAModel
    assert pipeline.state_type is QAModel
    assert (pipeline._graph, pipeline._app) == (None, None)

    step.refuse = False
    assert pipeline.graph.state_schema is QAModel
    assert isinstance(pipeline._app, CompiledStateGraph)


def test_non_exception_during_build_is_not_wrapped():
    class InterruptingStep(WiringStep):
        def add_to_graph(self, graph, previous_endpoints, *more):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Pipeline([InterruptingStep("a")]).build_graph()


# --- cache wiring -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "cache_config", "expected_name", "expected_ttl"),
    [
        pytest.param("rag", None, "pipeline_rag", None, id="no-options"),
        pytest.param(None, None, "pipeline_None", None, id="unnamed"),
        pytest.param("rag", {}, "pipeline_rag", None, id="empty-options"),
        pytest.param("rag", {"ttl": 60}, "pipeline_rag", 60, id="ttl-only"),
        pytest.param("rag", {"name": "shared", "ttl": 5}, "shared", 5, id="caller-name-kept"),
    ],
)
def test_cache_options(make_step, name, cache_config, expected_name, expected_ttl):
    before = dict(cache_config) if cache_config is not None else None

    pipeline = Pipeline([make_step("a")], name=name, cache_store=InMemoryCache(), cache_config=cache_config)

    assert pipeline.invoke.cache_settings.name == expected_name
    assert pipeline.invoke.cache_settings.ttl == expected_ttl
    # The caller's mapping is never changed.
    assert cache_config == before


def test_cached_invoke_wraps_the_pipelines_own_run(make_step):
    pipeline = Pipeline([make_step("a")], name="rag", cache_store=InMemoryCache())
    fields = vars(pipeline)

    assert list(fields)[-2:] == ["_original_invoke", "invoke"]
    assert fields["invoke"] is pipeline.invoke
    assert pipeline.invoke.__wrapped__ is pipeline._original_invoke
    assert pipeline._original_invoke.__self__ is pipeline

    plain = Pipeline([make_step("b")])
    assert "invoke" not in vars(plain) and "_original_invoke" not in vars(plain)


def test_identical_invoke_is_served_from_cache(make_step):
    step = make_step("answer", update=lambda state, config: {"response": state["user_query"].upper()})
    pipeline = Pipeline([step], name="rag", cache_store=InMemoryCache())

    async def main():
        first = await pipeline.invoke({"user_query": "what is rag?"})
        second = await pipeline.invoke({"user_query": "what is rag?"})
        other = await pipeline.invoke({"user_query": "why?"})
        return first, second, other

    first, second, other = asyncio.run(main())

    assert first == {"user_query": "what is rag?", "response": "WHAT IS RAG?"}
    assert second is first
    assert other == {"user_query": "why?", "response": "WHY?"}
    assert len(step.calls) == 2

    # The pipeline's own run bypasses the cache.
    asyncio.run(pipeline._original_invoke({"user_query": "what is rag?"}))
    assert len(step.calls) == 3


def test_pipelines_sharing_options_keep_separate_caches(make_step):
    store = InMemoryCache()
    options = {"ttl": 60}

    def cached(name, response):
        step = make_step(name, update={"response": response})
        return Pipeline([step], name=name, cache_store=store, cache_config=options)

    english, french = cached("en", "hello"), cached("fr", "bonjour")

    async def main():
        return await english.invoke({"user_query": "greet"}), await french.invoke({"user_query": "greet"})

    en, fr = asyncio.run(main())

    assert options == {"ttl": 60}
    assert (en["response"], fr["response"]) == ("hello", "bonjour")
    assert sorted(store.names()) == ["pipeline_en", "pipeline_fr"]
