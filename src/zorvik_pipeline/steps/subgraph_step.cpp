// zorvik_pipeline.steps.subgraph_step: runs a whole pipeline as one step.
#include "../../runtime/function.hpp"
#include "../../runtime/instance_attrs.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "../utils/has_inputs_mixin.hpp"
#include "../utils/mermaid.hpp"
#include "../utils/nested_run.hpp"
#include "branch_nodes.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// The start of a step's failure text ("Error in <type> '<name>'"), also with
// a colon after the type or double quotes around the name.
constexpr const char* kErrorStepPattern = R"zz((?:Error in \w+:? [\"']([^'\"]+)[\"']|Error in \w+ '([^']+)'))zz";

// Module-level names, read at each use like a Python module's globals.
struct {
    zr::Global re;
    zr::Global traceback;
    zr::Global pattern;
    zr::Global mixin;
    zr::Global extract_step_diagrams;
    zr::Global combine_mermaid_diagrams;
} G;

#define SUBGRAPH_STEP_NAMES(X) X(subgraph) X(output_state_map) X(input_state_map) X(runtime_config_map) X(steps) \
    X(invoke) X(configurable) X(get) X(items) X(finditer) X(group) X(format_exception)                           \
    X(dunder_cause, "__cause__") X(dunder_traceback, "__traceback__") X(_get_safe_state_inputs)                  \
    X(_get_runtime_inputs) X(_find_failed_step)                                                                  \
    X(_find_failed_step_in_error_message) X(_find_failed_step_in_cause) X(_find_failed_step_in_traceback)        \
    X(_get_base_diagram) X(_get_step_diagrams) X(pregel_prefix, "__pregel_") X(dunder_init, "__init__")
struct {
    ZR_NAMES(SUBGRAPH_STEP_NAMES)
    PyObject* checkpoint_keys[3];
    PyObject* kw_config;
} n;

// The output method a run calls, run directly while it is the class's own.
zr::OwnMethod own_outputs;

// The step's fields a run reads.
zr::InstanceAttrs fields;

#define SUBGRAPH_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(subgraph) D(input_state_map, "None") D(output_state_map, "None") MAPPED_STEP_PARAMS(P, D, V)
ZR_PARAMS(SubgraphInitParams, SUBGRAPH_INIT_PARAMS);

py::object init(SubgraphInitParams a) {
    py::handle self = a.self;
    // No error handler parameter: this step always has the default one.
    init_mapped_step(a, a.input_state_map);
    zr::setattr(self, n.subgraph, a.subgraph);
    zr::setattr(self, n.output_state_map, a.output_state_map);
    return py::none();
}

// LangGraph's own entries of a node's "configurable" mapping: its runtime
// objects and the checkpoint coordinates of the parent run.
bool is_internal_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    if (PyUnicode_Tailmatch(key, n.pregel_prefix, 0, PY_SSIZE_T_MAX, -1) == 1) return true;
    for (PyObject* k : n.checkpoint_keys)
        if (PyUnicode_Compare(key, k) == 0) return true;
    return false;
}

// The configuration the child is run from: the parent's, without LangGraph's
// internal entries (they cannot go into a cache key, and without a runtime
// map they would be copied into the child's initial state). The very same
// objects when there is nothing to drop; a configuration without
// "configurable" is kept as it is, to fail where it is read. The entries
// dropped are put in `internal` (a new dict), which stays null when there
// are none.
py::object child_config(py::handle config, py::object& internal) {
    PyObject* configurable = PyObject_GetItem(config.ptr(), n.configurable);
    if (!configurable) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(config);
    }
    py::object conf = py::reinterpret_steal<py::object>(configurable);
    if (!PyDict_Check(conf.ptr())) return py::reinterpret_borrow<py::object>(config);
    bool any_internal = false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(conf.ptr(), &pos, &key, &value))
        if (is_internal_key(key)) {
            any_internal = true;
            break;
        }
    if (!any_internal) return py::reinterpret_borrow<py::object>(config);
    py::dict user, dropped;
    pos = 0;
    while (PyDict_Next(conf.ptr(), &pos, &key, &value))
        if (PyDict_SetItem((is_internal_key(key) ? dropped : user).ptr(), key, value) < 0)
            throw py::error_already_set();
    internal = dropped;
    py::dict cleaned;
    if (PyDict_Merge(cleaned.ptr(), config.ptr(), 1) < 0) throw py::error_already_set();
    cleaned[py::handle(n.configurable)] = user;
    return cleaned;
}

