"""Tests for the step builders of ``zorvik_pipeline.steps._func``: arguments, defaults and generated names."""

import asyncio
import functools
import inspect
import json
import random
import re
import subprocess
import sys
import textwrap

import pytest
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import _func
from zorvik_pipeline.steps import (
    ComponentStep,
    LogStep,
    NoOpStep,
    StateOperatorStep,
    SubgraphStep,
    TerminatorStep,
    bundle,
    log,
    no_op,
    step,
    subgraph,
    terminate,
    transform,
)
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler, RaiseStepErrorHandler


class Retriever(Component):
    async def _run(self, query):
        return [query]


def sort(inputs):
    return sorted(inputs)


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
    ],
)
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
    with pytest.raises(TypeError, match="^Component must be an instance of Component, got int$"):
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
    ],
)  # fmt: skip
def test_builders_call_the_class_bound_in_their_module(monkeypatch, class_name, build, positional, keywords):
    recorder = Recorder()
    monkeypatch.setattr(_func, class_name, recorder)

    assert build() == "built"

    ((args, kwargs),) = recorder.calls
    assert len(args) == positional and list(kwargs) == keywords
    assert (args or (kwargs["name"],)) == ("n",)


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
    ],
)
def test_signatures(builder, signature):
    assert str(inspect.signature(builder)) == signature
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
