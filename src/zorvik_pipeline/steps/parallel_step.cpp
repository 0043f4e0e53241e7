// zorvik_pipeline.steps.parallel_step: runs branches concurrently, inside one
// node (squashed) or as graph paths that meet in a join node (expanded).
#include <vector>

#include "../../runtime/function.hpp"
#include "../../runtime/instance_attrs.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "../utils/async_utils.hpp"
#include "../utils/has_inputs_mixin.hpp"
#include "../utils/mermaid.hpp"
#include "../utils/reducers.hpp"
#include "branch_nodes.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// Module-level names, read at each use like a Python module's globals.
struct {
    zr::Global deepcopy;
    zr::Global event_emitter;
    zr::Global validation_error;
    zr::Global execute_sequential_steps;
    zr::Global extract_step_diagrams;
    zr::Global combine_mermaid_diagrams;
} G;

// The step's fields a run reads.
zr::InstanceAttrs fields;

#define PARALLEL_STEP_NAMES(X) X(branches) X(squash) X(nodes) X(values) X(add_to_graph) \
    X(input_state_map) X(_add_to_graph_squashed) X(_add_to_graph_expanded) X(_process_sequential_branch)      \
    X(_get_branch_entry_points) X(_get_base_diagram) X(_get_step_diagrams)
struct {
    ZR_NAMES(PARALLEL_STEP_NAMES)
    PyObject* kw_defer;
    PyObject* join;         // the join node's action, shared by every join
    PyObject* branch_done;  // the action of the node where a branch's exits meet
} n;

// ---- construction ----

#define PARALLEL_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(branches) D(input_states, "None") D(squash, "True") MAPPED_STEP_PARAMS(P, D, V)
ZR_PARAMS(ParallelInitParams, PARALLEL_INIT_PARAMS);

// Refused here: branches that are no sequence (one step, say), or a branch
// given as a tuple (or anything but a step or a list of steps), fail only once
// built or run, far from where they were written.
void check_branches(py::handle self, py::handle name, py::handle branches) {
    if (!PySequence_Check(branches.ptr()))
        refuse_argument(self, name, "branches", "must be a list of branches (steps or lists of steps)", branches);
    Py_ssize_t index = 0;
    for (auto branch : branches) require_branch(self, name, py::int_(index++), branch, false);
}

py::object init(ParallelInitParams a) {
    py::handle self = a.self;
    // Each listed state key reaches the branches under its own name.
    init_listed_inputs_step(a);
    check_branches(self, a.name, a.branches);
    zr::setattr(self, n.branches, a.branches);
    zr::setattr(self, n.squash, a.squash);
    return py::none();
}

// ---- execution ----

// The deepcopy this module was loaded with, to tell when it is still the one used.
PyObject* g_copy_deepcopy = nullptr;

// A value copy.deepcopy hands back as it is: the exact built-in types it
// treats as atoms. Subclasses may define their own copying, so only exact types.
bool is_atom(PyObject* v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
           PyFloat_CheckExact(v) || PyBytes_CheckExact(v);
}

bool holds_atoms_only(PyObject* seq) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!is_atom(items[i])) return false;
    return true;
}

// What deepcopy(state, memo) gives for the usual state, built without it: a
// plain dict whose keys are atoms and whose values are atoms, shared emitters,
// or lists and tuples of atoms. Lists are copied (the same list twice in the
// state stays one copy, as deepcopy's memo keeps it); a tuple of atoms is
// returned as it is by deepcopy too. Null for anything else.
py::object copy_plain_state(py::handle source, py::handle emitter_cls) {
    PyObject* src = source.ptr();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(src, &pos, &key, &value)) {
        if (!is_atom(key)) return py::object();
        if (is_atom(value)) continue;
        if ((PyList_CheckExact(value) || PyTuple_CheckExact(value)) && holds_atoms_only(value)) continue;
        if (!zr::isinstance(value, emitter_cls)) return py::object();
    }
    py::object copy = zr::steal(PyDict_Copy(src));
    pos = 0;
    while (PyDict_Next(src, &pos, &key, &value)) {
        if (!PyList_CheckExact(value)) continue;
        // An earlier key holding the same list already has its copy.
        PyObject* done = nullptr;
        Py_ssize_t before = 0;
        PyObject *k2, *v2;
        while (PyDict_Next(src, &before, &k2, &v2) && k2 != key)
            if (v2 == value) {
                done = PyDict_GetItemWithError(copy.ptr(), k2);
                break;
            }
        py::object item = done ? zr::borrow(done) : zr::steal(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
        if (PyDict_SetItem(copy.ptr(), key, item.ptr()) < 0) throw py::error_already_set();
    }
    return copy;
}

