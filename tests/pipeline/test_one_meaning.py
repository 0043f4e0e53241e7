"""One pipeline, one meaning: how a parallel step is laid out (squashed into one node or expanded into a node per
branch step), how deep a shape stands and whether a step object is used twice change the graph, never the result.

Each row is a shape of steps and the same graph written in plain LangGraph (its twin). Every row runs in both
layouts, at the top of a pipeline, inside a branch of a squashed and of an expanded parallel step and inside a
conditional's arm, through ``Pipeline.invoke``, the compiled graph, a checkpointed thread and a parent graph; the
logs (as multisets, in order along a path) and the final states must be the twin's.
"""

import operator
from collections import Counter
from dataclasses import dataclass, field
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import guard, if_else, parallel, switch, terminate, transform
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler

from helpers import RECURSION_LIMIT, RUN_PATHS


class State(TypedDict, total=False):
    q: str
    ok: bool
    flag: bool
    route: str
    arm: bool
    precise: bool
    log: Annotated[list, operator.add]


# User code is async, so that no run waits on a worker thread.
def entry(name):
    async def write(inputs):
        return [name]

    return write


def key(name):
    async def condition(state):
        return state[name]

    return condition


holds = key  # a flag, as a condition reads it


def L(name):
    """A step that adds its name to the log."""
    return transform(entry(name), ["q"], "log", name=name)


class Unreachable(ConditionalStep):
    """A conditional step whose route selection always fails."""

    async def select_path(self, state, config):
        raise ConnectionError(f"{self.name}: router unreachable")


def kept(branches):
    return Unreachable("router", branches, key("route"), error_handler=KeepStepErrorHandler())


# ---- twins: the same graphs in plain LangGraph ----


class Plain:
    """A plain LangGraph graph built node by node. A branch that ends goes to its parallel's join (which waits
    for every branch that is still running); a path that ends at the top goes to END."""

    def __init__(self):
        self.graph = StateGraph(State)

    def log(self, name, *after, writes=None):
        async def node(state):
            return {"log": [writes or name]}

        self.graph.add_node(name, node)
        for source in after:
            self.graph.add_edge(source, name)
        return name

    def step(self, name, *after):
        """A node that writes nothing (the entry of a branch)."""

        async def node(state):
            return None

        self.graph.add_node(name, node)
        for source in after:
            self.graph.add_edge(source, name)
        return name

    def route(self, name, after, choose):
        async def node(state):
            return Command(goto=choose(state))

        self.graph.add_node(name, node)
        self.graph.add_edge(after, name)
        return name

    def meet(self, name, *after):
        """A node that runs once every one of ``after`` has run (a waiting edge)."""
        self.step(name)
        self.graph.add_edge(list(after), name)
        return name

    def join(self, name, *after):
        async def node(state):
            return None

        self.graph.add_node(name, node, defer=True)
        for source in after:
            self.graph.add_edge(source, name)
        return name

    def end(self, *exits):
        for source in exits:
            self.graph.add_edge(source, END)
        return self.graph


def flagged(name, then, otherwise):
    return lambda state: then if state[name] else otherwise


# ---- the rows ----


@dataclass
class Row:
    shape: object  # squash -> list of steps
    twin: object  # (Plain, predecessor) -> exit nodes
    inputs: list
    # The log of each input at the top of a pipeline, in an order its paths keep.
    expected: list
    # Sequences that every log holding all of their names keeps in order.
    chains: list = field(default_factory=list)
    # Names that no graph node's name may contain (steps that can never run are not laid out).
    absent: tuple = ()
    # The twin and logs of the expanded layout, where they differ.
    expanded_twin: object = None
    expanded: list = None
    wraps: tuple = ("top", "in a squashed branch", "in an expanded branch", "in a conditional arm")


def all_ended_fanout(squash):
    fanout = parallel(
        [guard(holds("ok"), L("wiki"), name="Gw"), guard(holds("flag"), L("news"), name="Gn")],
        squash=squash,
        name="F",
    )
    return [L("a"), fanout, L("answer")]


