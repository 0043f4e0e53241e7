"""Tests for ``ConditionalStep``: construction, condition evaluation, routing, direct runs, wiring and drawing."""

import asyncio
import operator
import threading
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START
from langgraph.types import Command, RetryPolicy
from pydantic import BaseModel

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps.composite_step import BaseCompositeStep
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep, ConditionInputs, ConditionType
from zorvik_pipeline.steps.guard_step import GuardStep
from zorvik_pipeline.steps.no_op_step import NoOpStep
from zorvik_pipeline.steps.parallel_step import ParallelStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

from helpers import INPUT_STEP_FIELDS, cancel_once_started

CONFIG = {"configurable": {}}


def no_default_warning(name):
    return (
        f"No default branch (__default__) defined in ConditionalStep '{name}'. "
        "This may lead to runtime errors if conditions return unexpected values."
    )


def w1(route, name):
    return (
        f"Condition aggregator returned logical route {route!r} which is not a valid branch key in step {name!r}. "
        "Returning '__default__'."
    )


def w2(name, error):
    return (
        f"Error during condition evaluation in select_path for step {name!r}: {error}. "
        "Returning '__default__' as logical route."
    )


def w3(route, name):
    return f"No valid branch entry point found for logical route {route!r} in step {name!r}. Routing to END."


class Echo(Component):
    """A component condition that records its keyword inputs and returns its ``route`` input."""

    def __init__(self):
        self.calls = []

    async def _run(self, **kwargs):
        self.calls.append(kwargs)
        return kwargs.get("route", "none")


class CallableEcho(Echo):
    def __call__(self, *args):
        raise AssertionError("a component condition is run, never called")


def cond_step(branches=None, condition=None, **kwargs):
    if branches is None:
        branches = {"yes": NoOpStep("A"), "no": NoOpStep("B"), DEFAULT_BRANCH: NoOpStep("D")}
    return ConditionalStep("K", branches, condition, **kwargs)


# ---------------------------------------------------------------- construction


def test_public_names_and_class_layout():
    assert DEFAULT_BRANCH == "__default__"
    assert ConditionType.__args__[0] is Component
    assert ConditionalStep.__mro__[1:3] == (BaseCompositeStep, BasePipelineStep)
    assert ConditionalStep.__bases__ == (BaseCompositeStep, HasInputsMixin)
    inputs = ConditionInputs({"m": 1}, {"p": 2}, None)
    assert (inputs.merged, inputs.mapped, inputs.event_emitter) == ({"m": 1}, {"p": 2}, None)
    with pytest.raises(TypeError):
        ConditionInputs({}, {})


def test_constructor_keeps_the_callers_objects_in_field_order(step_warnings):
    branches = {DEFAULT_BRANCH: NoOpStep("D")}
    conditions = [lambda d: "x"]
    input_map = {"q": "user_query"}
    aggregator = "".join

    step = ConditionalStep(
        "K", branches, conditions, input_map, "route", aggregator, None, None, RetryConfig(max_retries=1)
    )

    assert list(vars(step)) == [*INPUT_STEP_FIELDS, "branches", "condition", "output_state", "condition_aggregator"]
    assert step.branches is branches and step.condition is conditions and step.input_state_map is input_map
    assert step.runtime_config_map == {} and step.fixed_args == {}
    assert (step.output_state, step.condition_aggregator) == ("route", aggregator)
    assert isinstance(step.retry_policy, RetryPolicy)
    assert step_warnings.calls == []


def test_missing_default_branch_warns_once_with_stacklevel_2(step_warnings):
    step = ConditionalStep("Route", {"a": NoOpStep("A")})

    assert step_warnings.calls == [((no_default_warning("Route"),), {"stacklevel": 2})]
    assert step.branches == {"a": step.branches["a"]}


@pytest.mark.parametrize("branches", [{DEFAULT_BRANCH: None}, {DEFAULT_BRANCH: NoOpStep("D"), "a": []}])
def test_default_key_present_draws_no_warning(step_warnings, branches):
    ConditionalStep("K", branches)

    assert step_warnings.calls == []


def _f(d):
    return "x"


@pytest.mark.parametrize(
    ("condition", "expected"),
    [
        pytest.param(None, None, id="none-stays-none"),
        pytest.param(_f, [_f], id="single-callable-wrapped"),
        pytest.param([], [], id="empty-list"),
    ],
)
def test_condition_is_normalised(condition, expected):
    assert cond_step(condition=condition).condition == expected


def test_condition_list_is_the_callers_list():
    conditions = [_f, Echo()]

    assert cond_step(condition=conditions).condition is conditions


@pytest.mark.parametrize("condition", [(_f, _f), [_f, "text"], 42], ids=["tuple", "list-with-text", "int"])
def test_condition_neither_component_nor_callable_is_refused(condition):
    with pytest.raises(TypeError, match=r"^All conditions must be either Component or Callable$"):
        cond_step(condition=condition)


