// zorvik_pipeline.steps.step_error_handler.keep_step_error_handler: a failure changes no state key.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

// Returns None as the update, so no state key changes after the failure.
py::object keep_handle(HandleParams) { return py::none(); }

}  // namespace

// Logs failures at `kWarning` and registers as a strategy whose failures become results.
void exec_keep_handler(py::module_ m) {
    build_strategy(m, "KeepStepErrorHandler",
                   "Strategy that preserves the current state on error." HANDLED_FAILURE_NOTE, FailureOutcome::result,
                   init_at_level<kWarning>, strategy_handle<keep_handle>);
}

}  // namespace zp
