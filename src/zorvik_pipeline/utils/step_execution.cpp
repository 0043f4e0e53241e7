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

zr::Task execute_sequential_steps(RunStepsDirectParams a) {
    zr::Task run = run_steps_direct(a.args);
    py::object outcome = co_await std::move(run);
    co_return zr::borrow(PyTuple_GET_ITEM(outcome.ptr(), 0));
}

}  // namespace

// A step's kind tells whether its run ended the path when that depends on
// the run (a conditional step's route); a terminator always ends it, and a
// parallel step when every branch ends in one.
zr::Task run_step_direct(RunStepDirectParams a) {
    const StepLayout* kind = layout_of(a.step);
    if (kind && kind->run_direct) {
        zr::Task run = kind->run_direct(a.args);
        py::object outcome = co_await std::move(run);
        co_return outcome;
    }
    py::object aw = start_execute_direct(a.step, a.state, a.config);
    py::object result = co_await std::move(aw);
    co_return py::make_tuple(result, py::bool_(ends_when_run(a.step, kind)));
}

zr::Task run_steps_direct(zr::Args args) {
    RunStepsDirectParams a{args};
    py::object& config = a.config;
    zr::Local working = zr::call_method(a.state, n.copy);
    // In a node that knows its graph's reducers, a key with one is seen by
    // each step as the graph would hold it after the earlier steps' writes,
    // and every step's write goes back to the graph as its own.
    SequentialWrites writes(node_channels(config), working);
    zr::Local it = zr::steal(PyObject_GetIter(a.steps.ptr()));
    bool ended = false;
    while (!ended) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        zr::Local<py::tuple> step_args = py::make_tuple(py::reinterpret_steal<py::object>(next), working, config);
        zr::Task run = run_step_direct({zr::args_of(step_args)});
        py::object outcome = co_await std::move(run);
        py::handle result = PyTuple_GET_ITEM(outcome.ptr(), 0);
        ended = PyTuple_GET_ITEM(outcome.ptr(), 1) == Py_True;
        if (zr::truthy(result)) writes.add_step_result(result);
    }
    co_return py::make_tuple(writes.update(), py::bool_(ended));
}

void exec_step_execution(py::module_ m) {
    n.init();
    // Defined before the step base is loaded, for the same reason as in the
    // mermaid module: step modules may import it while this one is loading.
    zr::def(m, "execute_sequential_steps", execute_sequential_steps,
            {"Run steps one after another, each seeing the updates of those before it.\n\n"
             "Each step runs through its execute_direct, with its own error handling, on a shallow\n"
             "copy of the state; the caller's state is never changed. The run stops after a step\n"
             "that ends its path, as it would in the graph: a terminator step, a conditional step\n"
             "whose route has no branch (or whose branch ends), a parallel step whose every branch\n"
             "ends in a terminator. A key without a reducer\n"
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