// One deep copy for all branches. Event emitters are shared, not copied: what
// a branch emits must reach the caller's emitter, and an emitter that holds a
// lock or a handler could not be copied at all.
py::object copy_for_branches(py::handle source) {
    py::object emitter_cls = G.event_emitter.get();
    py::object deepcopy = G.deepcopy.get();
    if (deepcopy.ptr() == g_copy_deepcopy && PyDict_CheckExact(source.ptr())) {
        py::object copy = copy_plain_state(source, emitter_cls);
        if (copy) return copy;
    }
    py::dict memo;
    auto share = [&](PyObject* value) {
        if (zr::isinstance(value, emitter_cls)) {
            py::object id = zr::steal(PyLong_FromVoidPtr(value));
            memo[id] = zr::borrow(value);
        }
    };
    if (PyDict_Check(source.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(source.ptr(), &pos, &key, &value)) share(value);
    } else if (PyObject_HasAttr(source.ptr(), n.values)) {
        for (auto value : zr::call_method(source, n.values)) share(value.ptr());
    }
    // Anything else (not a mapping) is copied as it is, with nothing to share.
    return zr::steal(PyObject_CallFunctionObjArgs(deepcopy.ptr(), source.ptr(), memo.ptr(), nullptr));
}

[[noreturn]] void raise_validation_error(py::handle self, py::handle error, py::handle state) {
    py::object branches = zr::getattr(self, n.branches);
    Py_ssize_t count = PyObject_Length(branches.ptr());
    if (count < 0) throw py::error_already_set();
    py::object squash = zr::getattr(self, n.squash);
    py::object details = zr::steal(PyUnicode_FromFormat("Branches count: %zd. Squashed: %S. ", count, squash.ptr()));
    py::object context = step_error_context(self, error, state, "state validation", details);
    py::object text = py::str(context);
    py::object exc = zr::steal(PyObject_CallOneArg(G.validation_error.get().ptr(), text.ptr()));
    zr::raise_from(exc, error);
}

// The branch runs, created (not started) in branch order. If one cannot be
// created, those made before it are closed unstarted.
py::list branch_runs(py::handle self, py::handle filtered_state, py::handle config) {
    py::list runs;
    try {
        for (auto branch : fields.get(self, n.branches)) {
            if (PyList_Check(branch.ptr())) {
                runs.append(zr::steal(PyObject_CallFunctionObjArgs(G.execute_sequential_steps.get().ptr(), branch.ptr(),
                                                                   filtered_state.ptr(), config.ptr(), nullptr)));
            } else {
                runs.append(start_execute_direct(branch, filtered_state, config));
            }
        }
    } catch (py::error_already_set&) {
        zr::close_all(runs);
        throw;
    }
    return runs;
}

// The runs of every branch, not started, on one deep copy of the step's inputs.
py::list start_branches(py::handle self, const py::object& given_state, py::handle config) {
    py::object state = plain_state(given_state);
    try {
        validate_mapped_inputs(self, state, config);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_validation_error(self, e.value(), state);
    }
    // The branches see the mapped inputs when something is mapped, else the state.
    py::object source = state;
    if (zr::truthy(fields.get(self, n.input_state_map))) source = prepare_mapped_inputs(self, state, config);
    py::object filtered_state = copy_for_branches(source);
    return branch_runs(self, filtered_state, config);
}

