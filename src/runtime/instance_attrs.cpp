/*
 * Reads one of the init() names from an object's instance __dict__ when its class keeps the
 * generic attribute lookup and has no data descriptor under any recorded name. That per-class
 * check runs once per version tag through the ClassCache. In every other case, and on a miss,
 * PyObject_GetAttr answers.
 */
#include "instance_attrs.hpp"

namespace zr {

namespace {
// Any non-null pointer: the cached "plain fields".
const char kPlain = 0;
}  // namespace

void InstanceAttrs::init(std::initializer_list<const char*> names) {
    for (const char* name : names) names_.push_back(intern(name));
    // Answers cached before this call were worked out for the old list of names, so they are
    // dropped.
    cache_.clear();
}

py::object InstanceAttrs::get(py::handle obj, PyObject* name) {
    const void* plain = cache_.get(Py_TYPE(obj.ptr()), [this](PyTypeObject* type) -> const void* {
        if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        for (PyObject* n : names_) {
            PyObject* found = _PyType_Lookup(type, n);  // never raises
            if (found && Py_TYPE(found)->tp_descr_set) return nullptr;
        }
        return &kPlain;
    });
    if (plain) {
        PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
        if (slot && *slot) {
            PyObject* value = PyDict_GetItemWithError(*slot, name);
            if (value) return borrow(value);
        }
        // A null from PyDict_GetItemWithError with no error set is a plain miss and falls through
        // to getattr.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return steal(PyObject_GetAttr(obj.ptr(), name));
}

}  // namespace zr