// The child pipeline's run on the step's inputs. LangGraph's entries of the
// parent node's configuration are lent to the child's graph run, which then
// runs inside the parent's as a graph invoked in a node does; `loan` gets the
// token that ends the loan.
py::object start_child(py::handle self, const py::object& given_state, const py::object& given_config,
                       py::object& loan) {
    py::object state = plain_state(given_state);
    py::object internal;
    py::object config = child_config(given_config, internal);
    py::object input_data = prepare_safe_inputs(self, state, config);
    py::object pipeline = fields.get(self, n.subgraph);
    py::object invoke = zr::getattr(pipeline, n.invoke);
    py::object configurable = zr::steal(PyObject_GetItem(config.ptr(), n.configurable));
    PyObject* argv[] = {input_data.ptr(), configurable.ptr()};
    if (internal) loan = lend_parent_entries(pipeline, internal);
    return zr::steal(PyObject_Vectorcall(invoke.ptr(), argv, 1, n.kw_config));
}

zr::Task execute(StepRunParams a) {
    zr::Local loan;
    py::object final_state;
    try {
        py::object run = start_child(a.self, a.state, a.config, loan);
        final_state = co_await std::move(run);
    } catch (...) {
        end_loan(loan);
        throw;
    }
    end_loan(loan);
    co_return own_outputs.call(a.self, final_state);
}

py::object get_error_context(ErrorContextParams a) {
    py::handle self = a.self;
    py::handle exception = a.exception;
    py::object failed = zr::call_method(self, n._find_failed_step, exception);
    py::object failed_text = zr::truthy(failed) ? py::str(failed) : py::str("unknown");
    py::object details = zr::steal(PyUnicode_FromFormat("Failed step: %U. ", failed_text.ptr()));
    return step_error_context(self, exception, a.state, "subgraph execution", details);
}

#define ERROR_MESSAGE_PARAMS(P, D, V) P(self) P(error_message)
ZR_PARAMS(ErrorMessageParams, ERROR_MESSAGE_PARAMS);
#define EXCEPTION_PARAMS(P, D, V) P(self) P(exception)
ZR_PARAMS(ExceptionParams, EXCEPTION_PARAMS);

py::object find_failed_step_in_error_message(ErrorMessageParams a) {
    py::object steps = zr::getattr(zr::getattr(a.self, n.subgraph), n.steps);
    py::object finditer = zr::getattr(G.re.get(), n.finditer);
    py::object pattern = G.pattern.get();
    py::object matches =
        zr::steal(PyObject_CallFunctionObjArgs(finditer.ptr(), pattern.ptr(), a.error_message.ptr(), nullptr));
    py::int_ one(1), two(2);
    for (auto match : matches) {
        py::object name = zr::call_method(match, n.group, one);
        if (name.is_none()) name = zr::call_method(match, n.group, two);
        if (!zr::truthy(name)) continue;
        for (auto step : steps) {
            py::object step_name = zr::getattr(step, names.name);
            if (zr::truthy(zr::steal(PyObject_RichCompare(step_name.ptr(), name.ptr(), Py_EQ)))) return name;
        }
    }
    return py::none();
}

py::object find_failed_step_in_cause(ExceptionParams a) {
    PyObject* raw = PyObject_GetAttr(a.exception.ptr(), n.dunder_cause);
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object cause = py::reinterpret_steal<py::object>(raw);
    if (cause.is_none()) return py::none();
    return zr::call_method(a.self, n._find_failed_step_in_error_message, py::str(cause));
}

py::object find_failed_step_in_traceback(ExceptionParams a) {
    py::handle exception = a.exception;
    py::object format_exception = zr::getattr(G.traceback.get(), n.format_exception);
    py::object tb = zr::getattr(exception, n.dunder_traceback);
    py::object pieces = zr::steal(PyObject_CallFunctionObjArgs(format_exception.ptr(),
                                                               reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())),
                                                               exception.ptr(), tb.ptr(), nullptr));
    py::object report = zr::steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
    return zr::call_method(a.self, n._find_failed_step_in_error_message, report);
}

