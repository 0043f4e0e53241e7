// zorvik_pipeline.pipeline: exports Pipeline and RAGState.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"

namespace zp {

// Sets the package's Pipeline and RAGState attributes to the objects zr::import_attr returns from
// their submodules.
void exec_pipeline_package(py::module_ m) {
    m.attr("Pipeline") = zr::import_attr("zorvik_pipeline.pipeline.pipeline", "Pipeline");
    m.attr("RAGState") = zr::import_attr("zorvik_pipeline.pipeline.states", "RAGState");
    // __all__ names just these two, so a star import of the package brings in only them.
    py::list all;
    all.append(py::str("Pipeline"));
    all.append(py::str("RAGState"));
    m.attr("__all__") = all;
}

}  // namespace zp
