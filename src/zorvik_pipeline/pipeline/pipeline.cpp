// zorvik_pipeline.pipeline.pipeline: the Pipeline class.
#include "../../runtime/function.hpp"
#include "../../runtime/instance_attrs.hpp"
#include "../../runtime/object_lock.hpp"
#include "../module_table.hpp"
#include "../steps/branch_nodes.hpp"
#include "../steps/pipeline_step.hpp"
#include "../utils/control_flow.hpp"
#include "../utils/mermaid.hpp"
#include "../utils/nested_run.hpp"

namespace zp {

namespace {

struct {
    PyObject* kw_stream;
    PyObject* kw_extras;
    PyObject* kw_pipeline_settings;
    PyObject* kw_state_type;
    PyObject* kw_state_type_limit;
    PyObject* kw_subgraph;
} g;

// Module-level names, read at each use like a Python module's globals.
struct {
    zr::Global rag_state;
    zr::Global is_typeddict;
    zr::Global base_model;
    zr::Global state_graph;
    zr::Global start;
    zr::Global end;
    zr::Global logger_manager;
    zr::Global check_optional_packages;
    zr::Global invoker_error;
    zr::Global pipeline_cls;
    zr::Global base_step;
    zr::Global compiled_state_graph;
    zr::Global header;
    zr::Global indentation;
    zr::Global extract_step_diagrams;
    zr::Global combine_mermaid_diagrams;
    zr::Global deepcopy;
    zr::Global asyncio;
} G;

py::object cancelled_error() { return G.asyncio.get().attr("CancelledError"); }

#define PIPELINE_NAMES(X) X(steps) X(_state_type) X(state_type) X(_graph) X(graph) X(recursion_limit) X(_app)    \
    X(name) X(_logger) X(_original_invoke) X(invoke) X(_validate_state_type) X(build_graph) X(add_to_graph)      \
    X(add_edge) X(compile) X(ainvoke) X(warning) X(get_logger) X(startswith) X(get) X(cache) X(configurable)     \
    X(debug_state) X(state_logs, "__state_logs__") X(dunder_annotations, "__annotations__") X(model_fields) X(dunder_lshift, "__lshift__")              \
    X(_generate_graph_mermaid) X(_get_base_diagram) X(_get_step_diagrams) X(get_graph) X(nodes) X(edges) X(data) \
    X(source) X(target) X(items) X(splitlines) X(add) X(values) X(debug) X(add_note) X(prefix, "langgraph_") \
    X(dunder_interrupt, "__interrupt__")
struct {
    ZR_NAMES(PIPELINE_NAMES)
} n;

// The fields a run reads, straight from the instance while nothing on the
// class stands in for them.
zr::InstanceAttrs run_fields;

void set(py::handle self, PyObject* name, py::handle value) { zr::setattr(self, name, value); }

#define PIPELINE_INIT_PARAMS(P, D, V) \
    P(self) P(steps) D(state_type, "RAGState") D(recursion_limit, "30") D(name, "None") D(cache_store, "None") \
    D(cache_config, "None")
ZR_PARAMS(PipelineInitParams, PIPELINE_INIT_PARAMS);

py::object pipeline_init(PipelineInitParams a) {
    py::handle self = a.self;
    set(self, n.steps, zr::truthy(a.steps) ? a.steps : py::list());
    set(self, n._state_type, zr::call_method(self, n._validate_state_type, a.state_type));
    set(self, n._graph, py::none());
    set(self, n.recursion_limit, a.recursion_limit);
    set(self, n._app, py::none());
    set(self, n.name, a.name);
    py::object manager = zr::steal(PyObject_CallNoArgs(G.logger_manager.get().ptr()));
    py::object class_name = zr::type_name(self);
    set(self, n._logger, zr::call_method(manager, n.get_logger, class_name));
    py::object cache_store = a.cache_store;
    if (!cache_store.is_none()) {
        py::str package("zorvik_datastore"), extras("cache");
        PyObject* argv[] = {package.ptr(), extras.ptr()};
        zr::steal(PyObject_Vectorcall(G.check_optional_packages.get().ptr(), argv, 1, g.kw_extras));
        py::object own_invoke = zr::getattr(self, n.invoke);
        set(self, n._original_invoke, own_invoke);
        // The options are our own copy: a mapping shared by several pipelines
        // must not give them one cache name.
        py::object options =
            zr::truthy(a.cache_config)
                ? zr::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), a.cache_config.ptr()))
                : py::dict();
        if (!py::dict(options).contains("name"))
            options[py::str("name")] = zr::steal(PyUnicode_FromFormat("pipeline_%S", zr::getattr(self, n.name).ptr()));
        py::object decorator =
            zr::steal(PyObject_Call(zr::getattr(cache_store, n.cache).ptr(), py::tuple().ptr(), options.ptr()));
        set(self, n.invoke, zr::steal(PyObject_CallOneArg(decorator.ptr(), own_invoke.ptr())));
    }
    return py::none();
}

