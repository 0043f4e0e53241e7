// zorvik_pipeline.steps.no_op_step: a step that does nothing.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"

namespace zp {

namespace {

zr::Task execute(zr::Args) { co_return py::none(); }

}  // namespace

void exec_no_op_step(py::module_ m) {
    m.attr("Any") = zr::import_attr("typing", "Any");
    m.attr("RunnableConfig") = zr::import_attr("langchain_core.runnables", "RunnableConfig");
    py::object base = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
    m.attr("BasePipelineStep") = base;
    zr::ClassBuilder cb(m, "NoOpStep");
    cb.doc("A pipeline step that does nothing: the state passes unchanged.");
    cb.async_method("execute", "(self, state, config)", execute, {"Do nothing.\n\nReturns:\n    None"});
    m.attr("NoOpStep") = cb.build(py::type::of(base), py::make_tuple(base));
}

}  // namespace zp
