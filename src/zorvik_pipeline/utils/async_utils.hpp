// The one test of "is this awaited": what execute_callable awaits on the loop
// rather than running on a worker thread. Everything else that decides between
// the two (the builders' condition wrappers, the map-reduce step's direct map
// calls) asks the same question here, so an object whose __call__ is a
// coroutine function behaves like an `async def` function everywhere.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// True for a coroutine function (inspect.iscoroutinefunction) and for an
// object whose __call__ is one; false for a class.
bool is_coroutine_function(py::handle func);

}  // namespace zp
