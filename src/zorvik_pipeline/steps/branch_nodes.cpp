#include "branch_nodes.hpp"

#include <algorithm>
#include <optional>
#include <string>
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
    PyObject* cls = nullptr;         // kept for the interpreter's lifetime
    PyObject* run_direct = nullptr;  // the layout's run_direct as a coroutine function, made on first use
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

const StepLayout* layout_of(py::handle step) { return kind_of(step); }

py::object direct_run_of(const StepLayout* kind) {
    if (!kind || !kind->run_direct) return py::object();
    for (Kind& k : kinds) {
        if (k.layout != kind) continue;
        if (!k.run_direct)
            k.run_direct = zr::keep(zr::make_coroutine_function(kind->module, std::string(kind->cls) + "._run_direct",
                                                                "(step, state, config)", kind->run_direct));
        return zr::borrow(k.run_direct);
    }
    return py::object();
}

bool ends_when_run(py::handle step, const StepLayout* kind) {
    if (kind == &terminator_step_layout) return true;
    return kind == &parallel_step_layout && branch_ends(step);
}

py::list own_node(py::handle step) {
    py::list nodes;
    nodes.append(zr::getattr(step, names.name));
    return nodes;
}

py::object expanded_parallel_join(py::handle step) {
    return zr::steal(PyUnicode_FromFormat("%S_merger", zr::getattr(step, names.name).ptr()));
}

