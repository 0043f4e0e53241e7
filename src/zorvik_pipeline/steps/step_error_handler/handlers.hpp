#pragma once

#include "../../../runtime/function.hpp"

namespace zp {

// Binds the names every handler module imports.
void init_handler_module(py::module_ m);

// Runs BaseStepErrorHandler.__init__(self, level).
void init_base(py::handle self, int level);

// A strategy class deriving from BaseStepErrorHandler, bound in `m`.
py::object build_strategy(py::module_ m, const char* name, const char* doc, const char* init_sig, zr::SyncImpl init,
                          zr::SyncImpl handle_impl);

}  // namespace zp
