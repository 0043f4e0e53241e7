// zorvik_pipeline.steps.step_error_handler.empty_step_error_handler: a failure sets the output keys to None.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

PyObject* s_output_state;


py::object empty_init(zr::Args& a) {
    init_base(a[0], 30);
    py::object output_state = a[1];
    if (!PyList_Check(output_state.ptr())) output_state = py::list(py::make_tuple(output_state));
    if (PyObject_SetAttr(a[0].ptr(), s_output_state, output_state.ptr()) < 0) throw py::error_already_set();
    return py::none();
}

py::object empty_handle(zr::Args& a) {
    py::object keys = zr::getattr(a[0], s_output_state);
    py::dict result;
    for (auto key : keys) result[key] = py::none();
    return result;
}

}  // namespace

void exec_empty_handler(py::module_ m) {
    s_output_state = zr::intern("output_state");
    build_strategy(m, "EmptyStepErrorHandler",
          "Strategy that replace the current state of the output states to None on error.",
          "(self, output_state)", empty_init, empty_handle);
}

}  // namespace zp
