#include "reducers.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "../../runtime/context_loan.hpp"

namespace zp {

namespace {

// A merging node's configuration -> its graph's reducer channels.
PYBIND11_CONSTINIT zr::ContextLoan g_node_channels("zorvik_pipeline_node_channels");

// The LangGraph releases this package is made for: the pin of its requirements.
constexpr const char* kSupportedLangGraph = "langgraph>=1.2,<1.3";

// `name` of `module` (of its class `cls` when one is given): a private helper
// of LangGraph's, used to read writes as LangGraph reads them. A private name
// may go in any release, so it is looked up when the step modules load: a
// LangGraph without it fails the import, not a run.
py::object langgraph_helper(const char* module, const char* cls, const char* name) {
    try {
        if (!cls) return zr::import_attr(module, name);
        return zr::getattr(zr::import_attr(module, cls), zr::intern(name));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        py::object version = zr::import_attr("importlib.metadata", "version");
        py::object installed = zr::steal(PyObject_CallOneArg(version.ptr(), py::str("langgraph").ptr()));
        py::object text = zr::steal(PyUnicode_FromFormat(
            "zorvik_pipeline needs %s.%s%s%s, which the installed langgraph %S does not have (supported: %s)", module,
            cls ? cls : "", cls ? "." : "", name, installed.ptr(), kSupportedLangGraph));
        zr::raise_from(zr::steal(PyObject_CallOneArg(PyExc_ImportError, text.ptr())), e.value());
    }
}

// What the functions below share, made when the step modules load. Never
// destroyed: it would outlive the interpreter.
struct Shared {
    py::object binop;
    py::object delta;
    py::object command;
    py::object overwrite;
    // LangGraph's own test of an Overwrite write, in either of its forms.
    py::object get_overwrite;
    // What a channel restored from no value starts from (its type's default).
    py::object missing;
    py::object copy;
    PyObject* channels;
    PyObject* update;
    PyObject* update_as_tuples;
    PyObject* root;
    PyObject* from_checkpoint;
    PyObject* get;
    PyObject* kw_update;
};

const Shared& shared() {
    // Made with the GIL released while another thread makes it: making it
    // may run Python code, which may switch threads.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Shared> storage;
    return storage
        .call_once_and_store_result([] {
            Shared made;
            made.binop = zr::import_attr("langgraph.channels", "BinaryOperatorAggregate");
            made.delta = zr::import_attr("langgraph.channels.delta", "DeltaChannel");
            made.command = zr::import_attr("langgraph.types", "Command");
            made.overwrite = zr::import_attr("langgraph.types", "Overwrite");
            made.get_overwrite = langgraph_helper("langgraph.channels.binop", nullptr, "_get_overwrite");
            made.missing = langgraph_helper("langgraph._internal._typing", nullptr, "MISSING");
            // Only checked for: it is called as a method, as LangGraph calls it.
            langgraph_helper("langgraph.types", "Command", "_update_as_tuples");
            made.copy = zr::import_attr("copy", "copy");
            made.channels = zr::intern("channels");
            made.update = zr::intern("update");
            made.update_as_tuples = zr::intern("_update_as_tuples");
            made.root = zr::intern("__root__");
            made.from_checkpoint = zr::intern("from_checkpoint");
            made.get = zr::intern("get");
            made.kw_update = zr::keep(py::make_tuple("update"));
            return made;
        })
        .get_stored();
}

// The channel of `key` when it has a reducer, else null (borrowed).
PyObject* channel_of(py::handle channels, py::handle key) {
    if (channels.is_none()) return nullptr;
    PyObject* found = PyDict_GetItemWithError(channels.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found;
}

bool is_command(py::handle value) { return zr::isinstance(value, shared().command); }

// A list or tuple that holds a Command: LangGraph reads it as several updates.
bool is_command_list(py::handle result) {
    if (!PyList_Check(result.ptr()) && !PyTuple_Check(result.ptr())) return false;
    py::object items = zr::steal(PySequence_Fast(result.ptr(), ""));
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < size; ++i)
        if (is_command(PySequence_Fast_GET_ITEM(items.ptr(), i))) return true;
    return false;
}

// A Command's writes, read as LangGraph reads them. An update it cannot split
// into keys (no mapping, pairs or annotated object) is a write of the graph's
// root value, which a pipeline's keyed state has no channel for: the graph
// drops it, so the steps after it never see it.
void add_command_writes(py::list& writes, py::handle command) {
    const Shared& s = shared();
    py::object pairs = zr::call_method(command, s.update_as_tuples);
    for (auto pair : pairs) {
        auto [key, value] = zr::unpack2(pair);
        const int root = PyObject_RichCompareBool(key.ptr(), s.root, Py_EQ);
        if (root < 0) throw py::error_already_set();
        if (!root) writes.append(pair);
    }
}

// The writes of a step's result, in order, as (key, value) pairs.
py::list writes_of(py::handle result) {
    if (result.is_none()) return py::list();
    if (PyDict_Check(result.ptr())) return zr::steal(PyDict_Items(result.ptr()));
    if (is_command_list(result)) {
        py::list writes;
        py::list items = zr::steal(PySequence_List(result.ptr()));
        for (auto item : items) {
            if (is_command(item)) {
                add_command_writes(writes, item);
                continue;
            }
            for (auto pair : writes_of(item)) writes.append(pair);
        }
        return writes;
    }
    // Whatever dict.update takes: a mapping or an iterable of pairs.
    py::dict values;
    zr::call_method(values, shared().update, result);
    return zr::steal(PyDict_Items(values.ptr()));
}

bool is_overwrite(py::handle value) {
    py::object found = zr::steal(PyObject_CallOneArg(shared().get_overwrite.ptr(), value.ptr()));
    return zr::truthy(PyTuple_GET_ITEM(found.ptr(), 0));
}

py::object command_with(py::handle update) {
    PyObject* argv[] = {update.ptr()};
    return zr::steal(PyObject_Vectorcall(shared().command.ptr(), argv, 0, shared().kw_update));
}

}  // namespace

void resolve_langgraph_helpers() { shared(); }

py::object reducer_channels(py::handle graph) {
    const Shared& s = shared();
    PyObject* found = PyObject_GetAttr(graph.ptr(), s.channels);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object channels = zr::steal(found);
    if (!PyDict_Check(channels.ptr())) return py::object();
    py::list items = zr::steal(PyDict_Items(channels.ptr()));
    py::dict reducers;
    for (auto item : items) {
        auto [key, channel] = zr::unpack2(item);
        if (zr::isinstance(channel, s.binop) || zr::isinstance(channel, s.delta)) reducers[key] = channel;
    }
    if (PyDict_GET_SIZE(reducers.ptr()) == 0) return py::object();
    return reducers;
}

py::object enter_node_channels(py::handle config, py::handle channels) {
    return g_node_channels.lend(config, channels);
}

void leave_node_channels(py::handle token) noexcept { g_node_channels.end(token); }

py::object node_channels(py::handle config) {
    py::object channels = g_node_channels.find(config);
    return channels ? channels : py::none();
}

// ---- MergedWrites ----

MergedWrites::MergedWrites(py::handle channels) : channels_(zr::borrow(channels.ptr())) {}

void MergedWrites::add_result(py::handle result) {
    if (result.is_none()) return;
    if (channels_.is_none() && PyDict_Check(result.ptr())) {
        if (PyDict_Update(merged_.ptr(), result.ptr()) < 0) throw py::error_already_set();
        return;
    }
    for (auto pair : writes_of(result)) {
        auto [key, value] = zr::unpack2(pair);
        add(key, value);
    }
}

PyObject* MergedWrites::repeated_writes(py::handle key) const {
    if (!repeated_) return nullptr;
    PyObject* all = PyDict_GetItemWithError(repeated_.ptr(), key.ptr());
    if (!all && PyErr_Occurred()) throw py::error_already_set();
    return all;
}

void MergedWrites::add(py::handle key, py::handle value) {
    PyObject* first = channel_of(channels_, key) ? PyDict_GetItemWithError(merged_.ptr(), key.ptr()) : nullptr;
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(merged_.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    PyObject* all = repeated_writes(key);
    if (!all) {
        if (!repeated_) repeated_ = py::dict();
        py::list writes;
        writes.append(zr::borrow(first));
        if (PyDict_SetItem(repeated_.ptr(), key.ptr(), writes.ptr()) < 0) throw py::error_already_set();
        all = writes.ptr();
    }
    if (PyList_Append(all, value.ptr()) < 0) throw py::error_already_set();
}

Py_ssize_t MergedWrites::count(py::handle key) const {
    if (PyObject* all = repeated_writes(key)) return PyList_GET_SIZE(all);
    return zr::contains(merged_, key) ? 1 : 0;
}

void MergedWrites::overwrite_from(py::handle key, Py_ssize_t index, py::handle value) {
    py::object overwrite = zr::steal(PyObject_CallOneArg(shared().overwrite.ptr(), value.ptr()));
    PyObject* all = repeated_writes(key);
    if (!all) {
        if (PyDict_SetItem(merged_.ptr(), key.ptr(), overwrite.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object writes = zr::borrow(all);
    if (PyList_SetSlice(writes.ptr(), index, PyList_GET_SIZE(writes.ptr()), nullptr) < 0 ||
        PyList_Append(writes.ptr(), overwrite.ptr()) < 0)
        throw py::error_already_set();
    if (PyDict_SetItem(merged_.ptr(), key.ptr(), PyList_GET_ITEM(writes.ptr(), 0)) < 0) throw py::error_already_set();
    if (PyList_GET_SIZE(writes.ptr()) == 1 && PyDict_DelItem(repeated_.ptr(), key.ptr()) < 0)
        throw py::error_already_set();
}

py::object MergedWrites::update() const {
    if (PyDict_GET_SIZE(merged_.ptr()) == 0) return py::none();
    if (!repeated_ || PyDict_GET_SIZE(repeated_.ptr()) == 0) return merged_;
    py::list commands;
    commands.append(command_with(merged_));
    for (Py_ssize_t k = 1;; ++k) {
        py::dict writes;
        Py_ssize_t pos = 0;
        PyObject *key, *all;
        while (PyDict_Next(repeated_.ptr(), &pos, &key, &all))
            if (PyList_GET_SIZE(all) > k && PyDict_SetItem(writes.ptr(), key, PyList_GET_ITEM(all, k)) < 0)
                throw py::error_already_set();
        if (PyDict_GET_SIZE(writes.ptr()) == 0) break;
        commands.append(command_with(writes));
    }
    return commands;
}

// ---- SequentialWrites ----

SequentialWrites::SequentialWrites(py::handle channels, py::handle working)
    : channels_(zr::borrow(channels.ptr())), working_(zr::borrow(working.ptr())), writes_(channels) {}

void SequentialWrites::add_step_result(py::handle result) {
    if (channels_.is_none() && !is_command_list(result)) {
        zr::call_method(working_, shared().update, result);
        writes_.add_result(result);
        return;
    }
    py::list writes = writes_of(result);
    apply_reducer_writes(set_plain_keys(writes));
    for (auto pair : writes) {
        auto [key, value] = zr::unpack2(pair);
        if (channel_of(channels_, key) && !(overwritten_ && zr::contains(overwritten_, key)) && is_overwrite(value)) {
            if (!overwritten_) overwritten_ = py::dict();
            py::int_ index(writes_.count(key));
            if (PyDict_SetItem(overwritten_.ptr(), key.ptr(), index.ptr()) < 0) throw py::error_already_set();
        }
        writes_.add(key, value);
    }
}

py::dict SequentialWrites::set_plain_keys(const py::list& writes) {
    py::dict grouped;
    for (auto pair : writes) {
        auto [key, value] = zr::unpack2(pair);
        if (!channel_of(channels_, key)) {
            if (PyObject_SetItem(working_.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
            continue;
        }
        PyObject* values = PyDict_GetItemWithError(grouped.ptr(), key.ptr());
        if (!values && PyErr_Occurred()) throw py::error_already_set();
        if (!values) {
            py::list fresh;
            if (PyDict_SetItem(grouped.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
            values = fresh.ptr();
        }
        if (PyList_Append(values, value.ptr()) < 0) throw py::error_already_set();
    }
    return grouped;
}

void SequentialWrites::apply_reducer_writes(const py::dict& grouped) {
    const Shared& s = shared();
    py::list keys = zr::steal(PyDict_Keys(grouped.ptr()));
    for (auto key : keys) {
        py::object held = zr::item_if_present(working_, key.ptr());
        // The value came in with the state the sequence was given, which
        // other branches share: a reducer that changes its left operand in
        // place must change a copy of it.
        if (held && writes_.count(key) == 0) held = zr::steal(PyObject_CallOneArg(s.copy.ptr(), held.ptr()));
        py::object channel =
            zr::call_method(zr::borrow(channel_of(channels_, key)), s.from_checkpoint, held ? held : s.missing);
        zr::call_method(channel, s.update, zr::borrow(PyDict_GetItemWithError(grouped.ptr(), key.ptr())));
        py::object value = zr::call_method(channel, s.get);
        if (PyObject_SetItem(working_.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
}

py::object SequentialWrites::update() {
    if (!overwritten_) return writes_.update();
    py::list keys = zr::steal(PyDict_Keys(overwritten_.ptr()));
    for (auto key : keys) {
        Py_ssize_t index = PyLong_AsSsize_t(PyDict_GetItemWithError(overwritten_.ptr(), key.ptr()));
        if (index < 0 && PyErr_Occurred()) throw py::error_already_set();
        // A single Overwrite, or one that nothing follows, goes to the graph as it is.
        if (index + 1 == writes_.count(key)) continue;
        writes_.overwrite_from(key, index, zr::item_if_present(working_, key.ptr()));
    }
    return writes_.update();
}

}  // namespace zp
