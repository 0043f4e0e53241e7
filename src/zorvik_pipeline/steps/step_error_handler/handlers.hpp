#pragma once

#include "../../../runtime/function.hpp"

namespace zp {

// Names of the base class and of every strategy module.
#define HANDLER_NAMES(X)                                                                                   \
    X(log_level) X(logger) X(log) X(exc_info) X(_log_error) X(_handle) X(output_state) X(fallback) \
        X(dunder_init, "__init__")
struct HandlerNames {
    ZR_NAMES(HANDLER_NAMES)
};
extern HandlerNames handler_names;

// Fills `handler_names` and binds the names every handler module imports.
void init_handler_module(py::module_ m);

// Runs BaseStepErrorHandler.__init__(self, level).
void init_base(py::handle self, int level);

// A strategy class deriving from BaseStepErrorHandler, bound in `m`.
py::object build_strategy(py::module_ m, const char* name, const char* doc, const char* init_sig, zr::SyncImpl init,
                          zr::SyncImpl handle_impl, const char* init_doc = nullptr);

}  // namespace zp
