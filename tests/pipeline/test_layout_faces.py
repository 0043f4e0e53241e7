"""What a layout means is read the same way by every face of it: the graph, a squashed node, a list run directly
and the node names. A loop back, an arm without steps and a step used again give the same answer in each."""

import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.checkpoint.memory import MemorySaver

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import ConditionalStep, if_else, parallel, transform
from zorvik_pipeline.utils.step_execution import execute_sequential_steps


class State(TypedDict, total=False):
    q: str
    n: int
    z: str
    trail: Annotated[list[str], operator.add]


def mark(name: str) -> Any:
    async def write(inputs: dict[str, Any]) -> list[str]:
        return [name]

    return transform(write, ["q"], "trail", name=name)


# Where a step list stands, and how it is run: each form must give the same result.
FORMS = ["top", "squashed", "expanded", "squashed, run directly", "expanded, run directly"]


async def run_in(form: str, steps: list[Any], state: dict[str, Any]) -> dict[str, Any]:
    if form == "top":
        return await Pipeline(steps, state_type=State).invoke(state)
    squash = form.startswith("squashed")
    wrapped = parallel([steps], squash=squash, name="P")
    if form.endswith("run directly"):
        return {**state, **(await execute_sequential_steps([wrapped], state, {}) or {})}
    return await Pipeline([wrapped], state_type=State).invoke(state)


def retry_loop() -> ConditionalStep:
    """A conditional whose "again" arm leads back to it: fix runs until n reaches 3."""
    fix = transform(lambda d: (d.get("n") or 0) + 1, ["n"], "n", name="fix")
    loop = ConditionalStep(
        name="C",
        branches={"again": [fix], "done": []},
        condition=lambda d: "again" if (d.get("n") or 0) < 3 else "done",
        input_state_map={"n": "n"},
    )
    loop.branches["again"].append(loop)
    return loop


@pytest.mark.parametrize("form", FORMS)
async def test_a_loop_back_builds_and_runs_in_every_form(form):
    out = await run_in(form, [retry_loop()], {"q": "x", "n": 0})

    assert out["n"] == 3


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "arms",
    [
        pytest.param({"a": [], "b": None}, id="route-into-an-empty-arm"),
        pytest.param({"empty": []}, id="no-step-in-any-arm"),
    ],
)
async def test_an_arm_without_steps_ends_the_path_in_every_form(form, arms):
    route = ConditionalStep(name="C", branches=arms, condition=lambda d: next(iter(arms)))
    after = transform(lambda d: "z ran", ["q"], "z", name="z")

    out = await run_in(form, [route, after], {"q": "x"})

    assert "z" not in out


@pytest.mark.parametrize("squash", [True, False])
async def test_a_use_is_named_alike_in_both_layouts(squash):
    retrieve, web, draft = mark("retrieve"), mark("web"), mark("draft")
    pipeline = Pipeline([parallel([retrieve, web], squash=squash, name="gather"), draft, retrieve], state_type=State)

    nodes = set(pipeline.graph.nodes)
    app = pipeline.graph.compile(checkpointer=MemorySaver(), interrupt_before=["retrieve#2"])
    paused = await app.ainvoke({"q": "q"}, {"configurable": {"thread_id": "t"}})

    # The last use is retrieve#2 either way; squashed, the branch use has no node of its own.
    assert "retrieve#2" in nodes
    assert ("retrieve" in nodes) is not squash
    assert sorted(paused["trail"]) == ["draft", "retrieve", "web"]


@pytest.mark.parametrize("squash", [True, False])
def test_uses_in_arms_after_a_squashed_use_are_numbered_in_order(squash):
    retrieve, answer = mark("retrieve"), mark("answer")
    pipeline = Pipeline(
        [parallel([retrieve], squash=squash, name="gather"), if_else(lambda s: True, retrieve, [answer, retrieve])],
        state_type=State,
    )

    assert {"retrieve#2", "retrieve#3"} <= set(pipeline.graph.nodes)


def reused_retriever(squash: bool) -> Pipeline:
    """One retriever in both arms of a conditional, in a parallel step and at the end."""
    retrieve, web, answer = mark("retrieve"), mark("web"), mark("answer")
    return Pipeline(
        [
            if_else(lambda s: True, retrieve, [answer, retrieve], name="route"),
            parallel([retrieve, web], squash=squash, name="gather"),
            answer,
            retrieve,
        ],
        state_type=State,
    )


@pytest.mark.parametrize("squash", [True, False])
def test_the_drawing_draws_each_use_as_its_own_box(mermaid, squash):
    pipeline = reused_retriever(squash)
    read = mermaid.read(pipeline.get_mermaid_diagram())
    edges = set(read["edges"])

    # Every node of the graph is drawn, and no box stands for two uses.
    assert set(pipeline.graph.nodes) <= set(read["nodes"])
    assert ("route_condition", "retrieve", "true") in edges
    assert ("answer", "retrieve#2", "") in edges
    assert ("retrieve", "gather_merger", "") not in edges
    # The parallel step's branch use is retrieve#3, a node expanded, a box of its own squashed.
    if squash:
        assert ("retrieve#3", "gather_merger", "") in edges
        assert "retrieve#3" not in pipeline.graph.nodes
    else:
        assert ("retrieve#3", "gather_merger") in {(a, b) for a, b, _ in edges}
    assert ("answer#2", "retrieve#4", "") in edges


