// The one test of "is this awaited": what execute_callable awaits on the loop
// rather than running on a worker thread. Everything else that decides between
// the two (the builders' condition wrappers, the map-reduce step's direct map
// calls) asks the same question here, so an object whose __call__ is a
// coroutine function behaves like an `async def` function everywhere.
#pragma once

#include "../../runtime/function.hpp"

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

#define GATHER_PARAMS(P, D, V) P(runs)
ZR_PARAMS(GatherParams, GATHER_PARAMS);

// Runs a step's concurrent runs (the branches of a squashed parallel step,
// the items of a map-reduce step) and gives their results in order. `runs` is
// a list of the runs, not started: each is replaced by its task on the running
// loop, so the caller can read the tasks' outcomes afterwards. The first
// failure propagates at once, as gather's does, the other runs left going.
// When a run raises LangGraph's control flow (an interrupt, say), the others
// are awaited to their end, their results and failures discarded, before it
// propagates: the node re-runs them all on resume, and nothing of it may go on
// after it has paused. When the node is cancelled, at any point, every run is
// cancelled and awaited before the cancellation leaves it. Run inline
// (`co_await await_gathered({zr::args_of(t)})` with `t` held in a Local).
zr::Task await_gathered(GatherParams a);

}  // namespace zp