@pytest.mark.parametrize(("aggregator", "type_name"), [(None, "NoneType"), (3, "int"), ("a;b", "str")])
def test_aggregator_that_cannot_be_called_is_refused(aggregator, type_name):
    # Accepted, it would fail every evaluation and send every run to the default branch.
    with pytest.raises(TypeError, match=f"^Condition aggregator must be callable, got {type_name}$"):
        cond_step(condition=_f, condition_aggregator=aggregator)


@pytest.mark.parametrize("cls", [BaseCompositeStep, ConditionalStep, GuardStep])
def test_every_operation_is_documented(cls):
    undocumented = [
        name
        for name, member in vars(cls).items()
        if callable(getattr(member, "__func__", member)) and not getattr(member, "__func__", member).__doc__
    ]

    assert cls.__doc__ and undocumented == []


@pytest.mark.parametrize(
    ("results", "route"),
    [(["a"], "a"), (["a", "b"], "a;b"), ([], ""), ([1, None, True], "1;None;True")],
)
def test_default_aggregator_joins_texts_with_semicolons(results, route):
    step = cond_step()

    assert step.condition_aggregator(results) == route
    assert step.condition_aggregator is cond_step().condition_aggregator


# ---------------------------------------------------------------- inputs


@pytest.mark.parametrize(
    ("state_has", "config", "expected"),
    [
        pytest.param(True, {"configurable": {"event_emitter": "cfg"}}, "cfg", id="config-wins"),
        pytest.param(True, {"configurable": {}}, "state", id="state-only"),
        pytest.param(True, {"configurable": {"event_emitter": None}}, None, id="config-none-wins"),
        pytest.param(True, {}, "state", id="no-configurable"),
        pytest.param(False, {}, None, id="nowhere"),
    ],
)
def test_event_emitter_source(state_has, config, expected):
    state = {"q": 1, "event_emitter": "state"} if state_has else {"q": 1}

    inputs = cond_step()._prepare_input_data(state, config)

    assert inputs.event_emitter == expected
    assert "event_emitter" not in inputs.mapped


@pytest.mark.parametrize(
    ("kwargs", "expected_mapped"),
    [
        pytest.param({}, {"q": "hi", "n": 1, "rt": "r", "fx": "f"}, id="no-map-whole-state"),
        pytest.param({"input_state_map": {"query": "q"}}, {"query": "hi", "rt": "r", "fx": "f"}, id="mapped"),
        pytest.param(
            {"fixed_args": {"event_emitter": "x", "fx": "f"}},
            {"q": "hi", "n": 1, "rt": "r", "fx": "f"},
            id="emitter-dropped",
        ),
    ],
)
def test_mapped_and_merged_inputs_leave_the_state_alone(kwargs, expected_mapped):
    kwargs = {"runtime_config_map": {"rt": "rt_key"}, "fixed_args": {"fx": "f"}, **kwargs}
    step = cond_step(**kwargs)
    state = {"q": "hi", "n": 1, "event_emitter": "em"}
    before = dict(state)
    config = {"configurable": {"rt_key": "r", "n": 2, "fx": "cfg"}}

    inputs = step._prepare_input_data(state, config)

    assert inputs.mapped == expected_mapped
    assert inputs.merged == {
        "q": "hi", "n": 2, "event_emitter": "em", "rt_key": "r", "fx": "f",
        **({"event_emitter": "x"} if "event_emitter" in step.fixed_args else {}),
    }  # fmt: skip
    assert state == before


def test_model_state_cannot_be_merged():
    class M(BaseModel):
        q: str = "x"

    with pytest.raises(TypeError):
        cond_step()._prepare_input_data(M(), CONFIG)


async def test_callable_conditions_get_one_shared_merged_mapping_on_a_worker_thread():
    seen = []

    def plain(*args, **kwargs):
        seen.append((args, kwargs, threading.get_ident()))
        return "yes"

    async def coro(*args, **kwargs):
        seen.append((args, kwargs, threading.get_ident()))
        return "yes"

    step = cond_step(condition=[plain, coro], condition_aggregator=lambda r: r[0])

    assert await step.select_path({"q": 1}, CONFIG) == "yes"

    (args1, kw1, thread1), (args2, kw2, thread2) = seen
    assert kw1 == kw2 == {} and len(args1) == len(args2) == 1
    assert args1[0] is args2[0] and args1[0] == {"q": 1}
    assert thread1 != threading.get_ident() and thread2 == threading.get_ident()


@pytest.mark.parametrize("cls", [Echo, CallableEcho])
async def test_component_condition_gets_keyword_inputs_and_the_emitter(cls):
    component = cls()
    emitter = EventEmitter()
    inputs = ConditionInputs(merged={"m": 1}, mapped={"route": "yes", "k": 2}, event_emitter=emitter)

    assert await ConditionalStep._execute_condition(component, inputs) == "yes"
    assert component.calls == [{"route": "yes", "k": 2, "event_emitter": emitter}]

    none_inputs = ConditionInputs(merged={}, mapped={}, event_emitter=None)
    await cond_step()._execute_condition(component, none_inputs)
    assert component.calls[-1] == {"event_emitter": None}


