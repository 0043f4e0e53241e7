// What the step modules share of the step base.
#pragma once

#include "../../runtime/function.hpp"
#include "../method_params.hpp"

namespace zp {

// Names every step module uses.
#define STEP_NAMES(X)                                                                                   \
    X(name) X(_logger) X(error_handler) X(retry_policy) X(timeout) X(warning) X(get_logger) X(add_node) \
    X(add_edge) X(execute) X(execute_direct) X(_execute_with_error_handling) X(_handle_execution_error) \
    X(_get_error_context) X(handle) X(cancelling)

struct StepNames {
    STEP_NAMES(ZR_FIELD)
    PyObject* kw_retry_policy = nullptr;
    PyObject* kw_retry_policy_defer = nullptr;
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

// The `execute` body of most step kinds: `Start(self, state, config)` does
// everything before the step's one await and gives what to await; `Finish(self,
// result)` turns the awaited result into the step's update. Both are plain
// functions, so their locals live on the C stack, not in the frame every
// suspended step keeps.
template <py::object (*Start)(py::handle, py::handle, py::handle), py::object (*Finish)(py::handle, py::handle)>
zr::Task start_await_finish(StepRunParams a) {
    py::object aw = Start(a.self, a.state, a.config);
    py::object result = co_await std::move(aw);
    co_return Finish(a.self, result);
}

// Runs `body`, inline in the guarded execution's coroutine, for steps whose
// `execute` resolves to `execute_fn`: the kind's own coroutine function, whose
// body `body` is. A step whose `execute` is overridden (or shadowed on the
// instance) has it looked up and awaited instead.
void inline_execute(py::handle execute_fn, const zr::Body& body);

// Hands `failure` of `self` to its error handler as the guarded execution
// does: the handler's result, or what it raises. A cancellation (what the
// handling rule lets reach a handler) is noted where it stopped, and still
// ends the run while the task is being cancelled.
py::object handle_step_failure(py::handle self, py::handle state, py::handle config, py::handle failure);

// What awaiting `step.execute_direct(state, config)` awaits: the guarded
// execution itself while the step keeps the base's own execute_direct, which
// only awaits it (one coroutine fewer), else the method's coroutine.
py::object start_execute_direct(py::handle step, py::handle state, py::handle config);

// What runs `step`'s node in `graph`: its guarded execution,
// step._execute_with_error_handling. A step that merges the writes of what it
// runs (`merges_writes`), in a graph with keys that have a reducer, gets a
// coroutine function (state, config) that makes those keys' channels current
// for the node's run, then awaits the same guarded execution.
py::object node_action(py::handle step, py::handle graph, bool merges_writes);

// graph.add_node(step.name, node_action(step, graph, merges_writes), retry_policy=policy)
void add_step_node(py::handle self, py::handle graph, py::handle policy, bool merges_writes = false);

// ErrorContext(exception=..., step_name=..., step_type=..., state=..., operation=..., additional_context=...)
py::object make_error_context(py::handle exception, py::handle step_name, py::handle step_type, py::handle state,
                              py::handle operation, py::handle additional_context);

// The failure record of `step` during `operation`, its additional context
// being `details` (a text ending in ". ", or nothing) followed by
// "Error type: <type of exception>. Original error: <exception>".
py::object step_error_context(py::handle step, py::handle exception, py::handle state, const char* operation,
                              py::handle details = py::handle());

}  // namespace zp
