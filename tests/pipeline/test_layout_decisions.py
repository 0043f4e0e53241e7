"""What a pipeline does where its layout could suggest otherwise: a conditional with no arm to enter run directly,
a second use of a step that lays itself out, and two branches that write one plain key."""

import asyncio
from typing import TypedDict

import pytest
from langgraph.errors import InvalidUpdateError

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import if_else, no_op, parallel, transform
from zorvik_pipeline.steps.conditional_step import ConditionalStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.utils.step_execution import execute_sequential_steps

BUILD_ERROR = "Error building pipeline graph."


class State(TypedDict, total=False):
    q: str
    route: str
    flag: bool
    docs: str


# ---- a conditional with no arm to enter, run directly ----


class Ran(BasePipelineStep):
    """Adds its name to a list of its own: a direct run returns one merged update, which keeps no log."""

    def __init__(self, name, ran):
        super().__init__(name)
        self.ran = ran

    async def execute(self, state, config):
        self.ran.append(self.name)


def no_arm():
    return ConditionalStep("C", {"x": None, "none": None}, lambda state: state["route"])


def on_the_path(ran, squash):
    return [no_arm(), Ran("z", ran)]


def in_a_branch(ran, squash):
    return [parallel([[no_arm(), Ran("never", ran)], Ran("y", ran)], squash=squash, name="P"), Ran("z", ran)]


def in_every_branch(ran, squash):
    # Every branch of the parallel step ends by construction, so the parallel step ends the path.
    return [parallel([[no_arm(), Ran("never", ran)]], squash=squash, name="P"), Ran("z", ran)]


def in_an_arm(ran, squash):
    arm = [no_arm(), Ran("never", ran)]
    return [if_else(lambda state: state["flag"], arm, Ran("other", ran), name="outer"), Ran("z", ran)]


@pytest.mark.parametrize("route", ["x", "none"], ids=["route-without-steps", "route-not-in-branches"])
@pytest.mark.parametrize("squash", [True, False], ids=["squashed", "expanded"])
@pytest.mark.parametrize(
    ("shape", "expected"),
    [
        pytest.param(on_the_path, [], id="on-the-path"),
        pytest.param(in_a_branch, ["y", "z"], id="in-a-branch"),
        pytest.param(in_every_branch, [], id="in-every-branch"),
        pytest.param(in_an_arm, [], id="in-an-arm"),
    ],
)
async def test_run_directly_a_conditional_with_no_arm_to_enter_ends_its_path(shape, expected, squash, route):
    ran = []

    await execute_sequential_steps(shape(ran, squash), {"route": route, "flag": True}, {"configurable": {}})

    assert sorted(ran) == expected


# ---- a second use of a step that lays itself out ----


class OwnNode(BasePipelineStep):
    """Lays itself out as one node of its own."""

    def add_to_graph(self, graph, previous_endpoints, retry_policy=None):
        graph.add_node(self.name, self._execute_with_error_handling)
        for endpoint in previous_endpoints:
            graph.add_edge(endpoint, self.name)
        return [self.name]

    async def execute(self, state, config):
        return None


class LoggedConditional(ConditionalStep):
    """A conditional step whose class replaces add_to_graph, though only to call the original."""

    def add_to_graph(self, graph, previous_endpoints, retry_policy=None):
        return super().add_to_graph(graph, previous_endpoints, retry_policy)


def own_node():
    return OwnNode("own")


def own_conditional():
    return LoggedConditional("own", {"x": no_op(name="chosen")}, lambda state: state["route"])


@pytest.mark.parametrize("make", [own_node, own_conditional], ids=["own-node", "conditional-subclass"])
@pytest.mark.parametrize(
    ("place", "where"),
    [
        pytest.param(lambda s: [s, no_op(), s], "the pipeline's own steps", id="twice-on-the-path"),
        pytest.param(
            lambda s: [s, if_else(lambda state: state["flag"], s, no_op(), name="C")], "a branch of 'C'", id="in-an-arm"
        ),
        pytest.param(
            lambda s: [s, parallel([s, no_op()], squash=False, name="P")], "a branch of 'P'", id="in-an-expanded-branch"
        ),
        pytest.param(
            lambda s: [parallel([s, s], squash=False, name="P")], "a branch of 'P'", id="last-of-two-branches"
        ),
    ],
)
def test_a_second_use_of_a_step_that_lays_itself_out_fails_the_build_naming_it(make, place, where):
    step = make()
    pipeline = Pipeline(place(step), state_type=State)

    with pytest.raises(RuntimeError) as info:
        pipeline.build_graph()

    assert info.value.args == (BUILD_ERROR,)
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__).startswith(
        f"Step 'own' ({type(step).__name__}) is used more than once in one graph, again in {where}."
    )


# ---- two branches that write one plain key ----


async def _wiki(inputs):
    # Finishes after the later branch: the later branch's value wins by its place, not by its time.
    for _ in range(5):
        await asyncio.sleep(0)
    return "wiki:" + inputs["q"]


async def _news(inputs):
    return "news:" + inputs["q"]


def _two_writers(squash):
    wiki = transform(_wiki, ["q"], "docs", name="wiki")
    news = transform(_news, ["q"], "docs", name="news")
    return Pipeline([parallel([wiki, news], squash=squash, name="P")], state_type=State)


async def _through_invoke(pipeline):
    return await pipeline.invoke({"q": "q"})


async def _through_the_graph(pipeline):
    return await pipeline.graph.compile().ainvoke({"q": "q"})


@pytest.mark.parametrize(
    ("run", "raised"),
    [
        pytest.param(_through_invoke, RuntimeError, id="invoke"),
        pytest.param(_through_the_graph, InvalidUpdateError, id="compiled-graph"),
    ],
)
async def test_two_branches_writing_one_plain_key(run, raised):
    # Squashed, the parallel step's merge keeps the later branch's value.
    assert await run(_two_writers(True)) == {"q": "q", "docs": "news:q"}

    # Expanded, each branch is a node of one superstep, and LangGraph takes one value of a plain key per step.
    with pytest.raises(raised) as info:
        await run(_two_writers(False))
    refused = info.value.__cause__ if raised is RuntimeError else info.value
    assert isinstance(refused, InvalidUpdateError)
    assert str(refused).startswith("At key 'docs': Can receive only one value per step.")
