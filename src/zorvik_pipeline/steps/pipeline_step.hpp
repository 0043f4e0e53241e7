// What the step modules share of the step base.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// Names every step module uses.
#define STEP_NAMES(X)                                                                                      \
    X(name) X(_logger) X(error_handler) X(retry_policy) X(timeout) X(warning) X(get_logger) X(add_node)    \
    X(add_edge) X(execute) X(_execute_with_error_handling) X(_handle_execution_error) X(_get_error_context) \
    X(handle) X(cancelling)

struct StepNames {
    STEP_NAMES(ZR_FIELD)
    PyObject* kw_retry_policy = nullptr;
    PyObject* kw_error_context = nullptr;
    // Called by every module that uses the table, before it is used: fills it
    // once, without running Python code, and marks it ready only when full.
    void init();

  private:
    bool ready_ = false;
};

extern StepNames names;

// How the RecursionError of a nesting too deep to wire or to draw ends.
inline constexpr const char* kWiringDepth = " while wiring a pipeline graph";
inline constexpr const char* kDrawingDepth = " while drawing a Mermaid diagram";

// A step kind's own `execute` in two halves around its one await, so that the
// guarded execution runs it in its own coroutine, without the coroutine
// object and the level of awaiting that calling `execute` adds, while
// `execute` on the step is still that kind's function.
struct InlineExecute {
    // Everything before the await: what to await, or null when the step has
    // finished with None.
    py::object (*start)(py::handle self, py::handle state, py::handle config);
    // The step's result from the awaited value; null: the value itself.
    py::object (*finish)(py::handle self, py::handle value) = nullptr;
    // Raises the step's own error for an Exception the awaitable raised;
    // null: it propagates unchanged.
    void (*failed)(py::handle self, py::handle failure) = nullptr;
    // For a body that awaits more than once, or keeps values from one half
    // for the next: `start_with` replaces `start` and may leave a per-run
    // value in `context`, which the guarded execution holds across the
    // awaits. After each await `resume` gets the awaited value, or the
    // Exception the awaitable raised (`value` null), and returns the next
    // awaitable, or null once `context` holds the step's result (null: None).
    py::object (*start_with)(py::handle self, py::handle state, py::handle config, py::object& context) = nullptr;
    py::object (*resume)(py::handle self, py::object& context, py::handle value, py::handle failure) = nullptr;
};

// Runs `body` for steps whose `execute` resolves to `execute_fn` (the kind's
// own function). `body` lives for the interpreter's lifetime.
void inline_execute(py::handle execute_fn, const InlineExecute* body);

// graph.add_node(step.name, step._execute_with_error_handling, retry_policy=policy)
void add_step_node(py::handle self, py::handle graph, py::handle policy);

// ErrorContext(exception=..., step_name=..., step_type=..., state=..., operation=..., additional_context=...)
py::object make_error_context(py::handle exception, py::handle step_name, py::handle step_type, py::handle state,
                              py::handle operation, py::handle additional_context);

// The failure record of `step` during `operation`, its additional context
// being `details` (a text ending in ". ", or nothing) followed by
// "Error type: <type of exception>. Original error: <exception>".
py::object step_error_context(py::handle step, py::handle exception, py::handle state, const char* operation,
                              py::handle details = py::handle());

}  // namespace zp
