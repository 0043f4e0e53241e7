"""LangGraph's control flow passes through steps as it passes through a plain node.

``interrupt()`` raises ``GraphInterrupt`` and ``Command(graph=Command.PARENT)`` raises ``ParentCommand``; both
derive from ``langgraph.errors.GraphBubbleUp``, and LangGraph acts on them only if they reach it unchanged. Each
case runs a pipeline graph and the same graph written in plain LangGraph (its twin) on a checkpointed thread:
both pause at the same node with the same interrupt, resume with ``Command(resume=...)`` to the same final
state, and call each user function the same number of times; the pipeline logs nothing on the way.
"""

import asyncio
import collections
import logging
import operator
from typing import Annotated, TypedDict

import pytest
from langgraph.checkpoint.memory import MemorySaver
from langgraph.errors import GraphInterrupt, ParentCommand
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command, Interrupt, interrupt

from zorvik_core.event import EventEmitter
from zorvik_core.event.messenger import Messenger
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import guard, if_else, map_reduce, parallel, step, subgraph, transform
from zorvik_pipeline.steps.guard_step import GuardStep
from zorvik_pipeline.steps.log_step import LogStep
from zorvik_pipeline.steps.step_error_handler import (
    EmptyStepErrorHandler,
    FallbackStepErrorHandler,
    KeepStepErrorHandler,
    RaiseStepErrorHandler,
)
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ConcurrentPausesError, ErrorContext
from zorvik_pipeline.utils.retry_converter import retry_config_to_langgraph_policy

from helpers import tasks_left


class State(TypedDict, total=False):
    q: str
    approved: str
    other: str
    response: str
    items: list
    mapped: list
    where: str
    log: Annotated[list, operator.add]


CALLS = collections.Counter()


@pytest.fixture(autouse=True)
def calls():
    CALLS.clear()
    yield CALLS
    CALLS.clear()


# ---- the user functions, shared by the pipelines and their twins ----


def ask(inputs):
    CALLS["ask"] += 1
    return interrupt({"question": inputs["q"]})


async def ask_async(inputs):
    CALLS["ask"] += 1
    return interrupt({"question": inputs["q"]})


class Approver(Component):
    async def _run(self, q):
        CALLS["ask"] += 1
        return interrupt({"question": q})


def asks_yes(inputs):
    CALLS["ask"] += 1
    return interrupt({"question": inputs["q"]}) == "yes"


async def asks_yes_async(inputs):
    return asks_yes(inputs)


def decline(inputs):
    CALLS["decline"] += 1
    return "declined"


def agreed(inputs):
    CALLS["agreed"] += 1
    return "agreed"


async def other(inputs):
    CALLS["other"] += 1
    await asyncio.sleep(0)
    return "other"


async def score(item):
    CALLS[f"score {item['q']}"] += 1
    if item["q"] == "a":
        return interrupt({"question": item["q"]})
    return item["q"].upper()


def ask_human(question):
    CALLS["ask"] += 1
    CALLS[f"answered {interrupt({'question': question})}"] += 1


class HumanEmitter(EventEmitter):
    """Brings each message to a human: asks and waits for the answer, or, for a "jump" event, hands the run to
    the parent graph."""

    async def emit(self, value, event_type="status", **kwargs):
        if event_type == "jump":
            jump({})
        ask_human(value)


class HumanLogStep(LogStep):
    """Sends its messages to the human."""

    def _get_event_emitter(self, state, config):
        return HumanEmitter()


class AskingMessenger(Messenger):
    """Asks the human before anything is sent: its run is a plain function returning what to await."""

    def run(self, event_emitter=None, state_variables=None, emit_kwargs=None):
        ask_human(state_variables["q"])
        return asyncio.sleep(0)


def told(inputs):
    CALLS["told"] += 1
    return f"told {inputs['q']}"


def answer(inputs):
    CALLS["answer"] += 1
    return f"answer to {inputs['approved']}"


def answer_mapped(inputs):
    CALLS["answer"] += 1
    return f"answer to {inputs['mapped']}"


def node(function, key, *inputs):
    """A plain node calling ``function`` on the state, as a transform step over ``inputs`` would."""

    async def run(state):
        result = function({name: state[name] for name in inputs})
        if asyncio.iscoroutine(result):
            result = await result
        return {key: result}

    return run


