// zorvik_pipeline.steps.step_error_handler.step_error_handler: the abstract
// error-handling strategy of a step.
#include <vector>

#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "../../utils/control_flow.hpp"
#include "handlers.hpp"

namespace zp {

// This is the one name table shared by the base and every strategy module; `init_handler_module`
// fills it.
HandlerNames handler_names;

namespace {

// Bound by `exec_base_handler` from the `logging` module that `init_handler_module` imported into
// the module; `base_init` uses it to get loggers.
zr::Global g_logging;

// The strategy classes as built: the raising one, and those that turn a
// failure into a result (kept for the interpreter's lifetime).
PyObject* g_raising = nullptr;
// Every `build_strategy` call with a result outcome appends here. The raising class is held
// separately in `g_raising`, and each later raising build replaces it.
std::vector<PyObject*> g_resulting;

HandlerNames& n = handler_names;

// The class is imported from the base module on each call rather than held, so it needs
// `exec_base_handler` to have run for that module.
py::object base_class() {
    return zr::import_attr("zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler");
}

// The default level 40 equals `kError`, that is, `logging.ERROR`.
#define BASE_HANDLER_INIT_PARAMS(P, D, V) P(self) D(log_level, "40")
ZR_PARAMS(BaseHandlerInitParams, BASE_HANDLER_INIT_PARAMS);

// The logger is named after the instance's type name, so each strategy class, and each subclass,
// logs under its own name.
py::object base_init(BaseHandlerInitParams a) {
    py::handle self = a.self;
    if (PyObject_SetAttr(self.ptr(), n.log_level, a.log_level.ptr()) < 0) throw py::error_already_set();
    py::object class_name = zr::type_name(self);
    py::object logger = g_logging.get().attr("getLogger")(class_name);
    if (PyObject_SetAttr(self.ptr(), n.logger, logger.ptr()) < 0) throw py::error_already_set();
    return py::none();
}

#define LOG_ERROR_PARAMS(P, D, V) P(self) P(error) P(context)
ZR_PARAMS(LogErrorParams, LOG_ERROR_PARAMS);

// One record: "Step error occurred: <context>", with the error attached.
py::object log_error(LogErrorParams a) {
    // `%S` inserts `str()` of the context object.
    py::object message = zr::steal(PyUnicode_FromFormat("Step error occurred: %S", a.context.ptr()));
    py::object logger = zr::getattr(a.self, n.logger);
    py::object level = zr::getattr(a.self, n.log_level);
    // The method call is `logger.log(level, message, exc_info=error)`. The first three entries are
    // `self` plus the positional arguments (count 3), and the fourth is the value of the keyword
    // named in `kwnames`.
    PyObject* argv[] = {logger.ptr(), level.ptr(), message.ptr(), a.error.ptr()};
    py::tuple kwnames = py::make_tuple(py::handle(n.exc_info));
    // The result of `log` is dropped; `steal` only owns and releases it.
    zr::steal(PyObject_VectorcallMethod(n.log, argv, 3, kwnames.ptr()));
    return py::none();
}

// The order is what matters. `pass_handling` goes first, so control-flow exceptions are raised
// again before anything is logged. Then the failure is logged once, and `_handle` decides the
// outcome, which is returned as is.
py::object handle(HandleParams a) {
    // What passes through a step is no failure: it passes on, unlogged.
    pass_handling(a.error);
    zr::call_method(a.self, n._log_error, a.error, a.context);
    return zr::call_method(a.self, n._handle, a.error, a.state, a.config, a.context);
}

}  // namespace

// Every handler module calls this when it executes, so `BaseStepErrorHandler`'s imports are bound
// in each such module.
void init_handler_module(py::module_ m) {
    n.init();
    zr::import_all(m, {
                          {"logging", nullptr},
                          {"abc", "ABC"},
                          {"abc", "abstractmethod"},
                          {"typing", "Any"},
                          {"zorvik_pipeline.utils.error_handling", "ErrorContext"},
                      });
}

// `__init__` is called on the base class explicitly with the instance and level. The base's own
// initializer runs even when the strategy defines its own `__init__`.
void init_base(py::handle self, int level) {
    py::object base = base_class();
    zr::steal(PyObject_CallMethodObjArgs(base.ptr(), n.dunder_init, self.ptr(), py::int_(level).ptr(), nullptr));
}

// Fixes the level at `kWarning` for every single-field strategy, whatever level the base would
// default to.
py::object init_with_field(py::handle self, PyObject* name, py::handle value) {
    init_base(self, kWarning);
    zr::setattr(self, name, value);
    return py::none();
}

// The raising strategy matches only by exact type, and it is skipped while no raising class is
// built. The result strategies match by `isinstance`, so their subclasses count too. Any other
// handler is `unknown`.
FailureOutcome failure_outcome(py::handle handler) {
    if (g_raising && Py_TYPE(handler.ptr()) == reinterpret_cast<PyTypeObject*>(g_raising))
        return FailureOutcome::raised;
    for (PyObject* cls : g_resulting)
        if (zr::isinstance(handler, cls)) return FailureOutcome::result;
    return FailureOutcome::unknown;
}

// Each call binds `BaseStepErrorHandler` in the strategy's module so `derive` can name it as the
// base. It then registers the built class by its outcome; an `unknown` outcome registers nothing.
py::object build_strategy(py::module_ m, const char* name, const char* doc, FailureOutcome outcome,
                          const zr::Body& init, const zr::Body& handle_impl, const char* init_doc) {
    init_handler_module(m);
    m.attr("BaseStepErrorHandler") = base_class();
    zr::ClassBuilder cb(m, name);
    cb.doc(doc);
    cb.methods({
        {"__init__", init, init_doc},
        {"_handle", handle_impl},
    });
    py::object cls = cb.derive({"BaseStepErrorHandler"});
    // `zr::keep` holds the class, so the raw pointers stay usable for the interpreter's lifetime.
    if (outcome == FailureOutcome::raised) g_raising = zr::keep(cls);
    if (outcome == FailureOutcome::result) g_resulting.push_back(zr::keep(cls));
    return cls;
}

void exec_base_handler(py::module_ m) {
    init_handler_module(m);
    g_logging = zr::Global(m, "logging");

    zr::ClassBuilder cb(m, "BaseStepErrorHandler");
    cb.doc("Abstract base class for error handling strategies.");
    cb.methods({
        {"__init__", base_init,
         "Initialize the error handler.\n\nArgs:\n    log_level (int): The logging level for errors. "
         "Defaults to logging.ERROR."},
        {"_log_error", log_error, "Log the error with its context."},
        {"handle", handle,
         "Handle an error that occurred while a step executed.\n\n"
         "Logs the error, then applies the strategy. LangGraph's control flow (a GraphBubbleUp, such as\n"
         "the GraphInterrupt of `interrupt()`), the refusal of concurrent pauses (ConcurrentPausesError)\n"
         "and an exit (a BaseException that is no Exception, other than a cancellation) are no errors:\n"
         "they are raised again as they are, unlogged.\n\n"
         "Returns:\n    dict[str, Any] | None: The state update to apply, if any."},
        {"_handle", HandleParams::signature, zr::not_implemented, "Apply the strategy; implemented by each handler.",
         true},
    });
    // The base is built with `ABCMeta` as its metaclass and `abc.ABC` as its base.
    py::object abc = py::module_::import("abc");
    m.attr("BaseStepErrorHandler") = cb.build(abc.attr("ABCMeta"), py::make_tuple(abc.attr("ABC")));
}

}  // namespace zp
