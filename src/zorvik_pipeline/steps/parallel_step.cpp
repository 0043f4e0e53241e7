// zorvik_pipeline.steps.parallel_step: runs branches concurrently, inside one
// node (squashed) or as graph paths that meet in a join node (expanded).
#include <algorithm>
#include <unordered_map>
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
    zr::Global asyncio;
    zr::Global deepcopy;
    zr::Global event_emitter;
    zr::Global validation_error;
    zr::Global execute_sequential_steps;
    zr::Global extract_step_diagrams;
    zr::Global combine_mermaid_diagrams;
} G;

// The class itself, for telling a parallel step among branch steps.
PyObject* g_parallel_cls = nullptr;

// The step's fields a run reads.
zr::InstanceAttrs fields;

#define PARALLEL_STEP_NAMES(X) X(branches) X(squash) X(nodes) X(gather) X(values) X(update) X(add_to_graph) \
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

py::object init(zr::Args& args) {
    ParallelInitParams a{args};
    py::handle self = a.self;
    // Each listed state key reaches the branches under its own name.
    init_mapped_step(a, identity_map(a.input_states));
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

// The gathered runs of every branch on one deep copy of the step's inputs.
py::object start_branches(py::handle self, const py::object& given_state, py::handle config) {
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
    py::list runs = branch_runs(self, filtered_state, config);
    py::object gather = zr::getattr(G.asyncio.get(), n.gather);
    py::tuple run_args = zr::steal(PyList_AsTuple(runs.ptr()));
    return zr::steal(PyObject_Call(gather.ptr(), run_args.ptr(), nullptr));
}

// Runs every branch on one deep copy of the step's inputs, concurrently, and
// merges their updates in branch order. An expanded step reaches this only
// when it runs outside the graph (inside a squashed parallel step, a list run
// in sequence, a directly run branch); it then runs its branches the same way
// rather than silently doing nothing.
// In a pipeline run, a key with a reducer gets the fold of the branches'
// values in branch order; the graph then reduces the state's value with it.
py::object merge_updates(py::handle, py::handle results) {
    py::dict merged;
    py::object reducers = current_reducers();
    for (auto result : results) {
        if (result.is_none()) continue;
        if (!reducers.is_none()) {
            fold_update(reducers, merged, result, false);
        } else if (PyDict_Check(result.ptr())) {
            if (PyDict_Update(merged.ptr(), result.ptr()) < 0) throw py::error_already_set();
        } else {
            zr::call_method(merged, n.update, result);
        }
    }
    if (PyDict_GET_SIZE(merged.ptr()) == 0) return py::none();
    return merged;
}

zr::Task execute(zr::Args a) {
    zr::Local<py::tuple> gathered = py::make_tuple(start_branches(a[0], zr::borrow(a[1].ptr()), a[2]));
    zr::Task branches = await_gathered(zr::args_of(gathered));
    py::object results = co_await std::move(branches);
    co_return merge_updates(a[0], results);
}

py::object get_error_context(zr::Args& a) {
    py::handle self = a[0];
    py::handle exception = a[1];
    py::object branches = zr::getattr(self, n.branches);
    Py_ssize_t count = PyObject_Length(branches.ptr());
    if (count < 0) throw py::error_already_set();
    py::object squash = zr::getattr(self, n.squash);
    py::object details =
        zr::steal(PyUnicode_FromFormat("Processing %zd branches. Squashed: %S. ", count, squash.ptr()));
    return step_error_context(self, exception, a[2], "execution", details);
}

// ---- graph wiring ----

// How deep the wiring of each graph being built currently is inside expanded
// parallel branches. Kept per graph while wiring, never on the step: one step
// object may be wired into several graphs, and building one graph may build
// another.
thread_local std::unordered_map<PyObject*, int> t_nesting;

int nesting_of(py::handle graph) {
    auto it = t_nesting.find(graph.ptr());
    return it == t_nesting.end() ? 0 : it->second;
}

class NestedWiring {
  public:
    explicit NestedWiring(py::handle graph) : graph_(graph.ptr()) { ++t_nesting[graph_]; }
    ~NestedWiring() {
        auto it = t_nesting.find(graph_);
        if (--it->second == 0) t_nesting.erase(it);
    }
    NestedWiring(const NestedWiring&) = delete;
    NestedWiring& operator=(const NestedWiring&) = delete;

  private:
    PyObject* graph_;
};

bool is_node(py::handle graph, py::handle name) { return zr::contains(zr::getattr(graph, n.nodes), name); }

void add_edge(py::handle graph, py::handle source, py::handle target) {
    zr::call_method(graph, names.add_edge, source, target);
}

// The join of an expanded parallel step that an earlier branch or step has
// already wired into this graph, or null. Such a step has no node under its
// own name, so the name test alone would wire it again and fail on its join.
py::object wired_join(py::handle graph, py::handle step) {
    if (!is_expanded_parallel(step)) return py::object();
    py::object join = expanded_parallel_join(step);
    return is_node(graph, join) ? join : py::object();
}

py::object add_to_graph(zr::Args& a) {
    zr::RecursionGuard depth(kWiringDepth);
    py::handle self = a[0];
    py::object policy = zr::truthy(a[3]) ? a[3] : zr::getattr(self, names.retry_policy);
    PyObject* form = zr::truthy(zr::getattr(self, n.squash)) ? n._add_to_graph_squashed : n._add_to_graph_expanded;
    return zr::call_method(self, form, a[1], a[2], policy);
}

// The step's own policy wins here (the reverse of add_to_graph's order): a
// squashed step keeps its policy inside a branch that passes another down.
py::object add_to_graph_squashed(zr::Args& a) {
    py::handle self = a[0];
    py::object own = zr::getattr(self, names.retry_policy);
    add_step_node(self, a[1], zr::truthy(own) ? own : a[3]);
    py::object name = zr::getattr(self, names.name);
    for (auto endpoint : a[2]) add_edge(a[1], endpoint, name);
    py::list exits;
    exits.append(name);
    return exits;
}

// ---- how a join waits ----

// What telling a branch that always reaches its exits needs of the other
// step kinds, looked up on first use (their modules load after this one).
struct {
    PyObject* conditional = nullptr;
    PyObject* terminator;
    PyObject* raise_handler;
    PyObject* default_branch;
    zr::OwnMethods conditional_wiring;
} kinds;
zr::OwnMethods base_wiring;      // a step laid out as one node of its own
zr::OwnMethods parallel_wiring;  // this class's own layout

void init_kinds() {
    if (kinds.conditional) return;
    kinds.terminator = zr::keep(zr::import_attr("zorvik_pipeline.steps.terminator_step", "TerminatorStep"));
    kinds.raise_handler =
        zr::keep(zr::import_attr("zorvik_pipeline.steps.step_error_handler", "RaiseStepErrorHandler"));
    kinds.default_branch = zr::keep(zr::import_attr("zorvik_pipeline.steps.conditional_step", "DEFAULT_BRANCH"));
    py::object conditional = zr::import_attr("zorvik_pipeline.steps.conditional_step", "ConditionalStep");
    kinds.conditional_wiring.init(
        conditional, {"add_to_graph", "_add_entry_node_to_graph", "_add_children_to_graph", "_add_branch_to_graph",
                      "_get_active_endpoints", "_get_branch_entry_point", "execute", "_execute_with_error_handling"});
    kinds.conditional = zr::keep(conditional);
}

bool always_reaches_exits(py::handle graph, py::handle step, py::set& seen);

// A node about to be wired that runs once per entry into its branch: not in
// the graph yet, and met nowhere else in the branches being looked at.
bool fresh_node(py::handle graph, py::handle name, py::set& seen) {
    if (!PyUnicode_Check(name.ptr()) || is_node(graph, name) || zr::contains(seen, name)) return false;
    seen.add(name);
    return true;
}

bool branch_always_reaches_exits(py::handle graph, py::handle branch, py::set& seen) {
    if (!PyList_Check(branch.ptr())) return always_reaches_exits(graph, branch, seen);
    py::list steps = zr::steal(PySequence_List(branch.ptr()));
    for (auto step : steps)
        if (!always_reaches_exits(graph, step, seen)) return false;
    return true;
}

bool every_branch_reaches_exits(py::handle graph, py::handle parallel, py::set& seen) {
    py::list branches = zr::steal(PySequence_List(zr::getattr(parallel, n.branches).ptr()));
    for (auto branch : branches)
        if (!branch_always_reaches_exits(graph, branch, seen)) return false;
    return true;
}

// A squashed parallel step is one node; an expanded one is its join, after
// branches that each reach their exits.
bool parallel_reaches_exits(py::handle graph, py::handle step, py::set& seen) {
    if (!parallel_wiring.ours(step)) return false;
    if (zr::truthy(zr::getattr(step, n.squash))) return fresh_node(graph, zr::getattr(step, names.name), seen);
    return fresh_node(graph, expanded_parallel_join(step), seen) && every_branch_reaches_exits(graph, step, seen);
}

// A failure turned into a result leaves the conditional's node routing
// nowhere; only the default handler raises it.
bool raises_failures(py::handle step) {
    py::object handler = zr::getattr(step, names.error_handler);
    return Py_TYPE(handler.ptr()) == reinterpret_cast<PyTypeObject*>(kinds.raise_handler);
}

// A route with no branch of its own takes the default one; without one, it
// ends the run. Every branch must then reach its exits.
bool every_route_reaches_exits(py::handle graph, py::handle conditional, py::set& seen) {
    py::object branches = zr::getattr(conditional, n.branches);
    if (!PyDict_CheckExact(branches.ptr()) || !zr::contains(branches, kinds.default_branch)) return false;
    py::list items = zr::steal(PyDict_Items(branches.ptr()));
    for (auto item : items) {
        py::handle branch = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!zr::truthy(branch) || !branch_always_reaches_exits(graph, branch, seen)) return false;
    }
    return true;
}

