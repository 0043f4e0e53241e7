"""Writes of state keys declared with a reducer, from inside a squashed parallel step, on every way of running it.

LangGraph reduces each write of such a key into the value it holds, one write at a time. A squashed parallel step
runs its branches (and the steps of a list branch) inside one node: every write must still reach LangGraph as a
write of its own, in branch order, so the graph ends in the state it reaches when the same steps are nodes of
their own. The table runs each case in three forms, the squashed step, the expanded step and the same graph
written in plain LangGraph, on each path (the pipeline's own invoke, the compiled graph's ainvoke and astream, a
checkpointer, a parent graph). Node names sort in branch order, so the writes of one superstep reach the graph in
branch order in every form.
"""

import asyncio
import operator
from collections.abc import Callable
from dataclasses import dataclass
from typing import Annotated, Any, TypedDict

import pytest
from langchain_core.messages import AIMessage, AnyMessage, BaseMessage, HumanMessage, RemoveMessage
from langgraph.channels.delta import DeltaChannel
from langgraph.checkpoint.memory import MemorySaver
from langgraph.graph import END, START, StateGraph, add_messages
from langgraph.graph.message import REMOVE_ALL_MESSAGES
from langgraph.types import Overwrite

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import guard, if_else, map_reduce, parallel, transform
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep


def append_item(acc, item):
    return acc + [item]  # noqa: RUF005 - the reducer as users write it


def extend_in_place(acc, new):
    acc.extend(new)
    return acc


def concat_writes(state, writes):
    return state + [item for write in writes for item in write]


class Docs(TypedDict, total=False):
    query: str
    docs: Annotated[list, operator.add]
    total: Annotated[int, operator.add]
    winner: str


class Chat(TypedDict, total=False):
    query: str
    messages: Annotated[list[AnyMessage], add_messages]
    total: Annotated[int, operator.add]


class Items(TypedDict, total=False):
    query: str
    docs: Annotated[list, append_item]


class InPlace(TypedDict, total=False):
    query: str
    docs: Annotated[list, extend_in_place]


class Delta(TypedDict, total=False):
    query: str
    docs: Annotated[list, DeltaChannel(concat_writes)]


# ---- the three forms of one case ----


@dataclass
class W:
    """A step (or plain node) named ``name`` that writes ``make()`` to ``key``."""

    name: str
    key: str
    make: Callable[[], Any]


@dataclass
class MR:
    """A map-reduce step named ``name`` whose reduced result, ``[query + "!"]``, goes to ``key``."""

    name: str
    key: str


@dataclass
class Par:
    """A nested parallel step (squashed or expanded like the outer one); in plain LangGraph its branches' nodes."""

    name: str
    branches: list


class Write(BasePipelineStep):
    """Writes ``spec.make()``; keeps each value it returned, with a copy of it taken when returned."""

    def __init__(self, spec):
        super().__init__(spec.name)
        self.spec = spec
        self.returned = []

    async def execute(self, state, config):
        await asyncio.sleep(0)
        value = self.spec.make()
        self.returned.append((value, _snapshot(value)))
        return {self.spec.key: value}


def _snapshot(value):
    return list(value) if isinstance(value, list) else value


def _step(spec, squash):
    if isinstance(spec, list):
        return [_step(item, squash) for item in spec]
    if isinstance(spec, Par):
        return parallel([_step(branch, squash) for branch in spec.branches], squash=squash, name=spec.name)
    if isinstance(spec, MR):
        return map_reduce({"q": "query"}, spec.key, lambda item: item["q"] + "!", name=spec.name)
    return Write(spec)


def pipeline_of(state_type, branches, squash):
    return Pipeline([parallel([_step(b, squash) for b in branches], squash=squash, name="par")], state_type=state_type)


def _node(spec):
    if isinstance(spec, MR):

        async def map_reduce_node(state):
            return {spec.key: [state["query"] + "!"]}

        return map_reduce_node

    async def node(state):
        await asyncio.sleep(0)
        return {spec.key: spec.make()}

    return node


def _wire(graph, spec, preds):
    if isinstance(spec, list):
        for item in spec:
            preds = _wire(graph, item, preds)
        return preds
    if isinstance(spec, Par):
        return [exit for branch in spec.branches for exit in _wire(graph, branch, preds)]
    graph.add_node(spec.name, _node(spec))
    graph.add_edge(preds[0] if len(preds) == 1 else preds, spec.name)
    return [spec.name]


