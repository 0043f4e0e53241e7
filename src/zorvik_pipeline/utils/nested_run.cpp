#include "nested_run.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace zp {

namespace {

// The loan: None, or the tuple (pipeline, entries).
PyObject* loan_var() {
    // Made with the GIL released while another thread makes it.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return zr::steal(PyContextVar_New("zorvik_pipeline_parent_run", Py_None)); })
        .get_stored()
        .ptr();
}

}  // namespace

py::object lend_parent_entries(py::handle pipeline, py::handle entries) {
    py::object loan = py::make_tuple(pipeline, entries);
    return zr::steal(PyContextVar_Set(loan_var(), loan.ptr()));
}

void end_loan(py::handle token) noexcept {
    if (!token) return;
    PyObject* raised = PyErr_GetRaisedException();
    if (PyContextVar_Reset(loan_var(), token.ptr()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

py::object take_parent_entries(py::handle pipeline) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(loan_var(), nullptr, &value) < 0) throw py::error_already_set();
    py::object loan = zr::steal(value);
    if (!PyTuple_CheckExact(loan.ptr()) || PyTuple_GET_ITEM(loan.ptr(), 0) != pipeline.ptr()) return py::object();
    zr::steal(PyContextVar_Set(loan_var(), Py_None));
    return zr::borrow(PyTuple_GET_ITEM(loan.ptr(), 1));
}

}  // namespace zp
