"""Coroutines with C++ bodies as asyncio sees them.

The subjects are the library's own coroutine functions: ``execute_callable`` (one ``co_await`` of a
Python awaitable), a step's ``_execute_with_error_handling`` (a ``co_await`` inside ``try``/``catch``)
and ``execute_sequential_steps`` (C++ awaiting C++ in a loop).
"""

import asyncio
import collections.abc
import contextvars
import ctypes
import gc
import inspect
import subprocess
import sys
import textwrap
import threading
import traceback
import tracemalloc
import warnings
import weakref

import pytest

from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import FallbackStepErrorHandler, KeepStepErrorHandler
from zorvik_pipeline.utils.async_utils import execute_callable
from zorvik_pipeline.utils.step_execution import execute_sequential_steps

from helpers import RaisingStep, WaitingStep, cancel_once_started

_request_id = contextvars.ContextVar("request_id", default="unset")


def _context_prefix(step_type, step_name):
    return f"Error in {step_type} '{step_name}' during execution. "


def _is_cpp_coroutine(obj):
    return type(obj).__name__ == "cpp_coroutine" and type(obj).__module__ == "zorvik_pipeline"


def _live_cpp_coroutines():
    gc.collect()
    return {id(o) for o in gc.get_objects() if _is_cpp_coroutine(o)}


class CountingStep(BasePipelineStep):
    """Adds one to ``state["count"]``; optionally passes through the event loop first."""

    def __init__(self, name, suspend):
        super().__init__(name)
        self.suspend = suspend

    async def execute(self, state, config):
        if self.suspend:
            await asyncio.sleep(0)
        return {"count": state.get("count", 0) + 1}


class NestingStep(BasePipelineStep):
    """Runs ``inner`` directly from its own ``execute``: a chain of C++ and Python frames."""

    def __init__(self, name, inner=None):
        super().__init__(name)
        self.inner = inner

    async def execute(self, state, config):
        if self.inner is None:
            await asyncio.sleep(0)
            return {"depth": 0}
        result = await self.inner.execute_direct(state, config)
        return {"depth": result["depth"] + 1}


async def _value_after_a_loop_turn(value):
    await asyncio.sleep(0)
    return value


def _drain(coro):
    """Drives a coroutine by hand; the event loop is never involved (asyncio.sleep(0) yields None)."""
    while True:
        try:
            yielded = coro.send(None)
        except StopIteration as stop:
            return stop.value
        assert yielded is None


# --- drivers ----------------------------------------------------------------------------------
# Each runs one fresh coroutine, ``make()``, to its end and returns its result.


def _by_await(make):
    async def main():
        return await make()

    return asyncio.run(main())


def _by_task(make):
    async def main():
        return await asyncio.create_task(make())

    return asyncio.run(main())


def _by_task_with_context(make):
    async def main():
        return await asyncio.create_task(make(), context=contextvars.copy_context())

    return asyncio.run(main())


def _by_ensure_future(make):
    async def main():
        return await asyncio.ensure_future(make())

    return asyncio.run(main())


def _by_asyncio_run(make):
    return asyncio.run(make())


def _in_timeout(make):
    async def main():
        async with asyncio.timeout(30):
            return await make()

    return asyncio.run(main())


def _in_task_group(make):
    async def main():
        async with asyncio.TaskGroup() as group:
            task = group.create_task(make())
        return task.result()

    return asyncio.run(main())


def _by_send(make):
    return _drain(make())


DRIVERS = [
    pytest.param(_by_await, id="await"),
    pytest.param(_by_task, id="create-task"),
    pytest.param(_by_task_with_context, id="create-task-context"),
    pytest.param(_by_ensure_future, id="ensure-future"),
    pytest.param(_by_asyncio_run, id="asyncio-run"),
    pytest.param(_in_timeout, id="timeout-not-firing"),
    pytest.param(_in_task_group, id="task-group"),
]

