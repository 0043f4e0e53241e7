"""State keys declared with a reducer, in the updates a squashed parallel step and a list of steps run in sequence
make inside one graph node.

Every write of such a key reaches the graph as a write of its own, in branch (run) order, for the graph to reduce;
each later step of a list sees the value the graph would hold after the earlier steps' writes.
``test_reducer_writes.py`` compares these forms with the same graph in plain LangGraph on every path.
"""

import asyncio
import operator
from typing import Annotated, TypedDict

import pytest
from langchain_core.messages import AIMessage, AnyMessage
from langgraph.graph import add_messages
from langgraph.types import Overwrite
from pydantic import BaseModel

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import guard, if_else, map_reduce, parallel, subgraph
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

from helpers import run_step


class ListState(TypedDict, total=False):
    query: str
    notes: Annotated[list[str], operator.add]
    winner: str


class ModelState(BaseModel):
    query: str = ""
    notes: Annotated[list[str], operator.add] = []
    winner: str = ""


class MessageState(TypedDict, total=False):
    query: str
    notes: Annotated[list[AnyMessage], add_messages]
    winner: str


class PlainState(TypedDict, total=False):
    query: str
    notes: list[str]
    winner: str


def _text(item):
    return item if isinstance(item, str) else item.content


class Kind:
    """How one kind of reducer key is written and read back."""

    def __init__(self, state_type, value):
        self.state_type, self.value = state_type, value

    def texts(self, notes):
        return [_text(item) for item in notes]


KINDS = {
    "typeddict-add": Kind(ListState, lambda text: [text]),
    "model-add": Kind(ModelState, lambda text: [text]),
    "add-messages": Kind(MessageState, lambda text: [AIMessage(content=text, id=text)]),
}


def _notes(state):
    return state["notes"] if isinstance(state, dict) else state.notes


class Append(BasePipelineStep):
    """Adds its name to ``notes`` (and writes it to ``winner``), keeping the notes it saw in ``seen``."""

    def __init__(self, name, kind, seen, winner=True):
        super().__init__(name)
        self.kind, self.seen, self.winner = kind, seen, winner

    async def execute(self, state, config):
        self.seen[self.name] = self.kind.texts(_notes(state))
        await asyncio.sleep(0)
        update = {"notes": self.kind.value(self.name)}
        if self.winner:
            update["winner"] = self.name
        return update


class Replace(BasePipelineStep):
    """Overwrites ``notes`` with its name, past the reducer."""

    async def execute(self, state, config):
        return {"notes": Overwrite([self.name])}


def _holds(_):
    return True


# Each shape builds the pipeline's steps from ``w(name)`` (an Append step) and ``kind``; the expected notes
# follow "seed" in branch (run) order, and ``seen_by_b`` is what step "b" saw of the notes.
SHAPES = {
    "two branches": (lambda w, kind: [parallel([w("a"), w("b")])], ["a", "b"], ["seed"]),
    "list branch": (lambda w, kind: [parallel([[w("a"), w("b")]])], ["a", "b"], ["seed", "a"]),
    "list branch beside a step": (
        lambda w, kind: [parallel([[w("a"), w("b")], w("c")])],
        ["a", "b", "c"],
        ["seed", "a"],
    ),
    "conditional list branch in a squashed branch": (
        lambda w, kind: [parallel([if_else(_holds, [w("a"), w("b")], w("x")), w("c")])],
        ["a", "b", "c"],
        ["seed", "a"],
    ),
    "guard list branch in a squashed branch": (
        lambda w, kind: [parallel([guard(_holds, [w("a"), w("b")]), w("c")])],
        ["a", "b", "c"],
        ["seed", "a"],
    ),
    "expanded parallel in a squashed branch": (
        lambda w, kind: [parallel([parallel([w("a"), w("b")], squash=False), w("c")])],
        ["a", "b", "c"],
        ["seed"],
    ),
    "map-reduce beside a list branch": (
        lambda w, kind: [
            parallel(
                [
                    map_reduce({"q": "query"}, "notes", lambda item: "m", lambda results: kind.value(results[0])),
                    [w("a"), w("b")],
                ]
            )
        ],
        ["m", "a", "b"],
        ["seed", "a"],
    ),
}


def _run(steps, kind, initial_notes=("seed",)):
    pipeline = Pipeline(steps, state_type=kind.state_type)
    initial = {"query": "q", "notes": [item for text in initial_notes for item in kind.value(text)]}
    return asyncio.run(pipeline.invoke(initial))


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS)
@pytest.mark.parametrize(("build", "expected", "seen_by_b"), SHAPES.values(), ids=SHAPES)
def test_every_value_goes_through_the_reducer(kind, build, expected, seen_by_b):
    seen = {}

    final = _run(build(lambda name: Append(name, kind, seen), kind), kind)

    assert kind.texts(_notes(final)) == ["seed", *expected]
    assert seen["b"] == seen_by_b


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS)
@pytest.mark.parametrize(
    "build",
    [
        # Node names in branch order: the graph applies one superstep's writes in node name order.
        lambda w, squash: [parallel([w("a"), w("b")], squash=squash)],
        lambda w, squash: [parallel([[w("a"), w("b")]], squash=squash)],
        lambda w, squash: [w("a"), parallel([w("b"), [w("c")]], squash=squash), w("d")],
    ],
    ids=["two branches", "list branch", "between steps"],
)
def test_squashed_and_expanded_end_in_the_same_state(kind, build):
    def final_notes(squash):
        seen = {}
        # The expanded branches are nodes of one superstep: a plain key cannot take two values there.
        final = _run(build(lambda name: Append(name, kind, seen, winner=False), squash), kind)
        return kind.texts(_notes(final)), seen

    squashed, expanded = final_notes(True), final_notes(False)
    assert squashed == expanded


