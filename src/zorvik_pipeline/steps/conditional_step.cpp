// zorvik_pipeline.steps.conditional_step: a step that evaluates conditions and
// continues the run with the branch they select.
#include <algorithm>

#include "../../runtime/context_loan.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/instance_attrs.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "../utils/async_utils.hpp"
#include "../utils/control_flow.hpp"
#include "../utils/has_inputs_mixin.hpp"
#include "../utils/mermaid.hpp"
#include "branch_nodes.hpp"
#include "pipeline_step.hpp"
#include "step_error_handler/handlers.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// Module-level names, read at each use like a Python module's globals.
struct {
    zr::Global default_branch;
    zr::Global component_cls;
    zr::Global base_step;
    zr::Global conditional_cls;
    zr::Global condition_inputs;
    zr::Global execute_callable;
    zr::Global execute_sequential_steps;
    zr::Global command;
    zr::Global end;
    zr::Global header;
} g;

#define CONDITIONAL_STEP_NAMES(X) X(branches) X(condition) X(output_state) X(condition_aggregator)               \
    X(input_state_map) X(fixed_args) X(configurable) X(event_emitter) X(merged) X(mapped) X(run) X(get) X(items) \
    X(values) X(pop) X(nodes) X(execute_direct) X(add_to_graph) X(select_path) X(_initialize_condition)          \
    X(_validate_mapped_inputs) X(_prepare_input_data) X(_prepare_mapped_inputs) X(_execute_condition)            \
    X(_get_state_inputs) X(_get_branch_entry_point) X(_add_branch_to_graph) X(_get_active_endpoints)             \
    X(_get_step_by_name) X(_execute_with_error_handling) X(runtime_config_map) X(graph) X(go_to, "goto") X(update) X(resume)
struct {
    ZR_NAMES(CONDITIONAL_STEP_NAMES)
    PyObject* semicolon;
    PyObject* newline;
    PyObject* stacklevel_kw;
    PyObject* two;
    PyObject* kw_condition_inputs;
    PyObject* kw_command;
    PyObject* kw_node;
    PyObject* kw_rerouted;
    PyObject* kw_update;
} n;

// The routes of the conditional node being run, as its branches were laid out
// in its graph: lent by the node's action to the step's own route selection.
PYBIND11_CONSTINIT zr::ContextLoan g_laid_out_routes("zorvik_pipeline_laid_out_routes");

// The class's own ConditionInputs and aggregator, to tell when a run may
// skip them.
PyObject* g_condition_inputs_cls = nullptr;
PyObject* g_join_results = nullptr;

// The methods a run goes through: while they are the class's own, a run
// calls their bodies directly (the route selection inline, body to body).
zr::OwnMethod own_prepare_input_data;
zr::OwnMethod own_execute_condition;
zr::OwnMethod own_select_path;
zr::OwnMethod own_execute_direct;
zr::OwnMethod own_entry_point;

// The step's fields a run reads, and a branch step's name.
zr::InstanceAttrs fields;
zr::InstanceAttrs step_fields;

// ---- small helpers ----

py::object default_branch() { return g.default_branch.get(); }

void warn(py::handle self, py::handle text) {
    py::object logger = zr::getattr(self, names._logger);
    PyObject* argv[] = {logger.ptr(), text.ptr(), n.two};
    zr::steal(PyObject_VectorcallMethod(names.warning, argv, 2, n.stacklevel_kw));
}

// A snapshot of mapping.items(): user code run while we walk it cannot
// disturb the walk.
py::list items_of(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return zr::steal(PyDict_Items(mapping.ptr()));
    return zr::steal(PySequence_List(zr::call_method(mapping, n.items).ptr()));
}

py::list values_of(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return zr::steal(PyDict_Values(mapping.ptr()));
    return zr::steal(PySequence_List(zr::call_method(mapping, n.values).ptr()));
}

bool equal(py::handle a, py::handle b) {
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same;
}

bool is_step(py::handle o) { return zr::isinstance(o, g.base_step.get()); }

// target.update(source) as {**target, **source} would merge it.
void merge_into(py::handle target, py::handle source) {
    require_mapping(source);
    if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
}

