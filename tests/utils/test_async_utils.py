"""Tests for ``execute_callable``: coroutine functions on the loop, plain callables on a worker thread."""

import asyncio
import contextvars
import gc
import inspect
import threading
import types
import warnings
from typing import TypedDict

import pytest

from zorvik_pipeline.utils.async_utils import execute_callable

from helpers import cancel_once_started

_request_id = contextvars.ContextVar("request_id", default=None)


async def _call(*args, **kwargs):
    return await execute_callable(*args, **kwargs)


def _echo_sync(*args, **kwargs):
    return args, kwargs


async def _echo_async(*args, **kwargs):
    return args, kwargs


async def _answer():
    return 42


def test_is_a_coroutine_function():
    assert inspect.iscoroutinefunction(execute_callable)


def test_coroutine_function_is_awaited_on_loop_thread():
    async def retrieve(query, *, top_k):
        await asyncio.sleep(0)
        return threading.get_ident(), query, top_k

    async def main():
        return threading.get_ident(), await execute_callable(retrieve, "what is rag?", top_k=5)

    loop_thread, (ran_on, query, top_k) = asyncio.run(main())

    assert ran_on == loop_thread
    assert (query, top_k) == ("what is rag?", 5)


def test_plain_function_runs_on_worker_thread_while_loop_keeps_running():
    released = threading.Event()
    ticks = 0

    def blocking(label):
        # Only a task on the event loop sets the event: if the loop were blocked
        # by this call, the wait would run out and report False.
        return threading.get_ident(), label, released.wait(timeout=5)

    async def ticker():
        nonlocal ticks
        while True:
            ticks += 1
            if ticks == 3:
                released.set()
            await asyncio.sleep(0.01)

    async def main():
        tick_task = asyncio.create_task(ticker())
        try:
            result = await execute_callable(blocking, "work")
        finally:
            tick_task.cancel()
        return threading.get_ident(), result

    loop_thread, (ran_on, label, was_released) = asyncio.run(main())

    assert ran_on != loop_thread
    assert label == "work"
    assert was_released
    assert ticks >= 3


@pytest.mark.parametrize("func", [_echo_sync, _echo_async], ids=["sync", "async"])
def test_arguments_are_forwarded_unchanged(func):
    items = ["chunk-1"]
    options = {"top_k": 3}

    args, kwargs = asyncio.run(_call(func, items, None, 7, options=options, flag=False))

    assert args == (items, None, 7)
    assert args[0] is items
    assert list(kwargs) == ["options", "flag"]
    assert kwargs["options"] is options
    assert kwargs["flag"] is False


@pytest.mark.parametrize("func", [_echo_sync, _echo_async], ids=["sync", "async"])
def test_callable_given_by_keyword(func):
    assert asyncio.run(_call(func=func, top_k=2)) == ((), {"top_k": 2})


@pytest.mark.parametrize(
    "make_factory",
    [
        lambda made: lambda: made.append(_answer()) or made[-1],
        lambda made: _factory_def(made),
    ],
    ids=["lambda", "def"],
)
def test_plain_callable_returning_coroutine_has_it_awaited(make_factory):
    made = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an un-awaited coroutine would warn
        result = asyncio.run(_call(make_factory(made)))
    assert result == 42
    assert inspect.getcoroutinestate(made[0]) == inspect.CORO_CLOSED


class _AwaitableObject:
    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return 42


@types.coroutine
def _generator_based():
    yield from asyncio.sleep(0).__await__()
    return 42


@pytest.mark.parametrize(
    "factory",
    [lambda: _AwaitableObject(), lambda: _generator_based(), lambda: execute_callable(_answer)],
    ids=["__await__", "generator-based", "library-coroutine"],
)
def test_plain_callable_returning_any_awaitable_has_it_awaited(factory):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert asyncio.run(_call(factory)) == 42


@pytest.mark.parametrize(
    "value",
    [(x for x in ()), object(), {"k": 1}, None, _AwaitableObject],
    ids=["generator", "object", "dict", "None", "awaitable-class"],
)
def test_plain_callable_result_that_is_not_awaitable_is_returned_as_it_is(value):
    assert asyncio.run(_call(lambda: value)) is value


