// zorvik_pipeline.steps.component_step: runs a component of the core package.
#include <array>

#include "../../runtime/function.hpp"
#include "../../runtime/instance_attrs.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "../utils/has_inputs_mixin.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

struct {
    zr::Global component_cls;
} g;

#define COMPONENT_STEP_NAMES(X) X(component) X(output_state) X(input_state_map) X(runtime_config_map) \
    X(fixed_args) X(run_profile) X(method_signatures) X(arg_usages) X(required) X(parameters)         \
    X(default_, "default") X(items) X(update) X(run) X(event_emitter) X(_validate_mapped_inputs)      \
    X(_validate_input) X(_prepare_inputs) X(_prepare_mapped_inputs) X(_get_required_arguments)
struct {
    ZR_NAMES(COMPONENT_STEP_NAMES)
} n;

// The input methods a run calls, run directly while they are the class's own.
struct {
    zr::OwnMethod validate_input, prepare_inputs, get_required;
} own;
// The fields a run reads, straight from the instance.
zr::InstanceAttrs run_fields;

#define COMPONENT_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(component) P(input_state_map) D(output_state, "None") MAPPED_STEP_PARAMS(P, D, V) \
    D(error_handler, "None")
ZR_PARAMS(ComponentInitParams, COMPONENT_INIT_PARAMS);

py::object init(ComponentInitParams a) {
    py::handle self = a.self;
    init_mapped_step(a, a.input_state_map);
    py::handle component = a.component;
    if (!zr::isinstance(component, g.component_cls.get())) {
        throw py::type_error("Component must be an instance of Component, got " +
                             py::str(zr::type_name(component)).cast<std::string>());
    }
    zr::setattr(self, n.component, component);
    py::handle output_state = a.output_state;
    zr::setattr(self, n.output_state,
                output_state.is_none() ? py::object(py::none()) : output_key_list(self, a.name, output_state));
    return py::none();
}