def plain_graph(nodes, edges, deferred=()):
    graph = StateGraph(State)
    for name, action in nodes.items():
        graph.add_node(name, action, defer=name in deferred)
    for source, target in edges:
        graph.add_edge(source, target)
    return graph


def answer_step():
    return transform(answer, ["approved"], "response", name="answer")


def twin_chain(first, name="approve", *, answer_node=None):
    """START -> ``name`` -> answer -> END, ``name`` running ``first``."""
    return plain_graph(
        {name: first, "answer": answer_node or node(answer, "response", "approved")},
        [(START, name), (name, "answer"), ("answer", END)],
    )


# ---- where the interrupt is raised: (our steps, given `arm` for the steps that raise or hold it), twin ----


def straight(operation):
    def ours(arm):
        return [arm(transform(operation, ["q"], "approved", name="approve")), answer_step()]

    return ours, lambda: twin_chain(node(operation, "approved", "q"))


def component():
    def ours(arm):
        return [arm(step(Approver(), {"q": "q"}, "approved", name="approve")), answer_step()]

    return ours, lambda: twin_chain(node(ask, "approved", "q"))


def routed_twin(route, branches):
    """A routing node choosing among ``branches`` (name -> node) with Command, each branch then answering."""
    nodes = {"route": route, **branches, "answer": node(answer, "response", "approved")}
    edges = [(START, "route"), ("answer", END)] + [(name, "answer") for name in branches]
    return plain_graph(nodes, edges)


def if_else_branch():
    def ours(arm):
        approve = arm(transform(ask, ["q"], "approved", name="approve"))
        declined = transform(decline, ["q"], "approved", name="decline")
        return [
            arm(if_else(lambda d: True, approve, declined, input_state_map={"q": "q"}, name="route")),
            answer_step(),
        ]

    def twin():
        branches = {"approve": node(ask, "approved", "q"), "decline": node(decline, "approved", "q")}
        return routed_twin(lambda state: Command(goto="approve"), branches)

    return ours, twin


def if_else_condition():
    def ours(arm):
        yes = transform(agreed, ["q"], "approved", name="yes")
        no = transform(decline, ["q"], "approved", name="no")
        return [arm(if_else(asks_yes, yes, no, input_state_map={"q": "q"}, name="route")), answer_step()]

    def twin():
        branches = {"yes": node(agreed, "approved", "q"), "no": node(decline, "approved", "q")}
        return routed_twin(lambda state: Command(goto="yes" if asks_yes(state) else "no"), branches)

    return ours, twin


def guard_condition():
    def ours(arm):
        yes = transform(agreed, ["q"], "approved", name="yes")
        return [arm(guard(asks_yes_async, yes, input_state_map={"q": "q"}, name="route")), answer_step()]

    def twin():
        return routed_twin(
            lambda state: Command(goto="yes" if asks_yes(state) else END), {"yes": node(agreed, "approved", "q")}
        )

    return ours, twin


def squashed_branch(operation):
    def ours(arm):
        branches = [
            arm(transform(operation, ["q"], "approved", name="approve")),
            [transform(other, ["q"], "other", name="other")],
        ]
        return [arm(parallel(branches, name="fan")), answer_step()]

    async def fan(state):
        approved, other_value = await asyncio.gather(
            node(operation, "approved", "q")(state), node(other, "other", "q")(state)
        )
        return {**approved, **other_value}

    return ours, lambda: twin_chain(fan, "fan")


def expanded_branch():
    def ours(arm):
        branches = [
            arm(transform(ask, ["q"], "approved", name="approve")),
            transform(other, ["q"], "other", name="other"),
        ]
        return [arm(parallel(branches, squash=False, name="fan")), answer_step()]

    def twin():
        nodes = {
            "approve": node(ask, "approved", "q"),
            "other": node(other, "other", "q"),
            "fan_join": lambda state: None,
            "answer": node(answer, "response", "approved"),
        }
        edges = [(START, "approve"), (START, "other"), ("approve", "fan_join"), ("other", "fan_join")]
        return plain_graph(nodes, [*edges, ("fan_join", "answer"), ("answer", END)], deferred={"fan_join"})

    return ours, twin


def nested_pipeline():
    def ours(arm):
        child = Pipeline([arm(transform(ask, ["q"], "approved", name="approve"))], state_type=State)
        nested = subgraph(child, input_state_map={"q": "q"}, output_state_map={"approved": "approved"}, name="nested")
        return [arm(nested), answer_step()]

    def twin():
        child = plain_graph({"approve": node(ask, "approved", "q")}, [(START, "approve"), ("approve", END)]).compile()

        async def nested(state):
            final = await child.ainvoke({"q": state["q"]})
            return {"approved": final.get("approved")}

        return twin_chain(nested, "nested")

    return ours, twin