py::object expanded_parallel_join(py::handle graph, py::handle step) {
    return zr::steal(PyUnicode_FromFormat("%S_merger", node_name(graph, step).ptr()));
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

void Survey::node(py::handle name) { names_.append(name); }

void Survey::one_of(const py::list& branches) {
    for (auto branch : branches) this->branch(branch);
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

namespace zp {

// ---- laying out a list of steps ----

namespace {

#define WIRING_NAMES(X) X(add_to_graph) X(branches)
struct {
    ZR_NAMES(WIRING_NAMES)
} w;
bool w_ready = false;

void init_wiring() {
    if (w_ready) return;
    w.init();
    w_ready = true;
}

// The use of a step being laid out under a name of its own, and the steps
// whose nodes are deferred; frames on the C stack, found from the innermost.
struct UseFrame {
    PyObject* graph;
    PyObject* step;
    PyObject* name;
};
thread_local std::vector<const UseFrame*> t_uses;
thread_local std::vector<const UseFrame*> t_deferred;

template <class Frames>
const UseFrame* find_frame(Frames& frames, py::handle graph, py::handle step) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if ((*it)->graph == graph.ptr() && (*it)->step == step.ptr()) return *it;
    return nullptr;
}

class PushFrame {
  public:
    PushFrame(std::vector<const UseFrame*>& frames, const UseFrame* frame) : frames_(frames) {
        frames_.push_back(frame);
    }
    ~PushFrame() { frames_.pop_back(); }
    PushFrame(const PushFrame&) = delete;
    PushFrame& operator=(const PushFrame&) = delete;

  private:
    std::vector<const UseFrame*>& frames_;
};

// Where an expanded parallel step being laid out by the walker leaves its
// entries.
struct EntriesSlot {
    PyObject* graph;
    PyObject* step;
    py::object entries;
};
thread_local std::vector<EntriesSlot*> t_entry_slots;

// The steps being laid out, innermost last: a step met again inside itself
// (a conditional step whose branch leads back to it, a retry loop) is a loop
// back to its node, not a further use.
struct Laying {
    PyObject* graph;
    PyObject* step;
};
thread_local std::vector<Laying> t_laying;

bool laying_out(py::handle graph, py::handle step) {
    for (const Laying& l : t_laying)
        if (l.graph == graph.ptr() && l.step == step.ptr()) return true;
    return false;
}

bool is_node_of(py::handle graph, py::handle name) {
    init();
    return zr::contains(zr::getattr(graph, n.nodes), name);
}

// The node a first use of `step` is laid out as (its join, for an expanded
// parallel step, which has no node of its own).
py::object first_node(py::handle step) {
    return is_expanded_parallel(step) ? expanded_parallel_join(step) : zr::getattr(step, names.name);
}

// Whether `step` itself is already laid out in `graph`: its first node is
// there, added for it (a node with no record, added by other code, is taken
// as its own, as LangGraph would refuse the name anyway).
bool laid_out(py::handle graph, py::handle step) {
    py::object node = first_node(step);
    if (!is_node_of(graph, node)) return false;
    py::object owners = node_owners(graph, false);
    if (!owners) return true;
    PyObject* owner = PyDict_GetItemWithError(owners.ptr(), node.ptr());
    if (!owner) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    return PyWeakref_GetObject(owner) == step.ptr();
}

// A step whose one node holds everything it runs: a further use is that node
// again under another name.
bool one_node(py::handle step) {
    const StepLayout* kind = kind_of(step);
    if (!kind || !kind->own_wiring(step)) return false;
    if (kind == &base_step_layout || kind == &terminator_step_layout) return true;
    return kind == &parallel_step_layout && !is_expanded_parallel(step);
}

// A step whose kind lays it out as it says: a further use is laid out the
// same way under a name of its own (and its branches' steps, used again with
// it, under theirs).
bool reusable(py::handle step) {
    const StepLayout* kind = kind_of(step);
    return kind && kind->own_wiring(step);
}

// "<name>#<k>" for the first k from 2 on that names no node yet.
py::object further_use_name(py::handle graph, py::handle step) {
    py::object name = zr::getattr(step, names.name);
    const bool expanded = is_expanded_parallel(step);
    for (long k = 2;; ++k) {
        py::object use = zr::steal(PyUnicode_FromFormat("%S#%ld", name.ptr(), k));
        py::object node = expanded ? zr::steal(PyUnicode_FromFormat("%S_merger", use.ptr())) : use;
        if (!is_node_of(graph, node)) return use;
    }
}

[[noreturn]] void refuse_second_use(py::handle step, py::handle owner) {
    py::object name = zr::getattr(step, names.name);
    py::object where = owner.is_none()
                           ? py::object(py::str("the pipeline's own steps"))
                           : zr::steal(PyUnicode_FromFormat("a branch of %R", zr::getattr(owner, names.name).ptr()));
    PyErr_Format(PyExc_ValueError,
                 "Step %R (%U) is used more than once in one graph, again in %U. A step that lays itself out "
                 "in a way of its own (its class replaces add_to_graph) can stand in one place only: give each "
                 "place a step object of its own.",
                 name.ptr(), zr::type_name(step).ptr(), where.ptr());
    throw py::error_already_set();
}

py::object call_add_to_graph(py::handle step, py::handle graph, py::handle previous, py::handle policy) {
    if (!policy) return zr::call_method(step, w.add_to_graph, graph, previous);
    return zr::call_method(step, w.add_to_graph, graph, previous, policy);
}

py::list as_list(py::handle exits) {
    if (PyList_CheckExact(exits.ptr())) return zr::borrow(exits.ptr());
    return zr::steal(PySequence_List(exits.ptr()));
}

py::list one(py::handle item) {
    py::list l;
    l.append(item);
    return l;
}

// One step of a list laid out: its entries (when asked) and exits.
struct WiredStep {
    py::list entries;
    py::list exits;
};

WiredStep wire_one(py::handle graph, py::handle step, py::handle current, py::handle policy, py::handle owner,
                   bool want_entries) {
    WiredStep out;
    // A further use is laid out under a name of its own.
    py::object use;
    if (laid_out(graph, step)) {
        if (!reusable(step)) refuse_second_use(step, owner);
        use = further_use_name(graph, step);
    }
    UseFrame frame{graph.ptr(), step.ptr(), use.ptr()};
    std::optional<PushFrame> pushed;
    if (use) pushed.emplace(t_uses, &frame);
    t_laying.push_back(Laying{graph.ptr(), step.ptr()});
    struct Done {
        ~Done() { t_laying.pop_back(); }
    } done;
    // An expanded parallel step leaves its entries here as it lays them out.
    EntriesSlot slot{graph.ptr(), step.ptr(), py::object()};
    t_entry_slots.push_back(&slot);
    struct Pop {
        ~Pop() { t_entry_slots.pop_back(); }
    } pop;
    out.exits = as_list(call_add_to_graph(step, graph, current, policy));
    if (!want_entries) return out;
    if (slot.entries) {
        out.entries = as_list(slot.entries);
    } else {
        out.entries = use ? one(use) : step_entry_nodes(step);
    }
    return out;
}

}  // namespace

SharedEnds::SharedEnds(const py::list& branches) {
    std::vector<PyObject*> lasts;
    for (auto branch : branches) {
        PyObject* last = branch.ptr();
        if (PyList_Check(last)) {
            const Py_ssize_t size = PyList_GET_SIZE(last);
            if (size == 0) continue;
            last = PyList_GET_ITEM(last, size - 1);
        }
        if (std::find(lasts.begin(), lasts.end(), last) != lasts.end()) {
            if (!holds(last) && one_node(last)) {
                steps_.push_back(zr::borrow(last));
                nodes_.emplace_back();
            }
        } else {
            lasts.push_back(last);
        }
    }
}

bool SharedEnds::holds(py::handle step) const {
    for (const py::object& s : steps_)
        if (s.ptr() == step.ptr()) return true;
    return false;
}

py::object SharedEnds::node(py::handle step) const {
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].ptr() == step.ptr()) return nodes_[i];
    return py::object();
}

