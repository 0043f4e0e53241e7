// zorvik_pipeline.steps: the steps package and its exports.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"

namespace zp {

void exec_steps_package(py::module_ m) {
    static const char* const kExports[][2] = {
        {"zorvik_pipeline.steps.component_step", "ComponentStep"},
        {"zorvik_pipeline.steps.conditional_step", "ConditionalStep"},
        {"zorvik_pipeline.steps.guard_step", "GuardStep"},
        {"zorvik_pipeline.steps.log_step", "LogStep"},
        {"zorvik_pipeline.steps.map_reduce_step", "MapReduceStep"},
        {"zorvik_pipeline.steps.no_op_step", "NoOpStep"},
        {"zorvik_pipeline.steps.parallel_step", "ParallelStep"},
        {"zorvik_pipeline.steps.state_operator_step", "StateOperatorStep"},
        {"zorvik_pipeline.steps.terminator_step", "TerminatorStep"},
    };
    py::list all;
    for (auto& e : kExports) {
        m.attr(e[1]) = zr::import_attr(e[0], e[1]);
        all.append(py::str(e[1]));
    }
    m.attr("__all__") = all;
}

}  // namespace zp
