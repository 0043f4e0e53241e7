// zorvik_pipeline.steps.pipeline_step: the abstract base of every step.
#include "pipeline_step.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "../utils/control_flow.hpp"
#include "../utils/reducers.hpp"
#include "branch_nodes.hpp"
#include "step_error_handler/handlers.hpp"

namespace zp {

// Interned attribute names and keyword tuples shared by the step code; StepNames::init fills them
// from exec_pipeline_step, and every use below assumes that has already run.
StepNames names;

namespace {

// Module-level names, read at each use like a Python module's globals.
zr::Global g_logger_manager, g_raise_handler, g_retry_to_policy, g_error_context, g_asyncio, g_base_step;
// X-macro list of the names only this file reads; n.init() in exec_pipeline_step interns each one
// before any method can run.
#define PIPELINE_STEP_NAMES(X) X(CancelledError) X(current_task) X(max_retries) X(steps) X(state_type)
struct {
    ZR_NAMES(PIPELINE_STEP_NAMES)
} n;
// Warning texts kept alive for the module's lifetime and created once in exec_pipeline_step, so
// each step's __init__ logs without building a new string.
PyObject* s_timeout_warning;
PyObject* s_unused_retry_warning;
PyObject* g_kw_state_type;

// Retries count only for a truthy config whose max_retries compares greater than 0 in Python: None
// gives false, max_retries=0 gives false, max_retries=3 gives true.
bool retries(py::handle retry_config) {
    if (!zr::truthy(retry_config)) return false;
    py::object max_retries = zr::getattr(retry_config, n.max_retries);
    return zr::truthy(zr::steal(PyObject_RichCompare(max_retries.ptr(), py::int_(0).ptr(), Py_GT)));
}

// name is required; retry_config and error_handler default to None.
#define STEP_INIT_PARAMS(P, D, V) P(self) P(name) D(retry_config, "None") D(error_handler, "None")
ZR_PARAMS(StepInitParams, STEP_INIT_PARAMS);

// Order matters: the logger is set before either warning uses it, and the handler is defaulted
// before failure_outcome inspects it, so a None handler is checked as the new
// RaiseStepErrorHandler.
py::object step_init(StepInitParams a) {
    py::handle self = a.self;
    py::object retry_config = a.retry_config;
    py::object error_handler = a.error_handler;
    zr::setattr(self, names.name, a.name);
    py::object manager = zr::steal(PyObject_CallNoArgs(g_logger_manager.get().ptr()));
    zr::setattr(self, names._logger, zr::call_method(manager, names.get_logger));
    if (!zr::truthy(error_handler)) error_handler = zr::steal(PyObject_CallNoArgs(g_raise_handler.get().ptr()));
    zr::setattr(self, names.error_handler, error_handler);
    // The timeout is only warned about; retry_config still goes to the policy converter below
    // unchanged.
    if (zr::truthy(retry_config) && zr::truthy(zr::getattr(retry_config, names.timeout))) {
        py::object logger = zr::getattr(self, names._logger);
        zr::call_method(logger, names.warning, s_timeout_warning);
    }
    // A handler that turns a failure into a result leaves the node's retry
    // policy nothing to retry; say so once, rather than ignore it silently.
    if (retries(retry_config) && failure_outcome(error_handler) == FailureOutcome::result) {
        py::object logger = zr::getattr(self, names._logger);
        zr::call_method(logger, names.warning, s_unused_retry_warning);
    }
    // The converter is called even when retry_config is None, so retry_policy is always whatever
    // it returns for that input.
    zr::setattr(self, names.retry_policy,
                zr::steal(PyObject_CallOneArg(g_retry_to_policy.get().ptr(), retry_config.ptr())));
    return py::none();
}

// A truthy retry_policy argument overrides the step's own. Each previous endpoint gets an edge to
// the new node, and the node is the single exit: previous ["a", "b"] gives edges a→name and b→name
// and returns [name].
py::object add_to_graph(AddToGraphParams a) {
    py::handle self = a.self;
    py::object policy = zr::truthy(a.retry_policy) ? a.retry_policy : zr::getattr(self, names.retry_policy);
    add_step_node(self, a.graph, policy);
    py::object name = node_name(a.graph, self);
    for (auto endpoint : a.previous_endpoints) zr::call_method(a.graph, names.add_edge, endpoint, name);
    py::list exits;
    exits.append(name);
    return exits;
}

// Always raises NotImplementedError; the unreachable co_return is what makes this function a
// coroutine, so it fits the Task signature of an execute body.
zr::Task abstract_execute(StepRunParams) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
    co_return py::none();
}

// The kinds' own `execute` functions the guarded execution runs inline.
zr::OwnMethod own_execute;

// asyncio.current_task() is None outside a task, which counts as not cancelling; otherwise the
// result is the truthiness of task.cancelling().
bool current_task_is_cancelling() {
    py::object current_task = zr::getattr(g_asyncio.get(), n.current_task);
    py::object task = zr::steal(PyObject_CallNoArgs(current_task.ptr()));
    if (task.is_none()) return false;
    return zr::truthy(zr::call_method(task, names.cancelling));
}

}  // namespace

