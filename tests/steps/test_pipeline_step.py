"""Tests for ``BasePipelineStep``: construction, graph wiring and guarded execution."""

import abc
import asyncio
import inspect
import logging

import pydantic
import pytest
from langgraph.graph import START
from langgraph.types import RetryPolicy

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.pipeline_step import LANGGRAPH_CONFIG_PREFIX, BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import (
    EmptyStepErrorHandler,
    FallbackStepErrorHandler,
    KeepStepErrorHandler,
    RaiseStepErrorHandler,
)
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext

from helpers import (
    STEP_FIELDS,
    RaisingStep,
    WaitingStep,
    add_after_start,
    awaited_by_caller,
    cancel_once_started,
    step_error_text,
)

TIMEOUT_WARNING = "Timeout is not supported. This configuration will be ignored."


class _Recorder:
    """Fallback function that records what the handler was given and returns a fixed result."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    def __call__(self, error, state, config, context):
        # args are copied: the test must see them as they were when the handler ran.
        self.calls.append((error, tuple(error.args), state, config, context))
        return self.result


class _FalsyHandler(BaseStepErrorHandler):
    def __init__(self):
        super().__init__(logging.WARNING)

    def _handle(self, error, state, config, context):
        return {"response": "handled"}

    def __bool__(self):
        return False


class _QueryModel(pydantic.BaseModel):
    user_query: str


class _Abort(BaseException):
    pass


class CustomContextStep(RaisingStep):
    def _get_error_context(self, exception, state):
        return ErrorContext(
            exception=exception,
            step_name=self.name,
            step_type="Custom",
            state=state,
            operation="lookup",
            additional_context="index offline",
        )


# --- construction -----------------------------------------------------------------------------


def test_prefix_constant():
    assert LANGGRAPH_CONFIG_PREFIX == "langgraph_"


def test_fields_are_set_in_order_with_defaults(make_step):
    step = make_step("retriever")

    assert list(vars(step))[:4] == STEP_FIELDS
    assert step.name == "retriever"
    assert isinstance(step._logger, logging.Logger) and step._logger.name == "zorvik"
    assert type(step.error_handler) is RaiseStepErrorHandler
    assert step.retry_policy is None


@pytest.mark.parametrize(
    ("retry_config", "warned"),
    [
        pytest.param(RetryConfig(max_retries=2, timeout=5.0), True, id="timeout-set"),
        pytest.param(RetryConfig(max_retries=2), False, id="no-timeout"),
        pytest.param(None, False, id="no-config"),
    ],
)
def test_timeout_warning(make_step, caplog, retry_config, warned):
    with caplog.at_level(logging.WARNING):
        step = make_step("s", retry_config=retry_config)

    messages = [r.getMessage() for r in caplog.records if r.name == "zorvik"]
    assert messages == ([TIMEOUT_WARNING] if warned else [])
    if warned:
        (record,) = [r for r in caplog.records if r.name == "zorvik"]
        assert record.levelno == logging.WARNING
    assert (step.retry_policy is None) is (retry_config is None)


UNUSED_RETRY_WARNING = "Retries are not applied when the error handler does not raise."


def _failing_fallback(error, state, config, context):
    return {"response": "fallback"}


@pytest.mark.parametrize(
    "handler",
    [
        pytest.param(lambda: KeepStepErrorHandler(), id="keep"),
        pytest.param(lambda: EmptyStepErrorHandler(["response"]), id="empty"),
        pytest.param(lambda: FallbackStepErrorHandler(_failing_fallback), id="fallback"),
        pytest.param(lambda: RaiseStepErrorHandler(), id="raise"),
        pytest.param(lambda: None, id="default"),
        pytest.param(lambda: _FalsyHandler(), id="custom"),
    ],
)
@pytest.mark.parametrize(
    "retry_config",
    [
        pytest.param(RetryConfig(max_retries=2), id="retries"),
        pytest.param(RetryConfig(max_retries=0), id="no-retries"),
        pytest.param(None, id="no-config"),
    ],
)
def test_unused_retry_warning(make_step, caplog, handler, retry_config):
    error_handler = handler()
    with caplog.at_level(logging.WARNING):
        step = make_step("s", retry_config=retry_config, error_handler=error_handler)

    never_raises = isinstance(error_handler, (KeepStepErrorHandler, EmptyStepErrorHandler, FallbackStepErrorHandler))
    warned = never_raises and retry_config is not None and retry_config.max_retries > 0
    records = [r for r in caplog.records if r.name == "zorvik"]
    assert [(r.levelno, r.getMessage()) for r in records] == (
        [(logging.WARNING, UNUSED_RETRY_WARNING)] if warned else []
    )
    # The configuration still becomes the node's policy: only the warning is new.
    assert (step.retry_policy is None) is (retry_config is None)


def test_unused_retry_warning_comes_after_the_timeout_warning(make_step, caplog):
    with caplog.at_level(logging.WARNING):
        make_step("s", retry_config=RetryConfig(max_retries=1, timeout=3.0), error_handler=KeepStepErrorHandler())

    assert [r.getMessage() for r in caplog.records if r.name == "zorvik"] == [TIMEOUT_WARNING, UNUSED_RETRY_WARNING]


def _state_operator_step(**kwargs):
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    return StateOperatorStep("s", ["q"], "out", lambda inputs: inputs, **kwargs)


def _component_step(**kwargs):
    from zorvik_core.schema import Component
    from zorvik_pipeline.steps.component_step import ComponentStep

    return ComponentStep("s", Component(), None, **kwargs)


@pytest.mark.parametrize("make", [_state_operator_step, _component_step], ids=["state-operator", "component"])
def test_unused_retry_warning_from_concrete_steps(make, caplog):
    with caplog.at_level(logging.WARNING):
        make(retry_config=RetryConfig(max_retries=3), error_handler=KeepStepErrorHandler())

    assert [r.getMessage() for r in caplog.records if r.name == "zorvik"] == [UNUSED_RETRY_WARNING]


@pytest.mark.parametrize("kind", ["state-operator", "parallel"])
def test_keys_that_cannot_be_listed_fail_after_the_base_initialisation(caplog, kind):
    from zorvik_pipeline.steps.parallel_step import ParallelStep
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    cls, arguments = {
        "state-operator": (StateOperatorStep, ("s", 42, "out", lambda inputs: inputs)),
        "parallel": (ParallelStep, ("s", [], 42)),
    }[kind]
    step = cls.__new__(cls)

    with caplog.at_level(logging.WARNING), pytest.raises(TypeError, match="'int' object is not iterable"):
        step.__init__(*arguments, retry_config=RetryConfig(max_retries=0, timeout=5.0))

    # The base's fields and its warning came first; the input map failed before the mixin's part.
    assert [r.getMessage() for r in caplog.records if r.name == "zorvik"] == [TIMEOUT_WARNING]
    assert list(vars(step)) == STEP_FIELDS


def test_docstrings_say_retries_need_a_raising_handler():
    from zorvik_pipeline.steps.component_step import ComponentStep
    from zorvik_pipeline.steps.log_step import LogStep
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    for init in (BasePipelineStep.__init__, StateOperatorStep.__init__, ComponentStep.__init__, LogStep.__init__):
        assert "Retries apply only\n        when the error handler raises" in init.__doc__
    for handler in (KeepStepErrorHandler, EmptyStepErrorHandler, FallbackStepErrorHandler):
        assert "a retry configuration given with this handler is not applied." in handler.__doc__


def test_retry_config_becomes_langgraph_policy(make_step):
    config = RetryConfig(
        max_retries=2,
        base_delay=0.5,
        exponential_base=3.0,
        max_delay=7.0,
        jitter=False,
        retry_on_exceptions=(ValueError,),
        timeout=4.0,
    )
    step = make_step("s", retry_config=config)

    assert isinstance(step.retry_policy, RetryPolicy)
    # What ``retry_on`` becomes is the converter's own matter; the step keeps the converted policy.
    assert step.retry_policy._replace(retry_on=None) == RetryPolicy(
        initial_interval=0.5,
        backoff_factor=3.0,
        max_interval=7.0,
        max_attempts=3,
        jitter=False,
        retry_on=None,
    )
    assert "retry_config" not in vars(step)


@pytest.mark.parametrize("handler", [None, _FalsyHandler()], ids=["none", "falsy-handler"])
def test_missing_or_falsy_handler_becomes_raise_handler(make_step, handler):
    step = make_step("s", error_handler=handler)
    assert type(step.error_handler) is RaiseStepErrorHandler


def test_default_handlers_are_distinct_and_given_handler_is_shared(make_step):
    first, second = make_step("a"), make_step("b")
    assert first.error_handler is not second.error_handler

    keep = KeepStepErrorHandler()
    assert make_step("c", error_handler=keep).error_handler is keep
    assert make_step("d", error_handler=keep).error_handler is keep


# --- abstractness -----------------------------------------------------------------------------


def test_step_without_execute_cannot_be_instantiated():
    class NoExecute(BasePipelineStep):
        pass

    assert isinstance(BasePipelineStep, abc.ABCMeta)
    with pytest.raises(TypeError):
        BasePipelineStep("base")
    with pytest.raises(TypeError):
        NoExecute("incomplete")


def test_base_execute_raises_not_implemented():
    class DelegatingStep(BasePipelineStep):
        async def execute(self, state, config):
            return await super().execute(state, config)

    with pytest.raises(NotImplementedError) as info:
        asyncio.run(DelegatingStep("s").execute({}, {}))
    assert info.value.args == ()


# --- graph wiring -----------------------------------------------------------------------------


def test_node_action_is_an_introspectable_coroutine_function(make_step):
    action = make_step("s")._execute_with_error_handling

    assert inspect.iscoroutinefunction(action)
    assert str(inspect.signature(action)) == "(state, config)"


def test_add_to_graph_adds_node_and_edges_in_order(make_step, recording_graph):
    step = make_step("generator", update={"response": "answer"})
    endpoints = [START, "retriever"]

    exits = step.add_to_graph(recording_graph, endpoints)

    assert exits == ["generator"] and exits is not endpoints
    assert endpoints == [START, "retriever"]
    (node_call,) = [c for c in recording_graph.calls if c[0] == "add_node"]
    assert node_call[1][0] == "generator" and len(node_call[1]) == 2
    assert recording_graph.edge_calls() == [(START, "generator"), ("retriever", "generator")]
    assert recording_graph.calls[0][0] == "add_node"

    # The node's action is the step's guarded execution.
    action = node_call[1][1]
    state, config = {"user_query": "q"}, {"configurable": {}}
    assert asyncio.run(action(state, config)) == {"response": "answer"}
    assert step.calls == [(state, config)]


def test_add_to_graph_without_endpoints_adds_only_the_node(make_step, recording_graph):
    exits = make_step("s").add_to_graph(recording_graph, [])

    assert exits == ["s"]
    assert "s" in recording_graph.nodes
    assert recording_graph.edge_calls() == []


PASSED_POLICY = RetryPolicy(max_attempts=5, initial_interval=0.1)


@pytest.mark.parametrize(
    ("has_own", "passed", "expected"),
    [
        pytest.param(True, PASSED_POLICY, "passed", id="passed-down-wins"),
        pytest.param(True, None, "own", id="own-without-passed"),
        pytest.param(False, PASSED_POLICY, "passed", id="passed-without-own"),
        pytest.param(False, None, None, id="neither"),
    ],
)
def test_add_to_graph_retry_policy_precedence(make_step, recording_graph, has_own, passed, expected):
    step = make_step("s", retry_config=RetryConfig(max_retries=1) if has_own else None)
    expected = {"own": step.retry_policy, "passed": passed, None: None}[expected]

    deprecations = add_after_start(step, recording_graph, passed)

    assert recording_graph.node_kwargs("s") == {"retry_policy": expected}
    assert recording_graph.nodes["s"].retry_policy == expected
    assert not deprecations


def test_adding_a_step_twice_propagates_the_builder_refusal(make_step, recording_graph):
    step = make_step("s")
    step.add_to_graph(recording_graph, [START])

    with pytest.raises(ValueError, match="already present"):
        step.add_to_graph(recording_graph, [START])
    assert [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"] == ["s", "s"]


# --- guarded execution ------------------------------------------------------------------------


@pytest.mark.parametrize("update", [None, {"response": "answer"}], ids=["none", "mapping"])
def test_result_of_execute_is_returned_unchanged(make_step, update):
    step = make_step("s", update=update)

    assert asyncio.run(step._execute_with_error_handling({"user_query": "q"}, {})) is update


@pytest.mark.parametrize(
    "state",
    [{"user_query": "q"}, _QueryModel(user_query="q")],
    ids=["mapping-state", "model-state"],
)
def test_failure_reaches_handler_with_same_objects(make_step, state):
    error = ValueError("bad")
    result = {"response": "fallback"}
    recorder = _Recorder(result)
    step = make_step("retriever", error=error, error_handler=FallbackStepErrorHandler(recorder))
    config = {"configurable": {"top_k": 3}}

    assert asyncio.run(step._execute_with_error_handling(state, config)) is result

    ((got_error, args, got_state, got_config, context),) = recorder.calls
    assert got_error is error and args == ("bad",)
    assert got_state is state and got_config is config
    assert isinstance(context, ErrorContext)
    assert context.exception is error
    assert context.state is state
    assert (context.step_name, context.step_type, context.operation) == ("retriever", "ScriptedStep", "execution")
    assert context.additional_context == "Error type: ValueError. Original error: bad"
    assert error.args == ("bad",)


def test_default_handler_raises_runtime_error_with_context_text(make_step):
    error = KeyError("query")
    step = make_step("retriever", error=error)

    with pytest.raises(RuntimeError) as info:
        asyncio.run(step._execute_with_error_handling({}, {}))

    assert info.value.args == (step_error_text("ScriptedStep", "retriever", "KeyError", "'query'"),)
    assert info.value.__cause__ is error


@pytest.mark.parametrize(
    ("args", "original_text"),
    [(("stop",), "stop"), ((), "")],
    ids=["with-args", "without-args"],
)
def test_cancellation_reaches_handler_with_context_first(make_step, args, original_text):
    error = asyncio.CancelledError(*args)
    recorder = _Recorder({"response": "kept going"})
    step = make_step("logger", error=error, error_handler=FallbackStepErrorHandler(recorder))

    # Raised by the step itself in a task that nobody cancels: the handler's result stands.
    assert asyncio.run(step._execute_with_error_handling({}, {})) == {"response": "kept going"}

    first = step_error_text("ScriptedStep", "logger", "CancelledError", original_text)
    expected_args = (first + ": ", "stop") if args else (first,)
    ((got_error, seen_args, _, _, context),) = recorder.calls
    assert got_error is error and seen_args == expected_args
    # The context handed to the handler is built after the rewrite.
    assert context.additional_context == f"Error type: CancelledError. Original error: {error}"


@pytest.mark.parametrize(
    ("args", "original_text"),
    [(("stop",), "stop"), ((), "")],
    ids=["with-args", "without-args"],
)
def test_cancellation_through_raise_handler_carries_two_context_texts(make_step, args, original_text):
    error = asyncio.CancelledError(*args)
    step = make_step("logger", error=error)

    with pytest.raises(asyncio.CancelledError) as info:
        asyncio.run(step._execute_with_error_handling({}, {}))

    first = step_error_text("ScriptedStep", "logger", "CancelledError", original_text)
    after_step = (first + ": ", "stop") if args else (first,)
    second = step_error_text("ScriptedStep", "logger", "CancelledError", str(asyncio.CancelledError(*after_step)))
    assert info.value is error
    assert error.args == (second + ": ", *after_step)


def test_self_raised_cancellation_becomes_keep_handler_result(make_step, caplog):
    error = asyncio.CancelledError("stop")
    step = make_step("s", error=error, error_handler=KeepStepErrorHandler())

    with caplog.at_level(logging.WARNING):
        assert asyncio.run(step._execute_with_error_handling({}, {})) is None

    assert error.args[1:] == ("stop",)
    assert [r.exc_info[1] for r in caplog.records if r.name == "KeepStepErrorHandler"] == [error]


@pytest.mark.parametrize(
    ("handler", "handler_logger"),
    [
        (KeepStepErrorHandler(), "KeepStepErrorHandler"),
        (EmptyStepErrorHandler(["response"]), "EmptyStepErrorHandler"),
        (FallbackStepErrorHandler(lambda *_: {"response": "fallback"}), "FallbackStepErrorHandler"),
    ],
    ids=["keep", "empty", "fallback"],
)
def test_real_cancellation_is_raised_after_a_returning_handler(caplog, handler, handler_logger):
    step = WaitingStep("waiting", error_handler=handler)
    left_step = []

    async def main():
        started = asyncio.Event()
        run = step._execute_with_error_handling({"user_query": "q"}, {"started": started})
        await cancel_once_started(awaited_by_caller(run, left_step), started)

    with caplog.at_level(logging.WARNING):
        asyncio.run(main())

    (error,) = left_step
    assert error.args == (step_error_text("WaitingStep", "waiting", "CancelledError", ""),)
    # The handler ran on that very error before it was raised again.
    assert [r.exc_info[1] for r in caplog.records if r.name == handler_logger] == [error]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), _Abort("halt")], ids=["keyboard-interrupt", "base-exception"])
def test_non_exception_errors_pass_untouched(make_step, error):
    recorder = _Recorder()
    step = make_step("s", error=error, error_handler=FallbackStepErrorHandler(recorder))
    args_before = error.args

    with pytest.raises(type(error)) as info:
        asyncio.run(step._execute_with_error_handling({}, {}))

    assert info.value is error and error.args == args_before
    assert recorder.calls == []


def test_overridden_error_context_is_used():
    failing = CustomContextStep("c", ValueError("down"))
    with pytest.raises(RuntimeError) as info:
        asyncio.run(failing._execute_with_error_handling({}, {}))
    assert str(info.value) == "Error in Custom 'c' during lookup. index offline"

    cancelled = asyncio.CancelledError("stop")
    recorder = _Recorder()
    step = CustomContextStep("c", cancelled, error_handler=FallbackStepErrorHandler(recorder))
    asyncio.run(step._execute_with_error_handling({}, {}))
    assert cancelled.args == ("Error in Custom 'c' during lookup. index offline: ", "stop")
    assert str(recorder.calls[0][4]) == "Error in Custom 'c' during lookup. index offline"


def test_non_awaitable_execute_result_goes_to_handler():
    class SyncStep(BasePipelineStep):
        def execute(self, state, config):
            return {"response": "not awaitable"}

    recorder = _Recorder({"response": "handled"})
    step = SyncStep("sync", error_handler=FallbackStepErrorHandler(recorder))

    assert asyncio.run(step._execute_with_error_handling({}, {})) == {"response": "handled"}
    assert isinstance(recorder.calls[0][0], TypeError)


@pytest.mark.parametrize(
    ("update", "error", "handler"),
    [
        pytest.param({"response": "answer"}, None, None, id="update"),
        pytest.param(None, None, None, id="no-update"),
        pytest.param(None, ValueError("bad"), KeepStepErrorHandler(), id="keep-handler"),
        pytest.param(None, ValueError("bad"), FallbackStepErrorHandler(lambda *_: {"response": "fb"}), id="fallback"),
    ],
)
def test_execute_direct_matches_guarded_execution(make_step, update, error, handler):
    step = make_step("s", update=update, error=error, error_handler=handler)
    state, config = {"user_query": "q"}, {"configurable": {}}

    async def both():
        return await step.execute_direct(state, config), await step._execute_with_error_handling(state, config)

    direct, guarded = asyncio.run(both())
    assert direct == guarded
    if update is not None:
        assert direct is update
    assert step.calls == [(state, config), (state, config)]


def test_execute_direct_raises_like_guarded_execution(make_step):
    step = make_step("s", error=ValueError("bad"))

    with pytest.raises(RuntimeError) as info:
        asyncio.run(step.execute_direct({}, {}))
    assert str(info.value) == step_error_text("ScriptedStep", "s", "ValueError", "bad")


def test_mermaid_diagram_is_empty(make_step):
    assert make_step("s").get_mermaid_diagram() == ""
