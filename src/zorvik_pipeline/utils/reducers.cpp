#include "reducers.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>

namespace zp {

namespace {

// What the functions below share, made on first use. Never destroyed: it
// would outlive the interpreter.
struct Shared {
    // The current reducers, None by default.
    py::object var;
    // id(app) -> (weakref to app, its reducers). Entries whose graph has
    // died are swept now and then as graphs are added.
    py::object cache;
    py::object binop;
    py::object overwrite;
    PyObject* channels;
    PyObject* op;
    PyObject* update;
    PyObject* value;
};

const Shared& shared() {
    // Made with the GIL released while another thread makes it: making it
    // may run Python code, which may switch threads.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Shared> storage;
    return storage
        .call_once_and_store_result([] {
            Shared made;
            made.var = zr::steal(PyContextVar_New("zorvik_pipeline_reducers", Py_None));
            made.cache = zr::steal(PyDict_New());
            made.binop = zr::import_attr("langgraph.channels", "BinaryOperatorAggregate");
            made.overwrite = zr::import_attr("langgraph.types", "Overwrite");
            made.channels = zr::intern("channels");
            made.op = zr::intern("operator");
            made.update = zr::intern("update");
            made.value = zr::intern("value");
            return made;
        })
        .get_stored();
}

PyObject* reducers_var() { return shared().var.ptr(); }
PyObject* cache() { return shared().cache.ptr(); }

// An app that is no compiled graph (anything with an `ainvoke`) has none.
py::object reducers_of(py::handle app) {
    const Shared& s = shared();
    PyObject* found = PyObject_GetAttr(app.ptr(), s.channels);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object channels = zr::steal(found);
    if (!PyDict_Check(channels.ptr())) return py::none();
    py::list items = zr::steal(PyDict_Items(channels.ptr()));
    py::dict reducers;
    for (auto item : items) {
        auto [key, channel] = zr::unpack2(item);
        if (zr::isinstance(channel, s.binop)) reducers[key] = zr::getattr(channel, s.op);
    }
    if (PyDict_GET_SIZE(reducers.ptr()) == 0) return py::none();
    return reducers;
}

void drop_dead_entries() {
    py::list dead;
    Py_ssize_t pos = 0;
    PyObject *key, *entry;
    while (PyDict_Next(cache(), &pos, &key, &entry))
        if (PyWeakref_GetObject(PyTuple_GET_ITEM(entry, 0)) == Py_None) dead.append(key);
    for (auto key : dead)
        if (PyDict_DelItem(cache(), key.ptr()) < 0) throw py::error_already_set();
}

// The entry of the graph asked about last: a pipeline run again and again
// asks about the same graph, and finds it with one comparison. The weak
// reference never matches a later graph at the same address.
struct LastEntry {
    zr::Kept ref, reducers;

    PyObject* find(py::handle app) const {
        PyObject* ref_now = ref.get();
        return ref_now && PyWeakref_GetObject(ref_now) == app.ptr() ? reducers.get() : nullptr;
    }
    void remember(py::handle entry) {
        // The evicted pair is released once both slots hold the new one.
        py::object old_ref = ref.exchange(zr::borrow(PyTuple_GET_ITEM(entry.ptr(), 0)));
        py::object old_reducers = reducers.exchange(zr::borrow(PyTuple_GET_ITEM(entry.ptr(), 1)));
    }
} last;

}  // namespace

py::object graph_reducers(py::handle app) {
    if (PyObject* found = last.find(app)) return zr::borrow(found);
    py::object id = zr::steal(PyLong_FromVoidPtr(app.ptr()));
    PyObject* entry = PyDict_GetItemWithError(cache(), id.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (entry && PyWeakref_GetObject(PyTuple_GET_ITEM(entry, 0)) == app.ptr()) {
        py::object held = zr::borrow(entry);
        last.remember(held);
        return zr::borrow(PyTuple_GET_ITEM(held.ptr(), 1));
    }
    py::object reducers = reducers_of(app);
    PyObject* ref = PyWeakref_NewRef(app.ptr(), nullptr);
    if (!ref) {
        // A graph that takes no weak reference is not cached.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return reducers;
    }
    py::object held = zr::steal(ref);
    // Entries of graphs that died are swept once the cache has doubled since
    // the last sweep, so adding a graph costs the same however many came before.
    static Py_ssize_t sweep_at = 64;
    if (PyDict_GET_SIZE(cache()) >= sweep_at) {
        drop_dead_entries();
        sweep_at = std::max<Py_ssize_t>(64, 2 * PyDict_GET_SIZE(cache()));
    }
    py::object fresh = py::make_tuple(held, reducers);
    if (PyDict_SetItem(cache(), id.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
    last.remember(fresh);
    return reducers;
}

py::object enter_reducers(py::handle reducers) {
    if (current_reducers().is(reducers)) return py::object();
    return zr::steal(PyContextVar_Set(reducers_var(), reducers.ptr()));
}

void leave_reducers(py::handle token) noexcept {
    if (!token) return;
    PyObject* raised = PyErr_GetRaisedException();
    if (PyContextVar_Reset(reducers_var(), token.ptr()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

py::object current_reducers() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(reducers_var(), nullptr, &value) < 0) throw py::error_already_set();
    return zr::steal(value);
}

namespace {

// Whether the mapping holds `key`, and its value when it does.
py::object held_value(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return value ? zr::borrow(value) : py::object();
    }
    if (!zr::contains(mapping, key)) return py::object();
    return zr::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

}  // namespace

void fold_update(py::handle reducers, py::handle target, py::handle update, bool state) {
    const Shared& s = shared();
    py::dict values;
    if (PyDict_Check(update.ptr())) {
        if (PyDict_Update(values.ptr(), update.ptr()) < 0) throw py::error_already_set();
    } else {
        zr::call_method(values, s.update, update);
    }
    // A snapshot of the pairs: a reducer is user code.
    py::list items = zr::steal(PyDict_Items(values.ptr()));
    for (auto item : items) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        py::object value = zr::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        PyObject* found = PyDict_GetItemWithError(reducers.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            py::object reducer = zr::borrow(found);
            py::object before = held_value(target, key);
            if (zr::isinstance(value, s.overwrite)) {
                // Replaces what came before, as in the graph.
                if (state) value = zr::getattr(value, s.value);
            } else if (before && zr::isinstance(before, s.overwrite)) {
                // An update that overwrites, then adds: still an overwrite.
                py::object wrapped = zr::getattr(before, s.value);
                PyObject* argv[] = {wrapped.ptr(), value.ptr()};
                py::object folded = zr::steal(PyObject_Vectorcall(reducer.ptr(), argv, 2, nullptr));
                value = zr::steal(PyObject_CallOneArg(s.overwrite.ptr(), folded.ptr()));
            } else if (before) {
                PyObject* argv[] = {before.ptr(), value.ptr()};
                value = zr::steal(PyObject_Vectorcall(reducer.ptr(), argv, 2, nullptr));
            }
        }
        if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
}

}  // namespace zp
