#include "step_helpers.hpp"

namespace zp {

namespace {
PyObject* g_base_model;
PyObject* s_model_dump;
PyObject* s_configurable;
PyObject* s_prepare_mapped_inputs;
}  // namespace

void init_step_helpers() {
    if (g_base_model) return;
    g_base_model = zr::keep(zr::import_attr("pydantic", "BaseModel"));
    s_model_dump = zr::intern("model_dump");
    s_configurable = zr::intern("configurable");
    s_prepare_mapped_inputs = zr::intern("_prepare_mapped_inputs");
}

py::object plain_state(py::object state) {
    if (PyDict_CheckExact(state.ptr())) return state;  // the usual case, and never a model
    if (zr::isinstance(state, g_base_model)) return zr::call_method(state, s_model_dump);
    return state;
}

py::object merged_with_configurable(py::handle state, py::handle config) {
    py::dict merged;
    if (PyDict_Merge(merged.ptr(), state.ptr(), 1) < 0) throw py::error_already_set();
    py::object configurable = zr::steal(PyObject_GetItem(config.ptr(), s_configurable));
    if (PyDict_Merge(merged.ptr(), configurable.ptr(), 1) < 0) throw py::error_already_set();
    return merged;
}

py::object result_to_update(py::handle output_state, py::handle result) {
    py::dict update;
    Py_ssize_t n = PyObject_Length(output_state.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 1) {
        py::object key = zr::steal(PySequence_GetItem(output_state.ptr(), 0));
        update[key] = result;
        return update;
    }
    py::object keys = zr::steal(PyObject_GetIter(output_state.ptr()));
    py::object items = zr::steal(PyObject_GetIter(result.ptr()));
    while (true) {
        PyObject* key = PyIter_Next(keys.ptr());
        if (!key) break;
        py::object k = py::reinterpret_steal<py::object>(key);
        PyObject* item = PyIter_Next(items.ptr());
        if (!item) break;
        update[k] = py::reinterpret_steal<py::object>(item);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return update;
}

py::object input_keys_text(py::handle step, py::handle state) {
    try {
        py::object inputs = zr::call_method(step, s_prepare_mapped_inputs, state, py::dict());
        py::list keys = zr::steal(PySequence_List(inputs.ptr()));
        return py::repr(keys);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("<undetermined>");
    }
}

py::object as_key_list(py::handle value) {
    if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::list one;
    one.append(value);
    return one;
}

}  // namespace zp
