"""Tests for ``MapReduceStep``: a function or component mapped over list inputs concurrently, then
reduced into one state value."""

import asyncio
import threading
import warnings

import pytest

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps import map_reduce
from zorvik_pipeline.steps.map_reduce_step import MapReduceStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

from helpers import INPUT_STEP_FIELDS, CancellationProbe, cancel_once_started, run_step, tasks_left

CONFIG = {"configurable": {}}


class Capture:
    """Plain map function: records each item (and the thread it ran on) and returns ``fn(item)``."""

    def __init__(self, fn=lambda item: item):
        self.fn = fn
        self.items = []
        self.threads = []

    def __call__(self, item):
        self.items.append(item)
        self.threads.append(threading.get_ident())
        return self.fn(item)


class Scorer(Component):
    """Scores a passage by how many query words it holds."""

    def __init__(self):
        self.calls = []

    async def _run(self, passage, query):
        self.calls.append({"passage": passage, "query": query})
        return len(set(passage.split()) & set(query.split()))


# --- construction -----------------------------------------------------------------------------


def test_class_layout_and_package_export():
    import zorvik_pipeline.steps as steps

    assert MapReduceStep.__bases__ == (BasePipelineStep, HasInputsMixin)
    assert steps.MapReduceStep is MapReduceStep and "MapReduceStep" in steps.__all__


def test_positional_arguments_and_fields():
    input_map, runtime_map, fixed = {"x": "chunks"}, {"t": "temp"}, {"k": 1}
    map_func, reduce_func = len, sum

    retry = RetryConfig(max_retries=1)

    step = MapReduceStep("mr", input_map, "response", map_func, reduce_func, runtime_map, fixed, retry)

    assert list(vars(step)) == [*INPUT_STEP_FIELDS, "map_func", "reduce_func", "output_state"]
    assert step.input_state_map is input_map and step.runtime_config_map is runtime_map and step.fixed_args is fixed
    assert step.map_func is map_func and step.reduce_func is reduce_func and step.output_state == "response"
    assert step.retry_policy.max_attempts == 2
    assert type(step.error_handler).__name__ == "RaiseStepErrorHandler"


def test_default_reduce_returns_the_results_unchanged():
    step = MapReduceStep("mr", {"x": "chunks"}, "out", lambda item: item["x"])
    results = [1, 2]

    assert step.reduce_func(results) is results
    assert run_step(step, {"chunks": ["a", "b"]}) == {"out": ["a", "b"]}


# --- mapping -------------------------------------------------------------------------------------


def test_plain_function_runs_on_worker_threads_per_item():
    capture = Capture(lambda item: item["passage"].upper())
    step = MapReduceStep("mr", {"passage": "chunks", "query": "user_query"}, "response", capture, " | ".join)

    update = run_step(step, {"chunks": ["a", "b", "c"], "user_query": "q"})

    assert update == {"response": "A | B | C"}
    assert capture.items == [{"passage": p, "query": "q"} for p in ("a", "b", "c")]
    assert threading.get_ident() not in capture.threads


def test_coroutine_function_results_keep_item_order():
    async def reversed_delay(item):
        await asyncio.sleep(0.01 * (3 - item["n"]))
        return item["n"] * 10

    step = MapReduceStep("mr", {"n": "chunks"}, "response", reversed_delay)

    assert run_step(step, {"chunks": [0, 1, 2]}) == {"response": [0, 10, 20]}


def test_items_run_concurrently():
    running, peak = [0], [0]

    async def track(item):
        running[0] += 1
        peak[0] = max(peak[0], running[0])
        await asyncio.sleep(0.01)
        running[0] -= 1

    run_step(MapReduceStep("mr", {"n": "chunks"}, "response", track), {"chunks": list(range(20))})

    assert peak[0] == 20


