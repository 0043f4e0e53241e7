// zorvik_pipeline.steps.step_error_handler: the package of error-handling strategies.
#include "../../../runtime/function.hpp"
#include "../../module_table.hpp"

namespace zp {

void exec_step_error_handler_package(py::module_ m) {
    // Each row is a submodule of this package and the class it exports. Every class is imported
    // from its module and bound here under the same name.
    static const char* const kExports[][2] = {
        {"empty_step_error_handler", "EmptyStepErrorHandler"},
        {"fallback_step_error_handler", "FallbackStepErrorHandler"},
        {"keep_step_error_handler", "KeepStepErrorHandler"},
        {"raise_step_error_handler", "RaiseStepErrorHandler"},
    };
    py::list all;
    for (auto& e : kExports) {
        // The full dotted module path is the package prefix plus the row's submodule name.
        std::string mod = std::string("zorvik_pipeline.steps.step_error_handler.") + e[0];
        m.attr(e[1]) = zr::import_attr(mod.c_str(), e[1]);
        all.append(py::str(e[1]));
    }
    // `__all__` lists the four class names in table order.
    m.attr("__all__") = all;
}

}  // namespace zp