// The property's accessors are bound with the property's own signatures.
py::object get_state_type(zr::Args& args) {
    zr::SelfParams a{args};
    return zr::getattr(a.self, n._state_type);
}

#define SETTER_PARAMS(P, D, V) P(self) P(value)
ZR_PARAMS(SetterParams, SETTER_PARAMS);

py::object set_state_type(zr::Args& args) {
    SetterParams a{args};
    py::handle self = a.self;
    py::object validated = zr::call_method(self, n._validate_state_type, a.value);
    // Under the build lock: a build under way finishes with the old type and
    // is then rebuilt, instead of leaving a graph of the old type behind.
    zr::ObjectLock building(self);
    py::object current = zr::getattr(self, n._state_type);
    if (zr::truthy(zr::steal(PyObject_RichCompare(validated.ptr(), current.ptr(), Py_NE)))) {
        set(self, n._state_type, validated);
        if (!zr::getattr(self, n._graph).is_none()) zr::call_method(self, n.build_graph);
    }
    return py::none();
}

#define VALIDATE_STATE_TYPE_PARAMS(P, D, V) P(state_type)
ZR_PARAMS(ValidateStateTypeParams, VALIDATE_STATE_TYPE_PARAMS);

py::object validate_state_type(zr::Args& args) {
    ValidateStateTypeParams a{args};
    py::object st = a.state_type;
    if (st.is_none()) return zr::borrow(G.rag_state.get().ptr());
    if (zr::truthy(zr::steal(PyObject_CallOneArg(G.is_typeddict.get().ptr(), st.ptr())))) return st;
    int sub = PyObject_IsSubclass(st.ptr(), G.base_model.get().ptr());
    if (sub < 0) throw py::error_already_set();
    if (sub) return st;
    throw py::value_error("State type must be a TypedDict or Pydantic BaseModel.");
}

py::object get_graph(zr::Args& args) {
    zr::SelfParams a{args};
    py::handle self = a.self;
    py::object graph = zr::getattr(self, n._graph);
    if (!graph.is_none()) return graph;
    zr::ObjectLock building(self);
    if (zr::getattr(self, n._graph).is_none()) zr::call_method(self, n.build_graph);
    return zr::getattr(self, n._graph);
}

// Builds into a graph of its own and sets _graph and _app only once it is
// complete and compiled: a thread that finds _graph set never reads a graph
// still being built. `adding` is the step being added while it is added, so
// that a failure can name it.
void build(py::handle self, py::object& adding) {
    py::object state_type = zr::getattr(self, n.state_type);
    py::object graph = zr::steal(PyObject_CallOneArg(G.state_graph.get().ptr(), state_type.ptr()));
    py::list start;
    start.append(zr::borrow(G.start.get().ptr()));
    py::object endpoints = start;
    bool terminated = false;
    WiringScope wiring(graph);
    py::object steps = zr::getattr(self, n.steps);
    wiring.note_steps(steps);
    for (auto step : steps) {
        adding = zr::borrow(step.ptr());
        // Laid out as any list's steps are: a step used again gets a node
        // of its own, and nothing after a step that ends every path is.
        endpoints = wire_steps(graph, step, endpoints, py::handle(), py::none()).exits;
        adding = py::object();
        if (PyObject_Length(endpoints.ptr()) == 0) {
            terminated = true;
            break;
        }
    }
    if (!terminated)
        for (auto endpoint : endpoints) zr::call_method(graph, n.add_edge, endpoint, G.end.get().ptr());
    py::object app = zr::call_method(graph, n.compile);
    set(self, n._graph, graph);
    set(self, n._app, app);
}