// The failure path of the guarded execution, in a plain function: its locals
// live on the C stack, not in the frame every suspended step keeps.
py::object handle_step_failure(py::handle self, py::handle state, py::handle config, py::handle failure) {
    // The failure object itself is matched against asyncio.CancelledError, so subclasses of it
    // count as cancellations too.
    py::object cancelled_error = zr::getattr(g_asyncio.get(), n.CancelledError);
    const bool cancelled = PyErr_GivenExceptionMatches(failure.ptr(), cancelled_error.ptr()) != 0;
    // The handler runs as if inside the except block: `raise`, sys.exception()
    // and logging.exception see the failure, and an error raised there is
    // chained to it.
    zr::HandlingException handling(failure);
    py::object result;
    try {
        // Only a cancellation gets the step's error context added to the failure here; for other
        // errors the handler receives the context through _handle_execution_error.
        if (cancelled) {
            py::object context = zr::call_method(self, names._get_error_context, failure, state);
            zr::prepend_context(failure, py::str(context));
        }
        result = zr::call_method(self, names._handle_execution_error, failure, state, config);
    } catch (py::error_already_set&) {
        handling.restore();
        throw;
    }
    handling.restore();
    // A handler may turn a failure into a result, but a cancellation of the
    // running task must still end it: otherwise timeouts and task groups stop
    // working around any step whose handler does not raise.
    if (cancelled && current_task_is_cancelling()) zr::reraise(failure);
    return result;
}

