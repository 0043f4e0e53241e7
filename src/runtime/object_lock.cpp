#include "object_lock.hpp"

#include <unordered_map>

namespace zr {

namespace {

struct Entry {
    PyObject* ref;   // owned: the weak reference whose callback removes the entry
    PyObject* lock;  // owned
};

// Never destroyed: callbacks may still run while the interpreter shuts down.
std::unordered_map<PyObject*, Entry>& table() {
    static auto* locks = new std::unordered_map<PyObject*, Entry>();
    return *locks;
}

// Set on first use, under the GIL (never through a function-local static:
// its guard would be held across an import that may switch threads).
PyObject* g_rlock_type = nullptr;
PyObject* g_shared_lock = nullptr;
PyObject* g_acquire = nullptr;
PyObject* g_release = nullptr;

py::object new_lock() {
    if (!g_rlock_type) {
        py::object type = import_attr("_thread", "RLock");
        if (!g_rlock_type) g_rlock_type = keep(type);
    }
    return steal(PyObject_CallNoArgs(g_rlock_type));
}

// The weak reference's callback; its self is the object's address.
PyObject* forget(PyObject* key, PyObject* ref) {
    void* address = PyLong_AsVoidPtr(key);
    if (!address && PyErr_Occurred()) return nullptr;
    auto& locks = table();
    auto it = locks.find(static_cast<PyObject*>(address));
    if (it != locks.end() && it->second.ref == ref) {
        Entry gone = it->second;
        locks.erase(it);
        Py_DECREF(gone.lock);
        Py_DECREF(gone.ref);
    }
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"forget_object_lock", forget, METH_O, nullptr};

py::object lock_of(py::handle obj) {
    auto& locks = table();
    auto it = locks.find(obj.ptr());
    if (it != locks.end()) return borrow(it->second.lock);
    py::object lock = new_lock();
    py::object key = steal(PyLong_FromVoidPtr(obj.ptr()));
    py::object callback = steal(PyCFunction_New(&forget_def, key.ptr()));
    PyObject* ref = PyWeakref_NewRef(obj.ptr(), callback.ptr());
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        if (!g_shared_lock) {
            py::object shared = new_lock();
            if (!g_shared_lock) g_shared_lock = keep(shared);
        }
        return borrow(g_shared_lock);
    }
    py::object owned_ref = steal(ref);
    // Making the lock and the reference may have run Python code (a
    // collection), and another thread may have given the object its lock
    // meanwhile: that one wins; our reference dies without calling back.
    it = locks.find(obj.ptr());
    if (it != locks.end()) return borrow(it->second.lock);
    locks.emplace(obj.ptr(), Entry{owned_ref.release().ptr(), Py_NewRef(lock.ptr())});
    return lock;
}

}  // namespace

ObjectLock::ObjectLock(py::handle obj) {
    if (!g_acquire) g_acquire = intern("acquire");
    if (!g_release) g_release = intern("release");
    py::object lock = lock_of(obj);
    call_method(lock, g_acquire);
    lock_ = std::move(lock);
}

ObjectLock::~ObjectLock() {
    // Leave an error being raised untouched; releasing a lock this thread
    // holds cannot fail.
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallMethodNoArgs(lock_.ptr(), g_release);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(lock_.ptr());
    PyErr_SetRaisedException(raised);
}

}  // namespace zr