def plain_graph(state_type, branches):
    graph = StateGraph(state_type)
    for exit in _wire(graph, Par("par", branches), [START]):
        graph.add_edge(exit, END)
    return graph


FORMS = {
    "squashed": lambda state_type, branches: pipeline_of(state_type, branches, True),
    "expanded": lambda state_type, branches: pipeline_of(state_type, branches, False),
    "langgraph": plain_graph,
}


def _graph(made):
    return made.graph if isinstance(made, Pipeline) else made


# ---- paths ----


async def _invoke(made, state_type, state):
    if isinstance(made, Pipeline):
        return await made.invoke(state)
    return await made.compile().ainvoke(state)


async def _ainvoke(made, state_type, state):
    return await _graph(made).compile().ainvoke(state)


async def _astream(made, state_type, state):
    chunks = [chunk async for chunk in _graph(made).compile().astream(state, stream_mode="values")]
    return chunks[-1]


async def _checkpointer(made, state_type, state):
    # Two turns of one thread: the second starts from what the first left.
    app = _graph(made).compile(checkpointer=MemorySaver())
    config = {"configurable": {"thread_id": "t"}}
    await app.ainvoke(state, config)
    return await app.ainvoke(state, config)


async def _parent(made, state_type, state):
    parent = StateGraph(state_type)
    parent.add_node("inner", _graph(made).compile())
    parent.add_edge(START, "inner")
    parent.add_edge("inner", END)
    return await parent.compile().ainvoke(state)


PATHS = {
    "invoke": _invoke,
    "ainvoke": _ainvoke,
    "astream": _astream,
    "checkpointer": _checkpointer,
    "parent": _parent,
}


def _plain(value):
    if isinstance(value, list):
        return [_plain(item) for item in value]
    if isinstance(value, BaseMessage):
        return (type(value).__name__, value.id, value.content)
    return value


def _root(error):
    while error.__cause__ is not None:
        error = error.__cause__
    return error


def outcome(form, path, case):
    """What the case's key holds at the end of the run, or the type of the error the run ends with."""
    made = FORMS[form](case.state_type, case.branches)
    try:
        final = asyncio.run(PATHS[path](made, case.state_type, case.initial()))
    except Exception as error:
        return ("raises", type(_root(error)).__name__)
    return _plain(final.get(case.key))


# ---- cases ----


@dataclass
class Case:
    state_type: type
    initial: Callable[[], dict]
    branches: list
    key: str
    # What the pipeline's own invoke ends with.
    expected: Any


def docs(*items):
    return lambda: {"query": "q", "docs": list(items)}


def chat():
    return {"query": "q", "messages": [HumanMessage("old question", id="old")]}


def d(name, value):
    return W(name, "docs", lambda: list(value) if isinstance(value, list) else value)


def total(name, value):
    return W(name, "total", lambda: value)


def msg(name, make):
    return W(name, "messages", make)


def answer(name="a_answer", id="a1"):
    return msg(name, lambda: [AIMessage("answer", id=id)])


def trim(name="b_trim"):
    return msg(name, lambda: [RemoveMessage(id="old")])


def reset(name):
    return msg(name, lambda: [RemoveMessage(id=REMOVE_ALL_MESSAGES), HumanMessage("summary", id="s")])


def ai(id):
    return ("AIMessage", id, "answer")


SUMMARY = ("HumanMessage", "s", "summary")


def overwrite(form):
    return (lambda value: Overwrite(value)) if form == "typed" else (lambda value: {"__overwrite__": value})


def ow(name, value, form="typed"):
    return W(name, "docs", lambda: overwrite(form)(list(value)))