py::object find_failed_step(ExceptionParams a) {
    py::handle self = a.self;
    py::handle exception = a.exception;
    py::object found = zr::call_method(self, n._find_failed_step_in_error_message, py::str(exception));
    if (zr::truthy(found)) return found;
    found = zr::call_method(self, n._find_failed_step_in_cause, exception);
    if (zr::truthy(found)) return found;
    return zr::call_method(self, n._find_failed_step_in_traceback, exception);
}

// The child's steps drawn as a block, one line per step and a chain of edges.
// The child's steps chained in list order, each use drawn as the child's
// graph lays it out.
py::object get_base_diagram(zr::SelfParams a) {
    py::handle self = a.self;
    py::object own = drawn_name(self);
    py::object steps = zr::getattr(zr::getattr(self, n.subgraph), n.steps);
    DrawingScope scope(steps);
    std::vector<py::object> uses = drawn_uses(steps);
    py::list step_names;
    std::size_t index = 0;
    for (auto step : steps) {
        py::object use = index < uses.size() && uses[index] ? uses[index] : zr::getattr(step, names.name);
        ++index;
        step_names.append(py::str(use));
    }
    py::list lines;
    lines.append(py::str("graph TD;"));
    lines.append(zr::steal(PyUnicode_FromFormat("subgraph %S", mermaid_node(own).ptr())));
    const Py_ssize_t count = PyList_GET_SIZE(step_names.ptr());
    for (Py_ssize_t i = 0; i < count; ++i)
        lines.append(
            zr::steal(PyUnicode_FromFormat("    %U", mermaid_node(PyList_GET_ITEM(step_names.ptr(), i)).ptr())));
    for (Py_ssize_t i = 0; i + 1 < count; ++i) {
        py::object from = mermaid_id(PyList_GET_ITEM(step_names.ptr(), i));
        py::object to = mermaid_id(PyList_GET_ITEM(step_names.ptr(), i + 1));
        lines.append(zr::steal(PyUnicode_FromFormat("    %U --> %U", from.ptr(), to.ptr())));
    }
    lines.append(py::str("end"));
    return zr::steal(PyUnicode_Join(py::str("\n").ptr(), lines.ptr()));
}

// The child's steps drawn as its own graph lays them out.
py::object get_step_diagrams(zr::SelfParams a) {
    py::object steps = zr::getattr(zr::getattr(a.self, n.subgraph), n.steps);
    DrawingScope scope(steps);
    return joined_step_diagrams(G.extract_step_diagrams.get(), steps);
}

py::object get_mermaid_diagram(zr::SelfParams a) {
    zr::RecursionGuard depth(kDrawingDepth);
    return combined_diagram(G.combine_mermaid_diagrams.get(), a.self, n._get_base_diagram, n._get_step_diagrams);
}

// Without an input map the child starts from a copy of the whole parent
// state, so what is added to it never reaches the parent's state.
py::object get_safe_state_inputs(StateParams a) {
    if (zr::truthy(fields.get(a.self, n.input_state_map)))
        return zr::call_method(G.mixin.get(), n._get_safe_state_inputs, a.self, a.state);
    py::dict copy;
    if (PyDict_Merge(copy.ptr(), a.state.ptr(), 1) < 0) throw py::error_already_set();
    return copy;
}

// Without a runtime map every user configuration entry enters the child's state.
py::object get_runtime_inputs(ConfigParams a) {
    if (zr::truthy(fields.get(a.self, n.runtime_config_map)))
        return zr::call_method(G.mixin.get(), n._get_runtime_inputs, a.self, a.config);
    return zr::steal(PyObject_GetItem(a.config.ptr(), n.configurable));
}

// The parent's update from the child's final state, through the output map.
py::object get_state_outputs(StateParams a) {
    py::handle final_state = a.state;
    py::object output_map = fields.get(a.self, n.output_state_map);
    if (!zr::truthy(output_map)) return zr::borrow(final_state.ptr());
    py::dict update;
    for (auto item : zr::call_method(output_map, n.items)) {
        auto [parent_key, child_key] = zr::unpack2(item);
        update[parent_key] = zr::call_method(final_state, n.get, child_key);
    }
    return update;
}

