"""How the join of an expanded parallel step is wired: one waiting edge over one done point per branch
(a branch left by several nodes first meets in a node of its own; a path ending inside a branch meets
its done point too), deferred only around a step that wires its own nodes, and never more edges than
the branches' exits call for. In every layout the join and the steps after it run once."""

import asyncio
from collections import Counter

import pytest
from langgraph.graph import END
from langgraph.types import Command

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.guard_step import GuardStep
from zorvik_pipeline.steps.parallel_step import ParallelStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler
from zorvik_pipeline.steps.terminator_step import TerminatorStep

from helpers import LogState, Mark, RouteFailing


class Gate(BasePipelineStep):
    """Wires its own nodes, as a user's step may: its node ends the run by a command, so its exit
    ("<name>_next") is never reached. Nothing is known of where such a step leads."""

    def add_to_graph(self, graph, previous_endpoints, retry_policy=None):
        after = Mark(f"{self.name}_next")
        graph.add_node(self.name, self._execute_with_error_handling, destinations=(after.name, END))
        graph.add_node(after.name, after._execute_with_error_handling)
        for endpoint in previous_endpoints:
            graph.add_edge(endpoint, self.name)
        return [after.name]

    async def execute(self, state, config):
        return Command(goto=END)


def N(*names):
    return [Mark(name) for name in names]


def P(name, *branches):
    return ParallelStep(name, list(branches), squash=False)


def K(name, branches, **kwargs):
    """A conditional step routed by the run configuration: route key ``config[name]``."""
    return ConditionalStep(name, branches, lambda merged: merged.get(name, "missing"), **kwargs)


def run(pipeline, routes=None):
    final = asyncio.run(pipeline.invoke({"log": []}, {"debug_state": True, **(routes or {})}))
    runs = Counter(event["payload"]["name"] for event in final["__state_logs__"] if event["type"] == "task")
    return final["log"], runs


def deferred_joins(graph):
    return {name for name, node in graph.nodes.items() if name.endswith("_merger") and node.defer}


