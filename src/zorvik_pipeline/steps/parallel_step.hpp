// What the branch-node resolution uses of the parallel step.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// True when `step` is a parallel step laid out expanded: it has no node of its
// own. False for everything until the parallel step's module is loaded (no
// step can be one before that).
bool is_expanded_parallel(py::handle step);

// The nodes through which an expanded parallel step is entered: its branches'
// entry points, resolved at any depth, or its join node when it has no branch
// to enter.
py::list expanded_parallel_entry_nodes(py::handle step);

// The node from which whatever follows an expanded parallel step is linked:
// its join node, the step's name followed by "_merger".
py::object expanded_parallel_join(py::handle step);

}  // namespace zp