def log_step(messenger=None):
    def ours(arm):
        logger = HumanLogStep("approve", "{q}")
        if messenger:
            logger.messenger = messenger("{q}")
        return [arm(logger), transform(told, ["q"], "response", name="answer")]

    async def approve(state):
        ask_human(state["q"])

    return ours, lambda: twin_chain(approve, answer_node=node(told, "response", "q"))


def nested_expanded(branch, *others):
    """An expanded parallel step holding ``branch`` and ``others`` in an expanded parallel step of its own: a path
    that ends in ``branch`` goes to its done point instead (a conditional's route to the end is rerouted)."""
    return parallel([parallel([branch, *others], squash=False, name="inner")], squash=False, name="fan")


def rerouted_condition():
    def ours(arm):
        yes = transform(agreed, ["q"], "approved", name="yes")
        route = arm(if_else(asks_yes, yes, [], input_state_map={"q": "q"}, name="route"))
        return [arm(nested_expanded(route, transform(other, ["q"], "other", name="other"))), answer_step()]

    def twin():
        nodes = {
            "route": lambda state: Command(goto="yes" if asks_yes(state) else "fan_join"),
            "yes": node(agreed, "approved", "q"),
            "other": node(other, "other", "q"),
            "fan_join": lambda state: None,
            "answer": node(answer, "response", "approved"),
        }
        edges = [(START, "route"), (START, "other"), ("yes", "fan_join"), ("other", "fan_join")]
        return plain_graph(nodes, [*edges, ("fan_join", "answer"), ("answer", END)], deferred={"fan_join"})

    return ours, twin


def map_reduce_item():
    def ours(arm):
        scores = map_reduce({"q": "items"}, "mapped", score, name="scores")
        return [arm(scores), transform(answer_mapped, ["mapped"], "response", name="answer")]

    async def scores(state):
        return {"mapped": list(await asyncio.gather(*(score({"q": item}) for item in state["items"])))}

    return ours, lambda: twin_chain(scores, "scores", answer_node=node(answer_mapped, "response", "mapped"))


WHERE = {
    "state operator, sync": straight(ask),
    "state operator, async": straight(ask_async),
    "component": component(),
    "if_else branch": if_else_branch(),
    "if_else condition": if_else_condition(),
    "guard condition": guard_condition(),
    "squashed parallel branch, sync": squashed_branch(ask),
    "squashed parallel branch, async": squashed_branch(ask_async),
    "expanded parallel branch": expanded_branch(),
    "if_else condition rerouted in a nested expanded branch": rerouted_condition(),
    "subgraph step": nested_pipeline(),
    "map-reduce item": map_reduce_item(),
    "log step's emitter": log_step(),
    "log step's messenger": log_step(AskingMessenger),
}


class OwnHandler(BaseStepErrorHandler):
    """A user's handler: turns whatever it is handed into a result, without asking the base."""

    def handle(self, error, state, config, context):
        CALLS["handled"] += 1
        return {}

    def _handle(self, error, state, config, context):
        return {}


# What the steps that raise or hold the signal are given: an error handler, or a retry configuration.
ARMS = {
    "raise": {},
    "keep": {"error_handler": KeepStepErrorHandler},
    "empty": {"error_handler": lambda: EmptyStepErrorHandler(["approved", "mapped"])},
    "fallback": {"error_handler": lambda: FallbackStepErrorHandler(lambda *args: {"approved": "fallback"})},
    "own handler": {"error_handler": OwnHandler},
    "retry": {"retry_policy": lambda: retry_config_to_langgraph_policy(RetryConfig(max_retries=2, base_delay=0.0))},
}


def arming(kind):
    def arm(s):
        for field, make in ARMS[kind].items():
            setattr(s, field, make())
        return s

    return arm


THREAD = {"configurable": {"thread_id": "approval"}}


async def pause_and_resume(graph, first_input):
    """The interrupts and next nodes of the paused run, and the final state once resumed with "yes"."""
    app = graph.compile(checkpointer=MemorySaver())
    paused = await app.ainvoke(first_input, THREAD)
    waiting = (await app.aget_state(THREAD)).next
    final = await app.ainvoke(Command(resume="yes"), THREAD)
    return [i.value for i in paused.get("__interrupt__", [])], waiting, final


