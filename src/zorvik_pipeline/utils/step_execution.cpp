// zorvik_pipeline.utils.step_execution: runs steps one after another outside
// the graph.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "reducers.hpp"

namespace zp {

namespace {

#define STEP_EXECUTION_NAMES(X) X(copy) X(update) X(execute_direct)
struct {
    ZR_NAMES(STEP_EXECUTION_NAMES)
} n;

zr::Task execute_sequential_steps(zr::Args a) {
    py::object& steps = a[0];
    py::object& state = a[1];
    py::object& config = a[2];
    zr::Local<py::dict> updates;
    zr::Local working = zr::call_method(state, n.copy);
    // In a pipeline run, a key with a reducer gathers every step's value:
    // the next step sees the state's value reduced with them, and the
    // update holds their fold (the graph reduces the state's value with it).
    zr::Local reducers = current_reducers();
    zr::Local it = zr::steal(PyObject_GetIter(steps.ptr()));
    while (true) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        zr::Local step = py::reinterpret_steal<py::object>(next);
        py::object aw = zr::call_method(step, n.execute_direct, working, config);
        py::object result = co_await std::move(aw);
        if (!zr::truthy(result)) continue;
        if (reducers.is_none()) {
            zr::call_method(working, n.update, result);
            zr::call_method(updates, n.update, result);
        } else {
            fold_update(reducers, working, result, true);
            fold_update(reducers, updates, result, false);
        }
    }
    if (PyDict_GET_SIZE(updates.ptr()) == 0) co_return py::none();
    co_return updates;
}

}  // namespace

void exec_step_execution(py::module_ m) {
    n.init();
    // Defined before the step base is loaded, for the same reason as in the
    // mermaid module: step modules may import it while this one is loading.
    zr::def_async(m, "execute_sequential_steps", "(steps, state, config)", execute_sequential_steps,
                  {"Run steps one after another, each seeing the updates of those before it.\n\n"
                   "Each step runs through its execute_direct, with its own error handling, on a shallow\n"
                   "copy of the state; the caller's state is never changed. In a pipeline run, a key\n"
                   "with a reducer in the pipeline's state type gathers every step's value: each step\n"
                   "sees the state's value reduced with the earlier steps' values, and the returned\n"
                   "update holds the steps' values folded through the reducer.\n\n"
                   "Args:\n"
                   "    steps (Sequence[BasePipelineStep]): The steps, in order.\n"
                   "    state (dict[str, Any]): The state the first step sees.\n"
                   "    config (RunnableConfig): The run configuration, handed to every step.\n\n"
                   "Returns:\n"
                   "    dict[str, Any] | None: The merged updates, or None when no step changed anything."});
    m.attr("BasePipelineStep") = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    m.attr("RunnableConfig") = zr::import_attr("langchain_core.runnables", "RunnableConfig");
}

}  // namespace zp