def test_a_conditional_used_twice_draws_each_use_with_its_own_arms(mermaid):
    retrieve, answer = mark("retrieve"), mark("answer")
    route = if_else(lambda s: True, retrieve, answer, name="route")
    pipeline = Pipeline([route, route], state_type=State)

    read = mermaid.read(pipeline.get_mermaid_diagram())

    assert {"route", "route#2"} <= set(read["blocks"])
    assert ("route#2_condition", "retrieve#2", "true") in set(read["edges"])
    assert ("route#2_condition", "answer#2", "false") in set(read["edges"])


def barrier_left(saver: MemorySaver, config: Any) -> dict[str, Any]:
    """The join channels a turn left holding arrivals (a deferred barrier checkpoints as (seen, finished))."""
    values = saver.get_tuple(config).checkpoint["channel_values"]
    held = {}
    for name, value in values.items():
        seen = value[0] if isinstance(value, (list, tuple)) else value
        if name.startswith("join:") and seen:
            held[name] = seen
    return held


@pytest.mark.parametrize("guards", [(False,), (True,), (False, True), (True, False), (False, False), (True, True)])
async def test_a_branch_ending_before_the_step_it_shares_reaches_its_done_point_once(guards):
    from zorvik_pipeline.steps import guard

    shared = mark("s")
    guarded = [
        [guard(lambda st, i=i: st["q"][i] == "1", mark(f"x{i}"), name=f"G{i}"), shared] for i in range(len(guards))
    ]
    pipeline = Pipeline([parallel([*guarded, shared, mark("y")], squash=False, name="P"), mark("after")], State)
    saver = MemorySaver()
    app = pipeline.graph.compile(checkpointer=saver)
    config: Any = {"configurable": {"thread_id": "t"}}
    turn = "".join("1" if g else "0" for g in guards)

    for _ in range(3):  # a turn on the same thread starts from what the last one left
        before = len((await app.aget_state(config)).values.get("trail", []))
        runs: list[str] = []
        async for update in app.astream({"q": turn}, config, stream_mode="updates"):
            runs += list(update)
        trail = (await app.aget_state(config)).values["trail"][before:]

        assert barrier_left(saver, config) == {}
        done = [node for node in runs if node.endswith("_done")]
        assert len(done) == len(set(done))  # each done point once, whichever way its branch ended
        assert runs.count("P_merger") == 1 and trail[-1] == "after"
        assert sorted(trail) == sorted(["s", "y", "after", *(f"x{i}" for i, g in enumerate(guards) if g)])


@pytest.mark.parametrize("squash", [True, False])
async def test_a_route_into_a_step_used_before_inside_a_parallel_step_reaches_its_further_use(squash):
    retrieve = mark("retrieve")
    pipeline = Pipeline(
        [if_else(lambda s: s["q"] == "again", parallel([retrieve], squash=squash, name="P"), retrieve, name="c")],
        state_type=State,
    )

    out = await pipeline.invoke({"q": "once"})

    assert out["trail"] == ["retrieve"]
    assert "retrieve#2" in pipeline.graph.nodes


def loop_through_another_conditional() -> ConditionalStep:
    """C's arm runs D, whose arm leads back into C: a way back that is not C's own arm ending in C."""
    outer = ConditionalStep(name="C", branches={"again": [], "ok": [mark("q1")]}, condition=lambda d: "ok")
    inner = ConditionalStep(name="D", branches={"x": [outer]}, condition=lambda d: "x")
    outer.branches["again"].extend([inner, mark("w")])
    return outer


@pytest.mark.parametrize("form", ["top", "squashed", "expanded"])
def test_a_way_back_other_than_a_retry_loop_is_refused_at_build(form):
    steps = [loop_through_another_conditional()]
    if form != "top":
        steps = [parallel([steps], squash=form == "squashed", name="P")]

    with pytest.raises(RuntimeError, match="Error building pipeline graph") as raised:
        _ = Pipeline(steps, state_type=State).graph

    assert "Step 'C' is met again inside itself" in str(raised.value.__cause__)


def test_pipeline_steps_given_as_a_tuple_are_drawn(mermaid):
    retrieve = mark("retrieve")
    pipeline = Pipeline((if_else(lambda s: True, retrieve, retrieve, name="c"), retrieve), state_type=State)

    read = mermaid.read(pipeline.get_mermaid_diagram())

    assert ("c_condition", "retrieve", "true") in set(read["edges"])


@pytest.mark.parametrize("form", FORMS)
async def test_the_route_key_taken_is_written_in_every_form(form):
    seen = transform(lambda d: f"saw {d['z']}", ["z"], "q", name="seen")
    route = ConditionalStep(name="C", branches={"a": [seen], "b": []}, condition=lambda d: d["q"], output_state="z")

    went_on = await run_in(form, [route], {"q": "a"})
    ended = await run_in(form, [route, mark("after")], {"q": "b"})

    assert (went_on["z"], went_on["q"]) == ("a", "saw a")
    assert ended["z"] == "b" and not ended.get("trail")