async def test_invalid_condition_appended_later_fails_at_evaluation(step_warnings):
    conditions = [_f]
    step = cond_step(condition=conditions)
    conditions.append("text")

    with pytest.raises(TypeError) as info:
        await step._execute_condition("text", ConditionInputs({}, {}, None))
    assert str(info.value) == "Invalid condition type: <class 'str'>. Expected Component or Callable."

    assert await step.select_path({}, CONFIG) == DEFAULT_BRANCH
    assert step_warnings.messages == [w2("K", info.value)]


# ---------------------------------------------------------------- route selection


async def _coro_yes(d):
    await asyncio.sleep(0)
    return "yes"


@pytest.mark.parametrize(
    ("condition", "kwargs", "state", "route"),
    [
        pytest.param(lambda d: d["q"], {}, {"q": "no"}, "no", id="plain-callable"),
        pytest.param(_coro_yes, {}, {"q": "x"}, "yes", id="coroutine-function"),
        pytest.param(Echo(), {"input_state_map": {"route": "q"}}, {"q": "no"}, "no", id="component"),
        pytest.param([lambda d: "y", lambda d: "es"], {"condition_aggregator": "".join}, {}, "yes", id="aggregator"),
        pytest.param([lambda d: "a", lambda d: "b"], {}, {}, "a;b", id="default-aggregator"),
        pytest.param(None, {"input_state_map": {"r": "q"}}, {"q": "yes"}, "yes", id="no-condition-mapped-values"),
        pytest.param([], {}, {}, "", id="empty-list-empty-route"),
    ],
)
async def test_select_path_routes(step_warnings, condition, kwargs, state, route):
    branches = {"yes": NoOpStep("A"), "no": NoOpStep("B"), "a;b": NoOpStep("C"), "": NoOpStep("E")}
    branches[DEFAULT_BRANCH] = NoOpStep("D")

    assert await cond_step(branches, condition, **kwargs).select_path(state, CONFIG) == route
    assert step_warnings.calls == []


async def test_no_condition_aggregates_mapped_values_in_order():
    seen = []
    step = cond_step(
        input_state_map={"b": "y", "a": "x"},
        fixed_args={"c": 3},
        condition_aggregator=lambda results: seen.append(results) or "yes",
    )

    assert await step.select_path({"x": 1, "y": 2}, CONFIG) == "yes"
    assert seen == [[2, 1, 3]]


async def test_route_not_a_key_falls_back_with_w1(step_warnings):
    step = cond_step(condition=lambda d: "maybe")

    assert await step.select_path({}, CONFIG) == DEFAULT_BRANCH
    assert step_warnings.calls == [((w1("maybe", "K"),), {"stacklevel": 2})]


async def test_missing_mapped_input_runs_no_condition_and_warns_w2(step_warnings):
    ran = []
    step = cond_step(condition=lambda d: ran.append(d) or "yes", input_state_map={"q": "user_query"})

    assert await step.select_path({}, CONFIG) == DEFAULT_BRANCH
    assert ran == []
    (message,) = step_warnings.messages
    assert message == w2("K", KeyError("Missing required keys in state: ['user_query']"))
    assert step_warnings.calls[0][1] == {"stacklevel": 2}


async def test_failing_condition_stops_evaluation_and_warns_once(step_warnings):
    ran = []

    def first(d):
        ran.append(1)
        return "yes"

    def second(d):
        ran.append(2)
        raise ValueError("bad condition")

    def third(d):
        ran.append(3)
        return "yes"

    step = cond_step(condition=[first, second, third])

    assert await step.select_path({}, CONFIG) == DEFAULT_BRANCH
    assert ran == [1, 2]
    assert step_warnings.messages == [w2("K", "bad condition")]


async def test_unhashable_route_falls_back_with_w2(step_warnings):
    step = cond_step(condition=lambda d: "yes", condition_aggregator=list)

    assert await step.select_path({}, CONFIG) == DEFAULT_BRANCH
    assert step_warnings.messages == [w2("K", "unhashable type: 'list'")]


async def test_cancellation_while_a_condition_runs_propagates_without_warning(step_warnings):
    started = asyncio.Event()

    async def slow(d):
        started.set()
        await asyncio.sleep(10)

    await cancel_once_started(cond_step(condition=slow).select_path({}, CONFIG), started)

    assert step_warnings.calls == []


# ---------------------------------------------------------------- execute


