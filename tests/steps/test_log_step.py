"""Tests for ``LogStep``: plain or templated messages sent through the run's event emitter."""

import asyncio

import pytest

from zorvik_core.event import EventEmitter
from zorvik_core.event.messenger import Messenger
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.log_step import LogStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import RaiseStepErrorHandler

from helpers import STEP_FIELDS


class RecordingMessenger:
    """Stands in for the step's messenger; records how ``run`` is called and which attributes are read."""

    def __init__(self, is_template=True, variable_keys=()):
        self._is_template = is_template
        self._variable_keys = list(variable_keys)
        self.reads = []
        self.calls = []

    @property
    def is_template(self):
        self.reads.append("is_template")
        return self._is_template

    @property
    def variable_keys(self):
        self.reads.append("variable_keys")
        return self._variable_keys

    async def run(self, **kwargs):
        self.calls.append(kwargs)


class Subemitter(EventEmitter):
    pass


def _run(step, state, configurable=None):
    return asyncio.run(step.execute(state, {"configurable": {} if configurable is None else configurable}))


# --- construction -----------------------------------------------------------------------------


def test_class_layout_and_package_export():
    import zorvik_pipeline.steps as steps

    assert LogStep.__bases__ == (BasePipelineStep,)
    assert steps.LogStep is LogStep


def test_positional_arguments_and_fields():
    emit_kwargs = {"event_type": "log"}

    step = LogStep("greet", "Hello {user_query}", False, emit_kwargs, RetryConfig(max_retries=1))

    assert list(vars(step)) == [*STEP_FIELDS, "messenger", "emit_kwargs"]
    assert step.name == "greet" and step.retry_policy.max_attempts == 2
    assert type(step.error_handler) is RaiseStepErrorHandler
    assert isinstance(step.messenger, Messenger)
    assert (step.messenger.message, step.messenger.is_template) == ("Hello {user_query}", False)
    assert step.emit_kwargs is emit_kwargs

    # Not a template: the placeholder is sent as written.
    emitter = EventEmitter()
    assert _run(step, {"user_query": "q", "event_emitter": emitter}) is None
    assert emitter.events == [{"value": "Hello {user_query}", "type": "log"}]


def test_defaults_and_no_error_handler_argument():
    step = LogStep("greet", "Hello {user_query}")

    assert step.messenger.is_template is True
    assert step.emit_kwargs == {} and step.retry_policy is None
    with pytest.raises(TypeError):
        LogStep("greet", "hi", error_handler=RaiseStepErrorHandler())


@pytest.mark.parametrize("emit_kwargs", [None, {}], ids=["none", "empty"])
def test_false_emit_kwargs_becomes_a_new_empty_mapping(emit_kwargs):
    first, second = LogStep("a", "hi", emit_kwargs=emit_kwargs), LogStep("b", "hi", emit_kwargs=emit_kwargs)

    assert first.emit_kwargs == {} and first.emit_kwargs is not emit_kwargs
    assert first.emit_kwargs is not second.emit_kwargs


# --- which emitter --------------------------------------------------------------------------


STATE_EMITTER = "state"
CONFIG_EMITTER = "config"
_NOTHING = object()


@pytest.mark.parametrize(
    ("in_state", "in_config", "receiver"),
    [
        pytest.param(STATE_EMITTER, _NOTHING, STATE_EMITTER, id="state-only"),
        pytest.param(_NOTHING, CONFIG_EMITTER, CONFIG_EMITTER, id="config-only"),
        pytest.param(STATE_EMITTER, CONFIG_EMITTER, CONFIG_EMITTER, id="config-wins"),
        pytest.param(STATE_EMITTER, None, None, id="config-none-hides-state-emitter"),
        pytest.param(STATE_EMITTER, "not an emitter", None, id="config-non-emitter-hides-state-emitter"),
        pytest.param("not an emitter", _NOTHING, None, id="non-emitter-in-state"),
        pytest.param(_NOTHING, _NOTHING, None, id="neither"),
    ],
)
def test_event_emitter_resolution(in_state, in_config, receiver):
    emitters = {STATE_EMITTER: EventEmitter(name="state"), CONFIG_EMITTER: Subemitter(name="config")}
    state, configurable = {"user_query": "q"}, {}
    if in_state is not _NOTHING:
        state["event_emitter"] = emitters.get(in_state, in_state)
    if in_config is not _NOTHING:
        configurable["event_emitter"] = emitters.get(in_config, in_config)
    state_before, configurable_before = dict(state), dict(configurable)
    step = LogStep("say", "Looking up {user_query}")

    assert step._get_event_emitter(state, {"configurable": configurable}) is emitters.get(receiver)
    assert _run(step, state, configurable) is None

    for name, emitter in emitters.items():
        expected = [{"value": "Looking up q", "type": "status"}] if name == receiver else []
        assert emitter.events == expected
    assert state == state_before and configurable == configurable_before


