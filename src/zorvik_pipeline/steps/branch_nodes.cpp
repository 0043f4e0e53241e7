#include "branch_nodes.hpp"

#include <algorithm>
#include <vector>

#include "parallel_step.hpp"
#include "pipeline_step.hpp"

namespace zp {

namespace {

#define BRANCH_NODE_NAMES(X) X(branches) X(values) X(_get_branch_entry_point)
struct {
    ZR_NAMES(BRANCH_NODE_NAMES)
} n;

struct {
    PyObject* terminator = nullptr;  // classes, kept for the interpreter's lifetime
    PyObject* conditional;
} k;

void init() {
    if (k.terminator) return;
    names.init();
    n.init();
    k.conditional = zr::keep(zr::import_attr("zorvik_pipeline.steps.conditional_step", "ConditionalStep"));
    k.terminator = zr::keep(zr::import_attr("zorvik_pipeline.steps.terminator_step", "TerminatorStep"));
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

}  // namespace

py::list step_entry_nodes(py::handle step) {
    names.init();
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