def test_component_gets_exactly_the_item_as_keyword_inputs():
    scorer = Scorer()
    emitter = EventEmitter()
    step = MapReduceStep("score", {"passage": "chunks", "query": "user_query"}, "context", scorer, max)

    update = run_step(
        step, {"chunks": ["red fox", "red big fox", "cat"], "user_query": "big red fox", "event_emitter": emitter}
    )

    assert update == {"context": 3}
    assert scorer.calls == [
        {"passage": "red fox", "query": "big red fox"},
        {"passage": "red big fox", "query": "big red fox"},
        {"passage": "cat", "query": "big red fox"},
    ]


def test_component_with_no_inputs_runs_once_without_keywords():
    class Constant(Component):
        async def _run(self):
            return "c"

    assert run_step(MapReduceStep("mr", {}, "out", Constant()), {"user_query": "q"}) == {"out": ["c"]}


@pytest.mark.parametrize("own_apply_map", [True, False], ids=["items-run-directly", "through-apply-map"])
def test_component_refuses_an_item_that_is_not_a_mapping(own_apply_map):
    class ListItems(MapReduceStep):
        def _prepare_mapped_inputs_for_each_item(self, state, config):
            return [{"passage": "p", "query": "q"}, [("passage", "p")]]

    if not own_apply_map:

        async def _apply_map(self, input_item):
            return await MapReduceStep._apply_map(self, input_item)

        ListItems._apply_map = _apply_map
    step = ListItems("score", {}, "out", Scorer())

    with pytest.raises(TypeError, match=r"^Scorer\.run\(\) argument after \*\* must be a mapping, not list$"):
        run_step(step, {})


@pytest.mark.parametrize(
    ("reduce_func", "expected"),
    [
        pytest.param("async", 6, id="coroutine-function"),
        pytest.param("returns-coroutine", 6, id="plain-returning-coroutine"),
    ],
)
def test_coroutine_reduce_result_is_awaited(reduce_func, expected):
    async def total(results):
        await asyncio.sleep(0)
        return sum(results)

    func = total if reduce_func == "async" else (lambda results: total(results))
    step = MapReduceStep("mr", {"n": "chunks"}, "out", lambda item: item["n"], func)

    assert run_step(step, {"chunks": [1, 2, 3]}) == {"out": expected}


def test_reduce_returning_a_future_stores_the_future():
    async def main():
        future = asyncio.get_running_loop().create_future()
        step = MapReduceStep("mr", {"n": "chunks"}, "out", lambda item: item["n"], lambda results: future)
        update = await step.execute({"chunks": [1]}, CONFIG)
        return update["out"] is future

    assert asyncio.run(main())


def test_reduce_runs_on_the_loop_thread():
    seen = []
    step = MapReduceStep(
        "mr", {"n": "chunks"}, "out", lambda item: 1, lambda results: seen.append(threading.get_ident())
    )

    run_step(step, {"chunks": [1, 2]})

    assert seen == [threading.get_ident()]


# --- items -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("state", "fixed_args", "expected_items"),
    [
        pytest.param(
            {"a": [1, 2], "b": "text"}, None, [{"a": 1, "b": "text"}, {"a": 2, "b": "text"}], id="text-kept-whole"
        ),
        pytest.param(
            {"a": (1, 2), "b": {"k": 1}},
            None,
            [{"a": 1, "b": {"k": 1}}, {"a": 2, "b": {"k": 1}}],
            id="tuple-split-mapping-whole",
        ),
        pytest.param(
            {"a": [[1, 2], [3]], "b": {1, 2}},
            None,
            [{"a": [1, 2], "b": {1, 2}}, {"a": [3], "b": {1, 2}}],
            id="one-level-deep-set-whole",
        ),
        pytest.param({"a": "x", "b": range(3)}, None, [{"a": "x", "b": range(3)}], id="no-list-one-item"),
        pytest.param(
            {"a": "x", "b": "y"},
            {"b": ["f1", "f2"]},
            [{"a": "x", "b": "f1"}, {"a": "x", "b": "f2"}],
            id="fixed-list-split",
        ),
    ],
)
def test_items_split_lists_and_tuples_only(state, fixed_args, expected_items):
    capture = Capture()
    step = MapReduceStep("mr", {"a": "a", "b": "b"}, "out", capture, fixed_args=fixed_args)

    run_step(step, state)

    assert capture.items == expected_items