def _factory_def(made):
    def factory():
        coro = _answer()
        made.append(coro)
        return coro

    return factory


class _AsyncCallable:
    async def __call__(self, query):
        await asyncio.sleep(0)
        return threading.get_ident(), query


class _SyncCallable:
    def __call__(self, query):
        return threading.get_ident(), query


@pytest.mark.parametrize(
    ("func", "on_loop"),
    [
        pytest.param(_AsyncCallable(), True, id="async-__call__"),
        pytest.param(_AsyncCallable().__call__, True, id="bound-async-__call__"),
        pytest.param(_SyncCallable(), False, id="sync-__call__"),
    ],
)
def test_callable_object_runs_where_its_call_belongs(func, on_loop):
    async def main():
        return threading.get_ident(), await execute_callable(func, "q")

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an un-awaited coroutine would warn
        loop_thread, (ran_on, query) = asyncio.run(main())

    assert query == "q"
    assert (ran_on == loop_thread) is on_loop


def test_class_with_async_call_is_instantiated_not_awaited():
    # Calling the class makes an instance; its __call__ being async is about the instances.
    instance = asyncio.run(_call(_AsyncCallable))
    assert type(instance) is _AsyncCallable


def test_state_operator_step_awaits_an_async_callable_object():
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    class Upper:
        async def __call__(self, inputs):
            await asyncio.sleep(0)
            return inputs["user_query"].upper()

    step = StateOperatorStep("upper", ["user_query"], "response", Upper())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert asyncio.run(step.execute({"user_query": "q"}, {"configurable": {}})) == {"response": "Q"}


@pytest.mark.parametrize("is_async", [False, True], ids=["sync", "async"])
def test_error_reaches_caller_as_the_same_object(is_async):
    error = ValueError("bad input")

    def fail():
        raise error

    async def afail():
        raise error

    with pytest.raises(ValueError) as info:
        asyncio.run(_call(afail if is_async else fail))

    assert info.value is error
    assert info.value.args == ("bad input",)


@pytest.mark.parametrize("is_async", [False, True], ids=["sync", "async"])
def test_nothing_runs_before_the_call_is_awaited(is_async):
    calls = []

    def record():
        calls.append("called")

    async def arecord():
        calls.append("called")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pending = execute_callable(arecord if is_async else record)
        assert asyncio.iscoroutine(pending)
        pending.close()
        del pending
        gc.collect()

    assert calls == []
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []


def test_worker_thread_sees_callers_context_variables():
    def read():
        return _request_id.get()

    async def main():
        _request_id.set("req-7")
        return await execute_callable(read)

    assert asyncio.run(main()) == "req-7"


def test_cancelling_the_await_of_a_worker_call():
    started = threading.Event()
    release = threading.Event()
    finished = []

    def blocking():
        started.set()
        release.wait(timeout=5)
        finished.append("done")
        return "late result"

    async def main():
        try:
            task, _ = await cancel_once_started(_call(blocking), started)
        finally:
            release.set()
        return task.cancelled()

    assert asyncio.run(main())
    # The worker call is not interrupted: it runs to its end, its result dropped.
    assert finished == ["done"]


# ---- one "is this awaited" test everywhere ----


class _AsyncCallableCondition:
    """A callable object whose __call__ is a coroutine function."""

    def __init__(self):
        self.threads = []

    async def __call__(self, *args):
        await asyncio.sleep(0)
        self.threads.append(threading.get_ident())
        return True


def _async_def_condition():
    threads = []

    async def condition(*args):
        await asyncio.sleep(0)
        threads.append(threading.get_ident())
        return True

    condition.threads = threads
    return condition


def _answer_step(name):
    from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

    class Answer(BasePipelineStep):
        async def execute(self, state, config):
            return {"response": self.name}

    return Answer(name)


def _built_if_else(cond):
    from zorvik_pipeline.steps import if_else

    return if_else(cond, _answer_step("yes"), _answer_step("no")), {"response": "yes"}


def _built_toggle(cond):
    from zorvik_pipeline.steps import toggle

    return toggle(cond, _answer_step("yes")), {"response": "yes"}