@pytest.mark.parametrize(
    ("route", "branches", "output_state", "goto", "update", "warnings"),
    [
        pytest.param("yes", None, "route", "A", {"route": "yes"}, [], id="route-key"),
        pytest.param("zzz", None, "route", "D", {"route": DEFAULT_BRANCH}, [w1("zzz", "K")], id="default"),
        pytest.param(
            "zzz", {"yes": NoOpStep("A")}, "route", END, {"route": DEFAULT_BRANCH},
            [no_default_warning("K"), w1("zzz", "K"), w3(DEFAULT_BRANCH, "K")], id="no-default-ends",
        ),
        pytest.param(
            "yes", {"yes": None, DEFAULT_BRANCH: [NoOpStep("D1"), NoOpStep("D2")]}, "route", "D1",
            {"route": DEFAULT_BRANCH}, [], id="none-branch-takes-default",
        ),
        pytest.param(
            "yes", {"yes": [], DEFAULT_BRANCH: NoOpStep("D")}, None, END, None, [w3("yes", "K")], id="empty-list"
        ),
        pytest.param(
            "yes", {"yes": ["x"], DEFAULT_BRANCH: NoOpStep("D")}, "", END, None, [w3("yes", "K")],
            id="first-not-a-step",
        ),
    ],
)  # fmt: skip
async def test_execute_returns_the_routing_command(
    step_warnings, route, branches, output_state, goto, update, warnings
):
    step = cond_step(branches, lambda d: route, output_state=output_state)

    command = await step.execute({"q": 1}, CONFIG)

    assert isinstance(command, Command)
    assert (command.goto, command.update) == (goto, update)
    assert step_warnings.messages == warnings
    assert all(kw == {"stacklevel": 2} for _, kw in step_warnings.calls)


async def test_execute_routes_to_the_end_when_a_branch_became_no_branch_after_construction(step_warnings):
    # Refused when the step is built; the mapping is the caller's, changed afterwards.
    step = cond_step({"yes": NoOpStep("A"), DEFAULT_BRANCH: NoOpStep("D")}, lambda d: "yes")
    step.branches["yes"] = "text"

    command = await step.execute({"q": 1}, CONFIG)

    assert (command.goto, command.update) == (END, None)
    assert step_warnings.messages == [w3("yes", "K")]


async def test_execute_hands_conditions_the_dump_of_a_model_state():
    class M(BaseModel):
        q: str = "yes"

    seen = []
    step = cond_step(condition=lambda d: seen.append(d) or d["q"])

    command = await step.execute(M(), CONFIG)

    assert command.goto == "A" and seen == [{"q": "yes"}]


@pytest.mark.parametrize("entry", ["execute", "_execute_with_error_handling"])
@pytest.mark.parametrize(
    ("fail_at", "goto", "warnings"),
    [(None, "A", []), (1, "D", [w2("K", "bad condition")]), (2, "D", [w2("K", "bad condition")])],
)
async def test_node_runs_conditions_in_order_across_awaits(step_warnings, entry, fail_at, goto, warnings):
    ran = []

    def condition(i):
        async def run(d):
            await asyncio.sleep(0)
            ran.append(i)
            if i == fail_at:
                raise ValueError("bad condition")
            if i == 0:
                conditions.append(condition(2))  # appended while the run is under way: evaluated too
            return "yes"

        return run

    conditions = [condition(0), condition(1)]
    step = cond_step(condition=conditions, condition_aggregator=lambda results: results[0], output_state="route")

    command = await getattr(step, entry)({"q": 1}, CONFIG)

    assert (command.goto, command.update) == (goto, {"route": "yes" if goto == "A" else DEFAULT_BRANCH})
    assert ran == [0, 1, 2][: (fail_at + 1 if fail_at is not None else 3)]
    assert step_warnings.messages == warnings


async def test_node_honours_select_path_set_after_a_run_and_its_failure():
    step = cond_step(condition=lambda d: "yes")
    assert (await step._execute_with_error_handling({}, CONFIG)).goto == "A"

    async def select_path(state, config):
        return "no"

    step.select_path = select_path
    assert (await step._execute_with_error_handling({}, CONFIG)).goto == "B"

    async def failing(state, config):
        raise KeyError("lost")

    step.select_path = failing
    with pytest.raises(RuntimeError, match=r"Error type: KeyError\. Original error: 'lost'"):
        await step._execute_with_error_handling({}, CONFIG)


async def test_node_cancelled_in_a_later_condition_propagates_without_warning(step_warnings):
    started = asyncio.Event()

    async def slow(d):
        started.set()
        await asyncio.sleep(10)

    step = cond_step(condition=[lambda d: "yes", slow])

    await cancel_once_started(step._execute_with_error_handling({}, CONFIG), started)

    assert step_warnings.calls == []


# ---------------------------------------------------------------- execute_direct


def appender(name, key="log"):
    return StateOperatorStep(name, [key], key, lambda d, name=name: d[key] + [name])