// The branch at `index` as the refusal of concurrent pauses names it: a step
// by its name, a list by its steps' names.
py::object branch_label(py::handle self, Py_ssize_t index) {
    py::object branch = zr::steal(PySequence_GetItem(fields.get(self, n.branches).ptr(), index));
    if (!PyList_Check(branch.ptr())) return py::repr(zr::getattr(branch, names.name));
    py::list steps;
    for (auto step : branch) steps.append(zr::getattr(step, names.name));
    return py::repr(steps);
}

const ConcurrentRuns kBranches = {
    .kind = "Parallel step",
    .runs = "branches",
    .node = " (squashed)",
    .run = "branch",
    .remedy = "Use squash=False: each branch then runs as a node of its own, each pause with its own interrupt id.",
    .label = branch_label,
};

// The branches' updates in branch order. A key without a reducer takes the
// later branch's value. Run by a graph node that knows its graph's reducers,
// every branch's write of a key with a reducer is kept as a write of its own,
// for the graph to reduce as it reduces the writes of branches that are nodes.
py::object merge_updates(py::handle results, py::handle config) {
    MergedWrites merged(node_channels(config));
    for (auto result : results) merged.add_result(result);
    return merged.update();
}

// Runs every branch on one deep copy of the step's inputs, concurrently, and
// merges their updates in branch order. An expanded step reaches this only
// when it runs outside the graph (inside a squashed parallel step, a list run
// in sequence, a directly run branch); it then runs its branches the same way
// rather than silently doing nothing.
zr::Task execute(StepRunParams a) {
    zr::Local<py::tuple> runs = py::make_tuple(start_branches(a.self, zr::borrow(a.state.ptr()), a.config), a.self);
    zr::Task branches = await_gathered({zr::args_of(runs)}, &kBranches);
    py::object results = co_await std::move(branches);
    co_return merge_updates(results, a.config);
}

py::object get_error_context(ErrorContextParams a) {
    py::handle self = a.self;
    py::handle exception = a.exception;
    py::object branches = zr::getattr(self, n.branches);
    Py_ssize_t count = PyObject_Length(branches.ptr());
    if (count < 0) throw py::error_already_set();
    py::object squash = zr::getattr(self, n.squash);
    py::object details =
        zr::steal(PyUnicode_FromFormat("Processing %zd branches. Squashed: %S. ", count, squash.ptr()));
    return step_error_context(self, exception, a.state, "execution", details);
}

// ---- graph wiring ----

zr::OwnMethod parallel_wiring;  // this class's own wiring

void add_edge(py::handle graph, py::handle source, py::handle target) {
    zr::call_method(graph, names.add_edge, source, target);
}

py::object add_to_graph(AddToGraphParams a) {
    zr::RecursionGuard depth(kWiringDepth);
    py::handle self = a.self;
    py::object policy = zr::truthy(a.retry_policy) ? a.retry_policy : zr::getattr(self, names.retry_policy);
    PyObject* form = zr::truthy(zr::getattr(self, n.squash)) ? n._add_to_graph_squashed : n._add_to_graph_expanded;
    return zr::call_method(self, form, a.graph, a.previous_endpoints, policy);
}

// The step's own policy wins here (the reverse of add_to_graph's order): a
// squashed step keeps its policy inside a branch that passes another down.
py::object add_to_graph_squashed(AddToGraphParams a) {
    py::handle self = a.self;
    py::handle graph = a.graph;
    py::object own = zr::getattr(self, names.retry_policy);
    add_step_node(self, graph, zr::truthy(own) ? own : a.retry_policy, true);
    py::object name = node_name(graph, self);
    // What the node runs are uses too: the uses after it are named as expanded.
    count_uses_inside(graph, self);
    for (auto endpoint : a.previous_endpoints) add_edge(graph, endpoint, name);
    // Branches that all end their paths end the path here, as expanded.
    if (ends_path(self)) {
        end_path_at(graph, name);
        return py::list();
    }
    py::list exits;
    exits.append(name);
    return exits;
}