namespace {

// The node action of every step: runs `execute` and hands a failure to the
// step's error handler.
zr::Task execute_with_error_handling(StepRunParams a) {
    // Set only after the await, so plain objects (not Locals) will do.
    py::object failure;
    // The failure is captured inside the catch and handled only after leaving it, so the handler
    // runs from the function body rather than from inside the C++ exception handler.
    try {
        py::object result;
        // When the step's execute is a body registered through inline_execute, it runs as a nested
        // Task, with no Python awaitable built; any other execute is looked up, called and
        // awaited.
        if (const zr::Body* own = own_execute.body_of(a.self)) {
            zr::Task body = own->start(a.args);
            result = co_await std::move(body);
        } else {
            py::object aw = zr::call_method(a.self, names.execute, a.state, a.config);
            result = co_await std::move(aw);
        }
        co_return result;
    } catch (py::error_already_set& e) {
        // Interrupts, exits and LangGraph's control flow pass untouched; a
        // cancellation goes to the handler, which notes where it stopped.
        if (passes_handling(e)) throw;
        failure = e.value();
    }
    co_return handle_step_failure(a.self, a.state, a.config, failure);
}

#define HANDLE_EXECUTION_ERROR_PARAMS(P, D, V) P(self) P(exception) P(state) P(config)
ZR_PARAMS(HandleExecutionErrorParams, HANDLE_EXECUTION_ERROR_PARAMS);

// The context comes from _get_error_context through method lookup, so a subclass override changes
// what the handler receives; the handler is called as handle(exception, state, config, context).
py::object handle_execution_error(HandleExecutionErrorParams a) {
    py::object context = zr::call_method(a.self, names._get_error_context, a.exception, a.state);
    py::object handler = zr::getattr(a.self, names.error_handler);
    return zr::call_method(handler, names.handle, a.exception, a.state, a.config, context);
}

// Labels every failure of the step's own run with the operation "execution".
py::object get_error_context(ErrorContextParams a) {
    return step_error_context(a.self, a.exception, a.state, "execution");
}

// All the base's execute_direct awaits.
py::object guarded_execution(py::handle step, py::handle state, py::handle config) {
    return zr::call_method(step, names._execute_with_error_handling, state, config);
}

zr::Task execute_direct(StepRunParams a) {
    py::object aw = guarded_execution(a.self, a.state, a.config);
    py::object result = co_await std::move(aw);
    co_return result;
}

// A step that keeps the base's own execute_direct.
zr::OwnMethod own_execute_direct;

// The node action of a step that merges writes, in a graph with reducer keys:
// a closure over the step's bound guarded execution and the channels.
PyObject* g_node_with_reducers = nullptr;
#define NODE_WITH_REDUCERS_PARAMS(P, D, V) P(state) P(config)
#define NODE_WITH_REDUCERS_CAPTURED(C) C(action) C(channels)
ZR_CLOSURE_PARAMS(NodeWithReducersParams, NODE_WITH_REDUCERS_PARAMS, NODE_WITH_REDUCERS_CAPTURED);

// The channels made current by enter_node_channels are left both on a normal return and on a
// Python error, so they never stay current after this node's run.
zr::Task node_with_reducers(NodeWithReducersParams a) {
    zr::Local token = enter_node_channels(a.config, a.channels);
    try {
        // The action is called with (state, config) and its result awaited, so it must return an
        // awaitable.
        py::object aw = zr::steal(PyObject_CallFunctionObjArgs(a.action.ptr(), a.state.ptr(), a.config.ptr(), nullptr));
        py::object result = co_await std::move(aw);
        leave_node_channels(token);
        co_return result;
    } catch (py::error_already_set&) {
        leave_node_channels(token);
        throw;
    }
}

// ---- layout: one node of its own ----

zr::OwnMethod own_wiring;

// Answers through own_wiring, which exec_pipeline_step sets up with the base class's add_to_graph.
bool keeps_own_wiring(py::handle step) { return own_wiring.ours(step); }

// A single-node step draws nothing, so the empty string is returned.
py::object get_mermaid_diagram(zr::SelfParams) { return py::str(""); }

#define OPERATOR_PARAMS(P, D, V) P(self) P(other)
ZR_PARAMS(OperatorParams, OPERATOR_PARAMS);

// The operators load Pipeline when they run: the pipeline module itself loads
// this one.
py::object load_pipeline() { return zr::import_attr("zorvik_pipeline.pipeline.pipeline", "Pipeline"); }

// Reads BasePipelineStep through its module global, so any subclass instance counts as a step.
bool is_step(py::handle o) { return zr::isinstance(o, g_base_step.get()); }

// Calls Pipeline([step], state_type=state_type): one positional argument, with the keyword names
// tuple ("state_type",) naming the second argv entry.
py::object one_step_pipeline(py::handle pipeline_cls, py::handle step, py::handle state_type) {
    py::list steps;
    steps.append(step);
    PyObject* argv[] = {steps.ptr(), state_type.ptr()};
    return zr::steal(PyObject_Vectorcall(pipeline_cls.ptr(), argv, 1, g_kw_state_type));
}

// a | b gives Pipeline([a, b]). a | p flattens p.steps after a, so a | Pipeline([b, c]) gives
// Pipeline([a, b, c]). Any other operand gives None.
py::object step_or(OperatorParams a) {
    py::object pipeline_cls = load_pipeline();
    py::list steps;
    steps.append(a.self);
    if (is_step(a.other)) {
        steps.append(a.other);
    } else if (zr::isinstance(a.other, pipeline_cls)) {
        for (auto step : zr::getattr(a.other, n.steps)) steps.append(step);
    } else {
        return py::none();
    }
    return zr::steal(PyObject_CallOneArg(pipeline_cls.ptr(), steps.ptr()));
}

// step << step is the same as self | other. For anything else, the step is wrapped in a one-step
// pipeline with other's state_type and that pipeline's << does the nesting, so other must have
// state_type.
py::object step_lshift(OperatorParams a) {
    py::object pipeline_cls = load_pipeline();
    if (is_step(a.other)) return zr::steal(PyNumber_Or(a.self.ptr(), a.other.ptr()));
    py::object own = one_step_pipeline(pipeline_cls, a.self, zr::getattr(a.other, n.state_type));
    return zr::steal(PyNumber_Lshift(own.ptr(), a.other.ptr()));
}

// The operands are swapped relative to <<: a >> b gives b | a, which is Pipeline([b, a]). With a
// pipeline p, p << Pipeline([a]) is evaluated, so a is nested into p.
py::object step_rshift(OperatorParams a) {
    py::object pipeline_cls = load_pipeline();
    if (is_step(a.other)) return zr::steal(PyNumber_Or(a.other.ptr(), a.self.ptr()));
    py::object own = one_step_pipeline(pipeline_cls, a.self, zr::getattr(a.other, n.state_type));
    return zr::steal(PyNumber_Lshift(a.other.ptr(), own.ptr()));
}

}  // namespace

// When execute_direct is the base's own, the guarded execution's awaitable is returned directly,
// skipping the execute_direct coroutine that would only await it.
py::object start_execute_direct(py::handle step, py::handle state, py::handle config) {
    if (own_execute_direct.ours(step)) return guarded_execution(step, state, config);
    return zr::call_method(step, names.execute_direct, state, config);
}

