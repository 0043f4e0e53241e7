"""Tests for the Mermaid diagram of a pipeline: nodes and edges of its graph, then the steps' own lines."""

import logging
from collections import Counter
from typing import TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.pipeline import INDENTATION
from zorvik_pipeline.steps.terminator_step import TerminatorStep

from helpers import DrawingStep, joined_lines

NO_STEPS_BUILD_WARNING = "Pipeline has no steps, skipping graph building."


# --- whole pipelines ----------------------------------------------------------------------------


# Nodes and edges are drawn in the order LangGraph reports them: nodes in the order they were
# added, edges from the start marker first, then the others sorted, then the edges to the end marker.


def test_linear_pipeline(make_step):
    pipeline = Pipeline([make_step("retrieve"), make_step("rerank"), make_step("generate")])

    assert pipeline.get_mermaid_diagram() == joined_lines(
        "graph TD;",
        START,
        "retrieve",
        "rerank",
        "generate",
        END,
        f"{START} --> retrieve",
        "rerank --> generate",
        "retrieve --> rerank",
        f"generate --> {END}",
    )


def test_pipeline_with_a_terminator_draws_nothing_after_it(make_step):
    pipeline = Pipeline([make_step("check"), TerminatorStep("stop"), make_step("never")])

    assert pipeline.get_mermaid_diagram() == joined_lines(
        "graph TD;",
        START,
        "check",
        "stop",
        END,
        f"{START} --> check",
        "check --> stop",
        f"stop --> {END}",
    )


BASE_OF_ROUTER_PLAIN_FANOUT = (
    "graph TD;",
    START,
    "router",
    "plain",
    "fanout",
    END,
    f"{START} --> router",
    "plain --> fanout",
    "router --> plain",
    f"fanout --> {END}",
)


@pytest.mark.parametrize(
    ("router_diagram", "fanout_diagram", "step_lines"),
    [
        pytest.param(
            "graph TD;\nrouter --> yes\nrouter --> no",
            "subgraph fanout\n    left\n    right\nend",
            ("router --> yes", "router --> no", "subgraph fanout\n    left\n    right\nend"),
            id="flowchart-and-fragment",
        ),
        pytest.param("graph TD;", "", (), id="header-only-adds-nothing"),
        pytest.param("graph TD;\nrouter --> yes\n", "", ("router --> yes", ""), id="trailing-newline-kept"),
    ],
)
def test_steps_that_draw_themselves(make_step, router_diagram, fanout_diagram, step_lines):
    pipeline = Pipeline(
        [DrawingStep("router", router_diagram), make_step("plain"), DrawingStep("fanout", fanout_diagram)]
    )

    diagram = pipeline.get_mermaid_diagram()

    assert diagram == joined_lines(*BASE_OF_ROUTER_PLAIN_FANOUT, *step_lines)
    assert diagram.count("graph TD;") == 1
    assert pipeline._get_base_diagram() == joined_lines(*BASE_OF_ROUTER_PLAIN_FANOUT)
    assert pipeline._get_step_diagrams() == joined_lines(*step_lines)


def test_empty_pipeline_cannot_be_drawn(caplog):
    pipeline = Pipeline([])

    with caplog.at_level(logging.WARNING), pytest.raises(Exception):  # noqa: B017 (any failure will do: there is nothing to draw)
        pipeline.get_mermaid_diagram()

    warnings = [r for r in caplog.records if r.name == "Pipeline" and r.getMessage() == NO_STEPS_BUILD_WARNING]
    assert len(warnings) == 1
    assert (pipeline._graph, pipeline._app) == (None, None)


def test_drawing_builds_once_and_leaves_the_run_graph_alone(make_step):
    pipeline = Pipeline([make_step("a"), make_step("b")])

    first = pipeline.get_mermaid_diagram()
    graph, app = pipeline._graph, pipeline._app
    second = pipeline.get_mermaid_diagram()

    assert graph is not None and app is not None
    assert pipeline._graph is graph and pipeline._app is app
    assert second == first
    assert [s.name for s in pipeline.steps] == ["a", "b"]


