// What the step modules share of the step base.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

struct StepNames {
    PyObject* name = nullptr;
    PyObject* _logger;
    PyObject* error_handler;
    PyObject* retry_policy;
    PyObject* timeout;
    PyObject* warning;
    PyObject* get_logger;
    PyObject* add_node;
    PyObject* add_edge;
    PyObject* execute;
    PyObject* _execute_with_error_handling;
    PyObject* _handle_execution_error;
    PyObject* _get_error_context;
    PyObject* handle;
    PyObject* cancelling;
    PyObject* kw_retry_policy;
    PyObject* kw_error_context;
    void init();
};

extern StepNames names;

// graph.add_node(step.name, step._execute_with_error_handling, retry_policy=policy)
void add_step_node(py::handle self, py::handle graph, py::handle policy);

// ErrorContext(exception=..., step_name=..., step_type=..., state=..., operation=..., additional_context=...)
py::object make_error_context(py::handle exception, py::handle step_name, py::handle step_type, py::handle state,
                              py::handle operation, py::handle additional_context);

}  // namespace zp
