"""A step's direct route through an overridable operation and the route through Python give the same run.

While the methods a run goes through are the library's own, a step does their work directly; once a subclass
overrides one of them, the run looks that method up and calls it. Nothing else notices when the two routes drift
apart, so each row below runs one step kind on one input case three ways: the library's class as it is, a subclass
that overrides nothing (still the direct route) and a subclass whose override of the row's operation only calls
super() (the route through Python). The results, the errors, the warnings, the events emitted and what the user
code received must be the same. Where the operation is a public method, calling it directly must also give what
the run used: `select_path` the route the run took, `_prepare_input_data` what the condition got, and so on.
"""

import inspect
import json
from dataclasses import dataclass
from typing import Any, TypedDict

import pytest
from langgraph.types import Command
from pydantic import BaseModel, ConfigDict

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import (
    ComponentStep,
    ConditionalStep,
    GuardStep,
    LogStep,
    MapReduceStep,
    NoOpStep,
    ParallelStep,
    StateOperatorStep,
    SubgraphStep,
    guard,
    if_else,
    switch,
    toggle,
)
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

# One input name per precedence pair: "a" comes from all three sources, "b" from the state and the configuration,
# "c" from the state and the fixed values, "d" from the configuration and the fixed values, "f" from the state
# only. The configuration also holds "c" and "e" under their own names, which only a step that takes the whole
# configuration (a condition's merged inputs, a child without a runtime map) sees.
STATE = {"a": "state", "b": "state", "c": "state", "e": "state", "f": "state", "items": ["x", "y"]}
CONFIGURABLE = {"ca": "config", "cb": "config", "cd": "config", "c": "config", "e": "config"}
RUNTIME_MAP = {"a": "ca", "b": "cb", "d": "cd"}
FIXED = {"a": "fixed", "c": "fixed", "d": "fixed"}
# The route the conditions pick from the inputs above: "c" as the fixed value has it, "e" as the configuration.
ROUTE = "fixed-config"


class State(TypedDict, total=False):
    a: Any
    b: Any
    c: Any
    d: Any
    e: Any
    f: Any
    items: Any
    ca: Any
    cb: Any
    cd: Any
    event_emitter: Any
    out: Any
    route: Any
    took: Any
    answer: Any