def all_ended_fanout_twin(p, after):
    a = p.log("a", after)
    p.route("Gw", a, flagged("ok", "wiki", "F_join"))
    p.route("Gn", a, flagged("flag", "news", "F_join"))
    p.join("F_join", p.log("wiki"), p.log("news"))
    return [p.log("answer", "F_join")]


def after_its_end(ender):
    def shape(squash):
        return [L("a"), parallel([[*ender(), L("X")], L("b")], squash=squash, name="P"), L("z")]

    return shape


def after_its_end_twin(ender_twin):
    def twin(p, after):
        a = p.log("a", after)
        exits = ender_twin(p, a, "P_join")
        p.join("P_join", *([p.log("X", *exits)] if exits else []), p.log("b", a))
        return [p.log("z", "P_join")]

    return twin


def terminator_ender_twin(p, after, branch_end):
    p.graph.add_edge(p.log("c", after), branch_end)
    return []


def guard_ender_twin(p, after, branch_end):
    p.route("G", after, flagged("ok", "g", branch_end))
    return [p.log("g")]


def switch_ender_twin(p, after, branch_end):
    p.route("sw", after, lambda s: "x" if s["route"] == "x" else branch_end)
    return [p.log("x")]


def cut_in_parallel(squash):
    cut = [L("a"), terminate(name="stop"), L("never")]
    return [L("s"), parallel([cut, L("y")], squash=squash, name="P"), L("z")]


def cut_in_parallel_twin(p, after):
    s = p.log("s", after)
    p.graph.add_edge(p.log("a", s), "P_join")
    p.join("P_join", p.log("y", s))
    return [p.log("z", "P_join")]


def cut_in_arm(squash):
    return [L("s"), if_else(holds("ok"), [L("a"), terminate(name="stop"), L("never")], L("y"), name="C"), L("z")]


def cut_in_arm_twin(p, after):
    p.route("C", p.log("s", after), flagged("ok", "a", "y"))
    p.graph.add_edge(p.log("a"), END)
    return [p.log("z", p.log("y"))]


def shared_in_arms(squash):
    retrieve = L("retrieve")
    return [if_else(holds("precise"), [retrieve, L("rerank")], retrieve, name="mode"), L("answer")]


def shared_in_arms_twin(p, after):
    p.route("mode", after, flagged("precise", "retrieve", "retrieve_2"))
    rerank = p.log("rerank", p.log("retrieve"))
    return [p.log("answer", rerank, p.log("retrieve_2", writes="retrieve"))]


def shared_beside_nested(squash):
    s = L("s")
    inner = parallel([s, L("b")], squash=squash, name="Q")
    outer = parallel([[inner, L("t")], L("o")], squash=squash, name="P")
    return [if_else(holds("precise"), s, outer, name="mode"), L("z")]


def shared_beside_nested_twin(p, after):
    p.route("mode", after, flagged("precise", "s", "P_in"))
    inner_in = p.step("P_in")
    p.meet("Q_join", p.log("s_2", inner_in, writes="s"), p.log("b", inner_in))
    p.meet("P_join", p.log("t", "Q_join"), p.log("o", inner_in))
    return [p.log("z", p.log("s"), "P_join")]


def first_and_in_parallel(squash):
    s = L("retrieve")
    return [s, parallel([s, L("web")], squash=squash, name="P"), L("z")]


def first_and_in_parallel_twin(p, after):
    s = p.log("retrieve", after)
    p.meet("P_join", p.log("retrieve_2", s, writes="retrieve"), p.log("web", s))
    return [p.log("z", "P_join")]


def first_and_in_arm(squash):
    s = L("retrieve")
    return [s, if_else(holds("ok"), s, L("web"), name="retry"), L("z")]


def first_and_in_arm_twin(p, after):
    p.route("retry", p.log("retrieve", after), flagged("ok", "retrieve_2", "web"))
    return [p.log("z", p.log("retrieve_2", writes="retrieve"), p.log("web"))]


def first_and_last(squash):
    s = L("retrieve")
    return [s, L("x"), s]


def first_and_last_twin(p, after):
    return [p.log("retrieve_2", p.log("x", p.log("retrieve", after)), writes="retrieve")]