def _built_guard(cond):
    from zorvik_pipeline.steps import guard

    return guard(cond, _answer_step("yes"), _answer_step("no")), {"response": "yes"}


def _conditional_step(cond):
    from zorvik_pipeline.steps.conditional_step import ConditionalStep

    branches = {"True": _answer_step("yes"), "__default__": _answer_step("no")}
    return ConditionalStep("cond", branches, condition=cond), {"response": "yes"}


def _guard_step(cond):
    from zorvik_pipeline.steps.guard_step import GuardStep

    return GuardStep("guard", cond, _answer_step("yes"), _answer_step("no")), {"response": "yes"}


def _map_function(cond):
    from zorvik_pipeline.steps.map_reduce_step import MapReduceStep

    return MapReduceStep("mr", {"items": "history"}, "response", cond), {"response": [True, True]}


def _reduce_function(cond):
    from zorvik_pipeline.steps.map_reduce_step import MapReduceStep

    async def identity(item):
        return item

    return MapReduceStep("mr", {"items": "history"}, "response", identity, reduce_func=cond), {"response": True}


@pytest.mark.parametrize("make_callable", [_AsyncCallableCondition, _async_def_condition], ids=["object", "def"])
@pytest.mark.parametrize(
    "place",
    [_built_if_else, _built_toggle, _built_guard, _conditional_step, _guard_step, _map_function, _reduce_function],
    ids=["if_else", "toggle", "guard", "ConditionalStep", "GuardStep", "map", "reduce"],
)
def test_async_callable_object_is_awaited_like_an_async_def(place, make_callable):
    cond = make_callable()
    step, expected = place(cond)

    async def main():
        state = {"user_query": "q", "history": [1, 2]}
        return threading.get_ident(), await step.execute_direct(state, {"configurable": {}})

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an un-awaited coroutine would warn
        loop_thread, result = asyncio.run(main())

    assert result == expected
    assert cond.threads and set(cond.threads) == {loop_thread}


async def _answer_later(value):
    return value


@pytest.mark.parametrize("through", ["execute_callable", "state_operator_step"])
@pytest.mark.parametrize("kind", ["function", "bound-method"])
def test_function_marked_as_coroutine_function_is_awaited_on_the_loop(through, kind):
    # A plain function returning an awaitable, marked with inspect.markcoroutinefunction: run once
    # unmarked (on a worker thread), then marked, it must be called on the loop and its result
    # awaited, as inspect says it is a coroutine function now.
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    def function(inputs):
        ran_on = threading.get_ident()
        return _answer_later(ran_on) if inspect.iscoroutinefunction(function) else ran_on

    class Operations:
        def op(self, inputs):
            ran_on = threading.get_ident()
            return _answer_later(ran_on) if inspect.iscoroutinefunction(Operations.op) else ran_on

    op, mark = (function, function) if kind == "function" else (Operations().op, Operations.op)
    step = StateOperatorStep("op", ["user_query"], "response", op)

    async def run():
        if through == "execute_callable":
            ran_on = await execute_callable(op, {"user_query": "q"})
        else:
            ran_on = (await step.execute({"user_query": "q"}, {"configurable": {}}))["response"]
        return threading.get_ident(), ran_on

    loop_thread, ran_on = asyncio.run(run())
    assert ran_on != loop_thread

    inspect.markcoroutinefunction(mark)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an un-awaited coroutine would warn
        loop_thread, ran_on = asyncio.run(run())
    assert ran_on == loop_thread


def test_plain_function_marked_as_coroutine_function_is_awaited_on_loop_thread_until_unmarked():
    def marked(label):
        async def body():
            return threading.get_ident(), label

        return body()

    def plain(label):
        return threading.get_ident(), label

    async def main(func):
        return threading.get_ident(), await execute_callable(func, "work")

    loop_thread, (ran_on, label) = asyncio.run(main(inspect.markcoroutinefunction(marked)))
    assert (ran_on, label) == (loop_thread, "work")

    inspect.markcoroutinefunction(plain)
    del plain._is_coroutine_marker  # no longer marked: back to a worker thread
    loop_thread, (ran_on, label) = asyncio.run(main(plain))
    assert ran_on != loop_thread and label == "work"


