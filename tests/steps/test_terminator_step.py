"""Tests for ``TerminatorStep``: a node that leads to the end and leaves no exit points."""

import asyncio

import pytest
from langgraph.graph import END, START
from langgraph.types import RetryPolicy

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep

from helpers import STEP_FIELDS, add_after_start


def test_is_a_plain_step_with_base_fields():
    step = TerminatorStep("stop")

    assert isinstance(step, BasePipelineStep)
    assert list(vars(step)) == STEP_FIELDS
    assert step.get_mermaid_diagram() == ""


@pytest.mark.parametrize(
    ("endpoints", "expected_edges"),
    [
        pytest.param(["a", "b"], [("a", "t"), ("b", "t"), ("t", END)], id="two-endpoints"),
        pytest.param([], [("t", END)], id="no-endpoints"),
    ],
)
def test_wiring_ends_at_end_marker_and_returns_no_exits(recording_graph, endpoints, expected_edges):
    exits = TerminatorStep("t").add_to_graph(recording_graph, endpoints)

    assert exits == []
    assert next(kind for kind, _, _ in recording_graph.calls) == "add_node"
    assert recording_graph.edge_calls() == expected_edges
    assert "t" in recording_graph.nodes


PASSED_POLICY = RetryPolicy(max_attempts=5, initial_interval=0.1)


@pytest.mark.parametrize(
    ("has_own", "passed", "expected"),
    [
        pytest.param(True, PASSED_POLICY, "own", id="own-wins"),
        pytest.param(True, None, "own", id="own-without-passed"),
        pytest.param(False, PASSED_POLICY, "passed", id="passed-without-own"),
        pytest.param(False, None, None, id="neither"),
    ],
)
def test_own_policy_comes_first(recording_graph, has_own, passed, expected):
    step = TerminatorStep("t", retry_config=RetryConfig(max_retries=1) if has_own else None)
    expected = {"own": step.retry_policy, "passed": passed, None: None}[expected]

    deprecations = add_after_start(step, recording_graph, passed)

    assert recording_graph.node_kwargs("t") == {"retry_policy": expected}
    assert recording_graph.nodes["t"].retry_policy == expected
    assert not deprecations


def test_adding_twice_propagates_the_builder_refusal(recording_graph):
    step = TerminatorStep("t")
    step.add_to_graph(recording_graph, [START])

    with pytest.raises(ValueError, match="already present"):
        step.add_to_graph(recording_graph, [])


@pytest.mark.parametrize(
    "state",
    [{"user_query": "q"}, RAGStateModel(user_query="q"), {}],
    ids=["mapping", "model", "empty"],
)
def test_execute_returns_none(state):
    step = TerminatorStep("t")

    assert asyncio.run(step.execute(state, {"configurable": {}})) is None
    assert asyncio.run(step._execute_with_error_handling(state, {})) is None


def test_only_step_of_a_pipeline():
    pipeline = Pipeline([TerminatorStep("t")])

    assert pipeline.graph.edges == {(START, "t"), ("t", END)}
    drawn = pipeline._app.get_graph()
    assert {(e.source, e.target) for e in drawn.edges} == {(START, "t"), ("t", END)}

    state = {"user_query": "q", "history": ["before"]}
    assert asyncio.run(pipeline.invoke(state)) == state


def test_run_ends_at_terminator_with_state_before_it(make_step):
    first = make_step("first", update={"response": "draft"})
    after = make_step("after", update={"response": "never"})
    pipeline = Pipeline([first, TerminatorStep("t"), after])

    result = asyncio.run(pipeline.invoke({"user_query": "q"}))

    assert result == {"user_query": "q", "response": "draft"}
    assert after.calls == []