def conditional_in_two_branches(squash):
    c = if_else(holds("flag"), L("y"), L("n"), name="c")
    inner = parallel([[c, L("after1")], [L("r"), c, L("after2")]], squash=squash, name="Q")
    return [L("a"), parallel([[inner, L("t")], L("s")], squash=squash, name="P"), L("z")]


def conditional_in_two_branches_twin(p, after):
    a = p.log("a", after)
    p.route("c", a, flagged("flag", "y", "n"))
    after1 = p.log("after1", p.log("y", writes="y"), p.log("n"))
    p.route("c_2", p.log("r", a), flagged("flag", "y_2", "n_2"))
    after2 = p.log("after2", p.log("y_2", writes="y"), p.log("n_2", writes="n"))
    p.meet("Q_join", after1, after2)
    p.meet("P_join", p.log("t", "Q_join"), p.log("s", a))
    return [p.log("z", "P_join")]


def inside_and_after_parallel(squash):
    s = L("S")
    fan = parallel([[s], [L("b")]], squash=squash, name="P")
    return [L("a"), fan, if_else(holds("flag"), [s, L("after_s")], [L("n")], name="ie"), L("z")]


def inside_and_after_parallel_twin(p, after):
    a = p.log("a", after)
    p.meet("P_join", p.log("S", a), p.log("b", a))
    p.route("ie", "P_join", flagged("flag", "S_2", "n"))
    return [p.log("z", p.log("after_s", p.log("S_2", writes="S")), p.log("n"))]


def kept_failure(branches):
    return lambda squash: [L("a"), kept(branches()), L("z")]


def kept_failure_to_default_twin(p, after):
    p.route("router", p.log("a", after), lambda s: "d")
    return [p.log("z", p.log("d"))]


def kept_failure_without_default_twin(p, after):
    p.route("router", p.log("a", after), lambda s: END)
    return []


def kept_failure_to_a_further_use(first_use):
    # The default branch's step was used before, so the default is laid out as a further use of it.
    def shape(squash):
        d = L("d")
        return [*first_use(d, squash), kept({"x": [L("x")], DEFAULT_BRANCH: [d]}), L("z")]

    return shape


def kept_failure_to_a_further_use_twin(first_use_twin):
    def twin(p, after):
        p.route("router", first_use_twin(p, after), lambda s: "d_2")
        return [p.log("z", p.log("d_2", writes="d"))]

    return twin


def default_used_first_twin(p, after):
    return p.log("mid", p.log("d", after))


def default_used_in_parallel_twin(p, after):
    return p.meet("P_join", p.log("d", after), p.log("b", after))


def no_arm(name="C"):
    """A conditional step none of whose routes has a step to enter."""
    return ConditionalStep(name, {"x": None, "none": None}, key("route"))


def no_arm_on_the_path(squash):
    return [L("a"), no_arm(), L("z")]


def no_arm_in_parallel(branches):
    return lambda squash: [L("a"), parallel(branches(), squash=squash, name="P"), L("z")]


def no_arm_on_the_path_twin(p, after):
    p.route("C", p.log("a", after), lambda s: END)
    return []


def no_arm_in_a_branch_twin(p, after):
    a = p.log("a", after)
    p.route("C", a, lambda s: "P_join")
    p.join("P_join", p.log("y", a))
    return [p.log("z", "P_join")]


def every_branch_a_terminator(squash):
    fan = parallel([[L("b"), terminate(name="T1")], [terminate(name="T2")]], squash=squash, name="P")
    return [L("a"), fan, L("z")]


def every_branch_a_terminator_twin(p, after):
    p.log("b", p.log("a", after))
    p.graph.add_edge("b", END)
    return []


def every_arm_a_terminator(squash):
    ends = if_else(holds("ok"), [L("y"), terminate(name="T1")], terminate(name="T2"), name="C")
    return [L("a"), ends, L("z")]


def every_arm_a_terminator_twin(p, after):
    p.route("C", p.log("a", after), flagged("ok", "y", END))
    p.graph.add_edge(p.log("y"), END)
    return []


def guard_in_arm(squash):
    arm = [L("y"), guard(holds("flag"), L("g"), name="G"), L("y2")]
    return [L("a"), if_else(holds("ok"), arm, L("n"), name="C"), L("z")]