# The two ways asyncio resumes us (a Task uses am_send; ``await`` in an async def goes through the
# __await__ iterator), plus calling send() by hand.
VALUE_DRIVERS = [
    pytest.param(_by_task, id="task"),
    pytest.param(_by_await, id="await"),
    pytest.param(_by_send, id="send"),
]
LOOP_DRIVERS = VALUE_DRIVERS[:2]


# --- scheduling -------------------------------------------------------------------------------


def test_is_an_asyncio_coroutine_but_not_iterable():
    coro = execute_callable(_value_after_a_loop_turn, 1)
    try:
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert not isinstance(coro, collections.abc.Iterator)
        with pytest.raises(TypeError):
            iter(coro)
        assert (coro.__name__, coro.__qualname__) == ("execute_callable", "execute_callable")
    finally:
        coro.close()


@pytest.mark.parametrize("drive", DRIVERS)
@pytest.mark.parametrize(
    ("make", "expected"),
    [
        pytest.param(lambda: execute_callable(_value_after_a_loop_turn, "answer"), "answer", id="coroutine-function"),
        pytest.param(lambda: execute_callable(str.upper, "answer"), "ANSWER", id="worker-thread"),
        pytest.param(
            lambda: execute_sequential_steps([CountingStep("a", True), CountingStep("b", True)], {}, {}),
            {"count": 2},
            id="cpp-awaiting-cpp",
        ),
    ],
)
def test_scheduling(drive, make, expected):
    assert drive(make) == expected


def test_gather_of_a_thousand():
    async def main():
        return await asyncio.gather(*(execute_callable(_value_after_a_loop_turn, i) for i in range(1000)))

    assert asyncio.run(main()) == list(range(1000))


def test_task_context_is_the_one_given():
    def read():
        return _request_id.get()

    async def main():
        context = contextvars.copy_context()
        context.run(_request_id.set, "from-context")
        async_read = asyncio.create_task(execute_callable(_async_read_request_id), context=context)
        thread_read = asyncio.create_task(execute_callable(read), context=context)
        return await async_read, await thread_read, _request_id.get()

    assert asyncio.run(main()) == ("from-context", "from-context", "unset")


async def _async_read_request_id():
    return _request_id.get()


# --- return values ----------------------------------------------------------------------------


@pytest.mark.parametrize("drive", VALUE_DRIVERS)
@pytest.mark.parametrize(
    "value",
    [
        pytest.param(None, id="none"),
        pytest.param((1, 2), id="tuple"),
        pytest.param((), id="empty-tuple"),
        pytest.param(ValueError("returned, not raised"), id="exception-instance"),
        pytest.param(StopIteration("inner"), id="stop-iteration-instance"),
    ],
)
def test_return_value_arrives_unchanged(drive, value):
    result = drive(lambda: execute_callable(_value_after_a_loop_turn, value))
    assert result is value


@pytest.mark.parametrize("drive", VALUE_DRIVERS)
def test_return_value_of_a_call_that_never_suspends(drive):
    async def immediate():
        return (1, 2)

    assert drive(lambda: execute_callable(immediate)) == (1, 2)


# --- cancellation -----------------------------------------------------------------------------


def test_cancel_while_awaiting_keeps_the_message():
    seen = []

    async def wait_forever(started):
        started.set()
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError as error:
            seen.append(error)
            raise

    async def main():
        started = asyncio.Event()
        return await cancel_once_started(execute_callable(wait_forever, started), started, "stop!")

    task, raised = asyncio.run(main())

    assert task.cancelled()
    (error,) = seen
    assert error.args == ("stop!",)
    assert raised is error