LAYOUTS = {
    "plain-unequal-branches": (
        lambda: [*N("a"), P("P", N("b1"), N("c1", "c2", "c3")), *N("z")],
        {},
        set(),
        ["a", "b1", "c1", "c2", "c3", "z"],
    ),
    "nested-plain": (
        lambda: [*N("a"), P("P", [P("Q", N("q1"), N("r1", "r2")), *N("t")], N("s1")), *N("z")],
        {},
        set(),
        ["a", "q1", "r1", "r2", "t", "s1", "z"],
    ),
    "squashed-in-a-branch": (
        lambda: [*N("a"), P("P", [ParallelStep("S", N("x")), *N("t")], N("u", "v")), *N("z")],
        {},
        set(),
        ["a", "x", "t", "u", "v", "z"],
    ),
    "conditional-with-default-takes-the-long-arm": (
        lambda: [*N("a"), P("P", [K("K", {"x": N("x1"), DEFAULT_BRANCH: N("y1", "y2", "y3")})], N("c1")), *N("z")],
        {"K": "other"},
        set(),
        ["a", "y1", "y2", "y3", "c1", "z"],
    ),
    "conditional-with-default-takes-the-short-arm": (
        lambda: [
            *N("a"),
            P("P", [K("K", {"x": N("x1"), DEFAULT_BRANCH: N("y1", "y2", "y3")})], N("c1", "c2")),
            *N("z"),
        ],
        {"K": "x"},
        set(),
        ["a", "x1", "c1", "c2", "z"],
    ),
    "terminator-in-a-branch": (
        lambda: [*N("a"), P("P", [*N("b1"), TerminatorStep("T")], N("c1", "c2")), *N("z")],
        {},
        set(),
        ["a", "b1", "c1", "c2", "z"],
    ),
    "guard-fails": (
        lambda: [*N("a"), P("P", GuardStep("G", lambda m: bool(m.get("G")), N("g1"), N("f1")), N("c1")), *N("z")],
        {"G": False},
        set(),
        ["a", "f1", "c1", "z"],
    ),
    "conditional-routes-to-the-end": (
        lambda: [*N("a"), P("P", K("K", {"x": N("x1")}), N("c1")), *N("z")],
        {"K": "nowhere"},
        set(),
        ["a", "c1", "z"],
    ),
    "conditional-with-default-and-an-empty-route": (
        lambda: [*N("a"), P("P", K("K", {"x": [], DEFAULT_BRANCH: N("y1")}), N("c1")), *N("z")],
        {"K": "x"},
        set(),
        ["a", "c1", "z"],
    ),
    # The terminator ends Q's branch only (its path meets Q's join): P's branches reach their exits.
    "terminator-inside-a-nested-parallel": (
        lambda: [*N("a"), P("P", [P("Q", [*N("q1"), TerminatorStep("T")], N("r1")), *N("t")], N("s1", "s2")), *N("z")],
        {},
        set(),
        ["a", "q1", "r1", "t", "s1", "s2", "z"],
    ),
    # One node for the step last in both branches: it runs once per entry into the parallel step, when nothing
    # else is left to run, and the join waits as long.
    "step-shared-by-two-branches": (
        lambda: (lambda s: [*N("a"), P("P", s, [*N("B"), s]), *N("z")])(Mark("S")),
        {},
        {"P_merger"},
        ["a", "B", "S", "z"],
    ),
    # A failure turned into a result takes the conditional's default branch.
    "conditional-failure-kept": (
        lambda: [
            *N("a"),
            P(
                "P",
                RouteFailing("K", {"x": N("x1"), DEFAULT_BRANCH: N("y1")}, error_handler=KeepStepErrorHandler()),
                N("c1"),
            ),
            *N("z"),
        ],
        {"K_fails": True},
        set(),
        ["a", "y1", "c1", "z"],
    ),
    "conditional-failure-kept-nested": (
        lambda: [
            *N("a"),
            P(
                "P",
                [
                    P("Q", RouteFailing("K", {"x": N("x1")}, error_handler=KeepStepErrorHandler()), N("q1", "q2")),
                    *N("t"),
                ],
                N("c1"),
            ),
            *N("z"),
        ],
        {"K_fails": True},
        set(),
        ["a", "q1", "q2", "t", "c1", "z"],
    ),
    "step-wiring-its-own-nodes": (
        lambda: [*N("a"), P("P", Gate("o"), N("c1", "c2")), *N("z")],
        {},
        {"P_merger"},
        ["a", "c1", "c2", "z"],
    ),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_join_is_deferred_only_around_a_shared_step_or_one_wiring_its_own_nodes(layout):
    make, routes, deferred, expected_log = LAYOUTS[layout]
    pipeline = Pipeline(make(), state_type=LogState)

    assert deferred_joins(pipeline.graph) == deferred
    log, runs = run(pipeline, routes)

    assert runs["P_merger"] == 1 and runs["z"] == 1
    assert Counter(log) == Counter(expected_log)
    assert log[0] == "a" and log[-1] == "z"


def test_plain_branches_meet_in_one_waiting_edge():
    pipeline = Pipeline([*N("a"), P("P", N("b"), N("c1", "c2"), N("d")), *N("z")], state_type=LogState)

    graph = pipeline.graph

    assert graph.waiting_edges == {(("b", "c2", "d"), "P_merger")}
    assert not [edge for edge in graph.edges if edge[1] == "P_merger"]


BRANCHES = 16


def many_conditionals(count=BRANCHES):
    conditionals = [K(f"k{i}", {"x": N(f"x{i}"), "y": N(f"y{i}", f"w{i}")}) for i in range(count)]
    return [*N("a"), P("P", [P("Q", *conditionals), *N("t")], N("s")), *N("z")]


def edge_count(graph):
    return len(graph.edges) + sum(len(sources) for sources, _ in graph.waiting_edges)


@pytest.mark.parametrize(
    "routes",
    [
        pytest.param({f"k{i}": "x" for i in range(BRANCHES)}, id="all-short-arms"),
        pytest.param({f"k{i}": "y" for i in range(BRANCHES)}, id="all-long-arms"),
        pytest.param({f"k{i}": "xy"[i % 2] for i in range(BRANCHES)}, id="mixed"),
    ],
)
def test_nested_join_of_many_conditional_branches_is_wired_linearly_and_runs_once(routes):
    pipeline = Pipeline(many_conditionals(), state_type=LogState, recursion_limit=20)

    graph = pipeline.graph
    inner_sources = [sources for sources, target in graph.waiting_edges if target == "Q_merger"]

    # One waiting edge, over one node per branch, each reached by both arms of its conditional.
    assert len(inner_sources) == 1 and len(inner_sources[0]) == BRANCHES
    # The same layout with a quarter and half the branches: the edges grow by the same step each time.
    quarter, half = (edge_count(Pipeline(many_conditionals(n), state_type=LogState).graph) for n in (4, 8))
    assert edge_count(graph) - half == 2 * (half - quarter)
    log, runs = run(pipeline, routes)

    assert runs["Q_merger"] == 1 and runs["t"] == 1 and runs["P_merger"] == 1 and runs["z"] == 1
    arms = [[f"x{i}"] if route == "x" else [f"y{i}", f"w{i}"] for i, route in enumerate(routes.values())]
    assert Counter(log) == Counter(["a", "t", "s", "z"] + [name for arm in arms for name in arm])


RETRY = RetryConfig(
    max_retries=2, base_delay=0.001, max_delay=0.001, jitter=False, retry_on_exceptions=(ConnectionError,)
)


def three_levels():
    """R: three conditional branches (their arms meet in a node per branch before R's join), one arm
    retried, inside Q beside a long branch, inside P beside a short one."""
    r = P(
        "R",
        K("k0", {"x": N("x0"), "y": N("y0", "w0")}),
        K("k1", {"x": [Mark("x1", fail_times=2, retry_config=RETRY)], "y": N("y1")}),
        K("k2", {"x": N("x2", "v2", "u2"), "y": N("y2")}),
    )
    return [*N("a"), P("P", [P("Q", [r, *N("rr")], N("q1", "q2", "q3", "q4", "q5", "q6")), *N("t")], N("s")), *N("z")]


@pytest.mark.parametrize(
    ("routes", "arms"),
    [
        pytest.param({"k0": "x", "k1": "x", "k2": "x"}, ["x0", "x1", "x2", "v2", "u2"], id="x-arms"),
        pytest.param({"k0": "y", "k1": "y", "k2": "y"}, ["y0", "w0", "y1", "y2"], id="y-arms"),
        pytest.param({"k0": "y", "k1": "x", "k2": "y"}, ["y0", "w0", "x1", "y2"], id="mixed"),
    ],
)
def test_joins_over_branch_nodes_nested_three_levels_run_once(routes, arms):
    pipeline = Pipeline(three_levels(), state_type=LogState)
    assert {f"R_branch{i}_done" for i in (1, 2, 3)} <= set(pipeline.graph.nodes)

    log, runs = run(pipeline, routes)

    for name in ("R_merger", "rr", "Q_merger", "t", "P_merger", "z", "R_branch1_done", "R_branch3_done"):
        assert runs[name] == 1, f"{name} ran {runs[name]} times"
    assert Counter(log) == Counter(["a", "rr", "q1", "q2", "q3", "q4", "q5", "q6", "t", "s", "z", *arms])
    assert log[-1] == "z"


def test_step_last_in_two_branches_is_one_deferred_node_and_every_join_around_it_waits_for_all_its_branches():
    search = Mark("search")
    pipeline = Pipeline(
        [*N("a"), P("P", [P("Q", search, [*N("rewrite"), search]), *N("rerank")], N("web", "more")), *N("z")],
        state_type=LogState,
    )

    graph = pipeline.graph

    # "search" ends both of Q's branches: one node, reached from each, deferred so that it waits for
    # "rewrite". Each of Q's branches is done once the nodes leading into "search" are (the first as it is
    # entered); Q's join waits as long as "search" does, and so does every join around it: P's waits for
    # "rerank" as well as for "more".
    assert {name for name, node in graph.nodes.items() if node.defer} == {"search", "Q_merger", "P_merger"}
    assert {("a", "search"), ("rewrite", "search"), ("a", "Q_branch1_done")} <= graph.edges
    assert not [edge for edge in graph.edges if edge[0] == "search"]
    assert (("Q_branch1_done", "rewrite"), "Q_merger") in graph.waiting_edges
    assert (("rerank", "more"), "P_merger") in graph.waiting_edges
    log, runs = run(pipeline)

    assert runs["search"] == 1
    assert runs["Q_merger"] == 1 and runs["rerank"] == 1 and runs["P_merger"] == 1 and runs["z"] == 1
    assert Counter(log) == Counter(["a", "rewrite", "search", "rerank", "web", "more", "z"])


def test_paths_ending_inside_a_nested_branch_meet_its_done_node():
    guard = GuardStep("G", lambda merged: bool(merged.get("G")), N("g1"))
    switch = K("sw", {"faq": N("f")})
    pipeline = Pipeline(
        [*N("a"), P("P", [P("Q", guard, switch, [*N("b"), TerminatorStep("T")]), *N("t")], N("s")), *N("z")],
        state_type=LogState,
    )

    graph = pipeline.graph

    # The guard's terminator, the switch's route without a branch and the terminator of a branch that
    # always ends early lead to Q's join, never to the graph's end.
    assert ("G_terminator", END) not in graph.edges and ("T", END) not in graph.edges
    assert {("g1", "Q_branch1_done"), ("G_terminator", "Q_branch1_done"), ("f", "Q_branch2_done")} <= graph.edges
    assert (("Q_branch1_done", "Q_branch2_done", "T"), "Q_merger") in graph.waiting_edges
    assert "Q_branch2_done" in graph.nodes["sw"].ends
    assert deferred_joins(graph) == set()
    log, runs = run(pipeline, {"sw": "other"})

    assert runs["Q_merger"] == 1 and runs["t"] == 1 and runs["P_merger"] == 1 and runs["z"] == 1
    assert Counter(log) == Counter(["a", "b", "t", "s", "z"])
