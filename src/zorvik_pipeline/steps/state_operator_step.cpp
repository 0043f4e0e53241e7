// zorvik_pipeline.steps.state_operator_step: runs a callable over selected
// state keys.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

struct {
    zr::Global execute_callable;
} g;

struct {
    PyObject* output_state;
    PyObject* operation;
    PyObject* _validate_mapped_inputs;
    PyObject* _prepare_mapped_inputs;
} n;

py::object get_error_context(zr::Args& a) {
    return user_code_error_context(a[0], a[1], a[2], "Operation type", zr::getattr(a[0], n.operation));
}

py::object init(zr::Args& a) {
    py::handle self = a[0];
    init_step_base(self, a[1], a[7], a[8]);
    // Each listed state key reaches the operation under its own name.
    py::dict input_map;
    for (auto key : a[2])
        if (PyDict_SetDefault(input_map.ptr(), key.ptr(), key.ptr()) == nullptr) throw py::error_already_set();
    init_input_mapping(self, input_map, a[5], a[6]);
    zr::setattr(self, n.output_state, zr::as_key_list(a[3]));
    zr::setattr(self, n.operation, a[4]);
    return py::none();
}

zr::Task execute(zr::Args a) {
    py::object& self = a[0];
    py::object& config = a[2];
    zr::Local state = plain_state(a[1]);
    zr::call_method(self, n._validate_mapped_inputs, state, config);
    zr::Local inputs = zr::call_method(self, n._prepare_mapped_inputs, state, config);
    zr::Local operation = zr::getattr(self, n.operation);
    py::object aw = zr::steal(PyObject_CallFunctionObjArgs(g.execute_callable.get().ptr(), operation.ptr(), inputs.ptr(), nullptr));
    py::object result = co_await std::move(aw);
    py::object output_state = zr::getattr(self, n.output_state);
    co_return result_to_update(output_state, result);
}

}  // namespace

void exec_state_operator_step(py::module_ m) {
    names.init();
    init_step_helpers();
    n.output_state = zr::intern("output_state");
    n.operation = zr::intern("operation");
    n._validate_mapped_inputs = zr::intern("_validate_mapped_inputs");
    n._prepare_mapped_inputs = zr::intern("_prepare_mapped_inputs");

    m.attr("Any") = zr::import_attr("typing", "Any");
    m.attr("Callable") = zr::import_attr("typing", "Callable");
    m.attr("RetryConfig") = zr::import_attr("zorvik_core.utils.retry", "RetryConfig");
    m.attr("RunnableConfig") = zr::import_attr("langchain_core.runnables", "RunnableConfig");
    m.attr("BaseModel") = zr::import_attr("pydantic", "BaseModel");
    py::object base = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    m.attr("BasePipelineStep") = base;
    m.attr("BaseStepErrorHandler") =
        zr::import_attr("zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler");
    py::object execute_callable = zr::import_attr("zorvik_pipeline.utils.async_utils", "execute_callable");
    m.attr("execute_callable") = execute_callable;
    m.attr("ErrorContext") = zr::import_attr("zorvik_pipeline.utils.error_handling", "ErrorContext");
    py::object mixin = zr::import_attr("zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin");
    m.attr("HasInputsMixin") = mixin;
    g.execute_callable = zr::Global(m, "execute_callable");

    zr::ClassBuilder cb(m, "StateOperatorStep");
    cb.doc("A pipeline step that runs a callable over selected state keys.\n\n"
           "The operation receives one mapping (the listed state values under their own keys, then\n"
           "configuration values and fixed values) and its result is stored under the output keys. A\n"
           "plain callable runs on a worker thread; a coroutine function is awaited on the loop.\n\n"
           "Attributes:\n"
           "    output_state (list[str]): The state keys that receive the result.\n"
           "    operation (Callable[[dict[str, Any]], Any]): The callable the step runs.");
    cb.method("_get_error_context", "(self, exception, state)", get_error_context,
              {"Describe a failure of the step, with the operation type and input keys."});
    cb.method("__init__",
              "(self, name, input_states, output_state, operation, runtime_config_map=None, fixed_args=None, "
              "retry_config=None, error_handler=None)",
              init,
              {"Initialize the step.\n\n"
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
               "    error_handler (BaseStepErrorHandler | None): Error handling strategy."});
    cb.async_method("execute", "(self, state, config)", execute,
                    {"Run the operation and turn its result into a state update."});
    m.attr("StateOperatorStep") = cb.build(py::type::of(base), py::make_tuple(base, mixin));
}

}  // namespace zp
