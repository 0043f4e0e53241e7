// Where a branch step is entered and left in the graph. The steps that wire
// branches (conditional and parallel steps) resolve node names only through
// these functions, so a step laid out over several nodes has a single place
// to say which ones.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// The graph nodes through which `step` is entered: where a route into the
// step goes and where the edges from the steps before it lead. A step with a
// node of its own is entered by that node, [step.name]. A step laid out over
// several nodes (with no node of its own) resolves to its own entry points
// here.
py::list step_entry_nodes(py::handle step);

// True when `step` is a parallel step laid out expanded: it has no node of
// its own, only its branches' nodes and its join node.
bool is_expanded_parallel(py::handle step);

// The join node of a parallel step laid out expanded, where its branches
// meet and from which whatever follows it is linked: the step's name followed
// by "_merger".
py::object expanded_parallel_join(py::handle step);

// The graph nodes from which whatever follows `step` is linked, once `step`
// is in the graph: [step.name] for a step with a node of its own, nothing
// for a terminator step, and for a conditional step the exits of the
// branches it wires, resolved at any depth (its own node is never an exit:
// the run leaves it only by its routing command). A step laid out over
// several nodes resolves to its own exit points here.
py::list step_exit_nodes(py::handle step);

// Which step object each node of a graph was added for. A step is recognised
// in a graph by its node name when a second branch meets it again; the record
// tells the very same object (wired once, only linked again) from another step
// that merely has the same name. It is kept per graph, outside the steps: one
// step object may be wired into several graphs.

// Records that `node` was added to `graph` for `step` (its own node, or the
// join of an expanded parallel step).
void note_step_node(py::handle graph, py::handle node, py::handle step);

// Runs `add`, the graph's add_node call for `node`, a node of `step`. When the
// graph refuses the node (LangGraph refuses a name holding ':' or '|' without
// naming the node), the error gets a note naming the node and its step.
void note_node_step(py::error_already_set& error, py::handle node, py::handle step);
template <class Add>
void add_node_of_step(py::handle node, py::handle step, Add&& add) {
    try {
        add();
    } catch (py::error_already_set& error) {
        note_node_step(error, node, step);
        throw;
    }
}

// Refuses to treat `node`, already in `graph`, as `step`'s when it was added
// for another step object: the ValueError LangGraph raises for a node added
// twice. A node with no record (added by other code) is taken as the step's.
void require_own_node(py::handle graph, py::handle node, py::handle step);

}  // namespace zp