// The required argument names of a run profile.
py::set required_of(py::handle profile) {
    py::set required;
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

// The required names of the last few run profiles seen, as tuples, kept while
// the component hands out the same profile object (a new profile is read
// again). The profiles are held, so an address is never reused while cached.
// Releasing an evicted entry may run Python code and let another thread in:
// the slot is complete before that, and the answer is owned by the caller.
struct RequiredCache {
    struct Entry {
        zr::Kept profile;
        zr::Kept required;
    };
    std::array<Entry, 8> entries{};
    std::size_t next = 0;

    py::object get(py::handle profile) {
        for (const Entry& e : entries)
            if (e.profile.get() == profile.ptr()) return zr::borrow(e.required.get());
        py::object required = zr::steal(PySequence_Tuple(required_of(profile).ptr()));
        Entry& slot = entries[next];
        next = (next + 1) % entries.size();
        // The evicted pair is released once the slot holds the new one whole.
        py::object evicted_profile = slot.profile.exchange(zr::borrow(profile.ptr()));
        py::object evicted_required = slot.required.exchange(required);
        return required;
    }
} required_cache;

// The required names of the step's component, as the cached tuple.
py::object required_names(py::handle self) {
    py::object profile = zr::getattr(run_fields.get(self, n.component), n.run_profile);
    return required_cache.get(profile);
}

py::object get_required_arguments(zr::SelfParams a) { return zr::steal(PySet_New(required_names(a.self).ptr())); }

// True when each of `required` is named by one of the step's input maps.
bool all_supplied(py::handle self, py::handle required) {
    py::object maps[] = {run_fields.get(self, n.input_state_map), run_fields.get(self, n.runtime_config_map),
                         run_fields.get(self, n.fixed_args)};
    for (py::handle name : required) {
        bool supplied = false;
        for (const py::object& map : maps) supplied = supplied || zr::contains(map, name);
        if (!supplied) return false;
    }
    return true;
}

py::object validate_input(StepRunParams a) {
    py::handle self = a.self;
    validate_mapped_inputs(self, a.state, a.config);
    // While the method is ours, its names are read as they are cached: the
    // set it hands its callers is made only for the report of what is missing.
    const bool ours = own.get_required.runs(self, get_required_arguments);
    py::object required = ours ? required_names(self) : own.get_required.call(self);
    if (all_supplied(self, required)) return py::none();
    if (ours) required = zr::steal(PySet_New(required.ptr()));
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

py::object prepare_inputs(StepRunParams a) {
    py::object inputs = prepare_mapped_inputs(a.self, a.state, a.config);
    py::object emitter = run_event_emitter(a.state, a.config);
    if (emitter && PyObject_SetItem(inputs.ptr(), n.event_emitter, emitter.ptr()) < 0) throw py::error_already_set();
    return inputs;
}

py::object get_error_context(ErrorContextParams a) {
    return user_code_error_context(a.self, a.exception, a.state, "Component type", zr::getattr(a.self, n.component));
}

// The keyword inputs of the component's run, as a plain dict: run(**inputs)
// takes any mapping, as a Python call would.
py::object component_inputs(py::handle self, py::handle state, py::handle config) {
    own.validate_input.call(self, state, config);
    py::object inputs = own.prepare_inputs.call(self, state, config);
    if (!PyDict_CheckExact(inputs.ptr())) {
        py::dict copy;
        if (PyDict_Merge(copy.ptr(), inputs.ptr(), 1) < 0) throw py::error_already_set();
        inputs = copy;
    }
    return inputs;
}

py::object call_run(py::handle run, py::handle inputs) {
    return zr::steal(PyObject_Call(run.ptr(), py::tuple().ptr(), inputs.ptr()));
}

// The keyword-name tuples of the last few calls: a step passes the same
// names, in the same order, on every run.
struct KwnamesCache {
    std::array<zr::Kept, 8> entries{};
    std::size_t next = 0;

    py::object get(PyObject* const* keys, Py_ssize_t size) {
        for (const zr::Kept& entry : entries) {
            PyObject* t = entry.get();
            if (!t || PyTuple_GET_SIZE(t) != size) continue;
            Py_ssize_t k = 0;
            while (k < size && PyTuple_GET_ITEM(t, k) == keys[k]) ++k;
            if (k == size) return zr::borrow(t);
        }
        py::object names = zr::tuple_of(keys, size);
        py::object evicted = entries[next].exchange(names);
        next = (next + 1) % entries.size();
        return names;
    }
} kwnames_cache;

// component.run(**inputs) for inputs no one else holds: a method call with
// keyword arguments, without the bound method and the mapping's unpacking.
py::object call_run_method(py::handle component, py::handle inputs) {
    constexpr Py_ssize_t kMaxInline = 15;
    const Py_ssize_t size = PyDict_GET_SIZE(inputs.ptr());
    std::array<PyObject*, kMaxInline + 1> argv;
    std::array<PyObject*, kMaxInline> keys;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (size <= kMaxInline && PyDict_Next(inputs.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) break;  // a Python call reports it
        keys[i] = key;
        argv[1 + i++] = value;
    }
    if (i != size) return call_run(zr::getattr(component, n.run), inputs);
    py::object kwnames = kwnames_cache.get(keys.data(), size);
    argv[0] = component.ptr();
    return zr::steal(PyObject_VectorcallMethod(n.run, argv.data(), 1, kwnames.ptr()));
}

// Everything before the component's run is awaited, in a plain function: its
// locals live on the C stack, not in the frame every suspended step keeps.
py::object start_run(py::handle self, py::handle state_arg, py::handle config) {
    py::object state = plain_state(zr::borrow(state_arg.ptr()));
    py::object inputs = component_inputs(self, state, config);
    py::object component = run_fields.get(self, n.component);
    return awaitable_run(component, call_run_method(component, inputs));
}

py::object finish_run(py::handle self, py::handle result) {
    py::object output_state = run_fields.get(self, n.output_state);
    if (output_state.is_none()) return py::none();
    return result_to_update(output_state, result);
}

constexpr auto execute = start_await_finish<start_run, finish_run>;

}  // namespace

void exec_component_step(py::module_ m) {
    n.init();
    run_fields.init({"component", "output_state", "input_state_map", "runtime_config_map", "fixed_args"});

    import_step_names(m);
    zr::import_all(m, {
                          {"zorvik_core.schema", "Component", &g.component_cls},
                          {"zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"},
                          {"zorvik_pipeline.utils.error_handling", "ErrorContext"},
                          {"zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin"},
                      });

    zr::ClassBuilder cb(m, "ComponentStep");
    cb.doc(
        "A pipeline step that runs a component.\n\n"
        "The component's keyword inputs come from the state, the run configuration and fixed values;\n"
        "its result is stored under the output keys.\n\n"
        "Attributes:\n"
        "    component (Component): The component the step runs.\n"
        "    output_state (list[str] | None): The state keys that receive the result; None stores\n"
        "        nothing.");
    cb.methods({
        {"__init__", init,
         "Initialize the step.\n\n"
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
         "    TypeError: When `component` is not a Component or an output key is unhashable."},
        {"_validate_input", validate_input,
         "Check that mapped inputs exist and every required component argument is supplied."},
        {"_prepare_inputs", prepare_inputs,
         "The component's keyword inputs, with the run's event emitter when there is one."},
        {"_get_required_arguments", get_required_arguments, "The names of the component's required arguments."},
        {"_get_error_context", get_error_context,
         "Describe a failure of the step, with the component type and input keys."},
        {"execute", execute, "Run the component and turn its result into a state update."},
    });
    py::object cls = cb.derive({"BasePipelineStep", "HasInputsMixin"});
    own.validate_input.init(cls, "_validate_input", validate_input);
    own.prepare_inputs.init(cls, "_prepare_inputs", prepare_inputs);
    own.get_required.init(cls, "_get_required_arguments", get_required_arguments);
    inline_execute(zr::getattr(cls, names.execute), execute);
}

}  // namespace zp