class Model(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    a: Any = None
    b: Any = None
    c: Any = None
    e: Any = None
    f: Any = None
    items: Any = None
    event_emitter: EventEmitter | None = None
    out: Any = None
    route: Any = None
    took: Any = None
    answer: Any = None


def _internal(key):
    """LangGraph's own entries of a node's "configurable" mapping."""
    return isinstance(key, str) and (key.startswith("__pregel_") or key.startswith("checkpoint_"))


class Ctx:
    """One run: its event emitters, and what the user code received, recorded in comparable form."""

    def __init__(self, case):
        self.case = case
        self.seen = {}
        self.final = None

        def refuse(event):
            raise ValueError("handler refused")

        self.state_emitter = EventEmitter(name="state")
        self.config_emitter = EventEmitter([refuse] if case == "failing_emitter" else None, name="config")
        self.labels = {id(self.state_emitter): "<state emitter>", id(self.config_emitter): "<config emitter>"}

    def record(self, name, value):
        self.seen.setdefault(name, []).append(self.describe(value))

    def received(self):
        # Sorted: a map function runs on several items at once, in no set order.
        return {name: sorted(values, key=_sort_key) for name, values in self.seen.items()}

    def events(self):
        return {
            "<state emitter>": self.describe(self.state_emitter.events),
            "<config emitter>": self.describe(self.config_emitter.events),
        }

    def describe(self, value):
        """`value` with the run's emitters named, exceptions as (type, args, cause) and LangGraph's entries left out."""
        if id(value) in self.labels:
            return self.labels[id(value)]
        if isinstance(value, BaseException):
            cause = value.__cause__
            return (type(value).__name__, self.describe(value.args), None if cause is None else self.describe(cause))
        if isinstance(value, Command):
            return ("Command", self.describe(value.update), self.describe(value.goto))
        if isinstance(value, BaseModel):
            return (type(value).__name__, self.describe(value.model_dump()))
        if isinstance(value, dict):
            return {k: self.describe(v) for k, v in value.items() if not _internal(k)}
        if isinstance(value, list | tuple):
            return type(value)(self.describe(v) for v in value)
        if value is None or isinstance(value, str | int | float | bool):
            return value
        return f"<{type(value).__name__}>"


def _sort_key(value):
    return json.dumps(value, sort_keys=True, default=str)


def _plain(state):
    return state.model_dump() if isinstance(state, BaseModel) else state


def _inputs(ctx):
    """The state and the configuration of the row's input case."""
    state, configurable = dict(STATE), dict(CONFIGURABLE)
    case = ctx.case
    if case == "missing_state":
        del state["b"]
    elif case == "missing_config":
        del configurable["cb"]
    elif case == "unequal_lists":
        state["f"] = ["1", "2", "3"]
    if case in ("emitter_in_state", "emitter_in_both", "failing_emitter", "emitter_shadowed"):
        state["event_emitter"] = ctx.state_emitter
    if case in ("emitter_in_config", "emitter_in_both", "failing_emitter", "fixed_emitter"):
        configurable["event_emitter"] = ctx.config_emitter
    if case == "emitter_shadowed":
        configurable["event_emitter"] = "not an emitter"
    if case == "model":
        state = Model(**state, event_emitter=ctx.state_emitter)
    return state, ({} if case == "no_configurable" else {"configurable": configurable})


# --- user code that records what it receives ------------------------------------------------------------------


class Mark(BasePipelineStep):
    """A branch step: records the state it runs on under its name and writes its name into "took".

    Steps side by side in a graph (`writes` false) write nothing: the graph takes one value per key and step.
    """

    def __init__(self, name, ctx, writes=True):
        super().__init__(name)
        self.ctx = ctx
        self.writes = writes

    async def execute(self, state, config):
        self.ctx.record(self.name, state)
        return {"took": self.name} if self.writes else None


class Recording(Component):
    """Records the keyword inputs its run gets, before the component drops an emitter it does not take."""

    def __init__(self, ctx, name="component"):
        self.ctx = ctx
        self.record_as = name

    async def run(self, **kwargs):
        self.ctx.record(self.record_as, kwargs)
        return await super().run(**kwargs)


class Answer(Recording):
    async def _run(self, a, b, c, d):
        return f"{a}/{b}/{c}/{d}"


class EmittingAnswer(Recording):
    async def _run(self, a, b, c, d, event_emitter=None):
        if event_emitter is not None:
            await event_emitter.emit(f"{a}/{b}")
        return f"{a}/{b}/{c}/{d}"


class AnswerNeedingMore(Recording):
    async def _run(self, a, b, c, d, z):
        return "never"


class RouteComponent(Recording):
    def __init__(self, ctx):
        super().__init__(ctx, "component condition")

    async def _run(self, a, b, event_emitter=None, **others):
        if event_emitter is not None:
            await event_emitter.emit(f"route {a}")
        return f"{a}-{b}"


class MapComponent(Recording):
    async def _run(self, items, a, b, c, d, f):
        return f"{items}:{a}:{b}:{f}"


class Child(Pipeline):
    """A child pipeline that records the initial state and the configuration it is run with, and its final state."""

    def __init__(self, ctx):
        super().__init__([StateOperatorStep("inner", ["a", "e"], "answer", _join_inner)], state_type=State)
        self.ctx = ctx

    async def invoke(self, initial_state, config=None):
        self.ctx.record("child", initial_state)
        self.ctx.record("child config", config)
        self.ctx.final = await super().invoke(initial_state, config)
        return self.ctx.final


async def _join_inner(inputs):
    return f"{inputs['a']}+{inputs['e']}"


def _operation(ctx, is_async):
    def operate(inputs):
        ctx.record("operation", inputs)
        return f"{inputs['a']}/{inputs['b']}/{inputs['c']}/{inputs['d']}"

    async def operate_async(inputs):
        return operate(inputs)

    return operate_async if is_async else operate


def _route_condition(ctx, is_async=True):
    """A callable condition: the route from the merged inputs."""

    def condition(inputs):
        ctx.record("condition", inputs)
        if ctx.case == "failing_condition":
            raise ValueError("condition failed")
        return f"{inputs['c']}-{inputs['e']}"

    async def condition_async(inputs):
        return condition(inputs)

    return condition_async if is_async else condition


def _holds(ctx, is_async):
    """A true-or-false condition: whether the merged inputs are the expected ones."""
    route = _route_condition(ctx, is_async=False)

    def holds(inputs):
        return route(inputs) == ROUTE

    async def holds_async(inputs):
        return holds(inputs)

    return holds_async if is_async else holds


def _mapper(ctx, how):
    def map_item(item):
        ctx.record("map", item)
        return f"{item['items']}:{item['a']}:{item['b']}:{item['f']}"

    async def map_item_async(item):
        return map_item(item)

    return {"sync": map_item, "async": map_item_async, "component": MapComponent(ctx, "map")}[how]


def _branches(ctx):
    return {ROUTE: Mark("left", ctx), "other": Mark("right", ctx), DEFAULT_BRANCH: [Mark("fallback", ctx)]}


def _maps(ctx):
    fixed = dict(FIXED)
    if ctx.case == "fixed_emitter":
        fixed["event_emitter"] = ctx.state_emitter
    return {"runtime_config_map": dict(RUNTIME_MAP), "fixed_args": fixed}


# --- what a public method says the run should have used ---------------------------------------------------------


@dataclass
class Run:
    step: BasePipelineStep
    state: Any
    config: dict
    ctx: Ctx
    received: dict
    result: Any
    runner: str


def _agree_operation(run):
    if "operation" in run.received:
        prepared = run.step._prepare_mapped_inputs(_plain(run.state), run.config)
        assert run.received["operation"] == [run.ctx.describe(prepared)]


def _agree_component(run):
    if "component" in run.received:
        prepared = run.step._prepare_inputs(_plain(run.state), run.config)
        assert run.received["component"] == [run.ctx.describe(prepared)]


def _agree_log(run):
    chosen = run.ctx.describe(run.step._get_event_emitter(_plain(run.state), run.config))
    reached = [label for label, events in run.ctx.events().items() if events]
    assert reached == ([] if chosen is None else [chosen])


async def _agree_route(run):
    state = _plain(run.state)
    got = {name: run.received[name] for name in ("condition", "component condition") if name in run.received}
    if got:
        inputs = run.step._prepare_input_data(state, run.config)
        # A callable condition gets the merged inputs, a component the mapped ones with the run's emitter.
        expected = {
            "condition": inputs.merged,
            "component condition": {**inputs.mapped, "event_emitter": inputs.event_emitter},
        }
        for name, values in got.items():
            assert values == [run.ctx.describe(expected[name])]
    if isinstance(run.result, Command):
        assert run.result.update == {"route": await run.step.select_path(state, run.config)}


def _agree_branches(run):
    # Expanded in a graph, the branches are nodes of their own and read the graph's state.
    if "one" in run.received and (run.step.squash or run.runner != "pipeline"):
        state = _plain(run.state)
        given = run.step._prepare_mapped_inputs(state, run.config) if run.step.input_state_map else state
        assert run.received["one"] == [run.ctx.describe(given)]


def _agree_items(run):
    if "map" in run.received:
        items = run.step._prepare_mapped_inputs_for_each_item(_plain(run.state), run.config)
        assert run.received["map"] == sorted((run.ctx.describe(item) for item in items), key=_sort_key)


def _agree_child(run):
    if "child" in run.received:
        prepared = run.step._prepare_safe_inputs(_plain(run.state), run.config)
        assert run.received["child"] == [run.ctx.describe(prepared)]
    # A node's and a parallel branch's result is the step's update; a pipeline's is the parent's final state.
    if run.ctx.final is not None and run.runner != "pipeline" and not isinstance(run.result, BaseException):
        assert run.ctx.describe(run.result) == run.ctx.describe(run.step._get_state_outputs(run.ctx.final))


# --- the step kinds ---------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Kind:
    build: Any  # Ctx -> step
    operations: tuple  # the operations overridden, one per row; "branches.<name>" overrides it on the branch steps
    cases: tuple
    agree: Any = None  # Run -> None, or an awaitable
    in_graph_only: tuple = ()  # operations a run outside the graph (a branch of a parallel step) never uses


MIXIN_CASES = ("conflict", "model", "missing_state", "missing_config", "no_configurable")
EMITTER_CASES = ("emitter_in_state", "emitter_in_config", "emitter_in_both", "emitter_shadowed")
ROUTE_CASES = (
    "conflict",
    "model",
    "missing_config",
    "no_configurable",
    "emitter_in_state",
    "emitter_in_both",
    "fixed_emitter",
)
CONDITIONAL_OPERATIONS = (
    "select_path",
    "_prepare_input_data",
    "_execute_condition",
    "_get_branch_entry_point",
    "execute",
)
BUILDER_OPERATIONS = ("select_path", "_prepare_input_data", "execute")
BUILDER_CASES = ("conflict", "model", "missing_config")
MAP_CASES = ("conflict", "model", "missing_state", "missing_config", "unequal_lists")
# Outside the graph a conditional step selects its route and runs the branch itself: no command, no entry node.
IN_GRAPH_ONLY = ("execute", "_get_branch_entry_point")


def _component_step(ctx, cls):
    component = AnswerNeedingMore(ctx) if ctx.case == "missing_argument" else cls(ctx)
    return ComponentStep("answer", component, {"a": "a", "b": "b", "c": "c"}, "out", **_maps(ctx))


def _map_reduce(ctx, how):
    return MapReduceStep(
        "spread", {"items": "items", "a": "a", "b": "b", "f": "f"}, "out", _mapper(ctx, how), **_maps(ctx)
    )


def _parallel(ctx, input_states, squash=True):
    branches = [Mark("one", ctx), [Mark("two", ctx), Mark("three", ctx)]]
    return ParallelStep("fan", branches, input_states, squash, **_maps(ctx))


KINDS = {
    "StateOperatorStep-sync": Kind(
        lambda ctx: StateOperatorStep("operate", ["a", "b", "c", "f"], "out", _operation(ctx, False), **_maps(ctx)),
        ("_prepare_mapped_inputs", "execute"),
        MIXIN_CASES,
        _agree_operation,
    ),
    "StateOperatorStep-async": Kind(
        lambda ctx: StateOperatorStep("operate", ["a", "b", "c", "f"], "out", _operation(ctx, True), **_maps(ctx)),
        ("_prepare_mapped_inputs", "execute"),
        MIXIN_CASES,
        _agree_operation,
    ),
    "ComponentStep": Kind(
        lambda ctx: _component_step(ctx, Answer),
        ("_validate_input", "_get_required_arguments", "_prepare_inputs", "_prepare_mapped_inputs", "execute"),
        (*MIXIN_CASES, "missing_argument", *EMITTER_CASES, "fixed_emitter"),
        _agree_component,
    ),
    "ComponentStep-emitter": Kind(
        lambda ctx: _component_step(ctx, EmittingAnswer),
        ("_validate_input", "_get_required_arguments", "_prepare_inputs", "_prepare_mapped_inputs", "execute"),
        (*MIXIN_CASES, "missing_argument", *EMITTER_CASES, "fixed_emitter", "failing_emitter"),
        _agree_component,
    ),
    "LogStep": Kind(
        lambda ctx: LogStep("log", "saw {a} and {e}", emit_kwargs={"level": "info"}),
        ("_get_event_emitter", "execute"),
        ("conflict", "model", *EMITTER_CASES, "failing_emitter"),
        _agree_log,
    ),
    "ConditionalStep-callable": Kind(
        lambda ctx: ConditionalStep(
            "choose", _branches(ctx), _route_condition(ctx), output_state="route", **_maps(ctx)
        ),
        CONDITIONAL_OPERATIONS,
        ROUTE_CASES,
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "ConditionalStep-component": Kind(
        lambda ctx: ConditionalStep("choose", _branches(ctx), RouteComponent(ctx), output_state="route", **_maps(ctx)),
        CONDITIONAL_OPERATIONS,
        (*ROUTE_CASES, "emitter_in_config"),
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "ConditionalStep-mapped": Kind(
        lambda ctx: ConditionalStep(
            "choose",
            _branches(ctx),
            RouteComponent(ctx),
            input_state_map={"a": "a", "b": "b"},
            output_state="route",
            **_maps(ctx),
        ),
        CONDITIONAL_OPERATIONS,
        ("conflict", "missing_state", "emitter_in_both"),
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    # Several conditions are evaluated in order, one at a time; a failing one sends the run down the default branch.
    "ConditionalStep-several": Kind(
        lambda ctx: ConditionalStep(
            "choose",
            {f"{ROUTE};{ROUTE}": Mark("left", ctx), DEFAULT_BRANCH: [Mark("fallback", ctx)]},
            [RouteComponent(ctx), _route_condition(ctx)],
            output_state="route",
            **_maps(ctx),
        ),
        CONDITIONAL_OPERATIONS,
        ("conflict", "missing_config", "failing_condition", "emitter_in_both"),
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    # Without conditions, the mapped input values are the results.
    "ConditionalStep-no-condition": Kind(
        lambda ctx: ConditionalStep(
            "choose",
            {"fixed;config;fixed;fixed": Mark("left", ctx), DEFAULT_BRANCH: [Mark("fallback", ctx)]},
            input_state_map={"c": "c", "b": "b"},
            output_state="route",
            **_maps(ctx),
        ),
        ("select_path", "_prepare_mapped_inputs", "execute"),
        ("conflict", "missing_state", "missing_config"),
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    # A route into an expanded parallel step goes to its branches' entry nodes, or to its join without branches.
    "ConditionalStep-into-expanded": Kind(
        lambda ctx: ConditionalStep(
            "choose",
            {
                ROUTE: ParallelStep("fanout", [Mark("one", ctx, False), [Mark("two", ctx, False)]], squash=False),
                DEFAULT_BRANCH: [ParallelStep("lonely", [], squash=False)],
            },
            _route_condition(ctx),
            output_state="route",
            **_maps(ctx),
        ),
        ("_get_branch_entry_point", "execute"),
        ("conflict", "missing_config"),
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "GuardStep": Kind(
        lambda ctx: GuardStep(
            "guarded", _holds(ctx, True), Mark("pass", ctx), [Mark("blocked", ctx)], output_state="route", **_maps(ctx)
        ),
        BUILDER_OPERATIONS,
        BUILDER_CASES,
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "if_else": Kind(
        lambda ctx: if_else(
            _holds(ctx, False), Mark("yes", ctx), Mark("no", ctx), output_state="route", name="if_else", **_maps(ctx)
        ),
        BUILDER_OPERATIONS,
        BUILDER_CASES,
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "switch": Kind(
        lambda ctx: switch(
            _route_condition(ctx),
            {ROUTE: Mark("left", ctx), "other": Mark("right", ctx)},
            output_state="route",
            default=Mark("fallback", ctx),
            name="switch",
            **_maps(ctx),
        ),
        BUILDER_OPERATIONS,
        BUILDER_CASES,
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "toggle": Kind(
        lambda ctx: toggle(_holds(ctx, False), Mark("on", ctx), output_state="route", name="toggle", **_maps(ctx)),
        BUILDER_OPERATIONS,
        BUILDER_CASES,
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "guard": Kind(
        lambda ctx: guard(
            _holds(ctx, True), Mark("pass", ctx), Mark("blocked", ctx), output_state="route", name="guard", **_maps(ctx)
        ),
        BUILDER_OPERATIONS,
        BUILDER_CASES,
        _agree_route,
        IN_GRAPH_ONLY,
    ),
    "ParallelStep-mapped": Kind(
        lambda ctx: _parallel(ctx, ["a", "b", "c", "f"]),
        ("_prepare_mapped_inputs", "execute", "branches.execute_direct"),
        (*MIXIN_CASES, "emitter_in_state"),
        _agree_branches,
    ),
    "ParallelStep-whole": Kind(
        lambda ctx: _parallel(ctx, None),
        ("_prepare_mapped_inputs", "execute", "branches.execute_direct"),
        ("conflict", "model", "missing_config", "no_configurable", "emitter_in_state"),
        _agree_branches,
    ),
    "ParallelStep-expanded": Kind(
        lambda ctx: _parallel(ctx, ["a", "b", "c", "f"], squash=False),
        ("_prepare_mapped_inputs", "execute", "branches.execute_direct"),
        ("conflict", "missing_state"),
        _agree_branches,
    ),
    "MapReduceStep-sync": Kind(lambda ctx: _map_reduce(ctx, "sync"), ("_apply_map",), MAP_CASES, _agree_items),
    "MapReduceStep-async": Kind(lambda ctx: _map_reduce(ctx, "async"), ("_apply_map",), MAP_CASES, _agree_items),
    "MapReduceStep-component": Kind(
        lambda ctx: _map_reduce(ctx, "component"), ("_apply_map",), MAP_CASES, _agree_items
    ),
    "SubgraphStep-whole": Kind(
        lambda ctx: SubgraphStep("nest", Child(ctx), fixed_args=dict(FIXED)),
        ("_prepare_safe_inputs", "_get_state_outputs", "execute"),
        ("conflict", "model", "no_configurable", "emitter_in_config"),
        _agree_child,
    ),
    "SubgraphStep-mapped": Kind(
        lambda ctx: SubgraphStep(
            "nest", Child(ctx), {"a": "a", "b": "b", "e": "e"}, {"out": "answer", "a": "a"}, **_maps(ctx)
        ),
        ("_prepare_safe_inputs", "_get_state_outputs", "execute"),
        MIXIN_CASES,
        _agree_child,
    ),
    "NoOpStep": Kind(lambda ctx: NoOpStep("idle"), ("execute",), ("conflict", "emitter_in_state")),
}


# --- the three routes and the ways a pipeline runs a step --------------------------------------------------------


def _overriding(cls, name):
    """A subclass of `cls`, under its name, whose `name` only calls super()'s: a run then looks it up in Python."""
    sub = type(cls.__name__, (cls,), {"__module__": cls.__module__, "__qualname__": cls.__qualname__})
    static = inspect.getattr_static(cls, name)
    is_async = inspect.iscoroutinefunction(getattr(cls, name))
    if isinstance(static, staticmethod):
        if is_async:

            async def passthrough(*args):
                return await getattr(super(sub, sub), name)(*args)

        else:

            def passthrough(*args):
                return getattr(super(sub, sub), name)(*args)

        setattr(sub, name, staticmethod(passthrough))
        return sub
    if is_async:

        async def passthrough(self, *args):
            return await getattr(super(sub, self), name)(*args)

    else:

        def passthrough(self, *args):
            return getattr(super(sub, self), name)(*args)

    setattr(sub, name, passthrough)
    return sub


def _branch_steps(step):
    for branch in step.branches:
        yield from branch if isinstance(branch, list) else [branch]


def _take_route(step, route, operation):
    """Sends the step down `route`. Builders make the library's classes, so the class is assigned afterwards."""
    if route == "subclass":
        step.__class__ = type(type(step).__name__, (type(step),), {})
    elif route == "python":
        if operation.startswith("branches."):
            name = operation.removeprefix("branches.")
            for branch in _branch_steps(step):
                branch.__class__ = _overriding(type(branch), name)
        else:
            step.__class__ = _overriding(type(step), operation)


async def _as_node(step, state, config):
    return await step._execute_with_error_handling(state, config)


async def _in_pipeline(step, state, config):
    state_type = Model if isinstance(state, BaseModel) else State
    return await Pipeline([step], state_type=state_type).invoke(state, config["configurable"])


async def _in_parallel(step, state, config):
    return await ParallelStep("outer", [step])._execute_with_error_handling(state, config)


RUNNERS = {"node": _as_node, "pipeline": _in_pipeline, "parallel": _in_parallel}
# Every case runs as a graph node; a few also in a one-step pipeline and as the branch of a squashed parallel step.
RUNNERS_OF_CASE = {
    "conflict": ("node", "pipeline", "parallel"),
    "model": ("node", "pipeline"),
    "emitter_in_both": ("node", "pipeline"),
}


def _rows():
    rows = []
    for kind_name, kind in KINDS.items():
        for case in kind.cases:
            for runner in RUNNERS_OF_CASE.get(case, ("node",)):
                operations = kind.operations
                if runner == "parallel":
                    operations = (*(op for op in operations if op not in kind.in_graph_only), "execute_direct")
                for operation in operations:
                    rows.append(
                        pytest.param(kind_name, operation, case, runner, id=f"{kind_name}-{operation}-{case}-{runner}")
                    )
    return rows


async def _outcome(kind, operation, case, runner, route, warnings):
    ctx = Ctx(case)
    step = kind.build(ctx)
    _take_route(step, route, operation)
    state, config = _inputs(ctx)
    before = len(warnings.calls)
    try:
        result = await RUNNERS[runner](step, state, config)
    except Exception as error:
        result = error
    outcome = {
        "result": ctx.describe(result),
        "received": ctx.received(),
        "warnings": warnings.messages[before:],
        "events": ctx.events(),
    }
    if kind.agree is not None:
        checked = kind.agree(Run(step, state, config, ctx, outcome["received"], result, runner))
        if inspect.isawaitable(checked):
            await checked
    return outcome


@pytest.mark.parametrize(("kind", "operation", "case", "runner"), _rows())
async def test_direct_route_and_python_route_agree(step_warnings, kind, operation, case, runner):
    own = await _outcome(KINDS[kind], operation, case, runner, "as is", step_warnings)
    assert await _outcome(KINDS[kind], operation, case, runner, "subclass", step_warnings) == own
    assert await _outcome(KINDS[kind], operation, case, runner, "python", step_warnings) == own
