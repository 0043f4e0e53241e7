"""Tests for ``ComponentStep``: running a component with mapped inputs and storing its result."""

import ast
import asyncio
import inspect
import logging

import pytest

from zorvik_core.event import EventEmitter
from zorvik_core.schema import ArgUsages, Component, RunProfile
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.component_step import ComponentStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import FallbackStepErrorHandler, KeepStepErrorHandler
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

from helpers import INPUT_STEP_FIELDS, run_step

TIMEOUT_WARNING = "Timeout is not supported. This configuration will be ignored."


class Recorder(Component):
    """Records the keyword inputs of every run and returns ``result`` (or raises ``error``)."""

    def __init__(self, result=None, error=None):
        self.result = result
        self.error = error
        self.calls = []

    async def _run(self, **kwargs):
        self.calls.append(kwargs)
        await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return self.result


class Retriever(Component):
    def __init__(self, error=None):
        self.error = error

    async def _run(self, query, top_k=3):
        if self.error is not None:
            raise self.error
        return [f"{query}-{i}" for i in range(top_k)]


class ProfiledComponent(Recorder):
    """A component whose run profile is given explicitly."""

    def __init__(self, method_signatures, required=()):
        super().__init__(result="ok")
        self._profile = RunProfile(method_signatures=method_signatures, arg_usages=ArgUsages(required=list(required)))

    @property
    def run_profile(self):
        return self._profile


def _signature(**defaults):
    """A keyword-only signature with the given parameter defaults (``inspect.Parameter.empty``: no default)."""
    return inspect.Signature(
        [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default) for name, default in defaults.items()]
    )


def _context_text(step_name, component_type, input_keys, error):
    return (
        f"Error in ComponentStep '{step_name}' during execution. Component type: {component_type}. "
        f"Input keys: {input_keys}. Error type: {type(error).__name__}. Original error: {error}"
    )


# --- construction -----------------------------------------------------------------------------


def test_class_layout_and_package_export():
    import zorvik_pipeline.steps as steps

    assert ComponentStep.__bases__ == (BasePipelineStep, HasInputsMixin)
    assert steps.ComponentStep is ComponentStep


def test_positional_arguments_and_fields():
    component, handler = Recorder(), KeepStepErrorHandler()
    state_map, runtime_map, fixed, outputs = {"query": "user_query"}, {"t": "temp"}, {"k": 1}, ["chunks"]

    step = ComponentStep(
        "retrieve", component, state_map, outputs, runtime_map, fixed, RetryConfig(max_retries=1), handler
    )

    assert list(vars(step)) == [*INPUT_STEP_FIELDS, "component", "output_state"]
    assert step.name == "retrieve" and step.error_handler is handler
    assert step.retry_policy.max_attempts == 2
    assert step.input_state_map is state_map and step.runtime_config_map is runtime_map and step.fixed_args is fixed
    assert step.component is component and step.output_state is outputs
    assert step.get_mermaid_diagram() == ""


@pytest.mark.parametrize(
    ("value", "type_name"),
    [(lambda **kw: None, "function"), (None, "NoneType"), (Retriever, "type"), ("retriever", "str")],
    ids=["function", "none", "component-class", "text"],
)
def test_non_component_is_refused_after_base_initialisation(caplog, value, type_name):
    with caplog.at_level(logging.WARNING), pytest.raises(TypeError) as info:
        ComponentStep("s", value, None, retry_config=RetryConfig(timeout=5.0))

    assert info.value.args == (f"Component must be an instance of Component, got {type_name}",)
    assert [r.getMessage() for r in caplog.records if r.name == "zorvik"] == [TIMEOUT_WARNING]


# --- result into state update -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("output_state", "result", "expected"),
    [
        pytest.param("response", "answer", {"response": "answer"}, id="text-key"),
        pytest.param(["chunks"], ["c1", "c2"], {"chunks": ["c1", "c2"]}, id="one-key-list-result"),
        pytest.param(["response"], None, {"response": None}, id="one-key-none-result"),
        pytest.param(["pair"], ("a", "b"), {"pair": ("a", "b")}, id="one-key-tuple-result"),
        pytest.param(["a", "b"], [1, 2, 3], {"a": 1, "b": 2}, id="extra-items-dropped"),
        pytest.param(["a", "b"], [1], {"a": 1}, id="extra-keys-dropped"),
        pytest.param(["a", "b"], {"x": 1, "y": 2}, {"a": "x", "b": "y"}, id="mapping-paired-by-keys"),
        pytest.param(["a", "b"], "xy", {"a": "x", "b": "y"}, id="text-paired-by-characters"),
        pytest.param([], [1, 2], {}, id="empty-key-list"),
        pytest.param(("a", "b"), "whole", {("a", "b"): "whole"}, id="tuple-is-one-key"),
        pytest.param(None, "ignored", None, id="no-output"),
    ],
)
def test_result_becomes_state_update(output_state, result, expected):
    component = Recorder(result=result)
    step = ComponentStep("s", component, None, output_state=output_state)

    assert run_step(step, {"user_query": "q"}) == expected
    assert len(component.calls) == 1


