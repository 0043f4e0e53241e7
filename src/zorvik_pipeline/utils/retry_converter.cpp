// zorvik_pipeline.utils.retry_converter: the core package's RetryConfig to
// LangGraph's RetryPolicy.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "control_flow.hpp"

namespace zp {

namespace {

#define RETRY_CONVERTER_NAMES(X) X(dunder_cause, "__cause__")
struct {
    ZR_NAMES(RETRY_CONVERTER_NAMES)
} n;

zr::Global g_retry_policy;
PyObject* g_partial;
PyObject* g_matcher;

// True when the error or any error in its __cause__ chain is one of `classes`.
// The default error handler wraps a step's error in a RuntimeError caused by
// it, so matching the error alone would never retry a configured exception.
// What passes through a step (an interrupt, say) is never retried, even where
// the configured classes take every Exception.
#define MATCHES_CAUSE_CHAIN_PARAMS(P, D, V) P(classes) P(error)
ZR_PARAMS(MatchesCauseChainParams, MATCHES_CAUSE_CHAIN_PARAMS);

py::object matches_cause_chain(MatchesCauseChainParams a) {
    py::handle classes = a.classes;
    py::object err = a.error;
    if (passes_through(err)) return py::bool_(false);
    py::set seen;
    while (!err.is_none()) {
        py::int_ ident(reinterpret_cast<std::uintptr_t>(err.ptr()));
        if (seen.contains(ident)) break;
        seen.add(ident);
        if (zr::isinstance(err, classes)) return py::bool_(true);
        err = zr::getattr(err, n.dunder_cause);
    }
    return py::bool_(false);
}

py::object make_retry_on(py::object configured) {
    py::tuple classes;
    if (PyType_Check(configured.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(configured.ptr()),
                                                           reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        classes = py::make_tuple(configured);
    } else if (PyTuple_Check(configured.ptr()) || PyList_Check(configured.ptr())) {
        classes = py::tuple(configured);
    } else {
        return configured;  // a predicate keeps its own meaning
    }
    return zr::steal(PyObject_CallFunctionObjArgs(g_partial, g_matcher, classes.ptr(), nullptr));
}

#define TO_POLICY_PARAMS(P, D, V) P(retry_config)
ZR_PARAMS(ToPolicyParams, TO_POLICY_PARAMS);

py::object retry_config_to_langgraph_policy(ToPolicyParams a) {
    py::object rc = a.retry_config;
    if (rc.is_none()) return py::none();
    py::object max_retries = rc.attr("max_retries");
    py::object max_attempts;
    if (zr::truthy(zr::steal(PyObject_RichCompare(max_retries.ptr(), py::int_(0).ptr(), Py_GT))))
        max_attempts = zr::steal(PyNumber_Add(rc.attr("max_retries").ptr(), py::int_(1).ptr()));
    else
        max_attempts = py::int_(1);
    py::dict kw;
    kw["initial_interval"] = rc.attr("base_delay");
    kw["backoff_factor"] = rc.attr("exponential_base");
    kw["max_interval"] = rc.attr("max_delay");
    kw["max_attempts"] = max_attempts;
    kw["jitter"] = rc.attr("jitter");
    kw["retry_on"] = make_retry_on(rc.attr("retry_on_exceptions"));
    return zr::steal(PyObject_Call(g_retry_policy.get().ptr(), py::tuple().ptr(), kw.ptr()));
}

}  // namespace

void exec_retry_converter(py::module_ m) {
    n.init();
    zr::import_all(m, {
                          {"zorvik_core.utils.retry", "RetryConfig"},
                          {"langgraph.types", "RetryPolicy", &g_retry_policy},
                      });
    g_partial = zr::keep(zr::import_attr("functools", "partial"));
    // Bound in the module, so a policy holding it can be copied and pickled.
    zr::def(m, "_matches_cause_chain", matches_cause_chain,
            {"Whether the error or an error in its __cause__ chain is one of the classes."});
    g_matcher = zr::keep(m.attr("_matches_cause_chain"));
    zr::def(m, "retry_config_to_langgraph_policy", retry_config_to_langgraph_policy,
            {"Convert a RetryConfig into LangGraph's RetryPolicy.\n\n"
             "Args:\n"
             "    retry_config (RetryConfig | None): The retry configuration.\n\n"
             "Returns:\n"
             "    RetryPolicy | None: The policy, or None when no configuration is given. The\n"
             "    configuration's timeout is not carried over."});
}

}  // namespace zp
