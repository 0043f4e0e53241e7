// Execution functions of the package's modules, one per Python module.
#pragma once

#include "../runtime/common.hpp"

namespace zp {

// Each is called by exec_module on a module object already placed in sys.modules, and fills it in.
// A thrown C++ exception fails that module's import.
void exec_pipeline_package(py::module_ m);
void exec_pipeline_pipeline(py::module_ m);
void exec_pipeline_states(py::module_ m);
void exec_steps_package(py::module_ m);
void exec_pipeline_step(py::module_ m);
void exec_step_error_handler_package(py::module_ m);
void exec_empty_handler(py::module_ m);
void exec_fallback_handler(py::module_ m);
void exec_keep_handler(py::module_ m);
void exec_raise_handler(py::module_ m);
void exec_base_handler(py::module_ m);
void exec_terminator_step(py::module_ m);
void exec_async_utils(py::module_ m);
void exec_error_handling(py::module_ m);
void exec_retry_converter(py::module_ m);
void exec_has_inputs_mixin(py::module_ m);
void exec_component_step(py::module_ m);
void exec_state_operator_step(py::module_ m);
void exec_log_step(py::module_ m);
void exec_no_op_step(py::module_ m);
void exec_parallel_step(py::module_ m);
void exec_map_reduce_step(py::module_ m);
void exec_mermaid(py::module_ m);
void exec_composite_step(py::module_ m);
void exec_conditional_step(py::module_ m);
void exec_guard_step(py::module_ m);
void exec_step_execution(py::module_ m);
void exec_subgraph_step(py::module_ m);
// Declaration order here sets nothing. Import order follows the import system, which imports
// parent packages before their submodules.
void exec_func(py::module_ m);

}  // namespace zp