bool conditional_reaches_exits(py::handle graph, py::handle step, py::set& seen) {
    return kinds.conditional_wiring.ours(step) && raises_failures(step) &&
           fresh_node(graph, zr::getattr(step, names.name), seen) && every_route_reaches_exits(graph, step, seen);
}

// Whether every run entering `step` leaves it through its exits, each of its
// nodes running once, so that a waiting edge over its branch's exits fires
// once. When unsure, no: a terminator, a conditional that can route to the
// end, a conditional whose failure is turned into a result (its node then
// routes nowhere), a node that may run twice (shared, or wired before), a
// step whose wiring is not one of the kinds known here.
bool always_reaches_exits(py::handle graph, py::handle step, py::set& seen) {
    zr::RecursionGuard depth(kWiringDepth);
    if (zr::isinstance(step, kinds.terminator)) return false;
    if (zr::isinstance(step, g_parallel_cls)) return parallel_reaches_exits(graph, step, seen);
    if (zr::isinstance(step, kinds.conditional)) return conditional_reaches_exits(graph, step, seen);
    return base_wiring.ours(step) && fresh_node(graph, zr::getattr(step, names.name), seen);
}

void add_join_edge(py::handle graph, const py::list& sources, py::handle join) {
    if (PyList_GET_SIZE(sources.ptr()) == 1) {
        add_edge(graph, PyList_GET_ITEM(sources.ptr(), 0), join);
    } else {
        add_edge(graph, sources, join);
    }
}

