"""Tests for ``NoOpStep``: a node that leaves the state as it found it."""

import asyncio
import logging

import pytest

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.no_op_step import NoOpStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler, RaiseStepErrorHandler

from helpers import STEP_FIELDS


class SetStep(BasePipelineStep):
    """Writes ``values`` into the state; records the state it was given."""

    def __init__(self, name, **values):
        super().__init__(name)
        self.values = values
        self.seen = []

    async def execute(self, state, config):
        self.seen.append(dict(state))
        return self.values


def test_class_layout_and_package_export():
    import zorvik_pipeline.steps as steps

    assert NoOpStep.__bases__ == (BasePipelineStep,)
    assert steps.NoOpStep is NoOpStep
    assert NoOpStep("skip").get_mermaid_diagram() == ""


def test_constructor_is_the_base_one(caplog):
    handler = KeepStepErrorHandler()

    with caplog.at_level(logging.WARNING):
        step = NoOpStep("skip", RetryConfig(max_retries=2, timeout=1.0), handler)

    assert list(vars(step)) == STEP_FIELDS
    assert step.name == "skip" and step.error_handler is handler
    assert step.retry_policy.max_attempts == 3
    assert [r.getMessage() for r in caplog.records if r.name == "zorvik"] == [
        "Timeout is not supported. This configuration will be ignored.",
        "Retries are not applied when the error handler does not raise.",
    ]

    default = NoOpStep("skip")
    assert type(default.error_handler) is RaiseStepErrorHandler and default.retry_policy is None


@pytest.mark.parametrize(
    ("state", "config"),
    [
        ({"user_query": "q", "chunks": ["c"]}, {"configurable": {}}),
        ({}, {}),
        (RAGStateModel(user_query="q"), None),
    ],
    ids=["mapping", "empty-without-configurable", "model-object"],
)
def test_execute_returns_nothing_and_touches_nothing(state, config):
    step = NoOpStep("skip")
    before = state.model_dump() if isinstance(state, RAGStateModel) else dict(state)

    assert asyncio.run(step.execute(state, config)) is None
    assert asyncio.run(step.execute_direct(state, config)) is None

    assert (state.model_dump() if isinstance(state, RAGStateModel) else state) == before


def test_only_step_of_a_pipeline_returns_the_initial_state():
    initial = {"user_query": "q", "chunks": ["c1", "c2"], "context": "ctx"}

    assert asyncio.run(Pipeline([NoOpStep("skip")]).invoke(initial)) == initial


def test_state_passes_unchanged_between_steps():
    before, after = SetStep("before", context="ctx", response="draft"), SetStep("after", response="final")
    pipeline = Pipeline([before, NoOpStep("skip"), after])

    result = asyncio.run(pipeline.invoke({"user_query": "q"}))

    assert after.seen == [{"user_query": "q", "context": "ctx", "response": "draft"}]
    assert result == {"user_query": "q", "context": "ctx", "response": "final"}
