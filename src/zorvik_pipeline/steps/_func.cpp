// zorvik_pipeline.steps._func: the builder functions, one call per step with
// a generated name when none is given.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "../utils/async_utils.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// Module-level names, read at each use like a Python module's globals.
struct {
    // Each Global is looked up when .get() is called, so replacing random or string on the module
    // changes later calls.
    zr::Global random;
    zr::Global string;
    zr::Global generate_name;
    zr::Global component_step;
    zr::Global log_step;
    zr::Global no_op_step;
    zr::Global state_operator_step;
    zr::Global subgraph_step;
    zr::Global terminator_step;
    zr::Global component;
    zr::Global default_branch;
    zr::Global conditional_step;
    zr::Global guard_step;
    zr::Global no_op;
    zr::Global if_else;
    zr::Global parallel_step;
    zr::Global map_reduce_step;
} G;

// X(field) interns a name spelled like its field; X(field, "text") interns text that cannot be a
// field name. "true" and "false" become if_else's branch keys.
#define FUNC_NAMES(X) X(choices) X(ascii_lowercase) X(digits) X(dunder_class, "__class__")               \
    X(dunder_name, "__name__") X(lambda, "<lambda>") X(lower) X(get) X(true_, "true") X(false_, "false")
struct {
    ZR_NAMES(FUNC_NAMES)
    PyObject* kw_conditional;
    PyObject* kw_if_else;
    PyObject* kw_guard;
    PyObject* kw_parallel;
    PyObject* kw_map_reduce;
    // ("k",), so random.choices gets k=6 as a keyword.
    PyObject* kw_k;
    PyObject* kw_step;
    PyObject* kw_log;
    PyObject* kw_transform;
    PyObject* kw_bundle;
    PyObject* kw_terminate;
    PyObject* kw_subgraph;
} n;

// Templates of the functions the builders make per call: each bundle step
// gets its own identity function, each wrapped condition its own closure.
PyObject* g_identity_template;
// The one function used as map_reduce's default reduce_func, shared by every call.
PyObject* g_reduce_default;
// Plain wrapper of an if_else condition: it returns the route text, or an awaitable from
// g_string_awaited when the condition's result is awaitable.
PyObject* g_string_condition;
// Wrapper used when the condition is a coroutine function: itself a coroutine that awaits the
// condition.
PyObject* g_string_condition_async;
PyObject* g_bool_condition;
PyObject* g_bool_condition_async;
PyObject* g_string_key_condition;
// Read through a pointer by plain_condition at call time, so it need only be set before the first
// wrapped condition runs, not before the template is made.
PyObject* g_string_awaited;
PyObject* g_bool_awaited;

// fn(*positional, **dict(zip(kwnames, keywords)))
py::object call(py::handle fn, std::initializer_list<py::handle> args, std::size_t npos, PyObject* kwnames) {
    // Collects the raw pointers in order: the first npos are positional and the rest pair up with
    // kwnames, so len(kwnames) must equal args.size() - npos. For example, call(choices,
    // {alphabet, six}, 1, kw_k) is choices(alphabet, k=6).
    std::vector<PyObject*> argv;
    argv.reserve(args.size());
    for (py::handle h : args) argv.push_back(h.ptr());
    return zr::steal(PyObject_Vectorcall(fn.ptr(), argv.data(), npos, kwnames));
}

// A default name: the builders call this only when their `name` is None.
py::object generated(py::handle prefix) {
    // Goes through the module's _generate_name, so a replacement set on the module is used.
    return zr::steal(PyObject_CallOneArg(G.generate_name.get().ptr(), prefix.ptr()));
}

// An explicit name is kept as given; only None gets a generated one.
py::object name_or_default(py::handle name, const char* prefix) {
    if (!name.is_none()) return py::reinterpret_borrow<py::object>(name);
    return generated(py::str(prefix));
}

// fn.__name__ when fn has one and it is not "<lambda>"; otherwise None.
py::object own_name(py::handle fn) {
    // A missing __name__ yields None; any error other than AttributeError propagates.
    PyObject* raw = PyObject_GetAttr(fn.ptr(), n.dunder_name);
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object value = py::reinterpret_steal<py::object>(raw);
    // Equality with "<lambda>" yields None, so for lambda s: ... the caller falls back to its
    // fixed prefix. Any other __name__ value is returned as is.
    if (!zr::truthy(zr::steal(PyObject_RichCompare(value.ptr(), n.lambda, Py_NE)))) return py::none();
    return value;
}

#define GENERATE_NAME_PARAMS(P, D, V) P(prefix)
ZR_PARAMS(GenerateNameParams, GENERATE_NAME_PARAMS);

