// zorvik_pipeline.steps.step_error_handler.empty_step_error_handler: a failure sets the output keys to None.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

#define EMPTY_INIT_PARAMS(P, D, V) P(self) P(output_state)
ZR_PARAMS(EmptyInitParams, EMPTY_INIT_PARAMS);

py::object empty_init(zr::Args& args) {
    EmptyInitParams a{args};
    init_base(a.self, kWarning);
    zr::setattr(a.self, handler_names.output_state, zr::as_key_list(a.output_state));
    return py::none();
}

py::object empty_handle(zr::Args& a) {
    py::object keys = zr::getattr(a[0], handler_names.output_state);
    py::dict result;
    for (auto key : keys) result[key] = py::none();
    return result;
}

}  // namespace

void exec_empty_handler(py::module_ m) {
    build_strategy(
        m, "EmptyStepErrorHandler",
        "Strategy that replace the current state of the output states to None on error." HANDLED_FAILURE_NOTE,
        EmptyInitParams::signature, empty_init, strategy_handle<empty_handle>);
}

}  // namespace zp
