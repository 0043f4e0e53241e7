// The four error-handling strategies, one Python module each.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"
#include "handlers.hpp"

namespace zp {

namespace {

// The level handed to the base handler's `__init__`: the raise strategy uses `kError`, and the
// other three use `kWarning`.
constexpr int kError = 40;
constexpr int kWarning = 30;

// Interned once by `intern_names`; null until the first `exec_*` call.
PyObject* s_init;
PyObject* s_output_state;
PyObject* s_fallback;
// Built only by the first `exec_raise_handler` call, then kept for the process. Later executions
// reuse that first tuple.
PyObject* g_kept_types;  // (BaseInvokerError, TimeoutError, CancelledError)

py::object base_class() {
    // Imported by module path on each call, not cached.
    return zr::import_attr("zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler");
}

void init_base(py::handle self, int level) {
    py::object base = base_class();
    // Called through the class, so `self` is passed explicitly as the first argument.
    zr::steal(PyObject_CallMethodObjArgs(base.ptr(), s_init, self.ptr(), py::int_(level).ptr(), nullptr));
}

// ---- raise ----

py::object raise_init(zr::Args& a) {
    init_base(a[0], kError);
    return py::none();
}

py::object raise_handle(zr::Args& a) {
    // Arguments follow `kHandleSig`: `a[1]` is the error and `a[4]` the context, converted to
    // text.
    py::handle error = a[1];
    py::str text(a[4]);
    // Errors of the kept types are re-raised as themselves. `zr::prepend_arg` gets the context
    // followed by `": "`: context `"Error in step"` gives the prefix `"Error in step: "`.
    if (zr::isinstance(error, g_kept_types)) {
        py::object first = zr::steal(PyUnicode_Concat(text.ptr(), py::str(": ").ptr()));
        zr::prepend_arg(error, first, text);
        zr::reraise(error);
    }
    // Any other error is replaced by a RuntimeError carrying the context text, raised from the
    // original so it becomes the `__cause__`.
    py::object rt = zr::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.ptr()));
    zr::raise_from(rt, error);
}

// ---- keep ----

py::object keep_init(zr::Args& a) {
    init_base(a[0], kWarning);
    return py::none();
}

// Returns None whatever the error, state or context.
py::object keep_handle(zr::Args&) { return py::none(); }

// ---- empty ----

py::object empty_init(zr::Args& a) {
    init_base(a[0], kWarning);
    py::object output_state = a[1];
    // A single key becomes a one-element list: `"answer"` gives `["answer"]`. A tuple is not a
    // list, so `("a", "b")` becomes one key, `[("a", "b")]`.
    if (!PyList_Check(output_state.ptr())) output_state = py::list(py::make_tuple(output_state));
    if (PyObject_SetAttr(a[0].ptr(), s_output_state, output_state.ptr()) < 0) throw py::error_already_set();
    return py::none();
}

py::object empty_handle(zr::Args& a) {
    // Each output key maps to None. Duplicate keys collapse into one entry.
    py::object keys = zr::getattr(a[0], s_output_state);
    py::dict result;
    for (auto key : keys) result[key] = py::none();
    return result;
}

// ---- fallback ----

py::object fallback_init(zr::Args& a) {
    init_base(a[0], kWarning);
    if (PyObject_SetAttr(a[0].ptr(), s_fallback, a[1].ptr()) < 0) throw py::error_already_set();
    return py::none();
}

py::object fallback_handle(zr::Args& a) {
    py::object fallback = zr::getattr(a[0], s_fallback);
    PyObject* argv[] = {a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr()};
    // The fallback gets `(error, state, config, context)` positionally, and its result is the
    // handler's result.
    return zr::steal(PyObject_Vectorcall(fallback.ptr(), argv, 4, nullptr));
}

// The `_handle` signature text shared by all four strategies.
constexpr const char* kHandleSig = "(self, error, state, config, context)";

py::object build(py::module_ m, const char* name, const char* doc, const char* init_sig, zr::SyncImpl init,
                 zr::SyncImpl handle_impl) {
    // Runs before the class is built. The base is then bound in the module, so the class's module
    // namespace names it.
    init_handler_module(m);
    py::object base = base_class();
    m.attr("BaseStepErrorHandler") = base;
    zr::ClassBuilder cb(m, name);
    cb.doc(doc);
    cb.method("__init__", init_sig, init);
    cb.method("_handle", kHandleSig, handle_impl);
    // The class takes the base's metaclass and has the base as its only parent.
    py::object cls = cb.build(py::type::of(base), py::make_tuple(base));
    m.attr(name) = cls;
    return cls;
}

void intern_names() {
    // `s_init` marks that all three names are interned, so only the first `exec_*` call does the
    // work.
    if (s_init) return;
    s_init = zr::intern("__init__");
    s_output_state = zr::intern("output_state");
    s_fallback = zr::intern("fallback");
}

}  // namespace

void exec_raise_handler(py::module_ m) {
    intern_names();
    py::module_ asyncio = py::module_::import("asyncio");
    py::object invoker_error = zr::import_attr("zorvik_inference.exceptions", "BaseInvokerError");
    // `asyncio` and `BaseInvokerError` are bound in the module as well as being used for
    // `g_kept_types`.
    m.attr("asyncio") = asyncio;
    m.attr("BaseInvokerError") = invoker_error;
    if (!g_kept_types)
        g_kept_types = zr::keep(py::make_tuple(invoker_error, py::handle(PyExc_TimeoutError),
                                               asyncio.attr("CancelledError")));
    build(m, "RaiseStepErrorHandler", "Strategy that raises exceptions with enhanced context.", "(self)",
          raise_init, raise_handle);
}

void exec_keep_handler(py::module_ m) {
    intern_names();
    build(m, "KeepStepErrorHandler", "Strategy that preserves the current state on error.", "(self)", keep_init,
          keep_handle);
}

void exec_empty_handler(py::module_ m) {
    intern_names();
    build(m, "EmptyStepErrorHandler",
          "Strategy that replace the current state of the output states to None on error.",
          "(self, output_state)", empty_init, empty_handle);
}

void exec_fallback_handler(py::module_ m) {
    intern_names();
    build(m, "FallbackStepErrorHandler", "Strategy that executes a fallback callable on error.",
          "(self, fallback)", fallback_init, fallback_handle);
}

void exec_step_error_handler_package(py::module_ m) {
    // Each pair is a submodule name and the class it exports. `__all__` follows this order.
    static const char* const kExports[][2] = {
        {"empty_step_error_handler", "EmptyStepErrorHandler"},
        {"fallback_step_error_handler", "FallbackStepErrorHandler"},
        {"keep_step_error_handler", "KeepStepErrorHandler"},
        {"raise_step_error_handler", "RaiseStepErrorHandler"},
    };
    py::list all;
    for (auto& e : kExports) {
        std::string mod = std::string("zorvik_pipeline.steps.step_error_handler.") + e[0];
        // Importing the submodule runs its `exec_*` function, which builds the class re-exported
        // here.
        m.attr(e[1]) = zr::import_attr(mod.c_str(), e[1]);
        all.append(py::str(e[1]));
    }
    m.attr("__all__") = all;
}

}  // namespace zp
