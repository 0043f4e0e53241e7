"""Tests for ``GuardStep``: a conditional step whose failure branch always ends the run."""

import operator
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import GuardStep as ExportedGuardStep
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.guard_step import GuardStep
from zorvik_pipeline.steps.no_op_step import NoOpStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep

CONFIG = {"configurable": {}}


class LogState(TypedDict, total=False):
    log: Annotated[list, operator.add]
    ok: bool
    verdict: str


def mark(name):
    return StateOperatorStep(name, ["log"], "log", lambda d, name=name: [name])


def holds(d):
    return d["ok"]


def test_is_an_exported_conditional_step_with_three_branch_keys(step_warnings):
    success = NoOpStep("S")

    guard = GuardStep("G", holds, success)

    assert ExportedGuardStep is GuardStep and GuardStep.__bases__ == (ConditionalStep,)
    assert list(guard.branches) == ["success", "failure", DEFAULT_BRANCH]
    assert guard.branches["success"] is success
    assert guard.branches["failure"] is guard.branches[DEFAULT_BRANCH]
    assert guard.condition == [holds]
    assert step_warnings.calls == []


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        pytest.param(None, lambda f, t: [t], id="none-gives-terminator"),
        pytest.param("step", lambda f, t: [f, t], id="single-step-wrapped"),
        pytest.param("terminator", lambda f, t: f, id="terminator-itself"),
        pytest.param("list-ending", lambda f, t: f, id="list-ending-in-terminator"),
        pytest.param("list", lambda f, t: f, id="list-grows-in-place"),
    ],
)
def test_failure_branch_always_ends_in_a_terminator(failure, expected):
    given = {
        None: None,
        "step": NoOpStep("F"),
        "terminator": TerminatorStep("own"),
        "list-ending": [NoOpStep("F"), TerminatorStep("own")],
        "list": [TerminatorStep("middle"), NoOpStep("F")],
    }[failure]
    before = list(given) if isinstance(given, list) else None

    branch = GuardStep("G", holds, NoOpStep("S"), given).branches["failure"]

    steps = branch if isinstance(branch, list) else [branch]
    terminator = steps[-1]
    assert isinstance(terminator, TerminatorStep)
    made = terminator.name == "G_terminator"
    assert made == (failure in (None, "step", "list"))
    assert branch == expected(given, terminator)
    if failure == "list":
        assert branch is given and given == [*before, terminator]
    if made:
        assert terminator.retry_policy is None and type(terminator.error_handler).__name__ == "RaiseStepErrorHandler"


def test_second_guard_over_the_same_list_shares_its_terminator():
    failure = [NoOpStep("F")]
    GuardStep("first", holds, NoOpStep("S"), failure)
    GuardStep("second", holds, NoOpStep("S"), failure)

    assert [s.name for s in failure] == ["F", "first_terminator"]


def test_empty_failure_list_is_refused():
    failure = []

    with pytest.raises(IndexError, match="list index out of range"):
        GuardStep("G", holds, NoOpStep("S"), failure)
    assert failure == []


@pytest.mark.parametrize("key", ["branches", "condition_aggregator"])
def test_keywords_the_guard_sets_itself_clash(key):
    failure = [NoOpStep("F")]

    with pytest.raises(TypeError) as info:
        GuardStep("G", holds, NoOpStep("S"), failure, **{key: None})
    # Worded as the interpreter words a repeated keyword in a call.
    assert str(info.value) == (
        "zorvik_pipeline.steps.conditional_step.ConditionalStep.__init__() "
        f"got multiple values for keyword argument '{key}'"
    )
    assert len(failure) == 2  # the terminator was added before the refusal


def test_unknown_keyword_and_bad_condition_are_refused_by_the_conditional_step():
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        GuardStep("G", holds, NoOpStep("S"), colour="red")
    with pytest.raises(TypeError, match=r"^All conditions must be either Component or Callable$"):
        GuardStep("G", "not callable", NoOpStep("S"))


def test_further_keywords_reach_the_conditional_step():
    guard = GuardStep("G", holds, NoOpStep("S"), input_state_map={"ok": "flag"}, output_state="verdict")

    assert guard.input_state_map == {"ok": "flag"} and guard.output_state == "verdict"


