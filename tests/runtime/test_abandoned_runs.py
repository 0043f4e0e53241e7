"""Runs abandoned while suspended are freed by the garbage collector.

A run whose task is dropped while it waits inside a step (its loop closed with the task pending, or
a fire-and-forget task waiting on a future nobody resolves) forms a cycle: task -> coroutine chain ->
what the C++ bodies hold -> the user's code -> the future -> the task. The collector frees such a
cycle only if every C++ frame reports what it holds; these tests drop a run at that point and check
that nothing of it survives ``gc.collect()``.
"""

import asyncio
import gc
import inspect
import logging
import sys
import weakref

import pytest

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import guard, if_else
from zorvik_pipeline.steps.component_step import ComponentStep
from zorvik_pipeline.steps.conditional_step import ConditionalStep
from zorvik_pipeline.steps.guard_step import GuardStep
from zorvik_pipeline.steps.log_step import LogStep
from zorvik_pipeline.steps.map_reduce_step import MapReduceStep
from zorvik_pipeline.steps.no_op_step import NoOpStep
from zorvik_pipeline.steps.parallel_step import ParallelStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler
from zorvik_pipeline.steps.subgraph_step import SubgraphStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep
from zorvik_pipeline.utils.async_utils import execute_callable
from zorvik_pipeline.utils.step_execution import execute_sequential_steps

# LangGraph's own callback coroutine, dropped unawaited when its run is collected outside a loop.
pytestmark = pytest.mark.filterwarnings(
    "ignore:coroutine 'AsyncCallbackManagerForChainRun.on_chain_error' was never awaited:RuntimeWarning"
)


class Waiter:
    """User code that announces it has started, then waits on a future nobody resolves.

    Everything the run holds hangs off it, so a weak reference to it tells whether the run was freed.
    """

    def __init__(self, loop):
        self.started = asyncio.Event()
        self.never = loop.create_future()
        self.closed = []

    async def wait(self, *args, **kwargs):
        self.started.set()
        try:
            await self.never
        finally:
            self.closed.append(True)
        return "never"


class WaitingComponent(Component):
    def __init__(self, waiter):
        self.waiter = waiter

    async def _run(self, query):
        return await self.waiter.wait()


class WaitingStep(BasePipelineStep):
    def __init__(self, name, waiter, **kwargs):
        super().__init__(name, **kwargs)
        self.waiter = waiter

    async def execute(self, state, config):
        return {"response": await self.waiter.wait()}


def _operator_step(w):
    return StateOperatorStep("op", ["user_query"], "response", w.wait)


def _component_step(w):
    return ComponentStep("component", WaitingComponent(w), {"query": "user_query"}, "response")


def _log_step(w):
    # The emitter reaches the step through the state; its handler waits.
    return LogStep("log", "Working on {user_query}")


def _python_step(w):
    return WaitingStep("python", w, error_handler=KeepStepErrorHandler())


async def _echo(item):
    return item


def _conditional_step(w):
    # Suspended in the condition, after an earlier condition has given its result.
    return ConditionalStep("cond", {"a": NoOpStep("a"), "__default__": NoOpStep("b")}, condition=[_echo, w.wait])


def _guard_step(w):
    return GuardStep("guard", w.wait, NoOpStep("ok"), TerminatorStep("refused"))


def _parallel_step(w):
    # Suspended in one branch while the other has finished.
    return ParallelStep("par", [_operator_step(w), NoOpStep("other")], squash=True)


def _map_step(w):
    return MapReduceStep("mr", {"query": "user_query", "items": "history"}, "response", w.wait)


def _reduce_step(w):
    return MapReduceStep("mr", {"items": "history"}, "response", _echo, reduce_func=w.wait)


def _subgraph_step(w):
    return SubgraphStep(
        "sub", Pipeline([NoOpStep("inner"), _operator_step(w)]), output_state_map={"response": "response"}
    )


def _if_else_builder(w):
    # The builder's own wrapper awaits the caller's coroutine-function condition.
    return if_else(w.wait, NoOpStep("yes"), NoOpStep("no"), name="if_else")


def _guard_builder(w):
    return guard(w.wait, NoOpStep("ok"), name="guard")


STEPS = {
    "state-operator": _operator_step,
    "component": _component_step,
    "log": _log_step,
    "python-step": _python_step,
    "conditional": _conditional_step,
    "guard": _guard_step,
    "parallel-squashed": _parallel_step,
    "map-reduce-in-item": _map_step,
    "map-reduce-in-reduce": _reduce_step,
    "subgraph": _subgraph_step,
    "if_else-builder": _if_else_builder,
    "guard-builder": _guard_builder,
}


def _state(w):
    return {"user_query": "q", "history": [1, 2], "event_emitter": EventEmitter(handlers=[w.wait])}