@pytest.mark.parametrize(
    ("handler", "step_texts"),
    [
        pytest.param(None, 2, id="raise-handler"),
        pytest.param(KeepStepErrorHandler(), 1, id="keep-handler"),
    ],
)
def test_cancelled_step_raises_the_same_error_with_its_context(handler, step_texts):
    step = WaitingStep("waiting", error_handler=handler)

    async def main():
        started = asyncio.Event()
        return await cancel_once_started(step._execute_with_error_handling({}, {"started": started}), started, "stop!")

    task, raised = asyncio.run(main())

    assert task.cancelled()
    (error,) = step.seen
    # The C++ body saw the very object delivered at its co_await, and rewrote it in place.
    assert raised is error
    assert len(error.args) == step_texts + 1
    assert error.args[-1] == "stop!"
    for text in error.args[:-1]:
        assert text.startswith(_context_prefix("WaitingStep", "waiting"))
        assert text.endswith(": ")


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda started: execute_callable(_sleep_long, started), id="execute-callable"),
        pytest.param(
            lambda started: WaitingStep("waiting")._execute_with_error_handling({}, {"started": started}),
            id="step-raise-handler",
        ),
        pytest.param(
            lambda started: WaitingStep("waiting", error_handler=KeepStepErrorHandler())._execute_with_error_handling(
                {}, {"started": started}
            ),
            id="step-keep-handler",
        ),
    ],
)
def test_timeout_around_a_cpp_frame(make):
    async def main():
        started = asyncio.Event()
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await make(started)
        return started.is_set(), asyncio.current_task().cancelling()

    assert asyncio.run(main()) == (True, 0)


async def _sleep_long(started):
    started.set()
    await asyncio.sleep(10)


def test_cancel_while_a_worker_thread_runs():
    started = threading.Event()
    release = threading.Event()
    finished = threading.Event()

    def blocking():
        started.set()
        release.wait(timeout=30)
        finished.set()
        return "dropped"

    async def main():
        try:
            # Ends while the worker is still blocked: it is released only afterwards.
            task, _ = await cancel_once_started(execute_callable(blocking), started)
            worker_done_when_await_ended = finished.is_set()
        finally:
            release.set()
        return task.cancelled(), worker_done_when_await_ended

    assert asyncio.run(main()) == (True, False)
    assert finished.wait(timeout=30)


def test_task_group_failure_cancels_siblings_at_their_await():
    failure = LookupError("index offline")
    sibling_saw = []

    async def fail_after(started):
        await started.wait()
        raise failure

    async def sibling(started):
        started.set()
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError as error:
            sibling_saw.append(error)
            raise

    async def main():
        started = asyncio.Event()
        async with asyncio.TaskGroup() as group:
            for _ in range(3):
                group.create_task(execute_callable(sibling, started))
            group.create_task(execute_callable(fail_after, started))

    with pytest.raises(ExceptionGroup) as info:
        asyncio.run(main())

    assert info.value.exceptions == (failure,)
    assert len(sibling_saw) == 3
    assert all(isinstance(error, asyncio.CancelledError) for error in sibling_saw)


def test_cancelled_gather_cancels_every_member():
    saw = []

    async def member(started):
        started.set()
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            saw.append("cancelled")
            raise

    async def main():
        events = [asyncio.Event() for _ in range(3)]
        gathered = asyncio.gather(*(execute_callable(member, event) for event in events))
        for event in events:
            await event.wait()
        gathered.cancel("shutting down")
        with pytest.raises(asyncio.CancelledError):
            await gathered

    asyncio.run(main())
    assert saw == ["cancelled"] * 3


# --- exceptions -------------------------------------------------------------------------------


def _raise_lookup_failure(cause):
    raise LookupError("no such document") from cause


@pytest.mark.parametrize("drive", VALUE_DRIVERS)
def test_error_passes_through_as_the_same_object(drive):
    cause = KeyError("doc-7")
    raised = []

    async def failing():
        await asyncio.sleep(0)
        try:
            _raise_lookup_failure(cause)
        except LookupError as error:
            raised.append(error)
            raise

    with pytest.raises(LookupError) as info:
        drive(lambda: execute_callable(failing))

    (error,) = raised
    assert info.value is error
    assert error.__cause__ is cause
    names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert names[-2:] == ["failing", "_raise_lookup_failure"]


