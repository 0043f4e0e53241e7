// zorvik_pipeline.steps.guard_step: a conditional step whose failure branch
// always ends the run.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// Module-wide handles filled by exec_guard_step: the TerminatorStep class, the DEFAULT_BRANCH key,
// and the GuardStep class itself, which is set only after the class is derived, so init must not
// run before the module finishes executing.
struct {
    zr::Global guard_cls;
    zr::Global terminator_step;
    zr::Global default_branch;
} g;

#define GUARD_STEP_NAMES(X) X(append) X(dunder_init, "__init__") X(dunder_qualname, "__qualname__") \
    X(dunder_module, "__module__") X(_ensure_terminator)
// Interned names; success and failure are the branch keys shared by init and all_hold, and
// minus_one is the index that reads a list's last item.
struct {
    ZR_NAMES(GUARD_STEP_NAMES)
    PyObject* success;
    PyObject* failure;
    PyObject* minus_one;
} n;

// Module name used to qualify the aggregator function that init builds.
std::string module_name;

#define ALL_HOLD_PARAMS(P, D, V) P(results)
ZR_PARAMS(AllHoldParams, ALL_HOLD_PARAMS);

// The guard's aggregator: "success" when every result holds (no result
// included), "failure" at the first that does not.
py::object all_hold(AllHoldParams a) {
    // An empty results list skips the loop and gives "success"; for results [True, 0] the 0 is
    // falsy and the loop returns "failure" without looking further.
    for (auto result : a.results)
        if (!zr::truthy(result)) return zr::borrow(n.failure);
    return zr::borrow(n.success);
}

// For a guard named check this calls TerminatorStep("check_terminator"); the name is formatted
// with %S, so it is the str() of whatever name was given.
py::object new_terminator(py::handle guard_name) {
    py::object name = zr::steal(PyUnicode_FromFormat("%S_terminator", guard_name.ptr()));
    return zr::steal(PyObject_CallOneArg(g.terminator_step.get().ptr(), name.ptr()));
}

#define ENSURE_TERMINATOR_PARAMS(P, D, V) P(name) P(branch)
ZR_PARAMS(EnsureTerminatorParams, ENSURE_TERMINATOR_PARAMS);

// Each call with a non-terminator step or None makes a fresh terminator, so no terminator object
// is shared between guards.
py::object ensure_terminator(zr::Args& args) {
    EnsureTerminatorParams a{args};
    py::handle name = a.name;
    py::handle branch = a.branch;
    py::object terminator_cls = g.terminator_step.get();
    if (branch.is_none()) {
        py::list steps;
        steps.append(new_terminator(name));
        return steps;
    }
    if (PyList_Check(branch.ptr())) {
        // The caller's list itself: it gains the terminator in place.
        py::object last = zr::steal(PyObject_GetItem(branch.ptr(), n.minus_one));
        if (!zr::isinstance(last, terminator_cls)) zr::call_method(branch, n.append, new_terminator(name));
        return zr::borrow(branch.ptr());
    }
    // A lone terminator step is returned as it is rather than wrapped, since it already ends the
    // run.
    if (zr::isinstance(branch, terminator_cls)) return zr::borrow(branch.ptr());
    // Any other single step becomes a new two-item list: the step, then its terminator.
    py::list steps;
    steps.append(branch);
    steps.append(new_terminator(name));
    return steps;
}

// How the interpreter names a callee in its call errors: "module.qualname()",
// without the module for builtins.
py::object function_text(py::handle func) {
    // The qualname is required; a missing __qualname__ raises through zr::getattr.
    py::object qualname = py::str(zr::getattr(func, n.dunder_qualname));
    auto module = py::reinterpret_steal<py::object>(PyObject_GetAttr(func.ptr(), n.dunder_module));
    // A missing __module__ is not an error here: the error is cleared and the text falls back to
    // the bare qualname.
    if (!module) PyErr_Clear();
    if (module && PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0)
        return zr::steal(PyUnicode_FromFormat("%U.%U()", module.ptr(), qualname.ptr()));
    return zr::steal(PyUnicode_FromFormat("%U()", qualname.ptr()));
}

#define GUARD_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(condition) P(success_branch) D(failure_branch, "None") D(retry_config, "None") V(kwargs)
ZR_PARAMS(GuardInitParams, GUARD_INIT_PARAMS);