void warn(py::handle self, const char* text) {
    zr::call_method(zr::getattr(self, n._logger), n.warning, py::str(text));
}

py::object build_graph(zr::SelfParams a) {
    py::handle self = a.self;
    if (!zr::truthy(zr::getattr(self, n.steps))) {
        warn(self, "Pipeline has no steps, skipping graph building.");
        return py::none();
    }
    // One build at a time per pipeline: threads that each run their own event
    // loop may use one pipeline for the first time at once.
    zr::ObjectLock building(self);
    py::object adding;
    try {
        build(self, adding);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object cause = e.value();
        // Leave the pipeline unbuilt, so the next use builds (and fails) again
        // instead of running a half-built graph.
        set(self, n._graph, py::none());
        set(self, n._app, py::none());
        // A nesting too deep to wire is the interpreter's limit, not a fault
        // of the steps: it is raised as it is, like any other RecursionError.
        if (e.matches(PyExc_RecursionError)) throw;
        py::object err =
            zr::steal(PyObject_CallOneArg(PyExc_RuntimeError, py::str("Error building pipeline graph.").ptr()));
        // LangGraph's text may not say which step failed (a name holding ':'
        // or '|' is refused with the character alone).
        if (adding) {
            py::object name = zr::getattr(adding, n.name);
            zr::call_method(err, n.add_note,
                            zr::steal(PyUnicode_FromFormat("While adding the step %R (%U) to the pipeline's graph.",
                                                           name.ptr(), zr::type_name(adding).ptr())));
        }
        zr::raise_from(err, cause);
    }
    return py::none();
}

void check_config_keys(py::handle config) {
    py::list reserved;
    for (auto key : config) {
        if (PyUnicode_CheckExact(key.ptr())) {  // a plain str's startswith, without the method call
            Py_ssize_t found = PyUnicode_Tailmatch(key.ptr(), n.prefix, 0, PY_SSIZE_T_MAX, -1);
            if (found < 0) throw py::error_already_set();
            if (found) reserved.append(key);
        } else if (zr::truthy(zr::call_method(key, n.startswith, n.prefix))) {
            reserved.append(key);
        }
    }
    if (PyList_GET_SIZE(reserved.ptr()) > 0) {
        py::object text =
            zr::steal(PyUnicode_FromFormat("User-defined config cannot have 'langgraph_' prefix: %R", reserved.ptr()));
        PyErr_SetObject(PyExc_ValueError, text.ptr());
        throw py::error_already_set();
    }
}

void prefix_and_reraise(py::handle error, const char* prefix) {
    py::str p(prefix);
    py::object whole = zr::steal(PyUnicode_FromFormat("%s%S", prefix, error.ptr()));
    zr::prepend_arg(error, p, whole);
    zr::reraise(error);
}

py::object invoker_error() { return G.invoker_error.get(); }
py::object timeout_error() { return zr::borrow(PyExc_TimeoutError); }

// How a failed run is reported: these errors propagate as themselves with a
// prefix in front of their arguments (the first matching row applies), any
// other becomes a RuntimeError caused by it.
const struct {
    py::object (*type)();
    const char* prefix;
} kRunFailures[] = {
    {invoker_error, "LM invocation failed: "},
    {timeout_error, "Pipeline execution timed out: "},
    {cancelled_error, "Pipeline execution was cancelled: "},
};

[[noreturn]] void raise_run_failure(py::handle failure) {
    for (const auto& row : kRunFailures)
        if (zr::isinstance(failure, row.type())) prefix_and_reraise(failure, row.prefix);
    py::object err = zr::steal(PyUnicode_FromFormat("Error executing pipeline: %S", failure.ptr()));
    zr::raise_from(zr::steal(PyObject_CallOneArg(PyExc_RuntimeError, err.ptr())), failure);
}

