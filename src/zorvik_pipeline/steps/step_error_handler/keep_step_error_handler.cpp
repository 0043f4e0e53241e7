// zorvik_pipeline.steps.step_error_handler.keep_step_error_handler: a failure changes no state key.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

#define KEEP_INIT_PARAMS(P, D, V) P(self)
ZR_PARAMS(KeepInitParams, KEEP_INIT_PARAMS);

py::object keep_init(zr::Args& args) {
    KeepInitParams a{args};
    init_base(a.self, 30);
    return py::none();
}

py::object keep_handle(zr::Args&) { return py::none(); }

}  // namespace

void exec_keep_handler(py::module_ m) {
    build_strategy(m, "KeepStepErrorHandler",
                   "Strategy that preserves the current state on error.\n\n"
                   "A failure it handles becomes a result, so it never reaches the retry policy of the step's\n"
                   "node: a retry configuration given with this handler is not applied.",
                   KeepInitParams::signature, keep_init, keep_handle);
}

}  // namespace zp
