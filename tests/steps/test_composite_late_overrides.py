"""The branching, fan-out and nesting steps honour overrides of the methods they run, also when made after a run.

While nothing replaces them, these steps do the work of their own methods directly. Each test wraps one method
with a recorder after a first run, in each way a user can (a subclass, an assignment on the class that defines
it, an attribute on the instance), checks that the wrapper runs and the result stays the same, then takes the
wrapper away and checks that the step runs as before.
"""

import asyncio
import inspect
import types

import pytest

from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

CONFIG = {"configurable": {"temp": "from-config"}}


class Record(BasePipelineStep):
    async def execute(self, state, config):
        return {"seen": self.name}


def _recorder(owner, name, calls):
    """A replacement for owner.<name> that records its calls and does what the original does."""
    static = inspect.getattr_static(owner, name)
    original = getattr(owner, name)
    if isinstance(static, staticmethod):

        def wrapper(*args):
            calls.append(name)
            return original(*args)

        return staticmethod(wrapper)
    if inspect.iscoroutinefunction(original):

        async def wrapper(self, *args):
            calls.append(name)
            return await original(self, *args)

    else:

        def wrapper(self, *args):
            calls.append(name)
            return original(self, *args)

    return wrapper


def _bound(replacement, instance):
    """What assigning the replacement on one instance looks like."""
    if isinstance(replacement, staticmethod):
        return replacement.__func__
    return types.MethodType(replacement, instance)


def _defining_class(cls, name):
    return next(c for c in cls.__mro__ if name in c.__dict__)


def _check_late_override(cls, make_step, name, run, way, monkeypatch):
    step = make_step(cls)
    expected = run(step)
    calls = []
    defining = _defining_class(cls, name)
    replacement = _recorder(defining, name, calls)
    if way == "subclass":
        overriding = make_step(type("Custom", (cls,), {name: replacement}))
        assert run(overriding) == expected
    elif way == "class":
        monkeypatch.setattr(defining, name, replacement)
        assert run(step) == expected
        monkeypatch.undo()
    else:
        setattr(step, name, _bound(replacement, step))
        assert run(step) == expected
        delattr(step, name)
    assert calls and set(calls) == {name}
    calls.clear()
    assert run(step) == expected and calls == []


# --- ConditionalStep --------------------------------------------------------------------------------------------


async def _pick(inputs):
    return inputs["route"]


def _conditional(cls):
    left, right = Record("left_step"), Record("right_step")
    return cls(
        "choose",
        {"left": [left], "right": right, DEFAULT_BRANCH: [left]},
        _pick,
        output_state="route_taken",
        runtime_config_map={"t": "temp"},
        fixed_args={"k": 1},
    )


def _route(step):
    command = asyncio.run(step.execute({"route": "right"}, CONFIG))
    return command.goto, command.update


CONDITIONAL_METHODS = [
    "select_path",
    "_validate_mapped_inputs",
    "_prepare_input_data",
    "_prepare_mapped_inputs",
    "_get_state_inputs",
    "_get_runtime_inputs",
    "_execute_condition",
    "_get_branch_entry_point",
]


@pytest.mark.parametrize("way", ["subclass", "class", "instance"])
@pytest.mark.parametrize("name", CONDITIONAL_METHODS)
def test_conditional_step_runs_a_method_replaced_after_a_run(name, way, monkeypatch):
    _check_late_override(ConditionalStep, _conditional, name, _route, way, monkeypatch)


def test_conditional_step_routes_by_replacements_that_change_the_outcome(monkeypatch):
    step = _conditional(ConditionalStep)
    assert _route(step) == ("right_step", {"route_taken": "right"})

    async def always_left(cond, inputs):
        return "left"

    monkeypatch.setattr(ConditionalStep, "_execute_condition", staticmethod(always_left))
    assert _route(step) == ("left_step", {"route_taken": "left"})
    monkeypatch.undo()

    own_aggregator = step.condition_aggregator
    step.condition_aggregator = lambda results: "left"
    assert _route(step) == ("left_step", {"route_taken": "left"})
    step.condition_aggregator = own_aggregator

    step._get_branch_entry_point = lambda branch: "elsewhere"
    assert _route(step) == ("elsewhere", {"route_taken": "right"})
    del step._get_branch_entry_point

    assert _route(step) == ("right_step", {"route_taken": "right"})


def test_conditional_step_uses_a_replaced_condition_inputs_record(monkeypatch):
    import zorvik_pipeline.steps.conditional_step as module

    made = []
    original = module.ConditionInputs

    def record(**fields):
        made.append(sorted(fields))
        return original(**fields)

    monkeypatch.setattr(module, "ConditionInputs", record)

    assert _route(_conditional(ConditionalStep)) == ("right_step", {"route_taken": "right"})
    assert made == [["event_emitter", "mapped", "merged"]]


# --- ParallelStep ---------------------------------------------------------------------------------------------


class Branch(BasePipelineStep):
    async def execute(self, state, config):
        return {self.name: dict(state)}


def _parallel(cls):
    return cls("fan", [Branch("a"), Branch("b")], ["query"], runtime_config_map={"t": "temp"}, fixed_args={"k": 1})


def _fan_out(step):
    return asyncio.run(step.execute({"query": "q", "other": 0}, CONFIG))


