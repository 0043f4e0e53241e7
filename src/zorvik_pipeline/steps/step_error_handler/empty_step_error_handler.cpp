// zorvik_pipeline.steps.step_error_handler.empty_step_error_handler: a failure sets the output keys to None.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

#define EMPTY_INIT_PARAMS(P, D, V) P(self) P(output_state)
ZR_PARAMS(EmptyInitParams, EMPTY_INIT_PARAMS);

// `output_state` is normalised with `zr::as_key_list` and stored after the base `__init__`, which
// logs at the warning level.
py::object empty_init(EmptyInitParams a) {
    return init_with_field(a.self, handler_names.output_state, zr::as_key_list(a.output_state));
}

// Each stored key maps to None. For example, `["a", "b"]` gives `{"a": None, "b": None}`, and an
// empty list gives an empty update.
py::object empty_handle(HandleParams a) {
    py::object keys = zr::getattr(a.self, handler_names.output_state);
    py::dict result;
    for (auto key : keys) result[key] = py::none();
    return result;
}

}  // namespace

void exec_empty_handler(py::module_ m) {
    build_strategy(
        m, "EmptyStepErrorHandler",
        "Strategy that replace the current state of the output states to None on error." HANDLED_FAILURE_NOTE,
        FailureOutcome::result, empty_init, strategy_handle<empty_handle>);
}

}  // namespace zp
