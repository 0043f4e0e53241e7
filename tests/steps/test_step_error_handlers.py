"""Tests for the step error-handling strategies."""

import asyncio
import importlib
import logging

import pytest

import zorvik_pipeline.steps.step_error_handler as handlers_package
from zorvik_inference.exceptions import BaseInvokerError
from zorvik_pipeline.steps.step_error_handler import (
    EmptyStepErrorHandler,
    FallbackStepErrorHandler,
    KeepStepErrorHandler,
    RaiseStepErrorHandler,
)
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext

STATE = {"user_query": "what is rag?", "chunks": []}
CONFIG = {"configurable": {"top_k": 3}}


def _context(error):
    return ErrorContext(
        exception=error,
        step_name="retriever",
        step_type="ComponentStep",
        state=STATE,
        operation="execution",
        additional_context=f"Error type: {type(error).__name__}. Original error: {error}",
    )


def _fallback_answer(error, state, config, context):
    return {"response": "fallback answer"}


class _InvokerTimeout(BaseInvokerError):
    pass


class _SlowResponse(TimeoutError):
    pass


@pytest.mark.parametrize(
    ("handler_class", "args", "level", "outcome"),
    [
        pytest.param(RaiseStepErrorHandler, (), logging.ERROR, RuntimeError, id="raise"),
        pytest.param(KeepStepErrorHandler, (), logging.WARNING, None, id="keep"),
        pytest.param(
            EmptyStepErrorHandler,
            (["response", "context"],),
            logging.WARNING,
            {"response": None, "context": None},
            id="empty",
        ),
        pytest.param(
            FallbackStepErrorHandler,
            (_fallback_answer,),
            logging.WARNING,
            {"response": "fallback answer"},
            id="fallback",
        ),
    ],
)
def test_strategy_logs_one_record_then_applies_its_rule(caplog, handler_class, args, level, outcome):
    caplog.set_level(logging.DEBUG)
    error = ValueError("boom")
    context = _context(error)
    handler = handler_class(*args)

    assert handler.log_level == level
    assert handler.logger is logging.getLogger(handler_class.__name__)

    if outcome is RuntimeError:
        with pytest.raises(RuntimeError):
            handler.handle(error, STATE, CONFIG, context)
    else:
        assert handler.handle(error, STATE, CONFIG, context) == outcome

    assert [(r.name, r.levelno) for r in caplog.records] == [(handler_class.__name__, level)]
    record = caplog.records[0]
    assert record.getMessage() == "Step error occurred: " + str(context)
    assert record.exc_info[0] is ValueError
    assert record.exc_info[1] is error


@pytest.mark.parametrize(
    ("make_error", "old_args"),
    [
        pytest.param(lambda: BaseInvokerError("model overloaded"), ("model overloaded",), id="invoker-error"),
        pytest.param(lambda: _InvokerTimeout("slow", 504), ("slow", 504), id="invoker-subclass"),
        pytest.param(lambda: TimeoutError("took too long"), ("took too long",), id="timeout"),
        pytest.param(lambda: TimeoutError(), (), id="timeout-no-args"),
        pytest.param(lambda: _SlowResponse(), (), id="timeout-subclass-no-args"),
        pytest.param(lambda: asyncio.CancelledError("stopped"), ("stopped",), id="cancelled"),
        pytest.param(lambda: asyncio.CancelledError(), (), id="cancelled-no-args"),
    ],
)
def test_raise_strategy_reraises_kept_types_with_context_prefix(make_error, old_args):
    error = make_error()
    cause = OSError("socket closed")
    error.__cause__ = cause
    error.request_id = "req-1"
    context = _context(error)
    text = str(context)

    with pytest.raises(type(error)) as info:
        RaiseStepErrorHandler().handle(error, STATE, CONFIG, context)

    assert info.value is error
    expected = (text + ": ", *old_args) if old_args else (text,)
    assert error.args == expected
    assert error.__cause__ is cause
    assert error.request_id == "req-1"


def test_raise_strategy_applied_twice_prefixes_twice():
    error = BaseInvokerError("model overloaded")
    context = _context(error)
    text = str(context)
    handler = RaiseStepErrorHandler()

    for _ in range(2):
        with pytest.raises(BaseInvokerError):
            handler.handle(error, STATE, CONFIG, context)

    assert error.args == (text + ": ", text + ": ", "model overloaded")


@pytest.mark.parametrize(
    "error",
    [
        ValueError("bad input"),
        KeyError("query"),
        RuntimeError("already a runtime error"),
        ConnectionError("refused"),
        Exception(),
    ],
    ids=["value-error", "key-error", "runtime-error", "connection-error", "no-args"],
)
def test_raise_strategy_wraps_other_errors_in_runtime_error(error):
    old_args = error.args
    context = _context(error)

    with pytest.raises(RuntimeError) as info:
        RaiseStepErrorHandler().handle(error, STATE, CONFIG, context)

    raised = info.value
    assert type(raised) is RuntimeError
    assert raised is not error
    assert raised.args == (str(context),)
    assert raised.__cause__ is error
    assert error.args == old_args