@pytest.mark.parametrize("output_state", [[], ["a", "b"]], ids=["empty-key-list", "two-keys"])
def test_result_that_cannot_be_iterated_fails(output_state):
    step = ComponentStep("s", Recorder(result=5), None, output_state=output_state)

    with pytest.raises(TypeError):
        run_step(step, {})


@pytest.mark.parametrize(
    ("output_state", "stored"),
    [("response", ["response"]), (("a", "b"), [("a", "b")]), (None, None)],
    ids=["text", "tuple", "none"],
)
def test_output_state_normalisation(output_state, stored):
    assert ComponentStep("s", Recorder(), None, output_state=output_state).output_state == stored


def test_later_change_to_the_output_list_changes_later_runs():
    keys = ["a"]
    step = ComponentStep("s", Recorder(result=[1, 2]), None, output_state=keys)
    assert run_step(step, {}) == {"a": [1, 2]}

    keys.append("b")
    assert run_step(step, {}) == {"a": 1, "b": 2}


# --- inputs -----------------------------------------------------------------------------------


def test_inputs_from_state_configuration_and_fixed_values():
    component = Recorder(result="ok")
    chunks = ["c1"]
    step = ComponentStep(
        "s",
        component,
        {"query": "user_query", "chunks": "chunks", "temperature": "user_query"},
        runtime_config_map={"temperature": "temp", "model": "model_name"},
        fixed_args={"model": "fixed-model"},
    )
    state = {"user_query": "q", "chunks": chunks}
    config = {"configurable": {"temp": 0.1, "model_name": "from-config"}}

    run_step(step, state, config)

    (kwargs,) = component.calls
    assert kwargs == {"query": "q", "chunks": chunks, "temperature": 0.1, "model": "fixed-model"}
    assert kwargs["chunks"] is chunks
    assert state == {"user_query": "q", "chunks": chunks}
    assert config == {"configurable": {"temp": 0.1, "model_name": "from-config"}}


STATE_EMITTER = EventEmitter(name="state")
CONFIG_EMITTER = EventEmitter(name="config")
_NOTHING = object()


@pytest.mark.parametrize(
    ("in_state", "in_config", "fixed_args", "expected"),
    [
        pytest.param(STATE_EMITTER, _NOTHING, None, STATE_EMITTER, id="state-only"),
        pytest.param(_NOTHING, CONFIG_EMITTER, None, CONFIG_EMITTER, id="config-only"),
        pytest.param(STATE_EMITTER, CONFIG_EMITTER, None, CONFIG_EMITTER, id="config-wins"),
        pytest.param(STATE_EMITTER, None, None, None, id="config-none-wins"),
        pytest.param(_NOTHING, "not an emitter", None, "not an emitter", id="any-value-passed-as-is"),
        pytest.param(_NOTHING, _NOTHING, None, _NOTHING, id="neither"),
        pytest.param(STATE_EMITTER, _NOTHING, {"event_emitter": "fixed"}, STATE_EMITTER, id="found-beats-fixed"),
        pytest.param(_NOTHING, _NOTHING, {"event_emitter": "fixed"}, "fixed", id="fixed-when-none-found"),
    ],
)
def test_event_emitter_resolution(in_state, in_config, fixed_args, expected):
    component = Recorder(result="ok")
    step = ComponentStep("s", component, {"query": "user_query"}, fixed_args=fixed_args)
    state = {"user_query": "q"}
    configurable = {"top_k": 2}
    if in_state is not _NOTHING:
        state["event_emitter"] = in_state
    if in_config is not _NOTHING:
        configurable["event_emitter"] = in_config

    run_step(step, state, {"configurable": configurable})

    (kwargs,) = component.calls
    if expected is _NOTHING:
        assert kwargs == {"query": "q"}
    else:
        assert kwargs["event_emitter"] is expected
        assert set(kwargs) == {"query", "event_emitter"}
    assert "top_k" not in kwargs