// After registration, execute_with_error_handling runs this body inline for any step whose execute
// is execute_fn.
void inline_execute(py::handle execute_fn, const zr::Body& body) { own_execute.add_function(execute_fn, body); }

// Returns the bound guarded execution unchanged unless the step merges writes and reducer_channels
// gives a non-null object; only then is it wrapped in the node_with_reducers closure.
py::object node_action(py::handle step, py::handle graph, bool merges_writes) {
    py::object action = zr::getattr(step, names._execute_with_error_handling);
    if (!merges_writes) return action;
    py::object channels = reducer_channels(graph);
    if (!channels) return action;
    return NodeWithReducersParams::closure(g_node_with_reducers, action, channels);
}

void add_step_node(py::handle self, py::handle graph, py::handle policy, bool merges_writes) {
    py::object name = node_name(graph, self);
    py::object action = node_action(self, graph, merges_writes);
    const bool defer = deferred_node(graph, self);
    // argv starts with graph as the method's self. nargs 3 covers graph, name and action; the
    // keyword names tuple then decides how many of policy and Py_True are passed. Without defer
    // only retry_policy is named, so Py_True goes unused.
    PyObject* argv[] = {graph.ptr(), name.ptr(), action.ptr(), policy.ptr(), Py_True};
    add_node_of_step(name, self, [&] {
        zr::steal(PyObject_VectorcallMethod(names.add_node, argv, 3,
                                            defer ? names.kw_retry_policy_defer : names.kw_retry_policy));
    });
    // Recorded only after the node was added inside add_node_of_step.
    note_step_node(graph, name, self);
}

// ErrorContext is called with keywords only: argv order must match kw_error_context, since nargs
// is 0 and every value is paired by position with those names.
py::object make_error_context(py::handle exception, py::handle step_name, py::handle step_type, py::handle state,
                              py::handle operation, py::handle additional_context) {
    PyObject* argv[] = {exception.ptr(), step_name.ptr(), step_type.ptr(),
                        state.ptr(),     operation.ptr(), additional_context.ptr()};
    return zr::steal(PyObject_Vectorcall(g_error_context.get().ptr(), argv, 0, names.kw_error_context));
}

// For ValueError("bad"), error is "Error type: ValueError. Original error: bad", with %S giving
// str(exception). Non-null details are prepended with no separator, so any spacing must be in
// details.
py::object step_error_context(py::handle step, py::handle exception, py::handle state, const char* operation,
                              py::handle details) {
    py::object error = zr::steal(
        PyUnicode_FromFormat("Error type: %U. Original error: %S", zr::type_name(exception).ptr(), exception.ptr()));
    py::object additional = details ? zr::steal(PyUnicode_Concat(details.ptr(), error.ptr())) : error;
    return make_error_context(exception, zr::getattr(step, names.name), zr::type_name(step), state, py::str(operation),
                              additional);
}

// Idempotent through ready_, so repeated module execs intern nothing twice.
void StepNames::init() {
    if (ready_) return;
    STEP_NAMES(ZR_INTERN)
    kw_retry_policy = zr::keep(py::make_tuple(py::str("retry_policy")));
    kw_retry_policy_defer = zr::keep(py::make_tuple(py::str("retry_policy"), py::str("defer")));
    kw_error_context =
        zr::keep(py::make_tuple("exception", "step_name", "step_type", "state", "operation", "additional_context"));
    ready_ = true;
}

