"""Where reducer writes, LangGraph's control flow and expanded joins meet.

Each case puts two of them in one graph (an interrupt in a nested expanded parallel's conditional branch, an
interrupt in a squashed branch beside writes of a reducer key, a child pipeline that pauses inside a squashed
branch, ...) and runs it the way an application does: through ``Pipeline.invoke`` and through the compiled graph
with a ``MemorySaver``, two turns on one thread, each pausing and resuming. The result is compared with the same
graph written in plain LangGraph, or with the squashed and expanded forms of the same steps.
"""

import asyncio
import operator
from collections import Counter
from typing import Annotated, TypedDict

import pytest
from langchain_core.messages import AIMessage, AnyMessage, HumanMessage, RemoveMessage
from langgraph.checkpoint.memory import MemorySaver
from langgraph.errors import ParentCommand
from langgraph.graph import END, START, StateGraph, add_messages
from langgraph.types import Command, interrupt

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import guard, if_else, parallel, subgraph, switch, terminate, transform
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler

from helpers import node_runs


class State(TypedDict, total=False):
    q: str
    ok: bool
    mode: str
    approved: str
    where: str
    log: Annotated[list, operator.add]
    total: Annotated[int, operator.add]
    messages: Annotated[list[AnyMessage], add_messages]


class Child(TypedDict, total=False):
    q: str
    approved: str
    clog: Annotated[list, operator.add]
    total: Annotated[int, operator.add]


CALLS = Counter()


@pytest.fixture(autouse=True)
def calls():
    CALLS.clear()
    yield CALLS
    CALLS.clear()


# ---- user functions, shared by the pipelines and their plain twins ----


def entry(name):
    async def run(inputs):
        CALLS[name] += 1
        await asyncio.sleep(0)
        return [name]

    return run


def ask(inputs):
    CALLS["ask"] += 1
    return interrupt(f"approve {inputs['q']}?")


def one(inputs):
    return 1


def trim(inputs):
    # The documented way to trim chat history: answer, and remove the message answered.
    last = inputs["messages"][-1].id
    return [AIMessage("answer", id=f"answer to {last}"), RemoveMessage(id=last)]


def w(name, key="log"):
    return transform(entry(name), ["q"], key, name=name)


def count(name):
    return transform(one, ["q"], "total", name=name)


def turn_input(turn):
    return {"q": f"q{turn}", "log": [], "total": 0, "messages": [HumanMessage("question", id=f"h{turn}")]}


def listed(state):
    """A final state as compared: messages by id and text, interrupts by value."""
    shown = dict(state)
    if "messages" in shown:
        shown["messages"] = [(m.id, m.content) for m in shown["messages"]]
    if "__interrupt__" in shown:
        shown["__interrupt__"] = [i.value for i in shown["__interrupt__"]]
    return shown


THREAD = {"configurable": {"thread_id": "thread"}}


async def streamed(app, given, config):
    """One ``astream`` of ``app``: its final values, the interrupts it paused on and how often each node ran."""
    events, final, interrupts = [], None, []
    async for mode, payload in app.astream(given, config, stream_mode=["debug", "updates", "values"]):
        if mode == "debug":
            events.append(payload)
        elif mode == "values":
            final = payload
        elif "__interrupt__" in payload:
            interrupts += [i.value for i in payload["__interrupt__"]]
    final = {key: value for key, value in final.items() if key != "__interrupt__"}
    return listed(final), interrupts, node_runs(events)


async def paused_turns(graph, turns=2, resume="yes"):
    """Runs ``graph`` with a MemorySaver on one thread, ``turns`` times: each turn starts from ``turn_input``,
    pauses, and is resumed with ``resume`` until it ends. For each turn: the interrupts of its first run, its final
    state, and how often each node ran over the turn's runs."""
    app = graph.compile(checkpointer=MemorySaver())
    results = []
    for turn in range(turns):
        final, asked, runs = await streamed(app, turn_input(turn), THREAD)
        first_asked, pending = asked, asked
        while pending:
            final, pending, more = await streamed(app, Command(resume=resume), THREAD)
            runs += more
        results.append((first_asked, final, runs))
    return results