@pytest.mark.parametrize(
    ("results", "route"),
    [([True, 1, "x"], "success"), ([True, 0, "x"], "failure"), ([], "success"), ([None], "failure")],
)
def test_aggregator_needs_every_result_to_hold(results, route):
    first, second = GuardStep("a", holds, NoOpStep("S")), GuardStep("b", holds, NoOpStep("S"))

    assert first.condition_aggregator(results) == route
    assert first.condition_aggregator is not second.condition_aggregator


def test_aggregator_stops_at_the_first_failing_result():
    class Exploding:
        def __bool__(self):
            raise AssertionError("tested after a false result")

    assert GuardStep("G", holds, NoOpStep("S")).condition_aggregator([False, Exploding()]) == "failure"


def guarded_pipeline(**kwargs):
    guard = GuardStep("G", holds, [mark("ok1"), mark("ok2")], [mark("no")], **kwargs)
    return Pipeline([mark("start"), guard, mark("after")], state_type=LogState)


@pytest.mark.parametrize(
    ("state", "log", "verdict", "warnings"),
    [
        pytest.param({"ok": True}, ["start", "ok1", "ok2", "after"], "success", [], id="success-goes-on"),
        pytest.param({"ok": False}, ["start", "no"], "failure", [], id="failure-ends-run"),
        pytest.param(
            {}, ["start", "no"], DEFAULT_BRANCH,
            ["Error during condition evaluation in select_path for step 'G': 'ok'. "
             "Returning '__default__' as logical route."],
            id="raising-condition-takes-failure-branch",
        ),
    ],
)  # fmt: skip
async def test_runs_end_to_end(step_warnings, state, log, verdict, warnings):
    pipeline = guarded_pipeline(output_state="verdict")

    result = await pipeline.invoke({"log": [], **state})

    assert result["log"] == log and result["verdict"] == verdict
    assert step_warnings.messages == warnings


def test_wiring_adds_the_failure_branch_once_and_exits_through_success(recording_graph):
    guard = GuardStep("G", holds, NoOpStep("S"), [NoOpStep("A"), NoOpStep("B")])

    exits = guard.add_to_graph(recording_graph, [START])

    assert exits == ["S"]
    added = [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"]
    assert added == ["G", "S", "A", "B", "G_terminator"]
    # The failure branch stands under two route keys: laid out, and linked, once.
    assert recording_graph.edge_calls() == [(START, "G"), ("A", "B"), ("B", "G_terminator"), ("G_terminator", END)]
    assert recording_graph.node_kwargs("G")["destinations"] == ["S", "A"]


def test_success_branch_is_taken_unchanged():
    success = [NoOpStep("S")]

    guard = GuardStep("G", holds, success)

    assert guard.branches["success"] is success and len(success) == 1


async def test_direct_run_goes_on_after_the_terminator():
    guard = GuardStep("G", holds, mark("ok"), [mark("no")], output_state="verdict")

    # The route key taken is written as the guard's node writes it.
    assert await guard.execute_direct({"log": [], "ok": False}, CONFIG) == {"verdict": "failure", "log": ["no"]}
    assert await guard.execute_direct({"log": [], "ok": True}, CONFIG) == {"verdict": "success", "log": ["ok"]}


def test_children_error_context_and_diagram_count_the_failure_branch_twice():
    guard = GuardStep("G", holds, NoOpStep("S"))

    assert [s.name for s in guard._get_child_steps()] == ["S", "G_terminator", "G_terminator"]
    context = guard._get_error_context(ValueError("boom"), {})
    assert context.step_type == "GuardStep"
    assert context.additional_context.startswith(
        "Child steps: ['S', 'G_terminator', 'G_terminator']. Total child steps: 3. Failed step: unknown."
    )
    assert guard.get_mermaid_diagram().split("\n") == [
        "graph TD;", "subgraph G", "    G_condition",
        "    S", "    G_condition -- success --> S",
        "    G_terminator", "    G_condition -- failure --> G_terminator",
        "    G_terminator", "    G_condition -- __default__ --> G_terminator",
        "end",
    ]  # fmt: skip