// The stream mode of a chunk: its first item (identical to ours in the usual
// case, a tuple made by the graph's stream).
bool chunk_is(py::handle chunk, PyObject* mode) {
    if (PyTuple_CheckExact(chunk.ptr()) && PyTuple_GET_SIZE(chunk.ptr()) > 0) {
        PyObject* first = PyTuple_GET_ITEM(chunk.ptr(), 0);
        if (first == mode) return true;
        return zr::truthy(zr::steal(PyObject_RichCompare(first, mode, Py_EQ)));
    }
    py::object first = chunk[py::int_(0)];
    return zr::truthy(zr::steal(PyObject_RichCompare(first.ptr(), mode, Py_EQ)));
}

// config.get(key), straight from a plain dict.
py::object config_value(py::handle config, PyObject* key) {
    if (!PyDict_CheckExact(config.ptr())) return zr::call_method(config, n.get, key);
    PyObject* value = PyDict_GetItemWithError(config.ptr(), key);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return zr::borrow(value ? value : Py_None);
}

// Starts the compiled graph's run: app.ainvoke(state, config=...,
// stream_mode=[...]), with the debug stream when the run asks for it.
py::object start_graph_run(py::handle self, py::handle initial_state, py::handle config, bool has_config, bool& debug) {
    py::dict invocation;
    py::object configurable = has_config ? py::reinterpret_borrow<py::object>(config) : py::dict();
    // The child of a subgraph step runs inside the parent node's graph run.
    if (py::object entries = take_parent_entries(self)) {
        py::dict nested;
        if (PyDict_Merge(nested.ptr(), configurable.ptr(), 1) < 0 || PyDict_Update(nested.ptr(), entries.ptr()) < 0)
            throw py::error_already_set();
        configurable = nested;
    }
    if (PyDict_SetItem(invocation.ptr(), n.configurable, configurable.ptr()) < 0) throw py::error_already_set();
    py::object limit = run_fields.get(self, n.recursion_limit);
    if (PyDict_SetItem(invocation.ptr(), n.recursion_limit, limit.ptr()) < 0) throw py::error_already_set();
    debug = has_config && config_value(config, n.debug_state).is(py::bool_(true));
    py::list modes;
    modes.append(zr::borrow(n.values));
    if (debug) modes.append(zr::borrow(n.debug));
    py::object app = run_fields.get(self, n._app);
    PyObject* argv[] = {app.ptr(), initial_state.ptr(), invocation.ptr(), modes.ptr()};
    return zr::steal(PyObject_VectorcallMethod(n.ainvoke, argv, 2, g.kw_stream));
}

// The first run's build and compile, under the build lock: every run that
// starts at the same moment waits for one complete graph.
void compile_first(py::handle self) {
    zr::ObjectLock building(self);
    if (!run_fields.get(self, n._app).is_none()) return;
    py::object graph = zr::getattr(self, n.graph);
    if (run_fields.get(self, n._app).is_none()) set(self, n._app, zr::call_method(graph, n.compile));
}

// Adds the interrupts a "values" chunk's state lists under "__interrupt__"
// (a tuple) to `interrupts`, made on the first.
void collect_interrupts(py::handle values, py::object& interrupts) {
    if (!PyDict_CheckExact(values.ptr())) return;
    PyObject* paused = PyDict_GetItemWithError(values.ptr(), n.dunder_interrupt);
    if (!paused && PyErr_Occurred()) throw py::error_already_set();
    if (!paused || !PyTuple_CheckExact(paused)) return;
    if (!interrupts) interrupts = py::list();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(paused); ++i)
        if (PyList_Append(interrupts.ptr(), PyTuple_GET_ITEM(paused, i)) < 0) throw py::error_already_set();
}