@pytest.mark.parametrize("way", ["subclass", "class", "instance"])
@pytest.mark.parametrize(
    "name", ["_validate_mapped_inputs", "_prepare_mapped_inputs", "_get_state_inputs", "_get_runtime_inputs"]
)
def test_parallel_step_runs_an_input_method_replaced_after_a_run(name, way, monkeypatch):
    from zorvik_pipeline.steps.parallel_step import ParallelStep

    _check_late_override(ParallelStep, _parallel, name, _fan_out, way, monkeypatch)


@pytest.mark.parametrize("way", ["class", "instance"])
@pytest.mark.parametrize("name", ["execute_direct", "_execute_with_error_handling"])
def test_parallel_branch_runs_a_method_replaced_after_a_run(name, way, monkeypatch):
    from zorvik_pipeline.steps.parallel_step import ParallelStep

    step = _parallel(ParallelStep)
    branch = step.branches[0]
    expected = _fan_out(step)
    assert expected == {
        "a": {"query": "q", "t": "from-config", "k": 1},
        "b": {"query": "q", "t": "from-config", "k": 1},
    }
    calls = []
    replacement = _recorder(_defining_class(type(branch), name), name, calls)
    if way == "class":
        monkeypatch.setattr(type(branch), name, replacement)
    else:
        setattr(branch, name, _bound(replacement, branch))
    assert _fan_out(step) == expected
    assert calls == [name] * (2 if way == "class" else 1)
    monkeypatch.undo()
    if way == "instance":
        delattr(branch, name)
    calls.clear()
    assert _fan_out(step) == expected and calls == []


# --- SubgraphStep ---------------------------------------------------------------------------------------------


async def _append_x(inputs):
    return inputs["context"] + "x"


def _nested(cls):
    from zorvik_pipeline.pipeline import Pipeline
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    child = Pipeline([StateOperatorStep("child", ["context"], "context", _append_x)])
    return cls("nested", child, fixed_args={"user_query": "fixed"})


def _nest(step):
    return asyncio.run(step.execute({"context": "c", "user_query": "q"}, CONFIG))


@pytest.mark.parametrize("way", ["subclass", "class", "instance"])
@pytest.mark.parametrize(
    "name", ["_prepare_safe_inputs", "_get_safe_state_inputs", "_get_runtime_inputs", "_get_state_outputs"]
)
def test_subgraph_step_runs_a_method_replaced_after_a_run(name, way, monkeypatch):
    from zorvik_pipeline.steps.subgraph_step import SubgraphStep

    assert _nest(_nested(SubgraphStep)) == {"context": "cx", "user_query": "fixed"}
    _check_late_override(SubgraphStep, _nested, name, _nest, way, monkeypatch)


# --- the node action runs a kind's own execute inline ----------------------------------------------------------


def _guarded(run_state):
    def run(step):
        return asyncio.run(step._execute_with_error_handling(run_state, CONFIG))

    return run


@pytest.mark.parametrize("way", ["subclass", "class", "instance"])
@pytest.mark.parametrize("kind", ["parallel", "subgraph"])
def test_node_action_awaits_an_execute_replaced_after_a_run(kind, way, monkeypatch):
    from zorvik_pipeline.steps.parallel_step import ParallelStep
    from zorvik_pipeline.steps.subgraph_step import SubgraphStep

    cls, make, state = {
        "parallel": (ParallelStep, _parallel, {"query": "q"}),
        "subgraph": (SubgraphStep, _nested, {"context": "c", "user_query": "q"}),
    }[kind]
    _check_late_override(cls, make, "execute", _guarded(state), way, monkeypatch)


# --- fields read from the instance __dict__ -------------------------------------------------------------------


def test_conditional_step_fields_yield_to_a_property_or_attribute_hook_added_after_a_run(monkeypatch):
    step = _conditional(ConditionalStep)
    assert _route(step) == ("right_step", {"route_taken": "right"})

    # A data descriptor on the class wins over the instance's own field, as getattr has it.
    monkeypatch.setattr(
        ConditionalStep, "condition_aggregator", property(lambda self: lambda results: "left"), raising=False
    )
    assert _route(step) == ("left_step", {"route_taken": "left"})
    monkeypatch.setattr(ConditionalStep, "output_state", property(lambda self: "other_key"), raising=False)
    assert _route(step) == ("left_step", {"other_key": "left"})
    monkeypatch.undo()
    assert _route(step) == ("right_step", {"route_taken": "right"})

    class Hooked(ConditionalStep):
        def __getattribute__(self, name):
            if name == "branches":
                left = Record("hooked")
                return {"left": left, "right": left, DEFAULT_BRANCH: left}
            return super().__getattribute__(name)

    hooked = _conditional(Hooked)
    assert _route(hooked) == ("hooked", {"route_taken": "right"})


@pytest.mark.parametrize(
    "kind, field, value, expected",
    [
        ("parallel", "branches", [Branch("z")], {"z": {"query": "q", "t": "from-config", "k": 1}}),
        ("subgraph", "output_state_map", {"out": "context"}, {"out": "cx"}),
    ],
)
def test_fan_out_and_nesting_fields_yield_to_a_property_added_after_a_run(kind, field, value, expected, monkeypatch):
    from zorvik_pipeline.steps.parallel_step import ParallelStep
    from zorvik_pipeline.steps.subgraph_step import SubgraphStep

    cls, make, run = {"parallel": (ParallelStep, _parallel, _fan_out), "subgraph": (SubgraphStep, _nested, _nest)}[kind]
    step = make(cls)
    own = run(step)
    monkeypatch.setattr(cls, field, property(lambda self: value), raising=False)
    assert run(step) == expected
    monkeypatch.undo()
    assert run(step) == own