def test_nothing_is_read_from_the_messenger_without_an_emitter():
    step = LogStep("say", "hi")
    step.messenger = RecordingMessenger(variable_keys=["user_query"])

    assert _run(step, {"user_query": "q"}) is None
    assert step.messenger.reads == [] and step.messenger.calls == []


def test_configuration_without_configurable_fails_before_sending():
    emitter = EventEmitter()
    step = LogStep("say", "hi")

    with pytest.raises(KeyError) as info:
        asyncio.run(step.execute({"event_emitter": emitter}, {}))
    assert info.value.args == ("configurable",)

    with pytest.raises(RuntimeError) as info:
        asyncio.run(step.execute_direct({"event_emitter": emitter}, {}))
    assert (
        str(info.value)
        == "Error in LogStep 'say' during execution. Error type: KeyError. Original error: 'configurable'"
    )
    assert emitter.events == []


# --- what the messenger is given ------------------------------------------------------------


def test_template_values_come_from_the_state():
    emitter = EventEmitter()
    step = LogStep("say", "{user_query} with {model_name}")

    _run(step, {"user_query": "q", "event_emitter": emitter}, {"model_name": "from-config"})

    # Only the state fills the template; a key the state lacks is filled with None.
    assert emitter.events == [{"value": "q with None", "type": "status"}]


def test_model_state_is_dumped_for_the_template():
    emitter = EventEmitter()
    step = LogStep("say", "{user_query} / {response}")

    assert _run(step, RAGStateModel(user_query="q", response="r", event_emitter=emitter)) is None
    assert emitter.events == [{"value": "q / r", "type": "status"}]


@pytest.mark.parametrize(
    ("is_template", "emit_kwargs", "expected_keywords", "expected_reads"),
    [
        pytest.param(True, None, {"state_variables"}, ["is_template", "variable_keys"], id="template"),
        pytest.param(False, None, set(), ["is_template"], id="plain-message"),
        pytest.param(True, {}, {"state_variables"}, ["is_template", "variable_keys"], id="empty-emit-kwargs"),
        pytest.param(False, {"event_type": "log"}, {"emit_kwargs"}, ["is_template"], id="emit-kwargs-without-template"),
        pytest.param(
            True,
            {"event_type": "log"},
            {"state_variables", "emit_kwargs"},
            ["is_template", "variable_keys"],
            id="template-and-emit-kwargs",
        ),
    ],
)
def test_messenger_call(is_template, emit_kwargs, expected_keywords, expected_reads):
    emitter = EventEmitter()
    step = LogStep("say", "ignored", emit_kwargs=emit_kwargs)
    messenger = step.messenger = RecordingMessenger(is_template, ["user_query", "model_name"])

    assert _run(step, {"user_query": "q", "event_emitter": emitter}) is None

    (kwargs,) = messenger.calls
    assert set(kwargs) == {"event_emitter"} | expected_keywords
    assert kwargs["event_emitter"] is emitter
    if "state_variables" in kwargs:
        assert kwargs["state_variables"] == {"user_query": "q", "model_name": None}
    if "emit_kwargs" in kwargs:
        assert kwargs["emit_kwargs"] is step.emit_kwargs is emit_kwargs
    assert messenger.reads == expected_reads


def test_emit_kwargs_reach_the_event():
    emitter = EventEmitter()
    step = LogStep("say", "done", emit_kwargs={"event_type": "log", "step": "say"})

    _run(step, {"event_emitter": emitter})

    assert emitter.events == [{"value": "done", "type": "log", "step": "say"}]