# ---- Pipeline.invoke ends a paused run as the graph's ainvoke does, every interrupt listed ----


def asking(name, tag):
    def run(inputs):
        CALLS[name] += 1
        return interrupt(tag)

    return transform(run, ["q"], "approved", name=name)


def beside_a_sibling(squash):
    return [w("a"), parallel([asking("ask", "one"), w("other")], squash=squash, name="P"), w("z")]


def two_asking(squash):
    branches = [asking("ask1", "one"), w("other"), asking("ask2", "two")]
    return [w("a"), parallel(branches, squash=squash, name="P"), w("z")]


def nested_conditional_beside_a_guard(squash):
    cond = if_else(lambda merged: True, [asking("ask", "one"), w("after")], w("declined"), name="cond")
    inner = parallel([[cond], [guard(lambda merged: True, w("g1"), name="G")], [w("q1")]], squash=squash, name="Q")
    return [w("a"), parallel([[inner, w("t")], [w("s1")]], squash=squash, name="P"), w("z")]


# Two squashed branches pausing together are refused (the test after this one).
@pytest.mark.parametrize(
    ("shape", "squash"),
    [
        pytest.param(beside_a_sibling, False, id="beside_a_sibling-expanded"),
        pytest.param(beside_a_sibling, True, id="beside_a_sibling-squashed"),
        pytest.param(two_asking, False, id="two_asking-expanded"),
        pytest.param(nested_conditional_beside_a_guard, False, id="nested_conditional_beside_a_guard-expanded"),
        pytest.param(nested_conditional_beside_a_guard, True, id="nested_conditional_beside_a_guard-squashed"),
    ],
)
async def test_pipeline_invoke_lists_every_interrupt_the_graph_paused_on(shape, squash):
    # The writes of the nodes that finished beside a paused one reach the graph's stream after the interrupt.
    got = listed(await Pipeline(shape(squash), state_type=State).invoke({"q": "q", "log": []}))
    expected = listed(await Pipeline(shape(squash), state_type=State).graph.compile().ainvoke({"q": "q", "log": []}))
    assert expected["__interrupt__"]
    assert got == expected


async def test_two_squashed_branches_pausing_fail_invoke_and_the_graph_alike():
    for run in (lambda p: p.invoke({"q": "q", "log": []}), lambda p: p.graph.compile().ainvoke({"q": "q", "log": []})):
        with pytest.raises(RuntimeError, match="paused in the same run: 'ask1', 'ask2'"):
            await run(Pipeline(two_asking(True), state_type=State))


# ---- an interrupt in a nested expanded parallel's conditional branch, a guard beside it ----


def approval_in_nested_conditional(squash, guard_passes):
    cond = if_else(lambda merged: True, [transform(ask, ["q"], "approved", name="approve"), w("after")], w("no"))
    sibling = guard(lambda merged: guard_passes, [w("g1"), count("g1_total")], name="G")
    inner = parallel([[cond], [sibling], [w("q1"), count("q1_total")]], squash=squash, name="Q")
    return Pipeline([w("a"), parallel([[inner, w("t")], [w("s1")]], squash=squash, name="P"), w("z")], state_type=State)