@pytest.mark.parametrize("drive", LOOP_DRIVERS)
def test_error_from_a_worker_thread_is_the_same_object(drive):
    error = OSError("disk gone")

    def failing():
        raise error

    with pytest.raises(OSError) as info:
        drive(lambda: execute_callable(failing))
    assert info.value is error
    assert "failing" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]


@pytest.mark.parametrize("drive", VALUE_DRIVERS)
def test_stop_iteration_from_the_awaited_function_becomes_runtime_error(drive):
    stop = StopIteration("leaked")

    async def leaking():
        await asyncio.sleep(0)
        raise stop

    # The async def itself turns it into RuntimeError (PEP 479); it must not read as a return.
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        drive(lambda: execute_callable(leaking))
    assert info.value.__cause__ is stop


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_non_exception_errors_pass_the_step_untouched(error_type):
    error = error_type("interrupted")
    handled = []
    step = RaisingStep("interrupted", error, error_handler=FallbackStepErrorHandler(lambda *args: handled.append(args)))
    coro = step._execute_with_error_handling({}, {})

    with pytest.raises(error_type) as info:
        coro.send(None)

    assert info.value is error
    assert error.args == ("interrupted",)
    assert handled == []


# --- protocol ---------------------------------------------------------------------------------


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


def test_awaiting_a_finished_coroutine_again():
    async def main():
        coro = execute_callable(_value_after_a_loop_turn, 1)
        assert await coro == 1
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await coro

    asyncio.run(main())


@pytest.mark.parametrize(
    "misuse",
    [
        pytest.param(lambda coro: coro.send(None), id="send"),
        pytest.param(lambda coro: coro.throw(ValueError("late")), id="throw"),
        pytest.param(lambda coro: next(coro.__await__()), id="await-iterator"),
    ],
)
def test_finished_coroutine_cannot_be_reused(misuse):
    coro = execute_callable(_value_after_a_loop_turn, 1)
    assert _drain(coro) == 1

    with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
        misuse(coro)
    assert coro.close() is None


def test_first_send_must_be_none():
    ran = []

    async def record():
        ran.append(True)

    coro = execute_callable(record)
    with pytest.raises(TypeError, match=r"^can't send non-None value to a just-started coroutine$"):
        coro.send(1)
    # The refused send did not start it.
    assert ran == []
    assert _drain(coro) is None
    assert ran == [True]


def test_send_from_inside_the_running_body():
    holder = []

    async def reenter():
        holder[0].send(None)

    coro = execute_callable(reenter)
    holder.append(coro)
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.send(None)


@pytest.mark.parametrize("through_await_iterator", [False, True], ids=["coroutine", "await-iterator"])
def test_manual_driving_passes_the_future_up_unchanged(loop, through_await_iterator):
    future = loop.create_future()

    async def wait_for_future():
        return await future

    coro = execute_callable(wait_for_future)
    driver = coro.__await__() if through_await_iterator else coro

    yielded = driver.send(None)

    assert yielded is future
    assert future._asyncio_future_blocking is True
    assert coro.cr_suspended and not coro.cr_running
    future.set_result((1, 2))
    with pytest.raises(StopIteration) as info:
        driver.send(None)
    assert info.value.value == (1, 2)
    assert not coro.cr_suspended