def no_records_at_warning_or_above(caplog):
    # asyncio's debug mode (python -X dev) warns of slow callbacks: the machine's, not the run's.
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and r.name != "asyncio"] == []


@pytest.mark.parametrize("arm", list(ARMS))
@pytest.mark.parametrize("where", list(WHERE))
async def test_an_interrupt_pauses_and_resumes_as_in_plain_langgraph(where, arm, caplog):
    ours, twin = WHERE[where]
    first_input = {"q": "q", "items": ["a", "b"]}
    caplog.set_level(logging.DEBUG)
    pipeline = Pipeline(ours(arming(arm)), state_type=State)
    got = await pause_and_resume(pipeline.graph, first_input)
    our_calls = dict(CALLS)
    assert no_records_at_warning_or_above(caplog)
    CALLS.clear()
    expected = await pause_and_resume(twin(), first_input)
    assert expected[0] and expected[1], "the twin pauses"
    assert got == expected
    assert our_calls == dict(CALLS)


@pytest.mark.parametrize("where", ["state operator, async", "subgraph step"])
async def test_pipeline_invoke_ends_a_paused_run_as_the_graph_does_without_a_checkpointer(where, caplog):
    ours, twin = WHERE[where]
    got = await Pipeline(ours(arming("raise")), state_type=State).invoke({"q": "q"})
    expected = await twin().compile().ainvoke({"q": "q"})
    assert no_records_at_warning_or_above(caplog)
    assert isinstance(got["__interrupt__"], list) and all(isinstance(i, Interrupt) for i in got["__interrupt__"])
    assert [i.value for i in got.pop("__interrupt__")] == [i.value for i in expected.pop("__interrupt__")]
    assert got == expected


# ---- a command for the parent graph ----


def jump(inputs):
    CALLS["jump"] += 1
    raise ParentCommand(Command(graph=Command.PARENT, goto="target", update={"where": "jumped"}))


def logged(entry):
    def run(inputs):
        CALLS[entry] += 1
        return [entry]

    return run


def parent_of(inner):
    """A graph that runs ``inner`` as its node, then "skipped"; a command from inside may send it to "target"."""
    nodes = {
        "inner": inner,
        "skipped": node(logged("skipped"), "log", "q"),
        "target": node(logged("target"), "log", "q"),
    }
    return plain_graph(nodes, [(START, "inner"), ("inner", "skipped"), ("skipped", END), ("target", END)])


async def run_on_thread(graph):
    return await graph.compile(checkpointer=MemorySaver()).ainvoke({"q": "q", "log": []}, THREAD)


JUMPERS = {
    "state operator": lambda: transform(jump, ["q"], "where", name="jump"),
    "log step's emitter": lambda: HumanLogStep("jump", "{q}", emit_kwargs={"event_type": "jump"}),
}


@pytest.mark.parametrize("jumper", list(JUMPERS))
@pytest.mark.parametrize("arm", list(ARMS))
async def test_a_parent_command_from_a_step_navigates_the_parent_graph_like_a_plain_node(arm, jumper, caplog):
    steps = [arming(arm)(JUMPERS[jumper]()), transform(logged("after"), ["q"], "log", name="after")]
    got = await run_on_thread(parent_of(Pipeline(steps, state_type=State).graph.compile()))
    our_calls = dict(CALLS)
    CALLS.clear()

    def returns_command(state):
        CALLS["jump"] += 1
        return Command(graph=Command.PARENT, goto="target", update={"where": "jumped"})

    child = plain_graph(
        {"jump": returns_command, "after": node(logged("after"), "log", "q")},
        [(START, "jump"), ("jump", "after"), ("after", END)],
    )
    expected = await run_on_thread(parent_of(child.compile()))
    assert no_records_at_warning_or_above(caplog)
    assert expected["where"] == "jumped" and "after" not in expected["log"]
    assert got == expected
    assert our_calls == dict(CALLS)


