"""Tests for ``StateOperatorStep``: a callable over selected state keys whose result goes back into the state."""

import asyncio
import threading

import pytest

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.steps.step_error_handler import FallbackStepErrorHandler, KeepStepErrorHandler
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

from helpers import INPUT_STEP_FIELDS, run_step


class Capture:
    """Operation that records the input mapping it is given and returns ``result``."""

    def __init__(self, result="done"):
        self.result = result
        self.inputs = []

    def __call__(self, inputs):
        self.inputs.append(inputs)
        return self.result


class Explode:
    def __call__(self, inputs):
        raise ValueError("empty query")


def _context_text(step_name, operation_type, input_keys, error):
    return (
        f"Error in StateOperatorStep '{step_name}' during execution. Operation type: {operation_type}. "
        f"Input keys: {input_keys}. Error type: {type(error).__name__}. Original error: {error}"
    )


# --- construction -----------------------------------------------------------------------------


def test_class_layout_and_package_export():
    import zorvik_pipeline.steps as steps

    assert StateOperatorStep.__bases__ == (BasePipelineStep, HasInputsMixin)
    assert steps.StateOperatorStep is StateOperatorStep


def test_positional_arguments_and_fields():
    operation, handler = Capture(), KeepStepErrorHandler()
    outputs, runtime_map, fixed = ["context"], {"t": "temp"}, {"k": 1}

    step = StateOperatorStep(
        "build", ["chunks", "user_query"], outputs, operation, runtime_map, fixed, RetryConfig(max_retries=2), handler
    )

    assert list(vars(step)) == [*INPUT_STEP_FIELDS, "output_state", "operation"]
    assert step.name == "build" and step.error_handler is handler and step.retry_policy.max_attempts == 3
    assert step.input_state_map == {"chunks": "chunks", "user_query": "user_query"}
    assert step.runtime_config_map is runtime_map and step.fixed_args is fixed
    assert step.output_state is outputs and step.operation is operation


