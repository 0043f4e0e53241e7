// Shared with the steps that run user callables through execute_callable.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// True when awaiting `executor(func, ...)` means awaiting `func(...)` and
// nothing more: `executor` is the library's own execute_callable and `func` a
// coroutine function. A caller may then call `func` itself and save a
// coroutine per call.
bool runs_as_coroutine(py::handle executor, py::handle func);

}  // namespace zp