void SharedEnds::laid_out(py::handle step, py::handle node) {
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].ptr() == step.ptr()) nodes_[i] = zr::borrow(node.ptr());
}

py::object node_name(py::handle graph, py::handle step) {
    if (!t_uses.empty())
        if (const UseFrame* frame = find_frame(t_uses, graph, step)) return zr::borrow(frame->name);
    return zr::getattr(step, names.name);
}

bool deferred_node(py::handle graph, py::handle step) {
    return !t_deferred.empty() && find_frame(t_deferred, graph, step) != nullptr;
}

void note_wired_entries(py::handle graph, py::handle step, py::handle entries) {
    for (auto it = t_entry_slots.rbegin(); it != t_entry_slots.rend(); ++it) {
        if ((*it)->graph == graph.ptr() && (*it)->step == step.ptr()) {
            (*it)->entries = zr::borrow(entries.ptr());
            return;
        }
    }
}

namespace {

// A node a step is only linked to, not laid out again: a loop back into a
// step being laid out (its path goes on through that step's own node, so
// nothing after it here is reached), or the node of a step last in several
// branches of one expanded parallel step, once its first branch has it.
struct Linked {
    py::object node;
    bool goes_on = false;
};

Linked linked_node(py::handle graph, py::handle step, const SharedEnds* shared) {
    if (laying_out(graph, step)) return {node_name(graph, step), false};
    if (shared)
        if (py::object node = shared->node(step)) return {node, true};
    return {};
}

// Lays out one use of `step`; one last in several branches of the parallel
// step (`shared`) gets a node that waits until nothing else is left to run,
// so it runs once however far apart its branches reach it.
WiredStep wire_use(py::handle graph, py::handle step, py::handle current, py::handle policy, py::handle owner,
                   bool want_entries, SharedEnds* shared) {
    if (!shared) return wire_one(graph, step, current, policy, owner, want_entries);
    UseFrame defer{graph.ptr(), step.ptr(), nullptr};
    PushFrame deferring(t_deferred, &defer);
    WiredStep wired = wire_one(graph, step, current, policy, owner, true);
    shared->laid_out(step, PyList_GET_ITEM(wired.entries.ptr(), 0));
    return wired;
}

}  // namespace

WiredList wire_steps(py::handle graph, py::handle branch, py::handle previous, py::handle policy, py::handle owner,
                     SharedEnds* shared) {
    zr::RecursionGuard depth(kWiringDepth);
    init_wiring();
    py::list steps = PyList_Check(branch.ptr()) ? zr::steal(PySequence_List(branch.ptr())) : one(branch);
    const Py_ssize_t size = PyList_GET_SIZE(steps.ptr());
    WiredList out;
    py::object current = zr::borrow(previous.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object step = zr::borrow(PyList_GET_ITEM(steps.ptr(), i));
        SharedEnds* shared_here = shared && i == size - 1 && shared->holds(step) ? shared : nullptr;
        if (Linked linked = linked_node(graph, step, shared_here); linked.node) {
            for (auto endpoint : current) zr::call_method(graph, names.add_edge, endpoint, linked.node);
            if (i == 0) out.entries = one(linked.node);
            current = linked.goes_on ? one(linked.node) : py::list();
            break;
        }
        WiredStep wired = wire_use(graph, step, current, policy, owner, i == 0, shared_here);
        if (i == 0) out.entries = wired.entries;
        current = wired.exits;
        // Nothing open: the steps after it are never reached.
        if (PyList_GET_SIZE(wired.exits.ptr()) == 0) break;
    }
    out.exits = as_list(current);
    return out;
}

// ---- whether a branch always ends inside ----
//
// Evaluated without recursion (a nesting thousands deep is walked in a loop):
// a list ends when one of its steps does; a parallel step when it has a
// branch to enter and every such branch ends; a conditional step when every
// branch it can enter ends (a route with none ends there); a terminator step
// always.