@pytest.mark.parametrize(
    ("is_async", "unmark"),
    [(False, False), (True, False), (True, True)],
    ids=["plain", "coroutine-function", "coroutine-function-unmarked"],
)
def test_library_functions_run_where_inspect_places_them(is_async, unmark):
    # The builders' condition wrappers are the library's own function objects, not Python functions.
    from zorvik_pipeline.steps import if_else, no_op

    async def on_loop(state):
        return threading.get_ident()

    def anywhere(state):
        return threading.get_ident()

    wrapper = if_else(on_loop if is_async else anywhere, no_op(), no_op()).condition[0]
    if unmark:
        del wrapper._is_coroutine_marker
    awaited = inspect.iscoroutinefunction(wrapper)
    assert awaited is (is_async and not unmark)

    async def main():
        # Unmarked, the wrapper is called on a worker thread; the coroutine it hands back is awaited on the loop.
        return threading.get_ident(), await execute_callable(wrapper, {})

    loop_thread, result = asyncio.run(main())

    assert (result == str(loop_thread)) is is_async


# ---- a plain callable handing back a coroutine, in each step that runs one ----


class _FetchState(TypedDict, total=False):
    q: str
    items: list
    response: object
    packed: object
    branch: str


async def _fetch(value):
    await asyncio.sleep(0)
    return f"fetched {value}"


async def _is_long(state):
    await asyncio.sleep(0)
    return len(state["q"]) > 3


async def _is_short(state):
    await asyncio.sleep(0)
    return len(state["q"]) <= 3


async def _route(state):
    await asyncio.sleep(0)
    return state["q"][0]


def _says(text):
    from zorvik_pipeline.steps import transform

    return transform(lambda d: text, ["q"], "branch", name=f"says_{text}")


def _plain_callables_table():
    from zorvik_pipeline.steps import bundle, guard, if_else, map_reduce, switch, transform
    from zorvik_pipeline.steps.state_operator_step import StateOperatorStep

    fetch_q = transform(lambda d: _fetch(d["q"]), ["q"], "response", name="fetch_q")
    return {
        "StateOperatorStep": ([StateOperatorStep("op", ["q"], "response", lambda d: _fetch(d["q"]))],
                              {"response": "fetched tides"}),
        "transform": ([fetch_q], {"response": "fetched tides"}),
        "bundle": ([fetch_q, bundle(["q", "response"], "packed")],
                   {"packed": {"q": "tides", "response": "fetched tides"}}),
        "if_else": ([if_else(lambda s: _is_long(s), _says("long"), _says("short"))], {"branch": "long"}),
        # A coroutine object is truthy: unawaited, it would pass the guard.
        "guard": ([guard(lambda s: _is_short(s), _says("ok"), _says("refused")), _says("after")],
                  {"branch": "refused"}),
        "switch": ([switch(lambda s: _route(s), {"t": _says("t")}, default=_says("other"))], {"branch": "t"}),
        "map": ([map_reduce({"item": "items"}, "response", lambda d: _fetch(d["item"]))],
                {"response": ["fetched a", "fetched b"]}),
    }  # fmt: skip


@pytest.mark.parametrize("through", ["invoke", "checkpointed-graph"])
@pytest.mark.parametrize("place", list(_plain_callables_table()))
def test_plain_callable_returning_a_coroutine_has_it_awaited_in_a_pipeline(place, through):
    from langgraph.checkpoint.memory import MemorySaver

    from zorvik_pipeline.pipeline import Pipeline

    steps, expected = _plain_callables_table()[place]
    pipeline = Pipeline(steps, state_type=_FetchState)
    state = {"q": "tides", "items": ["a", "b"]}

    async def run():
        if through == "invoke":
            return await pipeline.invoke(state)
        app = pipeline.graph.compile(checkpointer=MemorySaver())
        return await app.ainvoke(state, {"configurable": {"thread_id": "t"}})

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an un-awaited coroutine would warn
        result = asyncio.run(run())

    assert {key: result.get(key) for key in expected} == expected
