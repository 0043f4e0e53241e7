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

void prepend_context(py::handle exc, py::handle text) {
    py::object first = steal(PyUnicode_FromFormat("%S: ", text.ptr()));
    prepend_arg(exc, first, text);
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

Global::Global(py::module_ m, const char* name) : dict_(keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())))), name_(intern(name)) {}

py::object Global::get() const {
    PyObject* v = PyDict_GetItemWithError(dict_, name_);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

std::pair<py::object, py::object> unpack2(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    py::object items = steal(PySequence_Tuple(pair.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n != 2) {
        if (n > 2)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        throw py::error_already_set();
    }
    return {borrow(PyTuple_GET_ITEM(items.ptr(), 0)), borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

py::object as_key_list(py::handle value) {
    if (PyList_Check(value.ptr())) return borrow(value.ptr());
    py::list one;
    one.append(value);
    return one;
}

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace zr

