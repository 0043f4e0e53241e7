// zorvik_pipeline.utils.step_execution: runs steps one after another outside
// the graph.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "../steps/branch_nodes.hpp"
#include "../steps/pipeline_step.hpp"
#include "reducers.hpp"

namespace zp {

namespace {

#define STEP_EXECUTION_NAMES(X) X(copy) X(execute_direct)
struct {
    ZR_NAMES(STEP_EXECUTION_NAMES)
} n;

// The steps of a list run one after another until one ends its path; with
// `Ended`, (update, ended), else the update alone. Each step is awaited as a
// Python awaitable (its execute_direct, or its kind's coroutine of (update,
// ended)), so a list of any length runs in one frame.
#define RUN_STEPS_PARAMS(P, D, V) P(steps) P(state) P(config)
ZR_PARAMS(RunStepsParams, RUN_STEPS_PARAMS);

template <bool Ended>
zr::Task run_steps(RunStepsParams a) {
    py::object& steps = a.steps;
    py::object& state = a.state;
    py::object& config = a.config;
    zr::Local working = zr::call_method(state, n.copy);
    // In a node that knows its graph's reducers, a key with one is seen by
    // each step as the graph would hold it after the earlier steps' writes,
    // and every step's write goes back to the graph as its own.
    SequentialWrites writes(node_channels(config), working);
    zr::Local it = zr::steal(PyObject_GetIter(steps.ptr()));
    bool ended = false;
    while (!ended) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        zr::Local step = py::reinterpret_steal<py::object>(next);
        const StepLayout* kind = layout_of(step);
        zr::Local tells = direct_run_of(kind);
        py::object aw =
            tells
                ? zr::steal(PyObject_CallFunctionObjArgs(tells.ptr(), step.ptr(), working.ptr(), config.ptr(), nullptr))
                : start_execute_direct(step, working, config);
        py::object outcome = co_await std::move(aw);
        py::handle result = tells ? PyTuple_GET_ITEM(outcome.ptr(), 0) : outcome.ptr();
        ended = tells ? PyTuple_GET_ITEM(outcome.ptr(), 1) == Py_True : ends_when_run(step, kind);
        if (zr::truthy(result)) writes.add_step_result(result);
    }
    if constexpr (Ended) {
        co_return py::make_tuple(writes.update(), py::bool_(ended));
    } else {
        co_return writes.update();
    }
}

PyObject* g_steps_direct = nullptr;  // run_steps<true> as a coroutine function

}  // namespace

py::object start_steps_direct(py::handle steps, py::handle state, py::handle config) {
    return zr::steal(PyObject_CallFunctionObjArgs(g_steps_direct, steps.ptr(), state.ptr(), config.ptr(), nullptr));
}

void exec_step_execution(py::module_ m) {
    n.init();
    // Defined before the step base is loaded, for the same reason as in the
    // mermaid module: step modules may import it while this one is loading.
    g_steps_direct =
        zr::keep(zr::make_function(m.attr("__name__").cast<std::string>(), "_run_steps_direct", run_steps<true>));
    zr::def(m, "execute_sequential_steps", run_steps<false>,
            {"Run steps one after another, each seeing the updates of those before it.\n\n"
             "Each step runs through its execute_direct, with its own error handling, on a shallow\n"
             "copy of the state; the caller's state is never changed. The run stops after a step\n"
             "that ends its path, as it would in the graph: a terminator step, a conditional step\n"
             "whose route enters no arm (none, or one without steps) or whose arm ends, a parallel\n"
             "step whose every branch ends its path. A key without a reducer\n"
             "takes the later step's value. Run by a graph node, a key with a reducer in the\n"
             "graph's state type is seen by each step as the graph would hold it after the\n"
             "earlier steps' writes, and every step's write is returned as a write of its own,\n"
             "for the graph to reduce.\n\n"
             "Args:\n"
             "    steps (Sequence[BasePipelineStep]): The steps, in order.\n"
             "    state (dict[str, Any]): The state the first step sees.\n"
             "    config (RunnableConfig): The run configuration, handed to every step.\n\n"
             "Returns:\n"
             "    dict[str, Any] | list[Command] | None: The merged updates; a list of\n"
             "    Command(update=...) applied in order when a key with a reducer was written more\n"
             "    than once; None when no step changed anything."});
    m.attr("BasePipelineStep") = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    m.attr("RunnableConfig") = zr::import_attr("langchain_core.runnables", "RunnableConfig");
}

}  // namespace zp