def guard_in_arm_twin(p, after):
    p.route("C", p.log("a", after), flagged("ok", "y", "n"))
    p.route("G", p.log("y"), flagged("flag", "g", END))
    return [p.log("z", p.log("y2", p.log("g")), p.log("n"))]


def last_of_two_branches(branches):
    def shape(squash):
        s = L("S")
        return [L("a"), parallel(branches(s), squash=squash, name="P"), L("z")]

    return shape


def last_of_two_branches_twin(heads, runs):
    # The squashed layout runs the step once per branch; the expanded one lays it out as one node, which the
    # branches enter in one superstep.
    def twin(p, after):
        a = p.log("a", after)
        starts = [p.log(head, a) for head in heads] if heads else [a, a]
        if runs == 1:
            lasts = [p.log("S", *dict.fromkeys(starts))]
        else:
            lasts = [p.log(f"S_{i}", start, writes="S") for i, start in enumerate(starts)]
        p.meet("P_join", *lasts)
        return [p.log("z", "P_join")]

    return twin


def two_branches_twin(heads):
    return last_of_two_branches_twin(heads, 2)


OK = {"q": "q", "ok": True, "flag": False, "route": "x"}
NOT_OK = {"q": "q", "ok": False, "flag": False, "route": "none"}
FLAG = {"q": "q", "ok": False, "flag": True, "route": "x"}
BOTH = {"q": "q", "ok": True, "flag": True, "route": "x"}
PRECISE = [{"q": "q", "precise": True}, {"q": "q", "precise": False}]

LAYOUT_WRAPS = ("top", "in an expanded branch", "in a conditional arm")