void exec_pipeline_step(py::module_ m) {
    // Every module that merges writes (parallel steps, lists run in sequence) loads this one first.
    resolve_langgraph_helpers();
    names.init();
    own_execute.init("execute");
    g_kw_state_type = zr::keep(py::make_tuple("state_type"));
    n.init();
    s_timeout_warning = zr::keep(py::str("Timeout is not supported. This configuration will be ignored."));
    s_unused_retry_warning = zr::keep(py::str("Retries are not applied when the error handler does not raise."));
    // import_all binds each listed name as a module attribute, and fills the global given with it,
    // so g_asyncio, g_raise_handler and the others are ready before the class is built.
    py::module_ abc = py::module_::import("abc");
    constexpr const char* kHandlers = "zorvik_pipeline.steps.step_error_handler";
    zr::import_all(
        m, {
               {"asyncio", nullptr, &g_asyncio},
               {"abc", "ABC"},
               {"abc", "abstractmethod"},
               {"zorvik_core.utils.logger_manager", "LoggerManager", &g_logger_manager},
               {"zorvik_core.utils.retry", "RetryConfig"},
               {"langchain_core.runnables", "RunnableConfig"},
               {"langgraph.graph", "StateGraph"},
               {"langgraph.types", "RetryPolicy"},
               {"pydantic", "BaseModel"},
               {kHandlers, "RaiseStepErrorHandler", &g_raise_handler},
               {kHandlers, "KeepStepErrorHandler"},
               {kHandlers, "EmptyStepErrorHandler"},
               {kHandlers, "FallbackStepErrorHandler"},
               {"zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"},
               {"zorvik_pipeline.utils.error_handling", "ErrorContext", &g_error_context},
               {"zorvik_pipeline.utils.retry_converter", "retry_config_to_langgraph_policy", &g_retry_to_policy},
           });
    // Exposed as a plain module constant; nothing in this file reads it.
    m.attr("LANGGRAPH_CONFIG_PREFIX") = py::str("langgraph_");

    zr::ClassBuilder cb(m, "BasePipelineStep");
    cb.doc(
        "The abstract base class of every pipeline step.\n\n"
        "A step is one unit of work of a pipeline. It enters the state graph as one or more nodes,\n"
        "does its work in `execute`, and hands any failure to its error handler.\n\n"
        "Attributes:\n"
        "    name (str): The step's identifier and the name of its graph node.\n"
        "    error_handler (BaseStepErrorHandler): The strategy applied when the step fails.\n"
        "    retry_policy (RetryPolicy | None): The graph retry policy of the step's node.");
    cb.methods({
        {"__init__", step_init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name, also its graph node name.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only\n"
         "        when the error handler raises (the default one does): a handler that turns the\n"
         "        failure into a result, such as keep, empty or fallback, leaves nothing to retry. Defaults to None.\n"
         "    error_handler (BaseStepErrorHandler | None): Error handling strategy. Defaults to a\n"
         "        new RaiseStepErrorHandler."},
        {"add_to_graph", add_to_graph,
         "Add the step to the graph as one node linked from the previous endpoints.\n\n"
         "Returns:\n    list[str]: The step's exit points."},
        {"execute", abstract_execute,
         "Execute the step.\n\nReturns:\n    dict[str, Any] | None: The state update, if any.", true},
        {"_execute_with_error_handling", execute_with_error_handling,
         "Execute the step and hand any failure to the error handler."},
        {"_handle_execution_error", handle_execution_error, "Hand a failure to the step's error handler."},
        {"_get_error_context", get_error_context,
         "Describe a failure of the step.\n\nReturns:\n    ErrorContext: The failure record."},
        {"execute_direct", execute_direct, "Execute the step outside the graph, with its error handling."},
        {"get_mermaid_diagram", get_mermaid_diagram,
         "Mermaid diagram of the step.\n\nReturns:\n    str: The empty text for a single-node step."},
        {"__or__", step_or,
         "Chain with `|`: a pipeline of this step followed by `other` (a step or a pipeline's steps).\n\n"
         "Returns:\n    Pipeline | None: None when `other` is neither a step nor a pipeline."},
        {"__lshift__", step_lshift,
         "Include with `<<`: this step followed by `other`; a pipeline is nested as one step."},
        {"__rshift__", step_rshift,
         "Include with `>>`: `other` first, then this step; after a pipeline, this step is nested."},
    });
    // Built with metaclass ABCMeta and base ABC, like a Python class declared with ABC.
    py::object cls = cb.build(abc.attr("ABCMeta"), py::make_tuple(abc.attr("ABC")));
    m.attr("BasePipelineStep") = cls;
    // Bound only after the class is stored on the module, because the Global reads
    // BasePipelineStep from it.
    g_base_step = zr::Global(m, "BasePipelineStep");
    // Needs the built class to find the base's own execute_direct, so it is set up after cb.build.
    own_execute_direct.init(cls, {"execute_direct"});
    // The closure function is made once and kept; node_action only binds action and channels into
    // it per node.
    g_node_with_reducers =
        zr::keep(zr::make_function(m.attr("__name__").cast<std::string>(), "node_with_reducers", node_with_reducers,
                                   {"Run a step's node with its graph's reducer channels made current for the run."}));
    // Also needs the built class, for the base's add_to_graph that keeps_own_wiring compares
    // against.
    own_wiring.init(cls, {"add_to_graph"});
}

// The base step's layout record: this module and class name, own_node, keeps_own_wiring, and a
// null last entry.
const StepLayout base_step_layout = {
    "zorvik_pipeline.steps.pipeline_step", "BasePipelineStep", own_node, keeps_own_wiring, nullptr,
};

}  // namespace zp
