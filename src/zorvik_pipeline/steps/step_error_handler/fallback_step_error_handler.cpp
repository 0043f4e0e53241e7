// zorvik_pipeline.steps.step_error_handler.fallback_step_error_handler: a failure becomes a fallback's result.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

#define FALLBACK_INIT_PARAMS(P, D, V) P(self) P(fallback)
ZR_PARAMS(FallbackInitParams, FALLBACK_INIT_PARAMS);

// The fallback is stored as given, with no check that it is callable; the base `__init__` runs
// first, logging at the warning level.
py::object fallback_init(FallbackInitParams a) { return init_with_field(a.self, handler_names.fallback, a.fallback); }

// The fallback is called positionally as `fallback(error, state, config, context)` through
// vectorcall with exactly four arguments. Its return value is passed back unchanged as the step's
// update, and None leaves the state as it is.
py::object fallback_handle(HandleParams a) {
    py::object fallback = zr::getattr(a.self, handler_names.fallback);
    PyObject* argv[] = {a.error.ptr(), a.state.ptr(), a.config.ptr(), a.context.ptr()};
    return zr::steal(PyObject_Vectorcall(fallback.ptr(), argv, 4, nullptr));
}

}  // namespace

// `FailureOutcome::result` adds the class to the list `failure_outcome` checks, so instances of
// this class and its subclasses report that a failure becomes a result.
void exec_fallback_handler(py::module_ m) {
    build_strategy(
        m, "FallbackStepErrorHandler", "Strategy that executes a fallback callable on error." HANDLED_FAILURE_NOTE,
        FailureOutcome::result, fallback_init, strategy_handle<fallback_handle>,
        "Initialize the handler.\n\n"
        "Args:\n"
        "    fallback (Callable[[BaseException, Any, RunnableConfig, ErrorContext], dict[str, Any] | None]):\n"
        "        Called as `fallback(error, state, config, context)` with the failure, the state the\n"
        "        step was given (a dict, or the model of a pipeline whose state type is a pydantic\n"
        "        model), the run configuration and the failure record. What it returns is the\n"
        "        step's state update; None changes nothing. A cancelled step reaches it too, with\n"
        "        the `asyncio.CancelledError`, and the cancellation still ends the run.");
}

}  // namespace zp