ROWS = {
    # A parallel step whose branches all end at run time: its join runs, and so do the steps after it.
    "every branch ended at run time": Row(
        all_ended_fanout,
        all_ended_fanout_twin,
        [NOT_OK, FLAG],
        [["a", "answer"], ["a", "news", "answer"]],
        chains=[["a", "news", "answer"]],
    ),
    # The rest of a branch's list does not run once the branch has ended, in either layout.
    "branch after a terminator": Row(
        after_its_end(lambda: [L("c"), terminate(name="T")]),
        after_its_end_twin(terminator_ender_twin),
        [NOT_OK],
        [["a", "c", "b", "z"]],
        chains=[["a", "c", "z"]],
        absent=("X",),
    ),
    "branch after a failed guard": Row(
        after_its_end(lambda: [guard(holds("ok"), L("g"), name="G")]),
        after_its_end_twin(guard_ender_twin),
        [NOT_OK, OK],
        [["a", "b", "z"], ["a", "g", "X", "b", "z"]],
        chains=[["a", "g", "X", "z"]],
    ),
    "branch after a route without a branch": Row(
        after_its_end(lambda: [switch(key("route"), {"x": L("x")}, name="sw")]),
        after_its_end_twin(switch_ender_twin),
        [NOT_OK, OK],
        [["a", "b", "z"], ["a", "x", "X", "b", "z"]],
        chains=[["a", "x", "X", "z"]],
    ),
    # Steps written after a terminator never run and are not laid out.
    "terminator mid-list in a branch": Row(
        cut_in_parallel,
        cut_in_parallel_twin,
        [NOT_OK],
        [["s", "a", "y", "z"]],
        chains=[["s", "a", "z"]],
        absent=("never",),
    ),
    "terminator mid-list in an arm": Row(
        cut_in_arm, cut_in_arm_twin, [OK, NOT_OK], [["s", "a"], ["s", "y", "z"]], chains=[["s", "a"]], absent=("never",)
    ),
    # One step object in several places runs once per use, followed by what was written after that use.
    "step in both arms, followed in one": Row(
        shared_in_arms,
        shared_in_arms_twin,
        PRECISE,
        [["retrieve", "rerank", "answer"], ["retrieve", "answer"]],
        chains=[["retrieve", "rerank", "answer"]],
    ),
    "step in one arm and in a nested parallel in the other": Row(
        shared_beside_nested,
        shared_beside_nested_twin,
        PRECISE,
        [["s", "z"], ["s", "b", "t", "o", "z"]],
        chains=[["s", "t", "z"]],
    ),
    "step first and in a parallel": Row(
        first_and_in_parallel, first_and_in_parallel_twin, [OK], [["retrieve", "retrieve", "web", "z"]]
    ),
    "step first and in an arm": Row(
        first_and_in_arm,
        first_and_in_arm_twin,
        [OK, NOT_OK],
        [["retrieve", "retrieve", "z"], ["retrieve", "web", "z"]],
        chains=[["retrieve", "web", "z"]],
    ),
    "step first and last": Row(first_and_last, first_and_last_twin, [OK], [["retrieve", "x", "retrieve"]]),
    "conditional in two branches of a nested parallel": Row(
        conditional_in_two_branches,
        conditional_in_two_branches_twin,
        [FLAG, NOT_OK],
        [
            ["a", "y", "after1", "r", "y", "after2", "t", "s", "z"],
            ["a", "n", "after1", "r", "n", "after2", "t", "s", "z"],
        ],
        chains=[["a", "r", "after2", "t", "z"]],
    ),
    "step in a parallel and after it in an arm": Row(
        inside_and_after_parallel,
        inside_and_after_parallel_twin,
        [FLAG, NOT_OK],
        [["a", "S", "b", "S", "after_s", "z"], ["a", "S", "b", "n", "z"]],
        chains=[["a", "b", "after_s", "z"], ["a", "b", "n", "z"]],
    ),
    # A failed route selection kept by the error handler takes the default branch, or ends the path without one.
    "kept route failure, default branch": Row(
        kept_failure(lambda: {"x": [L("x")], DEFAULT_BRANCH: [L("d")]}),
        kept_failure_to_default_twin,
        [OK],
        [["a", "d", "z"]],
        chains=[["a", "d", "z"]],
    ),
    "kept route failure, no default branch": Row(
        kept_failure(lambda: {"x": [L("x")]}), kept_failure_without_default_twin, [OK], [["a"]]
    ),
    "kept route failure, default step used before": Row(
        kept_failure_to_a_further_use(lambda d, squash: [d, L("mid")]),
        kept_failure_to_a_further_use_twin(default_used_first_twin),
        [OK],
        [["d", "mid", "d", "z"]],
        chains=[["d", "mid", "d", "z"]],
    ),
    "kept route failure, default step used in a parallel before": Row(
        kept_failure_to_a_further_use(lambda d, squash: [parallel([d, L("b")], squash=squash, name="P")]),
        kept_failure_to_a_further_use_twin(default_used_in_parallel_twin),
        [OK],
        [["d", "b", "d", "z"]],
        chains=[["b", "d", "z"]],
    ),
    # A conditional step with no step in any arm ends the path it stands on, whichever route it takes.
    "conditional with no arm to enter": Row(no_arm_on_the_path, no_arm_on_the_path_twin, [OK, NOT_OK], [["a"], ["a"]]),
    "conditional with no arm to enter in a branch": Row(
        no_arm_in_parallel(lambda: [[no_arm(), L("never")], L("y")]),
        no_arm_in_a_branch_twin,
        [OK, NOT_OK],
        [["a", "y", "z"], ["a", "y", "z"]],
        absent=("never",),
    ),
    "conditional with no arm to enter in every branch": Row(
        no_arm_in_parallel(lambda: [[no_arm(), L("never")]]),
        no_arm_on_the_path_twin,
        [OK, NOT_OK],
        [["a"], ["a"]],
        absent=("never",),
    ),
    # Branches that all end by construction end the path the parallel or conditional step stands in.
    "every branch a terminator": Row(every_branch_a_terminator, every_branch_a_terminator_twin, [OK], [["a", "b"]]),
    "every arm a terminator": Row(
        every_arm_a_terminator, every_arm_a_terminator_twin, [OK, NOT_OK], [["a", "y"], ["a"]]
    ),
    "guard fails in an arm": Row(
        guard_in_arm,
        guard_in_arm_twin,
        [OK, BOTH],
        [["a", "y"], ["a", "y", "g", "y2", "z"]],
        chains=[["a", "y", "g", "z"]],
    ),
    # The one place a step object used twice stays one node: the last step of two branches of one expanded
    # parallel step. Squashed, each branch runs it.
    "same step ends two branches": Row(
        last_of_two_branches(lambda s: [s, s]),
        two_branches_twin([]),
        [OK],
        [["a", "S", "S", "z"]],
        expanded_twin=last_of_two_branches_twin([], 1),
        expanded=[["a", "S", "z"]],
        wraps=LAYOUT_WRAPS,
    ),
    "same step ends two equal branches": Row(
        last_of_two_branches(lambda s: [[L("B"), s], [L("C"), s]]),
        two_branches_twin(["B", "C"]),
        [OK],
        [["a", "B", "S", "C", "S", "z"]],
        expanded_twin=last_of_two_branches_twin(["B", "C"], 1),
        expanded=[["a", "B", "C", "S", "z"]],
        wraps=LAYOUT_WRAPS,
    ),
}


