// zorvik_pipeline.steps.map_reduce_step: maps a function or component over the
// items of list inputs concurrently and reduces the results.
#include <optional>
#include <vector>

#include "../../runtime/function.hpp"
#include "../../runtime/own_methods.hpp"
#include "../module_table.hpp"
#include "../utils/async_utils.hpp"
#include "pipeline_step.hpp"
#include "step_helpers.hpp"

namespace zp {

namespace {

// Module-level names, read at each use like a Python module's globals.
struct {
    zr::Global asyncio;
    zr::Global component;
    zr::Global execute_callable;
} G;

// The `execute_callable` this module was loaded with, to tell when it is
// still the one used.
PyObject* g_execute_callable = nullptr;
// A step that keeps the class's own `_apply_map`.
zr::OwnMethod own_apply_map;

#define MAP_REDUCE_STEP_NAMES(X) X(map_func) X(reduce_func) X(output_state) X(iscoroutine) X(items) \
    X(run) X(_prepare_mapped_inputs) X(_prepare_mapped_inputs_for_each_item) X(_apply_map)
struct {
    ZR_NAMES(MAP_REDUCE_STEP_NAMES)
} n;

#define MAP_REDUCE_INIT_PARAMS(P, D, V) \
    P(self) P(name) P(input_state_map) P(output_state) P(map_func) D(reduce_func, "_return_results") \
    MAPPED_STEP_PARAMS(P, D, V)
ZR_PARAMS(MapReduceInitParams, MAP_REDUCE_INIT_PARAMS);

py::object init(MapReduceInitParams a) {
    py::handle self = a.self;
    init_mapped_step(a, a.input_state_map);
    if (!zr::isinstance(a.map_func, G.component.get()))
        require_callable(self, a.name, "map_func", a.map_func, "must be a Component or callable");
    require_callable(self, a.name, "reduce_func", a.reduce_func);
    require_key(self, a.name, "output_state", a.output_state);
    zr::setattr(self, n.map_func, a.map_func);
    zr::setattr(self, n.reduce_func, a.reduce_func);
    zr::setattr(self, n.output_state, a.output_state);
    return py::none();
}

py::object get_error_context(ErrorContextParams a) {
    py::handle self = a.self;
    py::handle exception = a.exception;
    py::object map_func = zr::getattr(self, n.map_func);
    py::object reduce_func = zr::getattr(self, n.reduce_func);
    py::object details = zr::steal(PyUnicode_FromFormat(
        "Map function: %U. Reduce function: %U. ", zr::type_name(map_func).ptr(), zr::type_name(reduce_func).ptr()));
    return step_error_context(self, exception, a.state, "execution", details);
}

// An item as the keyword inputs of `component.run(**item)`; anything but a
// mapping is refused in the interpreter's own words.
py::object as_kwargs(py::handle item, py::handle component) {
    if (PyDict_CheckExact(item.ptr())) return zr::borrow(item.ptr());
    if (!PyDict_Check(item.ptr()) && !PyObject_HasAttrString(item.ptr(), "keys")) {
        PyErr_Format(PyExc_TypeError, "%.200s.run() argument after ** must be a mapping, not %.200s",
                     Py_TYPE(component.ptr())->tp_name, Py_TYPE(item.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::dict copy;
    if (PyDict_Merge(copy.ptr(), item.ptr(), 1) < 0) throw py::error_already_set();
    return copy;
}

// How one item's run is started: the component's `run(**item)`, or the map
// function through execute_callable. Which of the two, and the objects it
// calls, are read once for all the items of a run.
struct ItemRunner {
    py::object component_run;  // the component's bound `run`, or null
    py::object map_func;
    py::object executor;  // the module's execute_callable, as read for this run

    explicit ItemRunner(py::handle func) : map_func(zr::borrow(func.ptr())) {
        if (zr::isinstance(func, G.component.get())) {
            component_run = zr::getattr(func, n.run);
        } else {
            executor = G.execute_callable.get();
        }
    }

    // One item's run, the awaitable `_apply_map` awaits.
    py::object operator()(py::handle item) const {
        if (component_run) {
            // run(**item): any mapping, as a Python call would take it.
            py::object kwargs = as_kwargs(item, map_func);
            return awaitable_run(map_func,
                                 zr::steal(PyObject_Call(component_run.ptr(), py::tuple().ptr(), kwargs.ptr())));
        }
        return start_execution(executor, map_func, item);
    }
};

// Whether each item's run can be the item's task itself (decided once per
// run, for a step that keeps its own `_apply_map`, which would only await the
// item's run): that run is a coroutine function's call.
bool runs_items_directly(const ItemRunner& runner) {
    if (runner.component_run) return is_coroutine_function(runner.component_run);
    return runner.executor.ptr() == g_execute_callable && is_coroutine_function(runner.map_func);
}

// asyncio.iscoroutine(o)
bool is_coroutine(py::handle o) {
    py::object iscoroutine = zr::getattr(G.asyncio.get(), n.iscoroutine);
    return zr::truthy(zr::steal(PyObject_CallOneArg(iscoroutine.ptr(), o.ptr())));
}

// Every item's run, not yet started: through `_apply_map`, or the item's
// run itself when that is all `_apply_map` would await.
py::list start_map_runs(py::handle self, py::handle state, py::handle config) {
    py::object items = zr::call_method(self, n._prepare_mapped_inputs_for_each_item, state, config);
    py::list map_runs;
    try {
        std::optional<ItemRunner> runner;
        if (own_apply_map.ours(self)) runner.emplace(zr::getattr(self, n.map_func));
        if (runner && runs_items_directly(*runner)) {
            for (auto item : items) map_runs.append((*runner)(item));
        } else {
            for (auto item : items) map_runs.append(zr::call_method(self, n._apply_map, item));
        }
    } catch (py::error_already_set&) {
        zr::close_all(map_runs);
        throw;
    }
    return map_runs;
}

// The item at `index` as the refusal of concurrent pauses names it.
py::object item_label(py::handle, Py_ssize_t index) { return zr::steal(PyUnicode_FromFormat("item %zd", index)); }

const ConcurrentRuns kItems = {
    .kind = "Map-reduce step",
    .runs = "items",
    .node = "",
    .run = "item",
    .remedy =
        "For one pause per item, ask about every item in one interrupt() (before the step, say), run the "
        "items one at a time, or send each item to a node of its own with LangGraph's Send, each pause "
        "then with its own interrupt id.",
    .label = item_label,
};

zr::Task execute(StepRunParams a) {
    py::object& self = a.self;
    zr::Local<py::tuple> runs;
    {
        py::object state = plain_state(a.state);
        runs = py::make_tuple(start_map_runs(self, state, a.config), self);
    }
    zr::Local reduced;
    {
        zr::Task items = await_gathered({zr::args_of(runs)}, &kItems);
        py::object map_results = co_await std::move(items);
        py::object reduce_func = zr::getattr(self, n.reduce_func);
        reduced = zr::steal(PyObject_CallOneArg(reduce_func.ptr(), map_results.ptr()));
    }
    // A reduce function may be a coroutine function: its result is awaited.
    if (is_coroutine(reduced)) {
        py::object pending = reduced;
        reduced = co_await std::move(pending);
    }
    py::dict update;
    update[zr::getattr(self, n.output_state)] = reduced;
    co_return update;
}

// The prepared inputs, entry by entry in their order: which of them are split
// into items (the list and tuple values), and the length those share.
struct ItemInputs {
    py::list names, values;
    std::vector<bool> split;
    py::list lengths;               // of the split values, for the report of unequal ones
    Py_ssize_t common_length = -1;  // none is split while negative
    bool unequal = false;

    void add(py::handle name, py::handle value) {
        const bool is_list = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
        names.append(name);
        values.append(value);
        split.push_back(is_list);
        if (!is_list) return;
        const Py_ssize_t length = PySequence_Size(value.ptr());
        if (length < 0) throw py::error_already_set();
        lengths.append(py::int_(length));
        if (common_length < 0)
            common_length = length;
        else if (length != common_length)
            unequal = true;
    }

    // Every item starts as a copy of one template holding all the names in
    // order and the repeated values; only the split values are then put in,
    // over keys the copy already has.
    py::list items() const {
        const Py_ssize_t count = PyList_GET_SIZE(names.ptr());
        py::dict first;
        for (Py_ssize_t k = 0; k < count; ++k)
            set(first, k, split[k] ? py::handle(Py_None) : py::handle(PyList_GET_ITEM(values.ptr(), k)));
        py::list result;
        for (Py_ssize_t i = 0; i < common_length; ++i) {
            py::object item = zr::steal(PyDict_Copy(first.ptr()));
            for (Py_ssize_t k = 0; k < count; ++k)
                if (split[k]) set(item, k, zr::steal(PySequence_GetItem(PyList_GET_ITEM(values.ptr(), k), i)));
            result.append(item);
        }
        return result;
    }

  private:
    // item[names[k]] = value
    void set(py::handle item, Py_ssize_t k, py::handle value) const {
        if (PyDict_SetItem(item.ptr(), PyList_GET_ITEM(names.ptr(), k), value.ptr()) < 0) throw py::error_already_set();
    }
};

// One item per position of the list and tuple inputs; every other input is
// repeated, the same object, in each item.
py::object prepare_mapped_inputs_for_each_item(StepRunParams a) {
    py::object inputs = zr::call_method(a.self, n._prepare_mapped_inputs, a.state, a.config);
    ItemInputs entries;
    for (auto entry : zr::call_method(inputs, n.items)) {
        auto [name, value] = zr::unpack2(entry);
        entries.add(name, value);
    }
    if (entries.common_length < 0) {
        py::list result;
        result.append(inputs);
        return result;
    }
    if (entries.unequal) {
        py::object text = zr::steal(PyUnicode_FromFormat(
            "All iterable inputs must have the same length. Found lengths: %R", entries.lengths.ptr()));
        PyErr_SetObject(PyExc_ValueError, text.ptr());
        throw py::error_already_set();
    }
    return entries.items();
}

#define APPLY_MAP_PARAMS(P, D, V) P(self) P(input_item)
ZR_PARAMS(ApplyMapParams, APPLY_MAP_PARAMS);

zr::Task apply_map(ApplyMapParams a) {
    py::object aw = ItemRunner(zr::getattr(a.self, n.map_func))(a.input_item);
    py::object result = co_await std::move(aw);
    co_return result;
}

}  // namespace

void exec_map_reduce_step(py::module_ m) {
    n.init();

    import_step_names(m);
    zr::import_all(m, {
                          {"asyncio", nullptr, &G.asyncio},
                          {"typing", "Callable"},
                          {"zorvik_core.schema", "Component", &G.component},
                          {"zorvik_pipeline.utils.async_utils", "execute_callable", &G.execute_callable},
                          {"zorvik_pipeline.utils.error_handling", "ErrorContext"},
                          {"zorvik_pipeline.utils.has_inputs_mixin", "HasInputsMixin"},
                      });
    g_execute_callable = zr::keep(m.attr("execute_callable"));

    // The default reduce function hands the map results on unchanged. A plain
    // Python function, so that failure records name its type as they would
    // for any function a user passes.
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = m.attr("__name__");
    zr::steal(PyRun_String("def _return_results(results):\n    return results\n", Py_file_input, ns.ptr(), ns.ptr()));
    py::object identity = ns["_return_results"];
    identity.attr("__qualname__") = py::str("MapReduceStep._return_results");
    identity.attr("__doc__") = py::str("The default reduce function: the list of map results, unchanged.");
    py::dict defaults;
    defaults["_return_results"] = identity;

    zr::ClassBuilder cb(m, "MapReduceStep");
    cb.defaults(defaults);
    cb.doc(
        "A pipeline step that maps a function or component over its inputs and reduces the results.\n\n"
        "Every list or tuple input is split into items, one per position (all of them must have the\n"
        "same length); every other input is repeated in each item. The map function runs on all items\n"
        "concurrently, and the reduce function turns the list of results, in item order, into the value\n"
        "stored under the output key. When an item fails, the others are cancelled and awaited before\n"
        "the failure leaves the step.\n\n"
        "The items share the step's graph node. A map function may call LangGraph's interrupt(): the\n"
        "node pauses once the other items have ended, and resumed, runs every item again, as a node\n"
        "does. Two or more items that pause in the same run are refused with a ConcurrentPausesError\n"
        "naming the step and the items, since LangGraph could hand an answer to the wrong item: ask\n"
        "about every item in one interrupt(), or send each item to a node of its own with LangGraph's\n"
        "Send.\n\n"
        "Attributes:\n"
        "    map_func (Component | Callable[[dict[str, Any]], Any]): Applied to each item.\n"
        "    reduce_func (Callable[[list[Any]], Any]): Combines the map results.\n"
        "    output_state (str): The state key that receives the reduced result.");
    cb.methods({
        {"__init__", init,
         "Initialize the step.\n\n"
         "Args:\n"
         "    name (str): The step's name.\n"
         "    input_state_map (dict[str, str]): Input name to state key.\n"
         "    output_state (str): The state key that receives the reduced result.\n"
         "    map_func (Component | Callable[[dict[str, Any]], Any]): Applied to each item: a\n"
         "        component runs with the item as keyword inputs, a callable receives the item.\n"
         "    reduce_func (Callable[[list[Any]], Any]): Combines the map results. Defaults to\n"
         "        returning them unchanged.\n"
         "    runtime_config_map (dict[str, str] | None): Input name to configuration key.\n"
         "    fixed_args (dict[str, Any] | None): Input name to fixed value.\n"
         "    retry_config (RetryConfig | None): Retry configuration of the node.\n\n"
         "Raises:\n"
         "    TypeError: When `map_func` is neither a Component nor callable, `reduce_func` is not\n"
         "        callable, or `output_state` is unhashable."},
        {"_get_error_context", get_error_context,
         "Describe a failure of the step, with the map and reduce function types."},
        {"execute", StepRunParams::signature, execute,
         "Map over the items concurrently, then reduce.\n\n"
         "Returns:\n    dict[str, Any]: The reduced result under the output key.\n\n"
         "Raises:\n    ValueError: When the list inputs differ in length.\n"
         "    ConcurrentPausesError: When two or more items pause in the same run."},
        {"_apply_map", apply_map, "Apply the map function to one item."},
        {"_prepare_mapped_inputs_for_each_item", prepare_mapped_inputs_for_each_item,
         "Split the prepared inputs into items.\n\n"
         "Returns:\n    list[dict[str, Any]]: One mapping per item."},
    });
    py::object cls = cb.derive({"BasePipelineStep", "HasInputsMixin"});
    own_apply_map.init(cls, {"_apply_map"});
}

}  // namespace zp
