// zorvik_pipeline.steps.component_step: runs a component of the core package.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

struct {
    zr::Global component_cls;
} g;

struct {
    PyObject* component;
    PyObject* output_state;
    PyObject* input_state_map;
    PyObject* runtime_config_map;
    PyObject* fixed_args;
    PyObject* run_profile;
    PyObject* method_signatures;
    PyObject* arg_usages;
    PyObject* required;
    PyObject* parameters;
    PyObject* default_;
    PyObject* items;
    PyObject* update;
    PyObject* run;
    PyObject* event_emitter;
    PyObject* _validate_mapped_inputs;
    PyObject* _validate_input;
    PyObject* _prepare_inputs;
    PyObject* _prepare_mapped_inputs;
    PyObject* _get_required_arguments;
} n;

py::object init(zr::Args& a) {
    py::handle self = a[0];
    init_step_base(self, a[1], a[7], a[8]);
    init_input_mapping(self, a[3], a[5], a[6]);
    py::handle component = a[2];
    if (!zr::isinstance(component, g.component_cls.get())) {
        py::object type_name = zr::steal(PyType_GetName(Py_TYPE(component.ptr())));
        throw py::type_error("Component must be an instance of Component, got " + py::str(type_name).cast<std::string>());
    }
    zr::setattr(self, n.component, component);
    py::handle output_state = a[4];
    zr::setattr(self, n.output_state, output_state.is_none() ? py::object(py::none()) : zr::as_key_list(output_state));
    return py::none();
}

py::object get_required_arguments(zr::Args& a) {
    py::set required;
    py::object profile = zr::getattr(zr::getattr(a[0], n.component), n.run_profile);
    py::object signatures = zr::getattr(profile, n.method_signatures);
    for (auto entry : zr::call_method(signatures, n.items)) {
        py::object signature = zr::unpack2(entry).second;
        for (auto param : zr::call_method(zr::getattr(signature, n.parameters), n.items)) {
            auto [name, info] = zr::unpack2(param);
            if (zr::getattr(info, n.default_).is_none()) required.add(name);
        }
    }
    py::object names = zr::getattr(zr::getattr(profile, n.arg_usages), n.required);
    zr::call_method(required, n.update, names);
    return required;
}

py::object validate_input(zr::Args& a) {
    py::handle self = a[0];
    zr::call_method(self, n._validate_mapped_inputs, a[1], a[2]);
    py::object required = zr::call_method(self, n._get_required_arguments);
    py::set supplied;
    for (PyObject* map_name : {n.input_state_map, n.runtime_config_map, n.fixed_args})
        for (auto key : zr::getattr(self, map_name)) supplied.add(key);
    py::object missing = zr::steal(PyNumber_Subtract(required.ptr(), supplied.ptr()));
    py::list missing_list = zr::steal(PySequence_List(missing.ptr()));
    if (PyList_GET_SIZE(missing_list.ptr())) {
        py::object text = zr::steal(PyUnicode_FromFormat("Missing required arguments: %R", missing_list.ptr()));
        PyErr_SetObject(PyExc_KeyError, py::make_tuple(text).ptr());
        throw py::error_already_set();
    }
    return py::none();
}

py::object prepare_inputs(zr::Args& a) {
    py::object inputs = zr::call_method(a[0], n._prepare_mapped_inputs, a[1], a[2]);
    py::object emitter = run_event_emitter(a[1], a[2]);
    if (emitter && PyObject_SetItem(inputs.ptr(), n.event_emitter, emitter.ptr()) < 0) throw py::error_already_set();
    return inputs;
}

py::object get_error_context(zr::Args& a) {
    return user_code_error_context(a[0], a[1], a[2], "Component type", zr::getattr(a[0], n.component));
}

zr::Task execute(zr::Args a) {
    py::object& self = a[0];
    py::object& config = a[2];
    zr::Local state = plain_state(a[1]);
    zr::call_method(self, n._validate_input, state, config);
    zr::Local inputs = zr::call_method(self, n._prepare_inputs, state, config);
    zr::Local run = zr::getattr(zr::getattr(self, n.component), n.run);
    // run(**inputs): any mapping, as a Python call would take it.
    if (!PyDict_CheckExact(inputs.ptr())) {
        py::dict copy;
        if (PyDict_Merge(copy.ptr(), inputs.ptr(), 1) < 0) throw py::error_already_set();
        inputs = copy;
    }
    py::object aw = zr::steal(PyObject_Call(run.ptr(), py::tuple().ptr(), inputs.ptr()));
    py::object result = co_await std::move(aw);
    py::object output_state = zr::getattr(self, n.output_state);
    if (output_state.is_none()) co_return py::none();
    co_return result_to_update(output_state, result);
}

}  // namespace

