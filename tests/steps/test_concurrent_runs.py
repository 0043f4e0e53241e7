"""Concurrent runs inside one node (the branches of a squashed parallel step, the items of a map-reduce step), owned
from start to end: a failure stops the others before it leaves, pauses never reach the wrong run, the refusal of
concurrent pauses passes every handler and retry."""

import asyncio
import logging
import operator
from collections import Counter
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.checkpoint.memory import MemorySaver
from langgraph.graph import START, StateGraph
from langgraph.types import Command, Send, interrupt

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import map_reduce, parallel, switch, transform
from zorvik_pipeline.steps.no_op_step import NoOpStep
from zorvik_pipeline.steps.step_error_handler import (
    EmptyStepErrorHandler,
    FallbackStepErrorHandler,
    KeepStepErrorHandler,
)
from zorvik_pipeline.utils.error_handling import ConcurrentPausesError

from helpers import CollectingHandler, cancel_once_started, tasks_left

THREAD = {"configurable": {"thread_id": "t"}}
RETRY = RetryConfig(max_retries=2, base_delay=0.0, max_delay=0.0, jitter=False)


class State(TypedDict, total=False):
    q: str
    a: str
    b: str
    items: list[str]
    out: Annotated[list[str], operator.add]


def root_cause(error):
    while error.__cause__ is not None:
        error = error.__cause__
    return error


# ---- a failure stops the other runs ----


class Runs:
    """Two runs of one node: ``a`` fails on the node's first attempt, at once; ``b`` works for a few loop turns,
    logging ("start" | "end" | "cancelled", attempt)."""

    def __init__(self):
        self.attempt = 0
        self.log = []

    async def a(self, inputs):
        self.attempt += 1
        if self.attempt == 1:
            raise ValueError("a fails on the first attempt")
        return "a"

    async def b(self, inputs):
        attempt = self.attempt
        self.log.append(("start", attempt))
        try:
            for _ in range(20):
                await asyncio.sleep(0)
        except asyncio.CancelledError:
            self.log.append(("cancelled", attempt))
            raise
        self.log.append(("end", attempt))
        return "b"


def squashed(runs, **kwargs):
    branches = [transform(runs.a, ["q"], "a", name="A"), transform(runs.b, ["q"], "b", name="B")]
    return parallel(branches, name="P", **kwargs), {"a": "a", "b": "b"}


def mapped(runs, **kwargs):
    async def item(inputs):
        return await (runs.a if inputs["q"] == "a" else runs.b)(inputs)

    return map_reduce({"q": "items"}, "out", item, name="M", **kwargs), {"out": ["a", "b"]}


@pytest.mark.parametrize("layout", [squashed, mapped], ids=["squashed parallel", "map-reduce"])
@pytest.mark.parametrize(
    ("setting", "log"),
    [
        pytest.param({"retry_config": RETRY}, [("start", 1), ("cancelled", 1), ("start", 2), ("end", 2)], id="retry"),
        pytest.param({}, [("start", 1), ("cancelled", 1)], id="keeping handler"),
    ],
)
async def test_a_failure_stops_the_other_runs_before_it_leaves_the_node(layout, setting, log):
    runs = Runs()
    step, written = layout(runs, **setting)
    if not setting:
        step.error_handler = KeepStepErrorHandler()
    out = await Pipeline([step], state_type=State).invoke({"q": "q", "items": ["a", "b"]})

    # The sibling of the failed attempt was cancelled and had ended before the next attempt and before invoke
    # returned; nothing of the run goes on after.
    assert runs.log == log
    assert await tasks_left() == []
    for _ in range(30):
        await asyncio.sleep(0)
    assert runs.log == log
    assert (out.items() >= written.items()) is bool(setting)


# ---- pauses in several items of a map-reduce step ----


seen: set[str] = set()


async def work(inputs: dict[str, Any]) -> str:
    # "a" is slow only the first time (a cold cache), so the items reach interrupt() in another order on resume.
    if inputs["item"] == "a" and "a" not in seen:
        seen.add("a")
        await asyncio.sleep(0.01)
    if inputs["item"] == "quiet":
        return "quiet done"
    return f"{inputs['item']} got {interrupt(inputs['item'])!r}"


async def answer_each_pause(app, items=("a", "b")):
    """Runs ``app`` over ``items`` on a checkpointed thread, answering each pause by its interrupt id with
    "for <item>"."""
    seen.clear()
    out = await app.ainvoke({"q": "q", "items": list(items)}, THREAD)
    while out.get("__interrupt__"):
        out = await app.ainvoke(Command(resume={i.id: f"for {i.value}" for i in out["__interrupt__"]}), THREAD)
    return sorted(out["out"])


def send_twin():
    """The same work in plain LangGraph: each item sent to a node of its own."""

    async def node(s: dict[str, Any]) -> dict[str, Any]:
        return {"out": [await work(s)]}

    graph = StateGraph(State)
    graph.add_node("work", node)
    graph.add_conditional_edges(START, lambda s: [Send("work", {"item": i}) for i in s["items"]], ["work"])
    return graph.compile(checkpointer=MemorySaver())


def mapped_work():
    return Pipeline([map_reduce({"item": "items"}, "out", work, name="work")], state_type=State)


