// The one test of "is this awaited": what execute_callable awaits on the loop
// rather than running on a worker thread. Everything else that decides between
// the two (the builders' condition wrappers, the map-reduce step's direct map
// calls) asks the same question here, so an object whose __call__ is a
// coroutine function behaves like an `async def` function everywhere.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// True when awaiting `executor(func, ...)` means awaiting `func(...)` and
// nothing more: `executor` is the library's own execute_callable and `func` a
// coroutine function. A caller may then call `func` itself and save a
// coroutine per call.
bool runs_as_coroutine(py::handle executor, py::handle func);

// What `executor(func, arg)` returns to await, for one positional argument:
// when `executor` is the library's own execute_callable, the awaitable it
// would await itself (func(arg), or asyncio.to_thread(func, arg)) without the
// coroutine around it.
py::object start_call(py::handle executor, py::handle func, py::handle arg);

// True for a coroutine function (inspect.iscoroutinefunction) and for an
// object whose __call__ is one; false for a class.
bool is_coroutine_function(py::handle func);

}  // namespace zp
