#include "branch_nodes.hpp"

#include <algorithm>
#include <vector>

#include "pipeline_step.hpp"

namespace zp {

namespace {

#define BRANCH_NODE_NAMES(X) \
    X(branches) X(values) X(squash) X(_get_branch_entry_point) X(_get_branch_entry_points) X(add_note)
struct {
    ZR_NAMES(BRANCH_NODE_NAMES)
} n;

// The step kinds laid out in a way of their own, looked up on first use
// (their modules load after this one).
struct {
    PyObject* terminator = nullptr;  // classes, kept for the interpreter's lifetime
    PyObject* conditional;
    PyObject* parallel;
} k;

void init() {
    if (k.terminator) return;
    names.init();
    n.init();
    k.conditional = zr::keep(zr::import_attr("zorvik_pipeline.steps.conditional_step", "ConditionalStep"));
    k.parallel = zr::keep(zr::import_attr("zorvik_pipeline.steps.parallel_step", "ParallelStep"));
    k.terminator = zr::keep(zr::import_attr("zorvik_pipeline.steps.terminator_step", "TerminatorStep"));
}

// The nodes through which an expanded parallel step is entered: its
// branches' entry points, resolved at any depth, or its join node when it
// has no branch to enter.
py::list expanded_parallel_entry_nodes(py::handle step) {
    // The branches' entry points may be expanded parallel steps in turn.
    zr::RecursionGuard depth(kWiringDepth);
    py::list entries;
    for (auto entry : zr::call_method(step, n._get_branch_entry_points)) entries.append(entry);
    if (PyList_GET_SIZE(entries.ptr()) == 0) entries.append(expanded_parallel_join(step));
    return entries;
}

void exits_into(py::handle step, py::list& out, std::vector<PyObject*>& resolving);

// The exits of one branch as it is wired: a list ends at its first
// terminator step (the steps after it are never added), so such a branch
// leaves nothing open.
void branch_exits_into(py::handle branch, py::list& out, std::vector<PyObject*>& resolving) {
    if (!PyList_Check(branch.ptr())) {
        exits_into(branch, out, resolving);
        return;
    }
    py::list steps = zr::steal(PySequence_List(branch.ptr()));  // a snapshot: user code may run below
    const Py_ssize_t n = PyList_GET_SIZE(steps.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (zr::isinstance(PyList_GET_ITEM(steps.ptr(), i), k.terminator)) return;
    if (n) exits_into(PyList_GET_ITEM(steps.ptr(), n - 1), out, resolving);
}

void exits_into(py::handle step, py::list& out, std::vector<PyObject*>& resolving) {
    zr::RecursionGuard depth(kWiringDepth);
    if (zr::isinstance(step, k.terminator)) return;
    if (is_expanded_parallel(step)) {
        out.append(expanded_parallel_join(step));
        return;
    }
    if (!zr::isinstance(step, k.conditional)) {
        out.append(zr::getattr(step, names.name));
        return;
    }
    // A branch that leads back into a conditional step being resolved is a
    // loop, not a way out.
    if (std::find(resolving.begin(), resolving.end(), step.ptr()) != resolving.end()) return;
    resolving.push_back(step.ptr());
    py::object branches = zr::call_method(zr::getattr(step, n.branches), n.values);
    for (auto branch : branches) {
        // Only branches that are wired at all (those with an entry point).
        py::object entry = zr::call_method(step, n._get_branch_entry_point, branch);
        if (zr::truthy(entry)) branch_exits_into(branch, out, resolving);
    }
    resolving.pop_back();
}

// graph -> {node name: weak reference to the step}, an entry living as long
// as its graph. Nothing in it keeps a graph or a step alive: a step that
// refers back to its pipeline would otherwise keep the graph, and so the
// entry, forever.
PyObject* g_node_owners = nullptr;

// The record of `graph`, created when `create` is set; null when there is
// none, or when the graph cannot be weakly referenced (nothing is recorded).
py::object node_owners(py::handle graph, bool create) {
    if (!g_node_owners)
        g_node_owners = zr::keep(zr::steal(PyObject_CallNoArgs(zr::import_attr("weakref", "WeakKeyDictionary").ptr())));
    py::object found = py::reinterpret_steal<py::object>(PyObject_GetItem(g_node_owners, graph.ptr()));
    if (found) return found;
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw py::error_already_set();
    const bool unhashable = PyErr_ExceptionMatches(PyExc_TypeError);
    PyErr_Clear();
    if (!create || unhashable) return py::object();
    py::dict owners;
    if (PyObject_SetItem(g_node_owners, graph.ptr(), owners.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return owners;
}

}  // namespace

void note_step_node(py::handle graph, py::handle node, py::handle step) {
    py::object owners = node_owners(graph, true);
    if (!owners) return;
    py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(step.ptr(), nullptr));
    if (!ref) {
        // A step that cannot be weakly referenced goes unrecorded.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    if (PyObject_SetItem(owners.ptr(), node.ptr(), ref.ptr()) < 0) throw py::error_already_set();
}

void note_node_step(py::error_already_set& error, py::handle node, py::handle step) {
    if (!error.matches(PyExc_Exception)) return;
    init();
    py::object name = zr::getattr(step, names.name);
    py::object note = zr::steal(PyUnicode_FromFormat("While adding the node %R of the step %R (%U).", node.ptr(),
                                                     name.ptr(), zr::type_name(step).ptr()));
    zr::call_method(error.value(), n.add_note, note);
}

void require_own_node(py::handle graph, py::handle node, py::handle step) {
    py::object owners = node_owners(graph, false);
    if (!owners) return;
    PyObject* owner = PyDict_GetItemWithError(owners.ptr(), node.ptr());
    if (!owner) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (PyWeakref_GetObject(owner) == step.ptr()) return;
    PyErr_Format(PyExc_ValueError, "Node `%S` already present.", node.ptr());
    throw py::error_already_set();
}

bool is_expanded_parallel(py::handle step) {
    init();
    return zr::isinstance(step, k.parallel) && !zr::truthy(zr::getattr(step, n.squash));
}

py::object expanded_parallel_join(py::handle step) {
    return zr::steal(PyUnicode_FromFormat("%S_merger", zr::getattr(step, names.name).ptr()));
}

py::list step_entry_nodes(py::handle step) {
    if (is_expanded_parallel(step)) return expanded_parallel_entry_nodes(step);
    py::list nodes;
    nodes.append(zr::getattr(step, names.name));
    return nodes;
}

py::list step_exit_nodes(py::handle step) {
    init();
    py::list out;
    std::vector<PyObject*> resolving;
    exits_into(step, out, resolving);
    return out;
}

}  // namespace zp
