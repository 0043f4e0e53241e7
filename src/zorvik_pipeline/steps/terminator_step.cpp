// zorvik_pipeline.steps.terminator_step: ends a pipeline or a branch.
#include "../../runtime/function.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "branch_nodes.hpp"
#include "pipeline_step.hpp"

namespace zp {

namespace {

// The step's own policy wins here (the reverse of the base's order), so a
// terminator keeps its policy inside a branch that passes another one down.
// Its node ends the path: at the graph's end, or, inside an expanded
// parallel step's branch, at that branch's done point.
py::object add_to_graph(AddToGraphParams a) {
    py::handle self = a.self;
    py::object own = zr::getattr(self, names.retry_policy);
    py::object policy = zr::truthy(own) ? own : a.retry_policy;
    add_step_node(self, a.graph, policy);
    py::object name = node_name(a.graph, self);
    for (auto endpoint : a.previous_endpoints) zr::call_method(a.graph, names.add_edge, endpoint, name);
    end_path_at(a.graph, name);
    return py::list();
}

zr::Task execute(StepRunParams) { co_return py::none(); }

// ---- layout: one node, which ends the path ----

zr::OwnMethod own_wiring;

bool keeps_own_wiring(py::handle step) { return own_wiring.ours(step); }

}  // namespace

const StepLayout terminator_step_layout = {
    "zorvik_pipeline.steps.terminator_step", "TerminatorStep", own_node, keeps_own_wiring, nullptr,
};

void exec_terminator_step(py::module_ m) {
    names.init();
    zr::import_all(m, {
                          {"langchain_core.runnables", "RunnableConfig"},
                          {"langgraph.graph", "END"},
                          {"langgraph.graph", "StateGraph"},
                          {"langgraph.types", "RetryPolicy"},
                          {"pydantic", "BaseModel"},
                          {"zorvik_pipeline.steps.pipeline_step", "BasePipelineStep"},
                      });

    zr::ClassBuilder cb(m, "TerminatorStep");
    cb.doc(
        "A step that ends a pipeline or a branch.\n\n"
        "It does no work; its node leads to the graph's end, and it offers no exit points, so\n"
        "nothing placed after it is linked to it.");
    cb.methods({
        {"add_to_graph", add_to_graph,
         "Add the step's node, linked from the previous endpoints and on to END (inside an expanded\n"
         "parallel step's branch, on to where that branch ends).\n\n"
         "Returns:\n    list[str]: An empty list: the step has no exit points."},
        {"execute", execute, "Do nothing.\n\nReturns:\n    None"},
    });
    py::object cls = cb.derive({"BasePipelineStep"});
    own_wiring.init(cls, {"add_to_graph"});
    // A guard's failure branch ends in one: run inline, without a coroutine of its own.
    inline_execute(zr::getattr(cls, names.execute), execute);
}

}  // namespace zp