namespace {

enum class Rule { kAll, kAny };
struct EndsFrame {
    py::list items;
    Py_ssize_t next;
    Rule rule;
};

py::list entered_branches(py::handle container) {
    py::list entered;
    for (auto branch : container) {
        if (PyList_Check(branch.ptr()) ? PyList_GET_SIZE(branch.ptr()) == 0 : branch.is_none()) continue;
        entered.append(branch);
    }
    return entered;
}

// The value of `item` when known at once, else a frame pushed for it.
std::optional<bool> open_ends(py::handle item, std::vector<EndsFrame>& stack) {
    if (PyList_Check(item.ptr())) {
        py::list steps = zr::steal(PySequence_List(item.ptr()));
        if (PyList_GET_SIZE(steps.ptr()) == 0) return false;
        stack.push_back(EndsFrame{steps, 0, Rule::kAny});
        return std::nullopt;
    }
    const StepLayout* kind = kind_of(item);
    if (kind == &terminator_step_layout) return true;
    if (!kind || !kind->own_wiring(item)) return false;
    if (kind == &parallel_step_layout) {
        py::list entered = entered_branches(zr::getattr(item, w.branches));
        if (PyList_GET_SIZE(entered.ptr()) == 0) return false;
        stack.push_back(EndsFrame{entered, 0, Rule::kAll});
        return std::nullopt;
    }
    if (kind == &conditional_step_layout) {
        py::object branches = zr::getattr(item, w.branches);
        py::object values = zr::steal(PyMapping_Values(branches.ptr()));
        py::list entered = entered_branches(values);
        if (PyList_GET_SIZE(entered.ptr()) == 0) return true;
        stack.push_back(EndsFrame{entered, 0, Rule::kAll});
        return std::nullopt;
    }
    return false;
}

}  // namespace

// ---- a conditional step's routes ----

namespace {
thread_local std::vector<RouteScope*> t_route_scopes;
}  // namespace

RouteScope::RouteScope(py::handle graph_, py::handle step_) : graph(graph_.ptr()), step(step_.ptr()) {
    t_route_scopes.push_back(this);
}

RouteScope::~RouteScope() { t_route_scopes.pop_back(); }

RouteScope* RouteScope::find(py::handle graph, py::handle step) {
    for (auto it = t_route_scopes.rbegin(); it != t_route_scopes.rend(); ++it)
        if ((*it)->graph == graph.ptr() && (*it)->step == step.ptr()) return *it;
    return nullptr;
}

bool may_lay_out_again(py::handle graph, py::handle branches) {
    init();
    init_wiring();
    std::vector<PyObject*> seen;
    std::vector<py::object> pending;
    for (auto branch : branches) pending.push_back(zr::borrow(branch.ptr()));
    while (!pending.empty()) {
        py::object item = std::move(pending.back());
        pending.pop_back();
        if (item.is_none()) continue;
        if (PyList_Check(item.ptr())) {
            for (auto step : zr::steal(PySequence_List(item.ptr()))) pending.push_back(zr::borrow(step.ptr()));
            continue;
        }
        const StepLayout* kind = kind_of(item);
        if (!kind) continue;  // not a step: never laid out
        if (std::find(seen.begin(), seen.end(), item.ptr()) != seen.end() || laid_out(graph, item)) return true;
        seen.push_back(item.ptr());
        if (kind == &parallel_step_layout && is_expanded_parallel(item)) {
            for (auto branch : zr::getattr(item, w.branches)) pending.push_back(zr::borrow(branch.ptr()));
        } else if (kind == &conditional_step_layout) {
            py::object values = zr::steal(PyMapping_Values(zr::getattr(item, w.branches).ptr()));
            for (auto branch : values) pending.push_back(zr::borrow(branch.ptr()));
        }
    }
    return false;
}

bool branch_ends(py::handle branch) {
    init();
    init_wiring();
    std::vector<EndsFrame> stack;
    std::optional<bool> value = open_ends(branch, stack);
    while (!stack.empty()) {
        if (value) {
            // A value decides its frame when it is the one the rule waits for.
            EndsFrame& top = stack.back();
            if (*value == (top.rule == Rule::kAny)) {
                stack.pop_back();
                continue;
            }
            value.reset();
        }
        EndsFrame& top = stack.back();
        if (top.next == PyList_GET_SIZE(top.items.ptr())) {
            value = top.rule == Rule::kAll;
            stack.pop_back();
            continue;
        }
        py::object item = zr::borrow(PyList_GET_ITEM(top.items.ptr(), top.next++));
        value = open_ends(item, stack);
    }
    return *value;
}

}  // namespace zp
