"""Expanded parallel steps in whole pipelines: whatever the shape of the branches, the join node and
every step after the parallel step run once, and the final state holds the updates of every
branch that ran."""

import asyncio
from collections import Counter

import pytest

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import if_else
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.guard_step import GuardStep
from zorvik_pipeline.steps.parallel_step import ParallelStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler
from zorvik_pipeline.steps.terminator_step import TerminatorStep

from helpers import LogState, Mark, RouteFailing, thread_turns


def N(name, **kwargs):
    return Mark(name, **kwargs)


def P(name, *branches):
    return ParallelStep(name, list(branches), squash=False)


def run(steps, config=None):
    """Runs the pipeline; returns the final log and how often each node ran."""
    pipeline = Pipeline(steps, state_type=LogState)
    final = asyncio.run(pipeline.invoke({"log": []}, {"debug_state": True, **(config or {})}))
    runs = Counter(event["payload"]["name"] for event in final["__state_logs__"] if event["type"] == "task")
    return final["log"], runs


def assert_ran_once(runs, *names):
    for name in names:
        assert runs[name] == 1, f"{name} ran {runs[name]} times"


RETRY = RetryConfig(
    max_retries=2, base_delay=0.001, max_delay=0.001, jitter=False, retry_on_exceptions=(ConnectionError,)
)

