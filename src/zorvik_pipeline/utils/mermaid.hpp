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

// Names (step names, graph node ids, branch keys) in Mermaid text; each takes
// str() of the name. A name made of ASCII letters, digits and "_" is written
// as it is. Any other name, and the few a diagram would read otherwise
// (Mermaid's keywords such as "end", "subgraph", "class" or "click", or a name
// that looks like one of our escaped ids), becomes an id of those characters
// alone, one per name, with the name itself as a quoted label whose text is
// entity-escaped: no name adds a line, an edge, a directive, a statement, the
// end of a block or markup to a diagram.

// The node id of the name.
py::object mermaid_id(py::handle name);
// The node as drawn where it is declared: the id alone for a plain name,
// id["label"] otherwise.
py::object mermaid_node(py::handle name);
// id["label"], for every name.
py::object mermaid_labelled_node(py::handle name);
// The text between "--" and "-->" of an edge: the name, or the quoted label.
py::object mermaid_edge_label(py::handle name);

}  // namespace zp
