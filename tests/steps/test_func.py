"""Tests for the step builders of ``zorvik_pipeline.steps._func``: arguments, defaults and generated names."""

import asyncio
import collections
import functools
import inspect
import json
import random
import re
import subprocess
import sys
import textwrap
import threading
import weakref
from typing import TypedDict

import pytest

from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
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
    TerminatorStep,
    _func,
    bundle,
    guard,
    if_else,
    log,
    map_reduce,
    no_op,
    parallel,
    step,
    subgraph,
    switch,
    terminate,
    toggle,
    transform,
)
from zorvik_pipeline.steps.conditional_step import ConditionInputs
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler, RaiseStepErrorHandler


class Retriever(Component):
    async def _run(self, query):
        return [query]


def sort(inputs):
    return sorted(inputs)


def is_long(inputs):
    return len(inputs["user_query"]) > 3


def count_words(inputs):
    return len(inputs["q"].split())


class CallableWithoutName:
    def __call__(self, inputs):
        return inputs


def _suffix_pattern(prefix):
    return re.compile(re.escape(prefix) + r"__[a-z0-9]{6}")


# --- generated names ----------------------------------------------------------------------------


def test_generated_name_is_prefix_separator_and_six_characters():
    names = {_func._generate_name("Prefix") for _ in range(200)}

    assert all(_suffix_pattern("Prefix").fullmatch(name) for name in names)
    # Every character of the alphabet turns up, and nothing else.
    assert {c for name in names for c in name[-6:]} == set("abcdefghijklmnopqrstuvwxyz0123456789")
    assert _suffix_pattern("3").fullmatch(_func._generate_name(3))


def test_names_come_from_the_shared_random_generator():
    def build():
        return [log("m").name, no_op().name, log("m", name="given").name, transform(sort, ["a"], "b").name]

    random.seed(1234)
    first = build()
    random.seed(1234)
    second = build()
    random.seed(1234)
    drawn = [_func._generate_name("Log"), _func._generate_name("NoOp"), _func._generate_name("sort")]

    assert first == second
    # A given name draws nothing: the third generated name is the one drawn third.
    assert [first[0], first[1], first[3]] == drawn


def test_two_builders_can_make_the_same_name():
    random.seed(7)
    first = no_op()
    random.seed(7)
    second = no_op()

    assert first.name == second.name and first is not second


@pytest.mark.parametrize(
    ("build", "prefix"),
    [
        pytest.param(lambda: step(Retriever(), {"query": "user_query"}), "Retriever", id="step"),
        pytest.param(lambda: log("message"), "Log", id="log"),
        pytest.param(lambda: transform(lambda x: x, ["a"], "b"), "Transform", id="transform-lambda"),
        pytest.param(lambda: transform(sort, ["a"], "b"), "sort", id="transform-function"),
        pytest.param(lambda: transform(CallableWithoutName(), ["a"], "b"), "Transform", id="transform-no-name"),
        pytest.param(lambda: transform(functools.partial(sort), ["a"], "b"), "Transform", id="transform-partial"),
        pytest.param(lambda: bundle(["a"], "b"), "Bundle", id="bundle"),
        pytest.param(lambda: terminate(), "Terminator", id="terminate"),
        pytest.param(lambda: no_op(), "NoOp", id="no_op"),
        pytest.param(lambda: subgraph(Pipeline([])), "Subgraph", id="subgraph"),
        pytest.param(lambda: if_else(lambda s: True, no_op(), no_op()), "IfElse_<lambda>", id="if_else-lambda"),
        pytest.param(lambda: if_else(is_long, no_op(), no_op()), "IfElse_is_long", id="if_else-function"),
        pytest.param(lambda: if_else(CallableWithoutName(), no_op(), no_op()), "IfElse_condition", id="if_else-object"),
        pytest.param(lambda: switch(is_long, {"__default__": no_op()}), "Switch_is_long", id="switch"),
        pytest.param(lambda: guard(is_long, no_op()), "Guard_is_long", id="guard"),
        pytest.param(lambda: guard(lambda s: True, no_op()), "Guard_<lambda>", id="guard-lambda"),
        pytest.param(lambda: toggle(is_long, no_op()), "Toggle", id="toggle"),
        pytest.param(lambda: parallel([no_op("a")]), "Parallel", id="parallel"),
        pytest.param(lambda: map_reduce({"q": "queries"}, "out", count_words), "MapReduce_count_words",
                     id="map_reduce-function"),
        pytest.param(lambda: map_reduce({"q": "queries"}, "out", lambda x: x), "MapReduce", id="map_reduce-lambda"),
        pytest.param(lambda: map_reduce({"q": "queries"}, "out", Retriever()), "MapReduce", id="map_reduce-component"),
    ],
)  # fmt: skip
def test_default_names(build, prefix):
    assert _suffix_pattern(prefix).fullmatch(build().name)


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda name: step(Retriever(), {}, name=name), id="step"),
        pytest.param(lambda name: log("m", name=name), id="log"),
        pytest.param(lambda name: transform(sort, ["a"], "b", name=name), id="transform"),
        pytest.param(lambda name: bundle(["a"], "b", name=name), id="bundle"),
        pytest.param(lambda name: terminate(name), id="terminate"),
        pytest.param(lambda name: no_op(name), id="no_op"),
        pytest.param(lambda name: subgraph(Pipeline([]), name=name), id="subgraph"),
        pytest.param(lambda name: if_else(is_long, no_op("a"), no_op("b"), name=name), id="if_else"),
        pytest.param(lambda name: switch(is_long, {"__default__": no_op("a")}, name=name), id="switch"),
        pytest.param(lambda name: guard(is_long, no_op("a"), name=name), id="guard"),
        pytest.param(lambda name: toggle(is_long, no_op("a"), name=name), id="toggle"),
        pytest.param(lambda name: parallel([no_op("a")], name=name), id="parallel"),
        pytest.param(lambda name: map_reduce({"q": "queries"}, "out", count_words, name=name), id="map_reduce"),
    ],
)
@pytest.mark.parametrize("name", ["", "given"])
def test_given_name_is_used_unchanged_and_draws_nothing(build, name):
    random.seed(99)
    expected_next = random.random()
    random.seed(99)

    assert build(name).name == name
    assert random.random() == expected_next


