#include "own_methods.hpp"

namespace zr {

namespace detail {

PyObject* class_attribute(PyTypeObject* type, PyObject* name) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    return _PyType_Lookup(type, name);  // never raises
}

namespace {
template <typename Names>
bool shadowed(PyObject* obj, const Names& names) {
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
}  // namespace

bool instance_may_shadow(PyObject* obj, std::initializer_list<PyObject*> names) { return shadowed(obj, names); }
bool instance_may_shadow(PyObject* obj, const std::vector<PyObject*>& names) { return shadowed(obj, names); }

}  // namespace detail

namespace {
// Any non-null pointer: the cached "all ours".
const char kOurs = 0;
}  // namespace

void OwnMethods::init(py::handle cls, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        PyObject* fn = detail::class_attribute(reinterpret_cast<PyTypeObject*>(cls.ptr()), intern(name));
        if (!fn) throw std::runtime_error(std::string("no method ") + name + " to check");
        add(name, fn);
    }
}

void OwnMethods::add(const char* name, py::handle fn) {
    names_.push_back(intern(name));
    fns_.push_back(keep(borrow(fn.ptr())));
    cache_.clear();
}

bool OwnMethods::ours(py::handle obj) {
    const void* answer = cache_.get(Py_TYPE(obj.ptr()), [this](PyTypeObject* type) -> const void* {
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (detail::class_attribute(type, names_[i]) != fns_[i]) return nullptr;
        return &kOurs;
    });
    return answer && !detail::instance_may_shadow(obj.ptr(), names_);
}

void MethodSwitch::init(const char* name) { name_ = intern(name); }

void MethodSwitch::add(py::handle fn, const void* data) {
    fns_.emplace_back(keep(borrow(fn.ptr())), data);
    cache_.clear();
}

const void* MethodSwitch::find(py::handle obj) {
    const void* data = cache_.get(Py_TYPE(obj.ptr()), [this](PyTypeObject* type) -> const void* {
        PyObject* found = detail::class_attribute(type, name_);
        for (const auto& [fn, d] : fns_)
            if (found == fn) return d;
        return nullptr;
    });
    if (!data || detail::instance_may_shadow(obj.ptr(), {name_})) return nullptr;
    return data;
}

void OwnMethod::add(py::handle cls, Body body) {
    PyObject* fn = detail::class_attribute(reinterpret_cast<PyTypeObject*>(cls.ptr()), name_);
    if (!fn) throw std::runtime_error(std::string("no method ") + PyUnicode_AsUTF8(name_) + " to check");
    if (count_ == bodies_.size()) throw std::runtime_error("too many bodies for one method");
    bodies_[count_] = body;
    switch_.add(fn, &bodies_[count_++]);
}

}  // namespace zr
