/*
 * Sorts exceptions into what error handling must let pass and what it may handle, by class
 * membership against LangGraph's GraphBubbleUp and GraphInterrupt, asyncio's CancelledError and
 * ConcurrentPausesError. Each class is imported lazily on first use and cached for the process.
 * passes_through is the base test; passes_evaluation widens it with RecursionError, and
 * passes_handling narrows it by removing cancellation. The remaining functions test single classes
 * or raise ConcurrentPausesError.
 */
#include "control_flow.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace zp {

namespace {

// The classes are imported on first use: the import may switch threads, so
// each is made once, with the GIL released while another thread makes it.
PyObject* bubble_up_class() {
    // The stored object is never released, so the borrowed pointer returned below stays valid for
    // the process's lifetime.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return zr::import_attr("langgraph.errors", "GraphBubbleUp"); })
        .get_stored()
        .ptr();
}

PyObject* cancelled_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return zr::import_attr("asyncio", "CancelledError"); })
        .get_stored()
        .ptr();
}

PyObject* interrupt_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return zr::import_attr("langgraph.errors", "GraphInterrupt"); })
        .get_stored()
        .ptr();
}

PyObject* concurrent_pauses_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return zr::import_attr("zorvik_pipeline.utils.error_handling", "ConcurrentPausesError"); })
        .get_stored()
        .ptr();
}

bool is_a(py::handle exc, PyObject* cls) { return PyErr_GivenExceptionMatches(exc.ptr(), cls) != 0; }

}  // namespace

bool is_control_flow(py::handle exc) { return is_a(exc, bubble_up_class()); }

bool passes_through(py::handle exc) {
    // Anything not derived from Exception passes, such as a CancelledError or a GeneratorExit; a
    // ValueError passes only if it is also one of the two classes tested after.
    return !is_a(exc, PyExc_Exception) || is_control_flow(exc) || is_concurrent_pauses(exc);
}

bool passes_evaluation(py::handle exc) { return passes_through(exc) || is_a(exc, PyExc_RecursionError); }

// Cancellation otherwise passes through, since it is not an Exception; here it is kept back so the
// handler still sees it.
bool passes_handling(py::handle exc) { return passes_through(exc) && !is_a(exc, cancelled_class()); }

void pass_handling(py::handle exc) {
    if (passes_handling(exc)) zr::reraise(exc);
}

bool is_interrupt(py::handle exc) { return is_a(exc, interrupt_class()); }

bool is_concurrent_pauses(py::handle exc) { return is_a(exc, concurrent_pauses_class()); }

void raise_concurrent_pauses(py::handle text) {
    // The error is set first, so the thrown error_already_set carries the new
    // ConcurrentPausesError with `text` as its argument.
    PyErr_SetObject(concurrent_pauses_class(), text.ptr());
    throw py::error_already_set();
}

}  // namespace zp
