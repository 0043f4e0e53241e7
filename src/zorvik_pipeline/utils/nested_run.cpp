/*
 * Holds a single context loan under which one pipeline's run receives a parent's entries: lent,
 * then taken once by that pipeline, then ended by token.
 */
#include "nested_run.hpp"

#include "../../runtime/context_loan.hpp"

namespace zp {

namespace {

PYBIND11_CONSTINIT zr::ContextLoan g_parent_entries("zorvik_pipeline_parent_run");

}  // namespace

py::object lend_parent_entries(py::handle pipeline, py::handle entries) {
    return g_parent_entries.lend(pipeline, entries);
}

void end_loan(py::handle token) noexcept { g_parent_entries.end(token); }

py::object take_parent_entries(py::handle pipeline) { return g_parent_entries.take(pipeline); }

}  // namespace zp