@pytest.mark.parametrize(
    ("arguments", "deprecated", "expected_args"),
    [
        pytest.param(lambda tb: (ValueError("instance"),), False, ("instance",), id="instance"),
        pytest.param(lambda tb: (ValueError,), False, (), id="type"),
        pytest.param(lambda tb: (ValueError, "text"), True, ("text",), id="type-and-value"),
        pytest.param(lambda tb: (ValueError, ("a", "b")), True, ("a", "b"), id="type-and-args-tuple"),
        pytest.param(lambda tb: (ValueError, ValueError("given"), tb), True, ("given",), id="type-value-traceback"),
    ],
)
def test_throw_forms(loop, arguments, deprecated, expected_args):
    future = loop.create_future()

    async def catch_at_await():
        try:
            await future
        except ValueError as error:
            return error

    try:
        raise ValueError("for a traceback")
    except ValueError as origin:
        tb = origin.__traceback__

    coro = execute_callable(catch_at_await)
    assert coro.send(None) is future
    args = arguments(tb)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(StopIteration) as info:
            coro.throw(*args)

    deprecations = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    assert len(deprecations) == (1 if deprecated else 0)
    error = info.value.value
    assert type(error) is ValueError and error.args == expected_args
    if len(args) == 3:
        assert error is args[1]
        chain = []
        entry = error.__traceback__
        while entry is not None:
            chain.append(entry)
            entry = entry.tb_next
        assert tb in chain


def test_throw_while_suspended_raises_at_the_await_when_not_caught(loop):
    future = loop.create_future()

    async def wait_for_future():
        return await future

    coro = execute_callable(wait_for_future)
    coro.send(None)
    error = ConnectionError("reset")

    with pytest.raises(ConnectionError) as info:
        coro.throw(error)

    assert info.value is error
    assert not coro.cr_suspended


async def _logs_its_close(future, log):
    """Awaits ``future``; logs a GeneratorExit thrown in and then its ``finally``."""
    try:
        await future
    except GeneratorExit:
        log.append("GeneratorExit")
        raise
    finally:
        log.append("finally")


def test_close_while_suspended_runs_the_awaited_finally(loop):
    future = loop.create_future()
    log = []

    coro = execute_callable(_logs_its_close, future, log)
    coro.send(None)

    assert coro.close() is None
    assert log == ["GeneratorExit", "finally"]
    assert not coro.cr_suspended
    assert coro.close() is None


def test_close_of_a_call_that_ignores_generator_exit(loop):
    first, second = loop.create_future(), loop.create_future()

    async def stubborn():
        try:
            await first
        except GeneratorExit:
            await second

    coro = execute_callable(stubborn)
    coro.send(None)

    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()


def test_throw_into_a_coroutine_that_never_started():
    ran = []

    async def record():
        ran.append(True)

    coro = execute_callable(record)
    error = KeyError("early")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(KeyError) as info:
            coro.throw(error)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        del coro
        gc.collect()

    assert info.value is error
    assert ran == []
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []


# --- the never-awaited warning ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "qualname"),
    [
        pytest.param(lambda: execute_callable(print), "execute_callable", id="module-function"),
        pytest.param(
            lambda: RaisingStep("s", ValueError())._execute_with_error_handling({}, {}),
            "BasePipelineStep._execute_with_error_handling",
            id="step-method",
        ),
        pytest.param(lambda: execute_sequential_steps([], {}, {}), "execute_sequential_steps", id="sequential-steps"),
    ],
)
def test_dropped_without_await_warns_with_the_qualname(make, qualname):
    coro = make()
    assert coro.__qualname__ == qualname

    with pytest.warns(RuntimeWarning, match=rf"^coroutine '{qualname}' was never awaited$"):
        del coro
        gc.collect()