@pytest.mark.parametrize("arm", list(ARMS))
async def test_a_parent_command_from_a_nested_pipeline_navigates_the_pipeline_graph(arm, caplog):
    arm = arming(arm)
    child = Pipeline([arm(transform(jump, ["q"], "where", name="jump"))], state_type=State)
    later = [
        transform(logged("skipped"), ["q"], "log", name="skipped"),
        transform(logged("target"), ["q"], "log", name="target"),
    ]
    got = await run_on_thread(Pipeline([arm(subgraph(child, name="inner")), *later], state_type=State).graph)
    our_calls = dict(CALLS)
    CALLS.clear()

    plain_child = plain_graph({"jump": node(jump, "where", "q")}, [(START, "jump"), ("jump", END)]).compile()

    async def inner(state):
        return await plain_child.ainvoke(state)

    twin = plain_graph(
        {"inner": inner, "skipped": node(logged("skipped"), "log", "q"), "target": node(logged("target"), "log", "q")},
        [(START, "inner"), ("inner", "skipped"), ("skipped", "target"), ("target", END)],
    )
    expected = await run_on_thread(twin)
    assert no_records_at_warning_or_above(caplog)
    assert expected["where"] == "jumped"
    assert got == expected
    assert our_calls == dict(CALLS)


class EscalatingGuard(GuardStep):
    """A guard of the user's that hands the run to the parent graph instead of choosing a route."""

    async def execute(self, state, config=None):
        CALLS["jump"] += 1
        return Command(graph=Command.PARENT, update={"where": "jumped"}, **self.escalation)


def escalating_in_nested_branch(escalation):
    escalating = EscalatingGuard("jump", lambda inputs: True, transform(logged("yes"), ["q"], "log", name="yes"))
    escalating.escalation = escalation
    fan = nested_expanded(escalating, transform(logged("q1"), ["q"], "log", name="q1"))
    return Pipeline([fan, transform(logged("z"), ["q"], "log", name="z")], state_type=State)


@pytest.mark.parametrize(
    "escalation", [{"goto": "target"}, {}], ids=["to a node of the parent", "an update of the parent"]
)
async def test_a_parent_command_returned_from_a_rerouted_conditional_navigates_the_parent_graph(escalation):
    got = await run_on_thread(parent_of(escalating_in_nested_branch(escalation).graph.compile()))
    our_calls = dict(CALLS)
    CALLS.clear()

    def returns_command(state):
        CALLS["jump"] += 1
        return Command(graph=Command.PARENT, update={"where": "jumped"}, **escalation)

    nodes = {
        "jump": returns_command,
        "q1": node(logged("q1"), "log", "q"),
        "fan_join": lambda state: None,
        "z": node(logged("z"), "log", "q"),
    }
    edges = [(START, "jump"), (START, "q1"), ("q1", "fan_join"), ("fan_join", "z"), ("z", END)]
    expected = await run_on_thread(parent_of(plain_graph(nodes, edges, deferred={"fan_join"}).compile()))
    assert expected["where"] == "jumped" and "z" not in expected["log"]
    assert got == expected
    assert our_calls == dict(CALLS)


# ---- gathered runs: nothing of a paused node goes on after it ----


async def slow_other(inputs):
    # Many more turns of the loop than the paused run takes to return.
    for _ in range(500):
        await asyncio.sleep(0)
    CALLS["finished"] += 1
    return "other"


async def slow_score(item):
    if item["q"] == "a":
        return interrupt({"question": "a"})
    return await slow_other(item)


def squashed_with_slow_branch():
    approve = transform(ask_async, ["q"], "approved", name="approve")
    return [parallel([approve, transform(slow_other, ["q"], "other", name="o")], name="fan")]


@pytest.mark.parametrize(
    ("steps", "other_runs"),
    [
        pytest.param(squashed_with_slow_branch, 1, id="squashed parallel"),
        pytest.param(lambda: [map_reduce({"q": "items"}, "mapped", slow_score, name="scores")], 2, id="map-reduce"),
    ],
)
async def test_a_paused_node_leaves_none_of_its_runs_going(steps, other_runs):
    app = Pipeline(steps(), state_type=State).graph.compile(checkpointer=MemorySaver())
    paused = await app.ainvoke({"q": "q", "items": ["a", "b", "c"]}, THREAD)
    assert [i.value for i in paused["__interrupt__"]]
    assert asyncio.all_tasks() == {asyncio.current_task()}
    # The other runs went to their end before the node paused; the node keeps none of their results.
    assert CALLS["finished"] == other_runs
    assert "other" not in paused and "mapped" not in paused