@pytest.mark.parametrize(
    "input_state_map",
    [
        pytest.param({"doc": "chunks", "query": "queries"}, id="two-mapped"),
        pytest.param({"query": "queries", "doc": "chunks"}, id="two-mapped-other-order"),
        pytest.param({"query": "user_query", "doc": "chunks"}, id="repeated-first"),
        pytest.param({"doc": "chunks", "query": "user_query"}, id="mapped-first"),
    ],
)
def test_an_item_holds_the_inputs_in_the_order_written(input_state_map):
    pipeline = Pipeline([map_reduce(input_state_map, "context", lambda item: list(item), name="mr")])

    final = asyncio.run(pipeline.invoke({"user_query": "q", "queries": ["q1", "q2"], "chunks": ["c1", "c2"]}))

    assert final["context"] == [list(input_state_map)] * 2


def test_repeated_values_are_the_same_object_in_every_item():
    shared = {"k": []}
    step = MapReduceStep("mr", {"a": "a", "b": "b"}, "out", lambda item: item)

    update = run_step(step, {"a": [1, 2], "b": shared})

    assert all(item["b"] is shared for item in update["out"])


def test_runtime_value_wins_over_state_value_before_splitting():
    step = MapReduceStep("mr", {"a": "a"}, "out", lambda item: item["a"], runtime_config_map={"a": "values"})

    update = run_step(step, {"a": [1, 2, 3]}, {"configurable": {"values": ["x", "y"]}})

    assert update == {"out": ["x", "y"]}


def test_without_list_inputs_the_prepared_mapping_itself_is_the_one_item():
    capture = Capture()

    update = run_step(MapReduceStep("mr", {"q": "user_query"}, "out", capture), {"user_query": "q"})

    assert capture.items == [{"q": "q"}] and update == {"out": [{"q": "q"}]}
    assert MapReduceStep("mr", {}, "out", capture)._prepare_mapped_inputs_for_each_item({}, CONFIG) == [{}]


def test_empty_list_inputs_never_map_and_reduce_an_empty_list():
    capture = Capture()
    seen = []
    step = MapReduceStep("mr", {"a": "a", "b": "b"}, "out", capture, lambda results: seen.append(results) or "done")

    assert run_step(step, {"a": [], "b": ()}) == {"out": "done"}

    assert capture.items == [] and seen == [[]]


@pytest.mark.parametrize(
    ("state", "lengths"),
    [
        ({"chunks": [1, 2], "queries": [1, 2, 3]}, "[2, 3]"),
        ({"chunks": [1, 2], "queries": [1, 2, 3], "history": (1, 2)}, "[2, 3, 2]"),
    ],
    ids=["two", "three-with-repeat"],
)
def test_lists_of_unequal_length_fail_before_any_item(state, lengths):
    capture = Capture()
    step = MapReduceStep("mr", {k: k for k in state}, "out", capture)
    message = f"All iterable inputs must have the same length. Found lengths: {lengths}"

    with pytest.raises(ValueError) as info:
        run_step(step, state)
    assert info.value.args == (message,)
    assert capture.items == []

    with pytest.raises(RuntimeError) as info:
        asyncio.run(Pipeline([step]).invoke({"user_query": "q"} | state))
    assert str(info.value).endswith(f". Original error: {message}")


def test_model_state_is_dumped_before_the_inputs_are_read():
    step = MapReduceStep("mr", {"c": "chunks"}, "out", lambda item: item["c"] * 2)

    assert run_step(step, RAGStateModel(user_query="q", chunks=["a", "b"])) == {"out": ["aa", "bb"]}


def test_missing_state_key_is_a_plain_key_error():
    capture = Capture()

    with pytest.raises(KeyError) as info:
        run_step(MapReduceStep("mr", {"c": "chunks"}, "out", capture), {"user_query": "q"})

    assert info.value.args == ("chunks",) and capture.items == []


