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
py::object init_at_level(HandlerSelfParams a) {
    init_base(a.self, Level);
    return py::none();
}

// The rest of __init__ of a strategy with one field: the base's, logging
// warnings, then the field `name` set to `value`.
py::object init_with_field(py::handle self, PyObject* name, py::handle value);

// The end of the docstring of every strategy that turns a failure into a result.
#define HANDLED_FAILURE_NOTE                                                                      \
    "\n\nA failure it handles becomes a result, so it never reaches the retry policy of the step's\n" \
    "node: a retry configuration given with this handler is not applied."

// A strategy's `_handle(self, error, state, config, context)`: what passes
// through a step passes on, the very object, before `Impl` sees it.
template <py::object (*Impl)(HandleParams)>
py::object strategy_handle(HandleParams a) {
    pass_handling(a.error);
    return Impl(a);
}

// What a handler does with a step's failure: raises it (the library's raising
// strategy itself), turns it into a result (the keeping, emptying and
// fallback strategies and their subclasses), or either (any other handler:
// nothing is known of it).
enum class FailureOutcome { raised, result, unknown };
FailureOutcome failure_outcome(py::handle handler);

// A strategy class deriving from BaseStepErrorHandler, bound in `m`, that
// does `outcome` with a failure.
py::object build_strategy(py::module_ m, const char* name, const char* doc, FailureOutcome outcome,
                          const zr::Body& init, const zr::Body& handle_impl, const char* init_doc = nullptr);

}  // namespace zp
