"""Steps and utilities read their module-level names at each use, as Python code does.

So rebinding a module attribute (a test's monkeypatch, an application's shim)
takes effect, and user-supplied objects get Python's own semantics.
"""

import asyncio
from collections import UserDict

import pytest

import zorvik_pipeline.steps.state_operator_step as state_operator_module
import zorvik_pipeline.utils.mermaid as mermaid_module
from zorvik_core.schema import Component
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps.component_step import ComponentStep
from zorvik_pipeline.steps.log_step import LogStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

from helpers import DrawingStep


class Echo(Component):
    async def _run(self, **kwargs):
        return kwargs


def test_mermaid_header_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(mermaid_module, "MERMAID_HEADER", "flowchart LR;")
    assert mermaid_module.extract_step_diagrams([DrawingStep("d", "flowchart LR;\nA --> B")]) == ["A --> B"]


def test_state_operator_uses_the_module_execute_callable(monkeypatch):
    calls = []

    async def recording(func, inputs):
        calls.append(inputs)
        return "patched"

    monkeypatch.setattr(state_operator_module, "execute_callable", recording)
    step = StateOperatorStep("s", ["q"], "out", lambda inputs: "real")
    assert asyncio.run(step.execute({"q": 1}, {"configurable": {}})) == {"out": "patched"}
    assert calls == [{"q": 1}]


def test_component_inputs_may_be_any_mapping():
    class MappingInputs(ComponentStep):
        def _prepare_inputs(self, state, config):
            return UserDict({"a": 1})

    step = MappingInputs("c", Echo(), None, "out")
    assert asyncio.run(step.execute({}, {"configurable": {}})) == {"out": {"a": 1}}


def test_input_maps_may_yield_pairs_as_lists():
    class PairMap(UserDict):
        def items(self):
            return [[key, value] for key, value in self.data.items()]

    mixin = HasInputsMixin(PairMap({"x": "a"}))
    assert mixin._get_state_inputs({"a": 1}) == {"x": 1}


def test_non_mapping_configurable_is_a_type_error():
    step = LogStep("log", "hello", is_template=False)
    with pytest.raises(TypeError, match="not a mapping"):
        asyncio.run(step.execute({"user_query": "q"}, {"configurable": None}))


def test_error_raised_by_a_handler_carries_the_failure_as_context():
    class Translating(BaseStepErrorHandler):
        def _handle(self, error, state, config, context):
            raise KeyError("translated")

    class Failing(BasePipelineStep):
        async def execute(self, state, config):
            raise ValueError("original")

    step = Failing("f", error_handler=Translating())
    with pytest.raises(KeyError) as caught:
        asyncio.run(step._execute_with_error_handling({}, {"configurable": {}}))
    assert isinstance(caught.value.__context__, ValueError)
    assert caught.value.__context__.args == ("original",)


class _Stream:
    def __init__(self, chunks):
        self.chunks = chunks

    async def ainvoke(self, state, config=None, stream_mode=None):
        return self.chunks


@pytest.mark.parametrize(
    "chunks, text",
    [
        ([("values", {"a": 1}, "extra")], "too many values to unpack (expected 2)"),
        ([], "list index out of range"),
    ],
)
def test_malformed_graph_results_become_pipeline_errors(chunks, text):
    class Noop(BasePipelineStep):
        async def execute(self, state, config):
            return None

    pipeline = Pipeline([Noop("n")])
    pipeline._app = _Stream(chunks)
    with pytest.raises(RuntimeError, match=r"^Error executing pipeline: ") as caught:
        asyncio.run(pipeline.invoke({"user_query": "q"}))
    assert str(caught.value) == "Error executing pipeline: " + text
    assert caught.value.__cause__ is not None


def test_conditional_step_uses_the_module_execute_callable_and_default_branch(monkeypatch):
    import zorvik_pipeline.steps.conditional_step as conditional_module

    async def recording(func, inputs):
        return "patched"

    monkeypatch.setattr(conditional_module, "execute_callable", recording)
    monkeypatch.setattr(conditional_module, "DEFAULT_BRANCH", "fallback")
    step = conditional_module.ConditionalStep("k", {"patched": [], "fallback": []}, lambda inputs: "real")
    assert asyncio.run(step.select_path({}, {"configurable": {}})) == "patched"
    step.condition_aggregator = lambda results: 1 / 0
    assert asyncio.run(step.select_path({}, {"configurable": {}})) == "fallback"
