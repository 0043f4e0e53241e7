#include "common.hpp"

#include <new>
#include <stdexcept>

namespace zr {

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

py::object import_attr(const char* module, const char* attr) {
    py::object m = steal(PyImport_ImportModule(module));
    return steal(PyObject_GetAttrString(m.ptr(), attr));
}

void raise_from(py::handle exc, py::handle cause) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

void reraise(py::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

void prepend_arg(py::handle exc, py::handle first_if_args, py::handle only_if_empty) {
    py::object old = steal(PyObject_GetAttrString(exc.ptr(), "args"));
    Py_ssize_t n = PyTuple_Check(old.ptr()) ? PyTuple_GET_SIZE(old.ptr()) : PyObject_Length(old.ptr());
    if (n < 0) throw py::error_already_set();
    py::object args;
    if (n == 0) {
        args = steal(PyTuple_Pack(1, only_if_empty.ptr()));
    } else {
        py::tuple old_t = py::tuple(old);
        py::tuple t(n + 1);
        t[0] = first_if_args;
        for (Py_ssize_t i = 0; i < n; ++i) t[i + 1] = old_t[i];
        args = std::move(t);
    }
    if (PyObject_SetAttrString(exc.ptr(), "args", args.ptr()) < 0) throw py::error_already_set();
}

}  // namespace zr
