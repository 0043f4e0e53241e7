/*
 * Helpers shared by the step classes, in four groups. Lazy one-time loading of interned names and
 * pydantic's BaseModel. Calls to the Python base `__init__`s through their classes. Argument
 * checks that raise a TypeError naming the step. Run-time conversions: state to dict, result to
 * state update, event-emitter lookup and failure text. Anything that reads `n`, `names` or
 * `g_base_model` needs `init_step_helpers` to have run first; `import_step_names` runs it for a
 * step module.
 */
#include "step_helpers.hpp"

#include "../utils/async_utils.hpp"
#include "pipeline_step.hpp"

namespace zp {

namespace {

// Each entry becomes a field of `n` that `n.init()` interns. `dunder_init` gives its text
// explicitly because the identifier cannot be `__init__`.
#define STEP_HELPER_NAMES(X) X(model_dump) X(configurable) X(event_emitter) X(_prepare_mapped_inputs) \
    X(dunder_init, "__init__")
struct {
    ZR_NAMES(STEP_HELPER_NAMES)
} n;
// Null until `init_step_helpers` finishes, so it doubles as the done flag.
PyObject* g_base_model;
// The keyword names used by the base-init vectorcall: the last two arguments are passed under
// these names.
PyObject* kw_base_init;

}  // namespace

void init_step_helpers() {
    // g_base_model is set last: the import may let another thread run, and a
    // thread that finds it set must find everything else set too.
    if (g_base_model) return;
    names.init();  // the failure records below name the step
    n.init();
    // Kept alive for the process by `zr::keep`, like `g_base_model`.
    kw_base_init = zr::keep(py::make_tuple("retry_config", "error_handler"));
    PyObject* base_model = zr::keep(zr::import_attr("pydantic", "BaseModel"));
    g_base_model = base_model;
}

void import_step_names(py::module_ m) {
    init_step_helpers();
    zr::import_all(m, {
                          {"typing", "Any"},
                          {"zorvik_core.utils.retry", "RetryConfig"},
                          {"langchain_core.runnables", "RunnableConfig"},
                          {"pydantic", "BaseModel"},
                          {"zorvik_pipeline.steps.pipeline_step", "BasePipelineStep"},
                      });
}

// `argv` holds four objects, but nargs is 2. So `self` and `name` go positionally, and
// `retry_config` and `error_handler` are matched to `kw_base_init`. The base class is imported
// again on each call.
void init_step_base(py::handle self, py::handle name, py::handle retry_config, py::handle error_handler) {
    py::object base = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    py::object base_init = zr::getattr(base, n.dunder_init);
    PyObject* argv[] = {self.ptr(), name.ptr(), retry_config.ptr(), error_handler.ptr()};
    zr::steal(PyObject_Vectorcall(base_init.ptr(), argv, 2, kw_base_init));
}

// All four arguments go positionally, in the mixin's parameter order.
void init_input_mapping(py::handle self, py::handle input_state_map, py::handle runtime_config_map,
                        py::handle fixed_args) {
    py::object mixin = zr::import_attr("zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin");
    py::object mixin_init = zr::getattr(mixin, n.dunder_init);
    PyObject* argv[] = {self.ptr(), input_state_map.ptr(), runtime_config_map.ptr(), fixed_args.ptr()};
    zr::steal(PyObject_Vectorcall(mixin_init.ptr(), argv, 4, nullptr));
}

void refuse_argument(py::handle step, py::handle step_name, const char* arg, const char* requirement,
                     py::handle value) {
    // For example: `FunctionStep 'parse': input_states must be a list of state keys, not str.` The
    // name is shown with `%R`, which adds the quotes.
    PyErr_Format(PyExc_TypeError, "%U %R: %s %s, not %U.", zr::type_name(step).ptr(), step_name.ptr(), arg, requirement,
                 zr::type_name(value).ptr());
    throw py::error_already_set();
}

void require_callable(py::handle step, py::handle step_name, const char* arg, py::handle value,
                      const char* requirement) {
    if (!PyCallable_Check(value.ptr())) refuse_argument(step, step_name, arg, requirement, value);
}

void require_key(py::handle step, py::handle step_name, const char* arg, py::handle key, const char* requirement) {
    // A successful hash is never -1, so -1 always means an error. Only a TypeError is an
    // unhashable key. Any other failure propagates as raised.
    if (PyObject_Hash(key.ptr()) != -1) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    refuse_argument(step, step_name, arg, requirement, key);
}

namespace {

// Each key of a list (or tuple) of keys: other iterables may be iterable once
// only, so their keys are left to where they are read.
void require_listed_keys(py::handle step, py::handle step_name, const char* arg, py::handle keys) {
    // Only lists and tuples are walked.
    if (!PyList_Check(keys.ptr()) && !PyTuple_Check(keys.ptr())) return;
    for (auto key : keys) require_key(step, step_name, arg, key, "must hold hashable state keys");
}

}  // namespace

void require_key_list(py::handle step, py::handle step_name, const char* arg, py::handle keys) {
    // A string is refused outright. Otherwise `"question"` would pass the element check, because
    // every character is hashable.
    if (PyUnicode_Check(keys.ptr())) refuse_argument(step, step_name, arg, "must be a list of state keys", keys);
    require_listed_keys(step, step_name, arg, keys);
}

py::object output_key_list(py::handle step, py::handle step_name, py::handle output_state) {
    // A list has each element checked. Any other value must itself be hashable: a tuple `("a",
    // "b")` is one key here, not two.
    if (PyList_Check(output_state.ptr()))
        require_listed_keys(step, step_name, "output_state", output_state);
    else
        require_key(step, step_name, "output_state", output_state);
    return zr::as_key_list(output_state);
}

// Duck typing: any object with an `items` attribute counts.
bool is_mapping(py::handle obj) { return PyDict_Check(obj.ptr()) || PyObject_HasAttrString(obj.ptr(), "items"); }

py::object awaitable_run(py::handle component, py::object result) {
    // An awaitable is passed through unchanged.
    if (is_awaitable(result)) return result;
    PyErr_Format(PyExc_TypeError,
                 "%U.run() returned %U, not an awaitable: a component's run is a coroutine "
                 "function (async def).",
                 zr::type_name(component).ptr(), zr::type_name(result).ptr());
    throw py::error_already_set();
}

void require_branch(py::handle step, py::handle step_name, py::handle label, py::handle branch, bool none_allowed) {
    // Lists are accepted without looking at their elements.
    if (PyList_Check(branch.ptr()) || (none_allowed && branch.is_none())) return;
    static PyObject* base_step = nullptr;
    // Imported once, on the first branch that is neither a list nor an allowed None, then kept in
    // the static.
    if (!base_step) base_step = zr::keep(zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep"));
    if (zr::isinstance(branch, base_step)) return;
    py::object step_type = zr::steal(PyType_GetName(Py_TYPE(step.ptr())));
    py::object branch_type = zr::steal(PyType_GetName(Py_TYPE(branch.ptr())));
    PyErr_Format(PyExc_TypeError, "Branch %R of %U %R is of type %U: a branch is a step or a list of steps.",
                 label.ptr(), step_type.ptr(), step_name.ptr(), branch_type.ptr());
    throw py::error_already_set();
}

py::dict identity_map(py::handle keys) {
    py::dict map;
    if (keys.is_none()) return map;
    // `setdefault` keeps the first entry, so duplicates collapse: `["q", "q", "ctx"]` gives `{"q":
    // "q", "ctx": "ctx"}`. Iterating None would fail, hence the early return.
    for (auto key : keys)
        if (PyDict_SetDefault(map.ptr(), key.ptr(), key.ptr()) == nullptr) throw py::error_already_set();
    return map;
}

py::object user_code_error_context(py::handle step, py::handle exception, py::handle state, const char* label,
                                   py::handle runs) {
    py::object keys = input_keys_text(step, state);
    // The details text is followed by the generic record of `step_error_context`, of kind
    // `"execution"`.
    py::object details =
        zr::steal(PyUnicode_FromFormat("%s: %U. Input keys: %U. ", label, zr::type_name(runs).ptr(), keys.ptr()));
    return step_error_context(step, exception, state, "execution", details);
}

py::object plain_state(py::object state) {
    // Dict subclasses skip this shortcut and go through the BaseModel check.
    if (PyDict_CheckExact(state.ptr())) return state;  // the usual case, and never a model
    if (zr::isinstance(state, g_base_model)) return zr::call_method(state, n.model_dump);
    return state;
}

void require_mapping(py::handle source) {
    // The message repeats the one Python gives for `{**x}` on a non-mapping. Either a dict or
    // anything with `keys` passes.
    if (!PyDict_Check(source.ptr()) && !PyObject_HasAttrString(source.ptr(), "keys")) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(source.ptr())->tp_name);
        throw py::error_already_set();
    }
}