def test_step_diagram_failure_propagates(make_step):
    error = LookupError("no layout")

    pipeline = Pipeline([make_step("a"), DrawingStep("broken", error=error)])

    with pytest.raises(LookupError) as excinfo:
        pipeline.get_mermaid_diagram()

    assert excinfo.value is error


# --- drawing a graph ----------------------------------------------------------------------------


class _State(TypedDict):
    x: int


def _noop(state):
    return None


def _chain(*nodes):
    """A compiled graph START -> nodes... -> END; a node's action may itself be a compiled graph."""
    graph = StateGraph(_State)
    previous = START
    for name, action in nodes:
        graph.add_node(name, action)
        graph.add_edge(previous, name)
        previous = name
    graph.add_edge(previous, END)
    return graph.compile()


@pytest.fixture
def drawer():
    """Any pipeline can draw a graph it is handed; this one has no steps and is never built."""
    return Pipeline([])


@pytest.fixture
def nested():
    """Drawable graph of START -> a -> sub -> END, where sub is the graph START -> inner -> END."""
    return _chain(("a", _noop), ("sub", _chain(("inner", _noop)))).get_graph()


NESTED_BLOCK = (
    "subgraph sub",
    INDENTATION + START,
    INDENTATION + "inner",
    INDENTATION + END,
    INDENTATION + f"{START} --> inner",
    INDENTATION + f"inner --> {END}",
    "end",
)
OUTER_EDGES = (f"{START} --> a", "a --> sub", f"sub --> {END}")


def test_nested_graph_is_drawn_as_an_indented_block(drawer, nested):
    assert drawer._generate_graph_mermaid(nested) == joined_lines(
        "graph TD;", START, "a", *NESTED_BLOCK, END, *OUTER_EDGES
    )


def test_mermaid_reads_the_edges_and_blocks_drawn(make_step, drawer, nested, mermaid):
    linear = Pipeline([make_step("retrieve"), make_step("rerank"), make_step("generate")]).get_mermaid_diagram()

    read = mermaid.read(linear)
    nested_read = mermaid.read(drawer._generate_graph_mermaid(nested))

    assert read["edges"] == Counter(
        [(START, "retrieve", ""), ("retrieve", "rerank", ""), ("rerank", "generate", ""), ("generate", END, "")]
    )
    assert nested_read["blocks"] == ["sub"]
    assert {("a", "sub", ""), (START, "inner", "")} <= set(nested_read["edges"])


def test_inner_graph_has_no_header(drawer, nested):
    assert drawer._generate_graph_mermaid(nested, is_root=False) == joined_lines(
        START, "a", *NESTED_BLOCK, END, *OUTER_EDGES
    )


def test_indentation_accumulates_with_depth(drawer):
    graph = _chain(("mid", _chain(("deep", _chain(("leaf", _noop)))))).get_graph()
    two = INDENTATION * 2

    assert drawer._generate_graph_mermaid(graph) == joined_lines(
        "graph TD;",
        START,
        "subgraph mid",
        INDENTATION + START,
        INDENTATION + "subgraph deep",
        two + START,
        two + "leaf",
        two + END,
        two + f"{START} --> leaf",
        two + f"leaf --> {END}",
        INDENTATION + "end",
        INDENTATION + END,
        INDENTATION + f"{START} --> deep",
        INDENTATION + f"deep --> {END}",
        "end",
        END,
        f"{START} --> mid",
        f"mid --> {END}",
    )


@pytest.mark.parametrize("max_depth", [0, -1])
def test_no_depth_left_draws_nothing(drawer, nested, max_depth):
    assert drawer._generate_graph_mermaid(nested, max_depth=max_depth) == ""


def test_block_at_the_depth_limit_is_empty(drawer, nested):
    assert drawer._generate_graph_mermaid(nested, max_depth=1) == joined_lines(
        "graph TD;", START, "a", "subgraph sub", "end", END, *OUTER_EDGES
    )


def test_visited_set_is_filled_and_skips_graphs_drawn_before(drawer, nested):
    visited = set()
    drawer._generate_graph_mermaid(nested, visited)
    assert visited == {"sub"}

    # Drawn before: the block is left out, the edges naming it stay.
    assert drawer._generate_graph_mermaid(nested, visited) == joined_lines("graph TD;", START, "a", END, *OUTER_EDGES)