// The alphabet is a-z plus 0-9, 36 characters. random.choices draws six with replacement, so a
// character can repeat. %S takes str(prefix); prefix "Log" gives a name such as "Log__k3a0z9".
py::object generate_name(GenerateNameParams a) {
    py::object string = G.string.get();
    py::object alphabet =
        zr::steal(PyNumber_Add(zr::getattr(string, n.ascii_lowercase).ptr(), zr::getattr(string, n.digits).ptr()));
    py::object choices = zr::getattr(G.random.get(), n.choices);
    py::int_ six(6);
    py::object drawn = call(choices, {alphabet, six}, 1, n.kw_k);
    py::object suffix = zr::steal(PyUnicode_Join(py::str("").ptr(), drawn.ptr()));
    return zr::steal(PyUnicode_FromFormat("%S__%U", a.prefix.ptr(), suffix.ptr()));
}

// The bundle step's operation: its one mapping of inputs, unchanged.
#define BUNDLE_OPERATION_PARAMS(P, D, V) P(x)
ZR_PARAMS(BundleOperationParams, BUNDLE_OPERATION_PARAMS);

// Returns the one mapping it receives, so bundle's output_state gets the gathered inputs as they
// are.
py::object bundle_operation(BundleOperationParams a) { return a.x; }

// map_reduce's default reduce function: the results, unchanged.
#define REDUCE_DEFAULT_PARAMS(P, D, V) P(results)
ZR_PARAMS(ReduceDefaultParams, REDUCE_DEFAULT_PARAMS);

py::object reduce_default(ReduceDefaultParams a) { return a.results; }

// ---- condition wrappers (closures over the caller's condition or key) ----

#define CONDITION_PARAMS(P, D, V) P(state)
#define CONDITION_CAPTURED(C) C(condition)
// Closure arguments: the state passed at each call, plus the condition captured when the wrapper
// is made.
ZR_CLOSURE_PARAMS(ConditionParams, CONDITION_PARAMS, CONDITION_CAPTURED);

// What a wrapped condition's result becomes: a route text, or a truth value.
py::object route_text(py::handle result) { return zr::call_method(py::str(result), n.lower); }

// Any result becomes True or False by its truth value: 0, "" and None give False.
py::object holds(py::handle result) { return py::bool_(zr::truthy(result)); }

#define AWAITED_CONDITION_PARAMS(P, D, V) P(result)
ZR_PARAMS(AwaitedConditionParams, AWAITED_CONDITION_PARAMS);

// The awaitable a plain condition handed back, awaited and then converted:
// what its plain wrapper returns instead, for execute_callable to await on
// the loop (the wrapper itself runs on a worker thread).
template <py::object (*Convert)(py::handle)>
zr::Task awaited_condition(AwaitedConditionParams a) {
    py::object aw = a.result;
    py::object result = co_await std::move(aw);
    co_return Convert(result);
}

template <py::object (*Convert)(py::handle), PyObject** Awaited>
py::object plain_condition(ConditionParams a) {
    py::object result = zr::steal(PyObject_CallOneArg(a.condition.ptr(), a.state.ptr()));
    if (is_awaitable(result)) return zr::steal(PyObject_CallOneArg(*Awaited, result.ptr()));
    return Convert(result);
}

template <py::object (*Convert)(py::handle)>
zr::Task async_condition(ConditionParams a) {
    py::object aw = zr::steal(PyObject_CallOneArg(a.condition.ptr(), a.state.ptr()));
    py::object result = co_await std::move(aw);
    co_return Convert(result);
}

// toggle's condition given as the name of a state key.
#define KEY_CONDITION_CAPTURED(C) C(key)
ZR_CLOSURE_PARAMS(KeyConditionParams, CONDITION_PARAMS, KEY_CONDITION_CAPTURED);

// state.get(key) by truth value: a missing key gives None and so False.
py::object string_key_condition(KeyConditionParams a) {
    return py::bool_(zr::truthy(zr::call_method(a.state, n.get, a.key)));
}

// The caller's condition fitted to the builder's branch keys. A coroutine
// function gets a wrapper that is one too and awaits it: a plain wrapper
// would hand the conditional step an unawaited coroutine as the result.
py::object wrap_condition(py::handle condition, PyObject* plain, PyObject* awaiting) {
    // Picks the wrapper by the condition's kind and captures the condition in a new closure each
    // call, so two steps never share one wrapper.
    return ConditionParams::closure(is_coroutine_function(condition) ? awaiting : plain, condition);
}

// Components are passed to the steps unchanged; only other callables are wrapped.
bool is_component(py::handle condition) { return zr::isinstance(condition, G.component.get()); }

