// LangGraph's control flow: the exceptions a node raises to pause the run
// (`interrupt()`), to send a command to a parent graph, or anything else
// deriving from langgraph.errors.GraphBubbleUp. They are signals, not
// failures: LangGraph's own retries and error paths let them through, and a
// node that catches one breaks `interrupt()`. The library lets them through
// the same way, unchanged and unlogged, wherever it would handle a failure.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// True when `exc` (an exception instance) is LangGraph's control flow. Only
// failure paths ask, so the class is looked up on first use.
bool is_control_flow(py::handle exc);
inline bool is_control_flow(const py::error_already_set& e) { return is_control_flow(e.value()); }

// True when `exc` is a pause: the GraphInterrupt `interrupt()` raises.
bool is_interrupt(py::handle exc);

// Raises `exc` again, the very object, when it is LangGraph's control flow.
void pass_control_flow(py::handle exc);

}  // namespace zp