// ---- how a join waits ----
//
// Every branch of an expanded step reaches one done point once per entry
// into it, whatever happens inside: its exits, and every path that ends
// inside it (a terminator, a route to the end, a conditional whose failure
// was turned into a result), which ends there instead of at the graph's end
// (see BranchEnds). A branch ending in a step it shares with its siblings is
// left by the nodes leading into that step (its one node is no branch's own),
// and when that step is its first, it is done as it is entered. A branch
// left by one node only has that node as its done point; otherwise (or when
// it is done as it is entered) a node "<step>_branch<i>_done" is added,
// reached from each.
// The join then waits for the done points in one waiting edge: it fires once
// per run and is always emptied, so nothing is left over for the next run
// of a checkpointed thread.

enum class JoinMode {
    // One waiting edge over the done points: each node inside runs once
    // per entry, so each done point is reached once.
    kBarrier,
    // The same waiting edge, the join deferred: it runs once nothing else is
    // left to run, with or after a step its branches share (which waits as
    // long), or around a parallel step nested in it whose join is deferred.
    // Every join around it is deferred in turn, so it is never released
    // together with one of them, which would then run again.
    kDeferredBarrier,
    // An edge from every exit, the join deferred: it runs once when nothing
    // else is left to run, if some branch got there. Used around a step whose
    // layout is not known (it may end its path anywhere, or nowhere).
    kDeferredAny,
};

// The joins of the expanded steps a survey found, in its order (the step
// surveyed first).
std::vector<JoinMode> decide_joins(const std::vector<SurveyedParallel>& parallels) {
    std::vector<JoinMode> joins(parallels.size(), JoinMode::kBarrier);
    std::vector<char> deferred_inside(parallels.size(), 0);
    // Inner steps first: a step's parent comes before it.
    for (std::size_t i = parallels.size(); i-- > 0;) {
        const SurveyedParallel& p = parallels[i];
        const bool deferred = p.unknown || p.shares || deferred_inside[i];
        const JoinMode mode = p.unknown && !deferred_inside[i] ? JoinMode::kDeferredAny
                              : deferred                       ? JoinMode::kDeferredBarrier
                                                               : JoinMode::kBarrier;
        joins[i] = mode;
        if (p.parent != kNoParent) deferred_inside[p.parent] |= mode != JoinMode::kBarrier;
    }
    return joins;
}

// How the join of `self` waits. The outermost step surveys everything it
// holds and decides the joins inside it too; a nested one finds its join
// decided (or, wired by code the survey could not see into, surveys itself).
JoinMode join_mode(py::handle graph, py::handle self, JoinPlan& plan) {
    const bool nested = plan.nesting > 1;
    if (nested)
        for (const auto& [step, mode] : plan.joins)
            if (step == self.ptr()) return static_cast<JoinMode>(mode);
    std::vector<SurveyedParallel> parallels = survey_parallels(graph, self);
    std::vector<JoinMode> joins = decide_joins(parallels);
    if (!nested)
        for (std::size_t i = 1; i < joins.size(); ++i)
            plan.joins.emplace_back(parallels[i].step, static_cast<int>(joins[i]));
    return joins.empty() ? JoinMode::kDeferredAny : joins[0];
}

void add_join_edge(py::handle graph, const py::list& sources, py::handle join) {
    if (PyList_GET_SIZE(sources.ptr()) == 1) {
        add_edge(graph, PyList_GET_ITEM(sources.ptr(), 0), join);
    } else {
        add_edge(graph, sources, join);
    }
}

// One branch as wired: its exits, the nodes that end its paths, whether a
// node routes to its done point, and that done point's name.
struct WiredBranch {
    py::list exits;
    py::list ended;
    bool routed = false;
    py::object done;
    py::object shared_tail;      // the step it shares with its siblings as its last, if any
    bool done_at_entry = false;  // that step is its first: it is done as it is entered
};

// One branch laid out by the walker; a list through `_process_sequential_branch`
// when a subclass lays lists out itself.
WiredList wire_branch(py::handle self, py::handle graph, py::handle branch, py::handle policy, SharedEnds& shared) {
    if (!PyList_Check(branch.ptr()) || parallel_wiring.ours(self))
        return wire_steps(graph, branch, py::list(), policy, self, &shared);
    WiredList out;
    out.exits =
        zr::steal(PySequence_List(zr::call_method(self, n._process_sequential_branch, graph, branch, policy).ptr()));
    if (PyList_GET_SIZE(branch.ptr()) > 0) out.entries = step_entry_nodes(PyList_GET_ITEM(branch.ptr(), 0));
    return out;
}

