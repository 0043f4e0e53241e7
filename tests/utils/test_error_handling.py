"""Tests for the step failure record ``ErrorContext`` and the library's ``ValidationError``."""

import asyncio

import pydantic
import pytest

from zorvik_pipeline.utils.error_handling import ErrorContext, ValidationError


def _context(**overrides):
    fields = {
        "exception": ValueError("boom"),
        "step_name": "retriever",
        "step_type": "ComponentStep",
    }
    fields.update(overrides)
    return ErrorContext(**fields)


class _StateModel(pydantic.BaseModel):
    user_query: str


class _Opaque:
    pass


@pytest.mark.parametrize(
    ("overrides", "expected"),
    [
        pytest.param(
            {},
            "Error in ComponentStep 'retriever' during execution",
            id="defaults",
        ),
        pytest.param(
            {"additional_context": "Error type: KeyError. Original error: 'query'"},
            "Error in ComponentStep 'retriever' during execution. Error type: KeyError. Original error: 'query'",
            id="additional-context",
        ),
        pytest.param(
            {"operation": "subgraph execution", "step_type": "SubgraphStep", "step_name": "child"},
            "Error in SubgraphStep 'child' during subgraph execution",
            id="custom-operation",
        ),
        pytest.param(
            {"operation": "", "additional_context": "Missing key 'x'"},
            "Error in ComponentStep 'retriever'. Missing key 'x'",
            id="empty-operation-with-context",
        ),
        pytest.param(
            {"operation": ""},
            "Error in ComponentStep 'retriever'",
            id="empty-operation-only",
        ),
        pytest.param(
            {"additional_context": ""},
            "Error in ComponentStep 'retriever' during execution",
            id="empty-additional-context",
        ),
        pytest.param(
            {"additional_context": None, "operation": "state validation"},
            "Error in ComponentStep 'retriever' during state validation",
            id="none-additional-context",
        ),
        pytest.param(
            {"step_name": "user's step"},
            "Error in ComponentStep 'user's step' during execution",
            id="quote-in-name-unescaped",
        ),
        pytest.param(
            {
                "exception": RuntimeError("x" * 10_000),
                "state": {"chunks": ["chunk"] * 5_000, "user_query": "what is rag?"},
            },
            "Error in ComponentStep 'retriever' during execution",
            id="exception-and-state-left-out",
        ),
    ],
)
def test_text_form(overrides, expected):
    assert str(_context(**overrides)) == expected


def test_defaults_and_kept_fields():
    error = KeyError("query")
    ctx = ErrorContext(exception=error, step_name="retriever", step_type="ComponentStep")

    assert ctx.exception is error
    assert ctx.step_name == "retriever"
    assert ctx.step_type == "ComponentStep"
    assert ctx.state is None
    assert ctx.operation == "execution"
    assert ctx.additional_context is None


@pytest.mark.parametrize(
    "fields",
    [
        pytest.param({"step_name": "s", "step_type": "T"}, id="missing-exception"),
        pytest.param({"exception": ValueError(), "step_type": "T"}, id="missing-step-name"),
        pytest.param({"exception": ValueError(), "step_name": "s"}, id="missing-step-type"),
        pytest.param(
            {"exception": "not an exception", "step_name": "s", "step_type": "T"},
            id="exception-is-text",
        ),
        pytest.param(
            {"exception": ValueError, "step_name": "s", "step_type": "T"},
            id="exception-is-class",
        ),
        pytest.param({"exception": ValueError(), "step_name": 42, "step_type": "T"}, id="step-name-int"),
        pytest.param(
            {"exception": ValueError(), "step_name": "s", "step_type": None},
            id="step-type-none",
        ),
    ],
)
def test_invalid_fields_raise_pydantic_validation_error(fields):
    with pytest.raises(pydantic.ValidationError) as info:
        ErrorContext(**fields)
    assert not isinstance(info.value, ValidationError)


@pytest.mark.parametrize(
    "state",
    [
        pytest.param({"user_query": "q", "chunks": [1, 2]}, id="dict"),
        pytest.param(_StateModel(user_query="q"), id="model-object"),
        pytest.param(_Opaque(), id="arbitrary-object"),
    ],
)
def test_state_is_kept_as_the_given_object(state):
    ctx = _context(state=state)
    assert ctx.state is state


def test_dict_state_is_not_copied():
    state = {"user_query": "q"}
    ctx = _context(state=state)
    state["response"] = "later"
    assert ctx.state == {"user_query": "q", "response": "later"}


@pytest.mark.parametrize(
    "error",
    [asyncio.CancelledError("stop"), KeyboardInterrupt()],
    ids=["cancelled", "keyboard-interrupt"],
)
def test_base_exceptions_outside_exception_family_are_accepted(error):
    ctx = _context(exception=error)
    assert ctx.exception is error
    assert str(ctx) == "Error in ComponentStep 'retriever' during execution"


@pytest.mark.parametrize(
    "build",
    [lambda m: ValidationError(m), lambda m: ValidationError(message=m)],
    ids=["positional", "keyword"],
)
def test_validation_error_keeps_message(build):
    message = "Error in ParallelStep 'fanout' during state validation"
    error = build(message)

    assert error.message == message
    assert error.args == (message,)
    assert str(error) == message


def test_validation_error_family():
    assert ValidationError.__bases__ == (Exception,)
    assert not issubclass(ValidationError, ValueError)
    assert not issubclass(ValidationError, pydantic.ValidationError)

    try:
        raise ValidationError("missing inputs")
    except ValueError:
        pytest.fail("ValidationError must not be caught as ValueError")
    except Exception as caught:
        assert type(caught) is ValidationError


def test_validation_error_requires_message():
    with pytest.raises(TypeError):
        ValidationError()