CASES = {
    "add: two branches": Case(Docs, docs("seed"), [d("a", ["a"]), d("b", ["b"])], "docs", ["seed", "a", "b"]),
    "add: list branch": Case(Docs, docs("seed"), [[d("a", ["a"]), d("b", ["b"])]], "docs", ["seed", "a", "b"]),
    "add: lists beside a step": Case(
        Docs,
        lambda: {"query": "q", "total": 1},
        [[total("a1", 2), total("a2", 4)], total("b", 8), [total("c1", 16)]],
        "total",
        31,
    ),
    "add: nested parallel": Case(
        Docs,
        docs("seed"),
        [d("a", ["a"]), Par("p_inner", [d("b", ["b"]), d("c", ["c"])])],
        "docs",
        ["seed", "a", "b", "c"],
    ),
    "add: nested parallel in a list branch": Case(
        Docs,
        docs("seed"),
        [[d("a", ["a"]), Par("p_inner", [d("b", ["b"]), d("c", ["c"])]), d("d", ["d"])]],
        "docs",
        ["seed", "a", "b", "c", "d"],
    ),
    "add: map-reduce beside a step": Case(
        Docs, docs("seed"), [MR("a_map", "docs"), d("b", ["b"])], "docs", ["seed", "q!", "b"]
    ),
    "messages: remove in two branches": Case(Chat, chat, [answer(), trim()], "messages", [ai("a1")]),
    "messages: remove in a list branch": Case(Chat, chat, [[answer(), trim()]], "messages", [ai("a1")]),
    "messages: remove in a list beside a step": Case(
        Chat, chat, [[answer(), trim()], answer("c_other", "o1")], "messages", [ai("a1"), ai("o1")]
    ),
    "messages: remove all, then an add": Case(
        Chat, chat, [reset("a_reset"), answer("b_answer")], "messages", [SUMMARY, ai("a1")]
    ),
    "messages: an add, then remove all": Case(Chat, chat, [answer(), reset("b_reset")], "messages", [SUMMARY]),
    "item reducer: two branches": Case(Items, lambda: {"query": "q"}, [d("a", "x"), d("b", "y")], "docs", ["x", "y"]),
    "item reducer: list branch": Case(Items, lambda: {"query": "q"}, [[d("a", "x"), d("b", "y")]], "docs", ["x", "y"]),
    "in-place reducer: two branches": Case(
        InPlace, docs("seed"), [d("a", ["a"]), d("b", ["b"])], "docs", ["seed", "a", "b"]
    ),
    "in-place reducer: list branch": Case(
        InPlace, docs("seed"), [[d("a", ["a"]), d("b", ["b"])]], "docs", ["seed", "a", "b"]
    ),
    "delta channel: list branch": Case(
        Delta, docs("seed"), [[d("a", ["a"]), d("b", ["b"])]], "docs", ["seed", "a", "b"]
    ),
    "two overwrites": Case(
        Docs, docs("seed"), [ow("a", ["x"]), ow("b", ["y"])], "docs", ("raises", "InvalidUpdateError")
    ),
    "two overwrites in a list branch": Case(Docs, docs("seed"), [[ow("a", ["x"]), ow("b", ["y"])]], "docs", ["y"]),
    "two overwrites in a nested parallel in a list branch": Case(
        Docs,
        docs("seed"),
        [[d("a", ["a"]), Par("p_inner", [ow("b", ["x"]), ow("c", ["y"])]), d("d", ["d"])]],
        "docs",
        ("raises", "InvalidUpdateError"),
    ),
}
for form in ("typed", "dict"):
    CASES |= {
        f"{form} overwrite, then an add": Case(
            Docs, docs("seed"), [ow("a", ["x"], form), d("b", ["y"])], "docs", ["x"]
        ),
        f"{form} overwrite after an add": Case(
            Docs, docs("seed"), [d("a", ["y"]), ow("b", ["x"], form)], "docs", ["x"]
        ),
        f"{form} overwrite, then an add in a list branch": Case(
            Docs, docs("seed"), [[ow("a", ["x"], form), d("b", ["y"])]], "docs", ["x", "y"]
        ),
        f"{form} overwrite in a list beside an add": Case(
            Docs, docs("seed"), [[ow("a1", ["x"], form), d("a2", ["y"])], d("b", ["z"])], "docs", ["x", "y"]
        ),
    }


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", CASES.values(), ids=CASES)
def test_squashed_expanded_and_langgraph_end_alike(case, path):
    outcomes = {form: outcome(form, path, case) for form in FORMS}

    assert outcomes["squashed"] == outcomes["langgraph"]
    assert outcomes["expanded"] == outcomes["langgraph"]
    if path == "invoke":
        assert outcomes["squashed"] == case.expected


# ---- around the table ----


class Seer(BasePipelineStep):
    """Writes ``["c"]`` to ``docs`` after a few turns of the loop, keeping what it saw of ``docs`` then."""

    def __init__(self, name):
        super().__init__(name)
        self.seen = None

    async def execute(self, state, config):
        for _ in range(5):
            await asyncio.sleep(0)
        self.seen = list(state["docs"])
        return {"docs": ["c"]}