@pytest.mark.parametrize(
    ("build", "expected", "seen_by_b"),
    [
        (lambda w: [parallel([[Replace("x"), w("b")]])], ["x", "b"], ["x"]),
        (lambda w: [parallel([[w("a"), Replace("x")]])], ["x"], None),
        # Branches write in one superstep, where the graph drops what follows an Overwrite.
        (lambda w: [parallel([w("a"), Replace("x"), w("b")])], ["x"], ["seed"]),
    ],
    ids=["overwrite then add", "add then overwrite", "overwrite between branches"],
)
def test_an_overwrite_replaces_the_values_before_it(build, expected, seen_by_b):
    kind = KINDS["typeddict-add"]
    seen = {}

    final = _run(build(lambda name: Append(name, kind, seen, winner=False)), kind)

    assert final["notes"] == expected
    assert seen.get("b") == seen_by_b


@pytest.mark.parametrize(
    "branches",
    [
        lambda w: [w("a"), w("b")],
        lambda w: [[w("a"), w("b")]],
        lambda w: [guard(_holds, [w("a"), w("b")])],
    ],
    ids=["two branches", "list branch", "guard list branch"],
)
def test_a_key_without_reducer_takes_the_later_value(branches):
    kind = KINDS["typeddict-add"]
    seen = {}

    final = _run([parallel(branches(lambda name: Append(name, kind, seen)))], kind)

    assert final["winner"] == "b"
    assert final["notes"] == ["seed", "a", "b"]


def test_a_state_without_reducers_keeps_the_later_value():
    kind = Kind(PlainState, lambda text: [text])
    seen = {}

    final = _run([parallel([[Append("a", kind, seen), Append("b", kind, seen)], Append("c", kind, seen)])], kind)

    assert final["notes"] == ["c"]
    assert seen["b"] == ["a"]


def test_outside_a_pipeline_run_values_are_replaced():
    kind = KINDS["typeddict-add"]
    seen = {}
    step = parallel([[Append("a", kind, seen), Append("b", kind, seen)], Append("c", kind, seen)])

    update = run_step(step, {"query": "q", "notes": ["seed"]})

    assert update == {"notes": ["c"], "winner": "c"}
    assert seen["b"] == ["a"]


@pytest.mark.parametrize(
    ("parent_kind", "child_kind", "expected"),
    [
        # The child keeps its later branch's notes only; the parent adds them, then folds its own branches.
        ("typeddict-add", "plain", ["seed", "b", "c", "d"]),
        # The child folds its branches into its notes, which the parent then takes as they are.
        ("plain", "typeddict-add", ["seed", "a", "b"]),
    ],
)
def test_a_nested_pipeline_runs_with_its_own_reducers(parent_kind, child_kind, expected):
    kinds = {**KINDS, "plain": Kind(PlainState, lambda text: [text])}
    parent, child = kinds[parent_kind], kinds[child_kind]
    seen = {}
    inner = Pipeline([parallel([Append("a", child, seen), Append("b", child, seen)])], state_type=child.state_type)
    steps = [subgraph(inner, input_state_map={"notes": "notes"}, output_state_map={"notes": "notes"})]
    if parent is not kinds["plain"]:
        steps.append(parallel([Append("c", parent, seen), Append("d", parent, seen)]))

    final = _run(steps, parent)

    assert final["notes"] == expected


def test_each_run_folds_with_its_own_graphs_reducers():
    # Runs of two pipelines in turn, then of one whose graph is rebuilt for another state type and back.
    kind = KINDS["typeddict-add"]
    seen = {}

    def steps():
        return [parallel([[Append("a", kind, seen), Append("b", kind, seen)], Append("c", kind, seen)])]

    folding, replacing = Pipeline(steps(), state_type=ListState), Pipeline(steps(), state_type=PlainState)
    initial = {"query": "q", "notes": ["seed"]}
    for _ in range(2):
        assert asyncio.run(folding.invoke(initial))["notes"] == ["seed", "a", "b", "c"]
        assert asyncio.run(replacing.invoke(initial))["notes"] == ["c"]

    for state_type, expected in [(PlainState, ["c"]), (ListState, ["seed", "a", "b", "c"])]:
        folding.state_type = state_type
        assert asyncio.run(folding.invoke(initial))["notes"] == expected