@pytest.mark.parametrize("guard_passes", [True, False], ids=["guard passes", "guard fails"])
async def test_an_interrupt_in_a_nested_conditional_branch_pauses_and_its_joins_run_once_a_turn(guard_passes):
    forms = {
        squash: await paused_turns(approval_in_nested_conditional(squash, guard_passes).graph) for squash in (0, 1)
    }
    for turn, (asked, final, runs) in enumerate(forms[False]):
        assert asked == [f"approve q{turn}?"]
        assert final["approved"] == "yes"
        for name in ("Q_merger", "t", "P_merger", "z"):
            assert runs[name] == 1, f"turn {turn}: {name} ran {runs[name]} times"
        assert runs["approve"] == 2  # paused, then run again on resume as a plain node is

    # The same state on every turn, whatever order the expanded form's supersteps wrote the log in.
    def compared(final):
        return {**final, "log": Counter(final["log"])}

    assert [compared(final) for _, final, _ in forms[False]] == [compared(final) for _, final, _ in forms[True]]
    last_log = Counter(forms[True][-1][1]["log"])
    assert last_log["t"] == last_log["z"] == 2 and last_log["g1"] == (2 if guard_passes else 0)


# ---- squashed branches that pause beside writes of reducer keys, and their plain twins ----


def squashed_with_reducers():
    branches = [
        [transform(ask, ["q"], "approved", name="approve"), w("after")],
        [w("x"), count("x_total"), w("y")],
        transform(trim, ["messages"], "messages", name="trim"),
    ]
    return Pipeline([parallel(branches, name="P"), w("z")], state_type=State)


def twin_of_squashed_with_reducers():
    async def fan(state):
        async def approving():
            return [{"approved": ask(state)}, {"log": await entry("after")(state)}]

        async def counting():
            return [{"log": await entry("x")(state)}, {"total": 1}, {"log": await entry("y")(state)}]

        async def trimming():
            return [{"messages": trim(state)}]

        writes = await asyncio.gather(approving(), counting(), trimming())
        return [Command(update=update) for branch in writes for update in branch]

    return chain(State, {"P": fan, "z": node(entry("z"), "log")})


def child_pausing_in_squashed_branch():
    approve = [transform(ask, ["q"], "approved", name="approve"), transform(one, ["q"], "total", name="t1")]
    other = [transform(entry("c2"), ["q"], "clog", name="c2"), transform(one, ["q"], "total", name="t2")]
    child = Pipeline(
        [
            transform(entry("c1"), ["q"], "clog", name="c1"),
            parallel([approve, other], name="CP"),
            transform(entry("c3"), ["q"], "clog", name="c3"),
        ],
        state_type=Child,
    )
    outputs = {"log": "clog", "approved": "approved", "total": "total"}
    nested = subgraph(child, input_state_map={"q": "q"}, output_state_map=outputs, name="nested")
    return Pipeline([parallel([nested, [w("x"), count("x_total")]], name="P"), w("z")], state_type=State)


def twin_of_child_pausing_in_squashed_branch():
    async def child_fan(state):
        async def approving():
            return [{"approved": ask(state)}, {"total": 1}]

        async def other():
            return [{"clog": await entry("c2")(state)}, {"total": 1}]

        writes = await asyncio.gather(approving(), other())
        return [Command(update=update) for branch in writes for update in branch]

    child_nodes = {"c1": node(entry("c1"), "clog"), "CP": child_fan, "c3": node(entry("c3"), "clog")}
    child = chain(Child, child_nodes).compile()

    async def fan(state):
        async def nested():
            final = await child.ainvoke({"q": state["q"]})
            return [{"log": final["clog"], "approved": final["approved"], "total": final["total"]}]

        async def counting():
            return [{"log": await entry("x")(state)}, {"total": 1}]

        writes = await asyncio.gather(nested(), counting())
        return [Command(update=update) for branch in writes for update in branch]

    return chain(State, {"P": fan, "z": node(entry("z"), "log")})


def node(function, key):
    async def run(state):
        return {key: await function(state)}

    return run


def chain(state_type, nodes):
    graph = StateGraph(state_type)
    previous = START
    for name, action in nodes.items():
        graph.add_node(name, action)
        graph.add_edge(previous, name)
        previous = name
    graph.add_edge(previous, END)
    return graph


