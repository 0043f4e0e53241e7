// zorvik_pipeline.steps.step_error_handler.raise_step_error_handler: raises failures with the step's context.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

// Both are bound by `exec_raise_handler` before the class exists, so `raise_handle` can rely on
// them.
zr::Global g_invoker_error, g_asyncio;

py::object raise_handle(HandleParams a) {
    py::handle error = a.error;
    // The failure record is rendered with `str()` once, and that text is used for both branches.
    py::str text(a.context);
    // The kept types: BaseInvokerError, TimeoutError and CancelledError.
    py::tuple kept =
        py::make_tuple(g_invoker_error.get(), py::handle(PyExc_TimeoutError), g_asyncio.get().attr("CancelledError"));
    // An error of a kept type is re-raised as the very same object, with the context text
    // prepended. Any other error is wrapped instead.
    if (zr::isinstance(error, kept)) {
        zr::prepend_context(error, text);
        zr::reraise(error);
    }
    // The wrapper is a `RuntimeError` whose message is the context text, raised from the original
    // error so it stays attached as the cause.
    py::object rt = zr::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.ptr()));
    zr::raise_from(rt, error);
}

}  // namespace

void exec_raise_handler(py::module_ m) {
    zr::import_all(m, {
                          {"asyncio", nullptr, &g_asyncio},
                          {"zorvik_inference.exceptions", "BaseInvokerError", &g_invoker_error},
                      });
    // Registered as the raising strategy and logs at `kError`. `failure_outcome` compares exact
    // types, so a subclass of it reports `unknown`.
    build_strategy(m, "RaiseStepErrorHandler", "Strategy that raises exceptions with enhanced context.",
                   FailureOutcome::raised, init_at_level<kError>, strategy_handle<raise_handle>);
}

}  // namespace zp
