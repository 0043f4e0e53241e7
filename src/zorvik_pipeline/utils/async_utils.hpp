// The one test of "is this awaited": what execute_callable awaits on the loop
// rather than running on a worker thread. Everything else that decides between
// the two (the builders' condition wrappers, the map-reduce step's direct map
// calls) asks the same question here, so an object whose __call__ is a
// coroutine function behaves like an `async def` function everywhere.
#pragma once

#include "../../runtime/coro.hpp"

namespace zp {

// The awaitable `executor(func, arg)` returns: `func(arg)` itself for a
// coroutine function run by our own execute_callable (no coroutine of ours
// around it), else `executor(func, arg)`. Awaiting the result is awaiting
// `executor(func, arg)`.
py::object start_execution(py::handle executor, py::handle func, py::handle arg);

// inspect.isawaitable(obj), answering the usual results of a call without the
// Python-level call.
bool is_awaitable(py::handle obj);

// True for a coroutine function (inspect.iscoroutinefunction) and for an
// object whose __call__ is one; false for a class.
bool is_coroutine_function(py::handle func);

// Awaits a[0], the future asyncio.gather gave for a step's concurrent runs
// (the branches of a squashed parallel step, the items of a map-reduce step),
// and gives their results. When a run raises LangGraph's control flow (an
// interrupt, say), the runs still going are awaited to their end, their
// results and failures discarded, before it propagates: the node re-runs
// them all on resume, and nothing of it may go on after it has paused. Any
// other failure ends the wait at once, as gather's does. Run inline
// (`co_await await_gathered(zr::args_of(t))` with `t` held in a Local).
zr::Task await_gathered(zr::Args a);

}  // namespace zp