// The condition's __name__, or "condition" when it has none.
py::object cond_name(py::handle condition) {
    // Unlike own_name, a lambda keeps "<lambda>", so an unnamed if_else over a lambda is called
    // "IfElse_<lambda>__" plus six characters.
    PyObject* raw = PyObject_GetAttr(condition.ptr(), n.dunder_name);
    if (raw) return py::reinterpret_steal<py::object>(raw);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("condition");
}

py::object prefixed_name(py::handle name, const char* prefix, py::handle condition) {
    if (!name.is_none()) return py::reinterpret_borrow<py::object>(name);
    // The prefix joins the condition's name before the random part: "IfElse_" and a function
    // is_ready give "IfElse_is_ready__" plus six characters.
    return generated(zr::steal(PyUnicode_FromFormat("%s%S", prefix, cond_name(condition).ptr())));
}

// P entries are required; D entries carry their default as text. emittable is among them but is
// never passed on.
#define STEP_PARAMS(P, D, V) \
    P(component) P(input_state_map) D(output_state, "None") D(runtime_config_map, "None") D(fixed_args, "None") \
    D(emittable, "True") D(retry_config, "None") D(error_handler, "None") D(name, "None")
ZR_PARAMS(StepParams, STEP_PARAMS);

py::object step(StepParams a) {
    py::object name = a.name;
    // type(component).__name__: an instance of a class Retriever gets "Retriever__" plus six
    // characters.
    if (name.is_none()) name = generated(zr::getattr(zr::getattr(a.component, n.dunder_class), n.dunder_name));
    // `emittable` is accepted for callers' sake; the component step has no use for it.
    return call(G.component_step.get(),
                {name, a.component, a.input_state_map, a.output_state, a.runtime_config_map, a.fixed_args,
                 a.retry_config, a.error_handler},
                0, n.kw_step);
}

#define LOG_PARAMS(P, D, V) \
    P(message) D(is_template, "True") D(emit_kwargs, "None") D(retry_config, "None") D(name, "None")
ZR_PARAMS(LogParams, LOG_PARAMS);

py::object log(LogParams a) {
    py::object name = name_or_default(a.name, "Log");
    // All five arguments go by keyword, in the order of kw_log.
    return call(G.log_step.get(), {name, a.message, a.is_template, a.emit_kwargs, a.retry_config}, 0, n.kw_log);
}

#define IF_ELSE_PARAMS(P, D, V) \
    P(condition) P(if_branch) P(else_branch) D(input_state_map, "None") D(output_state, "None") \
    MAPPED_STEP_PARAMS(P, D, V) D(error_handler, "None") D(name, "None")
ZR_PARAMS(IfElseParams, IF_ELSE_PARAMS);

py::object if_else(IfElseParams a) {
    // The name is taken from the caller's condition before wrapping, so it never shows the
    // wrapper's qualname.
    py::object name = prefixed_name(a.name, "IfElse_", a.condition);
    py::object condition = a.condition;
    // The wrapper turns the result into route text, so the branch keys below are the only routes
    // that can match.
    if (!is_component(condition)) condition = wrap_condition(condition, g_string_condition, g_string_condition_async);
    py::dict branches;
    // "true" runs if_branch. "false" and the default key both run else_branch, so any other text,
    // such as "none" or "1", also runs the else branch.
    branches[py::handle(n.true_)] = a.if_branch;
    branches[py::handle(n.false_)] = a.else_branch;
    branches[G.default_branch.get()] = a.else_branch;
    // Five positional arguments (name, branches, condition, input_state_map, output_state), then
    // four keywords; ConditionalStep must take its first five parameters in that order.
    return call(G.conditional_step.get(),
                {name, branches, condition, a.input_state_map, a.output_state, a.runtime_config_map, a.fixed_args,
                 a.retry_config, a.error_handler},
                5, n.kw_conditional);
}

#define SWITCH_PARAMS(P, D, V) \
    P(condition) P(branches) D(input_state_map, "None") D(output_state, "None") D(default, "None") \
    MAPPED_STEP_PARAMS(P, D, V) D(error_handler, "None") D(name, "None")
ZR_PARAMS(SwitchParams, SWITCH_PARAMS);

py::object switch_(SwitchParams a) {
    py::object name = prefixed_name(a.name, "Switch_", a.condition);
    // The default goes into the caller's own mapping, which keeps it; branches
    // that are no mapping are left for the step to refuse.
    py::handle branches = a.branches;
    // An empty mapping still gets the default, since only None skips it.
    if (!a.default_.is_none() && is_mapping(branches) &&
        PyObject_SetItem(branches.ptr(), G.default_branch.get().ptr(), a.default_.ptr()) < 0)
        throw py::error_already_set();
    // The condition is passed as given, without the wrapping if_else applies, and a.branches is
    // the same object that may have just received the default.
    return call(G.conditional_step.get(),
                {name, a.branches, a.condition, a.input_state_map, a.output_state, a.runtime_config_map, a.fixed_args,
                 a.retry_config, a.error_handler},
                5, n.kw_conditional);
}

