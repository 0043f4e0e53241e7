// zorvik_pipeline.steps.composite_step: the base of steps that own child
// steps and enter the graph through a node of their own.
#include <algorithm>
#include <vector>

#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "../utils/mermaid.hpp"
#include "branch_nodes.hpp"
#include "pipeline_step.hpp"

namespace zp {

namespace {

// Module-level objects resolved once in exec_composite_step: the built class itself, which init
// hands to super(), and the two Mermaid helpers imported from zorvik_pipeline.utils.mermaid.
struct {
    zr::Global composite_cls;
    zr::Global extract_step_diagrams;
    zr::Global combine_mermaid_diagrams;
} g;

#define COMPOSITE_STEP_NAMES(X) X(_add_entry_node_to_graph) X(_add_children_to_graph) X(_get_child_steps) \
    X(_get_base_diagram) X(_get_child_diagrams) X(_identify_failed_child_step) X(dunder_init, "__init__")
// Interned method names, plus two objects kept for the life of the module: the keyword-name tuple
// of the parent __init__ call and the "unknown" text of the error context.
struct {
    ZR_NAMES(COMPOSITE_STEP_NAMES)
    PyObject* kw_base_init;
    PyObject* unknown;
} n;

#define COMPOSITE_INIT_PARAMS(P, D, V) P(self) P(name) D(retry_config, "None") D(error_handler, "None")
ZR_PARAMS(CompositeInitParams, COMPOSITE_INIT_PARAMS);

// Calls the next __init__ after BaseCompositeStep in the instance's MRO, as super().__init__(name,
// retry_config=..., error_handler=...) would.
py::object init(CompositeInitParams a) {
    py::object parent_init = zr::getattr(zr::super_of(g.composite_cls.get(), a.self), n.dunder_init);
    // One positional argument, then two keywords: the order here must match kw_base_init,
    // ("retry_config", "error_handler").
    PyObject* argv[] = {a.name.ptr(), a.retry_config.ptr(), a.error_handler.ptr()};
    zr::steal(PyObject_Vectorcall(parent_init.ptr(), argv, 1, n.kw_base_init));
    return py::none();
}

py::object add_to_graph(AddToGraphParams a) {
    zr::RecursionGuard depth(kWiringDepth);
    py::handle self = a.self;
    // A truthy policy passed down by the enclosing step wins; None, or any falsy value, falls back
    // to the step's own retry_policy attribute.
    py::object policy = zr::truthy(a.retry_policy) ? a.retry_policy : zr::getattr(self, names.retry_policy);
    // Its node learns how its branches were laid out once they are.
    RouteScope routes(a.graph, self);
    // The entry node goes in first, so node_name below can find the name it was added under.
    zr::call_method(self, n._add_entry_node_to_graph, a.graph, a.previous_endpoints, policy);
    // The children are linked from a one-element list holding the entry node's name, and whatever
    // _add_children_to_graph returns becomes this step's exit points.
    py::list own;
    own.append(node_name(a.graph, self));
    return zr::call_method(self, n._add_children_to_graph, a.graph, own, policy);
}

py::object add_entry_node_to_graph(AddToGraphParams a) {
    py::handle self = a.self;
    add_step_node(self, a.graph, a.retry_policy);
    py::object name = node_name(a.graph, self);
    // With no previous endpoints the entry node gets no incoming edge here.
    for (auto endpoint : a.previous_endpoints) zr::call_method(a.graph, names.add_edge, endpoint, name);
    return py::none();
}

// The composite steps whose diagram is being drawn on this thread. A branch
// that loops back to a step being drawn (a retry loop, say) finds it here:
// its structure is already drawn further up, so it adds nothing, and the
// drawing ends instead of recursing without end.
thread_local std::vector<PyObject*> drawing;

py::object get_mermaid_diagram(zr::SelfParams a) {
    PyObject* self = a.self.ptr();
    // A step already on this thread's drawing stack contributes an empty text instead of being
    // drawn again.
    if (std::find(drawing.begin(), drawing.end(), self) != drawing.end()) return py::str("");
    // The depth guard is built before the push, so if it throws, nothing is left on the stack to
    // pop.
    zr::RecursionGuard depth(kDrawingDepth);
    drawing.push_back(self);
    // The destructor pops the entry even when combined_diagram raises, which keeps the stack
    // balanced for the next drawing on this thread.
    struct Leave {
        ~Leave() { drawing.pop_back(); }
    } leave;
    return combined_diagram(g.combine_mermaid_diagrams.get(), a.self, n._get_base_diagram, n._get_child_diagrams);
}

py::object get_child_diagrams(zr::SelfParams a) {
    // Children come from the abstract _get_child_steps, so the subclass decides both which
    // children are drawn and their order.
    py::object children = zr::call_method(a.self, n._get_child_steps);
    return joined_step_diagrams(g.extract_step_diagrams.get(), children);
}

py::object get_error_context(ErrorContextParams a) {
    py::handle self = a.self;
    py::handle exception = a.exception;
    // The children are fetched once, so the name list and the failure search below work from the
    // same list.
    py::object children = zr::call_method(self, n._get_child_steps);
    py::list child_names;
    for (auto child : children) child_names.append(zr::getattr(child, names.name));
    py::object failed = zr::call_method(self, n._identify_failed_child_step, exception, children);
    // A falsy answer, None or an empty name, is reported as "unknown".
    py::object failed_text = zr::truthy(failed) ? failed : zr::borrow(n.unknown);
    // For children named a and b, with b failed, this gives "Child steps: ['a', 'b']. Total child
    // steps: 2. Failed step: b. ": the list is printed with repr and the failed name with str.
    py::object details =
        zr::steal(PyUnicode_FromFormat("Child steps: %R. Total child steps: %zd. Failed step: %S. ", child_names.ptr(),
                                       PyList_GET_SIZE(child_names.ptr()), failed_text.ptr()));
    return step_error_context(self, exception, a.state, "execution", details);
}

#define IDENTIFY_FAILED_CHILD_PARAMS(P, D, V) P(self) P(exception) P(child_steps)
ZR_PARAMS(IdentifyFailedChildParams, IDENTIFY_FAILED_CHILD_PARAMS);

// The first child, in list order, whose name occurs in the error's text.
py::object identify_failed_child_step(IdentifyFailedChildParams a) {
    // The match is by substring of str(exception), so list order decides ties: with children
    // "load" and "load_more" and the message "load_more failed", "load" is returned.
    py::str text(a.exception);
    for (auto child : a.child_steps) {
        py::object name = zr::getattr(child, names.name);
        int found = PySequence_Contains(text.ptr(), name.ptr());
        // Containment fails, for instance, when a child's name is not a str, and that error
        // propagates to the caller.
        if (found < 0) throw py::error_already_set();
        if (found) return name;
    }
    return py::none();
}

}  // namespace

void exec_composite_step(py::module_ m) {
    // The shared names are initialised before this file's own names and before any method below
    // can run.
    names.init();
    n.init();
    // Both tuples are kept for the life of the module because init and get_error_context reuse
    // them on every call.
    n.kw_base_init = zr::keep(py::make_tuple("retry_config", "error_handler"));
    n.unknown = zr::keep(py::str("unknown"));

    // Each entry binds a name into the module; only the two Mermaid helpers are also stored in g.
    zr::import_all(m, {
                          {"abc", "ABC"},
                          {"abc", "abstractmethod"},
                          {"typing", "Any"},
                          {"zorvik_core.utils.retry", "RetryConfig"},
                          {"langgraph.graph", "StateGraph"},
                          {"langgraph.types", "RetryPolicy"},
                          {"zorvik_pipeline.steps.pipeline_step", "BasePipelineStep"},
                          {"zorvik_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"},
                          {"zorvik_pipeline.utils.error_handling", "ErrorContext"},
                          {"zorvik_pipeline.utils.mermaid", "extract_step_diagrams", &g.extract_step_diagrams},
                          {"zorvik_pipeline.utils.mermaid", "combine_mermaid_diagrams", &g.combine_mermaid_diagrams},
                      });

    zr::ClassBuilder cb(m, "BaseCompositeStep");
    cb.doc(
        "The abstract base of a step that owns child steps.\n\n"
        "The step enters the graph as a node of its own, the entry node, and its children follow it.\n"
        "Subclasses say which children there are, how they are wired and how the step's own\n"
        "structure is drawn; this class puts the graph wiring, the Mermaid diagram and the failure\n"
        "description together from those answers.");
    // The last three entries take zr::not_implemented as their body: each subclass supplies its
    // children, its own diagram and its child wiring.
    cb.methods({
        {"__init__", init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name, also the name of its entry node.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node. Defaults to None.\n"
         "    error_handler (BaseStepErrorHandler | None): Error handling strategy. Defaults to None."},
        {"add_to_graph", add_to_graph,
         "Add the entry node, linked from the previous endpoints, then the children.\n\n"
         "A retry policy passed down wins over the step's own; it applies to the entry node and is\n"
         "passed on to the children.\n\n"
         "Returns:\n    list[str]: The exit points from which the next step is linked."},
        {"get_mermaid_diagram", get_mermaid_diagram,
         "Mermaid diagram of the step: its own structure, then its children's diagrams.\n\n"
         "Returns:\n    str: The diagram text."},
        {"_add_entry_node_to_graph", add_entry_node_to_graph, "Add the step's own node and the edges into it."},
        {"_get_child_diagrams", get_child_diagrams,
         "The children's diagram lines, one text; empty when no child draws anything."},
        {"_get_error_context", get_error_context,
         "Describe a failure of the step, naming its children and the child that failed.\n\n"
         "Returns:\n    ErrorContext: The failure record."},
        {"_identify_failed_child_step", identify_failed_child_step,
         "The name of the first child whose name occurs in the error's text, or None."},
        {"_get_child_steps", zr::SelfParams::signature, zr::not_implemented,
         "Every child step, in a stable order.\n\nReturns:\n    list[BasePipelineStep]: The children.", true},
        {"_get_base_diagram", zr::SelfParams::signature, zr::not_implemented,
         "Mermaid text of the step's own structure, without the children's inner diagrams.", true},
        {"_add_children_to_graph", AddChildrenParams::signature, zr::not_implemented,
         "Add the children after the entry node.\n\nReturns:\n    list[str]: The exit points.", true},
    });
    // Deriving from ABC as well as BasePipelineStep makes this class the abstract base of
    // composite steps.
    cb.derive({"BasePipelineStep", "ABC"});
    // The built class is fetched back from the module, because init needs it for its super()
    // lookup.
    g.composite_cls = zr::Global(m, "BaseCompositeStep");
}

}  // namespace zp