@pytest.mark.parametrize(
    ("output_state", "expected"),
    [
        pytest.param("response", {"response": None}, id="single-key"),
        pytest.param(["response", "context", "response"], {"response": None, "context": None}, id="duplicate"),
        pytest.param([], {}, id="empty-list"),
        pytest.param(("response", "context"), {("response", "context"): None}, id="tuple-is-one-key"),
    ],
)
def test_empty_strategy_clears_output_keys(output_state, expected):
    error = ValueError("boom")
    result = EmptyStepErrorHandler(output_state).handle(error, STATE, CONFIG, _context(error))

    assert result == expected
    assert list(result) == list(expected)


class _KeyList(list):
    pass


@pytest.mark.parametrize("list_type", [list, _KeyList], ids=["list", "list-subclass"])
def test_empty_strategy_uses_the_callers_list(list_type):
    keys = list_type(["response"])
    handler = EmptyStepErrorHandler(keys)
    assert handler.output_state is keys

    keys.append("references")
    error = ValueError("boom")
    first = handler.handle(error, STATE, CONFIG, _context(error))
    second = handler.handle(error, STATE, CONFIG, _context(error))

    assert first == {"response": None, "references": None}
    assert first is not second


def test_fallback_receives_the_four_arguments_and_its_result_is_returned_as_is():
    received = []
    update = {"response": "cached answer"}

    def fallback(*args):
        received.append(args)
        return update

    error = ValueError("boom")
    context = _context(error)
    result = FallbackStepErrorHandler(fallback).handle(error, STATE, CONFIG, context)

    assert result is update
    assert update == {"response": "cached answer"}
    (args,) = received
    assert len(args) == 4
    assert all(got is want for got, want in zip(args, (error, STATE, CONFIG, context)))


def test_fallback_returning_none_gives_no_update():
    error = ValueError("boom")
    handler = FallbackStepErrorHandler(lambda error, state, config, context: None)

    assert handler.handle(error, STATE, CONFIG, _context(error)) is None


def test_fallback_coroutine_is_returned_unawaited():
    ran = []

    async def async_fallback(error, state, config, context):
        ran.append(True)
        return {"response": "late"}

    error = ValueError("boom")
    result = FallbackStepErrorHandler(async_fallback).handle(error, STATE, CONFIG, _context(error))
    try:
        assert asyncio.iscoroutine(result)
        assert ran == []
    finally:
        result.close()


def test_fallback_error_leaves_handle_unchanged(caplog):
    caplog.set_level(logging.DEBUG)
    failure = LookupError("no cached answer")

    def fallback(error, state, config, context):
        raise failure

    error = ValueError("boom")
    with pytest.raises(LookupError) as info:
        FallbackStepErrorHandler(fallback).handle(error, STATE, CONFIG, _context(error))

    assert info.value is failure
    assert len(caplog.records) == 1


@pytest.mark.parametrize(
    "handler",
    [
        pytest.param(lambda: FallbackStepErrorHandler(None), id="fallback-not-callable"),
        pytest.param(lambda: EmptyStepErrorHandler([["unhashable"]]), id="empty-unhashable-key"),
    ],
)
def test_bad_strategy_arguments_fail_only_when_handling(caplog, handler):
    caplog.set_level(logging.DEBUG)
    built = handler()
    error = ValueError("boom")

    with pytest.raises(TypeError):
        built.handle(error, STATE, CONFIG, _context(error))

    assert len(caplog.records) == 1


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: RaiseStepErrorHandler(logging.INFO), id="raise-positional-level"),
        pytest.param(lambda: RaiseStepErrorHandler(log_level=logging.INFO), id="raise-keyword-level"),
        pytest.param(lambda: KeepStepErrorHandler(logging.INFO), id="keep-positional-level"),
        pytest.param(lambda: KeepStepErrorHandler(log_level=logging.INFO), id="keep-keyword-level"),
        pytest.param(lambda: EmptyStepErrorHandler(), id="empty-without-keys"),
        pytest.param(lambda: FallbackStepErrorHandler(), id="fallback-without-function"),
    ],
)
def test_constructor_arguments_are_refused(build):
    with pytest.raises(TypeError):
        build()


def test_abstract_base_cannot_be_instantiated():
    class Incomplete(BaseStepErrorHandler):
        pass

    with pytest.raises(TypeError):
        BaseStepErrorHandler()
    with pytest.raises(TypeError):
        Incomplete()


class AuditStepErrorHandler(BaseStepErrorHandler):
    def _handle(self, error, state, config, context):
        return {"audit": (error, state, config, context)}


