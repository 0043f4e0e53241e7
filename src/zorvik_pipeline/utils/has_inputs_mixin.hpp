// What the steps that gather inputs share of the input mixin.
#pragma once

#include "../../runtime/own_methods.hpp"
#include "../method_params.hpp"

namespace zp {

// `step._validate_mapped_inputs(state, config)`, `step._prepare_mapped_inputs(
// state, config)` and `step._prepare_safe_inputs(state, config)`: while the
// step resolves the method (and the input methods it uses) to the mixin's
// own, its body runs directly, without a lookup or a bound method; otherwise
// the method is looked up and called.
void validate_mapped_inputs(py::handle step, py::handle state, py::handle config);
py::object prepare_mapped_inputs(py::handle step, py::handle state, py::handle config);
py::object prepare_safe_inputs(py::handle step, py::handle state, py::handle config);

// The two in the order every step runs them: validated, then prepared.
py::object mapped_inputs(py::handle step, py::handle state, py::handle config);

// A step class of ours that overrides one of the input methods these bodies
// call (`_get_state_inputs`, `_get_safe_state_inputs`, `_get_runtime_inputs`)
// with `body` has it run directly too, while its instances resolve the
// method to that class's function.
void add_input_override(py::handle cls, const char* name, const zr::Body& body);

}  // namespace zp
