// zorvik_pipeline.steps.step_error_handler.keep_step_error_handler: a failure changes no state key.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

py::object keep_init(zr::Args& a) {
    init_base(a[0], 30);
    return py::none();
}

py::object keep_handle(zr::Args&) { return py::none(); }

}  // namespace

void exec_keep_handler(py::module_ m) {
    build_strategy(m, "KeepStepErrorHandler",
                   "Strategy that preserves the current state on error.\n\n"
                   "A failure it handles becomes a result, so it never reaches the retry policy of the step's\n"
                   "node: a retry configuration given with this handler is not applied.",
                   "(self)", keep_init, keep_handle);
}

}  // namespace zp