class QuietAuditStepErrorHandler(AuditStepErrorHandler):
    def __init__(self):
        super().__init__(logging.INFO)


@pytest.mark.parametrize(
    ("handler_class", "level"),
    [(AuditStepErrorHandler, logging.ERROR), (QuietAuditStepErrorHandler, logging.INFO)],
    ids=["default-level", "own-level"],
)
def test_application_subclass_is_used_through_handle(caplog, handler_class, level):
    caplog.set_level(logging.DEBUG)
    handler = handler_class()
    error = ValueError("boom")
    context = _context(error)

    result = handler.handle(error, STATE, CONFIG, context)

    assert handler.log_level == level
    assert handler.logger.name == handler_class.__name__
    audit = result["audit"]
    assert all(got is want for got, want in zip(audit, (error, STATE, CONFIG, context)))
    assert [(r.name, r.levelno) for r in caplog.records] == [(handler_class.__name__, level)]
    assert caplog.records[0].getMessage() == "Step error occurred: " + str(context)


def test_base_handle_reached_through_super_raises_not_implemented():
    class Delegating(BaseStepErrorHandler):
        def _handle(self, error, state, config, context):
            return super()._handle(error, state, config, context)

    error = ValueError("boom")
    with pytest.raises(NotImplementedError) as info:
        Delegating().handle(error, STATE, CONFIG, _context(error))

    assert info.value.args == ()


def test_package_exports_the_four_strategies_only():
    names = ["EmptyStepErrorHandler", "FallbackStepErrorHandler", "KeepStepErrorHandler", "RaiseStepErrorHandler"]
    modules = ["empty", "fallback", "keep", "raise"]

    assert list(handlers_package.__all__) == names
    assert "BaseStepErrorHandler" not in handlers_package.__all__
    for name, module in zip(names, modules):
        defining = importlib.import_module(f"zorvik_pipeline.steps.step_error_handler.{module}_step_error_handler")
        exported = getattr(handlers_package, name)
        assert exported is getattr(defining, name)
        assert issubclass(exported, BaseStepErrorHandler)


# ---- what the steps make of a handler: does it raise a failure, or turn it into a result? ----


class _ResultFromRaiseHandler(RaiseStepErrorHandler):
    """Derives from the raising strategy, yet turns every failure into a result."""

    def _handle(self, error, state, config, context):
        return {}


class _OwnKeepHandler(KeepStepErrorHandler):
    pass


class _ResultHandler(BaseStepErrorHandler):
    def _handle(self, error, state, config, context):
        return {}


# handler, whether a step warns that retries go unused (only for the strategies known to turn failures into
# results), whether a conditional step whose route selection fails takes its default branch (any handler but
# the raising strategy itself may turn the failure into a result).
HANDLER_KINDS = {
    "raise": (RaiseStepErrorHandler, False, False),
    "raise subclass returning a result": (_ResultFromRaiseHandler, False, True),
    "keep": (KeepStepErrorHandler, True, True),
    "keep subclass": (_OwnKeepHandler, True, True),
    "application handler": (_ResultHandler, False, True),
}


@pytest.mark.parametrize(("make", "warns", "takes_default"), HANDLER_KINDS.values(), ids=HANDLER_KINDS.keys())
def test_unused_retries_are_reported_only_for_handlers_known_to_keep_failures(caplog, make, warns, takes_default):
    from zorvik_core.utils.retry import RetryConfig
    from zorvik_pipeline.steps.no_op_step import NoOpStep

    with caplog.at_level(logging.WARNING):
        NoOpStep("s", retry_config=RetryConfig(max_retries=2), error_handler=make())

    warned = [r.getMessage() for r in caplog.records if r.name == "zorvik"]
    assert warned == (["Retries are not applied when the error handler does not raise."] if warns else [])


@pytest.mark.parametrize(("make", "warns", "takes_default"), HANDLER_KINDS.values(), ids=HANDLER_KINDS.keys())
async def test_conditional_whose_failure_becomes_a_result_takes_its_default_branch(make, warns, takes_default):
    from zorvik_pipeline.pipeline import Pipeline
    from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    class Unreachable(ConditionalStep):
        async def select_path(self, state, config):
            raise ConnectionError("router unreachable")

    def mark(name):
        return StateOperatorStep(name, ["user_query"], "response", lambda inputs: name)

    router = Unreachable("router", {"x": mark("x"), DEFAULT_BRANCH: mark("fallback")}, error_handler=make())
    pipeline = Pipeline([router])

    if not takes_default:
        with pytest.raises(RuntimeError, match="router unreachable"):
            await pipeline.invoke({"user_query": "q"})
        return
    final = await pipeline.invoke({"user_query": "q"})
    assert final["response"] == "fallback"