def _direct(make_step):
    def run(w):
        return make_step(w).execute_direct(_state(w), {"configurable": {}})

    return run


def _invoke(make_step):
    def run(w):
        return Pipeline([NoOpStep("first"), make_step(w), TerminatorStep("stop")]).invoke(_state(w))

    return run


def _expanded_parallel(w):
    par = ParallelStep("par", [_operator_step(w), NoOpStep("other")], squash=False)
    return Pipeline([NoOpStep("first"), par, TerminatorStep("stop")]).invoke(_state(w))


def _sequential(w):
    return execute_sequential_steps([NoOpStep("first"), _operator_step(w)], _state(w), {"configurable": {}})


def _callable(w):
    return execute_callable(w.wait, {"q": 1})


RUNS = [
    pytest.param(_callable, id="execute_callable"),
    pytest.param(_sequential, id="execute_sequential_steps"),
    *(pytest.param(_direct(make), id=f"execute_direct-{kind}") for kind, make in STEPS.items()),
    *(pytest.param(_invoke(make), id=f"invoke-{kind}") for kind, make in STEPS.items()),
    pytest.param(_expanded_parallel, id="invoke-parallel-expanded"),
]


@pytest.fixture(autouse=True)
def unraisable(monkeypatch):
    """Errors raised while the collector closes the dropped coroutines.

    LangGraph's own coroutines report some when closed with no running loop (a hand-written graph
    does the same); none may come from ours.
    """
    # "Task was destroyed but it is pending!" is what dropping such a task logs.
    monkeypatch.setattr(logging.getLogger("asyncio"), "level", logging.CRITICAL)
    seen = []  # (error type, type name of the object): keeping the objects would keep the runs alive
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append((report.exc_type, type(report.object))))
    yield seen
    ours = [(exc_type, kind) for exc_type, kind in seen if kind.__module__ == "zorvik_pipeline"]
    assert ours == []


def _abandon(run, close_loop):
    """Starts ``run`` as a task, lets it suspend inside the user code, then drops everything."""
    loop = asyncio.new_event_loop()
    waiter = Waiter(loop)
    task = loop.create_task(run(waiter))
    started = loop.create_task(waiter.started.wait())
    loop.run_until_complete(asyncio.wait([started, task], return_when=asyncio.FIRST_COMPLETED))
    if task.done():  # finished or failed without reaching the user code
        started.cancel()
        loop.run_until_complete(asyncio.gather(started, return_exceptions=True))
        loop.close()
        pytest.fail(f"the run ended before suspending: {task.result()!r}")
    del started
    refs = {"task": weakref.ref(task), "user code": weakref.ref(waiter), "future": weakref.ref(waiter.never)}
    closed = waiter.closed
    if close_loop:
        loop.close()  # closed with the task pending
    else:
        asyncio.set_event_loop(None)  # an open loop nobody runs again
    del task, waiter, loop
    gc.collect()
    gc.collect()
    return {name: ref() is not None for name, ref in refs.items()}, closed


@pytest.mark.parametrize("close_loop", [True, False], ids=["loop-closed", "loop-dropped"])
@pytest.mark.parametrize("run", RUNS)
def test_abandoned_run_is_collected(run, close_loop):
    alive, closed = _abandon(run, close_loop)
    assert alive == {"task": False, "user code": False, "future": False}
    assert closed  # the user code's frame was closed, not just forgotten


def test_many_abandoned_pipeline_runs_leave_nothing_behind():
    for _ in range(3):
        _abandon(_invoke(_operator_step), close_loop=True)
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(20):
        alive, _ = _abandon(_invoke(_operator_step), close_loop=True)
        assert not any(alive.values())
    gc.collect()
    # Some slack for caches that fill lazily; a leak is hundreds of objects a run.
    assert len(gc.get_objects()) - before < 200


def test_suspended_body_reports_what_it_holds():
    loop = asyncio.new_event_loop()
    try:
        waiter = Waiter(loop)
        component = WaitingComponent(waiter)
        step = ComponentStep("component", component, {"query": "user_query"}, "response")
        state = {"user_query": "q"}
        coro = step.execute(state, {"configurable": {}})
        assert coro.send(None) is waiter.never  # suspended inside the component's run

        held = gc.get_referents(coro)
        # Its arguments and the awaited run of the component, which holds the inputs it was given.
        assert any(obj is step for obj in held)
        assert any(obj is state for obj in held)
        run = next(obj for obj in held if inspect.iscoroutine(obj) and obj.cr_await is not None)
        assert run.cr_frame.f_locals["kwargs"] == {"query": "q"}
        coro.close()
        assert gc.get_referents(coro) == [type(coro)]  # a finished body holds nothing
    finally:
        loop.close()