# ---- nesting: the same shape at the top, in a parallel step's branch, in a conditional's arm ----


def wrapped(wrap, steps):
    if wrap == "top":
        return steps
    if wrap == "in a conditional arm":
        return [if_else(holds("arm"), steps, L("otherwise"), name="outer_if"), L("after")]
    outer = parallel([steps, L("beside")], squash=wrap == "in a squashed branch", name="W")
    return [outer, L("after")]


def twin_graph(wrap, twin):
    p = Plain()
    if wrap == "top":
        return p.end(*twin(p, START))
    if wrap == "in a conditional arm":
        p.route("outer_if", START, flagged("arm", "outer_arm", "otherwise"))
        exits = twin(p, p.step("outer_arm"))
        return p.end(p.log("after", *exits, p.log("otherwise")))
    # A branch's end is the end of a run of its own: the branch runs as a nested graph.
    child = twin_graph("top", twin).compile()

    async def branch(state):
        final = await child.ainvoke({**state, "log": []}, {"recursion_limit": RECURSION_LIMIT})
        return {"log": final["log"]}

    p.graph.add_node("W_core", branch)
    p.graph.add_edge(START, "W_core")
    p.graph.add_edge(["W_core", p.log("beside", START)], p.log("after"))
    return p.end("after")


def compared(final):
    return {**final, "log": Counter(final["log"])}


def is_subsequence(chain, log):
    rest = iter(log)
    return all(name in rest for name in chain)


def cases():
    for row_id, row in ROWS.items():
        for wrap in row.wraps:
            for squash in (True, False):
                for path in RUN_PATHS:
                    layout = "squashed" if squash else "expanded"
                    yield pytest.param(row, wrap, squash, path, id=f"{row_id}-{wrap}-{layout}-{path}")


@pytest.mark.parametrize(("row", "wrap", "squash", "path"), list(cases()))
async def test_both_layouts_end_as_the_plain_graph_does(row, wrap, squash, path):
    twin = row.twin if squash or row.expanded_twin is None else row.expanded_twin
    inputs = [{**given, "arm": True} for given in row.inputs]
    pipeline = Pipeline(wrapped(wrap, row.shape(squash)), state_type=State, recursion_limit=RECURSION_LIMIT)

    got = await RUN_PATHS[path](pipeline, State, inputs)
    expected = await RUN_PATHS[path](twin_graph(wrap, twin), State, inputs)

    assert [compared(final) for final in got] == [compared(final) for final in expected]
    for final in got:
        for chain in row.chains:
            if set(chain) <= set(final["log"]):
                assert is_subsequence(chain, final["log"]), f"{chain} out of order in {final['log']}"
        if "after" in final["log"]:
            assert final["log"][-1] == "after"
    for name in row.absent:
        assert not [node for node in pipeline.graph.nodes if name in node]


@pytest.mark.parametrize("squash", [True, False], ids=["squashed", "expanded"])
@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS)
async def test_the_twins_give_the_logs_written_down(row, squash):
    # Guards the table itself: each twin at the top ends with the logs the row spells out.
    twin, logs = row.twin, row.expected
    if not squash and row.expanded_twin is not None:
        twin, logs = row.expanded_twin, row.expanded
    app = twin_graph("top", twin).compile()
    for given, log in zip(row.inputs, logs, strict=True):
        assert Counter((await app.ainvoke(given))["log"]) == Counter(log)