void exec_component_step(py::module_ m) {
    names.init();
    init_step_helpers();
    n.component = zr::intern("component");
    n.output_state = zr::intern("output_state");
    n.input_state_map = zr::intern("input_state_map");
    n.runtime_config_map = zr::intern("runtime_config_map");
    n.fixed_args = zr::intern("fixed_args");
    n.run_profile = zr::intern("run_profile");
    n.method_signatures = zr::intern("method_signatures");
    n.arg_usages = zr::intern("arg_usages");
    n.required = zr::intern("required");
    n.parameters = zr::intern("parameters");
    n.default_ = zr::intern("default");
    n.items = zr::intern("items");
    n.update = zr::intern("update");
    n.run = zr::intern("run");
    n.event_emitter = zr::intern("event_emitter");
    n._validate_mapped_inputs = zr::intern("_validate_mapped_inputs");
    n._validate_input = zr::intern("_validate_input");
    n._prepare_inputs = zr::intern("_prepare_inputs");
    n._prepare_mapped_inputs = zr::intern("_prepare_mapped_inputs");
    n._get_required_arguments = zr::intern("_get_required_arguments");

    m.attr("Any") = zr::import_attr("typing", "Any");
    py::object component_cls = zr::import_attr("zorvik_core.schema", "Component");
    m.attr("Component") = component_cls;
    m.attr("RetryConfig") = zr::import_attr("zorvik_core.utils.retry", "RetryConfig");
    m.attr("RunnableConfig") = zr::import_attr("langchain_core.runnables", "RunnableConfig");
    m.attr("BaseModel") = zr::import_attr("pydantic", "BaseModel");
    py::object base = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    m.attr("BasePipelineStep") = base;
    m.attr("BaseStepErrorHandler") =
        zr::import_attr("zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler");
    m.attr("ErrorContext") = zr::import_attr("zorvik_pipeline.utils.error_handling", "ErrorContext");
    py::object mixin = zr::import_attr("zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin");
    m.attr("HasInputsMixin") = mixin;
    g.component_cls = zr::Global(m, "Component");

    zr::ClassBuilder cb(m, "ComponentStep");
    cb.doc("A pipeline step that runs a component.\n\n"
           "The component's keyword inputs come from the state, the run configuration and fixed values;\n"
           "its result is stored under the output keys.\n\n"
           "Attributes:\n"
           "    component (Component): The component the step runs.\n"
           "    output_state (list[str] | None): The state keys that receive the result; None stores\n"
           "        nothing.");
    cb.method("__init__",
              "(self, name, component, input_state_map, output_state=None, runtime_config_map=None, "
              "fixed_args=None, retry_config=None, error_handler=None)",
              init,
              {"Initialize the step.\n\n"
               "Args:\n"
               "    name (str): The step's name.\n"
               "    component (Component): The component to run.\n"
               "    input_state_map (dict[str, str] | None): Component argument to state key.\n"
               "    output_state (str | list[str] | None): The state keys that receive the result.\n"
               "    runtime_config_map (dict[str, str] | None): Component argument to configuration key.\n"
               "    fixed_args (dict[str, Any] | None): Component argument to fixed value.\n"
               "    retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only\n"
               "        when the error handler raises (the default one does): a handler that turns the\n"
               "        failure into a result, such as keep, empty or fallback, leaves nothing to retry.\n"
               "    error_handler (BaseStepErrorHandler | None): Error handling strategy.\n\n"
               "Raises:\n"
               "    TypeError: When `component` is not a Component."});
    cb.method("_validate_input", "(self, state, config)", validate_input,
              {"Check that mapped inputs exist and every required component argument is supplied."});
    cb.method("_prepare_inputs", "(self, state, config)", prepare_inputs,
              {"The component's keyword inputs, with the run's event emitter when there is one."});
    cb.method("_get_required_arguments", "(self)", get_required_arguments,
              {"The names of the component's required arguments."});
    cb.method("_get_error_context", "(self, exception, state)", get_error_context,
              {"Describe a failure of the step, with the component type and input keys."});
    cb.async_method("execute", "(self, state, config)", execute,
                    {"Run the component and turn its result into a state update."});
    m.attr("ComponentStep") = cb.build(py::type::of(base), py::make_tuple(base, mixin));
}

}  // namespace zp