# --- failure ----------------------------------------------------------------------------------


class CallFailingMessenger(Messenger):
    """Its run is a plain function that fails when called, before anything is awaited."""

    def __init__(self, cause):
        super().__init__("Hello {user_query}")
        self.cause = cause

    def run(self, **kwargs):
        raise self.cause


def _failing_handler(cause):
    def broken_handler(event):
        raise cause

    return LogStep("greet", "Hello {user_query}"), EventEmitter(handlers=[broken_handler])


def _failing_messenger_call(cause):
    step = LogStep("greet", "Hello {user_query}")
    step.messenger = CallFailingMessenger(cause)
    return step, EventEmitter()


@pytest.mark.parametrize("failing", [_failing_handler, _failing_messenger_call], ids=["handler", "messenger call"])
def test_failing_send_becomes_runtime_error_with_cause(failing):
    cause = ValueError("handler down")
    step, emitter = failing(cause)
    state = {"user_query": "q", "event_emitter": emitter}

    with pytest.raises(RuntimeError) as info:
        _run(step, state)
    assert info.value.args == ("Error in log step greet",)
    assert info.value.__cause__ is cause

    # Through guarded execution the default handler puts the step's context around it.
    with pytest.raises(RuntimeError) as info:
        asyncio.run(step.execute_direct(state, {"configurable": {}}))
    assert info.value.args == (
        "Error in LogStep 'greet' during execution. Error type: RuntimeError. Original error: Error in log step greet",
    )
    step_error = info.value.__cause__
    assert step_error.args == ("Error in log step greet",) and step_error.__cause__ is cause


def test_cancellation_while_sending_is_not_wrapped():
    cancelled = asyncio.CancelledError("stop")

    def cancelling_handler(event):
        raise cancelled

    step = LogStep("greet", "hi")

    async def main():
        try:
            await step.execute({"event_emitter": EventEmitter(handlers=[cancelling_handler])}, {"configurable": {}})
        except asyncio.CancelledError as error:
            return error
        return None

    assert asyncio.run(main()) is cancelled
    assert cancelled.args == ("stop",) and cancelled.__cause__ is None


# --- in a pipeline ----------------------------------------------------------------------------


class AnswerStep(BasePipelineStep):
    async def execute(self, state, config):
        return {"response": state["user_query"].upper()}


def test_runs_in_a_pipeline_and_changes_no_state():
    emitter = EventEmitter()
    pipeline = Pipeline(
        [
            LogStep("start", "Question: {user_query}"),
            AnswerStep("answer"),
            LogStep("end", "Answer: {response}", emit_kwargs={"event_type": "result"}),
            LogStep("plain", "Done {response}", is_template=False),
        ]
    )
    initial = {"user_query": "rag", "event_emitter": emitter}

    result = asyncio.run(pipeline.invoke(initial))

    assert result == {"user_query": "rag", "event_emitter": emitter, "response": "RAG"}
    assert result["event_emitter"] is emitter
    assert emitter.events == [
        {"value": "Question: rag", "type": "status"},
        {"value": "Answer: RAG", "type": "result"},
        {"value": "Done {response}", "type": "status"},
    ]


def test_emitter_from_the_run_configuration_in_a_pipeline():
    state_emitter, config_emitter = EventEmitter(), EventEmitter()
    pipeline = Pipeline([LogStep("start", "Question: {user_query}")])

    asyncio.run(
        pipeline.invoke({"user_query": "rag", "event_emitter": state_emitter}, {"event_emitter": config_emitter})
    )

    assert state_emitter.events == []
    assert config_emitter.events == [{"value": "Question: rag", "type": "status"}]


def test_failure_in_a_pipeline_names_the_step():
    def broken_handler(event):
        raise ValueError("handler down")

    pipeline = Pipeline([LogStep("greet", "hi")])

    with pytest.raises(RuntimeError) as info:
        asyncio.run(pipeline.invoke({"event_emitter": EventEmitter(handlers=[broken_handler])}))

    step_error = info.value.__cause__
    assert str(step_error) == (
        "Error in LogStep 'greet' during execution. Error type: RuntimeError. Original error: Error in log step greet"
    )
    assert str(info.value) == f"Error executing pipeline: {step_error}"
