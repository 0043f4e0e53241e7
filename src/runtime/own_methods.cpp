#include "own_methods.hpp"

namespace zr {

namespace detail {

PyObject* class_attribute(PyTypeObject* type, PyObject* name) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    return _PyType_Lookup(type, name);  // never raises
}

bool instance_may_shadow(PyObject* obj, const std::vector<PyObject*>& names) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
        return false;  // no instance __dict__ at all
    }
    PyObject* dict = *slot;
    if (!dict) return false;
    // PyDict_Contains tells a lookup error apart by its result: a miss, the
    // common answer, asks nothing of the thread's error state.
    for (PyObject* name : names) {
        const int found = PyDict_Contains(dict, name);
        if (found > 0) return true;
        if (found < 0) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

}  // namespace detail

namespace {
PyObject* function_of(py::handle cls, PyObject* name) {
    PyObject* fn = detail::class_attribute(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
    if (!fn) throw std::runtime_error(std::string("no method ") + PyUnicode_AsUTF8(name) + " to check");
    return fn;
}
}  // namespace

void OwnMethod::init(py::handle cls, std::initializer_list<const char*> names) {
    reset();
    for (const char* name : names) names_.push_back(intern(name));
    for (PyObject* name : names_) fns_.push_back(keep(borrow(function_of(cls, name))));
    bodies_.emplace_back();
}

void OwnMethod::init(const char* name) {
    reset();
    names_.push_back(intern(name));
}

// A module executed again (its first import failed) records its new class
// from the start.
void OwnMethod::reset() {
    names_.clear();
    fns_.clear();
    bodies_.clear();
    cache_.clear();
}

void OwnMethod::add(py::handle cls, const Body& body) { add_function(function_of(cls, name()), body); }

void OwnMethod::add_function(py::handle fn, const Body& body) {
    if (names_.size() != 1) throw std::runtime_error("a body belongs to a method of one name");
    fns_.push_back(keep(borrow(fn.ptr())));
    bodies_.push_back(body);
    // Rows may have moved: no cached answer points into them any more.
    cache_.clear();
}

const Body* OwnMethod::find(py::handle obj) {
    const void* found = cache_.get(Py_TYPE(obj.ptr()), [this](PyTypeObject* type) -> const void* {
        const std::size_t width = names_.size();
        for (std::size_t row = 0; row < bodies_.size(); ++row) {
            std::size_t i = 0;
            while (i < width && detail::class_attribute(type, names_[i]) == fns_[row * width + i]) ++i;
            if (i == width) return &bodies_[row];
        }
        return nullptr;
    });
    if (!found || detail::instance_may_shadow(obj.ptr(), names_)) return nullptr;
    return static_cast<const Body*>(found);
}

}  // namespace zr
