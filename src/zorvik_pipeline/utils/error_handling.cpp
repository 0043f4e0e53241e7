// zorvik_pipeline.utils.error_handling: the record of one step failure, the
// library's validation error, and the refusal of concurrent pauses.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"

namespace zp {

namespace {

// The attribute names the functions below read and set, usable in `n` only once `n.init()` has run
// at the start of exec_error_handling.
#define ERROR_HANDLING_NAMES(X) X(step_type) X(step_name) X(operation) X(additional_context) X(message)
struct {
    ZR_NAMES(ERROR_HANDLING_NAMES)
} n;

// "Error in <type> '<name>'[ during <operation>][. <additional context>]"
py::object error_context_str(zr::SelfParams a) {
    py::handle self = a.self;
    py::object step_type = zr::getattr(self, n.step_type);
    py::object step_name = zr::getattr(self, n.step_name);
    py::object operation = zr::getattr(self, n.operation);
    py::object extra = zr::getattr(self, n.additional_context);
    // Both parts go through str(): a step_type of "Step" and a step_name of "fetch" give "Error in
    // Step 'fetch'".
    py::object text = zr::steal(PyUnicode_FromFormat("Error in %S '%S'", step_type.ptr(), step_name.ptr()));
    // An empty or None operation drops the " during" part; the class default "execution" is
    // truthy, so a context built without one reads "Error in Step 'fetch' during execution".
    if (zr::truthy(operation)) {
        text = zr::steal(PyUnicode_FromFormat("%U during %S", text.ptr(), operation.ptr()));
    }
    // Additional context follows after ". ", e.g. "... during execution. retry 2"; None or "" adds
    // nothing.
    if (zr::truthy(extra)) {
        text = zr::steal(PyUnicode_FromFormat("%U. %S", text.ptr(), extra.ptr()));
    }
    return text;
}

#define VALIDATION_ERROR_INIT_PARAMS(P, D, V) P(self) P(message)
ZR_PARAMS(ValidationErrorInitParams, VALIDATION_ERROR_INIT_PARAMS);

py::object validation_error_init(ValidationErrorInitParams a) {
    py::handle self = a.self;
    // The message is stored first, then read back through the attribute and given to
    // Exception.__init__, so error.args and str(error) carry what the attribute holds.
    if (PyObject_SetAttr(self.ptr(), n.message, a.message.ptr()) < 0) throw py::error_already_set();
    py::object message = zr::getattr(self, n.message);
    zr::steal(PyObject_CallMethod(PyExc_Exception, "__init__", "OO", self.ptr(), message.ptr()));
    return py::none();
}

}  // namespace

void exec_error_handling(py::module_ m) {
    n.init();

    py::object any = zr::import_attr("typing", "Any");
    py::object base_model = zr::import_attr("pydantic", "BaseModel");
    m.attr("Any") = any;
    m.attr("BaseModel") = base_model;

    py::object str_t = py::module_::import("builtins").attr("str");
    // `str | None`, the same union object the annotation would be in Python source.
    py::object optional_str = zr::steal(PyNumber_Or(str_t.ptr(), Py_None));

    zr::ClassBuilder ctx(m, "ErrorContext");
    ctx.doc(
        "The context of an error raised while a pipeline step executes.\n\n"
        "Attributes:\n"
        "    exception (BaseException): The exception that was raised.\n"
        "    step_name (str): The name of the step that failed.\n"
        "    step_type (str): The type of the step that failed.\n"
        "    state (Any): The pipeline state at the time of the failure, kept as given.\n"
        "    operation (str): The operation under way. Defaults to \"execution\".\n"
        "    additional_context (str | None): Further detail. Defaults to None.");
    // Pydantic turns these annotations into fields; the three given class-level defaults below
    // (state, operation, additional_context) are optional, while exception, step_name and
    // step_type must be passed.
    py::dict annotations;
    annotations["exception"] = py::module_::import("builtins").attr("BaseException");
    annotations["step_name"] = str_t;
    annotations["step_type"] = str_t;
    annotations["state"] = any;
    annotations["operation"] = str_t;
    annotations["additional_context"] = optional_str;
    ctx.attr("__annotations__", annotations);
    py::dict config;
    // Needed because the exception field's type, BaseException, has no pydantic schema; without it
    // building the model fails.
    config["arbitrary_types_allowed"] = py::bool_(true);
    ctx.attr("model_config", config);
    ctx.attr("state", py::none());
    ctx.attr("operation", py::str("execution"));
    ctx.attr("additional_context", py::none());
    ctx.method("__str__", error_context_str, {"Return the text form of the error context."});
    // Built with BaseModel's own metaclass and base so pydantic processes the annotations and
    // defaults set above.
    m.attr("ErrorContext") = ctx.build(py::type::of(base_model), py::make_tuple(base_model));

    zr::ClassBuilder ve(m, "ValidationError");
    ve.doc(
        "Raised when the inputs of a step fail validation.\n\n"
        "Attributes:\n"
        "    message (str): The error message.");
    ve.method("__init__", validation_error_init);
    m.attr("ValidationError") =
        ve.build(py::type::of(py::handle(PyExc_Exception)), py::make_tuple(py::handle(PyExc_Exception)));

    zr::ClassBuilder cp(m, "ConcurrentPausesError");
    cp.doc(
        "Raised when two or more runs of one graph node that run concurrently pause in the same run.\n\n"
        "The branches of a squashed parallel step and the items of a map-reduce step share their\n"
        "node; LangGraph hands resume values to one node's interrupts in the order they are raised,\n"
        "which concurrent runs do not keep from one run to the next, so an answer could reach the\n"
        "wrong run. The message names the step, the runs that paused, and how to get one pause per\n"
        "run. Like LangGraph's own control flow, it passes every error handler and retry unchanged:\n"
        "no handler turns it into a result.");
    // A RuntimeError subclass, so code catching RuntimeError catches it too unless the
    // control-flow rule lets it pass first.
    m.attr("ConcurrentPausesError") =
        cp.build(py::type::of(py::handle(PyExc_RuntimeError)), py::make_tuple(py::handle(PyExc_RuntimeError)));
}

}  // namespace zp
