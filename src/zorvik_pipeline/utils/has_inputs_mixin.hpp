// What the steps that gather inputs share of the input mixin.
#pragma once

#include "../../runtime/coro.hpp"

namespace zp {

// `step._validate_mapped_inputs(state, config)`, `step._prepare_mapped_inputs(
// state, config)` and `step._prepare_safe_inputs(state, config)`: while the
// step resolves the method (and the input methods it uses) to the mixin's
// own, its body runs directly, without a lookup or a bound method; otherwise
// the method is looked up and called.
void validate_mapped_inputs(py::handle step, py::handle state, py::handle config);
py::object prepare_mapped_inputs(py::handle step, py::handle state, py::handle config);
py::object prepare_safe_inputs(py::handle step, py::handle state, py::handle config);

// Registers `body` as the body of `fn`, a step class's own override of
// `_get_state_inputs`, so that the mixin calls it directly too.
void add_state_inputs_body(py::handle fn, py::object (*body)(zr::Args&));

// The two in the order every step runs them: validated, then prepared.
py::object mapped_inputs(py::handle step, py::handle state, py::handle config);

}  // namespace zp