@pytest.mark.parametrize(
    ("ours", "twin"),
    [
        pytest.param(squashed_with_reducers, twin_of_squashed_with_reducers, id="branch pauses"),
        pytest.param(child_pausing_in_squashed_branch, twin_of_child_pausing_in_squashed_branch, id="child pauses"),
    ],
)
async def test_a_squashed_branch_that_pauses_hands_each_reducer_write_once(ours, twin):
    got = await paused_turns(ours().graph)
    our_calls = dict(CALLS)
    CALLS.clear()
    expected = await paused_turns(twin())
    assert [(asked, final) for asked, final, _ in got] == [(asked, final) for asked, final, _ in expected]
    assert our_calls == dict(CALLS)
    # Each write once a turn, though the node ran twice (paused, then resumed).
    assert set(Counter(got[-1][1]["log"]).values()) == {2} and got[-1][1]["total"] == 2 * got[0][1]["total"]
    assert "approved" in got[-1][1]

    paused = await ours().invoke(turn_input(0))
    assert listed(paused) == listed(await twin().compile().ainvoke(turn_input(0)))


# ---- reducer keys written in a nested expanded parallel whose branch may end early, on two turns ----


def ends_by_guard(then):
    return guard(lambda merged: merged["ok"], then, name="E")


def ends_by_switch(then):
    return switch(lambda merged: "go" if merged["ok"] else "other", {"go": then}, name="E")


def ends_by_terminator_arm(then):
    return if_else(lambda merged: merged["ok"], then, terminate(name="T"), name="E")


def reducer_writes_beside_an_early_end(ender, squash):
    early = ender([w("g1"), count("g1_total")])
    inner = parallel(
        [[early], [transform(trim, ["messages"], "messages", name="trim")], [w("q1"), count("q1_total")]],
        squash=squash,
        name="Q",
    )
    outer = parallel([[inner, w("t"), count("t_total")], [w("s1")]], squash=squash, name="P")
    return Pipeline([w("a"), outer, w("z")], state_type=State)


@pytest.mark.parametrize("ender", [ends_by_guard, ends_by_switch, ends_by_terminator_arm])
async def test_reducer_writes_in_a_nested_parallel_with_an_early_end_match_the_squashed_form_on_every_turn(ender):
    finals = {}
    for squash in (False, True):
        app = reducer_writes_beside_an_early_end(ender, squash).graph.compile(checkpointer=MemorySaver())
        finals[squash] = []
        for turn, ok in enumerate([False, True, False]):
            final, asked, runs = await streamed(app, {**turn_input(turn), "ok": ok}, THREAD)
            assert asked == []
            joins = ["Q_merger", "t", "P_merger", "z"] if not squash else ["P", "z"]
            for name in joins:
                assert runs[name] == 1, f"turn {turn}: {name} ran {runs[name]} times"
            finals[squash].append({**final, "log": Counter(final["log"])})
    assert finals[False] == finals[True]
    last = finals[True][-1]
    assert last["total"] == 2 + 3 + 2 and last["log"]["g1"] == 1 and last["log"]["z"] == 3
    assert last["messages"] == [(f"answer to h{turn}", "answer") for turn in range(3)]


# ---- a kept failure of a conditional in a nested expanded parallel whose condition may pause ----


def route(merged):
    if merged["mode"] == "ask":
        return interrupt("which route?")
    if merged["mode"] == "fail":
        raise ConnectionError("router unreachable")
    return "x"


def kept_conditional_in_nested(squash):
    kept = ConditionalStep(
        "kf",
        {"x": [w("x1")], "yes": [w("y1")], DEFAULT_BRANCH: [w("d1")]},
        route,
        error_handler=KeepStepErrorHandler(),
    )
    inner = parallel([[kept], [w("q1"), w("q2")]], squash=squash, name="Q")
    return Pipeline([w("a"), parallel([[inner, w("t")], [w("s1")]], squash=squash, name="P"), w("z")], state_type=State)