#define TRANSFORM_PARAMS(P, D, V) \
    P(operation) P(input_states) P(output_state) MAPPED_STEP_PARAMS(P, D, V) D(error_handler, "None") \
    D(name, "None")
ZR_PARAMS(TransformParams, TRANSFORM_PARAMS);

py::object transform(TransformParams a) {
    py::object name = a.name;
    // The operation's own name, or "Transform" for a lambda or an object without __name__.
    if (name.is_none()) {
        py::object prefix = own_name(a.operation);
        name = generated(prefix.is_none() ? py::str("Transform") : prefix);
    }
    return call(G.state_operator_step.get(),
                {name, a.input_states, a.output_state, a.operation, a.runtime_config_map, a.fixed_args, a.retry_config,
                 a.error_handler},
                0, n.kw_transform);
}

#define BUNDLE_PARAMS(P, D, V) \
    P(input_states) P(output_state) D(retry_config, "None") D(error_handler, "None") D(name, "None")
ZR_PARAMS(BundleParams, BUNDLE_PARAMS);

py::object bundle(BundleParams a) {
    py::object name = name_or_default(a.name, "Bundle");
    // A new function with no captured values is made each call, so each bundle step holds a
    // distinct operation object.
    py::object operation = zr::make_closure(g_identity_template, {});
    return call(G.state_operator_step.get(),
                {name, a.input_states, a.output_state, operation, a.retry_config, a.error_handler}, 0, n.kw_bundle);
}

#define GUARD_PARAMS(P, D, V) \
    P(condition) P(success_branch) D(failure_branch, "None") D(input_state_map, "None") D(output_state, "None") \
    MAPPED_STEP_PARAMS(P, D, V) D(name, "None")
ZR_PARAMS(GuardParams, GUARD_PARAMS);

py::object guard(GuardParams a) {
    py::object name = prefixed_name(a.name, "Guard_", a.condition);
    py::object condition = a.condition;
    if (!is_component(condition)) condition = wrap_condition(condition, g_bool_condition, g_bool_condition_async);
    // No error_handler is passed, since guard takes none.
    return call(G.guard_step.get(),
                {name, condition, a.success_branch, a.failure_branch, a.input_state_map, a.output_state,
                 a.runtime_config_map, a.fixed_args, a.retry_config},
                0, n.kw_guard);
}

#define TERMINATE_PARAMS(P, D, V) D(name, "None") D(retry_config, "None") D(error_handler, "None")
ZR_PARAMS(TerminateParams, TERMINATE_PARAMS);

py::object terminate(TerminateParams a) {
    py::object name = name_or_default(a.name, "Terminator");
    // All three go by keyword, so TerminatorStep's parameter order does not matter here.
    return call(G.terminator_step.get(), {name, a.retry_config, a.error_handler}, 0, n.kw_terminate);
}

#define NO_OP_PARAMS(P, D, V) D(name, "None")
ZR_PARAMS(NoOpParams, NO_OP_PARAMS);

py::object no_op(NoOpParams a) {
    py::object name = name_or_default(a.name, "NoOp");
    // NoOpStep gets only its name, as its one positional argument.
    return zr::steal(PyObject_CallOneArg(G.no_op_step.get().ptr(), name.ptr()));
}

#define TOGGLE_PARAMS(P, D, V) \
    P(condition) P(if_branch) D(input_state_map, "None") D(output_state, "None") MAPPED_STEP_PARAMS(P, D, V) \
    D(error_handler, "None") D(name, "None")
ZR_PARAMS(ToggleParams, TOGGLE_PARAMS);

py::object toggle(ToggleParams a) {
    py::object condition = a.condition;
    // A string names a state key; the closure turns state.get(key) into a bool. Anything else is
    // left for if_else to wrap.
    if (PyUnicode_Check(condition.ptr())) condition = KeyConditionParams::closure(g_string_key_condition, condition);
    py::object name = name_or_default(a.name, "Toggle");
    // The empty branch is named after the toggle: "Toggle__ab12cd" gives "NoOp_Toggle__ab12cd".
    py::object other = zr::steal(PyUnicode_FromFormat("NoOp_%S", name.ptr()));
    py::object no_op_step = zr::steal(PyObject_CallOneArg(G.no_op.get().ptr(), other.ptr()));
    // Goes through the module's if_else with the name set, so if_else generates none. Its
    // condition is no Component, so if_else wraps it once more: a key closure's True becomes
    // "true".
    return call(G.if_else.get(),
                {condition, a.if_branch, no_op_step, a.input_state_map, a.output_state, a.runtime_config_map,
                 a.fixed_args, a.retry_config, a.error_handler, name},
                0, n.kw_if_else);
}

