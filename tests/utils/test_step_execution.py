"""Tests for ``execute_sequential_steps``: running a list of steps directly, one after another."""

import asyncio

import pytest

from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import FallbackStepErrorHandler
from zorvik_pipeline.utils.step_execution import execute_sequential_steps


class _Abort(BaseException):
    pass


class DirectOnlyStep(BasePipelineStep):
    """A step whose direct run differs from its ``execute``, as a conditional step's does."""

    async def execute(self, state, config):
        return {"route": "execute"}

    async def execute_direct(self, state, config):
        return {"route": "direct"}


def _run(steps, state, config=None):
    return asyncio.run(execute_sequential_steps(steps, state, {} if config is None else config))


def test_later_steps_see_earlier_updates_and_the_callers_state_is_untouched(make_step):
    seen = []

    def snapshot(update):
        def run(state, config):
            seen.append(dict(state))
            return update(state) if callable(update) else update

        return run

    first = make_step("first", update=snapshot({"a": 1}))
    second = make_step("second", update=snapshot(lambda state: {"b": state["a"] + 10}))
    chunks = ["doc"]
    state = {"a": 0, "chunks": chunks}
    config = {"configurable": {"top_k": 3}}

    result = asyncio.run(execute_sequential_steps(steps=[first, second], state=state, config=config))

    assert result == {"a": 1, "b": 11}
    assert seen == [{"a": 0, "chunks": ["doc"]}, {"a": 1, "chunks": ["doc"]}]
    assert state == {"a": 0, "chunks": ["doc"]}
    # Each step gets a working copy, not the caller's object, and the configuration as given.
    [(seen_by_first, config_of_first)] = first.calls
    assert seen_by_first is not state
    assert seen_by_first["chunks"] is chunks
    assert config_of_first is config and second.calls[0][1] is config


@pytest.mark.parametrize(
    ("updates", "expected"),
    [
        pytest.param([], None, id="no-steps"),
        pytest.param([None, None], None, id="all-none"),
        pytest.param([{}, None, {}], None, id="only-falsy-results"),
        pytest.param([None, {"a": 1}, {}], {"a": 1}, id="falsy-results-skipped"),
        pytest.param([{"k": "first", "x": 1}, {"k": "second"}], {"k": "second", "x": 1}, id="later-step-wins-a-key"),
        pytest.param([{"a": 0}], {"a": 0}, id="update-repeating-state-value-counts"),
    ],
)
def test_merged_result(make_step, updates, expected):
    steps = [make_step(f"s{i}", update=update) for i, update in enumerate(updates)]
    state = {"a": 0}

    result = _run(steps, state)

    assert result == expected
    if expected is None:
        assert result is None
    assert state == {"a": 0}


def test_later_step_sees_the_winning_value(make_step):
    seen = []
    steps = [
        make_step("one", update={"k": "first"}),
        make_step("two", update={"k": "second"}),
        make_step("three", update=lambda state, config: seen.append(state["k"])),
    ]

    assert _run(steps, {"k": "initial"}) == {"k": "second"}
    assert seen == ["second"]


def test_each_step_runs_through_its_direct_execution(make_step):
    steps = [DirectOnlyStep("choose"), make_step("after", update=lambda state, config: {"seen": state["route"]})]

    assert _run(steps, {}) == {"route": "direct", "seen": "direct"}


def test_steps_are_iterated_once(make_step):
    steps = iter([make_step("a", update={"a": 1}), make_step("b", update={"b": 2})])

    assert _run(steps, {}) == {"a": 1, "b": 2}


@pytest.mark.parametrize(
    ("error", "raised", "check"),
    [
        # The default handler raises a RuntimeError naming the step, caused by the original error.
        pytest.param(
            ValueError("index offline"),
            RuntimeError,
            lambda raised, error: raised.__cause__ is error and "'middle'" in str(raised),
            id="exception-through-default-handler",
        ),
        # Guarded execution lets this through untouched.
        pytest.param(_Abort("stop"), _Abort, lambda raised, error: raised is error, id="non-exception"),
    ],
)
def test_first_failure_stops_the_run(make_step, error, raised, check):
    first = make_step("first", update={"a": 1})
    middle = make_step("middle", error=error)
    last = make_step("last", update={"b": 2})

    with pytest.raises(raised) as excinfo:
        _run([first, middle, last], {})

    assert check(excinfo.value, error)
    assert len(first.calls) == 1 and len(middle.calls) == 1
    assert last.calls == []


def test_update_returned_by_a_handler_counts(make_step):
    handler = FallbackStepErrorHandler(lambda error, state, config, context: {"response": "fallback"})
    steps = [
        make_step("answer", error=ValueError("model down"), error_handler=handler),
        make_step("format", update=lambda state, config: {"final": state["response"].upper()}),
    ]

    assert _run(steps, {"response": ""}) == {"response": "fallback", "final": "FALLBACK"}
