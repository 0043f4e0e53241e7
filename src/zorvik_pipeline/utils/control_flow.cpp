#include "control_flow.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace zp {

namespace {

PyObject* bubble_up_class() {
    // The import may switch threads: made once, with the GIL released while
    // another thread makes it.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return zr::import_attr("langgraph.errors", "GraphBubbleUp"); })
        .get_stored()
        .ptr();
}

PyObject* interrupt_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return zr::import_attr("langgraph.errors", "GraphInterrupt"); })
        .get_stored()
        .ptr();
}

}  // namespace

bool is_control_flow(py::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), bubble_up_class()) != 0; }

bool is_interrupt(py::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), interrupt_class()) != 0; }

void pass_control_flow(py::handle exc) {
    if (is_control_flow(exc)) zr::reraise(exc);
}

}  // namespace zp
