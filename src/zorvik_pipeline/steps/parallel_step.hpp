// What other step modules use of the parallel step's wiring.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// The nodes through which a branch that starts with `step` is entered: the
// step's own name, or, for an expanded parallel step (which has no node of its
// own), its branches' entry points, resolved at any depth (its join node when
// it has no branch to enter).
py::object step_entry_nodes(py::handle step);

}  // namespace zp