void append_new(py::list& to, py::handle items) {
    for (auto item : items)
        if (!zr::contains(to, item)) to.append(item);
}

// The join waits for each branch's done point, added where a branch is left
// by more than one node.
void add_barrier(py::handle graph, py::handle self, std::vector<WiredBranch>& wired, py::handle join) {
    py::list waited;
    for (WiredBranch& branch : wired) {
        py::list finish;
        append_new(finish, branch.exits);
        append_new(finish, branch.ended);
        const Py_ssize_t count = PyList_GET_SIZE(finish.ptr());
        const bool own_node = branch.routed || branch.done_at_entry;
        if (count == 0 && !own_node) continue;
        py::object done;
        if (count == 1 && !own_node) {
            done = zr::borrow(PyList_GET_ITEM(finish.ptr(), 0));
        } else {
            done = branch.done;
            add_node_of_step(done, self,
                             [&] { zr::call_method(graph, names.add_node, done, zr::borrow(n.branch_done)); });
            // A step of the same name met later is refused, as for the join.
            note_step_node(graph, done, self);
            for (auto node : finish) add_edge(graph, node, done);
        }
        if (!zr::contains(waited, done)) waited.append(done);
    }
    if (PyList_GET_SIZE(waited.ptr())) add_join_edge(graph, waited, join);
}

// Adds the join node: a barrier that runs it once per entry, deferred where
// something inside may reach its done point more than once.
void add_join_node(py::handle graph, py::handle self, py::handle join, JoinMode mode) {
    add_node_of_step(join, self, [&] {
        if (mode == JoinMode::kBarrier) {
            zr::call_method(graph, names.add_node, join, zr::borrow(n.join));
        } else {
            PyObject* argv[] = {graph.ptr(), join.ptr(), n.join, Py_True};
            zr::steal(PyObject_VectorcallMethod(names.add_node, argv, 3, n.kw_defer));
        }
    });
    note_step_node(graph, join, self);
}

// A branch ending in the step it shares with its siblings is done once the
// nodes leading into that step, or the paths ending before it, are: the
// shared node's one run is no path of its own (it may run for a sibling
// while this branch ended early). When the shared step is its first, the
// branch is done as it is entered.
void note_shared_tail(WiredBranch& w, py::handle tail, const SharedEnds& shared, py::list& entries) {
    w.shared_tail = zr::borrow(tail.ptr());
    py::object node = shared.node(tail);
    py::list ended;
    for (auto end : w.ended)
        if (!end.equal(node)) ended.append(end);
    w.ended = ended;
    if (PyList_GET_SIZE(w.exits.ptr()) == 0 && PyList_GET_SIZE(w.ended.ptr()) == 0) {
        w.done_at_entry = true;
        entries.append(w.done);
    }
}

// Every branch laid out by the walker, the paths that end inside each going
// to its done point; `entries` gets the nodes the branches are entered by.
std::vector<WiredBranch> wire_branches(py::handle graph, py::handle self, py::handle policy, JoinMode mode,
                                       py::handle join, py::list& entries) {
    py::object name = node_name(graph, self);
    py::list branches = zr::steal(PySequence_List(zr::getattr(self, n.branches).ptr()));
    SharedEnds shared(branches);
    std::vector<WiredBranch> wired;
    Py_ssize_t index = 0;
    for (auto branch : branches) {
        WiredBranch w;
        ++index;
        w.done = mode == JoinMode::kDeferredAny
                     ? zr::borrow(join.ptr())
                     : zr::steal(PyUnicode_FromFormat("%S_branch%zd_done", name.ptr(), index));
        BranchEnds ends(graph, w.done);
        WiredList list = wire_branch(self, graph, branch, policy, shared);
        append_new(w.exits, list.exits);
        append_new(entries, list.entries);
        w.ended = ends.ended();
        w.routed = ends.routed();
        if (list.shared_tail) note_shared_tail(w, list.shared_tail, shared, entries);
        wired.push_back(std::move(w));
    }
    return wired;
}

