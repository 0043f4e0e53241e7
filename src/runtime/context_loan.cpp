/*
 * Implements ContextLoan on one context variable per instance, made on first use with None as its
 * default. lend stores an (owner, value) tuple and returns the reset token; find matches the
 * tuple's owner by identity; take stores None in its place.
 */
#include "context_loan.hpp"

namespace zr {

PyObject* ContextLoan::var() {
    return var_.call_once_and_store_result([this] { return steal(PyContextVar_New(name_, Py_None)); })
        .get_stored()
        .ptr();
}

py::object ContextLoan::lend(py::handle owner, py::handle value) {
    py::object loan = steal(PyTuple_Pack(2, owner.ptr(), value.ptr()));
    return steal(PyContextVar_Set(var(), loan.ptr()));
}

void ContextLoan::end(py::handle token) noexcept {
    if (!token) return;
    PyObject* raised = PyErr_GetRaisedException();
    // A token that is from another context, or already used, makes the reset fail; that error is
    // dropped and the saved exception restored.
    if (PyContextVar_Reset(var(), token.ptr()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

py::object ContextLoan::find(py::handle owner) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(var(), nullptr, &value) < 0) throw py::error_already_set();
    py::object loan = steal(value);
    if (!PyTuple_CheckExact(loan.ptr()) || PyTuple_GET_ITEM(loan.ptr(), 0) != owner.ptr()) return py::object();
    return borrow(PyTuple_GET_ITEM(loan.ptr(), 1));
}

py::object ContextLoan::take(py::handle owner) {
    py::object value = find(owner);
    if (value) steal(PyContextVar_Set(var(), Py_None));
    return value;
}

}  // namespace zr
