// zorvik_pipeline.steps.log_step: sends a message through the run's event
// emitter.
#include <array>

#include "../../runtime/function.hpp"
#include "../../runtime/instance_attrs.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "../utils/control_flow.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// Module-wide handles set in exec_log_step; log_step is the derived class that init passes to
// super.
struct {
    PyObject* log_step;
    PyObject* super;
    PyObject* kw_retry_config;
    zr::Global messenger_cls;
    zr::Global event_emitter_cls;
    // Keyword names of messenger.run: the emitter, with the state variables
    // (bit 1) and the emit arguments (bit 2) when given.
    std::array<PyObject*, 4> kwnames;
} g;

#define LOG_STEP_NAMES(X) X(dunder_init, "__init__") X(messenger) X(emit_kwargs) X(event_emitter) \
    X(state_variables) X(is_template) X(variable_keys) X(run) X(get)
struct {
    ZR_NAMES(LOG_STEP_NAMES)
} n;

// The emitter lookup a run calls, run directly while it is the class's own.
zr::OwnMethod own_emitter;
// The fields a run reads, the step's and its messenger's, straight from the
// instances.
zr::InstanceAttrs run_fields;
// Read on each run in start_run, one for the step and one for its messenger.
zr::InstanceAttrs messenger_fields;

#define LOG_STEP_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(message) D(is_template, "True") D(emit_kwargs, "None") D(retry_config, "None")
ZR_PARAMS(LogStepInitParams, LOG_STEP_INIT_PARAMS);

// Calls super(LogStep, self).__init__(name, retry_config=retry_config): one positional argument,
// then the single keyword named in g.kw_retry_config.
py::object init(LogStepInitParams a) {
    py::handle self = a.self;
    py::object parent = zr::steal(PyObject_CallFunctionObjArgs(g.super, g.log_step, self.ptr(), nullptr));
    py::object parent_init = zr::getattr(parent, n.dunder_init);
    PyObject* argv[] = {a.name.ptr(), a.retry_config.ptr()};
    zr::steal(PyObject_Vectorcall(parent_init.ptr(), argv, 1, g.kw_retry_config));
    zr::setattr(self, n.messenger,
                zr::steal(PyObject_CallFunctionObjArgs(g.messenger_cls.get().ptr(), a.message.ptr(),
                                                       a.is_template.ptr(), nullptr)));
    // A falsy emit_kwargs, None or an empty dict, is replaced by a new empty dict, so the
    // attribute is always a dict when the default is taken.
    zr::setattr(self, n.emit_kwargs, zr::truthy(a.emit_kwargs) ? a.emit_kwargs : py::dict());
    return py::none();
}

py::object get_event_emitter(StepRunParams a) {
    py::object emitter = run_event_emitter(a.state, a.config);
    // A null or non-EventEmitter result is reported as None, which start_message treats as
    // "nothing to send".
    if (!emitter || !zr::isinstance(emitter, g.event_emitter_cls.get())) return py::none();
    return emitter;
}

// state.get(key), straight from a plain dict.
py::object state_value(py::handle state, py::handle key) {
    // Anything but an exact dict goes through its own get method, so subclass overrides apply; an
    // exact dict with a missing key gives None, matching dict.get.
    if (!PyDict_CheckExact(state.ptr())) return zr::call_method(state, n.get, key);
    PyObject* value = PyDict_GetItemWithError(state.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return zr::borrow(value ? value : Py_None);
}

// Starts messenger.run(event_emitter=..., [state_variables=...,]
// [emit_kwargs=...]): keyword arguments in that order, as a call with
// **inputs passes them. `calling` is set once the messenger's run is looked
// up: an error after that is a failure of the message itself.
py::object start_run(py::handle self, py::handle state, py::handle emitter, bool& calling) {
    // At most three keyword values; slots left empty are never passed, because the kwnames tuple
    // chosen below only counts the values filled.
    std::array<py::object, 3> values;
    values[0] = zr::borrow(emitter.ptr());
    std::size_t count = 1;
    int given = 0;
    py::object messenger = run_fields.get(self, n.messenger);
    if (zr::truthy(messenger_fields.get(messenger, n.is_template))) {
        py::dict variables;
        // Every key the messenger lists is looked up in the state, so missing keys enter the
        // template as None.
        for (auto key : messenger_fields.get(messenger, n.variable_keys)) variables[key] = state_value(state, key);
        values[count++] = std::move(variables);
        given |= 1;
    }
    py::object emit_kwargs = run_fields.get(self, n.emit_kwargs);
    if (zr::truthy(emit_kwargs)) {
        values[count++] = std::move(emit_kwargs);
        given |= 2;
    }
    calling = true;
    // The messenger is read again just before the call, after the state lookups, so the call goes
    // to whatever the step holds at that moment.
    py::object current = run_fields.get(self, n.messenger);
    PyObject* argv[] = {current.ptr(), values[0].ptr(), values[1].ptr(), values[2].ptr()};
    // For a template with no emit_kwargs, given is 1: argv holds the messenger plus two values,
    // and kwnames[1] names them event_emitter and state_variables.
    return zr::steal(PyObject_VectorcallMethod(n.run, argv, 1, g.kwnames[given]));
}

// The step's own error for a failure of the message.
[[noreturn]] void message_failed(py::handle self, py::handle failure) {
    // Raises RuntimeError("Error in log step <name>") with the failure as its cause.
    py::object text = zr::steal(PyUnicode_FromFormat("Error in log step %S", zr::getattr(self, names.name).ptr()));
    zr::raise_from(zr::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.ptr())), failure);
}