py::object init(GuardInitParams a) {
    py::handle self = a.self;
    py::handle name = a.name;
    py::object& kwargs = a.kwargs;
    // Checked as given: wrapped in a list with the terminator, it would pass.
    require_branch(self, name, n.failure, a.failure_branch, true);
    // Called through self rather than directly, so a subclass that overrides _ensure_terminator
    // changes the failure branch.
    py::object failure = zr::call_method(self, n._ensure_terminator, name, a.failure_branch);
    py::dict branches;
    branches[n.success] = a.success_branch;
    branches[n.failure] = failure;
    // The default branch gets the very same failure object, so a failed evaluation follows the
    // failure branch and its terminator.
    branches[g.default_branch.get()] = failure;
    // A new aggregator function object is made on every init; each one wraps the same all_hold.
    py::object aggregator =
        zr::make_function(module_name, "GuardStep.__init__.<locals>.all_conditions_hold", all_hold,
                          {"\"success\" when every condition result holds (no result included), else \"failure\"."});
    py::dict kw;
    kw["name"] = name;
    kw["condition"] = a.condition;
    kw["branches"] = branches;
    kw["condition_aggregator"] = aggregator;
    kw["retry_config"] = a.retry_config;
    // Equivalent to super(GuardStep, self), so the next class after GuardStep in self's MRO
    // receives the call.
    py::object parent = zr::super_of(g.guard_cls.get(), self);
    py::object parent_init = zr::getattr(parent, n.dunder_init);
    // Extra keywords are merged into the fixed ones. Passing branches= or condition_aggregator=
    // through kwargs raises TypeError, worded like the interpreter's own duplicate-keyword error
    // and naming the parent __init__.
    for (auto item : py::dict(kwargs)) {
        if (PyDict_Contains(kw.ptr(), item.first.ptr()) == 1) {
            py::object callee = function_text(parent_init);
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", callee.ptr(),
                         item.first.ptr());
            throw py::error_already_set();
        }
        kw[item.first] = item.second;
    }
    // The parent __init__ is called with keywords only, and its return value is dropped.
    zr::steal(PyObject_Call(parent_init.ptr(), py::tuple().ptr(), kw.ptr()));
    return py::none();
}

}  // namespace

// Order matters: names and the n strings are set up before anything reads them, and the imports
// fill g.terminator_step and g.default_branch before the class is built.
void exec_guard_step(py::module_ m) {
    names.init();
    n.success = zr::keep(py::str("success"));
    n.failure = zr::keep(py::str("failure"));
    n.init();
    n.minus_one = zr::keep(py::int_(-1));
    module_name = py::str(m.attr("__name__")).cast<std::string>();

    zr::import_all(m, {
                          {"typing", "Any"},
                          {"zorvik_core.utils.retry", "RetryConfig"},
                          {"zorvik_pipeline.steps.pipeline_step", "BasePipelineStep"},
                          {"zorvik_pipeline.steps.terminator_step", "TerminatorStep", &g.terminator_step},
                          {"zorvik_pipeline.steps.conditional_step", "ConditionalStep"},
                          {"zorvik_pipeline.steps.conditional_step", "ConditionType"},
                          {"zorvik_pipeline.steps.conditional_step", "DEFAULT_BRANCH", &g.default_branch},
                      });

    zr::ClassBuilder cb(m, "GuardStep");
    cb.doc(
        "A conditional step that lets the run go on only when every condition holds.\n\n"
        "When every condition holds the run goes on through the success branch; otherwise it takes\n"
        "the failure branch, which always ends in a terminator step, so the run stops there. A\n"
        "failed evaluation takes the failure branch too.");
    cb.method("__init__", init,
              {"Initialize the step.\n\n"
               "Args:\n"
               "    name (str): The step's name; its terminator is named after it.\n"
               "    condition (ConditionType | list[ConditionType]): The condition or conditions.\n"
               "    success_branch (BasePipelineStep | list[BasePipelineStep]): Runs when every condition\n"
               "        holds.\n"
               "    failure_branch (BasePipelineStep | list[BasePipelineStep] | None): Runs otherwise; a\n"
               "        terminator step is added at its end when it has none. Defaults to None: just\n"
               "        the terminator.\n"
               "    retry_config (RetryConfig | None): Retry configuration of the node.\n"
               "    **kwargs (Any): Further arguments of ConditionalStep (input_state_map, output_state,\n"
               "        runtime_config_map, fixed_args, error_handler).\n\n"
               "Raises:\n"
               "    TypeError: When a branch is neither a step nor a list of steps (nor None, for the\n"
               "        failure branch).\n"
               "    IndexError: When the failure branch is an empty list."});
    cb.static_method("_ensure_terminator", EnsureTerminatorParams::signature, ensure_terminator,
                     {"The failure branch to use: the given one, ended by a terminator step.\n\n"
                      "None gives a new list holding a new terminator; a list that does not end in a\n"
                      "terminator gains one in place; a terminator step is returned as it is; any other\n"
                      "step becomes a new list of that step and a new terminator. New terminators are\n"
                      "named after the guard, followed by \"_terminator\".\n\n"
                      "Raises:\n    IndexError: When the branch is an empty list."});
    cb.derive({"ConditionalStep"});
    // Stored after derive so init's super lookup finds the finished class.
    g.guard_cls = zr::Global(m, "GuardStep");
}

}  // namespace zp
