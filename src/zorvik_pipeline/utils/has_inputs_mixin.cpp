// zorvik_pipeline.utils.has_inputs_mixin: a step's inputs from the state, the
// run configuration and fixed values.
#include "has_inputs_mixin.hpp"

#include "../../runtime/function.hpp"
#include "../../runtime/instance_attrs.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"

namespace zp {

namespace {

// The attribute and method names used below, usable in `n` once exec_has_inputs_mixin has called
// `n.init()`.
#define HAS_INPUTS_NAMES(X) X(input_state_map) X(runtime_config_map) X(fixed_args) X(configurable) X(get) \
    X(update) X(items) X(_get_state_inputs) X(_get_safe_state_inputs) X(_get_runtime_inputs)
struct {
    ZR_NAMES(HAS_INPUTS_NAMES)
} n;

// The mixin's methods, run directly by the library while a step has them as
// the mixin defines them.
struct {
    // Each pairs a mixin method name with its C++ body; they are bound to the built class at the
    // end of exec_has_inputs_mixin and must not be called before that.
    zr::OwnMethod validate, prepare, prepare_safe, get_state, get_safe_state, get_runtime;
} own;
// The step's input maps, read as its own fields.
zr::InstanceAttrs map_fields;

void set_item(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Calls fn(key, value) for every entry of a mapping, in its own order.
template <typename F>
void for_each_item(py::handle mapping, F&& fn) {
    // A plain dict is walked in place; since the callback may run Python code, the size is
    // rechecked after each call and a change raises RuntimeError, as Python's own dict iteration
    // does (a change that keeps the size is not caught).
    if (PyDict_CheckExact(mapping.ptr())) {
        const Py_ssize_t size = PyDict_GET_SIZE(mapping.ptr());
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            // New references keep key and value alive even if the callback removes them from the
            // dict.
            py::object k = zr::borrow(key), v = zr::borrow(value);  // the callback may run Python code
            fn(k, v);
            if (PyDict_GET_SIZE(mapping.ptr()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw py::error_already_set();
            }
        }
        return;
    }
    // Any other mapping is read through items(), each item unpacked into exactly two values.
    py::object items = zr::call_method(mapping, n.items);
    for (auto item : items) {
        auto [key, value] = zr::unpack2(item);
        fn(key, value);
    }
}

// Fails as config["configurable"] would, so callers reach it only when a runtime map has entries.
py::object configurable_of(py::handle config) { return zr::steal(PyObject_GetItem(config.ptr(), n.configurable)); }

#define MIXIN_INIT_PARAMS(P, D, V) P(self) D(input_state_map, "None") D(runtime_config_map, "None") D(fixed_args, "None")
ZR_PARAMS(MixinInitParams, MIXIN_INIT_PARAMS);

// A map given, or a new empty one.
py::object map_or_empty(py::handle map) { return zr::truthy(map) ? zr::borrow(map.ptr()) : py::dict(); }

py::object init(MixinInitParams a) {
    zr::setattr(a.self, n.input_state_map, map_or_empty(a.input_state_map));
    zr::setattr(a.self, n.runtime_config_map, map_or_empty(a.runtime_config_map));
    zr::setattr(a.self, n.fixed_args, map_or_empty(a.fixed_args));
    return py::none();
}

// The keys of `map`'s entries that `container` lacks, or null when it lacks
// none: a run whose inputs are all there allocates no list.
py::object missing_keys(py::handle map, py::handle container) {
    py::object missing;
    // The map's values are the keys looked up; e.g. {"q": "question"} against a state without
    // "question" gives ["question"].
    for_each_item(map, [&](py::handle, py::handle key) {
        if (zr::contains(container, key)) return;
        if (!missing) missing = py::list();
        if (PyList_Append(missing.ptr(), key.ptr()) < 0) throw py::error_already_set();
    });
    return missing;
}

// Whether a map has entries: a plain dict answers by its size.
bool has_entries(py::handle map) {
    return PyDict_CheckExact(map.ptr()) ? PyDict_GET_SIZE(map.ptr()) != 0 : zr::truthy(map);
}

py::object missing_state_keys(py::handle self, py::handle state) {
    py::object map = map_fields.get(self, n.input_state_map);
    // An empty map answers null without touching state or config, so a config lacking
    // "configurable" is fine when no runtime inputs are mapped.
    if (!has_entries(map)) return py::object();
    return missing_keys(map, state);
}

py::object missing_config_keys(py::handle self, py::handle config) {
    py::object map = map_fields.get(self, n.runtime_config_map);
    if (!has_entries(map)) return py::object();
    return missing_keys(map, configurable_of(config));
}

py::object list_or_empty(py::object keys) { return keys ? keys : py::list(); }

[[noreturn]] void raise_missing(const char* what, py::handle keys) {
    // E.g. "Missing required keys in state: ['question']", the keys written by repr().
    py::object text = zr::steal(PyUnicode_FromFormat("%s%R", what, keys.ptr()));
    PyErr_SetObject(PyExc_KeyError, py::make_tuple(text).ptr());
    throw py::error_already_set();
}

py::object validate_mapped_inputs_method(StepRunParams a) {
    // State is checked before config, so when both lack keys only the state's are reported.
    py::object state_missing = missing_state_keys(a.self, a.state);
    if (state_missing) raise_missing("Missing required keys in state: ", state_missing);
    py::object config_missing = missing_config_keys(a.self, a.config);
    if (config_missing) raise_missing("Missing required keys in config: ", config_missing);
    return py::none();
}

py::object check_available_inputs(StepRunParams a) {
    // Unlike validation this never raises for missing keys: each side becomes a list, empty when
    // nothing is missing.
    py::object state_missing = list_or_empty(missing_state_keys(a.self, a.state));
    py::object config_missing = list_or_empty(missing_config_keys(a.self, a.config));
    return py::make_tuple(state_missing, config_missing);
}

py::object get_state_inputs(StateParams a) {
    py::dict result;
    py::handle state = a.state;
    for_each_item(map_fields.get(a.self, n.input_state_map), [&](py::handle name, py::handle key) {
        // A key the state lacks raises a bare KeyError here; mapped_inputs validates first so the
        // fuller message comes instead.
        set_item(result, name, zr::steal(PyObject_GetItem(state.ptr(), key.ptr())));
    });
    return result;
}

py::object get_safe_state_inputs(StateParams a) {
    py::dict result;
    py::handle state = a.state;
    for_each_item(map_fields.get(a.self, n.input_state_map), [&](py::handle name, py::handle key) {
        // Absent keys are skipped, so the result can hold fewer inputs than the map names.
        if (zr::contains(state, key)) set_item(result, name, zr::steal(PyObject_GetItem(state.ptr(), key.ptr())));
    });
    return result;
}

py::object get_runtime_inputs(ConfigParams a) {
    py::dict result;
    py::handle config = a.config;
    py::object map = map_fields.get(a.self, n.runtime_config_map);
    // An empty plain dict returns before config["configurable"] is read.
    if (PyDict_CheckExact(map.ptr()) && PyDict_GET_SIZE(map.ptr()) == 0) return result;
    for_each_item(map, [&](py::handle name, py::handle key) {
        // Looked up again for each entry; a plain dict is read as dict.get would, giving None for
        // a missing key, and any other mapping has its own get() called.
        py::object configurable = configurable_of(config);
        if (!PyDict_CheckExact(configurable.ptr())) {
            set_item(result, name, zr::call_method(configurable, n.get, key));
            return;
        }
        PyObject* value = PyDict_GetItemWithError(configurable.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        set_item(result, name, value ? zr::borrow(value) : py::none());
    });
    return result;
}

// data.update(other), straight through the dict API when data is a plain dict.
void update(py::handle data, py::handle other) {
    // The fast path needs data to be an exact dict and other any dict; an empty exact dict other
    // changes nothing and is skipped.
    if (PyDict_CheckExact(data.ptr()) && PyDict_Check(other.ptr())) {
        if (PyDict_CheckExact(other.ptr()) && PyDict_GET_SIZE(other.ptr()) == 0) return;
        if (PyDict_Update(data.ptr(), other.ptr()) < 0) throw py::error_already_set();
        return;
    }
    zr::call_method(data, n.update, other);
}

py::object prepare(py::handle self, zr::OwnMethod& state_inputs, py::handle state, py::handle config) {
    py::object data = state_inputs.call(self, state);
    // Configuration values overwrite state values of the same name, and fixed arguments below
    // overwrite both: state {"x": 1}, config {"x": 2}, fixed {"x": 3} give x = 3.
    update(data, own.get_runtime.call(self, config));
    py::object fixed = map_fields.get(self, n.fixed_args);
    // The fixed update is skipped only when both are exact dicts and fixed is empty; in every
    // other case update() runs.
    if (!PyDict_CheckExact(data.ptr()) || !PyDict_CheckExact(fixed.ptr()) || PyDict_GET_SIZE(fixed.ptr()))
        update(data, fixed);
    return data;
}

py::object prepare_mapped_inputs_method(StepRunParams a) { return prepare(a.self, own.get_state, a.state, a.config); }

py::object prepare_safe_inputs_method(StepRunParams a) {
    return prepare(a.self, own.get_safe_state, a.state, a.config);
}

}  // namespace

void validate_mapped_inputs(py::handle step, py::handle state, py::handle config) {
    own.validate.call(step, state, config);
}

py::object prepare_mapped_inputs(py::handle step, py::handle state, py::handle config) {
    return own.prepare.call(step, state, config);
}

py::object prepare_safe_inputs(py::handle step, py::handle state, py::handle config) {
    return own.prepare_safe.call(step, state, config);
}

py::object mapped_inputs(py::handle step, py::handle state, py::handle config) {
    // Validation runs first so a missing key raises the listing KeyError rather than the bare one
    // from the state lookup.
    own.validate.call(step, state, config);
    return own.prepare.call(step, state, config);
}

void add_input_override(py::handle cls, const char* name, const zr::Body& body) {
    // Only these three input methods take overrides; any other name is a programming error and
    // throws std::runtime_error below.
    for (zr::OwnMethod* method : {&own.get_state, &own.get_safe_state, &own.get_runtime}) {
        if (PyUnicode_CompareWithASCIIString(method->name(), name) == 0) {
            method->add(cls, body);
            return;
        }
    }
    throw std::runtime_error(std::string("no input method ") + name);
}

void exec_has_inputs_mixin(py::module_ m) {
    n.init();
    zr::import_all(m, {
                          {"typing", "Any"},
                          {"langchain_core.runnables", "RunnableConfig"},
                      });

    zr::ClassBuilder cb(m, "HasInputsMixin");
    cb.doc(
        "Gathers a step's inputs from the state, the run configuration and fixed values.\n\n"
        "Attributes:\n"
        "    input_state_map (dict[str, str]): Input name to state key.\n"
        "    runtime_config_map (dict[str, str]): Input name to a key of the configuration's\n"
        "        \"configurable\" mapping.\n"
        "    fixed_args (dict[str, Any]): Input name to a constant value.\n\n"
        "A fixed argument overrides a configuration value, which overrides a state value.");
    cb.methods({
        {"__init__", init, "Initialize the input mapping; non-empty mappings are kept, not copied."},
        {"_validate_mapped_inputs", validate_mapped_inputs_method,
         "Raise KeyError when a mapped state key or configuration key is missing."},
        {"_check_available_inputs", check_available_inputs,
         "Return the missing state keys and the missing configuration keys."},
        {"_get_state_inputs", get_state_inputs, "Inputs taken from the state."},
        {"_get_safe_state_inputs", get_safe_state_inputs,
         "Inputs taken from the state, skipping keys the state lacks."},
        {"_get_runtime_inputs", get_runtime_inputs, "Inputs taken from the configuration's \"configurable\" mapping."},
        {"_prepare_mapped_inputs", prepare_mapped_inputs_method,
         "All inputs: state values, then configuration values, then fixed arguments."},
        {"_prepare_safe_inputs", prepare_safe_inputs_method,
         "As _prepare_mapped_inputs, ignoring state keys the state lacks."},
    });
    // Built with plain `type` and no bases, so the mixin adds only these methods to a step's MRO.
    py::object cls = cb.build(py::module_::import("builtins").attr("type"), py::make_tuple());
    m.attr("HasInputsMixin") = cls;
    // These bindings need the built class, so they come after it is built.
    map_fields.init({"input_state_map", "runtime_config_map", "fixed_args"});
    own.validate.init(cls, "_validate_mapped_inputs", validate_mapped_inputs_method);
    own.prepare.init(cls, "_prepare_mapped_inputs", prepare_mapped_inputs_method);
    own.prepare_safe.init(cls, "_prepare_safe_inputs", prepare_safe_inputs_method);
    own.get_state.init(cls, "_get_state_inputs", get_state_inputs);
    own.get_safe_state.init(cls, "_get_safe_state_inputs", get_safe_state_inputs);
    own.get_runtime.init(cls, "_get_runtime_inputs", get_runtime_inputs);
}

}  // namespace zp
