// The one test of "is this awaited": what execute_callable awaits on the loop
// rather than running on a worker thread. Everything else that decides between
// the two (the builders' condition wrappers, the map-reduce step's direct map
// calls) asks the same question here, so an object whose __call__ is a
// coroutine function behaves like an `async def` function everywhere.
#pragma once

#include "../../runtime/function.hpp"

namespace zp {

// The awaitable `executor(func, arg)` returns: `func(arg)` itself for a
// coroutine function run by our own execute_callable (no coroutine of ours
// around it), else `executor(func, arg)`. Awaiting the result is awaiting
// `executor(func, arg)`.
py::object start_execution(py::handle executor, py::handle func, py::handle arg);

// inspect.isawaitable(obj), answering the usual results of a call without the
// Python-level call.
bool is_awaitable(py::handle obj);

// True for a coroutine function (inspect.iscoroutinefunction) and for an
// object whose __call__ is one; false for a class.
bool is_coroutine_function(py::handle func);

#define GATHER_PARAMS(P, D, V) P(runs) P(step)
ZR_PARAMS(GatherParams, GATHER_PARAMS);

// How a step names its concurrent runs where it refuses two pauses among
// them: "<kind> '<name>' runs its <runs> in one node<node>, and 2 of them
// paused in the same run: <label>, <label>. ... could reach the wrong <run>.
// <remedy>"
struct ConcurrentRuns {
    const char* kind;                                        // "Parallel step"
    const char* runs;                                        // "branches"
    const char* node;                                        // what follows "in one node": " (squashed)", or ""
    const char* run;                                         // "branch"
    const char* remedy;                                      // how to get one pause per run
    py::object (*label)(py::handle step, Py_ssize_t index);  // the run at `index`, as the error names it
};

// Runs a step's concurrent runs (the branches of a squashed parallel step,
// the items of a map-reduce step) and gives their results in order, owning
// them from start to end as asyncio.TaskGroup does: none goes on once the
// step has ended. `runs` is a list of the runs, not started: each is replaced
// by its task on the running loop. `step` is the step running them, which
// `kind` describes.
//  - The first failure ends the step: the other runs are cancelled and
//    awaited, then that failure propagates, the very object.
//  - When a run raises LangGraph's control flow (an interrupt, say), the
//    others are awaited to their end, their results discarded: the node
//    re-runs them all on resume, and nothing of it may go on after it has
//    paused. A failure among them ends the step as a failure instead (the
//    others cancelled); two or more interrupts among them are refused with a
//    ConcurrentPausesError naming the step and those runs, since LangGraph
//    could hand an answer to the wrong one.
//  - When the step is cancelled, at any point, every run is cancelled and
//    awaited before the cancellation leaves it.
// Run inline (`co_await await_gathered({zr::args_of(t)}, &kind)` with `t`, the
// tuple (runs, step), held in a Local; `kind` static).
zr::Task await_gathered(GatherParams a, const ConcurrentRuns* kind);

}  // namespace zp