# --- what each builder builds -------------------------------------------------------------------


def test_step_passes_its_arguments_on():
    component, state_map, runtime_map, fixed = Retriever(), {"query": "user_query"}, {"k": "top_k"}, {"x": 1}
    handler = KeepStepErrorHandler()

    built = step(component, state_map, "chunks", runtime_map, fixed, True, RetryConfig(max_retries=2), handler, "r")

    assert type(built) is ComponentStep and built.name == "r"
    assert built.component is component and built.input_state_map is state_map
    assert built.runtime_config_map is runtime_map and built.fixed_args is fixed
    assert built.output_state == ["chunks"]
    assert built.error_handler is handler and built.retry_policy.max_attempts == 3


def test_step_ignores_emittable():
    component = Retriever()
    one = step(component, {"query": "user_query"}, "chunks", emittable=False, name="s")
    other = step(component, {"query": "user_query"}, "chunks", name="s")

    ignore = {"_logger", "error_handler"}
    assert {k: v for k, v in vars(one).items() if k not in ignore} == {
        k: v for k, v in vars(other).items() if k not in ignore
    }


def test_step_names_a_non_component_before_it_is_refused():
    random.seed(5)
    with pytest.raises(TypeError, match=r"^Component must be an instance of Component, got int$"):
        step(42, {})
    after_refusal = random.random()

    random.seed(5)
    _func._generate_name("int")

    # The name was drawn before the component step refused the value.
    assert random.random() == after_refusal


def test_log_passes_its_arguments_on():
    emit_kwargs = {"level": "info"}

    built = log("Query: {user_query}", False, emit_kwargs, RetryConfig(max_retries=1), "announce")

    assert type(built) is LogStep and built.name == "announce"
    assert built.emit_kwargs is emit_kwargs and built.retry_policy.max_attempts == 2
    assert type(built.error_handler) is RaiseStepErrorHandler


def test_transform_passes_its_arguments_on():
    handler, runtime_map, fixed = KeepStepErrorHandler(), {"t": "temp"}, {"k": 1}

    built = transform(sort, ["b", "a"], ["x", "y"], runtime_map, fixed, RetryConfig(), handler, "sorter")

    assert type(built) is StateOperatorStep and built.name == "sorter"
    assert built.operation is sort and built.input_state_map == {"b": "b", "a": "a"}
    assert built.output_state == ["x", "y"]
    assert built.runtime_config_map is runtime_map and built.fixed_args is fixed and built.error_handler is handler


def test_bundle_gathers_state_values_under_one_key():
    handler = KeepStepErrorHandler()
    first = bundle(["user_query", "context"], "response_synthesis_bundle", error_handler=handler)
    second = bundle(["user_query"], "response_synthesis_bundle")

    update = asyncio.run(
        first.execute({"user_query": "q", "context": "c", "other": 1}, {"configurable": {"ignored": True}})
    )

    assert update == {"response_synthesis_bundle": {"user_query": "q", "context": "c"}}
    assert first.error_handler is handler
    # Each bundle gets its own identity function.
    assert first.operation is not second.operation
    assert first.operation.__qualname__ == "bundle.<locals>.<lambda>" and first.operation.__name__ == "<lambda>"
    assert list(inspect.signature(first.operation).parameters) == ["x"]
    marker = object()
    assert first.operation(marker) is marker


def test_terminate_and_no_op_build_their_steps():
    handler = KeepStepErrorHandler()

    ended = terminate("stop", RetryConfig(max_retries=1), handler)
    nothing = no_op("idle")

    assert type(ended) is TerminatorStep and ended.name == "stop"
    assert ended.error_handler is handler and ended.retry_policy.max_attempts == 2
    assert type(nothing) is NoOpStep and nothing.name == "idle"
    assert type(nothing.error_handler) is RaiseStepErrorHandler


def test_subgraph_passes_its_arguments_on():
    child = Pipeline([])
    input_map, output_map, runtime_map, fixed = {"a": "b"}, {"c": "d"}, {"e": "f"}, {"g": 1}

    built = subgraph(child, input_map, output_map, runtime_map, fixed, RetryConfig(max_retries=1), "nested")

    assert type(built) is SubgraphStep and built.name == "nested" and built.subgraph is child
    assert built.input_state_map is input_map and built.output_state_map is output_map
    assert built.runtime_config_map is runtime_map and built.fixed_args is fixed
    assert built.retry_policy.max_attempts == 2
    assert subgraph(child).output_state_map is None


def test_parallel_passes_its_arguments_on():
    branches, inputs, runtime_map, fixed = [no_op("a"), [no_op("b"), no_op("c")]], ["user_query"], {"t": "x"}, {"k": 1}

    built = parallel(branches, inputs, False, runtime_map, fixed, RetryConfig(max_retries=1), "fan")

    assert type(built) is ParallelStep and built.name == "fan"
    assert built.squash is False and built.input_state_map == {"user_query": "user_query"}
    assert built.runtime_config_map is runtime_map and built.fixed_args is fixed
    assert built.retry_policy.max_attempts == 2
    assert parallel(branches).squash is True