@pytest.mark.parametrize(
    "finish",
    [
        pytest.param(lambda coro: coro.close(), id="closed"),
        pytest.param(_drain, id="completed"),
    ],
)
def test_no_warning_once_closed_or_completed(finish):
    coro = execute_callable(_value_after_a_loop_turn, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        finish(coro)
        del coro
        gc.collect()
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []


def test_warning_turned_error_goes_to_the_unraisable_hook(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        coro = execute_callable(print)
        del coro
        gc.collect()

    (report,) = reported
    assert type(report.exc_value) is RuntimeWarning
    assert str(report.exc_value) == "coroutine 'execute_callable' was never awaited"


# --- garbage collection -----------------------------------------------------------------------


@pytest.mark.parametrize("in_cycle", [False, True], ids=["dropped", "in-a-cycle"])
def test_collecting_a_suspended_coroutine_closes_it(loop, in_cycle):
    future = loop.create_future()
    log = []

    coro = execute_callable(_logs_its_close, future, log)
    coro.send(None)
    alive = weakref.ref(coro)
    if in_cycle:
        holder = [coro]
        holder.append(holder)
        del holder

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
        gc.collect()

    assert alive() is None
    assert log == ["GeneratorExit", "finally"]
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []


# --- memory -----------------------------------------------------------------------------------


class _Quiet(BasePipelineStep):
    async def execute(self, state, config):
        await asyncio.sleep(0)
        return state


class _Failing(BasePipelineStep):
    async def execute(self, state, config):
        await asyncio.sleep(0)
        raise ValueError(state)


async def _echo(value):
    await asyncio.sleep(0)
    return value


def _echo_sync(value):
    return value


async def _path_await(arg):
    assert await execute_callable(_echo, arg) is arg


async def _path_task(arg):
    assert await asyncio.create_task(execute_callable(_echo, arg)) is arg


async def _path_thread(arg):
    assert await execute_callable(_echo_sync, arg) is arg


_QUIET = _Quiet("quiet")
_KEEP = _Failing("failing", error_handler=KeepStepErrorHandler())


async def _path_step(arg):
    assert await _QUIET._execute_with_error_handling(arg, {}) is arg


async def _path_sequential(arg):
    assert await execute_sequential_steps([_QUIET, _QUIET], arg, {}) == arg


async def _path_error(arg):
    with pytest.raises(ValueError):
        await execute_callable(_failing_echo, arg)


async def _path_handled_error(arg):
    assert await _KEEP._execute_with_error_handling(arg, {}) is None


async def _failing_echo(value):
    await asyncio.sleep(0)
    raise ValueError(value)


MEMORY_PATHS = [
    pytest.param(_path_await, id="await"),
    pytest.param(_path_task, id="task"),
    pytest.param(_path_thread, id="worker-thread"),
    pytest.param(_path_step, id="step"),
    pytest.param(_path_sequential, id="sequential-steps"),
    pytest.param(_path_error, id="error"),
    pytest.param(_path_handled_error, id="handled-error"),
]


def _malloc_in_use():
    """Bytes in use by the C heap (glibc), where the C++ coroutine frames live; None elsewhere."""
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in (
                "arena",
                "ordblks",
                "smblks",
                "hblks",
                "hblkhd",
                "usmblks",
                "fsmblks",
                "uordblks",
                "fordblks",
                "keepcost",
            )
        ]

    mallinfo2.restype = MallInfo2
    return mallinfo2().uordblks


@pytest.mark.parametrize("path", MEMORY_PATHS)
def test_repeated_calls_do_not_grow_memory(caplog, path):
    arg = {"user_query": "a reference-counted argument"}
    refs_before = sys.getrefcount(arg)
    coroutines_before = _live_cpp_coroutines()

    async def main():
        for _ in range(200):
            await path(arg)
        gc.collect()
        snapshot = tracemalloc.take_snapshot()
        heap = _malloc_in_use()
        for _ in range(3000):
            await path(arg)
        gc.collect()
        return snapshot, tracemalloc.take_snapshot(), heap, _malloc_in_use()

    with caplog.at_level("CRITICAL"):
        tracemalloc.start()
        try:
            before, after, heap_before, heap_after = asyncio.run(main())
        finally:
            tracemalloc.stop()

    growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert growth < 64 * 1024
    # Executor threads start lazily and take malloc arenas of their own, so the
    # C heap is only a fair measure on the paths that stay on the loop's thread.
    if heap_before is not None and path is not _path_thread:
        assert heap_after - heap_before < 64 * 1024
    gc.collect()
    assert sys.getrefcount(arg) == refs_before
    assert _live_cpp_coroutines() <= coroutines_before


def test_completed_coroutines_are_freed():
    made = []

    async def main():
        for i in range(100):
            coro = execute_callable(_echo, i)
            made.append(weakref.ref(coro))
            assert await coro == i

    asyncio.run(main())
    gc.collect()
    assert [ref for ref in made if ref() is not None] == []


# --- stack ------------------------------------------------------------------------------------


@pytest.mark.parametrize("suspend", [True, False], ids=["through-the-loop", "never-suspending"])
def test_twenty_thousand_awaits_in_one_frame(suspend):
    steps = [CountingStep(f"s{i}", suspend) for i in range(20_000)]

    assert asyncio.run(execute_sequential_steps(steps, {}, {})) == {"count": 20_000}


def _step_chain(depth):
    step = NestingStep("leaf")
    for i in range(depth):
        step = NestingStep(f"level-{i}", step)
    return step


async def _nested_calls(depth):
    if depth == 0:
        await asyncio.sleep(0)
        return 0
    return await execute_callable(_nested_calls, depth - 1) + 1


def test_step_chain_a_few_hundred_deep():
    assert asyncio.run(_step_chain(300).execute_direct({}, {})) == {"depth": 300}


@pytest.mark.parametrize("drive", VALUE_DRIVERS)
def test_call_chain_a_few_hundred_deep(drive):
    assert drive(lambda: execute_callable(_nested_calls, 300)) == 300


def _run_script(source):
    return subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=600,
    )