class Sibling:
    """A run beside the one that pauses, keeping where it got: "running", "finished" or "cancelled".

    ``turns`` is how many loop iterations it awaits before it finishes; None waits until it is cancelled. Once
    cancelled, it cleans up for ``cleanup`` more iterations before it ends.
    """

    def __init__(self, turns, cleanup=0):
        self.turns = turns
        self.cleanup = cleanup
        self.status = None

    async def __call__(self, inputs):
        self.status = "running"
        try:
            if self.turns is None:
                await asyncio.Event().wait()
            for _ in range(self.turns):
                await asyncio.sleep(0)
        except asyncio.CancelledError:
            for _ in range(self.cleanup):
                await asyncio.sleep(0)
            self.status = "cancelled"
            raise
        self.status = "finished"
        return "sibling"


def cancel_after(turns, task):
    """Cancels ``task`` once the loop has turned ``turns`` more times (at once for 0), unless it ended meanwhile."""
    if task.done():
        return
    if turns == 0:
        task.cancel()
    else:
        asyncio.get_running_loop().call_soon(cancel_after, turns - 1, task)


def pausing(asks, run):
    """The run that pauses (or answers "yes" when ``asks`` is false): it lets the siblings start, then schedules the
    cancellation of the whole run ``run["turns"]`` loop iterations ahead and calls ``interrupt()``."""

    async def ask(inputs):
        await asyncio.sleep(0)
        cancel_after(run["turns"], run["task"])
        return interrupt({"question": "q"}) if asks else "yes"

    return ask


def squashed_around_a_pause(asks, siblings, run):
    branches = [transform(pausing(asks, run), ["q"], "approved", name="approve")]
    branches += [transform(sib, ["q"], "other", name=f"sibling{i}") for i, sib in enumerate(siblings)]
    return [parallel(branches, name="fan")]


def map_reduce_around_a_pause(asks, siblings, run):
    ask = pausing(asks, run)

    async def item(inputs):
        return await (ask(inputs) if inputs["q"] == "a" else siblings[int(inputs["q"])](inputs))

    return [map_reduce({"q": "items"}, "mapped", item, name="scores")]


@pytest.mark.parametrize("asks", [True, False], ids=["pauses", "answers"])
@pytest.mark.parametrize(
    "sibling_turns",
    [
        pytest.param(((30, 0), (3, 0)), id="siblings that finish"),
        pytest.param(((None, 5), (30, 0)), id="a long call that cleans up"),
    ],
)
@pytest.mark.parametrize("layout", [squashed_around_a_pause, map_reduce_around_a_pause], ids=["squashed", "map-reduce"])
async def test_a_run_cancelled_around_a_pause_leaves_no_sibling_running(layout, sibling_turns, asks):
    # The cancellation comes at every loop iteration from the pause on, past the run's end.
    outcomes = set()
    for turns in range(60):
        siblings = [Sibling(*turns) for turns in sibling_turns]
        run = {"turns": turns}
        app = Pipeline(layout(asks, siblings, run), state_type=State).graph.compile(checkpointer=MemorySaver())
        items = ["a", *map(str, range(len(siblings)))]
        run["task"] = task = asyncio.create_task(app.ainvoke({"q": "q", "items": items}, THREAD))
        try:
            await task
            outcomes.add("ended")
        except asyncio.CancelledError:
            outcomes.add("cancelled")
        at_end = [sib.status for sib in siblings]
        assert set(at_end) <= {"finished", "cancelled"}, f"cancelled {turns} iterations after the pause: {at_end}"
        assert await tasks_left() == []
        assert [sib.status for sib in siblings] == at_end
    # The cancellations reach the run before and (when it can end by itself) after its end.
    assert "cancelled" in outcomes and ("ended" in outcomes or siblings[0].turns is None)


# ---- pauses in several branches of one node ----


class Reviews(TypedDict, total=False):
    q: str
    votes: Annotated[list, operator.add]


def reviewer(who, pauses=True):
    async def review(inputs):
        # Which reviewer reaches interrupt() first changes from run to run, as network latency would.
        CALLS[who] += 1
        for _ in range(CALLS[who] % 2 if who == "legal" else 1 - CALLS[who] % 2):
            await asyncio.sleep(0)
        answer = interrupt({"reviewer": who}) if pauses else "no question"
        return [f"{who} got {answer}"]

    return review


def reviewing(branches, squash):
    return Pipeline([parallel(branches, squash=squash, name="review")], state_type=Reviews)


def two_reviewers(squash):
    return reviewing([transform(reviewer(w), ["q"], "votes", name=w) for w in ("legal", "style")], squash)


