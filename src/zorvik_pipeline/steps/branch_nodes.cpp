#include "branch_nodes.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pipeline_step.hpp"

namespace zp {

namespace {

#define BRANCH_NODE_NAMES(X) X(squash) X(nodes) X(add_note) X(add_to_graph) X(branches)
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

}  // namespace

const StepLayout* layout_of(py::handle step) {
    init();
    for (const Kind& kind : kinds)
        if (zr::isinstance(step, kind.cls)) return kind.layout;
    return nullptr;
}

namespace {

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

// ---- the wiring of one graph ----

// A further use of a step being laid out under a name of its own.
struct UseFrame {
    PyObject* step;
    PyObject* name;
};

// Where an expanded parallel step being laid out by the walker leaves its
// entries.
struct EntriesSlot {
    PyObject* step;
    py::object entries;
};

}  // namespace

// What the layout of one graph keeps while the graph is built, each stack
// innermost last and each entry on the C stack of the call that pushed it.
// One per graph: building a graph may build another (a nested pipeline's).
struct GraphWiring {
    int holders = 0;
    std::vector<const UseFrame*> uses;               // further uses being laid out
    std::vector<PyObject*> deferred;                 // steps whose node waits until nothing else runs
    std::vector<EntriesSlot*> entry_slots;           // expanded parallel steps being laid out by the walker
    std::vector<PyObject*> laying;                   // steps being laid out: one met again is a loop back
    std::vector<RouteScope*> routes;                 // conditional steps being laid out
    std::vector<BranchEnds*> branch_ends;            // expanded parallel branches being laid out
    JoinPlan plan;                                   // the outermost expanded parallel step's joins
    std::unordered_map<PyObject*, long> use_counts;  // uses so far of each step, by the walker's numbering
    py::list counted;                                // keeps the counted steps alive while the counts stand
    bool reuses_known = false;                       // whether `reuses` was found for the whole list being laid out
    bool reuses = false;                             // whether a step is used more than once in it
};

namespace {

thread_local std::vector<std::pair<PyObject*, std::unique_ptr<GraphWiring>>> t_wirings;

GraphWiring* wiring_of(py::handle graph) {
    for (auto& [g, wiring] : t_wirings)
        if (g == graph.ptr()) return wiring.get();
    return nullptr;
}

// The wiring of `graph`, created by its first holder; each acquire is
// released once, and the last release drops it.
GraphWiring& acquire_wiring(py::handle graph) {
    GraphWiring* wiring = wiring_of(graph);
    if (!wiring) {
        t_wirings.emplace_back(graph.ptr(), std::make_unique<GraphWiring>());
        wiring = t_wirings.back().second.get();
    }
    ++wiring->holders;
    return *wiring;
}

void release_wiring(PyObject* graph) {
    auto it = std::find_if(t_wirings.begin(), t_wirings.end(), [&](const auto& w) { return w.first == graph; });
    if (--it->second->holders == 0) t_wirings.erase(it);
}

// [item]
py::list list_of(py::handle item) {
    py::list l;
    l.append(item);
    return l;
}

// Whether `list` holds `item` itself (an identity test).
bool holds_item(const py::list& list, PyObject* item) {
    for (auto element : list)
        if (element.ptr() == item) return true;
    return false;
}

// Pushes `item` on `stack` for the lifetime of the guard.
template <class T>
class Pushed {
  public:
    Pushed(std::vector<T>& stack, T item) : stack_(stack) { stack_.push_back(item); }
    ~Pushed() { stack_.pop_back(); }
    Pushed(const Pushed&) = delete;
    Pushed& operator=(const Pushed&) = delete;

  private:
    std::vector<T>& stack_;
};

template <class T>
bool holds(const std::vector<T>& stack, PyObject* item) {
    return std::find(stack.begin(), stack.end(), item) != stack.end();
}

}  // namespace

// ---- entries ----

bool is_expanded_parallel(py::handle step) {
    init();
    return zr::isinstance(step, kinds[0].cls) && !zr::truthy(zr::getattr(step, n.squash));
}

const StepLayout* known_layout(py::handle step) {
    const StepLayout* kind = layout_of(step);
    return kind && kind->own_wiring(step) ? kind : nullptr;
}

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
    return kind == &parallel_step_layout && ends_path(step);
}

py::list own_node(py::handle step) {
    py::list nodes;
    nodes.append(zr::getattr(step, names.name));
    return nodes;
}

py::object join_name(py::handle use) { return zr::steal(PyUnicode_FromFormat("%S_merger", use.ptr())); }

py::object expanded_parallel_join(py::handle step) { return join_name(zr::getattr(step, names.name)); }

py::object expanded_parallel_join(py::handle graph, py::handle step) { return join_name(node_name(graph, step)); }

