// zorvik_pipeline.steps.state_operator_step: runs a callable over selected
// state keys.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "../utils/async_utils.hpp"
#include "../utils/has_inputs_mixin.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// Holds `execute_callable` from `zorvik_pipeline.utils.async_utils`. `import_all` in
// `exec_state_operator_step` binds it before the class is built, and `start_operation` reads it on
// every run.
struct {
    zr::Global execute_callable;
} g;

// These are the attribute and method names this module reads or sets on a step. `n.init()` fills
// them when the module executes, before any method below can run.
#define STATE_OPERATOR_NAMES(X) X(output_state) X(operation) X(_validate_mapped_inputs) \
    X(_prepare_mapped_inputs)
struct {
    ZR_NAMES(STATE_OPERATOR_NAMES)
} n;

// The failure record comes from `user_code_error_context`, labelled "Operation type" and given the
// step's current `operation` attribute. It is read at failure time, not the value captured in
// `__init__`.
py::object get_error_context(ErrorContextParams a) {
    return user_code_error_context(a.self, a.exception, a.state, "Operation type", zr::getattr(a.self, n.operation));
}

// The positional order is `self`, `name`, `input_states`, `output_state`, `operation`, then the
// shared mapped-step parameters; only `error_handler` is declared here with a default, None.
#define STATE_OPERATOR_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(input_states) P(output_state) P(operation) MAPPED_STEP_PARAMS(P, D, V) \
    D(error_handler, "None")
ZR_PARAMS(StateOperatorInitParams, STATE_OPERATOR_INIT_PARAMS);

// The order matters: inputs are set up first, then `output_state` is normalised to a key list.
// `operation` is checked before it is stored, so a non-callable one raises without setting the
// attribute.
py::object init(StateOperatorInitParams a) {
    py::handle self = a.self;
    // Each listed state key reaches the operation under its own name.
    init_listed_inputs_step(a);
    zr::setattr(self, n.output_state, output_key_list(self, a.name, a.output_state));
    require_callable(self, a.name, "operation", a.operation);
    zr::setattr(self, n.operation, a.operation);
    return py::none();
}

// Everything before the operation's await, in a plain function: its locals
// live on the C stack, not in the frame every suspended step keeps.
py::object start_operation(py::handle self, py::handle state_arg, py::handle config) {
    // The incoming state goes through `plain_state` before `mapped_inputs` builds the single
    // mapping the operation receives.
    py::object state = plain_state(zr::borrow(state_arg.ptr()));
    py::object inputs = mapped_inputs(self, state, config);
    py::object operation = zr::getattr(self, n.operation);
    // What execute_callable would await, without it around: one suspended
    // coroutine fewer per running step.
    return start_execution(g.execute_callable.get(), operation, inputs);
}

// Runs after the one await. `result_to_update` maps the operation's result onto the keys stored in
// `output_state` and gives the step's state update.
py::object finish_operation(py::handle self, py::handle result) {
    py::object output_state = zr::getattr(self, n.output_state);
    return result_to_update(output_state, result);
}

// `execute` is `start_operation`, one await of what it returns, then `finish_operation` on the
// awaited result.
constexpr auto execute = start_await_finish<start_operation, finish_operation>;

}  // namespace

// The order is required. The names are filled first, then the imports bind `g.execute_callable`,
// and the class is built. `inline_execute` comes last because it needs the built class's own
// `execute`.
void exec_state_operator_step(py::module_ m) {
    n.init();

    import_step_names(m);
    zr::import_all(m, {
                          {"typing", "Callable"},
                          {"zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"},
                          {"zorvik_pipeline.utils.async_utils", "execute_callable", &g.execute_callable},
                          {"zorvik_pipeline.utils.error_handling", "ErrorContext"},
                          {"zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin"},
                      });

    zr::ClassBuilder cb(m, "StateOperatorStep");
    cb.doc(
        "A pipeline step that runs a callable over selected state keys.\n\n"
        "The operation receives one mapping (the listed state values under their own keys, then\n"
        "configuration values and fixed values) and its result is stored under the output keys. A\n"
        "plain callable runs on a worker thread; a coroutine function is awaited on the loop.\n\n"
        "Attributes:\n"
        "    output_state (list[str]): The state keys that receive the result.\n"
        "    operation (Callable[[dict[str, Any]], Any]): The callable the step runs.");
    cb.methods({
        {"_get_error_context", get_error_context,
         "Describe a failure of the step, with the operation type and input keys."},
        {"__init__", init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name.\n"
         "    input_states (list[str]): The state keys handed to the operation.\n"
         "    output_state (str | list[str]): The state keys that receive the result.\n"
         "    operation (Callable[[dict[str, Any]], Any]): The callable to run.\n"
         "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
         "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only\n"
         "        when the error handler raises (the default one does): a handler that turns the\n"
         "        failure into a result, such as keep, empty or fallback, leaves nothing to retry.\n"
         "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n\n"
         "Raises:\n"
         "    TypeError: When `input_states` is one text or holds an unhashable key, an output key\n"
         "        is unhashable, or `operation` is not callable."},
        {"execute", execute, "Run the operation and turn its result into a state update."},
    });
    py::object cls = cb.derive({"BasePipelineStep", "HasInputsMixin"});
    // The class's own `execute` is registered with its body. The guarded execution then runs that
    // body inline, unless a subclass or instance replaces `execute`.
    inline_execute(zr::getattr(cls, names.execute), execute);
}

}  // namespace zp