@pytest.mark.parametrize(
    ("input_states", "fixed_args", "state", "expected"),
    [
        pytest.param(["a", "b", "a"], None, {"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 2}, id="repeated-key-once"),
        pytest.param(("a", "b"), None, {"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 2}, id="tuple-of-keys"),
        pytest.param([], {"x": 1}, {"a": 1}, {"x": 1}, id="only-fixed"),
        pytest.param(["a", "b"], {"a": "fixed"}, {"a": 1, "b": 2}, {"a": "fixed", "b": 2}, id="fixed-beats-state"),
    ],
)
def test_operation_receives_selected_keys_and_fixed_values(input_states, fixed_args, state, expected):
    operation = Capture()
    step = StateOperatorStep("op", input_states, "out", operation, fixed_args=fixed_args)

    assert run_step(step, state) == {"out": "done"}

    assert operation.inputs == [expected]
    assert list(operation.inputs[0]) == list(expected)


def test_runtime_values_sit_between_state_and_fixed_values():
    operation = Capture()
    chunks = ["c1"]
    step = StateOperatorStep(
        "op",
        ["chunks", "temperature", "model"],
        "out",
        operation,
        runtime_config_map={"temperature": "temp", "model": "model_name"},
        fixed_args={"model": "fixed-model"},
    )
    state = {"chunks": chunks, "temperature": 1.0, "model": "from-state"}

    run_step(step, state, {"configurable": {"temp": 0.2, "model_name": "from-config"}})

    (inputs,) = operation.inputs
    assert inputs == {"chunks": chunks, "temperature": 0.2, "model": "fixed-model"}
    assert inputs["chunks"] is chunks
    assert inputs is not state and state["temperature"] == 1.0


@pytest.mark.parametrize(
    ("input_states", "runtime_config_map", "config", "message"),
    [
        pytest.param(["a", "zz"], None, {"configurable": {}}, "Missing required keys in state: ['zz']", id="state"),
        pytest.param(
            ["a"], {"t": "temp"}, {"configurable": {}}, "Missing required keys in config: ['temp']", id="config"
        ),
        pytest.param(["a"], {"t": "temp"}, {}, "configurable", id="no-configurable-with-runtime-map"),
    ],
)
def test_missing_inputs_fail_before_the_operation(input_states, runtime_config_map, config, message):
    operation = Capture()
    step = StateOperatorStep("op", input_states, "out", operation, runtime_config_map=runtime_config_map)

    with pytest.raises(KeyError) as info:
        run_step(step, {"a": 1}, config)

    assert info.value.args == (message,)
    assert operation.inputs == []


def test_configuration_without_configurable_is_fine_without_runtime_map():
    step = StateOperatorStep("op", ["a"], "out", Capture())

    assert asyncio.run(step.execute({"a": 1}, {})) == {"out": "done"}
    assert asyncio.run(step.execute_direct({"a": 1}, {})) == {"out": "done"}


# --- result into state update -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("output_state", "result", "expected"),
    [
        pytest.param("response", "answer", {"response": "answer"}, id="text-key"),
        pytest.param("chunks", ["c1", "c2"], {"chunks": ["c1", "c2"]}, id="text-key-list-result"),
        pytest.param(["bundle"], {"x": 1}, {"bundle": {"x": 1}}, id="one-key-mapping-result"),
        pytest.param(["a", "b"], [1, 2, 3], {"a": 1, "b": 2}, id="extra-items-dropped"),
        pytest.param(["a", "b"], (1,), {"a": 1}, id="extra-keys-dropped"),
        pytest.param(["a", "b"], {"x": 1, "y": 2}, {"a": "x", "b": "y"}, id="mapping-paired-by-keys"),
        pytest.param(["a", "b"], "xy", {"a": "x", "b": "y"}, id="text-paired-by-characters"),
        pytest.param(["a", "a"], [1, 2], {"a": 2}, id="repeated-key-later-wins"),
        pytest.param([], [1, 2], {}, id="empty-key-list"),
        pytest.param(("a", "b"), "whole", {("a", "b"): "whole"}, id="tuple-is-one-key"),
        pytest.param(None, "result", {None: "result"}, id="none-is-one-key"),
        pytest.param("response", None, {"response": None}, id="none-result"),
    ],
)
def test_result_becomes_state_update(output_state, result, expected):
    step = StateOperatorStep("op", [], output_state, Capture(result))

    update = run_step(step, {})

    assert update == expected and type(update) is dict


@pytest.mark.parametrize(
    ("output_state", "stored"),
    [("response", ["response"]), (None, [None]), (("a", "b"), [("a", "b")])],
    ids=["text", "none", "tuple"],
)
def test_output_state_is_always_a_list(output_state, stored):
    assert StateOperatorStep("op", [], output_state, Capture()).output_state == stored


@pytest.mark.parametrize("output_state", [[], ["a", "b"]], ids=["empty-key-list", "two-keys"])
def test_result_that_cannot_be_iterated_fails(output_state):
    step = StateOperatorStep("op", [], output_state, Capture(5))

    with pytest.raises(TypeError):
        run_step(step, {})


def test_later_change_to_the_output_list_changes_later_runs():
    keys = ["a"]
    step = StateOperatorStep("op", [], keys, Capture([1, 2]))
    assert run_step(step, {}) == {"a": [1, 2]}

    keys.append("b")
    assert run_step(step, {}) == {"a": 1, "b": 2}


def test_model_state_is_dumped_before_use():
    operation = Capture()
    step = StateOperatorStep("op", ["user_query", "chunks"], "context", operation)

    assert run_step(step, RAGStateModel(user_query="q", chunks=["c"])) == {"context": "done"}
    assert operation.inputs == [{"user_query": "q", "chunks": ["c"]}]


# --- where the operation runs -----------------------------------------------------------------


def test_plain_operation_runs_on_a_worker_thread_while_the_loop_runs():
    released = threading.Event()

    async def main():
        loop = asyncio.get_running_loop()
        started = asyncio.Event()

        def blocking(inputs):
            loop.call_soon_threadsafe(started.set)
            # Only a task on the loop sets ``released``: if this call blocked the loop, the wait would give False.
            return threading.get_ident(), released.wait(timeout=10), inputs

        async def release():
            await started.wait()
            released.set()

        step = StateOperatorStep("block", ["user_query"], "out", blocking)
        releaser = asyncio.create_task(release())
        update = await step.execute({"user_query": "q"}, {"configurable": {}})
        await releaser
        return threading.get_ident(), update

    loop_thread, update = asyncio.run(main())

    ran_on, was_released, inputs = update["out"]
    assert ran_on != loop_thread
    assert was_released is True
    assert inputs == {"user_query": "q"}


def test_coroutine_operation_is_awaited_on_the_loop_thread():
    async def operation(inputs):
        await asyncio.sleep(0)
        return threading.get_ident(), inputs["user_query"].upper()

    async def main():
        step = StateOperatorStep("upper", ["user_query"], "out", operation)
        return threading.get_ident(), await step.execute({"user_query": "q"}, {"configurable": {}})

    loop_thread, update = asyncio.run(main())

    assert update == {"out": (loop_thread, "Q")}


def test_plain_function_returning_a_coroutine_stores_what_it_gives_awaited_on_the_loop():
    async def later(called_on):
        return called_on, threading.get_ident()

    step = StateOperatorStep("op", [], "out", lambda inputs: later(threading.get_ident()))

    async def main():
        return threading.get_ident(), await step.execute({}, {"configurable": {}})

    loop_thread, update = asyncio.run(main())

    called_on, awaited_on = update["out"]
    assert called_on != loop_thread and awaited_on == loop_thread


# --- failure ----------------------------------------------------------------------------------


def _fails(inputs):
    raise ValueError("empty query")


@pytest.mark.parametrize(
    ("operation", "input_states", "maps", "state", "raised", "operation_type", "input_keys"),
    [
        pytest.param(
            _fails,
            ["query"],
            {"fixed_args": {"top_k": 3}},
            {"query": "q"},
            ValueError("empty query"),
            "function",
            "['query', 'top_k']",
            id="plain-function",
        ),
        pytest.param(
            lambda inputs: 1 / 0,
            ["query"],
            {},
            {"query": "q"},
            ZeroDivisionError("division by zero"),
            "function",
            "['query']",
            id="lambda",
        ),
        pytest.param(
            Explode(),
            ["query", "top_k"],
            {"fixed_args": {"top_k": 3}},
            {"query": "q", "top_k": 1},
            ValueError("empty query"),
            "Explode",
            "['query', 'top_k']",
            id="callable-instance",
        ),
        pytest.param(
            _fails,
            ["query"],
            {"runtime_config_map": {"t": "temp"}},
            {"query": "q"},
            ValueError("empty query"),
            "function",
            "<undetermined>",
            id="runtime-map-undetermined",
        ),
        pytest.param(
            _fails,
            ["query", "chunks"],
            {},
            {"query": "q"},
            KeyError("Missing required keys in state: ['chunks']"),
            "function",
            "<undetermined>",
            id="missing-state-key",
        ),
        pytest.param(
            42,
            ["query"],
            {},
            {"query": "q"},
            TypeError("'int' object is not callable"),
            "int",
            "['query']",
            id="not-callable",
        ),
    ],
)
def test_failure_text_through_default_handler(operation, input_states, maps, state, raised, operation_type, input_keys):
    step = StateOperatorStep("clean", input_states, "out", _fails, **maps)
    step.operation = operation  # the constructor refuses what cannot be called; a later change is read at the run

    with pytest.raises(RuntimeError) as info:
        asyncio.run(step.execute_direct(state, {"configurable": {"temp": 0.5}}))

    assert info.value.args == (_context_text("clean", operation_type, input_keys, raised),)
    cause = info.value.__cause__
    assert type(cause) is type(raised) and cause.args == raised.args


def test_model_state_failure_context():
    seen = []

    def fallback(error, state, config, context):
        seen.append((state, context))
        return {"context": ""}

    state = RAGStateModel(user_query="q")
    step = StateOperatorStep(
        "clean", ["user_query"], "context", _fails, error_handler=FallbackStepErrorHandler(fallback)
    )

    assert asyncio.run(step.execute_direct(state, {"configurable": {}})) == {"context": ""}

    ((got_state, context),) = seen
    assert got_state is state and context.state is state
    assert str(context) == _context_text("clean", "function", "<undetermined>", ValueError("empty query"))


# --- in a pipeline ----------------------------------------------------------------------------


def test_runs_in_a_pipeline():
    async def join(inputs):
        return inputs["separator"].join(inputs["chunks"])

    pipeline = Pipeline(
        [
            StateOperatorStep(
                "split", ["user_query"], ["queries", "context"], lambda i: (i["user_query"].split(), "-")
            ),
            StateOperatorStep("gather", ["queries"], "chunks", lambda i: [q.upper() for q in i["queries"]]),
            StateOperatorStep("join", ["chunks"], "response", join, runtime_config_map={"separator": "sep"}),
        ]
    )

    result = asyncio.run(pipeline.invoke({"user_query": "what is rag"}, {"sep": "+"}))

    assert result == {
        "user_query": "what is rag",
        "queries": ["what", "is", "rag"],
        "context": "-",
        "chunks": ["WHAT", "IS", "RAG"],
        "response": "WHAT+IS+RAG",
    }


def test_failure_in_a_pipeline_names_the_step():
    pipeline = Pipeline([StateOperatorStep("clean", ["user_query"], "response", _fails)])

    with pytest.raises(RuntimeError) as info:
        asyncio.run(pipeline.invoke({"user_query": "q"}))

    step_error = info.value.__cause__
    assert str(step_error) == _context_text("clean", "function", "['user_query']", ValueError("empty query"))
    assert str(info.value) == f"Error executing pipeline: {step_error}"