py::list step_entry_nodes(py::handle step) {
    const StepLayout* kind = layout_of(step);
    return kind ? kind->entries(step) : own_node(step);
}

// ---- where a path ends ----
//
// Evaluated without recursion (a nesting thousands deep is walked in a loop).

namespace {

// The first step of an arm, or null when a route into it enters nothing.
PyObject* first_step_of(py::handle arm) {
    if (arm.is_none()) return nullptr;
    if (!PyList_Check(arm.ptr())) return arm.ptr();
    return PyList_GET_SIZE(arm.ptr()) ? PyList_GET_ITEM(arm.ptr(), 0) : nullptr;
}

py::list branches_of(py::handle step) { return zr::steal(PySequence_List(zr::getattr(step, n.branches).ptr())); }

// The branches of a parallel step that a run enters.
py::list entered_branches(py::handle step) {
    py::list entered;
    for (auto branch : branches_of(step))
        if (first_step_of(branch)) entered.append(branch);
    return entered;
}

enum class Rule { kAll, kAny };
struct EndsFrame {
    py::list items;
    Py_ssize_t next;
    Rule rule;
    PyObject* owner;  // the step whose branches these are; null for a list
};

// The frames of one evaluation, and the steps whose branches are among them.
class EndsStack {
  public:
    bool empty() const { return frames_.empty(); }
    EndsFrame& top() { return frames_.back(); }
    void push(EndsFrame frame) {
        if (frame.owner) ++inside_[frame.owner];
        frames_.push_back(std::move(frame));
    }
    void pop() {
        if (frames_.back().owner) --inside_[frames_.back().owner];
        frames_.pop_back();
    }
    bool inside(PyObject* step) const {
        auto it = inside_.find(step);
        return it != inside_.end() && it->second > 0;
    }

  private:
    std::vector<EndsFrame> frames_;
    std::unordered_map<PyObject*, int> inside_;
};

// The value of `item` when known at once, else a frame pushed for it.
std::optional<bool> open_ends(py::handle item, EndsStack& stack) {
    if (PyList_Check(item.ptr())) {
        py::list steps = zr::steal(PySequence_List(item.ptr()));
        if (PyList_GET_SIZE(steps.ptr()) == 0) return false;
        stack.push(EndsFrame{steps, 0, Rule::kAny, nullptr});
        return std::nullopt;
    }
    const StepLayout* kind = layout_of(item);
    if (kind == &terminator_step_layout) return true;
    // Met again inside itself: the path leads back into it, no way out.
    if (stack.inside(item.ptr())) return true;
    if (!known_layout(item)) return false;
    if (kind == &parallel_step_layout) {
        py::list entered = entered_branches(item);
        if (PyList_GET_SIZE(entered.ptr()) == 0) return false;
        stack.push(EndsFrame{entered, 0, Rule::kAll, item.ptr()});
        return std::nullopt;
    }
    if (kind == &conditional_step_layout) {
        py::list entered = entered_arms(item);
        if (PyList_GET_SIZE(entered.ptr()) == 0) return true;
        stack.push(EndsFrame{entered, 0, Rule::kAll, item.ptr()});
        return std::nullopt;
    }
    return false;
}

}  // namespace

py::list entered_arms(py::handle step) {
    init();
    py::object branches = zr::getattr(step, n.branches);
    py::list values = zr::steal(PySequence_List(zr::steal(PyMapping_Values(branches.ptr())).ptr()));
    py::list entered;
    for (auto arm : values)
        if (first_step_of(arm) && !holds_item(entered, arm.ptr())) entered.append(arm);
    return entered;
}

bool ends_path(py::handle branch) {
    init();
    EndsStack stack;
    std::optional<bool> value = open_ends(branch, stack);
    while (!stack.empty()) {
        if (value) {
            // A value decides its frame when it is the one the rule waits for.
            if (*value == (stack.top().rule == Rule::kAny)) {
                stack.pop();
                continue;
            }
            value.reset();
        }
        EndsFrame& top = stack.top();
        if (top.next == PyList_GET_SIZE(top.items.ptr())) {
            value = top.rule == Rule::kAll;
            stack.pop();
            continue;
        }
        py::object item = zr::borrow(PyList_GET_ITEM(top.items.ptr(), top.next++));
        value = open_ends(item, stack);
    }
    return *value;
}

// ---- where a path that ends inside a branch goes ----

namespace {

BranchEnds* innermost_branch(py::handle graph) {
    GraphWiring* wiring = wiring_of(graph);
    return wiring && !wiring->branch_ends.empty() ? wiring->branch_ends.back() : nullptr;
}

}  // namespace

BranchEnds::BranchEnds(py::handle graph, py::handle target) : graph_(graph.ptr()), target_(zr::borrow(target.ptr())) {
    acquire_wiring(graph).branch_ends.push_back(this);
}