@pytest.mark.parametrize("squash", [False, True], ids=["expanded", "squashed"])
async def test_a_kept_conditional_pauses_on_an_interrupt_and_keeps_an_error(squash):
    app = kept_conditional_in_nested(squash).graph.compile(checkpointer=MemorySaver())

    _, asked, _ = await streamed(app, {"q": "q", "mode": "ask", "log": []}, THREAD)
    assert asked == ["which route?"]
    assert (await app.aget_state(THREAD)).next
    resumed, asked, runs = await streamed(app, Command(resume="yes"), THREAD)
    assert asked == [] and Counter(resumed["log"]) == Counter(["a", "y1", "q1", "q2", "t", "s1", "z"])

    failed, asked, runs_after_failure = await streamed(app, {"q": "q", "mode": "fail", "log": []}, THREAD)
    assert asked == [] and not (await app.aget_state(THREAD)).next
    assert Counter(failed["log"][len(resumed["log"]) :]) == Counter(["a", "d1", "q1", "q2", "t", "s1", "z"])
    for name in ["Q_merger", "t", "P_merger", "z"] if not squash else ["P", "z"]:
        assert runs[name] == runs_after_failure[name] == 1

    paused = await kept_conditional_in_nested(squash).invoke({"q": "q", "mode": "ask", "log": []})
    assert [i.value for i in paused["__interrupt__"]] == ["which route?"]


# ---- a parent command from a nested expanded parallel's branch, the pipeline a parent graph's node ----


def jump(inputs):
    CALLS["jump"] += 1
    raise ParentCommand(Command(graph=Command.PARENT, goto="target", update={"where": "jumped", "log": ["jump"]}))


def jumping_from_nested(squash, in_conditional):
    jumper = transform(jump, ["q"], "where", name="jump")
    if in_conditional:
        jumper = if_else(lambda merged: True, jumper, w("no"), name="cond")
    inner = parallel([[jumper, w("after_jump")], [w("q1")]], squash=squash, name="Q")
    return Pipeline([w("a"), parallel([[inner, w("t")], [w("s1")]], squash=squash, name="P"), w("z")], state_type=State)


def plain_jumping_child():
    graph = StateGraph(State)

    def jumping(state):
        CALLS["jump"] += 1
        return Command(graph=Command.PARENT, goto="target", update={"where": "jumped", "log": ["jump"]})

    graph.add_node("a", node(entry("a"), "log"))
    graph.add_node("jump", jumping)
    graph.add_edge(START, "a")
    graph.add_edge("a", "jump")
    return graph


def parent_of(inner):
    graph = StateGraph(State)
    graph.add_node("inner", inner)
    graph.add_node("skipped", node(entry("skipped"), "log"))
    graph.add_node("target", node(entry("target"), "log"))
    graph.add_edge(START, "inner")
    graph.add_edge("inner", "skipped")
    graph.add_edge("skipped", END)
    graph.add_edge("target", END)
    return graph


@pytest.mark.parametrize("in_conditional", [False, True], ids=["in a branch", "in a conditional's branch"])
@pytest.mark.parametrize("squash", [False, True], ids=["expanded", "squashed"])
async def test_a_parent_command_from_a_nested_parallel_navigates_the_parent_graph(squash, in_conditional):
    app = parent_of(jumping_from_nested(squash, in_conditional).graph.compile()).compile(checkpointer=MemorySaver())
    got = [listed(await app.ainvoke({"q": "q", "log": []}, THREAD)) for _ in range(2)]
    CALLS.clear()
    twin = parent_of(plain_jumping_child().compile()).compile(checkpointer=MemorySaver())
    expected = [listed(await twin.ainvoke({"q": "q", "log": []}, THREAD)) for _ in range(2)]
    assert expected[-1]["where"] == "jumped" and "z" not in expected[-1]["log"]
    assert got == expected
