// What the diagram methods of pipelines and composite steps share. Callers
// pass the module-level helper their own module reads at each call (its
// extract_step_diagrams or combine_mermaid_diagrams), so a rebound module
// attribute is still seen.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// The lines `extract(steps)` gives, joined by newlines; the empty text when
// it gives none.
py::object joined_step_diagrams(py::handle extract, py::handle steps);

// combine(self.<base_method>(), self.<parts_method>()): the diagram of the
// object's own structure followed by its steps' diagrams.
py::object combined_diagram(py::handle combine, py::handle self, PyObject* base_method, PyObject* parts_method);

}  // namespace zp