// One waiting edge per combination of one exit from each branch: the join
// runs once, after all of them, whichever arm of a conditional each took.
void add_combination_edges(py::handle graph, const std::vector<py::list>& sources, py::handle join) {
    std::vector<Py_ssize_t> index(sources.size(), 0);
    while (true) {
        py::list combination;
        for (std::size_t b = 0; b < sources.size(); ++b) {
            py::handle exit = PyList_GET_ITEM(sources[b].ptr(), index[b]);
            if (!zr::contains(combination, exit)) combination.append(exit);
        }
        add_join_edge(graph, combination, join);
        std::size_t b = sources.size();
        while (b > 0) {
            --b;
            if (++index[b] < PyList_GET_SIZE(sources[b].ptr())) break;
            index[b] = 0;
            if (b == 0) return;
        }
    }
}

// The join waits for one exit of each branch that has exits. While the
// combinations of one exit from each branch are no more than the exits
// themselves, a waiting edge per combination does it with no node added.
// Past that, the exits of each branch that has several (the arms of a
// conditional) first meet in a node of that branch, which runs once
// whichever arm was taken, and one waiting edge over these nodes and the
// other branches' exits fires the join: the edges grow with the exits, not
// with their combinations.
void add_waiting_join(py::handle graph, py::handle self, const std::vector<py::list>& per_branch, py::handle join) {
    std::vector<py::list> sources;
    std::vector<std::size_t> branch_of;
    Py_ssize_t exits = 0;
    for (std::size_t b = 0; b < per_branch.size(); ++b) {
        py::list distinct;
        for (auto exit : per_branch[b])
            if (!zr::contains(distinct, exit)) distinct.append(exit);
        if (PyList_GET_SIZE(distinct.ptr()) == 0) continue;
        exits += PyList_GET_SIZE(distinct.ptr());
        sources.push_back(distinct);
        branch_of.push_back(b);
    }
    if (sources.empty()) return;
    Py_ssize_t combinations = 1;
    for (auto& distinct : sources) combinations = std::min(combinations * PyList_GET_SIZE(distinct.ptr()), exits + 1);
    if (combinations <= exits) {
        add_combination_edges(graph, sources, join);
        return;
    }
    py::list waited;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        py::object done = zr::borrow(PyList_GET_ITEM(sources[i].ptr(), 0));
        if (PyList_GET_SIZE(sources[i].ptr()) > 1) {
            done = zr::steal(
                PyUnicode_FromFormat("%S_branch%zu_done", zr::getattr(self, names.name).ptr(), branch_of[i] + 1));
            zr::call_method(graph, names.add_node, done, zr::borrow(n.branch_done));
            for (auto exit : sources[i]) add_edge(graph, exit, done);
        }
        if (!zr::contains(waited, done)) waited.append(done);
    }
    add_join_edge(graph, waited, join);
}

