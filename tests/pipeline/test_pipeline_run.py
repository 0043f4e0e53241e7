"""Tests for ``Pipeline.invoke``: end-to-end runs, run configuration, error mapping and package imports."""

import asyncio
import logging
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace
from typing import TypedDict

import pydantic
import pytest
from langgraph.errors import GraphRecursionError, NodeCancelledError
from langgraph.graph.state import CompiledStateGraph

from zorvik_inference.exceptions import BaseInvokerError, InvokerTimeoutError
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler

from helpers import WaitingStep, awaited_by_caller, cancel_once_started, step_error_text

NO_STEPS_RUN_WARNING = "Pipeline has no steps, returning initial state unchanged."


def _as_mapping(state):
    return state.model_dump() if isinstance(state, pydantic.BaseModel) else state


class RewriteStep(BasePipelineStep):
    async def execute(self, state, config):
        query = _as_mapping(state)["user_query"]
        await asyncio.sleep(0)
        return {"queries": [query, f"{query} explained"]}


class RetrieveStep(BasePipelineStep):
    async def execute(self, state, config):
        queries = _as_mapping(state)["queries"]
        await asyncio.sleep(0)
        return {"chunks": [f"chunk about {q}" for q in queries]}


class GenerateStep(BasePipelineStep):
    async def execute(self, state, config):
        state = _as_mapping(state)
        suffix = config["configurable"].get("suffix", "")
        await asyncio.sleep(0)
        return {"response": f"{len(state['chunks'])} chunks for {state['user_query']}{suffix}"}


class ConfigProbeStep(BasePipelineStep):
    """Keeps the configuration each run hands it (the runs of these tests are sequential)."""

    def __init__(self, name):
        super().__init__(name)
        self.seen = []

    async def execute(self, state, config):
        self.seen.append(config)
        return None


class QAState(TypedDict):
    question: str
    answer: str


class AnswerStep(BasePipelineStep):
    async def execute(self, state, config):
        return {"answer": state["question"][::-1]}


def _rag_pipeline(**kwargs):
    return Pipeline([RewriteStep("rewrite"), RetrieveStep("retrieve"), GenerateStep("generate")], **kwargs)


@pytest.fixture
def graph_runs(monkeypatch):
    """Records every ``ainvoke`` call made on a compiled graph (arguments, then the chunks it returned)."""
    runs = []
    original = CompiledStateGraph.ainvoke

    async def recording_ainvoke(self, *args, **kwargs):
        run = SimpleNamespace(args=args, kwargs=kwargs, chunks=None)
        runs.append(run)
        run.chunks = await original(self, *args, **kwargs)
        return run.chunks

    monkeypatch.setattr(CompiledStateGraph, "ainvoke", recording_ainvoke)
    return runs


# --- end-to-end runs --------------------------------------------------------------------------


def test_rag_state_run(graph_runs):
    pipeline = _rag_pipeline()
    initial = {"user_query": "rag"}

    result = asyncio.run(pipeline.invoke(initial, {"suffix": "!"}))

    assert result == {
        "user_query": "rag",
        "queries": ["rag", "rag explained"],
        "chunks": ["chunk about rag", "chunk about rag explained"],
        "response": "2 chunks for rag!",
    }
    (run,) = graph_runs
    assert run.args == (initial,) and run.args[0] is initial
    assert set(run.kwargs) == {"config", "stream_mode"}
    assert run.kwargs["stream_mode"] == ["values"]
    values = [payload for mode, payload in run.chunks if mode == "values"]
    assert result is values[-1]


def test_model_state_run(graph_runs):
    pipeline = _rag_pipeline(state_type=RAGStateModel)
    initial = RAGStateModel(user_query="rag")

    result = asyncio.run(pipeline.invoke(initial))

    assert graph_runs[0].args[0] is initial
    expected = {
        **RAGStateModel(user_query="rag").model_dump(),
        "queries": ["rag", "rag explained"],
        "chunks": ["chunk about rag", "chunk about rag explained"],
        "response": "2 chunks for rag",
    }
    # LangGraph leaves fields holding None out of the "values" payload of a model state.
    assert result.get("event_emitter") is None
    assert {k: v for k, v in result.items() if k != "event_emitter"} == {
        k: v for k, v in expected.items() if k != "event_emitter"
    }
    assert initial.response == ""


