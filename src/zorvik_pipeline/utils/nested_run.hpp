// A subgraph step's child pipeline runs inside the parent node's LangGraph
// run, as a graph invoked in a plain node does: in the node's checkpoint
// namespace, with the parent's checkpointer, so that an interrupt in the child
// pauses the parent and the resume finds the child where it paused. That takes
// LangGraph's own entries of the node's configuration (`__pregel_*` and the
// `checkpoint_*` coordinates), which the step keeps out of what it hands the
// child's `invoke` (they cannot go into a cache key, and would be copied into
// the child's state). The step lends them to the child's graph run through a
// context variable instead.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// Lends `entries` (a dict) to the next run of `pipeline` in this context.
// Returns the token that ends the loan.
py::object lend_parent_entries(py::handle pipeline, py::handle entries);

// Ends the loan `token` made (nothing for a null token). Never raises.
void end_loan(py::handle token) noexcept;

// The entries lent to a run of `pipeline`, taken from the context so that no
// later run in it finds them (the child graph's own nodes included); null
// when none are lent to it.
py::object take_parent_entries(py::handle pipeline);

}  // namespace zp