py::object add_to_graph_expanded(zr::Args& a) {
    py::handle self = a[0];
    py::handle graph = a[1];
    py::handle policy = a[3];
    // A join waits for its branches with a waiting edge. Only an outermost
    // join whose branches might not all reach their exits (a run ended inside
    // one, a node running twice) is deferred instead: it then runs once,
    // after every branch still running. Deferred joins that nest would all be
    // released together, and the outer one would run again, so a nested join
    // always waits.
    bool waits = nesting_of(graph) > 0;
    if (!waits) {
        init_kinds();
        py::set seen;
        waits = every_branch_reaches_exits(graph, self, seen);
    }
    py::list branch_endpoints;
    std::vector<py::list> per_branch;
    {
        NestedWiring wiring(graph);
        for (auto branch : zr::getattr(self, n.branches)) {
            py::object exits;
            if (PyList_Check(branch.ptr())) {
                exits = zr::call_method(self, n._process_sequential_branch, graph, branch, policy);
            } else {
                py::object name = zr::getattr(branch, names.name);
                py::object join;
                if (is_node(graph, name)) {
                    require_own_node(graph, name, branch);
                    py::list own;
                    own.append(name);
                    exits = own;
                } else if ((join = wired_join(graph, branch))) {
                    require_own_node(graph, join, branch);
                    py::list own;
                    own.append(join);
                    exits = own;
                } else {
                    exits = zr::call_method(branch, n.add_to_graph, graph, py::list(), policy);
                }
            }
            py::list mine;
            for (auto exit : exits) {
                branch_endpoints.append(exit);
                mine.append(exit);
            }
            per_branch.push_back(mine);
        }
    }
    py::object join = expanded_parallel_join(self);
    if (waits) {
        zr::call_method(graph, names.add_node, join, zr::borrow(n.join));
    } else {
        PyObject* argv[] = {graph.ptr(), join.ptr(), n.join, Py_True};
        zr::steal(PyObject_VectorcallMethod(names.add_node, argv, 3, n.kw_defer));
    }
    note_step_node(graph, join, self);
    py::object entries = zr::call_method(self, n._get_branch_entry_points);
    py::list entry_list = zr::steal(PySequence_List(entries.ptr()));
    // With no branch to enter, the run goes straight on to the join;
    // otherwise everything after this step would be unreachable.
    if (PyList_GET_SIZE(entry_list.ptr()) == 0) {
        for (auto endpoint : a[2]) add_edge(graph, endpoint, join);
    } else {
        for (auto endpoint : a[2])
            for (auto entry : entry_list) add_edge(graph, endpoint, entry);
    }
    if (waits) {
        add_waiting_join(graph, self, per_branch, join);
    } else {
        for (auto exit : branch_endpoints) add_edge(graph, exit, join);
    }
    py::list result;
    result.append(join);
    return result;
}