DEEP_CHAINS = {
    # Every level a C++ coroutine awaiting the next: partial() keeps each level a coroutine function.
    "cpp-only": """
        f = leaf
        for _ in range(100_000):
            f = functools.partial(execute_callable, f)
        run = lambda: asyncio.run(execute_callable(f))
    """,
    "cpp-and-python": """
        async def nested(depth):
            if depth == 0:
                return await leaf()
            return await execute_callable(nested, depth - 1)
        run = lambda: asyncio.run(nested(100_000))
    """,
}


@pytest.mark.parametrize("chain", list(DEEP_CHAINS))
def test_very_deep_chain_raises_recursion_error(chain):
    source = (
        """
        import asyncio, functools
        from zorvik_pipeline.utils.async_utils import execute_callable

        async def leaf():
            await asyncio.sleep(0)
            return "leaf"
    """
        + DEEP_CHAINS[chain]
        + """
        try:
            run()
        except RecursionError:
            print("RecursionError")
        else:
            print("completed")
    """
    )
    done = _run_script(source)
    assert (done.returncode, done.stdout) == (0, "RecursionError\n"), done.stderr[:600]


def test_recursion_running_out_inside_a_cpp_body():
    # The C recursion budget is used up by a plain recursion through C calls (map), and the
    # coroutine is started at every depth on the way down: somewhere the limit is met inside
    # the C++ body, in a fresh interpreter where nothing has failed through a C++ body before.
    done = _run_script(
        """
        import sys
        sys.setrecursionlimit(100_000)
        from zorvik_pipeline.utils.async_utils import execute_callable

        async def answer():
            return 1

        def deep(n, coro):
            if n == 0:
                return coro.send(None)
            return next(map(lambda _: deep(n - 1, coro), [0]))

        for n in range(600, 3000):
            coro = execute_callable(answer)
            try:
                deep(n, coro)
            except StopIteration:
                coro.close()
            except RecursionError:
                print("RecursionError")
                break
        """
    )
    assert (done.returncode, done.stdout) == (0, "RecursionError\n"), done.stderr[:600]


def test_coroutine_refused_for_depth_is_finished():
    # When the depth guard refuses to start an awaited coroutine, the await has used it up: like a
    # native coroutine it is finished, and nothing may later claim it was never awaited.
    done = _run_script(
        """
        import asyncio, gc, warnings
        from zorvik_pipeline.utils.async_utils import execute_callable

        made = []

        async def nested(depth):
            if depth == 0:
                return 0
            coro = execute_callable(nested, depth - 1)
            made.append(coro)
            return await coro

        try:
            asyncio.run(nested(100_000))
        except RecursionError:
            print("RecursionError")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            made.clear()
            gc.collect()
        print("warnings:", [str(w.message) for w in caught])
        """
    )
    assert done.returncode == 0, done.stderr[:600]
    assert done.stdout.splitlines() == ["RecursionError", "warnings: []"]