def test_map_reduce_passes_its_arguments_on_and_shares_one_default_reducer():
    input_map, runtime_map, fixed = {"q": "queries"}, {"t": "x"}, {"k": 1}

    built = map_reduce(input_map, "context", count_words, sum, runtime_map, fixed, RetryConfig(max_retries=1), "mr")
    first, second = map_reduce(input_map, "a", count_words), map_reduce(input_map, "b", count_words)

    assert type(built) is MapReduceStep and built.name == "mr"
    assert built.map_func is count_words and built.reduce_func is sum and built.input_state_map is input_map
    assert built.runtime_config_map is runtime_map and built.fixed_args is fixed
    assert first.reduce_func is second.reduce_func is inspect.signature(map_reduce).parameters["reduce_func"].default
    assert first.reduce_func.__name__ == "<lambda>" and list(inspect.signature(first.reduce_func).parameters) == [
        "results"
    ]
    marker = [object()]
    assert first.reduce_func(marker) is marker
    update = asyncio.run(first.execute({"queries": ["a b", "c d e"]}, {"configurable": {}}))
    assert update == {"a": [2, 3]}


class Recorder:
    """Stands in for a step class: records how a builder calls it."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "built"


@pytest.mark.parametrize(
    ("class_name", "build", "positional", "keywords"),
    [
        pytest.param(
            "ComponentStep",
            lambda: step("c", "m", name="n"),
            0,
            ["name", "component", "input_state_map", "output_state", "runtime_config_map", "fixed_args",
             "retry_config", "error_handler"],
            id="step",
        ),
        pytest.param(
            "LogStep",
            lambda: log("m", name="n"),
            0,
            ["name", "message", "is_template", "emit_kwargs", "retry_config"],
            id="log",
        ),
        pytest.param(
            "StateOperatorStep",
            lambda: transform(sort, ["a"], "b", name="n"),
            0,
            ["name", "input_states", "output_state", "operation", "runtime_config_map", "fixed_args",
             "retry_config", "error_handler"],
            id="transform",
        ),
        pytest.param(
            "StateOperatorStep",
            lambda: bundle(["a"], "b", name="n"),
            0,
            ["name", "input_states", "output_state", "operation", "retry_config", "error_handler"],
            id="bundle",
        ),
        pytest.param(
            "TerminatorStep", lambda: terminate("n"), 0, ["name", "retry_config", "error_handler"], id="terminate"
        ),
        pytest.param("NoOpStep", lambda: no_op("n"), 1, [], id="no_op"),
        pytest.param(
            "SubgraphStep",
            lambda: subgraph("p", name="n"),
            0,
            ["name", "subgraph", "input_state_map", "output_state_map", "runtime_config_map", "fixed_args",
             "retry_config"],
            id="subgraph",
        ),
        pytest.param(
            "ConditionalStep",
            lambda: if_else(is_long, "yes", "no", name="n"),
            5,
            ["runtime_config_map", "fixed_args", "retry_config", "error_handler"],
            id="if_else",
        ),
        pytest.param(
            "ConditionalStep",
            lambda: switch(is_long, {}, name="n"),
            5,
            ["runtime_config_map", "fixed_args", "retry_config", "error_handler"],
            id="switch",
        ),
        pytest.param(
            "GuardStep",
            lambda: guard(is_long, "yes", name="n"),
            0,
            ["name", "condition", "success_branch", "failure_branch", "input_state_map", "output_state",
             "runtime_config_map", "fixed_args", "retry_config"],
            id="guard",
        ),
        pytest.param(
            "ParallelStep",
            lambda: parallel([], name="n"),
            0,
            ["name", "branches", "input_states", "squash", "runtime_config_map", "fixed_args", "retry_config"],
            id="parallel",
        ),
        pytest.param(
            "MapReduceStep",
            lambda: map_reduce({}, "out", count_words, name="n"),
            0,
            ["name", "map_func", "reduce_func", "input_state_map", "output_state", "runtime_config_map",
             "fixed_args", "retry_config"],
            id="map_reduce",
        ),
    ],
)  # fmt: skip
def test_builders_call_the_class_bound_in_their_module(monkeypatch, class_name, build, positional, keywords):
    recorder = Recorder()
    monkeypatch.setattr(_func, class_name, recorder)

    assert build() == "built"

    ((args, kwargs),) = recorder.calls
    assert len(args) == positional and list(kwargs) == keywords
    assert (args[:1] or (kwargs["name"],)) == ("n",)


@pytest.mark.parametrize(
    ("build", "target", "passed_otherwise"),
    [
        pytest.param(step, "ComponentStep", {"emittable"}, id="step"),
        pytest.param(log, "LogStep", set(), id="log"),
        pytest.param(if_else, "ConditionalStep", {"if_branch", "else_branch"}, id="if_else"),
        pytest.param(switch, "ConditionalStep", {"default"}, id="switch"),
        pytest.param(transform, "StateOperatorStep", set(), id="transform"),
        pytest.param(bundle, "StateOperatorStep", set(), id="bundle"),
        pytest.param(guard, "GuardStep", set(), id="guard"),
        pytest.param(terminate, "TerminatorStep", set(), id="terminate"),
        pytest.param(no_op, "NoOpStep", set(), id="no_op"),
        pytest.param(toggle, "if_else", set(), id="toggle"),
        pytest.param(subgraph, "SubgraphStep", set(), id="subgraph"),
        pytest.param(parallel, "ParallelStep", set(), id="parallel"),
        pytest.param(map_reduce, "MapReduceStep", set(), id="map_reduce"),
    ],
)
def test_builders_hand_each_argument_to_the_parameter_of_its_name(monkeypatch, build, target, passed_otherwise):
    target_signature = inspect.signature(getattr(_func, target))
    recorder = Recorder()
    monkeypatch.setattr(_func, target, recorder)
    # A distinct value per parameter; the condition a component and the branches a mapping, which the builders
    # pass on as they are.
    given = {name: object() for name in inspect.signature(build).parameters}
    given |= {key: value for key, value in [("condition", Retriever()), ("branches", {})] if key in given}

    build(**given)

    ((args, kwargs),) = recorder.calls
    received = target_signature.bind(*args, **kwargs).arguments
    received |= received.pop("kwargs", {})
    assert set(given) & set(received) == set(given) - passed_otherwise
    assert [name for name in given if name in received and received[name] is not given[name]] == []


# --- signatures and loading ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("builder", "signature"),
    [
        pytest.param(
            step,
            "(component, input_state_map, output_state=None, runtime_config_map=None, fixed_args=None, "
            "emittable=True, retry_config=None, error_handler=None, name=None)",
            id="step",
        ),
        pytest.param(log, "(message, is_template=True, emit_kwargs=None, retry_config=None, name=None)", id="log"),
        pytest.param(
            transform,
            "(operation, input_states, output_state, runtime_config_map=None, fixed_args=None, retry_config=None, "
            "error_handler=None, name=None)",
            id="transform",
        ),
        pytest.param(
            bundle, "(input_states, output_state, retry_config=None, error_handler=None, name=None)", id="bundle"
        ),
        pytest.param(terminate, "(name=None, retry_config=None, error_handler=None)", id="terminate"),
        pytest.param(no_op, "(name=None)", id="no_op"),
        pytest.param(
            subgraph,
            "(subgraph, input_state_map=None, output_state_map=None, runtime_config_map=None, fixed_args=None, "
            "retry_config=None, name=None)",
            id="subgraph",
        ),
        pytest.param(
            if_else,
            "(condition, if_branch, else_branch, input_state_map=None, output_state=None, runtime_config_map=None, "
            "fixed_args=None, retry_config=None, error_handler=None, name=None)",
            id="if_else",
        ),
        pytest.param(
            switch,
            "(condition, branches, input_state_map=None, output_state=None, default=None, runtime_config_map=None, "
            "fixed_args=None, retry_config=None, error_handler=None, name=None)",
            id="switch",
        ),
        pytest.param(
            toggle,
            "(condition, if_branch, input_state_map=None, output_state=None, runtime_config_map=None, "
            "fixed_args=None, retry_config=None, error_handler=None, name=None)",
            id="toggle",
        ),
        pytest.param(
            guard,
            "(condition, success_branch, failure_branch=None, input_state_map=None, output_state=None, "
            "runtime_config_map=None, fixed_args=None, retry_config=None, name=None)",
            id="guard",
        ),
        pytest.param(
            parallel,
            "(branches, input_states=None, squash=True, runtime_config_map=None, fixed_args=None, retry_config=None, "
            "name=None)",
            id="parallel",
        ),
        pytest.param(
            map_reduce,
            "(input_state_map, output_state, map_func, reduce_func=<lambda>, runtime_config_map=None, "
            "fixed_args=None, retry_config=None, name=None)",
            id="map_reduce",
        ),
    ],
)
def test_signatures(builder, signature):
    text = re.sub(r"<function <lambda> at 0x[0-9a-f]+>", "<lambda>", str(inspect.signature(builder)))
    assert text == signature
    assert builder.__module__ == "zorvik_pipeline.steps._func"
    assert not inspect.iscoroutinefunction(builder)


def test_missing_or_unexpected_arguments_are_refused_before_any_work():
    random.seed(3)
    state = random.getstate()

    with pytest.raises(TypeError):
        log()
    with pytest.raises(TypeError):
        no_op(name="a", error_handler=None)

    assert random.getstate() == state


def test_builders_module_does_not_load_the_pipeline_module():
    script = textwrap.dedent(
        """
        import json, sys
        import zorvik_pipeline.steps._func as func
        print(json.dumps({
            "pipeline_loaded": "zorvik_pipeline.pipeline.pipeline" in sys.modules,
            "generate_name_exported": "_generate_name" in getattr(sys.modules["zorvik_pipeline.steps"], "__all__"),
            "has_all": hasattr(func, "__all__"),
        }))
        """
    )

    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)

    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout) == {"pipeline_loaded": False, "generate_name_exported": False, "has_all": False}


# --- condition builders -------------------------------------------------------------------------


def _route_runner():
    """Two recording branch steps and a runner that says which one a conditional step ran."""
    taken = []
    yes = transform(lambda inputs: taken.append("if") or "if", ["user_query"], "response", name="yes")
    no = transform(lambda inputs: taken.append("else") or "else", ["user_query"], "response", name="no")

    def run(conditional, state=None, configurable=None):
        taken.clear()
        final = asyncio.run(Pipeline([conditional]).invoke(state or {"user_query": "q"}, configurable))
        return taken[0] if taken else None, final

    return yes, no, run


class ConstantComponent(Component):
    """A component condition that returns ``value``."""

    def __init__(self, value):
        self.value = value

    async def _run(self, **kwargs):
        return self.value


class ToggleState(TypedDict, total=False):
    user_query: str
    response: str
    feature_enabled: object


def _raises(inputs):
    raise ValueError("condition failed")


@pytest.mark.parametrize(
    ("condition", "taken", "route"),
    [
        pytest.param(lambda s: True, "if", "true", id="true"),
        pytest.param(lambda s: "TRUE", "if", "true", id="text-TRUE"),
        pytest.param(lambda s: False, "else", "false", id="false"),
        pytest.param(lambda s: "False", "else", "false", id="text-False"),
        pytest.param(lambda s: "maybe", "else", "__default__", id="other-text"),
        pytest.param(lambda s: 1, "else", "__default__", id="number"),
        pytest.param(_raises, "else", "__default__", id="raising"),
        pytest.param(ConstantComponent("true"), "if", "true", id="component-text-true"),
        pytest.param(ConstantComponent(True), "else", "__default__", id="component-true-unwrapped"),
        pytest.param(ConstantComponent("false"), "else", "false", id="component-text-false"),
    ],
)
def test_if_else_routes(step_warnings, condition, taken, route):
    yes, no, run = _route_runner()
    conditional = if_else(condition, yes, no, output_state="context", name="choose")

    got, final = run(conditional)

    assert got == taken
    assert final["context"] == route
    assert bool(step_warnings.calls) is (route == "__default__")


def test_if_else_builds_a_conditional_step():
    yes, no, condition = no_op("yes"), [no_op("no")], ConstantComponent("true")
    handler, input_map, runtime_map, fixed = KeepStepErrorHandler(), {"a": "b"}, {"c": "d"}, {"e": 1}

    built = if_else(
        condition, yes, no, input_map, "route", runtime_map, fixed, RetryConfig(max_retries=1), handler, "n"
    )

    assert type(built) is ConditionalStep and built.name == "n"
    assert list(built.branches) == ["true", "false", "__default__"]
    assert built.branches["true"] is yes
    assert built.branches["false"] is no and built.branches["__default__"] is no
    assert built.condition == [condition]  # a component is never wrapped
    assert built.input_state_map is input_map and built.runtime_config_map is runtime_map
    assert built.fixed_args is fixed and built.error_handler is handler and built.output_state == "route"


@pytest.mark.parametrize(
    ("build", "qualname"),
    [
        pytest.param(lambda c: if_else(c, no_op(), no_op()).condition[0], "if_else.<locals>.string_condition",
                     id="if_else"),
        pytest.param(lambda c: guard(c, no_op()).condition[0], "guard.<locals>.bool_condition", id="guard"),
    ],
)  # fmt: skip
@pytest.mark.parametrize("is_async", [False, True], ids=["plain", "coroutine-function"])
def test_wrappers_are_functions_of_the_state_made_per_call(build, qualname, is_async):
    if is_async:

        async def condition(state):
            return True

    else:

        def condition(state):
            return True

    first, second = build(condition), build(condition)

    assert first is not second
    assert first.__qualname__ == second.__qualname__ == qualname
    assert first.__module__ == "zorvik_pipeline.steps._func"
    assert str(inspect.signature(first)) == "(state)"
    assert inspect.iscoroutinefunction(first) is is_async


def test_wrapper_keeps_the_condition_alive_while_the_step_lives():
    class Condition:
        def __call__(self, state):
            return True

    condition = Condition()
    alive = weakref.ref(condition)
    built = if_else(condition, no_op(), no_op())
    del condition

    assert alive() is not None
    assert built.condition[0]({"user_query": "q"}) == "true"
    del built
    assert alive() is None


def test_wrapper_in_a_reference_cycle_is_collected():
    import gc

    class Condition:
        def __call__(self, state):
            return True

    condition = Condition()
    alive = weakref.ref(condition)
    condition.wrapper = if_else(condition, no_op(), no_op()).condition[0]  # condition -> wrapper -> condition
    other = if_else(condition, no_op(), no_op()).condition[0]
    condition.wrapper.note = "own attribute"
    del condition, other
    gc.collect()

    assert alive() is None


def test_each_wrapper_has_attributes_of_its_own():
    first, second = (if_else(is_long, no_op(), no_op()).condition[0] for _ in range(2))

    first.note = "first"

    assert not hasattr(second, "note")
    assert first.__name__ == second.__name__ == "string_condition"


def test_wrappers_pass_the_state_and_errors_through():
    seen = []
    failure = ValueError("nope")

    def condition(state):
        seen.append(state)
        if state.get("fail"):
            raise failure
        return state.get("value")

    string_condition = if_else(condition, no_op(), no_op()).condition[0]
    bool_condition = guard(condition, no_op()).condition[0]
    state = {"value": "Yes"}

    assert string_condition(state) == "yes" and bool_condition(state) is True
    assert bool_condition({"value": ""}) is False
    assert seen[0] is state
    with pytest.raises(ValueError) as excinfo:
        string_condition({"fail": True})
    assert excinfo.value is failure


async def _async_is_a(state):
    await asyncio.sleep(0)
    return state["user_query"] == "a"


@pytest.mark.parametrize(("query", "taken"), [("a", "if"), ("b", "else")])
def test_coroutine_function_conditions_are_awaited(step_warnings, query, taken):
    yes, no, run = _route_runner()

    assert run(if_else(_async_is_a, yes, no), {"user_query": query})[0] == taken
    assert run(toggle(_async_is_a, yes), {"user_query": query})[0] == ("if" if taken == "if" else None)
    _, final = run(guard(_async_is_a, yes), {"user_query": query})
    assert final.get("response") == ("if" if taken == "if" else None)
    assert step_warnings.calls == []


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda c, yes, no: if_else(c, yes, no), id="if_else"),
        pytest.param(lambda c, yes, no: toggle(c, yes), id="toggle"),
        pytest.param(lambda c, yes, no: guard(c, yes), id="guard"),
    ],
)
@pytest.mark.parametrize("is_async", [False, True], ids=["plain", "coroutine-function"])
def test_wrapped_conditions_run_where_the_conditional_step_runs_them(build, is_async):
    # A plain condition keeps the loop free on a worker thread; a coroutine function runs on the loop.
    seen = []

    def record():
        seen.append(threading.get_ident())
        return True

    async def on_loop(state):
        return record()

    def on_thread(state):
        return record()

    yes, no = no_op("yes"), no_op("no")

    async def main():
        loop_thread = threading.get_ident()
        await Pipeline([build(on_loop if is_async else on_thread, yes, no)]).invoke({"user_query": "q"})
        return loop_thread

    loop_thread = asyncio.run(main())

    assert len(seen) == 1
    assert (seen[0] == loop_thread) is is_async


def test_switch_routes_by_the_text_of_the_result_unwrapped():
    yes, no, run = _route_runner()
    branches = {"short": no, "long": yes}

    def size(state):
        return "long" if len(state["user_query"]) > 3 else "short"

    built = switch(size, branches, output_state="context")

    assert built.condition == [size] and built.branches is branches
    assert run(built, {"user_query": "a long question"})[0] == "if"
    assert run(built, {"user_query": "hm"})[0] == "else"


def test_switch_default_is_written_into_the_callers_mapping(step_warnings):
    first_default, second_default = no_op("d1"), no_op("d2")
    branches = {"__default__": "old", "a": no_op("a")}

    switch(is_long, branches, default=first_default)
    assert list(branches) == ["__default__", "a"] and branches["__default__"] is first_default

    later = switch(is_long, branches)
    assert later.branches["__default__"] is first_default

    fresh = {"a": no_op("a")}
    switch(is_long, fresh, None, None, second_default)
    assert list(fresh) == ["a", "__default__"] and fresh["__default__"] is second_default
    assert step_warnings.calls == []


def test_switch_without_any_default_draws_the_conditional_warning(step_warnings):
    switch(is_long, {"a": no_op("a")}, name="sw")

    assert step_warnings.messages == [
        "No default branch (__default__) defined in ConditionalStep 'sw'. "
        "This may lead to runtime errors if conditions return unexpected values."
    ]


def test_switch_keeps_its_default_even_when_the_step_then_fails(monkeypatch):
    def refuse(*args, **kwargs):
        raise RuntimeError("refused")

    monkeypatch.setattr(_func, "ConditionalStep", refuse)
    branches = {}
    default = no_op("d")

    with pytest.raises(RuntimeError, match="refused"):
        switch(is_long, branches, default=default)

    assert branches == {"__default__": default}


@pytest.mark.parametrize(
    ("state", "configurable", "taken"),
    [
        pytest.param({"user_query": "q", "feature_enabled": True}, None, "if", id="state-true"),
        pytest.param({"user_query": "q", "feature_enabled": False}, None, None, id="state-false"),
        pytest.param({"user_query": "q"}, None, None, id="missing"),
        pytest.param({"user_query": "q", "feature_enabled": True}, {"feature_enabled": 0}, None, id="config-wins-off"),
        pytest.param({"user_query": "q"}, {"feature_enabled": "yes"}, "if", id="config-wins-on"),
    ],
)
def test_toggle_with_a_key(state, configurable, taken):
    taken_here = []
    yes = transform(lambda inputs: taken_here.append("if") or "if", ["user_query"], "response")
    built = toggle("feature_enabled", yes)
    asyncio.run(Pipeline([built], state_type=ToggleState).invoke(state, configurable))

    assert (taken_here[0] if taken_here else None) == taken


def test_toggle_names_its_no_op_step_after_itself():
    given = toggle("flag", no_op("x"), name="feature")
    random.seed(11)
    drawn = toggle("flag", no_op("x"))
    random.seed(11)
    expected = _func._generate_name("Toggle")

    for built, name in ((given, "feature"), (drawn, expected)):
        other = built.branches["false"]
        assert type(built) is ConditionalStep and built.name == name
        assert type(other) is NoOpStep and other.name == "NoOp_" + name
        assert built.branches["__default__"] is other


def test_toggle_hands_everything_to_if_else(monkeypatch):
    calls = []
    monkeypatch.setattr(_func, "if_else", lambda *args, **kwargs: calls.append((args, kwargs)) or "built")
    branch, handler = no_op("b"), KeepStepErrorHandler()

    assert toggle(is_long, branch, {"a": "b"}, "out", {"c": "d"}, {"e": 1}, None, handler, "t") == "built"

    ((args, kwargs),) = calls
    assert args == ()
    assert list(kwargs) == [
        "condition", "if_branch", "else_branch", "input_state_map", "output_state", "runtime_config_map",
        "fixed_args", "retry_config", "error_handler", "name",
    ]  # fmt: skip
    assert kwargs["condition"] is is_long and kwargs["if_branch"] is branch and kwargs["error_handler"] is handler
    assert kwargs["else_branch"].name == "NoOp_t" and kwargs["name"] == "t"


@pytest.mark.parametrize(
    ("result", "passes"),
    [
        pytest.param("false", True, id="text-false-is-true"),
        pytest.param(True, True, id="true"),
        pytest.param(None, False, id="none"),
        pytest.param("", False, id="empty-text"),
        pytest.param(0, False, id="zero"),
    ],
)
def test_guard_passes_by_truth_value(result, passes):
    after = transform(lambda inputs: "after", ["user_query"], "context", name="after")
    ok = transform(lambda inputs: "ok", ["user_query"], "response", name="ok")
    built = guard(lambda state: result, ok)

    final = asyncio.run(Pipeline([built, after]).invoke({"user_query": "q"}))

    assert (final.get("response"), final.get("context")) == (("ok", "after") if passes else (None, None))


def test_guard_without_failure_branch_ends_in_its_own_terminator():
    built = guard(is_long, no_op("ok"), name="g")

    assert type(built) is GuardStep
    (failure,) = built.branches["failure"]
    assert type(failure) is TerminatorStep and failure.name == "g_terminator"
    assert type(built.error_handler) is RaiseStepErrorHandler


# --- what a branch may be -----------------------------------------------------------------------


class _Conditional(ConditionalStep):
    pass


# Each builds a step named "S" with `bad` in one branch; then the class and the branch's key or index.
_BRANCH_PLACES = {
    "if_else-if": (lambda bad: if_else(is_long, bad, no_op(), name="S"), "ConditionalStep", "true"),
    "if_else-else": (lambda bad: if_else(is_long, no_op(), bad, name="S"), "ConditionalStep", "false"),
    "toggle": (lambda bad: toggle(is_long, bad, name="S"), "ConditionalStep", "true"),
    "switch": (lambda bad: switch(is_long, {"x": no_op(), "y": bad}, name="S"), "ConditionalStep", "y"),
    "switch-default": (lambda bad: switch(is_long, {"x": no_op()}, default=bad, name="S"), "ConditionalStep",
                       "__default__"),
    "ConditionalStep": (lambda bad: ConditionalStep("S", {1: bad}), "ConditionalStep", 1),
    "subclass": (lambda bad: _Conditional("S", {"k": bad}), "_Conditional", "k"),
    "guard-success": (lambda bad: guard(is_long, bad, name="S"), "GuardStep", "success"),
    "guard-failure": (lambda bad: guard(is_long, no_op(), bad, name="S"), "GuardStep", "failure"),
    "GuardStep-failure": (lambda bad: GuardStep("S", is_long, no_op(), bad), "GuardStep", "failure"),
    "parallel": (lambda bad: parallel([no_op(), [no_op()], bad], name="S"), "ParallelStep", 2),
    "ParallelStep-expanded": (lambda bad: ParallelStep("S", (bad,), squash=False), "ParallelStep", 0),
}  # fmt: skip


@pytest.mark.parametrize(
    ("bad", "type_name"),
    [
        pytest.param(lambda: (no_op("a"), no_op("b")), "tuple", id="tuple"),
        pytest.param(lambda: collections.deque([no_op("a")]), "deque", id="deque"),
        pytest.param(lambda: range(2), "range", id="range"),
        pytest.param(lambda: "no_op", "str", id="str"),
    ],
)
@pytest.mark.parametrize("place", list(_BRANCH_PLACES))
def test_branch_neither_a_step_nor_a_list_is_refused_naming_step_branch_and_type(step_warnings, place, bad, type_name):
    build, cls, label = _BRANCH_PLACES[place]

    with pytest.raises(TypeError) as info:
        build(bad())

    assert str(info.value) == (
        f"Branch {label!r} of {cls} 'S' is of type {type_name}: a branch is a step or a list of steps."
    )


class _Steps(list):
    pass


@pytest.mark.parametrize(
    ("build", "branch_of"),
    [
        pytest.param(lambda: if_else(is_long, _Steps([no_op()]), None), lambda s: s.branches["true"], id="if_else"),
        pytest.param(lambda: switch(is_long, {"x": None, "y": _Steps()}), lambda s: s.branches["y"], id="switch"),
        pytest.param(lambda: guard(is_long, no_op(), _Steps([no_op()])), lambda s: s.branches["failure"], id="guard"),
        pytest.param(lambda: parallel([_Steps([no_op()]), no_op()]), lambda s: s.branches[0], id="parallel"),
    ],
)
def test_list_subclasses_and_none_where_allowed_are_kept(step_warnings, build, branch_of):
    assert type(branch_of(build())) is _Steps


async def test_a_list_subclass_branch_runs():
    mark = transform(lambda inputs: "ran", ["user_query"], "response", name="mark")
    steps = [if_else(lambda state: True, _Steps([mark]), no_op()), parallel([_Steps([no_op()])], squash=True)]

    assert (await Pipeline(steps).invoke({"user_query": "q"}))["response"] == "ran"


# --- what can never run -------------------------------------------------------------------------


def _op(inputs):
    return "ran"


class _Unhashable:
    __hash__ = None


# Each row: the call a user writes, then the TypeError it gets at once, naming the step and the argument.
_NEVER_RUNS = {
    "transform-input_states-text": (
        lambda: transform(_op, "user_query", "out", name="s"),
        "StateOperatorStep 's': input_states must be a list of state keys, not str.",
    ),
    "StateOperatorStep-input_states-text": (
        lambda: StateOperatorStep("s", "user_query", "out", _op),
        "StateOperatorStep 's': input_states must be a list of state keys, not str.",
    ),
    "bundle-input_states-text": (
        lambda: bundle("user_query", "out", name="b"),
        "StateOperatorStep 'b': input_states must be a list of state keys, not str.",
    ),
    "parallel-input_states-text": (
        lambda: parallel([no_op()], input_states="user_query", name="p"),
        "ParallelStep 'p': input_states must be a list of state keys, not str.",
    ),
    "transform-input_states-unhashable": (
        lambda: transform(_op, ("user_query", ["a"]), "out", name="s"),
        "StateOperatorStep 's': input_states must hold hashable state keys, not list.",
    ),
    "transform-operation-not-callable": (
        lambda: transform("summarise", ["user_query"], "out", name="s"),
        "StateOperatorStep 's': operation must be callable, not str.",
    ),
    "transform-output_state-unhashable-key": (
        lambda: transform(_op, ["user_query"], ["a", ["b"]], name="s"),
        "StateOperatorStep 's': output_state must hold hashable state keys, not list.",
    ),
    "step-output_state-unhashable": (
        lambda: step(Retriever(), {"query": "user_query"}, {"a": 1}, name="r"),
        "ComponentStep 'r': output_state must be a hashable state key, not dict.",
    ),
    "parallel-one-step": (
        lambda: parallel(no_op(), name="p"),
        "ParallelStep 'p': branches must be a list of branches (steps or lists of steps), not NoOpStep.",
    ),
    "ParallelStep-one-step": (
        lambda: ParallelStep("p", no_op(), squash=False),
        "ParallelStep 'p': branches must be a list of branches (steps or lists of steps), not NoOpStep.",
    ),
    "switch-routes-as-list": (
        lambda: switch(is_long, [no_op()], name="sw"),
        "ConditionalStep 'sw': branches must be a mapping of route keys to branches, not list.",
    ),
    "switch-routes-as-list-with-default": (
        lambda: switch(is_long, [no_op()], default=no_op(), name="sw"),
        "ConditionalStep 'sw': branches must be a mapping of route keys to branches, not list.",
    ),
    "ConditionalStep-routes-as-list": (
        lambda: ConditionalStep("c", [no_op()], is_long),
        "ConditionalStep 'c': branches must be a mapping of route keys to branches, not list.",
    ),
    "if_else-output_state-unhashable": (
        lambda: if_else(is_long, no_op(), no_op(), output_state=["route"], name="c"),
        "ConditionalStep 'c': output_state must be a hashable state key, not list.",
    ),
    "guard-output_state-unhashable": (
        lambda: guard(is_long, no_op(), output_state=_Unhashable(), name="g"),
        "GuardStep 'g': output_state must be a hashable state key, not _Unhashable.",
    ),
    "map_reduce-output_state-list": (
        lambda: map_reduce({"x": "items"}, ["a"], count_words, name="mr"),
        "MapReduceStep 'mr': output_state must be a hashable state key, not list.",
    ),
    "map_reduce-map_func-not-callable": (
        lambda: map_reduce({"x": "items"}, "a", "count_words", name="mr"),
        "MapReduceStep 'mr': map_func must be a Component or callable, not str.",
    ),
    "map_reduce-reduce_func-not-callable": (
        lambda: map_reduce({"x": "items"}, "a", count_words, reduce_func="sum", name="mr"),
        "MapReduceStep 'mr': reduce_func must be callable, not str.",
    ),
    "MapReduceStep-map_func-not-callable": (
        lambda: MapReduceStep("mr", {"x": "items"}, "a", 42),
        "MapReduceStep 'mr': map_func must be a Component or callable, not int.",
    ),
}


@pytest.mark.parametrize("row", list(_NEVER_RUNS))
def test_what_can_never_run_is_refused_at_the_call(step_warnings, row):
    build, text = _NEVER_RUNS[row]

    with pytest.raises(TypeError) as info:
        build()

    assert str(info.value) == text


def test_a_switch_refused_for_its_routes_leaves_them_unchanged():
    routes = [no_op("a")]

    with pytest.raises(TypeError):
        switch(is_long, routes, default=no_op("d"), name="sw")

    assert [s.name for s in routes] == ["a"]


# Where a text or a list is declared, both stay accepted (and a tuple of input keys, as any iterable).
@pytest.mark.parametrize(
    ("build", "kept"),
    [
        pytest.param(lambda: transform(_op, ["q"], "out"), lambda s: s.output_state == ["out"], id="output-text"),
        pytest.param(lambda: transform(_op, ["q"], ["a", "b"]), lambda s: s.output_state == ["a", "b"],
                     id="output-list"),
        pytest.param(lambda: transform(_op, ("q", "r"), "out"), lambda s: list(s.input_state_map) == ["q", "r"],
                     id="input-tuple"),
        pytest.param(lambda: step(Retriever(), {"query": "q"}, "out"), lambda s: s.output_state == ["out"],
                     id="component-output-text"),
        pytest.param(lambda: step(Retriever(), {"query": "q"}, ("a", "b")), lambda s: s.output_state == [("a", "b")],
                     id="component-output-tuple-key"),
        pytest.param(lambda: parallel([no_op()], input_states=None), lambda s: s.input_state_map == {},
                     id="parallel-inputs-none"),
        pytest.param(lambda: parallel((no_op(),), input_states=["q"]), lambda s: s.input_state_map == {"q": "q"},
                     id="parallel-tuple-of-branches"),
        pytest.param(lambda: if_else(is_long, no_op(), no_op(), output_state="route"),
                     lambda s: s.output_state == "route", id="conditional-output-text"),
        pytest.param(lambda: map_reduce({"x": "items"}, "a", Retriever()), lambda s: s.output_state == "a",
                     id="map_reduce-component"),
    ],
)  # fmt: skip
def test_text_or_list_and_other_valid_arguments_are_accepted(step_warnings, build, kept):
    assert kept(build())


class _ItemsState(TypedDict, total=False):
    user_query: str
    items: list
    words: list
    total: int
    out: str


async def test_steps_built_with_valid_arguments_run():
    steps = [
        transform(lambda d: d["user_query"].split(), ["user_query"], "items"),
        map_reduce({"q": "items"}, "words", count_words),
        transform(lambda d: sum(d["words"]), ("words",), ["total"]),
        switch(lambda d: "many" if d["total"] > 1 else "one", {"many": transform(_op, ["total"], "out")}),
    ]

    final = await Pipeline(steps, state_type=_ItemsState).invoke({"user_query": "a b c"})

    assert (final["words"], final["total"], final["out"]) == ([1, 1, 1], 3, "ran")


class _PlainRun(Component):
    def run(self, **kwargs):  # a plain method where a coroutine is expected
        return "plain"


_NOT_AWAITABLE = (
    "_PlainRun.run() returned str, not an awaitable: a component's run is a coroutine function (async def)."
)


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: step(_PlainRun(), {"query": "user_query"}, "out", name="s"), id="component-step"),
        pytest.param(lambda: map_reduce({"query": "items"}, "out", _PlainRun(), name="s"), id="map_reduce"),
    ],
)
async def test_a_component_whose_run_gives_no_awaitable_is_named(build):
    built = build()

    with pytest.raises(RuntimeError) as info:
        await Pipeline([built], state_type=_ItemsState).invoke({"user_query": "q", "items": ["a", "b"]})

    failure = info.value.__cause__.__cause__
    assert type(failure) is TypeError and str(failure) == _NOT_AWAITABLE
    assert f"Error in {type(built).__name__} 's' during execution." in str(info.value)


async def test_a_component_condition_whose_run_gives_no_awaitable_is_named():
    inputs = ConditionInputs({}, {}, None)

    with pytest.raises(TypeError, match=re.escape(_NOT_AWAITABLE)):
        await ConditionalStep._execute_condition(_PlainRun(), inputs)