// Everything before the message is awaited: null when there is no emitter
// to send it through.
py::object start_message(py::handle self, py::handle state_arg, py::handle config) {
    py::object state = plain_state(zr::borrow(state_arg.ptr()));
    // Goes through the class's own _get_event_emitter, or through a subclass's override when there
    // is one.
    py::object emitter = own_emitter.call(self, state, config);
    if (!zr::truthy(emitter)) return py::object();
    bool calling = false;
    try {
        return start_run(self, state, emitter, calling);
    } catch (py::error_already_set& e) {
        // Errors before the messenger's run is reached, such as a failing state lookup, propagate
        // unchanged, as do errors passes_through selects.
        if (!calling || passes_through(e)) throw;
        message_failed(self, e.value());
    }
}

zr::Task execute(StepRunParams a) {
    py::object aw = start_message(a.self, a.state, a.config);
    // No emitter: nothing is awaited and the step returns None.
    if (!aw) co_return py::none();
    py::object failure;  // set only after the await
    try {
        co_await std::move(aw);
    } catch (py::error_already_set& e) {
        if (passes_through(e)) throw;
        // Only the error object is kept; message_failed raises it afterwards, outside the catch
        // block.
        failure = e.value();
    }
    if (failure) message_failed(a.self, failure);
    co_return py::none();
}

}  // namespace

// Names are initialised before the kwnames tuples are packed from them; g.log_step and g.super are
// both set before any init can run.
void exec_log_step(py::module_ m) {
    init_step_helpers();
    n.init();
    run_fields.init({"messenger", "emit_kwargs"});
    messenger_fields.init({"is_template", "variable_keys"});
    g.kw_retry_config = zr::keep(py::make_tuple("retry_config"));
    // Indexed by start_run's bitmask: 0 emitter only, 1 adds state_variables, 2 adds emit_kwargs,
    // 3 adds both, always in that order.
    g.kwnames = {zr::steal(PyTuple_Pack(1, n.event_emitter)).release().ptr(),
                 zr::steal(PyTuple_Pack(2, n.event_emitter, n.state_variables)).release().ptr(),
                 zr::steal(PyTuple_Pack(2, n.event_emitter, n.emit_kwargs)).release().ptr(),
                 zr::steal(PyTuple_Pack(3, n.event_emitter, n.state_variables, n.emit_kwargs)).release().ptr()};

    import_step_names(m);
    zr::import_all(m, {
                          {"zorvik_core.event", "EventEmitter", &g.event_emitter_cls},
                          {"zorvik_core.event.messenger", "Messenger", &g.messenger_cls},
                      });
    g.super = zr::keep(py::module_::import("builtins").attr("super"));

    zr::ClassBuilder cb(m, "LogStep");
    cb.doc(
        "A pipeline step that sends a message through the run's event emitter.\n\n"
        "The message is plain text or a template filled from state values. Nothing is sent when\n"
        "neither the state nor the configuration carries an event emitter; the state is never changed.\n\n"
        "Attributes:\n"
        "    messenger (Messenger): Formats and emits the message.\n"
        "    emit_kwargs (dict[str, Any]): Extra arguments for the emitter.");
    cb.methods({
        {"__init__", init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name.\n"
         "    message (str): The message or template.\n"
         "    is_template (bool): Whether the message is a template. Defaults to True.\n"
         "    emit_kwargs (dict[str, Any] | None): Extra arguments for the emitter.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only\n"
         "        when the error handler raises (the default one does): a handler that turns the\n"
         "        failure into a result, such as keep, empty or fallback, leaves nothing to retry."},
        {"execute", execute, "Send the message; the state is unchanged."},
        {"_get_event_emitter", get_event_emitter,
         "The run's event emitter: the configuration's over the state's, if it is an EventEmitter."},
    });
    py::object cls = cb.derive({"BasePipelineStep"});
    g.log_step = zr::keep(cls);
    // Binds the direct call to this class's own _get_event_emitter, taken from the finished class.
    own_emitter.init(cls, "_get_event_emitter", get_event_emitter);
    inline_execute(zr::getattr(cls, names.execute), execute);
}

}  // namespace zp