py::object add_to_graph_expanded(AddToGraphParams a) {
    py::handle self = a.self;
    py::handle graph = a.graph;
    NestedWiring wiring(graph);
    const JoinMode mode = join_mode(graph, self, wiring.plan());
    py::object join = expanded_parallel_join(graph, self);
    py::list entries;
    std::vector<WiredBranch> wired = wire_branches(graph, self, a.retry_policy, mode, join, entries);
    add_join_node(graph, self, join, mode);
    // With no branch to enter, the run goes straight on to the join;
    // otherwise everything after this step would be unreachable.
    const bool entered = PyList_GET_SIZE(entries.ptr()) > 0;
    if (!entered) entries.append(join);
    for (auto endpoint : a.previous_endpoints)
        for (auto entry : entries) add_edge(graph, endpoint, entry);
    note_wired_entries(graph, self, entries);
    if (mode == JoinMode::kDeferredAny) {
        for (WiredBranch& w : wired) {
            for (auto exit : w.exits) add_edge(graph, exit, join);
            for (auto node : w.ended) add_edge(graph, node, join);
        }
    } else {
        add_barrier(graph, self, wired, join);
    }
    // Branches that all end their paths end the path here, as a terminator
    // does: nothing after the step is linked.
    bool open = false;
    for (WiredBranch& w : wired)
        open = open || (w.shared_tail ? !ends_path(w.shared_tail) : PyList_GET_SIZE(w.exits.ptr()) > 0);
    if (entered && !open) {
        end_path_at(graph, join);
        return py::list();
    }
    py::list result;
    result.append(join);
    return result;
}

#define PROCESS_SEQUENTIAL_BRANCH_PARAMS(P, D, V) P(self) P(graph) P(branch) D(retry_policy, "None")
ZR_PARAMS(ProcessSequentialBranchParams, PROCESS_SEQUENTIAL_BRANCH_PARAMS);

py::object process_sequential_branch(ProcessSequentialBranchParams a) {
    return wire_steps(a.graph, a.branch, py::list(), a.retry_policy, a.self).exits;
}

py::object get_branch_entry_points(zr::SelfParams a) {
    py::list entry_points;
    for (auto branch : zr::getattr(a.self, n.branches)) {
        py::object first = zr::borrow(branch.ptr());
        if (PyList_Check(branch.ptr())) {
            if (PyList_GET_SIZE(branch.ptr()) == 0) continue;
            // Owned: reading its name may run code that changes the list.
            first = zr::borrow(PyList_GET_ITEM(branch.ptr(), 0));
        }
        for (auto entry : step_entry_nodes(first)) entry_points.append(entry);
    }
    return entry_points;
}

// ---- layout ----

py::list layout_entries(py::handle step) {
    py::list entries;
    if (!is_expanded_parallel(step)) {
        entries.append(zr::getattr(step, names.name));
        return entries;
    }
    // The branches' entry points may be expanded parallel steps in turn.
    zr::RecursionGuard depth(kWiringDepth);
    for (auto entry : zr::call_method(step, n._get_branch_entry_points)) entries.append(entry);
    if (PyList_GET_SIZE(entries.ptr()) == 0) entries.append(expanded_parallel_join(step));
    return entries;
}

bool layout_own_wiring(py::handle step) { return parallel_wiring.ours(step); }

// ---- diagram ----

py::object node_line(py::handle name) {
    return zr::steal(PyUnicode_FromFormat("    %S", mermaid_labelled_node(name).ptr()));
}

py::object edge_line(py::handle source, py::handle target) {
    py::object from = mermaid_id(source);
    py::object to = mermaid_id(target);
    return zr::steal(PyUnicode_FromFormat("    %S --> %S", from.ptr(), to.ptr()));
}