#define SUBGRAPH_PARAMS(P, D, V) \
    P(subgraph) D(input_state_map, "None") D(output_state_map, "None") MAPPED_STEP_PARAMS(P, D, V) D(name, "None")
ZR_PARAMS(SubgraphParams, SUBGRAPH_PARAMS);

py::object subgraph(SubgraphParams a) {
    py::object name = name_or_default(a.name, "Subgraph");
    // Calls SubgraphStep with every argument as a keyword, in kw_subgraph's order; no
    // error_handler is passed.
    return call(
        G.subgraph_step.get(),
        {name, a.subgraph, a.input_state_map, a.output_state_map, a.runtime_config_map, a.fixed_args, a.retry_config},
        0, n.kw_subgraph);
}

#define PARALLEL_PARAMS(P, D, V) \
    P(branches) D(input_states, "None") D(squash, "True") MAPPED_STEP_PARAMS(P, D, V) D(name, "None")
ZR_PARAMS(ParallelParams, PARALLEL_PARAMS);

py::object parallel(ParallelParams a) {
    py::object name = name_or_default(a.name, "Parallel");
    // squash and the other values go to ParallelStep unchanged by keyword; nothing is checked
    // here.
    return call(G.parallel_step.get(),
                {name, a.branches, a.input_states, a.squash, a.runtime_config_map, a.fixed_args, a.retry_config}, 0,
                n.kw_parallel);
}

#define MAP_REDUCE_PARAMS(P, D, V) \
    P(input_state_map) P(output_state) P(map_func) D(reduce_func, "_identity") MAPPED_STEP_PARAMS(P, D, V) \
    D(name, "None")
ZR_PARAMS(MapReduceParams, MAP_REDUCE_PARAMS);

py::object map_reduce(MapReduceParams a) {
    py::object name = a.name;
    if (name.is_none()) {
        // A component instance without __name__ gives None here, and so the plain prefix
        // "MapReduce".
        py::object own = own_name(a.map_func);
        name = generated(own.is_none() ? py::str("MapReduce")
                                       : zr::steal(PyUnicode_FromFormat("MapReduce_%S", own.ptr())));
    }
    // reduce_func is the shared identity function unless the caller gave one.
    return call(G.map_reduce_step.get(),
                {name, a.map_func, a.reduce_func, a.input_state_map, a.output_state, a.runtime_config_map, a.fixed_args,
                 a.retry_config},
                0, n.kw_map_reduce);
}

// Must run before any builder, since every call() reads its keyword tuples from n. Each tuple is
// turned by zr::keep into the raw pointer stored in n.
void intern_names() {
    n.init();
    // Only four names, since the first five arguments of a conditional step go positionally.
    n.kw_conditional = zr::keep(py::make_tuple("runtime_config_map", "fixed_args", "retry_config", "error_handler"));
    n.kw_if_else =
        zr::keep(py::make_tuple("condition", "if_branch", "else_branch", "input_state_map", "output_state",
                                "runtime_config_map", "fixed_args", "retry_config", "error_handler", "name"));
    n.kw_parallel = zr::keep(py::make_tuple("name", "branches", "input_states", "squash", "runtime_config_map",
                                            "fixed_args", "retry_config"));
    n.kw_map_reduce = zr::keep(py::make_tuple("name", "map_func", "reduce_func", "input_state_map", "output_state",
                                              "runtime_config_map", "fixed_args", "retry_config"));
    n.kw_guard = zr::keep(py::make_tuple("name", "condition", "success_branch", "failure_branch", "input_state_map",
                                         "output_state", "runtime_config_map", "fixed_args", "retry_config"));
    n.kw_k = zr::keep(py::make_tuple("k"));
    n.kw_step = zr::keep(py::make_tuple("name", "component", "input_state_map", "output_state", "runtime_config_map",
                                        "fixed_args", "retry_config", "error_handler"));
    n.kw_log = zr::keep(py::make_tuple("name", "message", "is_template", "emit_kwargs", "retry_config"));
    n.kw_transform = zr::keep(py::make_tuple("name", "input_states", "output_state", "operation", "runtime_config_map",
                                             "fixed_args", "retry_config", "error_handler"));
    n.kw_bundle =
        zr::keep(py::make_tuple("name", "input_states", "output_state", "operation", "retry_config", "error_handler"));
    n.kw_terminate = zr::keep(py::make_tuple("name", "retry_config", "error_handler"));
    n.kw_subgraph = zr::keep(py::make_tuple("name", "subgraph", "input_state_map", "output_state_map",
                                            "runtime_config_map", "fixed_args", "retry_config"));
}