BranchEnds::~BranchEnds() {
    wiring_of(graph_)->branch_ends.pop_back();
    release_wiring(graph_);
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

// ---- joins ----

NestedWiring::NestedWiring(py::handle graph) : graph_(graph.ptr()), plan_(&acquire_wiring(graph).plan) {
    ++plan_->nesting;
}

NestedWiring::~NestedWiring() {
    if (--plan_->nesting == 0) plan_->joins.clear();
    release_wiring(graph_);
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

// ---- laying out a list of steps ----

namespace {

bool is_node_of(py::handle graph, py::handle name) {
    init();
    return zr::contains(zr::getattr(graph, n.nodes), name);
}

// The node a first use of `step` is laid out as: its own, or the join of an
// expanded parallel step, which has none.
py::object node_of_first_use(py::handle step) {
    return is_expanded_parallel(step) ? expanded_parallel_join(step) : zr::getattr(step, names.name);
}

// Whether the node of a first use of `step` is in `graph`, added for it (a
// node with no record, added by other code, is taken as its own, as
// LangGraph would refuse the name anyway).
bool has_first_use_node(py::handle graph, py::handle step) {
    py::object node = node_of_first_use(step);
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

// A step whose one node holds everything it runs.
bool runs_in_one_node(py::handle step) {
    const StepLayout* kind = known_layout(step);
    if (kind == &base_step_layout || kind == &terminator_step_layout) return true;
    return kind == &parallel_step_layout && !is_expanded_parallel(step);
}

long& use_count(GraphWiring& wiring, py::handle step) {
    auto [it, added] = wiring.use_counts.try_emplace(step.ptr(), 0);
    if (added) wiring.counted.append(step);
    return it->second;
}

// Whether `step` was used already in `graph`: laid out, or run inside a
// squashed parallel step's node.
bool used_before(py::handle graph, py::handle step) {
    GraphWiring* wiring = wiring_of(graph);
    if (wiring) {
        auto it = wiring->use_counts.find(step.ptr());
        if (it != wiring->use_counts.end() && it->second > 0) return true;
    }
    return has_first_use_node(graph, step);
}

// The name of the k-th use of a step named `name`: the name itself, then
// "<name>#<k>".
py::object numbered_use(py::handle name, long k) {
    if (k < 2) return zr::borrow(name.ptr());
    return zr::steal(PyUnicode_FromFormat("%S#%ld", name.ptr(), k));
}

// Counts a use of `step`: null for its first, else the name of the further
// use, "<name>#<k>" for the next k that names no node yet.
py::object next_use(py::handle graph, GraphWiring& wiring, py::handle step) {
    const bool before = used_before(graph, step);
    long& count = use_count(wiring, step);
    if (!before) {
        count = 1;
        return py::object();
    }
    py::object name = zr::getattr(step, names.name);
    const bool expanded = is_expanded_parallel(step);
    for (long k = std::max(count + 1, 2L);; ++k) {
        py::object use = numbered_use(name, k);
        py::object node = expanded ? join_name(use) : use;
        if (is_node_of(graph, node)) continue;
        count = k;
        return use;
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
    if (!policy) return zr::call_method(step, n.add_to_graph, graph, previous);
    return zr::call_method(step, n.add_to_graph, graph, previous, policy);
}

py::list as_list(py::handle exits) {
    if (PyList_CheckExact(exits.ptr())) return zr::borrow(exits.ptr());
    return zr::steal(PySequence_List(exits.ptr()));
}

// One step of a list laid out: its entries (when asked) and exits.
struct WiredStep {
    py::list entries;
    py::list exits;
};

WiredStep wire_one(py::handle graph, GraphWiring& wiring, py::handle step, py::handle current, py::handle policy,
                   py::handle owner, bool want_entries) {
    WiredStep out;
    // A further use is laid out under a name of its own; a step that lays
    // itself out keeps its name, so it can stand in one place only.
    py::object use;
    if (known_layout(step)) {
        use = next_use(graph, wiring, step);
    } else if (has_first_use_node(graph, step)) {
        refuse_second_use(step, owner);
    }
    UseFrame frame{step.ptr(), use.ptr()};
    std::optional<Pushed<const UseFrame*>> named;
    if (use) named.emplace(wiring.uses, &frame);
    Pushed<PyObject*> laying(wiring.laying, step.ptr());
    // An expanded parallel step leaves its entries here as it lays them out.
    EntriesSlot slot{step.ptr(), py::object()};
    Pushed<EntriesSlot*> entries(wiring.entry_slots, &slot);
    out.exits = as_list(call_add_to_graph(step, graph, current, policy));
    if (!want_entries) return out;
    if (slot.entries) {
        out.entries = as_list(slot.entries);
    } else {
        out.entries = use ? list_of(use) : step_entry_nodes(step);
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
            if (!holds(last) && runs_in_one_node(last)) {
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

void SharedEnds::set_node(py::handle step, py::handle node) {
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].ptr() == step.ptr()) nodes_[i] = zr::borrow(node.ptr());
}

WiringScope::WiringScope(py::handle graph) : graph_(graph.ptr()), wiring_(&acquire_wiring(graph)) {}

WiringScope::~WiringScope() { release_wiring(graph_); }

py::object node_name(py::handle graph, py::handle step) {
    if (GraphWiring* wiring = wiring_of(graph))
        for (auto it = wiring->uses.rbegin(); it != wiring->uses.rend(); ++it)
            if ((*it)->step == step.ptr()) return zr::borrow((*it)->name);
    return zr::getattr(step, names.name);
}

bool deferred_node(py::handle graph, py::handle step) {
    GraphWiring* wiring = wiring_of(graph);
    return wiring && holds(wiring->deferred, step.ptr());
}

void note_wired_entries(py::handle graph, py::handle step, py::handle entries) {
    GraphWiring* wiring = wiring_of(graph);
    if (!wiring) return;
    for (auto it = wiring->entry_slots.rbegin(); it != wiring->entry_slots.rend(); ++it) {
        if ((*it)->step == step.ptr()) {
            (*it)->entries = zr::borrow(entries.ptr());
            return;
        }
    }
}

namespace {

// A step met again inside itself leads back to its node: that is a
// conditional step's arm ending in the step itself (a retry loop). Any other
// way back (into a step further out, or from the middle of an arm) would run
// one thing in the graph and another run directly: refused.
void require_loop_back(py::handle step, PyObject* owner, bool last) {
    if (owner == step.ptr() && last && layout_of(step) == &conditional_step_layout) return;
    py::object name = zr::getattr(step, names.name);
    PyErr_Format(PyExc_ValueError,
                 "Step %R is met again inside itself. A step can lead back into itself only as a conditional "
                 "step's arm ending in the conditional step itself (a retry loop): give the other place a step "
                 "object of its own.",
                 name.ptr());
    throw py::error_already_set();
}

// The node a step is only linked to, not laid out again, or null: a loop
// back into a step being laid out (its path goes on through that step's own
// node, so nothing after it here is reached), or the node of a step last in
// several branches of one expanded parallel step, once its first branch has it.
py::object linked_node(py::handle graph, GraphWiring& wiring, py::handle step, const SharedEnds* shared) {
    if (holds(wiring.laying, step.ptr())) return node_name(graph, step);
    return shared ? shared->node(step) : py::object();
}

// Lays out one use of `step`; one last in several branches of the parallel
// step (`shared`) gets a node that waits until nothing else is left to run,
// so it runs once however far apart its branches reach it.
WiredStep wire_use(py::handle graph, GraphWiring& wiring, py::handle step, py::handle current, py::handle policy,
                   py::handle owner, bool want_entries, SharedEnds* shared) {
    if (!shared) return wire_one(graph, wiring, step, current, policy, owner, want_entries);
    Pushed<PyObject*> deferring(wiring.deferred, step.ptr());
    WiredStep wired = wire_one(graph, wiring, step, current, policy, owner, true);
    shared->set_node(step, PyList_GET_ITEM(wired.entries.ptr(), 0));
    return wired;
}

}  // namespace

namespace {

// A branch ending in the step it shares with its siblings is left by the
// nodes that lead into that step: each of its paths reaches its done point
// once, whichever sibling the shared step's one run is counted for.
WiredList& shared_tail(WiredList& out, py::handle step, py::handle before) {
    out.shared_tail = zr::borrow(step.ptr());
    out.exits = as_list(before);
    return out;
}

}  // namespace

WiredList wire_steps(py::handle graph, py::handle branch, py::handle previous, py::handle policy, py::handle owner,
                     SharedEnds* shared) {
    zr::RecursionGuard depth(kWiringDepth);
    init();
    WiringScope scope(graph);
    GraphWiring* wiring = &scope.wiring();
    py::list steps = PyList_Check(branch.ptr()) ? zr::steal(PySequence_List(branch.ptr())) : list_of(branch);
    const Py_ssize_t size = PyList_GET_SIZE(steps.ptr());
    WiredList out;
    py::object current = zr::borrow(previous.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object step = zr::borrow(PyList_GET_ITEM(steps.ptr(), i));
        SharedEnds* shared_here = shared && i == size - 1 && shared->holds(step) ? shared : nullptr;
        if (holds(wiring->laying, step.ptr())) require_loop_back(step, owner.ptr(), i == size - 1);
        if (py::object linked = linked_node(graph, *wiring, step, shared_here)) {
            for (auto endpoint : current) zr::call_method(graph, names.add_edge, endpoint, linked);
            if (i == 0) out.entries = list_of(linked);
            if (shared_here) return shared_tail(out, step, current);
            current = py::list();  // a loop back: the path goes on from the step it leads into
            break;
        }
        WiredStep wired = wire_use(graph, *wiring, step, current, policy, owner, i == 0, shared_here);
        if (i == 0) out.entries = wired.entries;
        if (shared_here) return shared_tail(out, step, current);
        current = wired.exits;
        // Nothing open: the steps after it are never reached.
        if (PyList_GET_SIZE(wired.exits.ptr()) == 0) break;
    }
    out.exits = as_list(current);
    return out;
}

// ---- walks over the step tree ----
//
// What a step lays out, followed by the walker's rules without laying
// anything out: a list stops after a step whose path ends, and before one it
// is inside (a loop back) or one being laid out; a step last in several
// branches of one parallel step is met once; a conditional step's arms are
// those a route can enter. Walked in a loop, not by recursion: a nesting
// thousands deep is walked in one frame.

namespace {

// Where a step stands: the step whose branch holds it (null for the list a
// walk starts from), that branch as written, and the step's index in it.
struct Place {
    PyObject* owner;
    PyObject* branch;
    Py_ssize_t index;
};

// What a walk does at each step it meets.
class StepVisitor {
  public:
    // Whether the walk goes into the branches of `step`, whose known layout
    // is `kind` (null when the step lays itself out).
    virtual bool enter(py::handle step, const StepLayout* kind, const Place& place) = 0;
    // After the branches of a step it went into.
    virtual void leave(py::handle) {}
    // A step only linked to: a loop back into a step it stands in (`node`
    // null), or a step shared by several branches met after its first one
    // (`node`, what use_node gave for that one).
    virtual void linked(py::handle, const Place&, py::handle) {}
    // What the step just entered stands for, kept for a step shared by
    // several branches.
    virtual py::object use_node(py::handle) { return py::none(); }

  protected:
    ~StepVisitor() = default;
};

struct WalkFrame {
    py::list items;  // an owner's branches, or a list's steps
    Py_ssize_t next = 0;
    PyObject* owner;                     // the step whose branches (or whose branch's steps) these are
    bool steps;                          // a list's steps, else an owner's branches
    std::shared_ptr<SharedEnds> shared;  // what the branches of a parallel step share
    py::object branch;                   // the list's branch as written
};

// The frame of `step`'s branches (a parallel step's, or the arms a
// conditional step's route can enter), or none for a step of one node.
std::optional<WalkFrame> branches_frame(py::handle step) {
    const StepLayout* kind = known_layout(step);
    if (kind == &parallel_step_layout) {
        py::list branches = branches_of(step);
        auto shared = std::make_shared<SharedEnds>(branches);
        return WalkFrame{branches, 0, step.ptr(), false, std::move(shared), py::object()};
    }
    if (kind == &conditional_step_layout)
        return WalkFrame{entered_arms(step), 0, step.ptr(), false, nullptr, py::object()};
    return std::nullopt;
}

WalkFrame steps_frame(py::handle branch, PyObject* owner, std::shared_ptr<SharedEnds> shared) {
    py::list steps = PyList_Check(branch.ptr()) ? zr::steal(PySequence_List(branch.ptr())) : list_of(branch);
    return WalkFrame{steps, 0, owner, true, std::move(shared), zr::borrow(branch.ptr())};
}

enum class Link { kNone, kLoopBack, kShared };

// Whether the list `top` only links to `step` (its `index` of `size`): a
// loop back into a step it stands in (`inside`), or a shared last step met in
// an earlier branch.
Link link_of(const WalkFrame& top, bool inside, py::handle step, Py_ssize_t index, Py_ssize_t size) {
    if (inside) return Link::kLoopBack;
    SharedEnds* shared = top.shared.get();
    if (!shared || index != size - 1 || !shared->holds(step) || !shared->node(step)) return Link::kNone;
    return Link::kShared;
}

// Counts the depth of a walk against the interpreter's recursion limit, as
// the wiring that follows it will recurse: a nesting too deep to wire is
// refused before any of it is, without the walk itself taking the stack.
class DepthBudget {
  public:
    explicit DepthBudget(bool counted) : counted_(counted) {}
    ~DepthBudget() {
        while (entered_ > 0) {
            Py_LeaveRecursiveCall();
            --entered_;
        }
    }
    DepthBudget(const DepthBudget&) = delete;
    DepthBudget& operator=(const DepthBudget&) = delete;
    void enter() {
        if (!counted_) return;
        if (Py_EnterRecursiveCall(kWiringDepth)) throw py::error_already_set();
        ++entered_;
    }
    void leave() {
        if (!counted_) return;
        Py_LeaveRecursiveCall();
        --entered_;
    }

  private:
    bool counted_;
    std::size_t entered_ = 0;
};

// Walks from `first` (the branches of a step, or a list), not meeting the
// step whose branches they are; with `guard_depth`, the nesting is held to
// the depth the wiring can reach.
class Walk {
  public:
    // `laying`: the steps being laid out around the walk (one met is a loop back).
    Walk(StepVisitor& visitor, const std::vector<PyObject*>* laying, bool guard_depth)
        : visitor_(visitor), depth_(guard_depth) {
        if (laying)
            for (PyObject* step : *laying) ++inside_[step];
    }

    void run(WalkFrame first) {
        init();
        PyObject* root = first.steps ? nullptr : first.owner;
        push(std::move(first));
        while (!stack_.empty()) {
            WalkFrame& top = stack_.back();
            if (top.next == PyList_GET_SIZE(top.items.ptr())) {
                PyObject* owner = top.steps ? nullptr : top.owner;
                pop();
                if (owner && owner != root) {
                    depth_.leave();
                    visitor_.leave(owner);
                }
                continue;
            }
            py::object item = zr::borrow(PyList_GET_ITEM(top.items.ptr(), top.next++));
            if (top.steps) {
                step(item);
            } else {
                // A branch: its steps, sharing what its siblings share.
                push(steps_frame(item, top.owner, top.shared));
            }
        }
    }

  private:
    void step(py::handle item) {
        WalkFrame& top = stack_.back();
        const Py_ssize_t size = PyList_GET_SIZE(top.items.ptr());
        const Py_ssize_t index = top.next - 1;
        const Place place{top.owner, top.branch.ptr(), index};
        const bool looped = inside_.count(item.ptr()) && inside_[item.ptr()] > 0;
        if (Link link = link_of(top, looped, item, index, size); link != Link::kNone) {
            if (link == Link::kLoopBack) require_loop_back(item, top.owner, index + 1 == size);
            top.next = size;
            visitor_.linked(item, place, link == Link::kShared ? top.shared->node(item) : py::object());
            return;
        }
        if (index + 1 < size && ends_path(item)) top.next = size;
        SharedEnds* shared = index + 1 == size && top.shared && top.shared->holds(item) ? top.shared.get() : nullptr;
        const bool into = visitor_.enter(item, known_layout(item), place);
        if (shared) shared->set_node(item, visitor_.use_node(item));
        if (!into) return;
        if (std::optional<WalkFrame> inner = branches_frame(item)) {
            depth_.enter();
            push(std::move(*inner));
        } else {
            visitor_.leave(item);
        }
    }

    // The steps whose branches are on the stack are counted in `inside_`.
    void push(WalkFrame frame) {
        if (!frame.steps) ++inside_[frame.owner];
        stack_.push_back(std::move(frame));
    }
    void pop() {
        if (!stack_.back().steps) --inside_[stack_.back().owner];
        stack_.pop_back();
    }

    StepVisitor& visitor_;
    DepthBudget depth_;
    std::vector<WalkFrame> stack_;
    std::unordered_map<PyObject*, int> inside_;
};

// Walks what `root` lays out (not `root` itself).
void walk_inside(py::handle root, StepVisitor& visitor, const std::vector<PyObject*>* laying, bool guard_depth) {
    init();
    std::optional<WalkFrame> first = branches_frame(root);
    if (first) Walk(visitor, laying, guard_depth).run(std::move(*first));
}

// Counts a use of each step a squashed parallel step's node runs, as the
// walker would lay them out expanded (every parallel step in it expanded).
class UseCounter final : public StepVisitor {
  public:
    explicit UseCounter(GraphWiring& wiring) : wiring_(wiring) {}
    bool enter(py::handle step, const StepLayout* kind, const Place&) override {
        if (!kind) return false;  // keeps its own name wherever it stands
        ++use_count(wiring_, step);
        return true;
    }

  private:
    GraphWiring& wiring_;
};

// Finds the expanded parallel steps and the steps of unknown layout in them.
class ParallelSurvey final : public StepVisitor {
  public:
    explicit ParallelSurvey(py::handle root) {
        open(root);
        found_.back().shares = !SharedEnds(branches_of(root)).empty();
    }
    bool enter(py::handle step, const StepLayout* kind, const Place&) override {
        if (!kind) {
            if (!open_.empty()) found_[open_.back()].unknown = true;
            return false;
        }
        if (kind != &parallel_step_layout) return true;
        if (!is_expanded_parallel(step)) return false;  // one node holds it all
        open(step);
        found_.back().shares = !SharedEnds(branches_of(step)).empty();
        return true;
    }
    void leave(py::handle step) override {
        if (!open_.empty() && found_[open_.back()].step == step.ptr()) open_.pop_back();
    }
    std::vector<SurveyedParallel> found() { return std::move(found_); }

  private:
    void open(py::handle step) {
        found_.push_back(SurveyedParallel{step.ptr(), open_.empty() ? kNoParent : open_.back()});
        open_.push_back(found_.size() - 1);
    }
    std::vector<SurveyedParallel> found_;
    std::vector<std::size_t> open_;
};

}  // namespace

void count_uses_inside(py::handle graph, py::handle step) {
    GraphWiring* wiring = wiring_of(graph);
    if (!wiring) return;  // laid out by hand, outside the walker: nothing is numbered
    UseCounter counter(*wiring);
    walk_inside(step, counter, &wiring->laying, false);
}

std::vector<SurveyedParallel> survey_parallels(py::handle graph, py::handle step) {
    init();
    if (!known_layout(step)) return {};
    ParallelSurvey survey(step);
    GraphWiring* wiring = wiring_of(graph);
    walk_inside(step, survey, wiring ? &wiring->laying : nullptr, true);
    return survey.found();
}

// ---- the names a drawing gives each use ----

namespace {

// The names of one scope's uses, by where each stands: (the use name of the
// step whose branch holds it, or None; the branch's id; its index).
struct DrawingRecord {
    py::object top;  // the scope's own list
    py::dict names;
    std::unordered_map<PyObject*, long> counts;             // uses named so far, by step
    py::list kept;                                          // the named steps, alive while the counts stand
    std::vector<std::pair<PyObject*, py::object>> drawing;  // the uses being drawn, innermost last
};

thread_local std::vector<std::unique_ptr<DrawingRecord>> t_drawings;

py::object place_key(py::handle owner_use, PyObject* branch, Py_ssize_t index) {
    return py::make_tuple(owner_use, zr::steal(PyLong_FromVoidPtr(branch)), index);
}

long& named_count(DrawingRecord& record, py::handle step) {
    auto [it, added] = record.counts.try_emplace(step.ptr(), 0);
    if (added) record.kept.append(step);
    return it->second;
}

// Names every use by the walker's numbering, in the order the walker meets
// them.
class UseNamer final : public StepVisitor {
  public:
    explicit UseNamer(DrawingRecord& record) : record_(record) {}

    bool enter(py::handle step, const StepLayout* kind, const Place& place) override {
        py::object name = zr::getattr(step, names.name);
        if (kind) name = numbered_use(name, ++named_count(record_, step));
        record_.names[key(place)] = name;
        last_ = name;
        if (!kind) return false;  // keeps its own name, and nothing in it is known
        current_[step.ptr()].push_back(name);
        return true;
    }
    void leave(py::handle step) override { current_[step.ptr()].pop_back(); }
    void linked(py::handle step, const Place& place, py::handle node) override {
        record_.names[key(place)] = node ? py::object(zr::borrow(node.ptr())) : current_[step.ptr()].back();
    }
    py::object use_node(py::handle) override { return last_; }

  private:
    py::object key(const Place& place) {
        py::object owner = place.owner ? current_[place.owner].back() : py::object(py::none());
        return place_key(owner, place.branch, place.index);
    }

    DrawingRecord& record_;
    std::unordered_map<PyObject*, std::vector<py::object>> current_;
    py::object last_;
};

DrawingRecord* drawing_record() { return t_drawings.empty() ? nullptr : t_drawings.back().get(); }

// The name drawn at `key` for `step`: the one the walk gave, or for a use it
// never met a further one of its own, kept for the next time it is asked.
py::object name_at(DrawingRecord& record, py::handle key, py::handle step) {
    PyObject* found = PyDict_GetItemWithError(record.names.ptr(), key.ptr());
    if (found) return zr::borrow(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object name = numbered_use(zr::getattr(step, names.name), ++named_count(record, step));
    record.names[key] = name;
    return name;
}

// Where each step the drawn `owner` holds stands: (branch, index), in the
// order of its branches, a list branch's steps in turn.
std::vector<std::pair<py::object, Py_ssize_t>> held_places(py::handle owner) {
    std::vector<std::pair<py::object, Py_ssize_t>> places;
    const StepLayout* kind = known_layout(owner);
    py::list branches;
    if (kind == &parallel_step_layout) {
        branches = branches_of(owner);
    } else if (kind == &conditional_step_layout) {
        branches = zr::steal(PySequence_List(zr::steal(PyMapping_Values(zr::getattr(owner, n.branches).ptr())).ptr()));
    } else {
        return places;
    }
    for (auto branch : branches) {
        if (!PyList_Check(branch.ptr())) {
            places.emplace_back(zr::borrow(branch.ptr()), 0);
            continue;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(branch.ptr()); ++i) places.emplace_back(zr::borrow(branch.ptr()), i);
    }
    return places;
}

PyObject* element_at(const std::pair<py::object, Py_ssize_t>& place) {
    PyObject* branch = place.first.ptr();
    return PyList_Check(branch) ? PyList_GET_ITEM(branch, place.second) : branch;
}

}  // namespace

DrawingScope::DrawingScope(py::handle steps) {
    init();
    auto record = std::make_unique<DrawingRecord>();
    record->top = zr::steal(PySequence_List(steps.ptr()));  // a snapshot: user code runs below
    UseNamer namer(*record);
    Walk(namer, nullptr, false).run(steps_frame(record->top, nullptr, nullptr));
    t_drawings.push_back(std::move(record));
}

DrawingScope::~DrawingScope() { t_drawings.pop_back(); }

DrawnUse::DrawnUse(py::handle step, py::handle name) {
    drawing_record()->drawing.emplace_back(step.ptr(), zr::borrow(name.ptr()));
}

DrawnUse::~DrawnUse() { drawing_record()->drawing.pop_back(); }

std::vector<py::object> drawn_uses(py::handle steps) {
    DrawingRecord* record = drawing_record();
    if (!record) return {};
    py::list given = zr::steal(PySequence_List(steps.ptr()));
    std::vector<std::pair<py::object, Py_ssize_t>> places;
    py::object owner_use = py::none();
    if (record->drawing.empty()) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(record->top.ptr()); ++i) places.emplace_back(record->top, i);
    } else {
        places = held_places(record->drawing.back().first);
        owner_use = record->drawing.back().second;
    }
    const Py_ssize_t size = PyList_GET_SIZE(given.ptr());
    if (static_cast<Py_ssize_t>(places.size()) != size) return {};
    std::vector<py::object> uses;
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::handle step = PyList_GET_ITEM(given.ptr(), i);
        const auto& place = places[static_cast<std::size_t>(i)];
        if (element_at(place) != step.ptr()) return {};
        const bool is_step = layout_of(step) != nullptr;
        uses.push_back(is_step ? name_at(*record, place_key(owner_use, place.first.ptr(), place.second), step)
                               : py::object());
    }
    return uses;
}

py::object drawn_name(py::handle step) {
    DrawingRecord* record = drawing_record();
    if (record && !record->drawing.empty() && record->drawing.back().first == step.ptr())
        return record->drawing.back().second;
    return zr::getattr(step, names.name);
}

py::object drawn_child_name(py::handle owner, py::handle branch, Py_ssize_t index, py::handle step) {
    DrawingRecord* record = drawing_record();
    if (!record || record->drawing.empty() || record->drawing.back().first != owner.ptr())
        return zr::getattr(step, names.name);
    return name_at(*record, place_key(record->drawing.back().second, branch.ptr(), index), step);
}

// ---- a conditional step's routes ----

RouteScope::RouteScope(py::handle graph_, py::handle step_) : graph(graph_.ptr()), step(step_.ptr()) {
    acquire_wiring(graph_).routes.push_back(this);
}

RouteScope::~RouteScope() {
    wiring_of(graph)->routes.pop_back();
    release_wiring(graph);
}

RouteScope* RouteScope::find(py::handle graph, py::handle step) {
    GraphWiring* wiring = wiring_of(graph);
    if (!wiring) return nullptr;
    for (auto it = wiring->routes.rbegin(); it != wiring->routes.rend(); ++it)
        if ((*it)->step == step.ptr()) return *it;
    return nullptr;
}

namespace {

// Finds a step that would be laid out under a further name: one used before
// in the graph, or met twice.
class ReuseFinder final : public StepVisitor {
  public:
    explicit ReuseFinder(py::handle graph) : graph_(graph) {}
    bool enter(py::handle step, const StepLayout* kind, const Place&) override {
        if (!kind) return false;
        found_ = found_ || !seen_.insert(step.ptr()).second || (!graph_.is_none() && used_before(graph_, step));
        return true;
    }
    bool found() const { return found_; }

  private:
    py::handle graph_;  // None: only steps met twice count
    std::unordered_set<PyObject*> seen_;
    bool found_ = false;
};

}  // namespace

void WiringScope::note_steps(py::handle steps) {
    ReuseFinder finder{py::none()};
    Walk(finder, nullptr, false).run(steps_frame(zr::steal(PySequence_List(steps.ptr())), nullptr, nullptr));
    wiring_->reuses_known = true;
    wiring_->reuses = finder.found();
}

bool may_lay_out_again(py::handle graph, py::handle step) {
    GraphWiring* laid = wiring_of(graph);
    if (laid && laid->reuses_known && !laid->reuses) return false;  // no step is used twice at all
    ReuseFinder finder(graph);
    GraphWiring* wiring = wiring_of(graph);
    walk_inside(step, finder, wiring ? &wiring->laying : nullptr, false);
    return finder.found();
}

}  // namespace zp