// Each branch step drawn as the use it is in the graph being drawn: run in
// the step's node, it has no node of its own, and a name no other box has.
py::object get_base_diagram(zr::SelfParams a) {
    py::handle self = a.self;
    py::object name = drawn_name(self);
    py::object join = join_name(name);
    py::object base_step = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    py::list lines;
    lines.append(zr::steal(PyUnicode_FromFormat("subgraph %S", mermaid_node(name).ptr())));
    lines.append(node_line(join));
    for (auto branch : zr::getattr(self, n.branches)) {
        if (PyList_Check(branch.ptr())) {
            py::list steps = zr::steal(PySequence_List(branch.ptr()));
            if (PyList_GET_SIZE(steps.ptr()) == 0) continue;
            py::object previous;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(steps.ptr()); ++i) {
                py::object use = drawn_child_name(self, branch, i, PyList_GET_ITEM(steps.ptr(), i));
                lines.append(node_line(use));
                if (previous && zr::truthy(previous)) lines.append(edge_line(previous, use));
                previous = use;
            }
            if (zr::truthy(previous)) lines.append(edge_line(previous, join));
        } else if (zr::isinstance(branch, base_step)) {
            py::object use = drawn_child_name(self, branch, 0, branch);
            lines.append(node_line(use));
            lines.append(edge_line(use, join));
        }
    }
    lines.append(py::str("end"));
    return py::str("\n").attr("join")(lines);
}

py::object get_step_diagrams(zr::SelfParams a) {
    py::list all_steps;
    for (auto branch : zr::getattr(a.self, n.branches)) {
        if (PyList_Check(branch.ptr())) {
            for (auto step : branch) all_steps.append(step);
        } else {
            all_steps.append(branch);
        }
    }
    return joined_step_diagrams(G.extract_step_diagrams.get(), all_steps);
}

py::object get_mermaid_diagram(zr::SelfParams a) {
    zr::RecursionGuard depth(kDrawingDepth);
    py::handle self = a.self;
    py::object base =
        zr::truthy(zr::getattr(self, n.squash)) ? zr::call_method(self, n._get_base_diagram) : py::object(py::str(""));
    py::object steps = zr::call_method(self, n._get_step_diagrams);
    return zr::steal(
        PyObject_CallFunctionObjArgs(G.combine_mermaid_diagrams.get().ptr(), base.ptr(), steps.ptr(), nullptr));
}

// The join node's action: the branches' updates are merged by the graph, so
// the join itself changes nothing.
#define NODE_ACTION_PARAMS(P, D, V) P(state)
ZR_PARAMS(NodeActionParams, NODE_ACTION_PARAMS);

py::object join_action(NodeActionParams) { return py::none(); }

// Where a branch's exits meet, nothing is done either; as a coroutine
// function it runs on the event loop, not on a worker thread.
zr::Task branch_done_action(NodeActionParams) { co_return py::none(); }

}  // namespace

// Whether a run ends its path is known before it runs (ends_path): no run_direct.
const StepLayout parallel_step_layout = {
    .module = "zorvik_pipeline.steps.parallel_step",
    .cls = "ParallelStep",
    .entries = layout_entries,
    .own_wiring = layout_own_wiring,
    .run_direct = nullptr,
};