// Module name recorded on every function made below.
const char* const kModule = "zorvik_pipeline.steps._func";

void def(py::module_ m, const char* name, const zr::Body& body, const char* doc, py::dict defaults_ns = py::dict()) {
    m.attr(name) = zr::make_function(kModule, name, body, {doc}, defaults_ns);
}

// The arguments if_else and toggle pass on to their conditional step as they are.
#define CONDITIONAL_STEP_ARGS_DOC                                                                  \
    "    input_state_map (dict[str, str] | None): Input name to state key (component conditions).\n" \
    "    output_state (str | None): State key that receives the route taken.\n"                      \
    "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"             \
    "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"                           \
    "    retry_config (RetryConfig | None): Retry configuration of the nodes.\n"                     \
    "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n"

}  // namespace

// Order matters: names are interned first, the step classes are imported next, then the wrapper
// templates are made, and the public functions are defined last.
void exec_func(py::module_ m) {
    intern_names();
    zr::import_all(m, {
                          {"random", nullptr, &G.random},
                          {"string", nullptr, &G.string},
                          {"typing", "Any"},
                          {"typing", "Callable"},
                          {"zorvik_core.schema", "Component", &G.component},
                          {"zorvik_core.utils.retry", "RetryConfig"},
                          {"zorvik_pipeline.steps.component_step", "ComponentStep", &G.component_step},
                          {"zorvik_pipeline.steps.conditional_step", "DEFAULT_BRANCH", &G.default_branch},
                          {"zorvik_pipeline.steps.conditional_step", "ConditionalStep", &G.conditional_step},
                          {"zorvik_pipeline.steps.conditional_step", "ConditionType"},
                          {"zorvik_pipeline.steps.guard_step", "GuardStep", &G.guard_step},
                          {"zorvik_pipeline.steps.log_step", "LogStep", &G.log_step},
                          {"zorvik_pipeline.steps.map_reduce_step", "MapReduceStep", &G.map_reduce_step},
                          {"zorvik_pipeline.steps.no_op_step", "NoOpStep", &G.no_op_step},
                          {"zorvik_pipeline.steps.parallel_step", "ParallelStep", &G.parallel_step},
                          {"zorvik_pipeline.steps.pipeline_step", "BasePipelineStep"},
                          {"zorvik_pipeline.steps.state_operator_step", "StateOperatorStep", &G.state_operator_step},
                          {"zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"},
                          {"zorvik_pipeline.steps.subgraph_step", "SubgraphStep", &G.subgraph_step},
                          {"zorvik_pipeline.steps.terminator_step", "TerminatorStep", &G.terminator_step},
                      });
    // This module's own functions, read at each use as well.
    G.generate_name = zr::Global(m, "_generate_name");
    G.no_op = zr::Global(m, "no_op");
    G.if_else = zr::Global(m, "if_else");
    // Its qualname is the one a lambda inside bundle would have.
    g_identity_template = zr::keep(zr::make_function(kModule, "bundle.<locals>.<lambda>", bundle_operation));
    // The plain and async wrappers share the qualname of a nested function, as if defined inside
    // if_else.
    g_string_condition = zr::keep(zr::make_function(kModule, "if_else.<locals>.string_condition",
                                                    plain_condition<route_text, &g_string_awaited>));
    g_string_condition_async =
        zr::keep(zr::make_function(kModule, "if_else.<locals>.string_condition", async_condition<route_text>));
    // Made after the plain wrapper that refers to it; no call reaches it before this line.
    g_string_awaited =
        zr::keep(zr::make_function(kModule, "if_else.<locals>.string_condition", awaited_condition<route_text>));
    g_bool_condition =
        zr::keep(zr::make_function(kModule, "guard.<locals>.bool_condition", plain_condition<holds, &g_bool_awaited>));
    g_bool_condition_async =
        zr::keep(zr::make_function(kModule, "guard.<locals>.bool_condition", async_condition<holds>));
    g_bool_awaited = zr::keep(zr::make_function(kModule, "guard.<locals>.bool_condition", awaited_condition<holds>));
    // Used only by toggle, for conditions given as state key names.
    g_string_key_condition =
        zr::keep(zr::make_function(kModule, "toggle.<locals>.string_key_condition", string_key_condition));

    // The generated names are only random, so two steps can in principle get the same name.
    def(m, "_generate_name", generate_name,
        "Make a default step name: the prefix, \"__\" and six random characters from a-z and 0-9.\n\n"
        "Args:\n    prefix (str): The start of the name.\n\n"
        "Returns:\n    str: The name. Names are not checked for uniqueness.");
    def(m, "step", step,
        "Create a step that runs a component.\n\n"
        "Args:\n"
        "    component (Component): The component to run.\n"
        "    input_state_map (dict[str, str]): Component argument to state key.\n"
        "    output_state (str | list[str] | None): State key(s) that receive the result.\n"
        "    runtime_config_map (dict[str, str] | None): Component argument to configuration key.\n"
        "    fixed_args (dict[str, Any] | None): Component argument to fixed value.\n"
        "    emittable (bool): Accepted for compatibility; it changes nothing.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
        "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n"
        "    name (str | None): The step's name; by default the component's class name and a random suffix.\n\n"
        "Returns:\n    ComponentStep: The new step.");
    def(m, "log", log,
        "Create a step that sends a message through the run's event emitter.\n\n"
        "Args:\n"
        "    message (str): The message, or a template filled from the state.\n"
        "    is_template (bool): Whether the message is a template. Defaults to True.\n"
        "    emit_kwargs (dict[str, Any] | None): Extra arguments of the emit call.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
        "    name (str | None): The step's name; by default \"Log\" and a random suffix.\n\n"
        "Returns:\n    LogStep: The new step.");
    // The docstring repeats the branch rule above: only the text "true" runs if_branch.
    def(m, "if_else", if_else,
        "Create a step that runs one of two branches by a true-or-false condition.\n\n"
        "A condition that is not a Component is wrapped so that its result, as lower-case text, is the\n"
        "route: \"true\" runs the if branch; anything else, a failing condition included, the else branch.\n\n"
        "Args:\n"
        "    condition (ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]]): The\n"
        "        condition; an awaitable result (an `async def` condition's) is awaited.\n"
        "    if_branch (BasePipelineStep | list[BasePipelineStep]): Runs when the condition holds.\n"
        "    else_branch (BasePipelineStep | list[BasePipelineStep]): Runs otherwise.\n"  //
        CONDITIONAL_STEP_ARGS_DOC                                                         //
        "    name (str | None): The step's name; by default \"IfElse_\", the condition's name and a random\n"
        "        suffix.\n\n"
        "Returns:\n    ConditionalStep: The new step.");
    def(m, "switch", switch_,
        "Create a step that runs the branch whose key is the condition's result.\n\n"
        "Args:\n"
        "    condition (ConditionType): The condition; the text of its result, awaited when it is\n"
        "        awaitable, is the route.\n"
        "    branches (dict[str, BasePipelineStep | list[BasePipelineStep]]): Route to branch. Used as given:\n"
        "        a default is stored into it under \"__default__\".\n"
        "    input_state_map (dict[str, str] | None): Input name to state key (component conditions).\n"
        "    output_state (str | None): State key that receives the route taken.\n"
        "    default (BasePipelineStep | list[BasePipelineStep] | None): Runs when no branch matches.\n"
        "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
        "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the nodes.\n"
        "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n"
        "    name (str | None): The step's name; by default \"Switch_\", the condition's name and a random\n"
        "        suffix.\n\n"
        "Returns:\n    ConditionalStep: The new step.");
    def(m, "transform", transform,
        "Create a step that runs a callable over selected state keys.\n\n"
        "Args:\n"
        "    operation (Callable[[dict[str, Any]], Any]): Receives one mapping of the inputs.\n"
        "    input_states (list[str]): The state keys handed to the operation.\n"
        "    output_state (str | list[str]): State key(s) that receive the result.\n"
        "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
        "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
        "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n"
        "    name (str | None): The step's name; by default the operation's name (\"Transform\" for a\n"
        "        lambda) and a random suffix.\n\n"
        "Returns:\n    StateOperatorStep: The new step.");
    def(m, "bundle", bundle,
        "Create a step that gathers state values into one mapping under another key.\n\n"
        "Args:\n"
        "    input_states (list[str]): The state keys to gather.\n"
        "    output_state (str | list[str]): State key(s) that receive the mapping.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
        "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n"
        "    name (str | None): The step's name; by default \"Bundle\" and a random suffix.\n\n"
        "Returns:\n    StateOperatorStep: The new step.");
    def(m, "guard", guard,
        "Create a step that goes on only when a condition holds and otherwise ends the run.\n\n"
        "Args:\n"
        "    condition (ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]]): The\n"
        "        condition; its result, awaited when it is awaitable, is taken by truth value.\n"
        "    success_branch (BasePipelineStep | list[BasePipelineStep]): Runs when the condition holds.\n"
        "    failure_branch (BasePipelineStep | list[BasePipelineStep] | None): Runs otherwise, then the run\n"
        "        ends.\n"
        "    input_state_map (dict[str, str] | None): Input name to state key (component conditions).\n"
        "    output_state (str | None): State key that receives the route taken.\n"
        "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
        "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the nodes.\n"
        "    name (str | None): The step's name; by default \"Guard_\", the condition's name and a random\n"
        "        suffix.\n\n"
        "Returns:\n    GuardStep: The new step.");
    def(m, "terminate", terminate,
        "Create a step that ends the run.\n\n"
        "Args:\n"
        "    name (str | None): The step's name; by default \"Terminator\" and a random suffix.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
        "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n\n"
        "Returns:\n    TerminatorStep: The new step.");
    def(m, "no_op", no_op,
        "Create a step that does nothing.\n\n"
        "Args:\n    name (str | None): The step's name; by default \"NoOp\" and a random suffix.\n\n"
        "Returns:\n    NoOpStep: The new step.");
    // The condition is wrapped in up to two layers: the key closure here, then if_else's route
    // text.
    def(m, "toggle", toggle,
        "Create a step that runs a branch when a condition holds and does nothing otherwise.\n\n"
        "Args:\n"
        "    condition (ConditionType | Callable[[dict[str, Any]], bool | Awaitable[bool]] | str): The\n"
        "        condition (an awaitable result is awaited), or the name of an input whose truth value\n"
        "        decides.\n"
        "    if_branch (BasePipelineStep | list[BasePipelineStep]): Runs when the condition holds.\n"  //
        CONDITIONAL_STEP_ARGS_DOC                                                                      //
        "    name (str | None): The step's name; by default \"Toggle\" and a random suffix.\n\n"
        "Returns:\n    ConditionalStep: The new step.");
    def(m, "subgraph", subgraph,
        "Create a step that runs a whole pipeline as one step.\n\n"
        "Args:\n"
        "    subgraph (Pipeline): The pipeline to run.\n"
        "    input_state_map (dict[str, str] | None): Child state key to parent state key; by default the\n"
        "        whole parent state.\n"
        "    output_state_map (dict[str, str] | None): Parent state key to child state key; by default the\n"
        "        whole final state of the child.\n"
        "    runtime_config_map (dict[str, str] | None): Child state key to configuration key; by default\n"
        "        every configuration value.\n"
        "    fixed_args (dict[str, Any] | None): Child state key to fixed value.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
        "    name (str | None): The step's name; by default \"Subgraph\" and a random suffix.\n\n"
        "Returns:\n    SubgraphStep: The new step.");
    def(m, "parallel", parallel,
        "Create a step that runs branches concurrently and merges their updates.\n\n"
        "Args:\n"
        "    branches (Sequence[BasePipelineStep | list[BasePipelineStep]]): The branches; a list runs in\n"
        "        order.\n"
        "    input_states (list[str] | None): The state keys the branches see; by default all of them.\n"
        "    squash (bool): Run the branches inside one node (True) or as graph paths that meet in a join\n"
        "        node (False). Defaults to True.\n"
        "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
        "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the nodes.\n"
        "    name (str | None): The step's name; by default \"Parallel\" and a random suffix.\n\n"
        "Returns:\n    ParallelStep: The new step.");
    // One identity function, the default of every map_reduce call.
    g_reduce_default = zr::keep(zr::make_function(kModule, "<lambda>", reduce_default));
    // The namespace handed to def, where map_reduce's default text "_identity" is resolved.
    py::dict reduce_ns;
    reduce_ns["_identity"] = g_reduce_default;
    // The one reduce function in reduce_ns is shared by every call that leaves reduce_func at its
    // default.
    def(m, "map_reduce", map_reduce,
        "Create a step that maps a function over per-item inputs concurrently and reduces the results.\n\n"
        "The items share the step's graph node: one item may call LangGraph's interrupt() in a run, and\n"
        "two or more that do are refused with a ConcurrentPausesError (see MapReduceStep).\n\n"
        "Args:\n"
        "    input_state_map (dict[str, str]): Input name to state key; list values are mapped item by item.\n"
        "    output_state (str): State key that receives the reduced result.\n"
        "    map_func (Component | Callable[[dict[str, Any]], Any]): Runs once per item.\n"
        "    reduce_func (Callable[[list[Any]], Any]): Combines the results; by default they are kept as\n"
        "        a list.\n"
        "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
        "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
        "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
        "    name (str | None): The step's name; by default \"MapReduce_\" and the map function's name\n"
        "        (\"MapReduce\" for a lambda or a component) and a random suffix.\n\n"
        "Returns:\n    MapReduceStep: The new step.",
        reduce_ns);
}

}  // namespace zp
