/*
 * Module exec functions with empty bodies: each takes its module object and adds nothing to it, so
 * the module named by each function gets no attributes from this file.
 */
#include "module_table.hpp"
namespace zp {
void exec_pipeline_package(py::module_) {}
void exec_pipeline_pipeline(py::module_) {}
void exec_pipeline_states(py::module_) {}
void exec_steps_package(py::module_) {}
void exec_pipeline_step(py::module_) {}
void exec_step_error_handler_package(py::module_) {}
void exec_empty_handler(py::module_) {}
void exec_fallback_handler(py::module_) {}
void exec_keep_handler(py::module_) {}
void exec_raise_handler(py::module_) {}
void exec_base_handler(py::module_) {}
void exec_terminator_step(py::module_) {}
}