void exec_parallel_step(py::module_ m) {
    init_step_helpers();
    n.init();
    n.kw_defer = zr::keep(py::make_tuple("defer"));
    const std::string module = m.attr("__name__").cast<std::string>();
    n.join = zr::keep(zr::make_function(module, "ParallelStep._join", join_action,
                                        {"The join node's action: changes no state key."}));
    n.branch_done =
        zr::keep(zr::make_function(module, "ParallelStep._branch_done", branch_done_action,
                                   {"The action of the node where a branch's exits meet: changes no state key."}));

    import_step_names(m);
    zr::import_all(
        m, {
               {"asyncio", nullptr},
               {"copy", "deepcopy", &G.deepcopy},
               {"zorvik_core.event", "EventEmitter", &G.event_emitter},
               {"langgraph.graph", "StateGraph"},
               {"langgraph.types", "RetryPolicy"},
               {"zorvik_pipeline.utils.error_handling", "ErrorContext"},
               {"zorvik_pipeline.utils.error_handling", "ValidationError", &G.validation_error},
               {"zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin"},
               {"zorvik_pipeline.utils.mermaid", "combine_mermaid_diagrams", &G.combine_mermaid_diagrams},
               {"zorvik_pipeline.utils.mermaid", "extract_step_diagrams", &G.extract_step_diagrams},
               {"zorvik_pipeline.utils.step_execution", "execute_sequential_steps", &G.execute_sequential_steps},
           });
    g_copy_deepcopy = zr::keep(m.attr("deepcopy"));

    zr::ClassBuilder cb(m, "ParallelStep");
    cb.doc(
        "A pipeline step that runs several branches concurrently.\n\n"
        "A branch is one step or a list of steps run in order. Squashed (the default), the step is one\n"
        "graph node that runs every branch on one deep copy of its inputs and merges their updates in\n"
        "branch order. Expanded, the branch steps become graph nodes of their own, side by side, and\n"
        "meet in a join node named after the step with \"_merger\" appended (a branch left by several\n"
        "nodes, such as the arms of a conditional step, first meets in a node named after the step\n"
        "with \"_branch<i>_done\" appended).\n\n"
        "Attributes:\n"
        "    branches (Sequence[BasePipelineStep | list[BasePipelineStep]]): The branches.\n"
        "    squash (bool): Whether the branches run inside one node.");
    cb.methods({
        {"__init__", init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name.\n"
         "    branches (Sequence[BasePipelineStep | list[BasePipelineStep]]): The branches; the\n"
         "        sequence itself is kept.\n"
         "    input_states (list[str] | None): The state keys the branches receive. Defaults to None:\n"
         "        the whole state.\n"
         "    squash (bool): Run the branches inside one node. Defaults to True.\n"
         "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
         "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node.\n\n"
         "Raises:\n"
         "    TypeError: When `branches` is no sequence, a branch is neither a step nor a list of\n"
         "        steps, or `input_states` is one text or holds an unhashable key."},
        {"add_to_graph", add_to_graph,
         "Add the step to the graph, squashed or expanded.\n\n"
         "Returns:\n    list[str]: The step's exit points."},
        {"execute", execute,
         "Run every branch concurrently and merge their updates in branch order.\n\n"
         "A later branch's value of a key replaces an earlier one's. Run by the step's graph node, a\n"
         "key with a reducer in the graph's state type keeps every branch's write as a write of its\n"
         "own, in branch order, for the graph to reduce. When a branch fails, the others are cancelled\n"
         "and awaited before the failure leaves the step.\n\n"
         "Returns:\n    dict[str, Any] | list[Command] | None: The merged update; a list of\n"
         "    Command(update=...) applied in order when a key with a reducer was written more than\n"
         "    once; None when no branch changed anything.\n\n"
         "Raises:\n    ValidationError: When the step's mapped inputs are missing.\n"
         "    ConcurrentPausesError: When two or more branches pause in the same run."},
        {"_get_error_context", get_error_context, "Describe a failure of the step, with the branch count and mode."},
        {"_add_to_graph_squashed", add_to_graph_squashed, "Add the step as one node that runs every branch."},
        {"_add_to_graph_expanded", add_to_graph_expanded,
         "Add every branch step as a node, the branches meeting in the join node."},
        {"_process_sequential_branch", process_sequential_branch,
         "Chain the steps of a list branch.\n\n"
         "Returns:\n    list[str]: The exit points of the branch's last step."},
        {"_get_branch_entry_points", get_branch_entry_points,
         "The node names through which the branches are entered, in branch order."},
        {"_get_base_diagram", get_base_diagram, "Mermaid block of the step and its branches."},
        {"_get_step_diagrams", get_step_diagrams, "The Mermaid lines the branch steps draw."},
        {"get_mermaid_diagram", get_mermaid_diagram, "Mermaid text of the step.\n\nReturns:\n    str: The diagram."},
    });
    py::object cls = cb.derive({"BasePipelineStep", "HasInputsMixin"});
    parallel_wiring.init(cls, {"add_to_graph", "_add_to_graph_squashed", "_add_to_graph_expanded",
                               "_process_sequential_branch", "_get_branch_entry_points"});
    inline_execute(zr::getattr(cls, names.execute), execute);
    fields.init({"branches", "input_state_map"});
}

}  // namespace zp