def test_user_typed_dict_run():
    pipeline = Pipeline([AnswerStep("answer")], QAState)

    assert asyncio.run(pipeline.invoke({"question": "abc"})) == {"question": "abc", "answer": "cba"}


@pytest.mark.parametrize(
    "config",
    [None, {}, {"langgraph_step": 1, "debug_state": True}],
    ids=["no-config", "empty-config", "reserved-keys"],
)
def test_empty_pipeline_returns_initial_state_and_warns_each_call(caplog, graph_runs, config):
    pipeline = Pipeline([])
    initial = {"user_query": "q"}

    with caplog.at_level(logging.WARNING):
        assert asyncio.run(pipeline.invoke(initial, config)) is initial
        assert asyncio.run(pipeline.invoke(initial, config)) is initial

    records = [r for r in caplog.records if r.name == "Pipeline" and r.getMessage() == NO_STEPS_RUN_WARNING]
    assert len(records) == 2
    assert graph_runs == []
    assert (pipeline._graph, pipeline._app) == (None, None)


# --- run configuration ------------------------------------------------------------------------


def test_caller_config_is_the_configurable_mapping(graph_runs):
    probe = ConfigProbeStep("probe")
    pipeline = Pipeline([probe], recursion_limit=12)
    marker = object()
    config = {"top_k": 3, "marker": marker, "LangGraph_step": "kept"}

    asyncio.run(pipeline.invoke({"user_query": "q"}, config))

    invocation = graph_runs[0].kwargs["config"]
    assert list(invocation) == ["configurable", "recursion_limit"]
    assert invocation["configurable"] is config
    assert invocation["recursion_limit"] == 12
    assert config == {"top_k": 3, "marker": marker, "LangGraph_step": "kept"}
    # LangGraph hands the node its own copy of "configurable", with the caller's entries in it.
    seen = probe.seen[0]["configurable"]
    assert seen["marker"] is marker
    assert (seen["top_k"], seen["LangGraph_step"]) == (3, "kept")


@pytest.mark.parametrize("config", [None, {}], ids=["none", "empty"])
def test_missing_config_becomes_new_empty_configurable(graph_runs, config):
    pipeline = Pipeline([ConfigProbeStep("probe")])

    asyncio.run(pipeline.invoke({"user_query": "q"}, config))

    invocation = graph_runs[0].kwargs["config"]
    assert invocation == {"configurable": {}, "recursion_limit": 30}
    assert invocation["configurable"] is not config
    assert graph_runs[0].kwargs["stream_mode"] == ["values"]


def test_debug_state_true_adds_state_logs(graph_runs):
    probe = ConfigProbeStep("probe")
    pipeline = Pipeline([RewriteStep("rewrite"), probe])

    result = asyncio.run(pipeline.invoke({"user_query": "q"}, {"debug_state": True}))

    (run,) = graph_runs
    assert run.kwargs["stream_mode"] == ["values", "debug"]
    debug_payloads = [payload for mode, payload in run.chunks if mode == "debug"]
    assert debug_payloads
    logs = result["__state_logs__"]
    assert type(logs) is list and len(logs) == len(debug_payloads)
    assert all(got is expected for got, expected in zip(logs, debug_payloads))
    assert {k: v for k, v in result.items() if k != "__state_logs__"} == {
        "user_query": "q",
        "queries": ["q", "q explained"],
    }
    assert probe.seen[0]["configurable"]["debug_state"] is True


@pytest.mark.parametrize("flag", [1, "true", False], ids=["one", "text-true", "false"])
def test_debug_state_must_be_true_itself(graph_runs, flag):
    probe = ConfigProbeStep("probe")
    pipeline = Pipeline([probe])

    result = asyncio.run(pipeline.invoke({"user_query": "q"}, {"debug_state": flag}))

    assert "__state_logs__" not in result
    assert graph_runs[0].kwargs["stream_mode"] == ["values"]
    assert probe.seen[0]["configurable"]["debug_state"] == flag