async def answer_each_pause(app):
    """Runs ``app`` on a checkpointed thread, answering each pause by its interrupt id with "for <reviewer>"."""
    out = await app.ainvoke({"q": "draft"}, THREAD)
    rounds = []
    while out.get("__interrupt__") and len(rounds) < 4:
        rounds.append(sorted(i.value["reviewer"] for i in out["__interrupt__"]))
        resume = {i.id: f"for {i.value['reviewer']}" for i in out["__interrupt__"]}
        out = await app.ainvoke(Command(resume=resume), THREAD)
    return rounds, sorted(out["votes"])


async def test_pauses_in_two_expanded_branches_each_get_their_own_answer():
    rounds, votes = await answer_each_pause(two_reviewers(squash=False).graph.compile(checkpointer=MemorySaver()))
    assert rounds == [["legal", "style"]]
    assert votes == ["legal got for legal", "style got for style"]


async def test_a_pause_in_one_of_two_squashed_branches_resumes_there():
    branches = [transform(reviewer("legal"), ["q"], "votes", name="legal")]
    branches.append(transform(reviewer("style", pauses=False), ["q"], "votes", name="style"))
    rounds, votes = await answer_each_pause(reviewing(branches, squash=True).graph.compile(checkpointer=MemorySaver()))
    assert rounds == [["legal"]]
    assert votes == ["legal got for legal", "style got no question"]


def run_on_graph(pipeline):
    return pipeline.graph.compile(checkpointer=MemorySaver()).ainvoke({"q": "draft"}, THREAD)


def run_with_invoke(pipeline):
    return pipeline.invoke({"q": "draft"})


@pytest.mark.parametrize("run", [run_on_graph, run_with_invoke], ids=["compiled graph", "Pipeline.invoke"])
@pytest.mark.parametrize(
    ("branches", "named"),
    [
        pytest.param(
            lambda: [transform(reviewer(w), ["q"], "votes", name=w) for w in ("legal", "style")],
            "'legal', 'style'",
            id="steps",
        ),
        pytest.param(
            lambda: [
                [
                    transform(reviewer("legal"), ["q"], "votes", name="legal"),
                    transform(other, ["q"], "q", name="record"),
                ],
                transform(other, ["q"], "q", name="calm"),
                transform(reviewer("style"), ["q"], "votes", name="style"),
            ],
            "['legal', 'record'], 'style'",
            id="a list branch",
        ),
    ],
)
async def test_pauses_in_two_squashed_branches_fail_the_run_naming_them(run, branches, named):
    with pytest.raises(RuntimeError) as raised:
        await run(reviewing(branches(), squash=True))
    text = str(raised.value)
    assert "'review'" in text and f"2 of them paused in the same run: {named}." in text
    assert "squash=False" in text


# ---- each place that would handle a failure lets the signal through ----


@pytest.mark.parametrize(
    "handler",
    [
        RaiseStepErrorHandler,
        KeepStepErrorHandler,
        lambda: EmptyStepErrorHandler(["a"]),
        lambda: FallbackStepErrorHandler(lambda *args: {"a": 1}),
    ],
)
@pytest.mark.parametrize("method", ["handle", "_handle"])
@pytest.mark.parametrize(
    "signal",
    [
        GraphInterrupt(()),
        ParentCommand(Command(graph=Command.PARENT, goto="x")),
        ConcurrentPausesError("two paused"),
        KeyboardInterrupt(),
        SystemExit(3),
    ],
    ids=["interrupt", "parent command", "refused pauses", "keyboard interrupt", "exit"],
)
def test_error_handlers_raise_the_signal_itself_and_log_nothing(handler, method, signal, caplog):
    context = ErrorContext(exception=signal, step_name="s", step_type="StateOperatorStep")
    args_before = signal.args
    with pytest.raises(type(signal)) as raised:
        getattr(handler(), method)(signal, {}, {"configurable": {}}, context)
    assert raised.value is signal and signal.args == args_before
    assert caplog.records == []


def test_a_retry_configuration_never_retries_the_signal():
    policy = retry_config_to_langgraph_policy(RetryConfig(max_retries=3, retry_on_exceptions=(Exception,)))
    assert policy.retry_on(RuntimeError("x")) is True
    assert policy.retry_on(GraphInterrupt(())) is False
    assert policy.retry_on(ParentCommand(Command(graph=Command.PARENT))) is False
    assert policy.retry_on(ConcurrentPausesError("two paused")) is False