// The final state is the payload of the last "values" chunk. A run that
// paused (an interrupt, with no checkpointer to resume from) ends as the
// graph's own ainvoke ends it: the state, with every interrupt listed under
// "__interrupt__". Each interrupted node's chunk holds its own; the writes of
// the nodes that finished beside it come in a chunk after them, so the last
// chunk alone may hold none of them.
py::object last_values(py::handle chunks) {
    py::object last;
    py::object interrupts;
    for (auto chunk : chunks) {
        if (!chunk_is(chunk, n.values)) continue;
        last = py::reinterpret_borrow<py::object>(chunk);
        collect_interrupts(zr::unpack2(last).second, interrupts);
    }
    if (!last) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    py::object final_state = zr::unpack2(last).second;
    if (interrupts && PyDict_CheckExact(final_state.ptr()) &&
        PyDict_SetItem(final_state.ptr(), n.dunder_interrupt, interrupts.ptr()) < 0)
        throw py::error_already_set();
    return final_state;
}

// The run's final state from its stream chunks, with the debug events under
// "__state_logs__" when the run asked for them.
py::object final_state_of(py::handle chunks, bool debug) {
    py::object final_state = last_values(chunks);
    if (!debug) return final_state;
    py::list logs;
    for (auto chunk : chunks)
        if (chunk_is(chunk, n.debug)) logs.append(zr::unpack2(chunk).second);
    if (PyObject_SetItem(final_state.ptr(), n.state_logs, logs.ptr()) < 0) throw py::error_already_set();
    return final_state;
}

#define INVOKE_PARAMS(P, D, V) P(self) P(initial_state) D(config, "None")
ZR_PARAMS(InvokeParams, INVOKE_PARAMS);

zr::Task invoke(InvokeParams a) {
    if (!zr::truthy(run_fields.get(a.self, n.steps))) {
        warn(a.self, "Pipeline has no steps, returning initial state unchanged.");
        co_return a.initial_state;
    }
    const bool has_config = zr::truthy(a.config);
    if (has_config) check_config_keys(a.config);
    if (run_fields.get(a.self, n._app).is_none()) compile_first(a.self);
    zr::Local failure;
    try {
        bool debug = false;
        py::object aw = start_graph_run(a.self, a.initial_state, a.config, has_config, debug);
        py::object chunks = co_await std::move(aw);
        co_return final_state_of(chunks, debug);
    } catch (py::error_already_set& e) {
        // A nested run's interrupt or parent command is the parent graph's
        // to act on, as a graph run inside a node passes it on.
        if (passes_handling(e)) throw;
        failure = e.value();
    }
    raise_run_failure(failure);
}

// ---- Mermaid diagram ----

#define GENERATE_GRAPH_MERMAID_PARAMS(P, D, V) \
    P(self) P(graph) D(visited, "None") D(max_depth, "10") D(is_root, "True")
ZR_PARAMS(GenerateGraphMermaidParams, GENERATE_GRAPH_MERMAID_PARAMS);

py::object generate_graph_mermaid(GenerateGraphMermaidParams a) {
    py::handle self = a.self;
    py::handle graph = a.graph;
    py::object visited = a.visited.is_none() ? py::object(py::set()) : a.visited;
    py::object max_depth = a.max_depth;
    if (zr::truthy(zr::steal(PyObject_RichCompare(max_depth.ptr(), py::int_(0).ptr(), Py_LE)))) return py::str("");
    py::list lines;
    if (zr::truthy(a.is_root)) lines.append(zr::borrow(G.header.get().ptr()));
    for (auto item : zr::call_method(zr::getattr(graph, n.nodes), n.items)) {
        auto [node_id, node] = zr::unpack2(item);
        py::object data = zr::getattr(node, n.data);
        if (!zr::isinstance(data, G.compiled_state_graph.get().ptr())) {
            lines.append(mermaid_node(node_id));
            continue;
        }
        if (zr::contains(visited, node_id)) continue;
        zr::call_method(visited, n.add, node_id);
        py::object nested_graph = zr::call_method(data, n.get_graph);
        py::object depth = zr::steal(PyNumber_Subtract(max_depth.ptr(), py::int_(1).ptr()));
        py::object nested =
            zr::call_method(self, n._generate_graph_mermaid, nested_graph, visited, depth, py::bool_(false));
        lines.append(zr::steal(PyUnicode_FromFormat("subgraph %S", mermaid_node(node_id).ptr())));
        for (auto line : zr::call_method(nested, n.splitlines))
            lines.append(zr::steal(PyUnicode_Concat(G.indentation.get().ptr(), line.ptr())));
        lines.append(py::str("end"));
    }
    for (auto edge : zr::getattr(graph, n.edges)) {
        py::object source = mermaid_id(zr::getattr(edge, n.source));
        py::object target = mermaid_id(zr::getattr(edge, n.target));
        lines.append(zr::steal(PyUnicode_FromFormat("%S --> %S", source.ptr(), target.ptr())));
    }
    return py::str("\n").attr("join")(lines);
}