@pytest.mark.parametrize(
    ("component", "maps", "missing"),
    [
        pytest.param(Retriever(), {}, ["query"], id="required-from-run-profile"),
        pytest.param(ProfiledComponent({"run": _signature()}, ["top_k"]), {}, ["top_k"], id="arg-usages"),
        pytest.param(
            ProfiledComponent({"run": _signature(a=inspect.Parameter.empty), "_run": _signature(b=None)}),
            {},
            ["b"],
            id="default-none-counts-as-required-in-any-method",
        ),
        pytest.param(
            ProfiledComponent({"_run": _signature(a=0, b="", c=False)}), {}, [], id="false-defaults-are-optional"
        ),
        pytest.param(ProfiledComponent({}, ["top_k"]), {"fixed_args": {"top_k": 5}}, [], id="fixed-arg-supplies"),
        pytest.param(
            ProfiledComponent({}, ["top_k"]), {"runtime_config_map": {"top_k": "k"}}, [], id="runtime-map-supplies"
        ),
        pytest.param(
            ProfiledComponent({}, ["event_emitter"]), {}, ["event_emitter"], id="emitter-only-counts-when-mapped"
        ),
    ],
)
def test_required_arguments_must_be_named_by_a_map(component, maps, missing):
    state = {"user_query": "q", "event_emitter": EventEmitter()}
    config = {"configurable": {"k": 4}}
    step = ComponentStep("s", component, None, output_state="out", **maps)

    if missing:
        with pytest.raises(KeyError) as info:
            run_step(step, state, config)
        assert info.value.args == (f"Missing required arguments: {missing}",)
        assert getattr(component, "calls", []) == []
    else:
        assert run_step(step, state, config) == {"out": "ok"}


class OptionalExtras(Component):
    """Optional arguments with None defaults, as components usually declare them."""

    def __init__(self):
        self.calls = []

    async def _run(self, query, top_k=None, event_emitter=None):
        self.calls.append({"query": query, "top_k": top_k, "event_emitter": event_emitter})
        return query


class NeedsTopK(Component):
    async def _run(self, query, top_k):
        return query


@pytest.mark.parametrize(
    ("component", "missing"),
    [
        pytest.param(OptionalExtras(), [], id="none-defaults-are-optional"),
        pytest.param(NeedsTopK(), ["top_k"], id="argument-without-default-is-required"),
    ],
)
def test_required_arguments_of_a_component_come_from_its_run_signature(component, missing):
    step = ComponentStep("s", component, {"query": "user_query"}, "out")
    assert step._get_required_arguments() == {"query", *missing}
    if missing:
        with pytest.raises(KeyError) as info:
            run_step(step, {"user_query": "q"})
        assert info.value.args == (f"Missing required arguments: {missing}",)
    else:
        assert run_step(step, {"user_query": "q"}) == {"out": "q"}
        assert component.calls == [{"query": "q", "top_k": None, "event_emitter": None}]


def test_required_arguments_from_several_sources():
    component = ProfiledComponent({"_run": _signature(a=None, b=1), "run": _signature(c=None)}, ["d", "a"])
    step = ComponentStep("s", component, None)

    assert step._get_required_arguments() == {"a", "c", "d"}
    with pytest.raises(KeyError) as info:
        run_step(step, {})
    message = info.value.args[0]
    assert message.startswith("Missing required arguments: [")
    assert sorted(ast.literal_eval(message.removeprefix("Missing required arguments: "))) == ["a", "c", "d"]


def test_missing_state_key_is_reported_before_missing_arguments():
    step = ComponentStep("s", Retriever(), {"query": "user_query"}, "chunks")

    with pytest.raises(KeyError) as info:
        run_step(step, {"chunks": []})

    assert info.value.args == ("Missing required keys in state: ['user_query']",)


def test_configuration_without_configurable_fails():
    step = ComponentStep("s", Recorder(), {"query": "user_query"}, "out")

    with pytest.raises(KeyError) as info:
        asyncio.run(step.execute({"user_query": "q"}, {}))
    assert info.value.args == ("configurable",)


def test_model_state_is_dumped_before_use():
    component = Recorder(result=["c1"])
    emitter = EventEmitter()
    step = ComponentStep("s", component, {"query": "user_query", "history": "history"}, "chunks")
    state = RAGStateModel(user_query="q", event_emitter=emitter)

    assert run_step(step, state) == {"chunks": ["c1"]}

    (kwargs,) = component.calls
    assert kwargs == {"query": "q", "history": [], "event_emitter": emitter}
    assert state.chunks == []


# --- failure ----------------------------------------------------------------------------------


_EMPTY_QUERY = ValueError("empty query")