@pytest.mark.parametrize(
    ("route", "expected"),
    [
        pytest.param("one", {"route": "one", "log": ["A"]}, id="single-step"),
        pytest.param("list", {"route": "list", "log": ["B", "C"]}, id="list-through-sequential-runner"),
        pytest.param("none", {"route": DEFAULT_BRANCH, "log": ["D"]}, id="none-branch-takes-default"),
        pytest.param("empty", {"route": "empty"}, id="empty-list"),
        pytest.param("other", {"route": DEFAULT_BRANCH, "log": ["D"]}, id="unknown-route-takes-default"),
    ],
)
async def test_execute_direct_runs_the_chosen_branch(step_warnings, route, expected):
    # The route key taken is written as the step's graph node writes it, squashed as expanded.
    branches = {
        "one": appender("A"),
        "list": [appender("B"), appender("C")],
        "none": None,
        "empty": [],
        DEFAULT_BRANCH: appender("D"),
    }
    step = cond_step(branches, lambda d: route, output_state="route")
    state = {"log": []}

    assert await step.execute_direct(state, CONFIG) == expected
    assert state == {"log": []}
    assert all("END" not in m for m in step_warnings.messages)


async def test_execute_direct_without_any_branch_returns_none_after_w1_only(step_warnings):
    step = cond_step({"yes": appender("A")}, lambda d: "zzz")

    assert await step.execute_direct({"log": []}, CONFIG) is None
    assert step_warnings.messages == [no_default_warning("K"), w1("zzz", "K")]


async def test_nested_branching_steps_run_directly_inside_a_list():
    from zorvik_pipeline.utils.step_execution import execute_sequential_steps

    inner = ConditionalStep(
        "inner", {"x": [appender("X1"), appender("X2")], DEFAULT_BRANCH: appender("ID")}, lambda d: d["pick"]
    )
    guard = GuardStep("g", lambda d: d["pass"], appender("G_ok"), [appender("G_no")])
    outer = cond_step({"go": [appender("O1"), inner, guard, appender("O2")], DEFAULT_BRANCH: []}, lambda d: "go")

    result = await execute_sequential_steps([outer, appender("after")], {"log": [], "pick": "x", "pass": False}, CONFIG)

    # The terminator of a failed guard ends the path, as in the graph: nothing after it runs.
    assert result == {"log": ["O1", "X1", "X2", "G_no"]}


# ---------------------------------------------------------------- wiring


def nodes_and_edges(graph, names):
    return [n for n in names if n in graph.nodes], sorted(graph.edges)