py::object get_base_diagram(zr::SelfParams a) {
    py::handle self = a.self;
    py::object graph = zr::getattr(self, n.graph);
    if (graph.is_none()) throw py::value_error("Cannot draw a pipeline without steps.");
    py::object compiled = zr::call_method(graph, n.compile);
    py::object drawable = zr::call_method(compiled, n.get_graph);
    return zr::call_method(self, n._generate_graph_mermaid, drawable);
}

// Each use of a step is drawn as the graph lays it out.
py::object get_step_diagrams(zr::SelfParams a) {
    py::object steps = zr::getattr(a.self, n.steps);
    DrawingScope scope(steps);
    return joined_step_diagrams(G.extract_step_diagrams.get(), steps);
}

py::object get_mermaid_diagram(zr::SelfParams a) {
    zr::RecursionGuard depth(kDrawingDepth);
    return combined_diagram(G.combine_mermaid_diagrams.get(), a.self, n._get_base_diagram, n._get_step_diagrams);
}

// ---- composition operators ----

bool is_step(py::handle o) { return zr::isinstance(o, G.base_step.get().ptr()); }

py::object new_pipeline(py::handle steps, py::handle state_type) {
    PyObject* argv[] = {steps.ptr(), state_type.ptr()};
    return zr::steal(PyObject_Vectorcall(G.pipeline_cls.get().ptr(), argv, 1, g.kw_state_type));
}

// A pipeline carrying this pipeline's state type, recursion limit and name.
py::object new_pipeline_like(py::handle self, py::handle steps) {
    py::object state_type = zr::getattr(self, n._state_type);
    py::object limit = zr::getattr(self, n.recursion_limit);
    py::object name = zr::getattr(self, n.name);
    PyObject* argv[] = {steps.ptr(), state_type.ptr(), limit.ptr(), name.ptr()};
    return zr::steal(PyObject_Vectorcall(G.pipeline_cls.get().ptr(), argv, 1, g.kw_pipeline_settings));
}

py::object with_step(py::handle self, py::handle step) {
    py::list tail;
    tail.append(step);
    return zr::steal(PyNumber_Add(zr::getattr(self, n.steps).ptr(), tail.ptr()));
}

// The keys a state type declares: a model's fields (inherited ones included;
// its __annotations__ holds only its own), a TypedDict's annotations.
py::object declared_keys(py::handle state_type) {
    if (PyType_Check(state_type.ptr())) {
        int model = PyObject_IsSubclass(state_type.ptr(), G.base_model.get().ptr());
        if (model < 0) throw py::error_already_set();
        if (model) return zr::steal(PySet_New(zr::getattr(state_type, n.model_fields).ptr()));
    }
    return zr::steal(PySet_New(zr::getattr(state_type, n.dunder_annotations).ptr()));
}

#define OPERATOR_PARAMS(P, D, V) P(self) P(other)
ZR_PARAMS(OperatorParams, OPERATOR_PARAMS);