py::object process_sequential_branch(zr::Args& a) {
    py::handle graph = a[1];
    py::object current = py::list();
    for (auto step : a[2]) {
        py::object name = zr::getattr(step, names.name);
        py::object join;
        if (!is_node(graph, name) && (join = wired_join(graph, step))) {
            // Already wired: only entered again, and left through its join.
            require_own_node(graph, join, step);
            for (auto endpoint : current)
                for (auto entry : step_entry_nodes(step)) add_edge(graph, endpoint, entry);
            py::list own;
            own.append(join);
            current = own;
        } else if (!is_node(graph, name)) {
            current = zr::call_method(step, n.add_to_graph, graph, current, a[3]);
        } else {
            require_own_node(graph, name, step);
            for (auto endpoint : current) add_edge(graph, endpoint, name);
            py::list own;
            own.append(name);
            current = own;
        }
    }
    return current;
}

py::object get_branch_entry_points(zr::Args& a) {
    py::list entry_points;
    for (auto branch : zr::getattr(a[0], n.branches)) {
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

// ---- diagram ----

py::object node_line(py::handle name) {
    return zr::steal(PyUnicode_FromFormat("    %S", mermaid_labelled_node(name).ptr()));
}

py::object edge_line(py::handle source, py::handle target) {
    py::object from = mermaid_id(source);
    py::object to = mermaid_id(target);
    return zr::steal(PyUnicode_FromFormat("    %S --> %S", from.ptr(), to.ptr()));
}

py::object get_base_diagram(zr::Args& a) {
    py::handle self = a[0];
    py::object join = expanded_parallel_join(self);
    py::object base_step = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    py::list lines;
    lines.append(zr::steal(PyUnicode_FromFormat("subgraph %S", mermaid_node(zr::getattr(self, names.name)).ptr())));
    lines.append(node_line(join));
    for (auto branch : zr::getattr(self, n.branches)) {
        if (PyList_Check(branch.ptr())) {
            if (PyList_GET_SIZE(branch.ptr()) == 0) continue;
            py::object previous;
            for (auto step : branch) {
                py::object name = zr::getattr(step, names.name);
                lines.append(node_line(name));
                if (previous && zr::truthy(previous)) lines.append(edge_line(previous, name));
                previous = name;
            }
            if (zr::truthy(previous)) lines.append(edge_line(previous, join));
        } else if (zr::isinstance(branch, base_step)) {
            py::object name = zr::getattr(branch, names.name);
            lines.append(node_line(name));
            lines.append(edge_line(name, join));
        }
    }
    lines.append(py::str("end"));
    return py::str("\n").attr("join")(lines);
}

py::object get_step_diagrams(zr::Args& a) {
    py::list all_steps;
    for (auto branch : zr::getattr(a[0], n.branches)) {
        if (PyList_Check(branch.ptr())) {
            for (auto step : branch) all_steps.append(step);
        } else {
            all_steps.append(branch);
        }
    }
    return joined_step_diagrams(G.extract_step_diagrams.get(), all_steps);
}

py::object get_mermaid_diagram(zr::Args& a) {
    zr::RecursionGuard depth(kDrawingDepth);
    py::handle self = a[0];
    py::object base =
        zr::truthy(zr::getattr(self, n.squash)) ? zr::call_method(self, n._get_base_diagram) : py::object(py::str(""));
    py::object steps = zr::call_method(self, n._get_step_diagrams);
    return zr::steal(
        PyObject_CallFunctionObjArgs(G.combine_mermaid_diagrams.get().ptr(), base.ptr(), steps.ptr(), nullptr));
}

// The join node's action: the branches' updates are merged by the graph, so
// the join itself changes nothing.
py::object join_action(zr::Args&) { return py::none(); }

// Where a branch's exits meet, nothing is done either; as a coroutine
// function it runs on the event loop, not on a worker thread.
zr::Task branch_done_action(zr::Args) { co_return py::none(); }

}  // namespace

void exec_parallel_step(py::module_ m) {
    init_step_helpers();
    n.init();
    n.kw_defer = zr::keep(py::make_tuple("defer"));
    n.join = zr::keep(zr::make_function(m.attr("__name__").cast<std::string>(), "ParallelStep._join", "(state)",
                                        join_action, {"The join node's action: changes no state key."}));
    n.branch_done = zr::keep(zr::make_coroutine_function(
        m.attr("__name__").cast<std::string>(), "ParallelStep._branch_done", "(state)", branch_done_action,
        {"The action of the node where a branch's exits meet: changes no state key."}));

    import_step_names(m);
    zr::import_all(
        m, {
               {"asyncio", nullptr, &G.asyncio},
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
    base_wiring.init(m.attr("BasePipelineStep"), {"add_to_graph"});
    g_copy_deepcopy = zr::keep(m.attr("deepcopy"));

    zr::ClassBuilder cb(m, "ParallelStep");
    cb.doc(
        "A pipeline step that runs several branches concurrently.\n\n"
        "A branch is one step or a list of steps run in order. Squashed (the default), the step is one\n"
        "graph node that runs every branch on one deep copy of its inputs and merges their updates in\n"
        "branch order. Expanded, the branch steps become graph nodes of their own, side by side, and\n"
        "meet in a join node named after the step with \"_merger\" appended.\n\n"
        "Attributes:\n"
        "    branches (list[BasePipelineStep | list[BasePipelineStep]]): The branches.\n"
        "    squash (bool): Whether the branches run inside one node.");
    cb.methods({
        {"__init__", ParallelInitParams::signature, init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name.\n"
         "    branches (list[BasePipelineStep | list[BasePipelineStep]]): The branches; the list itself\n"
         "        is kept.\n"
         "    input_states (list[str] | None): The state keys the branches receive. Defaults to None:\n"
         "        the whole state.\n"
         "    squash (bool): Run the branches inside one node. Defaults to True.\n"
         "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
         "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node."},
        {"add_to_graph", "(self, graph, previous_endpoints, retry_policy=None)", add_to_graph,
         "Add the step to the graph, squashed or expanded.\n\n"
         "Returns:\n    list[str]: The step's exit points."},
        {"execute", "(self, state, config)", execute,
         "Run every branch concurrently and merge their updates in branch order.\n\n"
         "A later branch's value of a key replaces an earlier one's, except, in a pipeline run, for a\n"
         "key with a reducer in the pipeline's state type: it gets the branches' values folded\n"
         "through that reducer, which the graph then applies to the state's value.\n\n"
         "Returns:\n    dict[str, Any] | None: The merged update, or None when no branch changed\n"
         "    anything.\n\n"
         "Raises:\n    ValidationError: When the step's mapped inputs are missing."},
        {"_get_error_context", "(self, exception, state)", get_error_context,
         "Describe a failure of the step, with the branch count and mode."},
        {"_add_to_graph_squashed", "(self, graph, previous_endpoints, retry_policy=None)", add_to_graph_squashed,
         "Add the step as one node that runs every branch."},
        {"_add_to_graph_expanded", "(self, graph, previous_endpoints, retry_policy=None)", add_to_graph_expanded,
         "Add every branch step as a node, the branches meeting in the join node."},
        {"_process_sequential_branch", "(self, graph, branch, retry_policy=None)", process_sequential_branch,
         "Chain the steps of a list branch.\n\n"
         "Returns:\n    list[str]: The exit points of the branch's last step."},
        {"_get_branch_entry_points", "(self)", get_branch_entry_points,
         "The node names through which the branches are entered, in branch order."},
        {"_get_base_diagram", "(self)", get_base_diagram, "Mermaid block of the step and its branches."},
        {"_get_step_diagrams", "(self)", get_step_diagrams, "The Mermaid lines the branch steps draw."},
        {"get_mermaid_diagram", "(self)", get_mermaid_diagram,
         "Mermaid text of the step.\n\nReturns:\n    str: The diagram."},
    });
    py::object cls = cb.derive({"BasePipelineStep", "HasInputsMixin"});
    g_parallel_cls = zr::keep(cls);
    parallel_wiring.init(cls, {"add_to_graph", "_add_to_graph_squashed", "_add_to_graph_expanded",
                               "_process_sequential_branch", "_get_branch_entry_points"});
    inline_execute(zr::getattr(cls, names.execute), execute);
    fields.init({"branches", "input_state_map"});
}

}  // namespace zp
