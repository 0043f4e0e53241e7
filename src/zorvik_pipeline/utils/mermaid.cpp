// zorvik_pipeline.utils.mermaid: the pieces every Mermaid diagram is built from.
#include "mermaid.hpp"
#include "../../runtime/function.hpp"
#include "../module_table.hpp"

namespace zp {

namespace {

#define MERMAID_NAMES(X) X(get_mermaid_diagram) X(startswith) X(split) X(newline, "\n")
struct {
    ZR_NAMES(MERMAID_NAMES)
} n;

zr::Global g_header;  // MERMAID_HEADER, read at each call

py::object extract_step_diagrams(zr::Args& a) {
    py::list result;
    for (auto step : a[0]) {
        py::object diagram = zr::call_method(step, n.get_mermaid_diagram);
        if (!zr::truthy(diagram)) continue;
        if (zr::truthy(zr::call_method(diagram, n.startswith, g_header.get()))) {
            py::object split = zr::call_method(diagram, n.split, n.newline);
            py::object pieces = zr::steal(PySequence_Fast(split.ptr(), "split() must give a sequence"));
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(pieces.ptr());
            for (Py_ssize_t i = 1; i < count; ++i) result.append(py::handle(PySequence_Fast_GET_ITEM(pieces.ptr(), i)));
        } else {
            result.append(diagram);
        }
    }
    return result;
}

py::object combine_mermaid_diagrams(zr::Args& a) {
    if (!zr::truthy(a[1])) return a[0];
    return zr::steal(PyUnicode_FromFormat("%S\n%S", a[0].ptr(), a[1].ptr()));
}

}  // namespace

py::object joined_step_diagrams(py::handle extract, py::handle steps) {
    py::object lines = zr::steal(PyObject_CallOneArg(extract.ptr(), steps.ptr()));
    if (!zr::truthy(lines)) return py::str("");
    return zr::steal(PyUnicode_Join(n.newline, lines.ptr()));
}

py::object combined_diagram(py::handle combine, py::handle self, PyObject* base_method, PyObject* parts_method) {
    py::object base = zr::call_method(self, base_method);
    py::object parts = zr::call_method(self, parts_method);
    return zr::steal(PyObject_CallFunctionObjArgs(combine.ptr(), base.ptr(), parts.ptr(), nullptr));
}

void exec_mermaid(py::module_ m) {
    n.init();
    // The names are defined before the step base is loaded: loading it loads
    // the steps package, whose modules may take these names from this module
    // while it is still being loaded.
    m.attr("MERMAID_HEADER") = py::str("graph TD;");
    g_header = zr::Global(m, "MERMAID_HEADER");
    zr::def(m, "extract_step_diagrams", "(steps)", extract_step_diagrams,
            {"Collect the Mermaid lines of the steps' own diagrams.\n\n"
             "Complete flowcharts lose their header line and contribute their other lines; fragments\n"
             "are taken whole; empty diagrams contribute nothing.\n\n"
             "Returns:\n    list[str]: The collected diagram lines, in step order."});
    zr::def(m, "combine_mermaid_diagrams", "(base_diagram, step_diagrams)", combine_mermaid_diagrams,
            {"Append the step diagrams to the base diagram, on a new line.\n\n"
             "Returns:\n    str: The base diagram alone when there are no step diagrams."});
    m.attr("BasePipelineStep") = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
}

}  // namespace zp
