// zorvik_pipeline.steps.no_op_step: a step that does nothing.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "pipeline_step.hpp"

namespace zp {

namespace {

// Runs nothing and awaits nothing: the coroutine finishes on its first step with None, whatever
// state and config it is given.
zr::Task execute(StepRunParams) { co_return py::none(); }

}  // namespace

void exec_no_op_step(py::module_ m) {
    zr::import_all(m, {
                          {"typing", "Any"},
                          {"langchain_core.runnables", "RunnableConfig"},
                          {"zorvik_pipeline.steps.pipeline_step", "BasePipelineStep"},
                      });
    zr::ClassBuilder cb(m, "NoOpStep");
    cb.doc("A pipeline step that does nothing: the state passes unchanged.");
    cb.method("execute", execute, {"Do nothing.\n\nReturns:\n    None"});
    // The class is derived first, so the execute read on the next line is the one the built class
    // holds.
    py::object cls = cb.derive({"BasePipelineStep"});
    // Filled before the next line reads names.execute from it.
    names.init();
    inline_execute(zr::getattr(cls, names.execute), execute);
}

}  // namespace zp