py::object pipeline_or(OperatorParams a) {
    py::handle self = a.self;
    py::handle other = a.other;
    if (zr::isinstance(other, G.pipeline_cls.get().ptr())) {
        py::object mine = zr::getattr(self, n.state_type);
        py::object theirs = zr::getattr(other, n.state_type);
        if (zr::truthy(zr::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_NE))))
            throw py::value_error("Cannot combine pipelines with different state types.");
        py::object steps = zr::steal(PyNumber_Add(zr::getattr(self, n.steps).ptr(), zr::getattr(other, n.steps).ptr()));
        return new_pipeline(steps, zr::getattr(self, n._state_type));
    }
    if (is_step(other)) return new_pipeline(with_step(self, other), zr::getattr(self, n._state_type));
    return py::none();
}

py::object pipeline_lshift(OperatorParams a) {
    py::handle self = a.self;
    py::handle other = a.other;
    if (is_step(other)) return new_pipeline_like(self, with_step(self, other));
    py::object subgraph = zr::import_attr("zorvik_pipeline.steps._func", "subgraph");
    py::object parent_keys = declared_keys(zr::getattr(self, n.state_type));
    py::object child_keys = declared_keys(zr::getattr(other, n.state_type));
    py::dict input_map;
    for (auto key : child_keys)
        if (PySet_Contains(parent_keys.ptr(), key.ptr()) == 1) input_map[key] = key;
    py::object output_map = zr::steal(PyObject_CallOneArg(G.deepcopy.get().ptr(), input_map.ptr()));
    py::object name = zr::getattr(other, n.name);
    PyObject* argv[] = {other.ptr(), input_map.ptr(), output_map.ptr(), name.ptr()};
    py::object nested = zr::steal(PyObject_Vectorcall(subgraph.ptr(), argv, 1, g.kw_subgraph));
    return new_pipeline_like(self, with_step(self, nested));
}

py::object pipeline_rshift(OperatorParams a) {
    py::handle self = a.self;
    py::handle other = a.other;
    if (!is_step(other)) return zr::call_method(other, n.dunder_lshift, self);
    py::list steps;
    steps.append(other);
    py::object state_type = zr::getattr(self, n._state_type);
    py::object limit = zr::getattr(self, n.recursion_limit);
    PyObject* argv[] = {steps.ptr(), state_type.ptr(), limit.ptr()};
    py::object first = zr::steal(PyObject_Vectorcall(G.pipeline_cls.get().ptr(), argv, 1, g.kw_state_type_limit));
    return zr::call_method(first, n.dunder_lshift, self);
}

void intern_names() {
    n.init();
    run_fields.init({"steps", "_app", "recursion_limit"});
    g.kw_pipeline_settings = zr::keep(py::make_tuple("state_type", "recursion_limit", "name"));
    g.kw_state_type = zr::keep(py::make_tuple("state_type"));
    g.kw_state_type_limit = zr::keep(py::make_tuple("state_type", "recursion_limit"));
    g.kw_subgraph = zr::keep(py::make_tuple("input_state_map", "output_state_map", "name"));
    g.kw_stream = zr::keep(py::make_tuple("config", "stream_mode"));
    g.kw_extras = zr::keep(py::make_tuple("extras"));
}

}  // namespace