@pytest.mark.parametrize(
    ("config", "refused"),
    [
        pytest.param({"top_k": 3, "langgraph_step": 1}, "['langgraph_step']", id="one-key"),
        pytest.param(
            {"langgraph_b": 1, "top_k": 3, "langgraph_a": 2},
            "['langgraph_b', 'langgraph_a']",
            id="keys-in-mapping-order",
        ),
    ],
)
def test_reserved_config_keys_are_refused_before_building(make_step, graph_runs, config, refused):
    step = make_step("s")
    pipeline = Pipeline([step])

    with pytest.raises(ValueError) as info:
        asyncio.run(pipeline.invoke({"user_query": "q"}, config))

    assert str(info.value) == "User-defined config cannot have 'langgraph_' prefix: " + refused
    assert (pipeline._graph, pipeline._app) == (None, None)
    assert step.calls == [] and graph_runs == []


def test_build_failure_on_run_is_not_mapped(make_step):
    pipeline = Pipeline([make_step("s"), make_step("s")])

    with pytest.raises(RuntimeError) as info:
        asyncio.run(pipeline.invoke({"user_query": "q"}))

    assert str(info.value) == "Error building pipeline graph."


# --- recursion limit --------------------------------------------------------------------------


def test_recursion_limit_counts_every_step_and_is_read_at_each_run():
    pipeline = _rag_pipeline(recursion_limit=3)

    with pytest.raises(RuntimeError) as info:
        asyncio.run(pipeline.invoke({"user_query": "q"}))
    cause = info.value.__cause__
    assert isinstance(cause, GraphRecursionError)
    assert str(info.value) == f"Error executing pipeline: {cause}"

    pipeline.recursion_limit = 4
    assert asyncio.run(pipeline.invoke({"user_query": "q"}))["response"] == "2 chunks for q"

    pipeline.recursion_limit = 3
    with pytest.raises(RuntimeError, match=r"^Error executing pipeline: "):
        asyncio.run(pipeline.invoke({"user_query": "q"}))


# --- error mapping ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("error", "prefix"),
    [
        pytest.param(BaseInvokerError("boom"), "LM invocation failed: ", id="invoker-error"),
        pytest.param(BaseInvokerError(), "LM invocation failed: ", id="invoker-error-no-args"),
        pytest.param(InvokerTimeoutError("slow"), "LM invocation failed: ", id="invoker-timeout-is-invoker-first"),
        pytest.param(TimeoutError("slow"), "Pipeline execution timed out: ", id="timeout"),
        pytest.param(TimeoutError(), "Pipeline execution timed out: ", id="timeout-no-args"),
    ],
)
def test_kept_error_types_leave_as_the_same_object(make_step, error, prefix):
    original_args = error.args
    original_text = str(error)
    pipeline = Pipeline([make_step("llm", error=error)])

    with pytest.raises(type(error)) as info:
        asyncio.run(pipeline.invoke({"user_query": "q"}))

    assert info.value is error
    # The step's raise handler puts its context first, then the run puts its own prefix in front.
    step_text = step_error_text("ScriptedStep", "llm", type(error).__name__, original_text)
    after_step = (step_text + ": ", *original_args) if original_args else (step_text,)
    assert error.args == (prefix, *after_step)


def test_other_step_failure_becomes_run_error_caused_by_step_error(make_step):
    error = ValueError("bad")
    pipeline = Pipeline([make_step("parse", error=error)])

    with pytest.raises(RuntimeError) as info:
        asyncio.run(pipeline.invoke({"user_query": "q"}))

    step_text = step_error_text("ScriptedStep", "parse", "ValueError", "bad")
    assert info.value.args == (f"Error executing pipeline: {step_text}",)
    step_error = info.value.__cause__
    assert type(step_error) is RuntimeError and step_error.args == (step_text,)
    assert step_error.__cause__ is error and error.args == ("bad",)


def test_cancellation_raised_by_a_step_becomes_run_error(make_step):
    error = asyncio.CancelledError("stop")
    pipeline = Pipeline([make_step("s", error=error)])

    with pytest.raises(RuntimeError) as info:
        asyncio.run(pipeline.invoke({"user_query": "q"}))

    # LangGraph reports a node's own cancellation as NodeCancelledError, caused by the original.
    cause = info.value.__cause__
    assert isinstance(cause, NodeCancelledError)
    assert str(info.value) == f"Error executing pipeline: {cause}"
    assert cause.__cause__ is error
    assert len(error.args) == 3 and error.args[-1] == "stop"
    assert error.args[0].startswith("Error in ScriptedStep 's' during execution.")