def test_branches_are_added_without_edges_from_the_condition(recording_graph):
    a, b, c = NoOpStep("A"), NoOpStep("B"), NoOpStep("C")
    step = ConditionalStep("K", {"yes": a, "no": [b, c]})

    exits = step.add_to_graph(recording_graph, [START])

    assert exits == ["A", "C"]
    assert [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"] == ["K", "A", "B", "C"]
    assert recording_graph.edge_calls() == [(START, "K"), ("B", "C")]
    assert recording_graph.node_kwargs("K")["destinations"] == ["A", "B", END]


@pytest.mark.parametrize(
    ("branches", "destinations"),
    [
        pytest.param({"a": "A", DEFAULT_BRANCH: "B"}, ["A", "B"], id="default-present"),
        pytest.param({"a": "A", "b": None, DEFAULT_BRANCH: "B"}, ["A", "B"], id="none-key-uses-default"),
        pytest.param({"a": "A", DEFAULT_BRANCH: None}, ["A", END], id="none-default"),
        pytest.param({"a": "A", "e": [], DEFAULT_BRANCH: "B"}, ["A", "B", END], id="empty-list"),
        pytest.param({"a": "A", "b": "A", DEFAULT_BRANCH: "B"}, ["A", "B"], id="shared-once"),
    ],
)
def test_declared_destinations(recording_graph, branches, destinations):
    steps = {}
    branches = {k: (steps.setdefault(v, NoOpStep(v)) if isinstance(v, str) else v) for k, v in branches.items()}

    ConditionalStep("K", branches).add_to_graph(recording_graph, [START])

    assert recording_graph.node_kwargs("K")["destinations"] == destinations


def test_step_used_again_in_another_branch_is_a_node_of_its_own(recording_graph):
    a, b, c = NoOpStep("A"), NoOpStep("B"), NoOpStep("C")
    step = ConditionalStep("K", {"x": [a, c], "y": [b, c], DEFAULT_BRANCH: a})

    exits = step.add_to_graph(recording_graph, [START])

    assert exits == ["C", "C#2", "A#2"]
    added = [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"]
    assert added == ["K", "A", "C", "B", "C#2", "A#2"]
    assert recording_graph.edge_calls() == [(START, "K"), ("A", "C"), ("B", "C#2")]
    assert recording_graph.node_kwargs("K")["destinations"] == ["A", "B", "A#2"]


@pytest.mark.parametrize(
    ("pick", "log"), [("x", ["A", "C", "Z"]), ("y", ["B", "C", "Z"]), ("other", ["A", "Z"])], ids=["x", "y", "default"]
)
async def test_step_used_again_in_another_branch_runs_once_per_route(pick, log):
    a, c = mark("A"), mark("C")
    step = ConditionalStep("K", {"x": [a, c], "y": [mark("B"), c], DEFAULT_BRANCH: a}, lambda d: d["pick"])
    pipeline = Pipeline([step, mark("Z")], state_type=LogState)

    assert (await pipeline.invoke({"log": [], "pick": pick}))["log"] == log


@pytest.mark.parametrize(
    ("branches", "exits", "added", "edges"),
    [
        pytest.param(
            lambda A, B, T: {"x": [A, T, B]}, [], ["A", "T"], [("A", "T"), ("T", END)], id="terminator-stops-branch"
        ),
        pytest.param(
            lambda A, B, T: {"x": [A, B, T], "y": [A, B, T]}, [], ["A", "B", "T", "A#2", "B#2", "T#2"],
            [("A", "B"), ("B", "T"), ("T", END), ("A#2", "B#2"), ("B#2", "T#2"), ("T#2", END)],
            id="same-steps-two-lists",
        ),
        pytest.param(
            lambda A, B, T: {"x": T, "y": [A, T]}, [], ["T", "A", "T#2"], [("T", END), ("A", "T#2"), ("T#2", END)],
            id="all-end",
        ),
        pytest.param(
            lambda A, B, T: {"e": [], "n": None, "ok": B, "s": ["text", A]}, ["B"], ["B"], [], id="skipped-branches"
        ),
    ],
)  # fmt: skip
def test_branch_wiring_table(recording_graph, step_warnings, branches, exits, added, edges):
    a, b, t = NoOpStep("A"), NoOpStep("B"), TerminatorStep("T")
    step = ConditionalStep("K", branches(a, b, t))

    assert step.add_to_graph(recording_graph, []) == exits
    assert [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"][1:] == added
    assert recording_graph.edge_calls() == edges


def test_policy_is_passed_down_to_branch_steps(recording_graph):
    plain, own, term = NoOpStep("P"), NoOpStep("O", retry_config=RetryConfig(max_retries=2)), None
    term = TerminatorStep("T", retry_config=RetryConfig(max_retries=4))
    step = ConditionalStep("K", {"a": [plain, own, term]}, retry_config=RetryConfig(max_retries=1))

    step.add_to_graph(recording_graph, [START])

    policy = recording_graph.node_kwargs("K")["retry_policy"]
    assert policy == step.retry_policy and policy is not None
    assert recording_graph.node_kwargs("P")["retry_policy"] == policy
    assert recording_graph.node_kwargs("O")["retry_policy"] == policy  # the passed policy wins for plain steps
    assert recording_graph.node_kwargs("T")["retry_policy"] == term.retry_policy


def test_step_lookup_and_children():
    a, b = NoOpStep("A"), NoOpStep("B")
    inner = ConditionalStep("inner", {"z": NoOpStep("Z"), DEFAULT_BRANCH: b})
    step = ConditionalStep("K", {"a": a, "b": [b, a], "c": [], "i": inner, DEFAULT_BRANCH: None})

    assert step._get_child_steps() == [a, b, a, inner, None]
    assert step._get_step_by_name("A") is a and step._get_step_by_name("B") is b
    assert step._get_step_by_name("inner") is inner
    assert step._get_step_by_name("Z") is None


class LogState(TypedDict, total=False):
    log: Annotated[list, operator.add]
    pick: str
    inner: str
    third: str
    ok: bool


def mark(name):
    return StateOperatorStep(name, ["log"], "log", lambda d, name=name: [name])


def picker(name, key, branches):
    return ConditionalStep(name, {**branches, DEFAULT_BRANCH: []}, lambda d, key=key: d[key])


def static_sources(pipeline):
    return {source for source, _ in pipeline.graph.edges}


@pytest.mark.parametrize(
    ("state", "log"),
    [
        ({"pick": "a", "inner": "p", "third": "u"}, ["S", "A", "P", "Z"]),
        ({"pick": "a", "inner": "q", "third": "u"}, ["S", "A", "U", "Z"]),
        ({"pick": "a", "inner": "q", "third": "v"}, ["S", "A", "V", "Z"]),
        ({"pick": "b", "inner": "q", "third": "v"}, ["S", "B", "V", "Z"]),
        ({"pick": "b", "inner": "p", "third": "v"}, ["S", "B", "P", "Z"]),
        ({"pick": "c", "inner": "p", "third": "v"}, ["S", "Z"]),
    ],
)
async def test_steps_shared_by_nested_conditionals_in_two_arms_run_once(state, log):
    p, u, v = mark("P"), mark("U"), mark("V")

    def inner(arm):
        return picker(f"I{arm}", "inner", {"p": p, "q": picker(f"T3{arm}", "third", {"u": u, "v": [v]})})

    outer = picker("O", "pick", {"a": [mark("A"), inner("a")], "b": [mark("B"), inner("b")], "c": NoOpStep("C")})
    pipeline = Pipeline([mark("S"), outer, mark("Z")], state_type=LogState)

    result = await pipeline.invoke({"log": [], **state})

    # The second arm's conditionals route to their own uses ("P#2", ...) and leave through them.
    assert result["log"] == log
    assert {"P#2", "U#2", "V#2"} <= set(pipeline.graph.nodes)
    assert not static_sources(pipeline) & {"O", "Ia", "Ib", "T3a", "T3b"}


@pytest.mark.parametrize(
    ("ok", "log"), [(True, ["S", "ok", "X", "Z"]), (False, ["S", "no"])], ids=["guard-passes", "guard-stops-run"]
)
async def test_guard_deep_inside_conditional_branches(ok, log):
    passed, failed, after = mark("ok"), mark("no"), mark("X")

    def inner(arm):
        guard = GuardStep(f"G{arm}", lambda d: d["ok"], [passed], failed)
        return picker(f"I{arm}", "inner", {"g": [guard, after]})

    outer = picker("O", "pick", {"a": inner("a"), "b": [NoOpStep("N"), inner("b")]})
    pipeline = Pipeline([mark("S"), outer, mark("Z")], state_type=LogState)

    for pick in ("a", "b"):
        result = await pipeline.invoke({"log": [], "pick": pick, "inner": "g", "ok": ok})
        assert result["log"] == log
    assert not static_sources(pipeline) & {"O", "Ia", "Ib", "Ga", "Gb"}


async def test_step_shared_in_the_middle_of_two_arms_is_followed_by_what_each_arm_writes_after_it():
    shared = mark("M")
    outer = picker("O", "pick", {"a": [shared, mark("A2")], "b": [mark("B"), shared, mark("B2")]})
    pipeline = Pipeline([outer, mark("Z")], state_type=LogState)

    first = await pipeline.invoke({"log": [], "pick": "b"})
    second = await pipeline.invoke({"log": [], "pick": "a"})

    assert first["log"] == ["B", "M", "B2", "Z"]
    assert second["log"] == ["M", "A2", "Z"]


def conditional_in_two_arms():
    inner = picker("I", "inner", {"p": mark("P")})
    return [picker("O", "pick", {"a": [mark("A"), inner], "b": [mark("B"), inner]}), mark("Z")]


def guard_in_two_arms():
    guard = GuardStep("G", lambda d: d["ok"], [mark("ok")])
    return [picker("O", "pick", {"a": guard, "b": [NoOpStep("N"), guard]}), mark("Z")]


def conditional_in_its_own_branch():
    branches = {DEFAULT_BRANCH: mark("done")}
    check = ConditionalStep("check", branches, lambda d: "again" if d["log"].count("fix") < 2 else "stop")
    branches["again"] = [mark("fix"), check]
    return [check, mark("Z")]


@pytest.mark.parametrize("squash", [True, False])
@pytest.mark.parametrize(
    ("make", "state", "log", "nodes"),
    [
        pytest.param(
            conditional_in_two_arms, {"pick": "a", "inner": "p"}, ["A", "P", "Z"], {"I", "I#2"}, id="two-arms-a"
        ),
        pytest.param(
            conditional_in_two_arms, {"pick": "b", "inner": "p"}, ["B", "P", "Z"], {"I", "I#2"}, id="two-arms-b"
        ),
        pytest.param(guard_in_two_arms, {"pick": "b", "ok": True}, ["ok", "Z"], {"G", "G#2"}, id="guard-in-two-arms"),
        pytest.param(guard_in_two_arms, {"pick": "a", "ok": False}, [], {"G", "G#2"}, id="guard-fails"),
        # A branch leading back into its own conditional step is a loop, run until the step routes elsewhere.
        pytest.param(conditional_in_its_own_branch, {}, ["fix", "fix", "done", "Z"], {"check"}, id="loop-back"),
    ],
)
async def test_conditional_used_again_runs_once_per_use(make, state, log, nodes, squash):
    steps = make()
    # The same steps run directly, as a squashed branch runs them, mean the same.
    pipeline = Pipeline([ParallelStep("wrap", [steps])] if squash else steps, state_type=LogState)

    result = await pipeline.invoke({"log": [], **state})

    assert result["log"] == log
    if not squash:
        assert nodes <= set(pipeline.graph.nodes)


async def test_end_to_end_routing_with_route_key_and_retry(step_warnings):
    attempts = []

    def flaky(d):
        attempts.append(1)
        if len(attempts) < 2:
            raise ConnectionError("flaky")
        return ["R"]

    retried = StateOperatorStep("R", ["log"], "log", flaky)
    step = ConditionalStep(
        "K", {"r": retried, DEFAULT_BRANCH: mark("D")}, lambda d: d["pick"], output_state="pick",
        retry_config=RetryConfig(max_retries=2, base_delay=0.0),
    )  # fmt: skip
    pipeline = Pipeline([step], state_type=LogState)

    assert await pipeline.invoke({"log": [], "pick": "r"}) == {"log": ["R"], "pick": "r"}
    assert len(attempts) == 2
    assert await pipeline.invoke({"log": [], "pick": "?"}) == {"log": ["D"], "pick": DEFAULT_BRANCH}
    assert step_warnings.messages == [w1("?", "K")]


# ---------------------------------------------------------------- drawing


def test_base_diagram_of_the_documented_example():
    step = ConditionalStep("Route", {"yes": NoOpStep("A"), "no": [NoOpStep("B"), NoOpStep("C")]})

    assert step.get_mermaid_diagram() == "\n".join(
        [
            "graph TD;",
            "subgraph Route",
            "    Route_condition",
            "    A",
            "    Route_condition -- yes --> A",
            "    B",
            "    Route_condition -- no --> B",
            "    C",
            "    B --> C",
            "end",
        ]
    )


def test_diagram_skips_empty_lists_draws_shared_steps_twice_and_nests_children():
    a = NoOpStep("A")
    inner = ConditionalStep("In", {"p": NoOpStep("P"), DEFAULT_BRANCH: []})
    step = ConditionalStep("K", {"x": a, "e": [], "y": [a, inner], DEFAULT_BRANCH: []})

    assert step.get_mermaid_diagram().split("\n") == [
        "graph TD;", "subgraph K", "    K_condition",
        "    A", "    K_condition -- x --> A",
        "    A", "    K_condition -- y --> A", "    In", "    A --> In",
        "end",
        "subgraph In", "    In_condition", "    P", "    In_condition -- p --> P", "end",
    ]  # fmt: skip


def test_pipeline_mermaid_text_with_a_conditional():
    step = ConditionalStep("K", {"yes": [mark("B1"), mark("B2")], DEFAULT_BRANCH: mark("C")}, lambda d: "yes")
    pipeline = Pipeline([mark("A"), step, mark("Z")], state_type=LogState)

    assert pipeline.get_mermaid_diagram().split("\n") == [
        "graph TD;", "__start__", "A", "K", "B1", "B2", "C", "Z", "__end__",
        "A --> K", "B1 --> B2", "B2 --> Z", "C --> Z", "K --> B1", "K --> C", "__start__ --> A", "Z --> __end__",
        "subgraph K", "    K_condition",
        "    B1", "    K_condition -- yes --> B1", "    B2", "    B1 --> B2",
        "    C", "    K_condition -- __default__ --> C",
        "end",
    ]  # fmt: skip


def test_a_branch_looping_back_to_its_conditional_draws():
    branches = {DEFAULT_BRANCH: mark("done")}
    check = ConditionalStep("check", branches, lambda d: "again" if len(d["log"]) < 2 else "ok")
    branches["again"] = [mark("fix"), check]

    # The loop is drawn by its edge back to the condition; the step is not drawn again inside itself.
    assert check.get_mermaid_diagram().split("\n") == [
        "graph TD;", "subgraph check", "    check_condition",
        "    done", "    check_condition -- __default__ --> done",
        "    fix", "    check_condition -- again --> fix", "    check", "    fix --> check",
        "end",
    ]  # fmt: skip


def test_error_context_names_the_failed_child():
    step = ConditionalStep("K", {"a": [mark("fetch"), mark("answer")], DEFAULT_BRANCH: mark("fallback")})

    context = step._get_error_context(RuntimeError("Error in StateOperatorStep 'answer'"), {})

    assert str(context) == (
        "Error in ConditionalStep 'K' during execution. Child steps: ['fetch', 'answer', 'fallback']. "
        "Total child steps: 3. Failed step: answer. Error type: RuntimeError. "
        "Original error: Error in StateOperatorStep 'answer'"
    )


async def test_failure_after_route_selection_goes_to_the_handler_with_the_composite_context():
    step = cond_step(condition=lambda d: "yes", output_state="route")
    step.output_state = ["unhashable"]  # the constructor refuses it; set later, it fails the route's write
    pipeline = Pipeline([step])

    with pytest.raises(RuntimeError) as info:
        await pipeline.invoke({"user_query": "q"})

    cause = info.value.__cause__
    assert str(cause).startswith("Error in ConditionalStep 'K' during execution. Child steps: ['A', 'B', 'D'].")
    assert str(cause).endswith("Error type: TypeError. Original error: unhashable type: 'list'")


class ModelState(BaseModel):
    q: str = ""
    out: str = ""
    route: str = ""


@pytest.mark.parametrize(
    ("query", "expected"),
    [("hi", {"out": "A:hi!", "route": "a"}), ("", {"out": "B!", "route": DEFAULT_BRANCH}), ("stop", {"out": "A:stop"})],
)
async def test_branching_over_a_model_state(query, expected):
    step = ConditionalStep(
        "K",
        {
            "a": StateOperatorStep("A", ["q"], "out", lambda d: "A:" + d["q"]),
            DEFAULT_BRANCH: StateOperatorStep("B", ["q"], "out", lambda d: "B"),
        },
        lambda d: "a" if d["q"] else "other",
        output_state="route",
    )
    guard = GuardStep(
        "G", lambda d: d["q"] != "stop", StateOperatorStep("ok", ["out"], "out", lambda d: d["out"] + "!")
    )

    result = await Pipeline([step, guard], state_type=ModelState).invoke({"q": query})

    assert {k: result[k] for k in expected} == expected