# --- failures ------------------------------------------------------------------------------------


def test_failing_item_fails_the_step_once_the_others_are_cancelled():
    finished = []
    cancelled = []
    reduced = []

    async def work(item):
        if item["n"] == 1:
            raise ValueError("item 1 failed")
        try:
            await asyncio.sleep(0.02)
        except asyncio.CancelledError:
            cancelled.append(item["n"])
            raise
        finished.append(item["n"])

    async def main():
        step = MapReduceStep("mr", {"n": "chunks"}, "out", work, lambda results: reduced.append(results))
        with pytest.raises(RuntimeError) as info:
            await step.execute_direct({"chunks": [0, 1, 2]}, CONFIG)
        assert finished == [] and cancelled == [0, 2]
        await asyncio.sleep(0.05)
        return info.value

    error = asyncio.run(main())

    assert str(error) == (
        "Error in MapReduceStep 'mr' during execution. Map function: function. Reduce function: function. "
        "Error type: ValueError. Original error: item 1 failed"
    )
    assert type(error.__cause__) is ValueError
    assert finished == [] and reduced == []


def test_first_failure_in_time_is_reported():
    async def work(item):
        await asyncio.sleep(0.02 if item["n"] == 0 else 0)
        raise ValueError(f"item {item['n']}")

    step = MapReduceStep("mr", {"n": "chunks"}, "out", work)

    with pytest.raises(ValueError, match="item 1"):
        run_step(step, {"chunks": [0, 1]})


def test_an_item_that_cannot_run_fails_the_step_and_no_other_item_runs():
    started = []

    async def work(item):
        started.append(item["n"])
        return item["n"]

    class OneNotAwaitable(MapReduceStep):
        def _apply_map(self, input_item):
            return "not awaitable" if input_item["n"] == 1 else work(input_item)

    async def main():
        step = OneNotAwaitable("mr", {"n": "chunks"}, "out", work)
        with pytest.raises(RuntimeError) as info:
            await step.execute_direct({"chunks": [0, 1, 2]}, CONFIG)
        assert [t for t in asyncio.all_tasks() if not t.done()] == [asyncio.current_task()]
        await asyncio.sleep(0)
        return info.value

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # an item's run left unawaited
        error = asyncio.run(main())

    assert type(error.__cause__) is TypeError and "awaitable is required" in str(error)
    assert started == []


def test_error_context_names_the_map_and_reduce_types():
    state = RAGStateModel(user_query="q")
    step = MapReduceStep("mr", {}, "out", Scorer())

    context = step._get_error_context(TypeError("bad"), state)

    assert context.state is state
    assert str(context) == (
        "Error in MapReduceStep 'mr' during execution. Map function: Scorer. Reduce function: function. "
        "Error type: TypeError. Original error: bad"
    )


@pytest.mark.parametrize("entry", ["step", "pipeline"])
def test_cancelling_a_run_cancels_every_item_and_leaves_no_task(entry):
    probe = CancellationProbe()

    async def wait(item):
        await probe.wait(item["n"])

    step = MapReduceStep("mr", {"n": "chunks"}, "out", wait)

    async def main():
        state = {"user_query": "q", "chunks": [0, 1, 2]}
        run = step.execute_direct(state, CONFIG) if entry == "step" else Pipeline([step]).invoke(state)
        await cancel_once_started(run, lambda: len(probe.started) >= 3)
        return await tasks_left()

    assert asyncio.run(main()) == []
    assert sorted(probe.cancelled) == [0, 1, 2]


def test_in_a_pipeline():
    scorer = Scorer()
    pipeline = Pipeline(
        [
            MapReduceStep(
                "score",
                {"passage": "chunks", "query": "user_query"},
                "context",
                scorer,
                lambda scores: ",".join(map(str, scores)),
            )
        ]
    )

    final = asyncio.run(pipeline.invoke({"user_query": "red fox", "chunks": ["red", "fox red", "dog"]}))

    assert final["context"] == "1,2,0"
