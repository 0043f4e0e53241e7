// What passes through a step boundary: LangGraph's control flow (the
// exceptions a node raises to pause the run with `interrupt()`, to send a
// command to a parent graph, or anything else deriving from
// langgraph.errors.GraphBubbleUp), every BaseException that is no Exception
// (cancellation, exits), and the refusal of concurrent pauses. They are
// signals, not failures: LangGraph's own retries and error paths let them
// through, and a node that catches one breaks `interrupt()`. The refusal
// passes too, so that no handler turns the questions it stands for into a
// result. Wherever the library would handle a failure it asks
// the one rule below first and raises what passes, unchanged and unlogged, as
// LangGraph's `except GraphBubbleUp: raise` does once per boundary. Only
// failure paths ask.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// True when `exc` (an exception instance) is LangGraph's control flow.
bool is_control_flow(py::handle exc);
inline bool is_control_flow(const py::error_already_set& e) { return is_control_flow(e.value()); }

// The rule: true when `exc` passes through a step boundary.
bool passes_through(py::handle exc);
inline bool passes_through(const py::error_already_set& e) { return passes_through(e.value()); }

// The rule where a condition is evaluated: the interpreter's recursion limit
// passes too (met by a nesting too deep to run, where a default route taken
// regardless would give a wrong result without a word).
bool passes_evaluation(py::handle exc);
inline bool passes_evaluation(const py::error_already_set& e) { return passes_evaluation(e.value()); }

// The rule where a step's failure is handled (the guarded execution, the
// error handlers, Pipeline.invoke): the cancellation of a run does not pass,
// so that the error says where it stopped; the guarded execution still raises
// it again while the task is being cancelled.
bool passes_handling(py::handle exc);
inline bool passes_handling(const py::error_already_set& e) { return passes_handling(e.value()); }

// Raises `exc` again, the very object, when it passes the handling rule.
void pass_handling(py::handle exc);

// True when `exc` is a pause: the GraphInterrupt `interrupt()` raises.
bool is_interrupt(py::handle exc);

// True when `exc` is the refusal of concurrent pauses
// (zorvik_pipeline.utils.error_handling.ConcurrentPausesError).
bool is_concurrent_pauses(py::handle exc);

// Raises the refusal of concurrent pauses with the message `text`.
[[noreturn]] void raise_concurrent_pauses(py::handle text);

}  // namespace zp