async def test_pauses_in_two_items_are_refused_where_plain_langgraph_sends_them_apart():
    assert await answer_each_pause(send_twin()) == ["a got 'for a'", "b got 'for b'"]

    with pytest.raises(ConcurrentPausesError) as raised:
        await answer_each_pause(mapped_work().graph.compile(checkpointer=MemorySaver()))
    text = str(raised.value)
    assert text.startswith("Map-reduce step 'work' runs its items in one node, and 2 of them paused in the same run: ")
    assert "item 0, item 1." in text and "the wrong item" in text and "Send" in text
    assert isinstance(raised.value, RuntimeError)


async def test_the_refusal_leaves_pipeline_invoke_as_it_is():
    with pytest.raises(ConcurrentPausesError, match=r"paused in the same run: item 0, item 1\."):
        await mapped_work().invoke({"q": "q", "items": ["a", "b"]})


@pytest.mark.parametrize("items", [["a", "quiet"], ["quiet", "b", "quiet"], ["a"]], ids=["first", "middle", "only"])
async def test_one_pausing_item_is_resumed_there(items):
    expected = sorted("quiet done" if i == "quiet" else f"{i} got 'for {i}'" for i in items)
    assert await answer_each_pause(mapped_work().graph.compile(checkpointer=MemorySaver()), items) == expected


# ---- the refusal passes every handler and retry ----


CALLS = Counter()


def asking(who):
    def ask(inputs):
        CALLS[who] += 1
        return interrupt(f"{who}?")

    return ask


def two_pausing_branches(**kwargs):
    branches = [transform(asking("a"), ["q"], "a", name="A"), transform(asking("b"), ["q"], "b", name="B")]
    return parallel(branches, name="P", **kwargs)


def two_pausing_items(**kwargs):
    def ask(inputs):
        return asking(inputs["q"])(inputs)

    return map_reduce({"q": "items"}, "out", ask, name="M", **kwargs)


@pytest.mark.parametrize("layout", [two_pausing_branches, two_pausing_items], ids=["squashed parallel", "map-reduce"])
@pytest.mark.parametrize(
    "setting",
    [
        pytest.param(lambda: {"error_handler": KeepStepErrorHandler()}, id="keep"),
        pytest.param(lambda: {"error_handler": EmptyStepErrorHandler(["a", "b", "out"])}, id="empty"),
        pytest.param(lambda: {"error_handler": FallbackStepErrorHandler(lambda *args: {"a": "x"})}, id="fallback"),
        pytest.param(lambda: {"retry_config": RETRY}, id="retry"),
    ],
)
async def test_the_refusal_of_concurrent_pauses_passes_every_handler_and_retry(layout, setting, caplog):
    CALLS.clear()
    settings = setting()
    handler = settings.pop("error_handler", None)
    step = layout(**settings)
    if handler is not None:
        step.error_handler = handler
    app = Pipeline([step], state_type=State).graph.compile(checkpointer=MemorySaver())
    with caplog.at_level(logging.DEBUG), pytest.raises(ConcurrentPausesError, match="2 of them paused in the same run"):
        await app.ainvoke({"q": "q", "items": ["a", "b"]}, THREAD)
    # Neither handled (no record) nor retried.
    assert [r.getMessage() for r in caplog.records if "Step error occurred" in r.getMessage()] == []
    assert CALLS == {"a": 1, "b": 1}


# ---- a failure beside a pause ----


def pause_and_failure(squash):
    async def ask(inputs):
        CALLS["ask"] += 1
        return interrupt("approve?")

    async def bad(inputs):
        CALLS["bad"] += 1
        for _ in range(5):  # fails once the other has paused
            await asyncio.sleep(0)
        raise ValueError("bad broke")

    if squash is None:

        async def item(inputs):
            return await (ask if inputs["q"] == "ask" else bad)(inputs)

        return map_reduce({"q": "items"}, "out", item, name="M")
    branches = [transform(ask, ["q"], "a", name="ask"), transform(bad, ["q"], "b", name="bad")]
    return parallel(branches, squash=squash, name="P")


@pytest.mark.parametrize("squash", [True, False, None], ids=["squashed", "expanded", "map-reduce"])
async def test_a_failure_beside_a_pause_fails_the_run(squash):
    CALLS.clear()
    app = Pipeline([pause_and_failure(squash)], state_type=State).graph.compile(checkpointer=MemorySaver())
    with pytest.raises(Exception) as raised:
        await app.ainvoke({"q": "q", "items": ["ask", "bad"]}, THREAD)
    assert repr(root_cause(raised.value)) == "ValueError('bad broke')"
    assert CALLS == {"ask": 1, "bad": 1}
    assert await tasks_left() == []


# ---- cancellation while a conditional selects its route ----


@pytest.mark.parametrize("form", ["_execute_with_error_handling", "execute_direct"], ids=["graph", "direct"])
async def test_cancellation_in_route_selection_is_handed_to_the_handler(form):
    started = asyncio.Event()

    async def slow(state):
        started.set()
        await asyncio.sleep(10)

    step = switch(slow, {"yes": NoOpStep("yes")}, error_handler=CollectingHandler(), name="K")
    _, error = await cancel_once_started(getattr(step, form)({"q": "q"}, {"configurable": {}}), started)

    # The handler notes where the run stopped, and the cancellation still ends it.
    assert step.error_handler.errors == [error]
    assert str(error).startswith("Error in ConditionalStep 'K'")