void exec_pipeline_pipeline(py::module_ m) {
    intern_names();
    zr::import_all(m, {
                          {"asyncio", nullptr, &G.asyncio},
                          {"copy", "deepcopy", &G.deepcopy},
                          {"typing", "TYPE_CHECKING"},
                          {"typing", "Any"},
                          {"typing", "TypedDict"},
                          {"typing", "is_typeddict", &G.is_typeddict},
                          {"zorvik_core.utils.imports", "check_optional_packages", &G.check_optional_packages},
                          {"zorvik_core.utils.logger_manager", "LoggerManager", &G.logger_manager},
                          {"zorvik_inference.exceptions", "BaseInvokerError", &G.invoker_error},
                          {"langgraph.graph", "END", &G.end},
                          {"langgraph.graph", "START", &G.start},
                          {"langgraph.graph", "StateGraph", &G.state_graph},
                          {"langgraph.graph.state", "CompiledStateGraph", &G.compiled_state_graph},
                          {"pydantic", "BaseModel", &G.base_model},
                          {"zorvik_pipeline.pipeline.states", "RAGState", &G.rag_state},
                          {"zorvik_pipeline.steps.pipeline_step", "BasePipelineStep", &G.base_step},
                          {"zorvik_pipeline.steps.terminator_step", "TerminatorStep"},
                          {"zorvik_pipeline.utils.mermaid", "MERMAID_HEADER", &G.header},
                          {"zorvik_pipeline.utils.mermaid", "combine_mermaid_diagrams", &G.combine_mermaid_diagrams},
                          {"zorvik_pipeline.utils.mermaid", "extract_step_diagrams", &G.extract_step_diagrams},
                      });
    m.attr("INDENTATION") = py::str("    ");
    G.indentation = zr::Global(m, "INDENTATION");
    G.pipeline_cls = zr::Global(m, "Pipeline");
    zr::ClassBuilder cb(m, "Pipeline");
    cb.defaults({"RAGState"});
    cb.doc(
        "A pipeline of steps, built into a LangGraph state graph and run asynchronously.\n\n"
        "Attributes:\n"
        "    steps (list[BasePipelineStep]): The steps, in run order.\n"
        "    recursion_limit (int): The graph's recursion limit for each run.\n"
        "    name (str | None): The pipeline's name.\n\n"
        "Example:\n"
        "    pipeline = Pipeline([retrieve_step, generate_step])\n"
        "    final_state = await pipeline.invoke({\"user_query\": \"What is RAG?\"})");
    cb.method("__init__", pipeline_init,
              {"Initialize the pipeline.\n\n"
               "Args:\n"
               "    steps (list[BasePipelineStep] | None): The steps; the list itself is kept.\n"
               "    state_type (type): A TypedDict class or a pydantic BaseModel subclass. Defaults to\n"
               "        RAGState.\n"
               "    recursion_limit (int): The graph's recursion limit. Defaults to 30.\n"
               "    name (str | None): The pipeline's name. Defaults to None.\n"
               "    cache_store (BaseCache | None): A cache store whose wrapper replaces `invoke`.\n"
               "    cache_config (dict[str, Any] | None): The cache options; copied, never changed."});
    cb.property("state_type", get_state_type, set_state_type,
                "The pipeline's state type; setting a different one rebuilds a built graph.");
    cb.static_method("_validate_state_type", ValidateStateTypeParams::signature, validate_state_type);
    cb.property("graph", get_graph, nullptr, "The pipeline's StateGraph, built on first use.");
    cb.methods({
        {"_generate_graph_mermaid", generate_graph_mermaid,
         "Mermaid text of a drawable graph: its nodes (nested graphs as blocks), then its edges."},
        {"_get_base_diagram", get_base_diagram, "Mermaid text of the pipeline's compiled graph."},
        {"_get_step_diagrams", get_step_diagrams, "The Mermaid lines the steps draw themselves."},
        {"get_mermaid_diagram", get_mermaid_diagram,
         "The pipeline as Mermaid flowchart text.\n\nReturns:\n    str: The diagram."},
        {"build_graph", build_graph, "Build the state graph from the current steps and compile it."},
        {"invoke", invoke,
         "Run the pipeline.\n\n"
         "Args:\n"
         "    initial_state (dict[str, Any] | BaseModel): The initial state.\n"
         "    config (dict[str, Any] | None): The run configuration, handed to the steps as\n"
         "        \"configurable\". \"debug_state\" set to True adds the graph's debug events under\n"
         "        \"__state_logs__\".\n\n"
         "Returns:\n"
         "    dict[str, Any]: The final state."},
        {"__or__", pipeline_or,
         "Chain with `|`: this pipeline's steps followed by `other`'s steps or by the step `other`.\n\n"
         "Returns:\n    Pipeline | None: None when `other` is neither a pipeline nor a step.\n\n"
         "Raises:\n    ValueError: When two pipelines have different state types."},
        {"__lshift__", pipeline_lshift,
         "Include with `<<`: a step is appended; a pipeline is nested as one subgraph step."},
        {"__rshift__", pipeline_rshift, "Include with `>>`: `other` first, then this pipeline nested after it."},
    });
    cb.derive({});
}

}  // namespace zp
