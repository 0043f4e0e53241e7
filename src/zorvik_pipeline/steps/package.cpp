// zorvik_pipeline.steps: the steps package and its exports.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"

namespace zp {

void exec_steps_package(py::module_ m) {
    // The builders' module first: it loads every step module.
    static const char* const kBuilders[] = {
        "bundle", "guard",    "if_else", "log",       "map_reduce", "no_op",     "parallel",
        "step",   "subgraph", "switch",  "terminate", "toggle",     "transform",
    };
    static const char* const kClasses[][2] = {
        {"zorvik_pipeline.steps.component_step", "ComponentStep"},
        {"zorvik_pipeline.steps.conditional_step", "ConditionalStep"},
        {"zorvik_pipeline.steps.guard_step", "GuardStep"},
        {"zorvik_pipeline.steps.log_step", "LogStep"},
        {"zorvik_pipeline.steps.map_reduce_step", "MapReduceStep"},
        {"zorvik_pipeline.steps.no_op_step", "NoOpStep"},
        {"zorvik_pipeline.steps.parallel_step", "ParallelStep"},
        {"zorvik_pipeline.steps.state_operator_step", "StateOperatorStep"},
        {"zorvik_pipeline.steps.subgraph_step", "SubgraphStep"},
        {"zorvik_pipeline.steps.terminator_step", "TerminatorStep"},
    };
    // As `from ._func import name`: a builder not bound yet by another thread
    // still running that module is the interpreter's ImportError.
    for (const char* name : kBuilders) m.attr(name) = zr::import_attr("zorvik_pipeline.steps._func", name);
    py::list all;
    for (auto& e : kClasses) {
        m.attr(e[1]) = zr::import_attr(e[0], e[1]);
        all.append(py::str(e[1]));
    }
    for (const char* name : kBuilders) all.append(py::str(name));
    m.attr("__all__") = all;
}

}  // namespace zp