void intern_names() {
    n.init();
    n.checkpoint_keys[0] = zr::intern("checkpoint_id");
    n.checkpoint_keys[1] = zr::intern("checkpoint_ns");
    n.checkpoint_keys[2] = zr::intern("checkpoint_map");
    n.kw_config = zr::keep(py::make_tuple("config"));
}

}  // namespace

void exec_subgraph_step(py::module_ m) {
    intern_names();

    import_step_names(m);
    zr::import_all(m, {
                          {"re", nullptr, &G.re},
                          {"traceback", nullptr, &G.traceback},
                          {"zorvik_pipeline.utils.error_handling", "ErrorContext"},
                          {"zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin", &G.mixin},
                          {"zorvik_pipeline.utils.mermaid", "combine_mermaid_diagrams", &G.combine_mermaid_diagrams},
                          {"zorvik_pipeline.utils.mermaid", "extract_step_diagrams", &G.extract_step_diagrams},
                      });
    m.attr("_ERROR_STEP_PATTERN") = py::str(kErrorStepPattern);
    G.pattern = zr::Global(m, "_ERROR_STEP_PATTERN");

    zr::ClassBuilder cb(m, "SubgraphStep");
    cb.doc(
        "A pipeline step that runs a whole pipeline (the child) as one step.\n\n"
        "The child's initial state is built from the parent state (through the input map, or all of it),\n"
        "the run configuration's \"configurable\" values (through the runtime map, or all of them) and the\n"
        "fixed arguments; the child's final state goes back to the parent through the output map (or all\n"
        "of it). A failure names the child step that failed. The child's graph runs inside the parent\n"
        "node's run, as a graph invoked in a node does: an interrupt in it pauses the parent run, and\n"
        "resuming finds the child where it paused.\n\n"
        "Attributes:\n"
        "    subgraph (Pipeline): The child pipeline, held by reference.\n"
        "    output_state_map (dict[str, str] | None): Parent state key to child state key.");
    cb.methods({
        {"__init__", init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name.\n"
         "    subgraph (Pipeline): The pipeline to run as this step.\n"
         "    input_state_map (dict[str, str] | None): Child state key to parent state key.\n"
         "    output_state_map (dict[str, str] | None): Parent state key to child state key.\n"
         "    runtime_config_map (dict[str, str] | None): Child state key to configuration key.\n"
         "    fixed_args (dict[str, Any] | None): Child state key to fixed value.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node."},
        {"execute", execute, "Run the child pipeline and map its final state back into a state update."},
        {"_get_error_context", get_error_context, "Describe a failure of the step, naming the child step that failed."},
        {"_find_failed_step_in_error_message", find_failed_step_in_error_message,
         "The first direct child step whose failure text the message holds, or None."},
        {"_find_failed_step_in_cause", find_failed_step_in_cause,
         "The failed child step named in the text of the error's direct cause, or None."},
        {"_find_failed_step_in_traceback", find_failed_step_in_traceback,
         "The failed child step named in the error's formatted report, or None."},
        {"_find_failed_step", find_failed_step,
         "The failed child step: from the error's text, then its cause, then its report."},
        {"_get_base_diagram", get_base_diagram, "The child's steps as a Mermaid block, chained in list order."},
        {"_get_step_diagrams", get_step_diagrams, "The Mermaid lines of the child steps' diagrams."},
        {"get_mermaid_diagram", get_mermaid_diagram,
         "Mermaid diagram of the step.\n\nReturns:\n    str: The child's block, then its steps' diagrams."},
        {"_get_safe_state_inputs", get_safe_state_inputs,
         "The child's state values from the parent state: mapped ones, or a copy of all of it."},
        {"_get_runtime_inputs", get_runtime_inputs,
         "The child's state values from the configuration: mapped ones, or all of \"configurable\"."},
        {"_get_state_outputs", get_state_outputs, "The parent's state update from the child's final state."},
    });
    py::object cls = cb.derive({"BasePipelineStep", "HasInputsMixin"});
    add_input_override(cls, "_get_safe_state_inputs", get_safe_state_inputs);
    add_input_override(cls, "_get_runtime_inputs", get_runtime_inputs);
    own_outputs.init(cls, "_get_state_outputs", get_state_outputs);
    inline_execute(zr::getattr(cls, names.execute), execute);
    fields.init({"subgraph", "output_state_map", "input_state_map", "runtime_config_map"});
}

}  // namespace zp