@pytest.mark.parametrize("handler", [None, KeepStepErrorHandler()], ids=["raise-handler", "keep-handler"])
def test_cancelled_run_raises_cancellation_with_run_prefix(handler):
    pipeline = Pipeline([WaitingStep("wait", error_handler=handler)])
    left_run = []

    async def main():
        started = asyncio.Event()
        run = pipeline.invoke({"user_query": "q"}, {"started": started})
        await cancel_once_started(awaited_by_caller(run, left_run), started)

    asyncio.run(main())

    (error,) = left_run
    first = step_error_text("WaitingStep", "wait", "CancelledError", "")
    if handler is None:
        second = step_error_text("WaitingStep", "wait", "CancelledError", first)
        assert error.args == ("Pipeline execution was cancelled: ", second + ": ", first)
    else:
        assert error.args == ("Pipeline execution was cancelled: ", first)


# --- concurrency ------------------------------------------------------------------------------


def test_concurrent_runs_are_independent():
    pipeline = _rag_pipeline()

    async def main():
        return await asyncio.gather(
            *(pipeline.invoke({"user_query": f"q{i}"}, {"suffix": f"#{i}"}) for i in range(200))
        )

    results = asyncio.run(main())

    assert len(results) == 200
    for i, result in enumerate(results):
        assert result == {
            "user_query": f"q{i}",
            "queries": [f"q{i}", f"q{i} explained"],
            "chunks": [f"chunk about q{i}", f"chunk about q{i} explained"],
            "response": f"2 chunks for q{i}#{i}",
        }


# --- package imports --------------------------------------------------------------------------


def _run_fresh_interpreter(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, check=False
    )


def test_pipeline_package_exports():
    result = _run_fresh_interpreter(
        """
        import zorvik_pipeline.pipeline as package
        import zorvik_pipeline.pipeline.pipeline as module
        from zorvik_pipeline.pipeline.states import RAGState

        assert package.__all__ == ["Pipeline", "RAGState"], package.__all__
        namespace = {}
        exec("from zorvik_pipeline.pipeline import *", namespace)
        bound = sorted(name for name in namespace if name != "__builtins__")
        assert bound == ["Pipeline", "RAGState"], bound
        assert namespace["Pipeline"] is module.Pipeline is package.Pipeline
        assert namespace["RAGState"] is RAGState
        """
    )
    assert result.returncode == 0, result.stderr


def test_top_level_package_imports_without_langgraph():
    result = _run_fresh_interpreter(
        """
        import sys

        class HideLangGraph:
            def find_spec(self, name, path=None, target=None):
                if name == "langgraph" or name.startswith("langgraph."):
                    raise ImportError(f"No module named {name!r}")
                return None

        sys.meta_path.insert(0, HideLangGraph())

        import zorvik_pipeline

        try:
            import zorvik_pipeline.pipeline
        except ImportError:
            pass
        else:
            raise SystemExit("zorvik_pipeline.pipeline was imported without LangGraph")
        """
    )
    assert result.returncode == 0, result.stderr


def test_a_step_is_retried_by_the_graph_for_a_configured_error():
    """The default handler wraps the failure in a RuntimeError caused by it; the
    node's policy still recognises the configured error and the graph retries."""
    from zorvik_core.utils.retry import RetryConfig
    from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

    attempts = []

    class Flaky(BasePipelineStep):
        async def execute(self, state, config):
            attempts.append(1)
            if len(attempts) < 3:
                raise ConnectionError("unreachable")
            return {"response": "ok"}

    retry = RetryConfig(max_retries=3, base_delay=0, max_delay=0, jitter=False, retry_on_exceptions=(ConnectionError,))
    final = asyncio.run(Pipeline([Flaky("flaky", retry_config=retry)]).invoke({"user_query": "q"}))
    assert final["response"] == "ok"
    assert len(attempts) == 3


def test_run_reads_a_recursion_limit_property_put_on_the_class_after_a_run(graph_runs, monkeypatch):
    pipeline = _rag_pipeline(recursion_limit=40)
    asyncio.run(pipeline.invoke({"user_query": "rag"}))
    with monkeypatch.context() as patch:
        patch.setattr(Pipeline, "recursion_limit", property(lambda self: 41), raising=False)
        asyncio.run(pipeline.invoke({"user_query": "rag"}))
    asyncio.run(pipeline.invoke({"user_query": "rag"}))
    assert [run.kwargs["config"]["recursion_limit"] for run in graph_runs] == [40, 41, 40]
