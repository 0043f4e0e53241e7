"""A step met again in another branch: the very same step object is laid out again under a further name, another
step with its name fails the build as two top-level steps with one name do."""

import asyncio
from typing import TypedDict

import pytest
from langgraph.graph import START, StateGraph

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import guard, if_else, no_op, parallel, switch, toggle
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

BUILD_ERROR = "Error building pipeline graph."


class State(TypedDict, total=False):
    flag: bool
    route: str
    x: int


class SettingStep(BasePipelineStep):
    """Sets ``x`` to its value and counts its runs."""

    def __init__(self, name, value=0):
        super().__init__(name)
        self.value = value
        self.runs = 0

    async def execute(self, state, config):
        self.runs += 1
        return {"x": self.value}


def _flag(state):
    return state["flag"]


def _route(state):
    return state["route"]


def _two(name):
    return SettingStep(name, 1), SettingStep(name, 2)


def _if_else():
    a, b = _two("same")
    return if_else(_flag, a, b)


def _if_else_lists():
    a, b = _two("same")
    return if_else(_flag, [a], [no_op(), b])


def _switch():
    a, b = _two("same")
    return switch(_route, {"a": a, "b": b})


def _guard():
    a, b = _two("same")
    return guard(_flag, a, b)


def _toggle():
    a, b = _two("same")
    return toggle(_flag, [a, b])


def _expanded():
    a, b = _two("same")
    return parallel([a, b], squash=False)


def _expanded_lists():
    a, b = _two("same")
    return parallel([[a], [no_op(), b]], squash=False)


def _expanded_in_if_else():
    a, b = _two("same")
    return if_else(_flag, parallel([a], squash=False), b)


def _if_else_in_expanded():
    a, b = _two("same")
    return parallel([if_else(_flag, a, no_op()), [b]], squash=False)


def _switch_in_if_else():
    a, b = _two("same")
    return if_else(_flag, switch(_route, {"a": a}), [no_op(), b])


def _two_expanded_with_one_name():
    # No step shares a name, but both parallel steps join in "fan_merger".
    return if_else(
        _flag,
        parallel([SettingStep("left")], squash=False, name="fan"),
        parallel([SettingStep("right")], squash=False, name="fan"),
    )


def _named_like_a_branch_done_node_later_in_a_branch():
    # The conditional's arms meet in "fan_branch1_done", a node of the parallel step's own.
    return parallel(
        [if_else(_flag, SettingStep("a"), SettingStep("b")), [no_op(), SettingStep("fan_branch1_done")]],
        squash=False,
        name="fan",
    )


def _named_like_a_branch_done_node_after_the_step():
    fan = parallel([if_else(_flag, SettingStep("a"), SettingStep("b")), no_op()], squash=False, name="fan")
    return parallel([[fan, SettingStep("fan_branch1_done")], no_op()], squash=False)


CLASHES = [
    pytest.param(_if_else, "same", id="if_else"),
    pytest.param(_if_else_lists, "same", id="if_else-lists"),
    pytest.param(_switch, "same", id="switch"),
    pytest.param(_guard, "same", id="guard"),
    pytest.param(_toggle, "same", id="toggle"),
    pytest.param(_expanded, "same", id="expanded"),
    pytest.param(_expanded_lists, "same", id="expanded-lists"),
    pytest.param(_expanded_in_if_else, "same", id="expanded-in-if_else"),
    pytest.param(_if_else_in_expanded, "same", id="if_else-in-expanded"),
    pytest.param(_switch_in_if_else, "same", id="switch-in-if_else"),
    pytest.param(_two_expanded_with_one_name, "fan_merger", id="two-expanded-joins"),
    pytest.param(_named_like_a_branch_done_node_later_in_a_branch, "fan_branch1_done", id="branch-done-node-later"),
    pytest.param(_named_like_a_branch_done_node_after_the_step, "fan_branch1_done", id="branch-done-node-after"),
]


@pytest.mark.parametrize(("make", "node"), CLASHES)
def test_two_steps_with_one_name_in_branches_fail_the_build(make, node):
    pipeline = Pipeline([make()], state_type=State)

    with pytest.raises(RuntimeError) as info:
        pipeline.build_graph()

    assert info.value.args == (BUILD_ERROR,)
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == f"Node `{node}` already present."
    assert pipeline._graph is None


def test_clash_fails_when_the_step_is_wired_directly():
    a, b = _two("same")

    with pytest.raises(ValueError, match=r"^Node `same` already present\."):
        if_else(_flag, a, b).add_to_graph(StateGraph(State), [START])


# The same step object in both branches: one node, run once on whichever route is taken.
def _shared_if_else(shared):
    return if_else(_flag, shared, [no_op(), shared])


def _shared_switch(shared):
    return switch(_route, {"a": [shared], "b": shared})


def _shared_across_levels(shared):
    return if_else(_flag, switch(_route, {"a": shared}, default=no_op()), shared)


SHARED = [
    pytest.param(_shared_if_else, id="if_else"),
    pytest.param(_shared_switch, id="switch"),
    pytest.param(_shared_across_levels, id="across-levels"),
]
ROUTES = [{"flag": True, "route": "a"}, {"flag": False, "route": "b"}]


@pytest.mark.parametrize("make", SHARED)
def test_one_step_in_several_branches_is_wired_once_and_runs_once_per_route(make):
    shared = SettingStep("shared", 7)
    pipeline = Pipeline([make(shared)], state_type=State)

    assert sum(name == "shared" for name in pipeline.graph.nodes) == 1
    for routing in ROUTES:
        before = shared.runs
        final = asyncio.run(pipeline.invoke({**routing, "x": 0}))
        assert (final["x"], shared.runs - before) == (7, 1)


def test_one_step_object_wired_into_two_graphs():
    shared = SettingStep("shared", 7)
    first = Pipeline([_shared_if_else(shared)], state_type=State)
    second = Pipeline([_shared_switch(shared)], state_type=State)

    assert "shared" in first.graph.nodes and "shared" in second.graph.nodes
    assert asyncio.run(second.invoke({"flag": False, "route": "b", "x": 0}))["x"] == 7