py::object overlaid_event_emitter(py::handle state, py::handle configurable) {
    require_mapping(state);
    require_mapping(configurable);
    py::object emitter = zr::item_if_present(configurable, n.event_emitter);
    return emitter ? emitter : zr::item_if_present(state, n.event_emitter);
}

py::object run_event_emitter(py::handle state, py::handle config) {
    require_mapping(state);  // before the configuration is read, as {**state, ...} fails first
    // A config without `"configurable"` raises the KeyError of the lookup.
    py::object configurable = zr::steal(PyObject_GetItem(config.ptr(), n.configurable));
    return overlaid_event_emitter(state, configurable);
}

py::object result_to_update(py::handle output_state, py::handle result) {
    py::dict update;
    // Fast path for the usual single-key list, with no length or sequence calls.
    if (PyList_CheckExact(output_state.ptr()) && PyList_GET_SIZE(output_state.ptr()) == 1) {
        py::object key = zr::borrow(PyList_GET_ITEM(output_state.ptr(), 0));
        if (PyDict_SetItem(update.ptr(), key.ptr(), result.ptr()) < 0) throw py::error_already_set();
        return update;
    }
    // From here on, any sized, indexable or iterable key collection works. A one-key tuple takes
    // the whole result, like the list path above.
    Py_ssize_t n = PyObject_Length(output_state.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 1) {
        py::object key = zr::steal(PySequence_GetItem(output_state.ptr(), 0));
        update[key] = result;
        return update;
    }
    // Keys are zipped with the result's items. For example, `["a", "b"]` with `(1, 2, 3)` gives
    // `{"a": 1, "b": 2}`, and with `(1,)` gives `{"a": 1}`. Zero keys give `{}`, but the result
    // must still be iterable.
    py::object keys = zr::steal(PyObject_GetIter(output_state.ptr()));
    py::object items = zr::steal(PyObject_GetIter(result.ptr()));
    while (true) {
        PyObject* key = PyIter_Next(keys.ptr());
        if (!key) break;
        py::object k = py::reinterpret_steal<py::object>(key);
        PyObject* item = PyIter_Next(items.ptr());
        if (!item) break;
        update[k] = py::reinterpret_steal<py::object>(item);
    }
    // `PyIter_Next` returns null both at the end and on a failure, so this check separates the
    // two.
    if (PyErr_Occurred()) throw py::error_already_set();
    return update;
}

py::object input_keys_text(py::handle step, py::handle state) {
    try {
        // Called with an empty configuration, so only state-derived and fixed inputs appear.
        // `PySequence_List` over the returned mapping yields its keys.
        py::object inputs = zr::call_method(step, n._prepare_mapped_inputs, state, py::dict());
        py::list keys = zr::steal(PySequence_List(inputs.ptr()));
        return py::repr(keys);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses become `"<undetermined>"`. A KeyboardInterrupt or
        // CancelledError still propagates.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("<undetermined>");
    }
}

}  // namespace zp