# --- threads and context ----------------------------------------------------------------------


def test_plain_callable_runs_on_a_worker_with_a_copy_of_the_context():
    def work():
        seen = _request_id.get()
        _request_id.set("set-by-worker")
        return threading.get_ident(), seen

    async def main():
        _request_id.set("set-by-caller")
        worker_thread, seen = await execute_callable(work)
        return threading.get_ident(), worker_thread, seen, _request_id.get()

    loop_thread, worker_thread, seen, after = asyncio.run(main())

    assert worker_thread != loop_thread
    assert seen == "set-by-caller"
    assert after == "set-by-caller"


def test_coroutine_function_runs_in_the_callers_task_and_context():
    async def work():
        _request_id.set("set-by-callee")
        return asyncio.current_task(), threading.get_ident()

    async def main():
        task, thread = await execute_callable(work)
        return task is asyncio.current_task(), thread == threading.get_ident(), _request_id.get()

    # No Task of its own in between: the callee's context change is the caller's.
    assert asyncio.run(main()) == (True, True, "set-by-callee")


# ---------------------------------------------------------------------------
# Behaving like native coroutines in the corners
# ---------------------------------------------------------------------------


def test_a_coroutine_has_one_awaiter_at_a_time():
    async def main():
        gate = asyncio.get_running_loop().create_future()

        async def wait():
            return await gate

        shared = execute_callable(wait)
        first = asyncio.ensure_future(_await(shared))
        await asyncio.sleep(0)
        second = asyncio.ensure_future(_await(shared))
        await asyncio.sleep(0)
        gate.set_result("done")
        return await asyncio.gather(first, second, return_exceptions=True)

    async def _await(c):
        return await c

    first, second = asyncio.run(main())
    assert first == "done"
    assert isinstance(second, RuntimeError)
    assert str(second) == "coroutine is being awaited already"


def test_generator_based_coroutines_are_awaited():
    import types

    @types.coroutine
    def legacy():
        yield from asyncio.sleep(0).__await__()
        return {"x": 1}

    class Legacy(BasePipelineStep):
        def execute(self, state, config):
            return legacy()

    assert asyncio.run(Legacy("l").execute_direct({}, {})) == {"x": 1}


def test_a_handler_runs_as_inside_the_except_block():
    seen = []

    def fallback(error, state, config, context):
        seen.append(sys.exception())
        return {"handled": True}

    class Failing(BasePipelineStep):
        async def execute(self, state, config):
            raise ValueError("boom")

    step = Failing("f", error_handler=FallbackStepErrorHandler(fallback))
    assert asyncio.run(step.execute_direct({}, {})) == {"handled": True}
    assert isinstance(seen[0], ValueError)
    assert sys.exception() is None


def test_a_pending_coroutine_in_a_cycle_is_collected():
    class Holder(BasePipelineStep):
        async def execute(self, state, config):
            return None

    holder = Holder("h")
    holder.pending = holder.execute_direct({}, {})
    alive = weakref.ref(holder)
    del holder
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        gc.collect()
    assert alive() is None


def test_steps_with_coroutine_methods_deep_copy():
    import copy

    from zorvik_core.utils.retry import RetryConfig

    class Plain(BasePipelineStep):
        async def execute(self, state, config):
            return None

    step = Plain("p", retry_config=RetryConfig(max_retries=1))
    clone = copy.deepcopy(step)
    assert clone.name == "p" and clone is not step
    assert clone.retry_policy.max_attempts == 2
    assert copy.deepcopy(BasePipelineStep._execute_with_error_handling) is BasePipelineStep._execute_with_error_handling
