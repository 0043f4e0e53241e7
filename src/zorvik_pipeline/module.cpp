// The extension's entry point and its module table.
#include "../runtime/coro.hpp"
#include "../runtime/function.hpp"
#include "../runtime/modules.hpp"
#include "module_table.hpp"

namespace {

// Entries are keyed by full dotted name, and lookup stops at the closing null name. is_package
// marks the spec as a package. The utils entry has a doc but no exec function, so exec_module only
// sets its __doc__.
const zr::ModuleEntry kModules[] = {
    {"zorvik_pipeline.pipeline", true, "Modules concerning the pipeline orchestration of Gen AI applications.",
     zp::exec_pipeline_package},
    {"zorvik_pipeline.pipeline.pipeline", false, nullptr, zp::exec_pipeline_pipeline},
    {"zorvik_pipeline.pipeline.states", false, nullptr, zp::exec_pipeline_states},
    {"zorvik_pipeline.steps", true, nullptr, zp::exec_steps_package},
    {"zorvik_pipeline.steps._func", false, nullptr, zp::exec_func},
    {"zorvik_pipeline.steps.component_step", false, nullptr, zp::exec_component_step},
    {"zorvik_pipeline.steps.composite_step", false, nullptr, zp::exec_composite_step},
    {"zorvik_pipeline.steps.conditional_step", false, nullptr, zp::exec_conditional_step},
    {"zorvik_pipeline.steps.guard_step", false, nullptr, zp::exec_guard_step},
    {"zorvik_pipeline.steps.log_step", false, nullptr, zp::exec_log_step},
    {"zorvik_pipeline.steps.map_reduce_step", false, nullptr, zp::exec_map_reduce_step},
    {"zorvik_pipeline.steps.no_op_step", false, nullptr, zp::exec_no_op_step},
    {"zorvik_pipeline.steps.parallel_step", false, nullptr, zp::exec_parallel_step},
    {"zorvik_pipeline.steps.pipeline_step", false, nullptr, zp::exec_pipeline_step},
    {"zorvik_pipeline.steps.state_operator_step", false, nullptr, zp::exec_state_operator_step},
    {"zorvik_pipeline.steps.step_error_handler", true, nullptr, zp::exec_step_error_handler_package},
    {"zorvik_pipeline.steps.step_error_handler.empty_step_error_handler", false, nullptr, zp::exec_empty_handler},
    {"zorvik_pipeline.steps.step_error_handler.fallback_step_error_handler", false, nullptr, zp::exec_fallback_handler},
    {"zorvik_pipeline.steps.step_error_handler.keep_step_error_handler", false, nullptr, zp::exec_keep_handler},
    {"zorvik_pipeline.steps.step_error_handler.raise_step_error_handler", false, nullptr, zp::exec_raise_handler},
    {"zorvik_pipeline.steps.step_error_handler.step_error_handler", false, nullptr, zp::exec_base_handler},
    {"zorvik_pipeline.steps.subgraph_step", false, nullptr, zp::exec_subgraph_step},
    {"zorvik_pipeline.steps.terminator_step", false, nullptr, zp::exec_terminator_step},
    {"zorvik_pipeline.utils", true, "Utility modules of the pipeline library.", nullptr},
    {"zorvik_pipeline.utils.async_utils", false, nullptr, zp::exec_async_utils},
    {"zorvik_pipeline.utils.error_handling", false, nullptr, zp::exec_error_handling},
    {"zorvik_pipeline.utils.has_inputs_mixin", false, nullptr, zp::exec_has_inputs_mixin},
    {"zorvik_pipeline.utils.mermaid", false, nullptr, zp::exec_mermaid},
    {"zorvik_pipeline.utils.retry_converter", false, nullptr, zp::exec_retry_converter},
    {"zorvik_pipeline.utils.step_execution", false, nullptr, zp::exec_step_execution},
    {nullptr, false, nullptr, nullptr},
};

// Py_mod_exec slot of the top-level module, run once the module object exists. It sets up the
// coroutine and function types, makes the module a package and installs the finder. Any C++
// exception is turned into the Python error, and -1 fails the import.
int exec_top(PyObject* module) {
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        // pybind11 sets up its internals on first use, which may otherwise be
        // deep inside a coroutine with no stack left to do it.
        py::detail::get_internals();
        zr::init_coroutine_types(m);
        zr::init_function_type(m);
        // A package: submodules are found by our finder, never on disk.
        m.attr("__path__") = py::list();
        py::object spec = py::getattr(m, "__spec__", py::none());
        if (!spec.is_none()) spec.attr("submodule_search_locations") = py::list();
        // Done last, so submodules can be imported only once the types above exist.
        zr::install_module_finder(m, kModules);
        return 0;
    } catch (...) {
        zr::set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_top)},
    // Our types and cached objects are process-wide.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// An m_size of 0 means no per-module state: everything is kept in process-wide globals, which is
// why multiple interpreters are refused.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "zorvik_pipeline",
    "Handles the overall orchestration of the RAG pipelines.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// C linkage and default visibility keep the init symbol exported under this exact name, which the
// interpreter looks up when it loads the shared object.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zorvik_pipeline();

// Multi-phase initialization: PyModuleDef_Init returns the definition itself, and the interpreter
// then creates the module and runs its exec slots.
PyObject* PyInit_zorvik_pipeline() { return PyModuleDef_Init(&kModuleDef); }
