#pragma once

#include "../../../runtime/function.hpp"
#include "../../utils/control_flow.hpp"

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

// The levels strategies log failures at: logging.WARNING, logging.ERROR.
constexpr int kWarning = 30;
constexpr int kError = 40;

#define HANDLER_SELF_PARAMS(P, D, V) P(self)
ZR_PARAMS(HandlerSelfParams, HANDLER_SELF_PARAMS);

// handle(self, error, state, config, context) and each strategy's _handle.
#define HANDLE_PARAMS(P, D, V) P(self) P(error) P(state) P(config) P(context)
ZR_PARAMS(HandleParams, HANDLE_PARAMS);

// __init__(self) of a strategy with no field of its own: the base's, logging
// at `Level`.
template <int Level>
py::object init_at_level(zr::Args& args) {
    HandlerSelfParams a{args};
    init_base(a.self, Level);
    return py::none();
}

// The end of the docstring of every strategy that turns a failure into a result.
#define HANDLED_FAILURE_NOTE                                                                      \
    "\n\nA failure it handles becomes a result, so it never reaches the retry policy of the step's\n" \
    "node: a retry configuration given with this handler is not applied."

// A strategy's `_handle(self, error, state, config, context)`: what passes
// through a step passes on, the very object, before `Impl` sees it.
template <zr::SyncImpl Impl>
py::object strategy_handle(zr::Args& args) {
    HandleParams a{args};
    pass_handling(a.error);
    return Impl(args);
}

// A strategy class deriving from BaseStepErrorHandler, bound in `m`.
py::object build_strategy(py::module_ m, const char* name, const char* doc, const char* init_sig, zr::SyncImpl init,
                          zr::SyncImpl handle_impl, const char* init_doc = nullptr);

}  // namespace zp
