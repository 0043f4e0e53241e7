"""A step's list of Commands in a list branch: the next step sees what the graph would hold.

A list branch run inside one node (a squashed parallel step, a conditional run directly) reads each step's
Commands itself, so that the next step sees the earlier writes. It must read them as LangGraph reads a node's
Commands: every update as its writes (a mapping, pairs, a model or dataclass), in order, and an update LangGraph
cannot split into keys dropped, as a keyed state does. Each case runs the two steps in every layout and, as
nodes, in plain LangGraph; the later step records what it saw.
"""

import asyncio
import operator
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import if_else, no_op, parallel
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

from helpers import Model, Record


class State(TypedDict, total=False):
    query: str
    docs: Annotated[list, operator.add]
    note: str
    seen: dict


RESULTS = {
    "two writes of a reducer key": lambda: [Command(update={"docs": ["1"]}), Command(update={"docs": ["2"]})],
    "a mapping and pairs": lambda: [Command(update={"docs": ["1"]}), Command(update=[("docs", ["2"]), ("note", "n")])],
    "a model": lambda: [Command(update={"docs": ["1"]}), Command(update=Model(docs=["2"]))],
    "a model with a field set to None": lambda: [Command(update=Model(docs=["2"], note=None))],
    "a dataclass": lambda: [Command(update={"docs": ["1"]}), Command(update=Record(["2"], "n"))],
    "an update with no keys": lambda: [Command(update={"docs": ["1"]}), Command(update="odd")],
    "no update": lambda: [Command(update={"docs": ["1"]}), Command()],
    "a mapping after a Command": lambda: [Command(update={"docs": ["1"]}), {"docs": ["2"], "note": "n"}],
}


def seen(state):
    return {key: state[key] for key in sorted(state)}


class Writes(BasePipelineStep):
    def __init__(self, name, result):
        super().__init__(name)
        self.result = result

    async def execute(self, state, config):
        return self.result()


class Sees(BasePipelineStep):
    async def execute(self, state, config):
        return {"seen": seen(state)}


def _branch(result):
    return [Writes("a_writes", result), Sees("b_sees")]


def _taken(state):
    return True


LAYOUTS = {
    "squashed parallel": lambda result: parallel([_branch(result)], name="par"),
    "expanded parallel": lambda result: parallel([_branch(result)], squash=False, name="par"),
    "conditional": lambda result: if_else(_taken, _branch(result), no_op("other"), name="cond"),
    # A conditional inside a squashed step runs its branch itself.
    "conditional in a squashed parallel": lambda result: parallel(
        [if_else(_taken, _branch(result), no_op("other"), name="cond")], name="par"
    ),
}


def plain_graph(result):
    async def writes(state):
        return result()

    async def sees(state):
        return {"seen": seen(state)}

    graph = StateGraph(State)
    graph.add_node("a_writes", writes)
    graph.add_node("b_sees", sees)
    graph.add_edge(START, "a_writes")
    graph.add_edge("a_writes", "b_sees")
    graph.add_edge("b_sees", END)
    return graph


INITIAL = {"query": "q", "docs": ["seed"]}


def final_state(layout, path, result):
    if layout == "langgraph":
        return asyncio.run(plain_graph(result).compile().ainvoke(dict(INITIAL)))
    pipeline = Pipeline([LAYOUTS[layout](result)], state_type=State)
    if path == "invoke":
        return asyncio.run(pipeline.invoke(dict(INITIAL)))
    return asyncio.run(pipeline.graph.compile().ainvoke(dict(INITIAL)))


@pytest.mark.parametrize("path", ["invoke", "graph"])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("result", RESULTS.values(), ids=RESULTS)
def test_the_next_step_sees_what_the_graph_would_hold(result, layout, path):
    expected = final_state("langgraph", path, result)

    assert final_state(layout, path, result) == expected


def test_the_writes_reach_the_next_step_in_order():
    # The table compares with LangGraph; this pins what both show for the order of two writes.
    final = final_state("squashed parallel", "invoke", RESULTS["two writes of a reducer key"])

    assert final["seen"]["docs"] == ["seed", "1", "2"]
    assert final["docs"] == ["seed", "1", "2"]