@pytest.mark.parametrize("path", ["invoke", "ainvoke", "checkpointer"])
def test_an_in_place_reducer_changes_nothing_a_branch_returned_or_another_branch_sees(path):
    writes = [Write(d(name, [name])) for name in ("a", "b", "d")]
    seer = Seer("c")
    pipeline = Pipeline([parallel([writes[:2], seer, writes[2]], name="par")], state_type=InPlace)

    final = asyncio.run(PATHS[path](pipeline, InPlace, {"query": "q", "docs": ["seed"]}))

    # The other branch saw the state the node was given, and nothing of the list branch's writes.
    assert final["docs"][-4:] == ["a", "b", "c", "d"]
    assert seer.seen == final["docs"][:-4]
    for step in writes:
        assert [value for value, _ in step.returned] == [snapshot for _, snapshot in step.returned]


def test_a_node_returns_a_plain_mapping_unless_a_reducer_key_is_written_twice():
    def updates(branches):
        app = Pipeline([parallel(branches, name="par")], state_type=Docs).graph.compile()

        async def run():
            return [chunk async for chunk in app.astream(docs("seed")(), stream_mode="updates")]

        return asyncio.run(run())

    once = [Write(d("a", ["a"])), Write(W("b", "winner", lambda: "b"))]
    twice = [Write(d("a", ["a"])), Write(W("b", "winner", lambda: "b")), Write(d("c", ["c"]))]

    assert updates(once) == [{"par": {"docs": ["a"], "winner": "b"}}]
    assert updates(twice) == [{"par": [{"docs": ["a"]}, {"winner": "b"}, {"docs": ["c"]}]}]


class Plain(TypedDict, total=False):
    query: str
    docs: list


def _retrieve(state_type):
    return Pipeline(
        [parallel([Write(d("a_bm25", ["bm25"])), Write(d("b_dense", ["dense"]))], name="retrieve")],
        state_type=state_type,
    ).graph.compile()


@pytest.mark.parametrize("path", ["invoke", "ainvoke", "parent"])
@pytest.mark.parametrize(
    ("outer", "inner", "expected"),
    [
        # The library graph keeps its later branch's write, which the outer pipeline adds to its own.
        (Docs, Plain, ["seed", "dense", "x"]),
        # The library graph adds both branches' writes; the outer pipeline takes the later branch's value.
        (Plain, Docs, ["x"]),
        (Docs, Docs, ["seed", "seed", "bm25", "dense", "x"]),
    ],
    ids=["plain library in a reducing pipeline", "reducing library in a plain pipeline", "both reducing"],
)
def test_a_library_graph_run_from_a_step_uses_its_own_reducers(outer, inner, expected, path):
    library = _retrieve(inner)

    async def retrieve(inputs):
        return (await library.ainvoke({"query": inputs["query"], "docs": ["seed"]}))["docs"]

    pipeline = Pipeline(
        [parallel([transform(retrieve, ["query"], "docs", name="a_library"), Write(d("b", ["x"]))], name="par")],
        state_type=outer,
    )

    final = asyncio.run(PATHS[path](pipeline, outer, {"query": "q", "docs": ["seed"]}))

    assert final["docs"][-len(expected) :] == expected


def _holds(state):
    return True


def _fails(state):
    return False


# A list branch [answer, trim] behind a conditional or a guard, beside a step; every step also counts itself.
def _counted(spec):
    step = Write(spec)
    return [step, Write(total(spec.name + "_n", 1))]


BEHIND = {
    "if_else taken": (lambda: if_else(_holds, [*_counted(answer()), *_counted(trim())], Write(answer("x_no"))), 3),
    "if_else not taken": (lambda: if_else(_fails, Write(answer("x_no")), [*_counted(answer()), *_counted(trim())]), 3),
    "guard passes": (lambda: guard(_holds, [*_counted(answer()), *_counted(trim())]), 3),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(("branch", "count"), BEHIND.values(), ids=BEHIND)
def test_conditional_and_guard_list_branches_hand_over_every_write(branch, count, path):
    def final(squash):
        pipeline = Pipeline(
            [parallel([branch(), Write(total("c_other", 1))], squash=squash, name="par")], state_type=Chat
        )
        state = asyncio.run(PATHS[path](pipeline, Chat, chat() | {"total": 0}))
        return _plain(state["messages"]), state["total"]

    squashed = final(True)

    assert squashed == final(False)
    if path == "invoke":
        assert squashed == ([ai("a1")], count)
