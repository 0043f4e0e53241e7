"""Tests for one pipeline used from several threads, each running its own event loop.

A pipeline builds its graph on first use; threads that use a never-built pipeline at the same moment must all
get one complete graph, built and compiled once, and leave the pipeline as a single-threaded first use would.
"""

import asyncio
import copy
import gc
import sys
import threading
import weakref
from typing import TypedDict

import pytest
from langgraph.graph import END, START

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import subgraph, transform

STEPS = 25
THREADS = 8
# Each round is a new never-built pipeline: the threads meet at a barrier and use it at once.
ROUNDS = 4
FIELDS = ["steps", "_state_type", "_graph", "recursion_limit", "_app", "name", "_logger"]
BUILD_ERROR = "Error building pipeline graph."


class ListState(TypedDict):
    a: list


class OtherListState(TypedDict):
    a: list


@pytest.fixture(autouse=True)
def fast_switching():
    """The interpreter switches threads as often as it can, so that builds left unguarded interleave."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def appender(index):
    async def append(inputs):
        return inputs["a"] + [index]

    return transform(append, ["a"], "a", name=f"s{index}")


def count_builds(step):
    """Counts the graphs `step` is added to."""
    added = []
    add_to_graph = step.add_to_graph

    def counting(graph, *rest):
        added.append(graph)
        return add_to_graph(graph, *rest)

    step.add_to_graph = counting
    return added


def new_pipeline(state_type=ListState):
    return Pipeline([appender(i) for i in range(STEPS)], state_type=state_type, recursion_limit=1000)


def run(pipeline):
    return asyncio.run(pipeline.invoke({"a": []}))["a"]


def in_threads(work):
    """`work(i)` in THREADS threads started together; each one's result or the exception it raised."""
    barrier = threading.Barrier(THREADS)
    outcomes = [None] * THREADS

    def worker(i):
        barrier.wait()
        try:
            outcomes[i] = work(i)
        except Exception as error:
            outcomes[i] = error

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)  # a guard against a deadlock, not a measure
    assert not any(thread.is_alive() for thread in threads)
    return outcomes


def assert_complete(graph):
    names = [f"s{i}" for i in range(STEPS)]
    assert set(graph.nodes) == set(names)
    assert graph.edges == set(zip([START, *names], [*names, END], strict=True))


def invoke_only(pipeline, i):
    return run(pipeline)


def read_graph_or_invoke(pipeline, i):
    if i % 2:
        return run(pipeline)
    assert_complete(pipeline.graph)
    return list(range(STEPS))


def draw_or_invoke(pipeline, i):
    if i % 2:
        return run(pipeline)
    assert pipeline.get_mermaid_diagram().count(" --> ") == STEPS + 1
    return list(range(STEPS))


def nested_in_own_parent(pipeline, i):
    parent = Pipeline([subgraph(pipeline, {"a": "a"}, {"a": "a"}, name="child")], state_type=ListState)
    return run(parent)


@pytest.mark.parametrize(
    "work",
    [
        pytest.param(invoke_only, id="all-invoke"),
        pytest.param(read_graph_or_invoke, id="graph-property-and-invoke"),
        pytest.param(draw_or_invoke, id="diagram-and-invoke"),
        pytest.param(nested_in_own_parent, id="nested-in-each-threads-parent"),
    ],
)
def test_concurrent_first_uses_build_one_complete_graph(work):
    for _ in range(ROUNDS):
        pipeline = new_pipeline()
        builds = count_builds(pipeline.steps[0])

        outcomes = in_threads(lambda i, pipeline=pipeline: work(pipeline, i))

        assert outcomes == [list(range(STEPS))] * THREADS
        assert builds == [pipeline._graph]
        assert_complete(pipeline._graph)
        assert run(pipeline) == list(range(STEPS))
        assert builds == [pipeline._graph]


def test_concurrently_built_pipeline_looks_like_any_other():
    pipeline = new_pipeline()
    in_threads(lambda i, pipeline=pipeline: run(pipeline))

    assert list(vars(pipeline)) == FIELDS
    duplicate = copy.copy(pipeline)
    assert vars(duplicate) == vars(pipeline)
    assert run(duplicate) == list(range(STEPS))

    # Nothing keeps a pipeline alive once it was built under contention.
    gone = weakref.ref(pipeline)
    del pipeline, duplicate
    gc.collect()
    assert gone() is None


def test_state_type_set_while_first_runs_build():
    for _ in range(ROUNDS):
        pipeline = new_pipeline()

        def work(i, pipeline=pipeline):
            if i == 0:
                pipeline.state_type = OtherListState
                return list(range(STEPS))
            return run(pipeline)

        outcomes = in_threads(work)

        assert outcomes == [list(range(STEPS))] * THREADS
        # The graph is of the type set, whether the setter came before, during or after the first build.
        assert pipeline.state_type is OtherListState
        assert pipeline.graph.state_schema is OtherListState
        assert_complete(pipeline.graph)
        assert run(pipeline) == list(range(STEPS))


def test_state_type_switched_while_built_pipeline_runs():
    pipeline = new_pipeline()
    pipeline.graph  # noqa: B018 (the property builds the graph)
    types = [ListState, OtherListState]

    def work(i):
        if i < 2:
            for n in range(10):
                pipeline.state_type = types[(n + i) % 2]
            return list(range(STEPS))
        return [run(pipeline) for _ in range(3)][-1]

    outcomes = in_threads(work)

    assert outcomes == [list(range(STEPS))] * THREADS
    assert pipeline.graph.state_schema is pipeline.state_type
    assert_complete(pipeline.graph)
    assert run(pipeline) == list(range(STEPS))


def test_failing_first_build_fails_every_thread_and_builds_later():
    pipeline = new_pipeline()
    refuse = [True]
    add_to_graph = pipeline.steps[-1].add_to_graph

    def refusing(graph, *rest):
        if refuse[0]:
            raise LookupError("not yet")
        return add_to_graph(graph, *rest)

    pipeline.steps[-1].add_to_graph = refusing

    outcomes = in_threads(lambda i: run(pipeline))

    assert all(isinstance(error, RuntimeError) and error.args == (BUILD_ERROR,) for error in outcomes)
    assert all(isinstance(error.__cause__, LookupError) for error in outcomes)
    assert (pipeline._graph, pipeline._app) == (None, None)

    refuse[0] = False
    assert in_threads(lambda i: run(pipeline)) == [list(range(STEPS))] * THREADS
