// What the steps that gather inputs share of the input mixin.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// The mapped inputs of `step` straight from its mappings, as
// `_validate_mapped_inputs` then `_prepare_mapped_inputs` would give them,
// without their temporary lists and dicts: true with `inputs` set when those
// methods (and the `_get_state_inputs`/`_get_runtime_inputs` they use) are
// the mixin's own for `step`, every mapping is a plain dict with string keys
// and every mapped key is there. False, with nothing changed, when the caller
// must take the full path (which also reports what is missing).
bool gather_mapped_inputs(py::handle step, py::handle state, py::handle config, py::object& inputs);

// The same in two parts, for a caller that also reads the mappings: first the
// step's three mappings (false when the full path must run), then the inputs
// from them.
struct InputMaps {
    py::object state_map, config_map, fixed;
};
bool own_input_maps(py::handle step, InputMaps& maps);
bool gather_mapped_inputs(const InputMaps& maps, py::handle state, py::handle config, py::object& inputs);

// True when the mixin's input contract methods are its own for `step`.
bool mapped_inputs_are_ours(py::handle step);

}  // namespace zp