@pytest.mark.parametrize(
    ("maps", "state", "config", "raised", "input_keys"),
    [
        pytest.param(
            {"input_state_map": {"query": "user_query"}},
            {"user_query": "q"},
            {"configurable": {}},
            _EMPTY_QUERY,
            "['query']",
            id="component-error",
        ),
        pytest.param(
            {"input_state_map": {"query": "user_query"}, "fixed_args": {"top_k": 2, "query": "fixed"}},
            {"user_query": "q"},
            {"configurable": {}},
            _EMPTY_QUERY,
            "['query', 'top_k']",
            id="fixed-args-listed-once",
        ),
        pytest.param(
            {"input_state_map": {"query": "user_query"}, "runtime_config_map": {"top_k": "k"}},
            {"user_query": "q"},
            {"configurable": {"k": 2}},
            _EMPTY_QUERY,
            "<undetermined>",
            id="runtime-map-undetermined",
        ),
        pytest.param(
            {"input_state_map": {"query": "user_query"}},
            {"chunks": []},
            {"configurable": {}},
            KeyError("Missing required keys in state: ['user_query']"),
            "<undetermined>",
            id="missing-state-key-undetermined",
        ),
        pytest.param(
            {"input_state_map": {"query": "user_query"}},
            {"user_query": "q"},
            {},
            KeyError("configurable"),
            "['query']",
            id="no-configurable-entry",
        ),
    ],
)
def test_failure_text_through_default_handler(maps, state, config, raised, input_keys):
    step = ComponentStep("retrieve", Retriever(error=_EMPTY_QUERY), output_state="chunks", **maps)

    with pytest.raises(RuntimeError) as info:
        asyncio.run(step.execute_direct(state, config))

    assert info.value.args == (_context_text("retrieve", "Retriever", input_keys, raised),)
    cause = info.value.__cause__
    assert type(cause) is type(raised) and cause.args == raised.args
    if raised is _EMPTY_QUERY:
        assert cause is _EMPTY_QUERY and _EMPTY_QUERY.args == ("empty query",)


def test_missing_required_argument_failure_text():
    step = ComponentStep("retrieve", Retriever(), {"text": "user_query"}, "chunks", fixed_args={"top_k": 1})

    with pytest.raises(RuntimeError) as info:
        asyncio.run(step.execute_direct({"user_query": "q"}, {"configurable": {}}))

    missing = KeyError("Missing required arguments: ['query']")
    assert str(info.value) == _context_text("retrieve", "Retriever", "['text', 'top_k']", missing)
    assert info.value.__cause__.args == missing.args


def test_model_state_failure_context():
    seen = []

    def fallback(error, state, config, context):
        seen.append((state, context))
        return {"response": "fallback"}

    error = ValueError("boom")
    state = RAGStateModel(user_query="q")
    step = ComponentStep(
        "generate",
        Retriever(error=error),
        {"query": "user_query"},
        "response",
        error_handler=FallbackStepErrorHandler(fallback),
    )

    assert asyncio.run(step.execute_direct(state, {"configurable": {}})) == {"response": "fallback"}

    ((got_state, context),) = seen
    assert got_state is state and context.state is state and context.exception is error
    # A model object cannot be indexed by key, so the input keys cannot be listed.
    assert str(context) == _context_text("generate", "Retriever", "<undetermined>", error)


# --- in a pipeline ----------------------------------------------------------------------------


class Generator(Component):
    async def _run(self, query, chunks, style="plain", **kwargs):
        await kwargs["event_emitter"].emit(f"generating for {query}")
        return f"{style}: {query} from {len(chunks)} chunks"


def test_runs_in_a_pipeline():
    emitter = EventEmitter()
    pipeline = Pipeline(
        [
            ComponentStep("retrieve", Retriever(), {"query": "user_query"}, "chunks", {"top_k": "top_k"}),
            ComponentStep(
                "generate",
                Generator(),
                {"query": "user_query", "chunks": "chunks"},
                "response",
                runtime_config_map={"style": "style"},
            ),
        ]
    )

    result = asyncio.run(pipeline.invoke({"user_query": "q"}, {"top_k": 2, "style": "short", "event_emitter": emitter}))

    assert result == {"user_query": "q", "chunks": ["q-0", "q-1"], "response": "short: q from 2 chunks"}
    assert emitter.events == [{"value": "generating for q", "type": "status"}]


def test_failure_in_a_pipeline_names_the_step():
    pipeline = Pipeline([ComponentStep("retrieve", Retriever(), {"query": "user_query"}, "chunks")])

    with pytest.raises(RuntimeError) as info:
        asyncio.run(pipeline.invoke({"response": "r"}))

    step_error = info.value.__cause__
    assert str(step_error) == _context_text(
        "retrieve", "Retriever", "<undetermined>", KeyError("Missing required keys in state: ['user_query']")
    )
    assert str(info.value) == f"Error executing pipeline: {step_error}"
