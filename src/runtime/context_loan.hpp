// A value lent to one owner for as long as the lender's context runs: what a
// node or step hands to the code it runs, past calls that cannot carry it (a
// graph run started inside it). The loan is a context variable holding None
// or (owner, value), so tasks started meanwhile inherit it, and it is found
// only by the owner it names: another run in the same context (a graph run
// from inside the node, with a configuration of its own) never takes it for
// its own.
#pragma once

#include <pybind11/gil_safe_call_once.h>

#include "common.hpp"

namespace zr {

class ContextLoan {
  public:
    // `name` names the context variable (for repr and debugging).
    explicit constexpr ContextLoan(const char* name) : name_(name) {}

    // Lends `value` to `owner`; returns the token that ends the loan.
    py::object lend(py::handle owner, py::handle value);

    // Puts back what the loan `token` made replaced (nothing for a null
    // token). Never raises, and leaves a raised exception as it is: a run
    // finished in another context leaves that context as it is.
    void end(py::handle token) noexcept;

    // The value lent to `owner`, or null.
    py::object find(py::handle owner);

    // As find, and no later lookup in this context finds it again.
    py::object take(py::handle owner);

  private:
    const char* name_;
    // Made on first use, with the GIL released while another thread makes it.
    py::gil_safe_call_once_and_store<py::object> var_;

    PyObject* var();
};

}  // namespace zr
