#include "branch_nodes.hpp"

#include <algorithm>
#include <unordered_map>

#include "pipeline_step.hpp"

namespace zp {

namespace {

#define BRANCH_NODE_NAMES(X) X(squash) X(nodes) X(add_note)
struct {
    ZR_NAMES(BRANCH_NODE_NAMES)
} n;

// The kinds, the most derived first, each with its class, looked up on
// first use (the kinds' modules load after this one).
struct Kind {
    const StepLayout* layout;
    PyObject* cls = nullptr;  // kept for the interpreter's lifetime
};
Kind kinds[] = {{&parallel_step_layout}, {&conditional_step_layout}, {&terminator_step_layout}, {&base_step_layout}};
bool kinds_ready = false;
PyObject* g_end = nullptr;

void init() {
    if (kinds_ready) return;
    names.init();
    n.init();
    if (!g_end) g_end = zr::keep(zr::import_attr("langgraph.graph", "END"));
    for (Kind& kind : kinds)
        if (!kind.cls) kind.cls = zr::keep(zr::import_attr(kind.layout->module, kind.layout->cls));
    // Set last: a thread that finds it set finds every class set too.
    kinds_ready = true;
}

// The layout of `step`'s kind; null for an object that is no step.
const StepLayout* kind_of(py::handle step) {
    init();
    for (const Kind& kind : kinds)
        if (zr::isinstance(step, kind.cls)) return kind.layout;
    return nullptr;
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

// The branches being wired in each graph, innermost last.
thread_local std::unordered_map<PyObject*, std::vector<BranchEnds*>> t_branch_ends;

BranchEnds* innermost_branch(py::handle graph) {
    auto it = t_branch_ends.find(graph.ptr());
    return it == t_branch_ends.end() ? nullptr : it->second.back();
}

}  // namespace

// ---- entries and exits ----

bool is_expanded_parallel(py::handle step) {
    init();
    return zr::isinstance(step, kinds[0].cls) && !zr::truthy(zr::getattr(step, n.squash));
}

bool is_terminator(py::handle step) { return kind_of(step) == &terminator_step_layout; }

py::list own_node(py::handle step) {
    py::list nodes;
    nodes.append(zr::getattr(step, names.name));
    return nodes;
}

py::object expanded_parallel_join(py::handle step) {
    return zr::steal(PyUnicode_FromFormat("%S_merger", zr::getattr(step, names.name).ptr()));
}

py::list step_entry_nodes(py::handle step) {
    const StepLayout* kind = kind_of(step);
    return kind ? kind->entries(step) : own_node(step);
}

void step_exits_into(py::handle step, ExitWalk& walk) {
    zr::RecursionGuard depth(kWiringDepth);
    const StepLayout* kind = kind_of(step);
    if (kind) {
        kind->exits(step, walk);
    } else {
        walk.out.append(zr::getattr(step, names.name));
    }
}

void branch_exits_into(py::handle branch, ExitWalk& walk) {
    if (!PyList_Check(branch.ptr())) {
        step_exits_into(branch, walk);
        return;
    }
    py::list steps = zr::steal(PySequence_List(branch.ptr()));  // a snapshot: user code may run below
    const Py_ssize_t size = PyList_GET_SIZE(steps.ptr());
    for (Py_ssize_t i = 0; i < size; ++i)
        if (is_terminator(PyList_GET_ITEM(steps.ptr(), i))) return;
    if (size) step_exits_into(PyList_GET_ITEM(steps.ptr(), size - 1), walk);
}

py::list step_exit_nodes(py::handle step) {
    py::list out;
    ExitWalk walk{out, {}};
    step_exits_into(step, walk);
    return out;
}

// ---- survey ----

void Survey::step(py::handle step) {
    zr::RecursionGuard depth(kWiringDepth);
    const StepLayout* kind = kind_of(step);
    // A step met again inside itself (a branch leading back into a
    // conditional step) runs its nodes again; its branches are walked once.
    const bool looping = std::find(walking_.begin(), walking_.end(), step.ptr()) != walking_.end();
    if (!kind || looping || !kind->own_wiring(step)) {
        node(zr::getattr(step, names.name));
        if (looping) return;
        // Wired by code of its own: what it runs and where its paths end
        // are not known here.
        if (!open_.empty()) regions_[open_.back()].unknown = true;
        return;
    }
    walking_.push_back(step.ptr());
    struct Leave {
        std::vector<PyObject*>& walking;
        ~Leave() { walking.pop_back(); }
    } leave{walking_};
    kind->survey(step, *this);
}

void Survey::branch(py::handle branch) {
    if (!PyList_Check(branch.ptr())) {
        step(branch);
        return;
    }
    py::list steps = zr::steal(PySequence_List(branch.ptr()));
    for (auto s : steps) {
        step(s);
        if (is_terminator(s)) return;
    }
}

void Survey::node(py::handle name) {
    names_.append(name);
    PyObject* count = PyDict_GetItemWithError(counts_.ptr(), name.ptr());
    if (!count && PyErr_Occurred()) throw py::error_already_set();
    py::object next = zr::steal(PyLong_FromSsize_t(count ? PyLong_AsSsize_t(count) + 1 : 1));
    if (PyDict_SetItem(counts_.ptr(), name.ptr(), next.ptr()) < 0) throw py::error_already_set();
}

void Survey::one_of(const py::list& branches) {
    py::dict before = zr::steal(PyDict_Copy(counts_.ptr()));
    py::dict most = zr::steal(PyDict_Copy(counts_.ptr()));
    for (auto branch : branches) {
        counts_ = zr::steal(PyDict_Copy(before.ptr()));
        this->branch(branch);
        Py_ssize_t pos = 0;
        PyObject *name, *count;
        while (PyDict_Next(counts_.ptr(), &pos, &name, &count)) {
            PyObject* held = PyDict_GetItemWithError(most.ptr(), name);
            if (!held && PyErr_Occurred()) throw py::error_already_set();
            if (!held || PyLong_AsSsize_t(count) > PyLong_AsSsize_t(held))
                if (PyDict_SetItem(most.ptr(), name, count) < 0) throw py::error_already_set();
        }
    }
    counts_ = most;
}

void Survey::ends_path() {
    if (!open_.empty()) regions_[open_.back()].ends_path = true;
}

std::size_t Survey::open_region(py::handle step) {
    const std::size_t begin = static_cast<std::size_t>(PyList_GET_SIZE(names_.ptr()));
    regions_.push_back(Region{step.ptr(), open_.empty() ? npos : open_.back(), begin, begin});
    open_.push_back(regions_.size() - 1);
    return regions_.size() - 1;
}

void Survey::close_region(std::size_t region) {
    regions_[region].end = static_cast<std::size_t>(PyList_GET_SIZE(names_.ptr()));
    open_.pop_back();
}

bool Survey::repeats(std::size_t begin, std::size_t end) {
    init();
    py::object nodes = zr::getattr(graph_, n.nodes);
    for (std::size_t i = begin; i < end; ++i) {
        PyObject* name = PyList_GET_ITEM(names_.ptr(), static_cast<Py_ssize_t>(i));
        PyObject* count = PyDict_GetItemWithError(counts_.ptr(), name);
        if (!count) throw py::error_already_set();
        if (PyLong_AsSsize_t(count) > 1 || zr::contains(nodes, name)) return true;
    }
    return false;
}

// ---- where a path that ends inside a branch goes ----

BranchEnds::BranchEnds(py::handle graph, py::handle target) : graph_(graph.ptr()), target_(zr::borrow(target.ptr())) {
    t_branch_ends[graph_].push_back(this);
}

BranchEnds::~BranchEnds() {
    auto it = t_branch_ends.find(graph_);
    it->second.pop_back();
    if (it->second.empty()) t_branch_ends.erase(it);
}

void end_path_at(py::handle graph, py::handle node) {
    if (BranchEnds* branch = innermost_branch(graph)) {
        if (!zr::contains(branch->ended_, node)) branch->ended_.append(node);
        return;
    }
    init();
    zr::call_method(graph, names.add_edge, node, g_end);
}

void end_path_again_at(py::handle graph, py::handle node) {
    if (BranchEnds* branch = innermost_branch(graph))
        if (!zr::contains(branch->ended_, node)) branch->ended_.append(node);
}

py::object route_end_to(py::handle graph) {
    BranchEnds* branch = innermost_branch(graph);
    if (!branch) return py::object();
    branch->routed_ = true;
    return branch->target_;
}

// ---- node ownership ----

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

}  // namespace zp