SCENARIOS = {
    "unequal-branches": (
        lambda: [N("a"), P("P", [N("b1")], [N("c1"), N("c2"), N("c3")]), N("z")],
        ["P_merger"],
        ["a", "b1", "c1", "c2", "c3", "z"],
    ),
    "terminator-ends-one-branch": (
        lambda: [N("a"), P("P", [N("b1"), TerminatorStep("T")], [N("c1"), N("c2")]), N("z")],
        ["P_merger"],
        ["a", "b1", "c1", "c2", "z"],
    ),
    "nested-two-levels": (
        lambda: [N("a"), P("P", [P("Q", [N("q1")], [N("r1"), N("r2")]), N("t")], [N("s1")]), N("z")],
        ["P_merger", "Q_merger", "t"],
        ["a", "q1", "r1", "r2", "t", "s1", "z"],
    ),
    "nested-last-in-branch-long-sibling": (
        lambda: [
            N("a"),
            P("P", [N("p0"), P("Q", [N("q1")], [N("r1"), N("r2")])], [N("s1"), N("s2"), N("s3"), N("s4"), N("s5")]),
            N("z"),
        ],
        ["P_merger", "Q_merger"],
        ["a", "p0", "q1", "r1", "r2", "s1", "s2", "s3", "s4", "s5", "z"],
    ),
    "nested-three-levels": (
        lambda: [
            N("a"),
            P("P", [P("Q", [P("R", [N("r1")], [N("r2"), N("r3")]), N("q2")], [N("q1")]), N("t")], [N("s1")]),
            N("z"),
        ],
        ["P_merger", "Q_merger", "R_merger", "q2", "t"],
        ["a", "r1", "r2", "r3", "q2", "q1", "t", "s1", "z"],
    ),
    # Q's branches all end in terminators: Q ends its outer branch there ("t" is never linked), as a
    # terminator would; the other branch goes on to P's join.
    "nested-every-branch-a-terminator": (
        lambda: [
            N("a"),
            P("P", [P("Q", [TerminatorStep("T1")], [N("b"), TerminatorStep("T2")]), N("t")], [N("s1")]),
            N("z"),
        ],
        ["P_merger"],
        ["a", "b", "s1", "z"],
    ),
    "retries-on-a-branch-node": (
        lambda: [N("a"), P("P", [N("b1", fail_times=2, retry_config=RETRY)], [N("c1"), N("c2")]), N("z")],
        ["P_merger"],
        ["a", "b1", "c1", "c2", "z"],
    ),
    # One node for the step last in both branches: it runs once per entry into the parallel step.
    "step-shared-by-two-branches": (
        lambda: (lambda s: [N("a"), P("P", [s], [N("B"), s]), N("z")])(N("S")),
        ["P_merger", "S"],
        ["a", "B", "S", "z"],
    ),
    "two-in-a-row": (
        lambda: [
            N("a"),
            P("P1", [N("b1")], [N("c1"), N("c2")]),
            P("P2", [N("d1"), N("d2"), N("d3")], [N("e1")]),
            N("z"),
        ],
        ["P1_merger", "P2_merger", "d1", "e1"],
        ["a", "b1", "c1", "c2", "d1", "d2", "d3", "e1", "z"],
    ),
    "no-branch-to-enter": (
        lambda: [N("a"), P("P", [], []), N("z")],
        ["P_merger"],
        ["a", "z"],
    ),
    "nested-without-branches-first-in-branch": (
        lambda: [N("a"), P("P", [P("E"), N("t")], [N("s1"), N("s2")]), N("z")],
        ["P_merger", "E_merger", "t"],
        ["a", "t", "s1", "s2", "z"],
    ),
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_join_and_steps_after_run_once(scenario):
    make, once, expected_log = SCENARIOS[scenario]

    log, runs = run(make())

    assert_ran_once(runs, "a", "z", *once)
    assert Counter(log) == Counter(expected_log)
    assert log[0] == "a" and log[-1] == "z"


def test_every_branch_ending_in_a_terminator_ends_the_run():
    log, runs = run([N("a"), P("P", [TerminatorStep("T1")], [N("b"), TerminatorStep("T2")]), N("z")])

    # The join still waits for both branches, then ends the run: nothing after the step runs.
    assert Counter(log) == Counter(["a", "b"])
    assert runs["P_merger"] == 1 and runs["z"] == 0


def test_squashed_parallel_inside_an_expanded_branch():
    squashed = ParallelStep("S", [N("x"), [N("y")]])

    log, runs = run([N("a"), P("P", [squashed, N("t")], [N("u")]), N("z")])

    # The squashed step folds its branches' logs through the key's reducer: both reach the state.
    assert_ran_once(runs, "S", "t", "P_merger", "z")
    assert Counter(log) == Counter(["a", "x", "y", "t", "u", "z"])


# --- with conditional and guard steps --------------------------------------------------------------


def K(name, branches, **kwargs):
    """A conditional step routed by the run configuration: route key ``config[name]``."""
    return ConditionalStep(name, branches, lambda merged: merged.get(name, "missing"), **kwargs)


def G(name, success, failure):
    """A guard step that passes when the run configuration holds ``name`` set true."""
    return GuardStep(name, lambda merged: bool(merged.get(name)), success, failure)


COND_SCENARIOS = {
    "conditional-in-branch-short-arm": (
        lambda: [N("a"), P("P", [K("K", {"x": [N("x1")], "y": [N("y1"), N("y2")]})], [N("c1"), N("c2")]), N("z")],
        {"K": "x"},
        ["P_merger", "K"],
        ["a", "x1", "c1", "c2", "z"],
    ),
    "conditional-in-branch-long-arm": (
        lambda: [N("a"), P("P", [K("K", {"x": [N("x1")], "y": [N("y1"), N("y2")]})], [N("c1"), N("c2")]), N("z")],
        {"K": "y"},
        ["P_merger", "K"],
        ["a", "y1", "y2", "c1", "c2", "z"],
    ),
    "guard-in-branch-passes": (
        lambda: [N("a"), P("P", [G("G", N("g1"), N("f1"))], [N("c1"), N("c2")]), N("z")],
        {"G": True},
        ["P_merger", "G"],
        ["a", "g1", "c1", "c2", "z"],
    ),
    "guard-in-branch-fails": (
        lambda: [N("a"), P("P", [G("G", N("g1"), N("f1"))], [N("c1"), N("c2")]), N("z")],
        {"G": False},
        ["P_merger", "G"],
        ["a", "f1", "c1", "c2", "z"],
    ),
    "conditional-in-branch-routes-to-end": (
        lambda: [N("a"), P("P", [K("K", {"x": [N("x1")]})], [N("c1"), N("c2")]), N("z")],
        {"K": "no-such-route"},
        ["P_merger", "K"],
        ["a", "c1", "c2", "z"],
    ),
    "conditional-mid-branch-and-nested-at-branch-end": (
        lambda: [
            N("a"),
            P(
                "P",
                [K("K", {"x": [N("x1")], "y": [N("y1")]}), N("t")],
                [K("L", {"u": [N("u1")], "v": [K("M", {"m": [N("m1"), N("m2")], "n": [N("n1")]})]})],
            ),
            N("z"),
        ],
        {"K": "y", "L": "v", "M": "m"},
        ["P_merger", "t"],
        ["a", "y1", "t", "m1", "m2", "z"],
    ),
    "parallel-second-in-conditional-branch": (
        lambda: [N("a"), K("K", {"x": [N("m"), P("P", [N("b1")], [N("c1"), N("c2")])], "y": [N("n")]}), N("z")],
        {"K": "x"},
        ["P_merger", "m"],
        ["a", "m", "b1", "c1", "c2", "z"],
    ),
    "conditional-takes-the-other-arm": (
        lambda: [N("a"), K("K", {"x": [N("m"), P("P", [N("b1")], [N("c1"), N("c2")])], "y": [N("n")]}), N("z")],
        {"K": "y"},
        ["n"],
        ["a", "n", "z"],
    ),
    "parallel-first-in-conditional-branch": (
        lambda: [N("a"), K("K", {"x": P("P", [N("b1")], [N("c1"), N("c2")]), "y": [N("n")]}), N("z")],
        {"K": "x"},
        ["P_merger"],
        ["a", "b1", "c1", "c2", "z"],
    ),
    "nested-parallel-first-in-conditional-branch": (
        lambda: [N("a"), K("K", {"x": [P("P", [P("Q", [N("q1")], [N("q2"), N("q3")])], [N("s1")]), N("t")]}), N("z")],
        {"K": "x"},
        ["P_merger", "Q_merger", "t"],
        ["a", "q1", "q2", "q3", "s1", "t", "z"],
    ),
    "parallel-in-conditional-in-parallel-branch": (
        lambda: [
            N("a"),
            P("P", [K("K", {"x": [N("m"), P("Q", [N("q1")], [N("q2"), N("q3")])], "y": [N("n")]}), N("t")], [N("s1")]),
            N("z"),
        ],
        {"K": "x"},
        ["P_merger", "Q_merger", "t"],
        ["a", "m", "q1", "q2", "q3", "t", "s1", "z"],
    ),
    "guard-fails-inside-nested-parallel": (
        lambda: [N("a"), P("P", [P("Q", [G("G", N("g1"), N("f1"))], [N("q1")]), N("t")], [N("s1")]), N("z")],
        {"G": False},
        ["P_merger", "Q_merger", "t"],
        ["a", "f1", "q1", "t", "s1", "z"],
    ),
}


@pytest.mark.parametrize("scenario", list(COND_SCENARIOS))
def test_with_branching_steps_join_and_steps_after_run_once(scenario):
    make, routes, once, expected_log = COND_SCENARIOS[scenario]

    log, runs = run(make(), routes)

    assert_ran_once(runs, "a", "z", *once)
    assert Counter(log) == Counter(expected_log)
    assert log[0] == "a" and log[-1] == "z"


def test_expanded_parallel_first_in_a_conditional_branch_is_drawn_with_its_branch_nodes():
    pipeline = Pipeline([N("a"), K("K", {"x": P("P", [N("b1")], [N("c1")]), "y": N("n")}), N("z")], state_type=LogState)

    diagram = pipeline.get_mermaid_diagram()

    assert "K --> b1" in diagram and "K --> c1" in diagram and "K --> P\n" not in diagram


def expanded_shared_by_two_conditional_arms():
    shared = P("P", [N("b1")], [N("c1"), N("c2")])
    return [N("a"), K("K", {"x": shared, "y": [N("n"), shared]}), N("z")]


def expanded_shared_by_three_branches():
    q = P("Q", [N("q1")], [N("r1")])
    return [N("a"), P("P", q, [N("B"), q], q), N("z")]


@pytest.mark.parametrize(
    ("make", "config", "expected", "nodes"),
    [
        pytest.param(
            expanded_shared_by_two_conditional_arms, {"K": "x"}, ["a", "b1", "c1", "c2", "z"], {"P_merger"}, id="arm-x"
        ),
        pytest.param(
            expanded_shared_by_two_conditional_arms,
            {"K": "y"},
            ["a", "n", "b1", "c1", "c2", "z"],
            {"P#2_merger", "b1#2", "c1#2", "c2#2"},
            id="arm-y",
        ),
        pytest.param(
            expanded_shared_by_three_branches,
            {},
            ["a", "B", *["q1", "r1"] * 3, "z"],
            {"Q_merger", "Q#2_merger", "Q#3_merger"},
            id="last-in-three-parallel-branches",
        ),
    ],
)
def test_expanded_parallel_used_again_is_laid_out_again(make, config, expected, nodes):
    # Each use has branches and a join of its own: it runs once per use and leads on to what follows that use.
    steps = make()
    log, runs = run(steps, config)

    assert Counter(log) == Counter(expected)
    assert log[0] == "a" and log[-1] == "z"
    assert_ran_once(runs, "a", "z", *nodes)


def test_expanded_parallel_whose_first_branch_step_is_already_a_node_is_still_wired():
    shared = N("s")

    log, runs = run([N("a"), K("K", {"y": shared, "x": P("P", [shared], [N("c")])}), N("z")], {"K": "x"})

    # The branch's "s" is a further use, a node of its own: it leads to P's join only, so "z" runs once.
    assert_ran_once(runs, "a", "s#2", "c", "P_merger", "z")
    assert runs["s"] == 0
    assert Counter(log) == Counter(["a", "s", "c", "z"])


# --- nested joins: branches that end inside them, shared steps, conditionals; on a checkpointed thread ----


def par_of(squash):
    def par(name, *branches):
        return ParallelStep(name, list(branches), squash=squash)

    return par


def after_guard(par):
    """Q's first branch may end inside it (its guard's failure branch is just a terminator)."""
    return [N("a"), par("P", [par("Q", [G("G", N("g1"), None)], [N("q1")]), N("t")], [N("s1")]), N("z")]


def after_unmatched_switch(par):
    switch = K("sw", {"faq": [N("f")], "manual": [N("m")]})  # no default: another route ends the path
    return [N("a"), par("P", [par("Q", [switch], [N("q1")]), N("t")], [N("s1")]), N("z")]


def after_terminator_arm(par):
    arm = if_else(lambda merged: bool(merged.get("ie")), N("x1"), TerminatorStep("T"), name="ie")
    return [N("a"), par("P", [par("Q", [arm], [N("q1")]), N("t")], [N("s1")]), N("z")]


def after_kept_failure(par):
    kept = RouteFailing(
        "kf", {"x": [N("x1")], DEFAULT_BRANCH: [N("y1")]}, lambda m: "x", error_handler=KeepStepErrorHandler()
    )
    return [N("a"), par("P", [par("Q", [kept], [N("q1"), N("q2")]), N("t")], [N("s1")]), N("z")]


def three_levels_down(par):
    r = par("R", [G("G", N("g1"), None)], [N("r1")])
    return [N("a"), par("P", [par("Q", [r, N("q2")], [N("q1")]), N("t")], [N("s1")]), N("z")]


def every_inner_branch_ends_early(par):
    q = par("Q", [G("G1", N("g1"), None)], [G("G2", N("g2"), None)])
    return [N("a"), par("P", [q, N("t")], [N("s1")]), N("z")]


def shared_at_unequal_depths(par):
    search = N("search")  # after a rewrite in one branch only
    return [N("a"), par("P", [par("Q", [search], [N("rewrite"), search]), N("rerank")], [N("web")]), N("z")]


def shared_three_levels_down(par):
    s = N("S")
    r = par("R", [s], [N("x"), s])
    return [N("a"), par("P", [par("Q", [r, N("rr")], [N("q1")]), N("t")], [N("s1")]), N("z")]


def shared_beside_a_failing_guard(par):
    s = N("S")
    return [N("a"), par("P", [par("Q", [s], [N("R"), s]), N("rr")], [G("G", N("g1"), None)]), N("z")]


def conditionals_in_inner(par):
    c0 = K("c0", {"y": [N("y0")], "n": [N("n0a"), N("n0b")]})
    c1 = K("c1", {"y": [N("y1")], "n": [N("n1")]})
    return [par("P", [par("Q", [c0], [c1]), N("after")], [N("D")]), N("z")]


def conditionals_with_defaults(par):
    c0 = K("c0", {"y": [N("y0")], DEFAULT_BRANCH: [N("n0a"), N("n0b")]})
    c1 = K("c1", {"y": [N("y1")], DEFAULT_BRANCH: [N("n1")]})
    return [N("a"), par("P", [c0], [c1]), N("z")]


# shape: (make, run configuration of each turn, each turn's log, the joins of the expanded form)
NESTED = {
    "guard-fails-in-nested": (
        after_guard,
        [{"G": False}, {"G": True}],
        [["a", "q1", "t", "s1", "z"], ["a", "g1", "q1", "t", "s1", "z"]],
        ["Q_merger", "P_merger"],
    ),
    "switch-route-without-branch-in-nested": (
        after_unmatched_switch,
        [{"sw": "other"}, {"sw": "faq"}],
        [["a", "q1", "t", "s1", "z"], ["a", "f", "q1", "t", "s1", "z"]],
        ["Q_merger", "P_merger"],
    ),
    "terminator-arm-in-nested": (
        after_terminator_arm,
        [{"ie": False}, {"ie": True}],
        [["a", "q1", "t", "s1", "z"], ["a", "x1", "q1", "t", "s1", "z"]],
        ["Q_merger", "P_merger"],
    ),
    "kept-conditional-failure-in-nested": (
        after_kept_failure,
        [{"kf_fails": True}, {}],
        [["a", "y1", "q1", "q2", "t", "s1", "z"], ["a", "x1", "q1", "q2", "t", "s1", "z"]],
        ["Q_merger", "P_merger"],
    ),
    "guard-fails-three-levels-down": (
        three_levels_down,
        [{"G": False}, {"G": True}],
        [["a", "r1", "q2", "q1", "t", "s1", "z"], ["a", "g1", "r1", "q2", "q1", "t", "s1", "z"]],
        ["R_merger", "Q_merger", "P_merger"],
    ),
    "every-inner-branch-ends-early": (
        every_inner_branch_ends_early,
        [{}, {"G2": True}],
        [["a", "t", "s1", "z"], ["a", "g2", "t", "s1", "z"]],
        ["Q_merger", "P_merger"],
    ),
    "shared-step-at-unequal-depths": (
        shared_at_unequal_depths,
        [{}, {}],
        [["a", "search", "rewrite", "search", "rerank", "web", "z"]] * 2,
        ["Q_merger", "P_merger"],
    ),
    "shared-step-three-levels-down": (
        shared_three_levels_down,
        [{}, {}],
        [["a", "S", "x", "S", "rr", "q1", "t", "s1", "z"]] * 2,
        ["R_merger", "Q_merger", "P_merger"],
    ),
    "shared-step-beside-a-failing-guard": (
        shared_beside_a_failing_guard,
        [{"G": False}, {"G": True}],
        [["a", "S", "R", "S", "rr", "z"], ["a", "S", "R", "S", "rr", "g1", "z"]],
        ["Q_merger", "P_merger"],
    ),
    "conditionals-in-inner-parallel": (
        conditionals_in_inner,
        [{"c0": "y", "c1": "n"}, {"c0": "n", "c1": "y"}],
        [["y0", "n1", "after", "D", "z"], ["n0a", "n0b", "y1", "after", "D", "z"]],
        ["Q_merger", "P_merger"],
    ),
    "conditionals-with-defaults-at-the-top": (
        conditionals_with_defaults,
        [{"c0": "y", "c1": "other"}, {"c0": "other", "c1": "y"}],
        [["a", "y0", "n1", "z"], ["a", "n0a", "n0b", "y1", "z"]],
        ["P_merger"],
    ),
}


def check_turn(log, runs, expected_log, joins, squash):
    assert Counter(log) == Counter(expected_log)
    assert log[-1] == "z"
    if squash:
        assert runs["P"] == 1 and not [name for name in runs if name.endswith("_merger")]
    else:
        assert_ran_once(runs, *joins)


def forms(*known_faults):
    """Every shape, expanded and squashed; ``known_faults`` maps (shape prefix, squash) to an xfail reason."""
    params = []
    for shape in NESTED:
        for squash in (False, True):
            reasons = [reason for (prefix, form), reason in known_faults if shape.startswith(prefix) and form == squash]
            marks = [pytest.mark.xfail(strict=True, reason=reasons[0])] if reasons else []
            params.append(
                pytest.param(shape, squash, id=f"{shape}-{'squashed' if squash else 'expanded'}", marks=marks)
            )
    return params


# The one step laid out as one node for several uses: the same step last in two branches of one expanded parallel
# step runs once per entry into it, where the squashed layout runs each branch as written.
SHARED_LAST = {
    "shared-step-at-unequal-depths": "search",
    "shared-step-three-levels-down": "S",
    "shared-step-beside-a-failing-guard": "S",
}


def expected_logs(shape, squash):
    logs = NESTED[shape][2]
    if squash or shape not in SHARED_LAST:
        return logs
    shared = SHARED_LAST[shape]
    return [[name for i, name in enumerate(log) if name != shared or i != log.index(shared)] for log in logs]


@pytest.mark.parametrize(("shape", "squash"), forms())
def test_nested_joins_and_steps_after_them_run_once(shape, squash):
    make, turns, _, joins = NESTED[shape]

    log, runs = run(make(par_of(squash)), turns[0])

    check_turn(log, runs, expected_logs(shape, squash)[0], joins, squash)


@pytest.mark.parametrize(("shape", "squash"), forms())
def test_nested_joins_and_steps_after_them_run_once_on_every_turn_of_a_thread(shape, squash):
    make, turns, _, joins = NESTED[shape]
    pipeline = Pipeline(make(par_of(squash)), state_type=LogState)
    logs = expected_logs(shape, squash)

    for (log, runs, left), expected_log in zip(asyncio.run(thread_turns(pipeline, turns)), logs, strict=True):
        check_turn(log, runs, expected_log, joins, squash)
        # Nothing waits half-filled for the thread's next turn.
        assert left == {}