// config.get("configurable", {})
py::object configurable_or_empty(py::handle config) {
    if (PyDict_CheckExact(config.ptr())) {
        PyObject* found = PyDict_GetItemWithError(config.ptr(), n.configurable);
        if (found) return zr::borrow(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::dict();
    }
    py::object empty = py::dict();
    return zr::call_method(config, n.get, n.configurable, empty);
}

// The first step of a branch: the branch itself, or the first element of a
// list branch; null when there is none.
py::object first_step(py::handle branch) {
    if (is_step(branch)) return zr::borrow(branch.ptr());
    if (PyList_Check(branch.ptr()) && PyList_GET_SIZE(branch.ptr()) > 0) {
        py::object first = zr::borrow(PyList_GET_ITEM(branch.ptr(), 0));
        if (is_step(first)) return first;
    }
    return py::object();
}

// The name of a branch's first step, or None when it has none.
py::object entry_point_of(py::handle branch) {
    py::object first = first_step(branch);
    return first ? step_fields.get(first, names.name) : py::none();
}

// `entries` as a route's target: one node by its name, several as a list.
py::object as_target(const py::list& entries) {
    if (PyList_GET_SIZE(entries.ptr()) == 1) return zr::borrow(PyList_GET_ITEM(entries.ptr(), 0));
    return entries;
}

// The graph nodes a route into `branch` goes to, given its entry point: the
// entry nodes of its first step (its own node, or, for an expanded parallel
// step, which has none, the nodes its branches are entered by).
py::object route_target(py::handle branch, py::handle entry) {
    py::object first = first_step(branch);
    if (!first) return zr::borrow(entry.ptr());
    py::object name = step_fields.get(first, names.name);
    if (!equal(name, entry)) return zr::borrow(entry.ptr());
    if (!is_expanded_parallel(first)) return name;
    return as_target(step_entry_nodes(first));
}

// ---- module-level function ----

// The default aggregator: the condition results' texts joined by ";".
py::object join_texts(py::handle results) {
    // One text joins to itself.
    if (PyList_CheckExact(results.ptr()) && PyList_GET_SIZE(results.ptr()) == 1 &&
        PyUnicode_CheckExact(PyList_GET_ITEM(results.ptr(), 0)))
        return zr::borrow(PyList_GET_ITEM(results.ptr(), 0));
    py::list texts;
    for (auto result : results) texts.append(zr::steal(PyObject_Str(result.ptr())));
    return zr::steal(PyUnicode_Join(n.semicolon, texts.ptr()));
}

#define JOIN_RESULTS_PARAMS(P, D, V) P(results)
ZR_PARAMS(JoinResultsParams, JOIN_RESULTS_PARAMS);

py::object join_results(JoinResultsParams a) { return join_texts(a.results); }

// ---- construction and inputs ----

#define CONDITIONAL_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(branches) D(condition, "None") D(input_state_map, "None") D(output_state, "None") \
    D(condition_aggregator, "_join_condition_results") MAPPED_STEP_PARAMS(P, D, V) D(error_handler, "None")
ZR_PARAMS(ConditionalInitParams, CONDITIONAL_INIT_PARAMS);

// Refused here: branches that are no mapping fail only once wired, and a
// branch given as a tuple (or anything but a step, a list of steps or None)
// would never be entered, and the run would end there without a word.
void check_branches(py::handle self, py::handle name, py::handle branches) {
    if (!is_mapping(branches))
        refuse_argument(self, name, "branches", "must be a mapping of route keys to branches", branches);
    for (auto item : items_of(branches)) {
        auto [key, branch] = zr::unpack2(item);
        require_branch(self, name, key, branch, true);
    }
}

py::object init(ConditionalInitParams a) {
    py::handle self = a.self;
    init_mapped_step(a, a.input_state_map);
    py::handle branches = a.branches;
    check_branches(self, a.name, branches);
    zr::setattr(self, n.branches, branches);
    zr::setattr(self, n.condition, zr::call_method(self, n._initialize_condition, a.condition));
    require_key(self, a.name, "output_state", a.output_state);
    zr::setattr(self, n.output_state, a.output_state);
    // Refused here: a non-callable aggregator would fail every evaluation and
    // silently send every run to the default branch.
    py::handle aggregator = a.condition_aggregator;
    if (!PyCallable_Check(aggregator.ptr())) {
        PyErr_Format(PyExc_TypeError, "Condition aggregator must be callable, got %s",
                     Py_TYPE(aggregator.ptr())->tp_name);
        throw py::error_already_set();
    }
    zr::setattr(self, n.condition_aggregator, aggregator);
    py::object dflt = default_branch();
    if (!zr::contains(branches, dflt)) {
        py::object text = zr::steal(PyUnicode_FromFormat(
            "No default branch (%S) defined in ConditionalStep '%S'. This may lead to runtime errors if "
            "conditions return unexpected values.",
            dflt.ptr(), a.name.ptr()));
        warn(self, text);
    }
    return py::none();
}

#define INITIALIZE_CONDITION_PARAMS(P, D, V) P(condition)
ZR_PARAMS(InitializeConditionParams, INITIALIZE_CONDITION_PARAMS);

py::object initialize_condition(zr::Args& args) {
    InitializeConditionParams a{args};
    py::handle condition = a.condition;
    if (condition.is_none()) return py::none();
    py::object conditions;
    if (PyList_Check(condition.ptr())) {
        conditions = zr::borrow(condition.ptr());
    } else {
        py::list one;
        one.append(condition);
        conditions = one;
    }
    py::object component = g.component_cls.get();
    for (auto cond : conditions)
        if (!zr::isinstance(cond, component) && !PyCallable_Check(cond.ptr()))
            throw py::type_error("All conditions must be either Component or Callable");
    return conditions;
}

py::object get_state_inputs(StateParams a) {
    py::handle self = a.self;
    py::handle state = a.state;
    if (zr::truthy(zr::getattr(self, n.input_state_map))) {
        py::object parent = zr::super_of(g.conditional_cls.get(), self);
        return zr::call_method(parent, n._get_state_inputs, state);
    }
    // A copy: the inputs added to it later never reach the caller's state.
    py::dict copy;
    merge_into(copy, state);
    return copy;
}

// What `_prepare_input_data` puts in its record: merged, mapped, emitter.
struct InputParts {
    py::object merged, mapped, emitter;
};

InputParts input_parts(py::handle self, py::handle state, py::handle config) {
    // The run's event emitter, as {**state, **configurable} would give it
    // (the configuration's wins) without building that mapping.
    py::object configurable = configurable_or_empty(config);
    py::object emitter = overlaid_event_emitter(state, configurable);
    if (!emitter) emitter = py::none();

    py::object mapped = prepare_mapped_inputs(self, state, config);
    if (PyDict_CheckExact(mapped.ptr())) {
        int present = PyDict_Contains(mapped.ptr(), n.event_emitter);
        if (present < 0 || (present && PyDict_DelItem(mapped.ptr(), n.event_emitter) < 0))
            throw py::error_already_set();
    } else {
        zr::call_method(mapped, n.pop, n.event_emitter, py::none());
    }

    py::object merged = PyDict_CheckExact(state.ptr()) ? zr::steal(PyDict_Copy(state.ptr())) : py::object(py::dict());
    if (!PyDict_CheckExact(state.ptr())) merge_into(merged, state);
    merge_into(merged, configurable);
    merge_into(merged, fields.get(self, n.fixed_args));

    return {merged, mapped, emitter};
}

py::object prepare_input_data(StepRunParams a) {
    InputParts parts = input_parts(a.self, a.state, a.config);
    PyObject* argv[] = {parts.merged.ptr(), parts.mapped.ptr(), parts.emitter.ptr()};
    return zr::steal(PyObject_Vectorcall(g.condition_inputs.get().ptr(), argv, 0, n.kw_condition_inputs));
}

// cond.run(**mapped, event_emitter=emitter)
py::object run_component(py::handle cond, py::handle mapped, py::handle emitter) {
    py::dict kwargs;
    merge_into(kwargs, mapped);
    kwargs[n.event_emitter] = emitter;
    py::object run = zr::getattr(cond, n.run);
    return awaitable_run(cond, zr::steal(PyObject_Call(run.ptr(), py::tuple().ptr(), kwargs.ptr())));
}

[[noreturn]] void raise_invalid_condition(py::handle cond) {
    py::object text = zr::steal(PyUnicode_FromFormat("Invalid condition type: %S. Expected Component or Callable.",
                                                     reinterpret_cast<PyObject*>(Py_TYPE(cond.ptr()))));
    PyErr_SetObject(PyExc_TypeError, text.ptr());
    throw py::error_already_set();
}

// The inputs of one evaluation: a ConditionInputs record, or, while no one
// sees the record, its parts as the tuple (merged, mapped, emitter).
struct EvaluationInputs {
    py::handle inputs;
    bool parts;
    enum Part : Py_ssize_t { merged, mapped, emitter };
    py::object get(Part part, PyObject* name) const {
        if (parts) return zr::borrow(PyTuple_GET_ITEM(inputs.ptr(), part));
        return zr::getattr(inputs, name);
    }
};

// What running one condition awaits: a component's run with the mapped
// inputs and the emitter, a callable's execution with the merged inputs.
py::object condition_awaitable(py::handle cond, EvaluationInputs in) {
    if (zr::isinstance(cond, g.component_cls.get()))
        return run_component(cond, in.get(in.mapped, n.mapped), in.get(in.emitter, n.event_emitter));
    if (!PyCallable_Check(cond.ptr())) raise_invalid_condition(cond);
    return start_execution(g.execute_callable.get(), cond, in.get(in.merged, n.merged));
}

#define EXECUTE_CONDITION_PARAMS(P, D, V) P(cond) P(inputs)
ZR_PARAMS(ExecuteConditionParams, EXECUTE_CONDITION_PARAMS);

zr::Task execute_condition(ExecuteConditionParams a) {
    py::object aw = condition_awaitable(a.cond, {a.inputs, false});
    py::object result = co_await std::move(aw);
    co_return result;
}

// ---- one evaluation ----

// The inputs of one evaluation: validated, then `_prepare_input_data`. While
// that and `_execute_condition` are the class's own (and ConditionInputs is),
// no one sees the record: its parts come as the tuple (merged, mapped, emitter).
py::object evaluation_inputs(py::handle self, py::handle state, py::handle config) {
    validate_mapped_inputs(self, state, config);
    if (own_prepare_input_data.runs(self, prepare_input_data) && own_execute_condition.ours(self) &&
        g.condition_inputs.get().ptr() == g_condition_inputs_cls) {
        InputParts parts = input_parts(self, state, config);
        return py::make_tuple(parts.merged, parts.mapped, parts.emitter);
    }
    return own_prepare_input_data.call(self, state, config);
}

// What running one condition awaits: `_execute_condition(cond, inputs)`.
py::object start_condition(py::handle self, py::object cond, py::handle inputs) {
    const bool parts = PyTuple_CheckExact(inputs.ptr());
    if (parts || own_execute_condition.ours(self)) return condition_awaitable(cond, {inputs, parts});
    return zr::call_method(self, n._execute_condition, cond, inputs);
}

// The results without conditions: the mapped input values.
py::list results_without_conditions(py::handle self, py::handle state, py::handle config) {
    py::object mapped = prepare_mapped_inputs(self, state, config);
    return zr::steal(PySequence_List(values_of(mapped).ptr()));
}

// The route key of the results, or the default one with a warning.
py::object chosen_route(py::handle self, py::handle results) {
    py::object aggregator = fields.get(self, n.condition_aggregator);
    py::object route;
    if (aggregator.ptr() == g_join_results) {
        route = join_texts(results);
    } else {
        route = zr::steal(PyObject_CallOneArg(aggregator.ptr(), results.ptr()));
    }
    if (!zr::contains(fields.get(self, n.branches), route)) {
        py::object dflt = default_branch();
        py::object name = zr::getattr(self, names.name);
        py::object text = zr::steal(PyUnicode_FromFormat(
            "Condition aggregator returned logical route %R which is not a valid branch key in step %R. "
            "Returning %R.",
            route.ptr(), name.ptr(), dflt.ptr()));
        warn(self, text);
        route = dflt;
    }
    return route;
}

// The default route after a failed evaluation, with a warning.
py::object failed_route(py::handle self, py::handle failure) {
    py::object dflt = default_branch();
    py::object name = zr::getattr(self, names.name);
    py::object text = zr::steal(PyUnicode_FromFormat(
        "Error during condition evaluation in select_path for step %R: %S. Returning %R as logical route.", name.ptr(),
        failure.ptr(), dflt.ptr()));
    warn(self, text);
    return dflt;
}

// ---- route selection and execution ----

#define BRANCH_PARAMS(P, D, V) P(self) P(branch)
ZR_PARAMS(BranchParams, BRANCH_PARAMS);

py::object get_branch_entry_point(BranchParams a) { return entry_point_of(a.branch); }

// An iterator over the step's conditions; null when it has none.
py::object conditions_iterator(py::handle self) {
    py::object conditions = fields.get(self, n.condition);
    if (conditions.is_none()) return py::object();
    return zr::steal(PyObject_GetIter(conditions.ptr()));
}

zr::Task select_path(StepRunParams a) {
    py::object& self = a.self;
    py::object& state = a.state;
    py::object& config = a.config;
    py::object failure;
    try {
        zr::Local inputs = evaluation_inputs(self, state, config);
        zr::Local<py::list> results;
        // One at a time, in list order; a condition appended to the caller's
        // list before this point is evaluated too.
        zr::Local it = conditions_iterator(self);
        if (!it) {
            results = results_without_conditions(self, state, config);
        } else {
            while (PyObject* next = PyIter_Next(it.ptr())) {
                py::object aw = start_condition(self, zr::steal(next), inputs);
                py::object result = co_await std::move(aw);
                results.append(result);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        co_return chosen_route(self, results);
    } catch (py::error_already_set& e) {
        // What passes is not the condition's failure: a condition that asks
        // a human pauses the run instead of taking the default route.
        if (passes_evaluation(e)) throw;
        failure = e.value();
    }
    co_return failed_route(self, failure);
}

// The entry point of `branch`, or null when a route into it enters nothing;
// through `_get_branch_entry_point` unless that is ours.
py::object branch_entry(py::handle self, py::handle branch) {
    py::object entry =
        own_entry_point.ours(self) ? entry_point_of(branch) : zr::call_method(self, n._get_branch_entry_point, branch);
    return entry.is_none() ? py::object() : entry;
}

// The graph nodes a route into `branch` goes to, or null when it has no entry.
py::object branch_targets(py::handle self, py::handle branch) {
    py::object entry = branch_entry(self, branch);
    return entry ? route_target(branch, entry) : py::object();
}

// The entry nodes of the route `key` as the step's branches were laid out
// in the graph whose node is running (a branch step used again elsewhere is
// a node of its own there), or null to route by the branch steps' names.
py::object laid_out_targets(py::handle self, py::handle key) {
    py::object routes = g_laid_out_routes.find(self);
    if (!routes) return py::object();
    PyObject* found = PyDict_GetItemWithError(routes.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? zr::borrow(found) : py::object();
}

// The arm the route `selected` takes: its own, else the default one; None
// when there is neither. `key` is the route key taken.
struct RouteArm {
    py::object key;
    py::object branch;
};

RouteArm arm_of_route(py::handle self, py::handle selected) {
    RouteArm arm{zr::borrow(selected.ptr()), py::object()};
    py::object branches = fields.get(self, n.branches);
    if (PyDict_CheckExact(branches.ptr())) {
        PyObject* found = PyDict_GetItemWithError(branches.ptr(), selected.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        arm.branch = found ? zr::borrow(found) : py::object(py::none());
    } else {
        arm.branch = zr::call_method(branches, n.get, selected);
    }
    py::object dflt = default_branch();
    if (arm.branch.is_none() && zr::contains(branches, dflt)) {
        arm.branch = zr::steal(PyObject_GetItem(branches.ptr(), dflt.ptr()));
        arm.key = dflt;
    }
    return arm;
}

// Warns that the route `key` enters no arm: the run's path ends there.
void warn_no_entry(py::handle self, py::handle key) {
    py::object name = zr::getattr(self, names.name);
    py::object text = zr::steal(PyUnicode_FromFormat(
        "No valid branch entry point found for logical route %R in step %R. Routing to END.", key.ptr(), name.ptr()));
    warn(self, text);
}

// What taking the route `key` writes: {output_state: key}, or None.
py::object route_update(py::handle self, py::handle key) {
    py::object output_state = fields.get(self, n.output_state);
    if (!zr::truthy(output_state)) return py::none();
    py::dict one;
    one[output_state] = key;
    return one;
}

// The command that sends the run into the branch of the selected route.
py::object route_command(py::handle self, py::handle selected) {
    RouteArm arm = arm_of_route(self, selected);
    py::object go_to;
    if (zr::truthy(arm.branch)) {
        go_to = laid_out_targets(self, arm.key);
        if (!go_to) go_to = branch_targets(self, arm.branch);
    }
    if (!go_to) {
        warn_no_entry(self, arm.key);
        go_to = g.end.get();
    }
    py::object update = route_update(self, arm.key);
    PyObject* argv[] = {update.ptr(), go_to.ptr()};
    return zr::steal(PyObject_Vectorcall(g.command.get().ptr(), argv, 0, n.kw_command));
}

// `await self.select_path(state, config)` of a class that overrides it.
zr::Task overridden_select_path(StepRunParams a) {
    py::object aw = zr::call_method(a.self, n.select_path, a.state, a.config);
    py::object route = co_await std::move(aw);
    co_return route;
}

// `await self.select_path(state, config)`: its body, with no coroutine of
// its own, while it is the class's own.
zr::Task selected_route(StepRunParams a) {
    return own_select_path.ours(a.self) ? select_path(a) : overridden_select_path(a);
}

zr::Task execute(StepRunParams a) {
    // The route is selected on the state as a plain mapping.
    zr::Local<py::tuple> plain_args;
    zr::Args args = a.args;
    if (!PyDict_CheckExact(a.state.ptr())) {
        plain_args = py::make_tuple(a.self, plain_state(a.state), a.config);
        args = zr::args_of(plain_args);
    }
    zr::Task selection = selected_route(StepRunParams{args});
    py::object route = co_await std::move(selection);
    co_return route_command(a.self, route);
}

py::list single(py::handle step) {
    py::list steps;
    steps.append(step);
    return steps;
}

// {**state, **update}
py::object state_with(py::handle state, py::handle update) {
    py::dict merged;
    merge_into(merged, state);
    merge_into(merged, update);
    return merged;
}

// What a run directly hands on: what the step itself wrote (the route key
// taken, or the update of a failure its handler kept), then its arm's update.
py::object written_then(py::handle written, py::handle update) {
    if (!zr::truthy(written)) return zr::borrow(update.ptr());
    if (!zr::truthy(update)) return zr::borrow(written.ptr());
    if (PyDict_Check(update.ptr())) {
        py::dict merged;
        merge_into(merged, written);
        merge_into(merged, update);
        return merged;
    }
    py::list commands;
    PyObject* argv[] = {written.ptr()};
    commands.append(zr::steal(PyObject_Vectorcall(g.command.get().ptr(), argv, 0, n.kw_update)));
    for (auto command : update) commands.append(command);
    return commands;
}

// Run outside the graph: the route, then the chosen branch, as a list run
// directly; (update, ended). It writes what the graph's node writes (the
// route key taken, with `output_state`), and ends the path where the graph's
// would: when the route enters no arm, or its arm ends it. A failed route selection goes to the step's
// error handler, as in the graph: kept, the run takes the default branch.
zr::Task run_direct_body(StepRunParams a) {
    py::object route, failure;
    try {
        zr::Task selection = selected_route(a);
        route = co_await std::move(selection);
    } catch (py::error_already_set& e) {
        // The handling rule, as the guarded execution of the graph form applies it.
        if (passes_handling(e)) throw;
        failure = e.value();
    }
    if (failure) route = default_branch();
    RouteArm arm = arm_of_route(a.self, route);
    py::object written =
        failure ? handle_step_failure(a.self, a.state, a.config, failure) : route_update(a.self, arm.key);
    if (!zr::truthy(arm.branch) || !branch_entry(a.self, arm.branch))
        co_return py::make_tuple(written, py::bool_(true));
    py::object& branch = arm.branch;
    py::object steps = PyList_Check(branch.ptr()) ? branch : py::object(single(branch));
    py::object run = start_steps_direct(steps, zr::truthy(written) ? state_with(a.state, written) : a.state, a.config);
    py::object outcome = co_await std::move(run);
    if (!zr::truthy(written)) co_return outcome;
    co_return py::make_tuple(written_then(written, PyTuple_GET_ITEM(outcome.ptr(), 0)),
                             zr::borrow(PyTuple_GET_ITEM(outcome.ptr(), 1)));
}

// A run directly through an overriding execute_direct, whose update tells
// nothing of where the path ended.
zr::Task overridden_direct(StepRunParams a) {
    py::object aw = zr::call_method(a.self, n.execute_direct, a.state, a.config);
    py::object result = co_await std::move(aw);
    co_return py::make_tuple(result, py::bool_(false));
}

// The kind's direct run: the body, with no coroutine of its own, while
// execute_direct is the class's own.
zr::Task run_direct(zr::Args args) {
    StepRunParams a{args};
    return own_execute_direct.ours(a.self) ? run_direct_body(a) : overridden_direct(a);
}

zr::Task execute_direct(StepRunParams a) {
    zr::Task run = run_direct_body(a);
    py::object outcome = co_await std::move(run);
    co_return zr::borrow(PyTuple_GET_ITEM(outcome.ptr(), 0));
}

// ---- graph wiring ----

py::object get_child_steps(zr::SelfParams a) {
    py::list children;
    for (auto branch : values_of(zr::getattr(a.self, n.branches))) {
        if (PyList_Check(branch.ptr())) {
            for (auto step : branch) children.append(step);
        } else {
            children.append(branch);
        }
    }
    return children;
}

bool has_name(py::handle step, py::handle name) { return equal(zr::getattr(step, names.name), name); }

#define STEP_BY_NAME_PARAMS(P, D, V) P(self) P(name)
ZR_PARAMS(StepByNameParams, STEP_BY_NAME_PARAMS);

py::object get_step_by_name(StepByNameParams a) {
    py::handle name = a.name;
    for (auto branch : values_of(zr::getattr(a.self, n.branches))) {
        if (PyList_Check(branch.ptr())) {
            for (auto step : branch)
                if (has_name(step, name)) return zr::borrow(step.ptr());
        } else if (is_step(branch) && has_name(branch, name)) {
            return zr::borrow(branch.ptr());
        }
    }
    return py::none();
}

// Where the routes of a conditional step lead: the entry nodes of its
// branches, and whether some route leads nowhere (no default branch for a
// route without a branch of its own, or a branch with no entry point).
struct Routes {
    py::list targets;
    bool can_end = false;
};

Routes routes_of(py::handle self) {
    py::object branches = zr::getattr(self, n.branches);
    py::object dflt = default_branch();
    Routes routes;
    routes.can_end = !zr::contains(branches, dflt);
    auto add_target = [&](py::handle node) {
        if (!zr::contains(routes.targets, node)) routes.targets.append(node);
    };
    for (auto item : items_of(branches)) {
        auto [key, branch] = zr::unpack2(item);
        // A key without a branch falls back to the default branch.
        if (branch.is_none() && !equal(key, dflt)) continue;
        py::object entry =
            zr::truthy(branch) ? zr::call_method(self, n._get_branch_entry_point, branch) : py::object(py::none());
        if (entry.is_none()) {
            routes.can_end = true;
            continue;
        }
        if (!zr::truthy(entry)) continue;
        py::object target = route_target(branch, entry);
        if (PyList_Check(target.ptr())) {
            for (auto node : target) add_target(node);
        } else {
            add_target(target);
        }
    }
    return routes;
}

// Whether the step's handler may turn a failure into a result (any but the
// library's raising one may): the node then routes nowhere.
bool may_keep_failures(py::handle self) {
    return failure_outcome(zr::getattr(self, names.error_handler)) != FailureOutcome::raised;
}

zr::OwnMethod own_wiring;

// Whether a run entering the step may end its path at its node: a route
// that leads nowhere, a failure turned into a result, or a node that is not
// the kind's own (nothing is known of what it returns).
bool may_end_path(py::handle self, const Routes& routes) {
    return routes.can_end || may_keep_failures(self) || !own_wiring.ours(self);
}

// ---- how the node routes ----

// `result` with its routes to the end going to `target`: a command routing
// to END, or a result with no route at all (a failure turned into a result).
py::object rerouted_end(py::handle result, py::handle target) {
    py::object command = g.command.get();
    if (!zr::isinstance(result, command)) {
        // No route at all: the result is the update.
        PyObject* argv[] = {result.ptr(), target.ptr()};
        return zr::steal(PyObject_Vectorcall(command.ptr(), argv, 0, n.kw_command));
    }
    // A command for another graph (the parent) is not this graph's to route.
    if (!zr::getattr(result, n.graph).is_none()) return zr::borrow(result.ptr());
    py::object go_to = zr::getattr(result, n.go_to);
    py::object end = g.end.get();
    py::object routed;
    if (!zr::truthy(go_to)) {
        routed = zr::borrow(target.ptr());
    } else if (PyUnicode_Check(go_to.ptr())) {
        if (equal(go_to, end)) routed = zr::borrow(target.ptr());
    } else if (PyList_Check(go_to.ptr()) || PyTuple_Check(go_to.ptr())) {
        py::list nodes;
        bool changed = false;
        for (auto node : go_to) {
            const bool to_end = PyUnicode_Check(node.ptr()) && equal(node, end);
            nodes.append(to_end ? target : node);
            changed = changed || to_end;
        }
        if (changed) routed = nodes;
    }
    if (!routed) return zr::borrow(result.ptr());
    py::object update = zr::getattr(result, n.update);
    py::object resume = zr::getattr(result, n.resume);
    PyObject* argv[] = {update.ptr(), resume.ptr(), routed.ptr()};
    return zr::steal(PyObject_Vectorcall(command.ptr(), argv, 0, n.kw_rerouted));
}

// Where a result with no route goes (a failure the handler kept): the
// default branch, as laid out, when there is one; else the path's end.
py::object kept_route(py::handle self, py::handle table, py::handle end) {
    PyObject* found = PyDict_GetItemWithError(table.ptr(), default_branch().ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found) return zr::borrow(found);
    py::object branches = fields.get(self, n.branches);
    if (own_wiring.ours(self) && zr::contains(branches, default_branch())) {
        py::object branch = zr::steal(PyObject_GetItem(branches.ptr(), default_branch().ptr()));
        if (zr::truthy(branch))
            if (py::object targets = branch_targets(self, branch)) return targets;
    }
    return zr::borrow(end.ptr());
}

// The node action of a conditional step that routes otherwise than by its
// branch steps' names (captured with the plain action, the step, its laid-out
// routes and where its paths end): a branch step used again elsewhere is a
// node of its own; inside an expanded parallel step's branch a route to the
// end meets the branch's done point, so the step's join still runs once; a
// failure its handler kept takes the default branch.
PyObject* g_routed_action = nullptr;
#define ROUTED_ACTION_PARAMS(P, D, V) P(state) P(config)
#define ROUTED_ACTION_CAPTURED(C) C(action) C(step) C(table) C(end)
ZR_CLOSURE_PARAMS(RoutedActionParams, ROUTED_ACTION_PARAMS, ROUTED_ACTION_CAPTURED);

zr::Task routed_action(RoutedActionParams a) {
    py::handle self = a.step;
    py::handle table = a.table;
    zr::Local token;
    if (PyDict_GET_SIZE(table.ptr()) > 0) token = g_laid_out_routes.lend(self, table);
    py::object aw = zr::steal(PyObject_CallFunctionObjArgs(a.action.ptr(), a.state.ptr(), a.config.ptr(), nullptr));
    py::object result;
    try {
        result = co_await std::move(aw);
    } catch (py::error_already_set&) {
        g_laid_out_routes.end(token);
        throw;
    }
    g_laid_out_routes.end(token);
    py::handle end = a.end;
    if (!zr::isinstance(result, g.command.get())) {
        py::object to = kept_route(self, table, end);
        PyObject* argv[] = {result.ptr(), to.ptr()};
        co_return zr::steal(PyObject_Vectorcall(g.command.get().ptr(), argv, 0, n.kw_command));
    }
    if (end.ptr() == g.end.get().ptr()) co_return result;
    co_return rerouted_end(result, end);
}

// The condition node: routing is by the command it returns, never by a
// static edge. Its possible targets are declared so that the drawn graph
// shows the branches (and the end, when a route can lead there) instead of
// an edge to the end; while its branches are laid out (see RouteScope) they
// are completed with the nodes the branches were laid out as. The node's
// action routes by those nodes when a branch step may be used again
// elsewhere in the graph, sends routes to the end to the branch's done point
// inside an expanded parallel step's branch, and takes the default branch
// after a failure its handler kept; any other node keeps the plain action.
// The node's action: the plain guarded execution, or the routed one when a
// route to the end goes elsewhere (`redirected`), a kept failure may take the
// default branch, or a branch step may be laid out under a further name.
py::object node_action_of(py::handle self, py::handle graph, py::handle end, bool redirected, RouteScope* scope) {
    py::object action = zr::getattr(self, n._execute_with_error_handling);
    const bool to_default = may_keep_failures(self) && zr::contains(zr::getattr(self, n.branches), default_branch());
    const bool again = scope && own_wiring.ours(self) && may_lay_out_again(graph, self);
    if (!redirected && !to_default && !again) return action;
    py::dict table;
    if (again) scope->table = table;
    return RoutedActionParams::closure(g_routed_action, action, self, table, end);
}

py::object add_entry_node_to_graph(AddToGraphParams a) {
    py::handle self = a.self;
    py::handle graph = a.graph;
    Routes routes = routes_of(self);
    py::object end = g.end.get();
    py::object target = may_end_path(self, routes) ? route_end_to(graph) : py::object();
    if (target) end = target;
    const bool ends = routes.can_end || target;
    RouteScope* scope = RouteScope::find(graph, self);
    py::object action = node_action_of(self, graph, end, static_cast<bool>(target), scope);
    if (ends && !zr::contains(routes.targets, end)) routes.targets.append(end);
    if (scope) {
        scope->destinations = routes.targets;
        if (ends) scope->end = end;
    }
    py::object name = node_name(graph, self);
    PyObject* argv[] = {graph.ptr(), name.ptr(), action.ptr(), a.retry_policy.ptr(), routes.targets.ptr()};
    add_node_of_step(name, self, [&] { zr::steal(PyObject_VectorcallMethod(names.add_node, argv, 3, n.kw_node)); });
    note_step_node(graph, name, self);
    for (auto endpoint : a.previous_endpoints) zr::call_method(graph, names.add_edge, endpoint, name);
    return py::none();
}

// The node's declared destinations, made the nodes its branches were laid
// out as (and the end, when a route can lead there).
void complete_destinations(RouteScope& scope, const py::list& laid_out) {
    py::list targets;
    for (auto node : laid_out)
        if (!zr::contains(targets, node)) targets.append(node);
    if (scope.end && !zr::contains(targets, scope.end)) targets.append(scope.end);
    if (PyList_SetSlice(scope.destinations.ptr(), 0, PY_SSIZE_T_MAX, targets.ptr()) < 0) throw py::error_already_set();
}

py::object add_children_to_graph(AddChildrenParams a) {
    py::handle self = a.self;
    py::handle graph = a.graph;
    RouteScope* scope = RouteScope::find(graph, self);
    const bool own = own_wiring.ours(self);
    py::dict branch_exit_points;
    py::list laid_out;
    std::vector<std::pair<PyObject*, WiredList>> wired;  // a branch under two keys is laid out once
    for (auto item : items_of(zr::getattr(self, n.branches))) {
        auto [key, branch] = zr::unpack2(item);
        py::object entry = zr::call_method(self, n._get_branch_entry_point, branch);
        if (!zr::truthy(entry)) continue;
        if (!own) {
            branch_exit_points[key] = zr::call_method(self, n._add_branch_to_graph, branch, graph, a.retry_policy);
            continue;
        }
        auto same = std::find_if(wired.begin(), wired.end(), [&](const auto& w) { return w.first == branch.ptr(); });
        if (same == wired.end()) {
            wired.emplace_back(branch.ptr(), wire_steps(graph, branch, py::list(), a.retry_policy, self));
            same = wired.end() - 1;
        }
        branch_exit_points[key] = same->second.exits;
        for (auto node : same->second.entries) laid_out.append(node);
        if (scope && scope->table) scope->table[key] = as_target(same->second.entries);
    }
    if (own && scope && scope->destinations) complete_destinations(*scope, laid_out);
    return zr::call_method(self, n._get_active_endpoints, branch_exit_points);
}

#define ADD_BRANCH_PARAMS(P, D, V) P(self) P(branch) P(graph) P(retry_policy)
ZR_PARAMS(AddBranchParams, ADD_BRANCH_PARAMS);

py::object add_branch_to_graph(AddBranchParams a) {
    return wire_steps(a.graph, a.branch, py::list(), a.retry_policy, a.self).exits;
}

#define ACTIVE_ENDPOINTS_PARAMS(P, D, V) P(self) P(branch_endpoints)
ZR_PARAMS(ActiveEndpointsParams, ACTIVE_ENDPOINTS_PARAMS);

// The branches' exits as the walker laid them out: a path that ends inside
// a branch, or leads back into a step it is inside, left no exit there.
py::object get_active_endpoints(ActiveEndpointsParams a) {
    py::list endpoints;
    for (auto exits : values_of(a.branch_endpoints))
        for (auto name : exits) endpoints.append(name);
    return endpoints;
}

bool keeps_own_wiring(py::handle step) { return own_wiring.ours(step); }

// ---- diagram ----

// Each branch step drawn as the use it is in the graph being drawn: a step
// in two arms, or used again elsewhere, is a box of its own.
py::object get_base_diagram(zr::SelfParams a) {
    py::handle self = a.self;
    py::object name = drawn_name(self);
    py::object condition_node = zr::steal(PyUnicode_FromFormat("%S_condition", name.ptr()));
    py::object condition_id = mermaid_id(condition_node);
    py::list lines;
    auto line = [&](py::object text) { lines.append(zr::steal(PyUnicode_FromFormat("    %S", text.ptr()))); };
    lines.append(g.header.get());
    lines.append(zr::steal(PyUnicode_FromFormat("subgraph %S", mermaid_node(name).ptr())));
    line(mermaid_node(condition_node));
    for (auto item : items_of(zr::getattr(self, n.branches))) {
        auto [key, branch] = zr::unpack2(item);
        py::object steps;
        if (PyList_Check(branch.ptr())) {
            steps = zr::steal(PySequence_List(branch.ptr()));
            if (PyList_GET_SIZE(steps.ptr()) == 0) continue;
        } else {
            steps = single(branch);
        }
        auto label = [&](Py_ssize_t i) { return drawn_child_name(self, branch, i, PyList_GET_ITEM(steps.ptr(), i)); };
        py::object first = label(0);
        line(mermaid_node(first));
        py::object edge = mermaid_edge_label(key);
        py::object previous = mermaid_id(first);
        line(zr::steal(PyUnicode_FromFormat("%S -- %S --> %S", condition_id.ptr(), edge.ptr(), previous.ptr())));
        for (Py_ssize_t i = 1; i < PyList_GET_SIZE(steps.ptr()); ++i) {
            py::object next = label(i);
            line(mermaid_node(next));
            py::object next_id = mermaid_id(next);
            line(zr::steal(PyUnicode_FromFormat("%S --> %S", previous.ptr(), next_id.ptr())));
            previous = next_id;
        }
    }
    lines.append(py::str("end"));
    return zr::steal(PyUnicode_Join(n.newline, lines.ptr()));
}

}  // namespace

const StepLayout conditional_step_layout = {
    "zorvik_pipeline.steps.conditional_step", "ConditionalStep", own_node, keeps_own_wiring, run_direct,
};

void exec_conditional_step(py::module_ m) {
    init_step_helpers();
    n.init();
    n.semicolon = zr::keep(py::str(";"));
    n.newline = zr::keep(py::str("\n"));
    n.stacklevel_kw = zr::keep(py::make_tuple("stacklevel"));
    n.two = zr::keep(py::int_(2));
    n.kw_condition_inputs = zr::keep(py::make_tuple("merged", "mapped", "event_emitter"));
    n.kw_command = zr::keep(py::make_tuple("update", "goto"));
    n.kw_node = zr::keep(py::make_tuple("retry_policy", "destinations"));
    n.kw_rerouted = zr::keep(py::make_tuple("update", "resume", "goto"));
    n.kw_update = zr::keep(py::make_tuple("update"));
    g_routed_action = zr::keep(
        zr::make_function(m.attr("__name__").cast<std::string>(), "ConditionalStep._routed_action", routed_action,
                          {"The node action that routes by the step's branches as laid out in its graph."}));

    py::module_ typing = py::module_::import("typing");
    py::object any = typing.attr("Any");
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object dict_of_any = zr::steal(PyObject_GetItem(builtins.attr("dict").ptr(), py::make_tuple(str_t, any).ptr()));
    import_step_names(m);
    zr::import_all(
        m, {
               {"typing", "Callable"},
               {"typing", "Union"},
               {"zorvik_core.schema", "Component", &g.component_cls},
               {"zorvik_core.event", "EventEmitter"},
               {"langgraph.graph", "StateGraph"},
               {"langgraph.graph", "END", &g.end},
               {"langgraph.types", "Command", &g.command},
               {"langgraph.types", "RetryPolicy"},
               {"zorvik_pipeline.steps.composite_step", "BaseCompositeStep"},
               {"zorvik_pipeline.steps.terminator_step", "TerminatorStep"},
               {"zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"},
               {"zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin"},
               {"zorvik_pipeline.utils.async_utils", "execute_callable", &g.execute_callable},
               {"zorvik_pipeline.utils.step_execution", "execute_sequential_steps", &g.execute_sequential_steps},
               {"zorvik_pipeline.utils.mermaid", "MERMAID_HEADER", &g.header},
           });
    g.base_step = zr::Global(m, "BasePipelineStep");
    py::object component_cls = m.attr("Component");
    py::object event_emitter = m.attr("EventEmitter");

    m.attr("DEFAULT_BRANCH") = py::str("__default__");
    // A condition: a component, or a callable from the inputs mapping to a route
    // text, or to an awaitable of one (an `async def` condition is awaited).
    py::list callable_params;
    callable_params.append(dict_of_any);
    py::object awaitable_str =
        zr::steal(PyObject_GetItem(zr::import_attr("collections.abc", "Awaitable").ptr(), str_t.ptr()));
    py::object route_t =
        zr::steal(PyObject_GetItem(typing.attr("Union").ptr(), py::make_tuple(str_t, awaitable_str).ptr()));
    py::object callable_t =
        zr::steal(PyObject_GetItem(typing.attr("Callable").ptr(), py::make_tuple(callable_params, route_t).ptr()));
    m.attr("ConditionType") =
        zr::steal(PyObject_GetItem(typing.attr("Union").ptr(), py::make_tuple(component_cls, callable_t).ptr()));

    zr::ClassBuilder ci(m, "ConditionInputs");
    ci.doc(
        "The inputs prepared for one evaluation of a step's conditions.\n\n"
        "Attributes:\n"
        "    merged (dict[str, Any]): The state, then the configuration's \"configurable\" entries, then\n"
        "        the fixed arguments; handed to a callable condition.\n"
        "    mapped (dict[str, Any]): The step's mapped inputs without \"event_emitter\"; a component\n"
        "        condition's keyword inputs.\n"
        "    event_emitter (EventEmitter | None): The run's event emitter, handed to a component\n"
        "        condition.");
    py::dict annotations;
    annotations["merged"] = dict_of_any;
    annotations["mapped"] = dict_of_any;
    annotations["event_emitter"] = zr::steal(PyNumber_Or(event_emitter.ptr(), Py_None));
    ci.attr("__annotations__", annotations);
    py::object inputs_cls = ci.build(py::type::of(builtins.attr("object")), py::make_tuple(builtins.attr("object")));
    m.attr("ConditionInputs") = py::module_::import("dataclasses").attr("dataclass")(inputs_cls);

    zr::def(m, "_join_condition_results", join_results,
            {"The default condition aggregator: the results' texts joined by \";\"."});

    g.default_branch = zr::Global(m, "DEFAULT_BRANCH");
    g.condition_inputs = zr::Global(m, "ConditionInputs");

    zr::ClassBuilder cb(m, "ConditionalStep");
    cb.defaults({"_join_condition_results"});
    cb.doc(
        "A step that continues the run with the branch its conditions select.\n\n"
        "Its node evaluates the conditions on the state, the run configuration and fixed arguments\n"
        "(or, without conditions, takes its mapped input values as the results), turns the results\n"
        "into a route key with the aggregator and sends the run to the first node of that key's\n"
        "branch. A route that is no branch key, or a failed evaluation, takes the default branch\n"
        "(key \"__default__\"); with no branch to enter, the run ends there.\n\n"
        "Attributes:\n"
        "    branches (dict[str, BasePipelineStep | list[BasePipelineStep]]): Route key to branch.\n"
        "    condition (list[ConditionType] | None): The conditions, evaluated in order.\n"
        "    output_state (str | None): The state key that receives the chosen route key.\n"
        "    condition_aggregator (Callable[[list[Any]], str]): Turns the results into a route key.");
    cb.method("__init__", init,
              {"Initialize the step.\n\n"
               "Args:\n"
               "    name (str): The step's name, also the name of its graph node.\n"
               "    branches (dict[str, BasePipelineStep | list[BasePipelineStep]]): Route key to branch;\n"
               "        the key \"__default__\" names the fallback branch.\n"
               "    condition (ConditionType | list[ConditionType] | None): The condition or conditions.\n"
               "        Defaults to None: the mapped input values are the results.\n"
               "    input_state_map (dict[str, str] | None): Input name to state key.\n"
               "    output_state (str | None): The state key that receives the chosen route key.\n"
               "    condition_aggregator (Callable[[list[Any]], str]): Turns the results into a route key.\n"
               "        Defaults to joining their texts with \";\".\n"
               "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
               "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
               "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
               "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n\n"
               "Raises:\n"
               "    TypeError: When `branches` is no mapping, a branch is neither a step, a list of\n"
               "        steps nor None, a condition is neither a Component nor callable, `output_state`\n"
               "        is unhashable, or the aggregator is not callable."});
    cb.static_method("_initialize_condition", InitializeConditionParams::signature, initialize_condition,
                     {"Normalise the condition argument: None stays None, a list is kept as it is and\n"
                      "anything else becomes a list of one.\n\n"
                      "Returns:\n    list[ConditionType] | None: The conditions.\n\n"
                      "Raises:\n    TypeError: When a condition is neither a Component nor callable."});
    cb.methods({
        {"execute", execute,
         "Select the route and return the command that sends the run there.\n\n"
         "Returns:\n    Command: The next node (or END) and, with `output_state`, the route key."},
        {"execute_direct", execute_direct,
         "Select the route and run the chosen branch outside the graph.\n\n"
         "It writes what the step's graph node writes: with `output_state`, the route key taken,\n"
         "which the branch sees. A route into no arm (none, or one without steps) runs nothing.\n\n"
         "Returns:\n    dict[str, Any] | list[Command] | None: The route key's update, then the branch's\n"
         "    state update, if any; a list of Command(update=...) from a branch that writes a key with a\n"
         "    reducer more than once."},
        {"select_path", select_path,
         "Evaluate the conditions and return the route key.\n\n"
         "A route that is no branch key, or any error while evaluating, gives \"__default__\"\n"
         "with a warning.\n\n"
         "Returns:\n    str: The route key."},
    });
    cb.attr(
        "_execute_condition",
        builtins.attr("staticmethod")(zr::make_function(
            py::str(m.attr("__name__")).cast<std::string>(), "ConditionalStep._execute_condition", execute_condition,
            {"Run one condition: a component through `run`, a callable with the merged inputs."})));
    cb.methods({
        {"_get_child_steps", get_child_steps,
         "Every branch step, in branch order; a step in two branches is listed twice."},
        {"_add_entry_node_to_graph", add_entry_node_to_graph,
         "Add the condition node, which reaches its branches by its command."},
        {"_add_children_to_graph", add_children_to_graph,
         "Add every branch's steps; nothing links the condition node to them.\n\n"
         "Returns:\n    list[str]: The exit points of the branches."},
        {"_add_branch_to_graph", add_branch_to_graph,
         "Add one branch's steps in order, stopping after the step that ends its path.\n\n"
         "Returns:\n    list[str]: The branch's exit points."},
        {"_get_active_endpoints", get_active_endpoints,
         "The exit points of all branches as laid out, in branch order."},
        {"_get_step_by_name", get_step_by_name, "The first branch step with that name, or None."},
        {"_get_state_inputs", get_state_inputs,
         "The mapped state inputs, or a copy of the whole state when nothing is mapped."},
        {"_prepare_input_data", prepare_input_data,
         "Prepare the inputs of one evaluation.\n\nReturns:\n    ConditionInputs: The inputs."},
        {"_get_branch_entry_point", get_branch_entry_point,
         "The name of a branch's first step, or None when it has none."},
        {"_get_base_diagram", get_base_diagram, "Mermaid text of the condition node and its branches."},
    });
    py::object cls = cb.derive({"BaseCompositeStep", "HasInputsMixin"});
    g.conditional_cls = zr::Global(m, "ConditionalStep");
    g_condition_inputs_cls = zr::keep(m.attr("ConditionInputs"));
    g_join_results = zr::keep(m.attr("_join_condition_results"));
    own_prepare_input_data.init(cls, "_prepare_input_data", prepare_input_data);
    add_input_override(cls, "_get_state_inputs", get_state_inputs);
    own_execute_condition.init(cls, {"_execute_condition"});
    own_select_path.init(cls, {"select_path"});
    own_execute_direct.init(cls, {"execute_direct"});
    own_entry_point.init(cls, {"_get_branch_entry_point"});
    own_wiring.init(cls,
                    {"add_to_graph", "_add_entry_node_to_graph", "_add_children_to_graph", "_add_branch_to_graph",
                     "_get_active_endpoints", "_get_branch_entry_point", "execute", "_execute_with_error_handling"});
    fields.init({"input_state_map", "runtime_config_map", "fixed_args", "condition", "condition_aggregator", "branches",
                 "output_state"});
    step_fields.init({"name"});
    inline_execute(zr::getattr(cls, names.execute), execute);
}

}  // namespace zp
