// zorvik_pipeline.utils.async_utils: calling user code that may or may not be
// a coroutine function without blocking the event loop.
#include "async_utils.hpp"

#include <vector>

#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "control_flow.hpp"

namespace zp {

namespace {

zr::Global g_inspect, g_asyncio;

#define ASYNC_UTILS_NAMES(X) \
    X(dunder_call, "__call__") X(iscoroutinefunction) X(isawaitable) X(to_thread) X(_is_coroutine_marker) X(gather) \
        X(ensure_future) X(get_running_loop) X(create_task) X(wait) X(done) X(cancel) X(cancelled) X(cancelling) X(exception) \
        X(CancelledError) X(FIRST_EXCEPTION) X(name)
struct {
    ZR_NAMES(ASYNC_UTILS_NAMES)
} n;
PyObject* s_execute_callable = nullptr;  // our function object, kept for the interpreter's lifetime
PyObject* s_kw_return_when = nullptr;    // ("return_when",)

bool is_coroutine_function_object(py::handle func) {
    // inspect looks through bound methods to their function.
    PyObject* f = func.ptr();
    while (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    const bool ours = zr::is_function(f);
    if (ours || PyFunction_Check(f)) {
        if (!ours) {
            PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
            if (code->co_flags & CO_COROUTINE) return true;
        }
        // inspect also accepts a function marked by markcoroutinefunction
        // (ours are all marked that way; they have no code object): the mark
        // is an attribute in the function's own __dict__ (the function type
        // has none), read here without a Python-level call.
        PyObject* attrs = ours ? zr::function_dict(f) : reinterpret_cast<PyFunctionObject*>(f)->func_dict;
        if (!attrs) return false;
        PyObject* mark = PyDict_GetItemWithError(attrs, n._is_coroutine_marker);
        if (!mark) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        py::object held = zr::borrow(mark);
        return held.is(zr::getattr(g_inspect.get(), n._is_coroutine_marker));
    }
    py::object answer = zr::call_method(g_inspect.get(), n.iscoroutinefunction, func);
    return zr::truthy(answer);
}

// The slots of execute_callable's `(func, *args, **kwargs)`, given where it
// is bound: a view's list has no `*args` form, and `args` names the view's
// own Args, so the tuple slot is read as `positional`.
#define EXECUTE_CALLABLE_SLOTS(P, D, V) P(func) P(positional) V(kwargs)
ZR_PARAMS(ExecuteCallableSlots, EXECUTE_CALLABLE_SLOTS);

zr::Task execute_callable(zr::Args bound) {
    ExecuteCallableSlots a{bound};
    py::object& func = a.func;
    if (is_coroutine_function(func)) {
        py::object aw = zr::steal(PyObject_Call(func.ptr(), a.positional.ptr(), a.kwargs.ptr()));
        py::object result = co_await std::move(aw);
        co_return result;
    }
    // asyncio.to_thread(func, *args, **kwargs): runs on the loop's default
    // executor, with a copy of the current context.
    zr::Local thread_args = zr::prepended(func, a.positional);
    zr::Local to_thread = zr::getattr(g_asyncio.get(), n.to_thread);
    py::object aw = zr::steal(PyObject_Call(to_thread.ptr(), thread_args.ptr(), a.kwargs.ptr()));
    py::object result = co_await std::move(aw);
    // A plain callable may hand back an awaitable (a lambda calling an `async
    // def` function): it is awaited here, on the loop, so no coroutine ends up
    // in the state unawaited.
    if (!is_awaitable(result)) co_return result;
    py::object pending = std::move(result);
    py::object awaited = co_await std::move(pending);
    co_return awaited;
}

// asyncio's public API, read at each use like a Python module's globals.
py::object asyncio_attr(PyObject* name) {
    // The step modules may get here before anything imported this one.
    if (!n.gather) zr::import_attr("zorvik_pipeline.utils.async_utils", "execute_callable");
    return zr::getattr(g_asyncio.get(), name);
}

bool is_cancellation(py::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), asyncio_attr(n.CancelledError).ptr()) != 0;
}

// A task of the running loop for one run: a coroutine goes to the loop's
// create_task, as gather would hand it; any other awaitable (or a future)
// through ensure_future, which also refuses what cannot be awaited.
py::object start_task(py::handle create_task, py::handle run) {
    if (PyCoro_CheckExact(run.ptr()) || zr::is_cpp_coroutine(run.ptr()))
        return zr::steal(PyObject_CallOneArg(create_task.ptr(), run.ptr()));
    py::object ensure_future = asyncio_attr(n.ensure_future);
    return zr::steal(PyObject_CallOneArg(ensure_future.ptr(), run.ptr()));
}

// Replaces each run of the list `runs` by its task, in order. When one cannot
// start, the runs after it are closed unstarted and dropped, so the list holds
// exactly the tasks started, and the error propagates.
void start_tasks(py::handle runs) {
    PyObject* list = runs.ptr();
    py::object get_running_loop = asyncio_attr(n.get_running_loop);
    py::object loop = zr::steal(PyObject_CallNoArgs(get_running_loop.ptr()));
    py::object create_task = zr::getattr(loop, n.create_task);
    const Py_ssize_t count = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < count; ++i) {
        try {
            py::object task = start_task(create_task, PyList_GET_ITEM(list, i));
            if (PyList_SetItem(list, i, task.release().ptr()) < 0) throw py::error_already_set();
        } catch (py::error_already_set&) {
            zr::close_all(zr::steal(PyList_GetSlice(list, i, count)));
            if (PyList_SetSlice(list, i, count, nullptr) < 0) throw py::error_already_set();
            throw;
        }
    }
}

// asyncio.gather(*tasks): results in order, the first failure at once.
py::object gather_tasks(py::handle tasks) {
    py::object gather = asyncio_attr(n.gather);
    return zr::steal(
        PyObject_Vectorcall(gather.ptr(), PySequence_Fast_ITEMS(tasks.ptr()), PyList_GET_SIZE(tasks.ptr()), nullptr));
}

// Whether cancel() was already asked of `task` and not withdrawn: asking
// again would cut short the clean-up it may be doing. A plain future has no
// such count; cancelled, it is done at once.
bool being_cancelled(py::handle task) {
    PyObject* cancelling = PyObject_GetAttr(task.ptr(), n.cancelling);
    if (!cancelling) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object count = zr::steal(PyObject_CallNoArgs(zr::steal(cancelling).ptr()));
    return zr::truthy(count);
}

// The tasks of `tasks` not done yet; when `cancel`, each is first cancelled,
// unless that was asked of it already.
py::list pending_tasks(py::handle tasks, bool cancel) {
    py::list pending;
    for (auto task : tasks) {
        if (zr::truthy(zr::call_method(task, n.done))) continue;
        if (cancel && !being_cancelled(task)) zr::call_method(task, n.cancel);
        pending.append(task);
    }
    return pending;
}

// asyncio.wait(pending): done once every one of them is or, with
// `first_exception`, as soon as one raises.
py::object wait_for(py::handle pending, bool first_exception) {
    py::object wait = asyncio_attr(n.wait);
    if (!first_exception) return zr::steal(PyObject_CallOneArg(wait.ptr(), pending.ptr()));
    py::object when = asyncio_attr(n.FIRST_EXCEPTION);
    PyObject* argv[] = {pending.ptr(), when.ptr()};
    return zr::steal(PyObject_Vectorcall(wait.ptr(), argv, 1, s_kw_return_when));
}

// What an ended task raised (marked retrieved, as gather does for its own);
// None when it returned or was cancelled.
py::object error_of(py::handle task) {
    if (zr::truthy(zr::call_method(task, n.cancelled))) return py::none();
    return zr::call_method(task, n.exception);
}

// The first failure, in run order, among the ended tasks of `tasks`: what one
// raised that is no control flow. Null when none failed.
py::object first_failure(py::handle tasks) {
    for (auto task : tasks) {
        if (!zr::truthy(zr::call_method(task, n.done))) continue;
        py::object error = error_of(task);
        if (!error.is_none() && !is_control_flow(error)) return error;
    }
    return py::object();
}

// Cancels the tasks of the list `runs` (now tasks) still running and waits
// until every one has ended. Cancelled again meanwhile, it goes on waiting
// (cancelling any task that has withdrawn its cancellation): nothing of the
// node may outlive it. Returns the first cancellation met meanwhile, or None.
zr::Task cancel_and_settle(GatherParams a) {
    zr::Local cancelled = py::none();
    for (;;) {
        zr::Local pending = pending_tasks(a.runs, true);
        if (PyList_GET_SIZE(pending.ptr()) == 0) break;
        try {
            py::object waiting = wait_for(pending, false);
            co_await std::move(waiting);
        } catch (py::error_already_set& e) {
            if (!is_cancellation(e.value())) throw;
            if (cancelled.is_none()) cancelled = e.value();
        }
    }
    for (auto task : a.runs) error_of(task);
    co_return cancelled;
}

// Once a run has paused, awaits the others to their end. Returns what ends
// the node instead: the first failure among them or the node's own
// cancellation (the runs still going are left to the caller to cancel);
// None when every run ended.
zr::Task await_beside_pause(GatherParams a) {
    for (;;) {
        zr::Local pending = pending_tasks(a.runs, false);
        if (PyList_GET_SIZE(pending.ptr()) == 0) co_return py::none();
        py::object cancelled;
        try {
            py::object waiting = wait_for(pending, true);
            co_await std::move(waiting);
        } catch (py::error_already_set& e) {
            if (!is_cancellation(e.value())) throw;
            cancelled = e.value();
        }
        if (cancelled) co_return cancelled;
        if (py::object failure = first_failure(a.runs)) co_return failure;
    }
}

// Refuses a run in which two or more of the runs paused: they share the node,
// and LangGraph hands resume values to a node's interrupts in the order they
// are raised, which concurrent runs do not keep from one run to the next, so
// an answer could reach the wrong run.
void refuse_concurrent_pauses(GatherParams a, const ConcurrentRuns* kind) {
    py::list paused;
    Py_ssize_t index = 0;
    for (auto task : a.runs) {
        if (is_interrupt(error_of(task))) paused.append(kind->label(a.step, index));
        ++index;
    }
    const Py_ssize_t count = PyList_GET_SIZE(paused.ptr());
    if (count < 2) return;
    py::object listed = zr::steal(PyUnicode_Join(py::str(", ").ptr(), paused.ptr()));
    py::object name = zr::getattr(a.step, n.name);
    py::object text = zr::steal(PyUnicode_FromFormat(
        "%s %R runs its %s in one node%s, and %zd of them paused in the same run: %U. LangGraph matches resume "
        "values to one node's interrupts by the order they are raised, so an answer could reach the wrong %s. %s",
        kind->kind, name.ptr(), kind->runs, kind->node, count, listed.ptr(), kind->run, kind->remedy));
    raise_concurrent_pauses(text);
}

}  // namespace

zr::Task await_gathered(GatherParams a, const ConcurrentRuns* kind) {
    zr::Local ending;  // what the node ends with once its tasks are settled
    bool started = false;
    try {
        start_tasks(a.runs);
        started = true;
        py::object gathered = gather_tasks(a.runs);
        py::object results = co_await std::move(gathered);
        co_return results;
    } catch (py::error_already_set& e) {
        // Closed (GeneratorExit) or exiting, the node cannot wait for anything.
        if (!e.matches(PyExc_Exception) && !is_cancellation(e.value())) throw;
        ending = e.value();
    }
    // A failure or a cancellation ends every run; a pause lets the others end.
    bool settle = !started || !is_control_flow(ending);
    if (!settle) {
        zr::Task rest = await_beside_pause(a);
        py::object instead = co_await std::move(rest);
        settle = !instead.is_none();
        if (settle) ending = instead;
    }
    if (settle) {
        zr::Task settling = cancel_and_settle(a);
        py::object cancelled = co_await std::move(settling);
        // The node's own cancellation meanwhile ends it as cancelled.
        if (!cancelled.is_none() && !is_cancellation(ending)) ending = cancelled;
    } else {
        refuse_concurrent_pauses(a, kind);
    }
    zr::reraise(ending);
}

py::object start_execution(py::handle executor, py::handle func, py::handle arg) {
    if (executor.ptr() == s_execute_callable && is_coroutine_function(func))
        return zr::steal(PyObject_CallOneArg(func.ptr(), arg.ptr()));
    PyObject* argv[] = {func.ptr(), arg.ptr()};
    return zr::steal(PyObject_Vectorcall(executor.ptr(), argv, 2, nullptr));
}

// inspect.iscoroutinefunction(func), answering the common case (an `async
// def` function) without the Python-level call. An object whose __call__ is
// a coroutine function counts as one too, as LangGraph treats node actions;
// a class does not (calling it makes an instance, not a coroutine).
bool is_coroutine_function(py::handle func) {
    // Other modules may ask before anything imported this one.
    if (!n.dunder_call) zr::import_attr("zorvik_pipeline.utils.async_utils", "execute_callable");
    if (is_coroutine_function_object(func)) return true;
    // A function's or a bound method's __call__ is the type's own slot, never
    // a coroutine function.
    if (PyFunction_Check(func.ptr()) || zr::is_function(func) || PyMethod_Check(func.ptr()) || PyType_Check(func.ptr()))
        return false;
    PyObject* call = PyObject_GetAttr(func.ptr(), n.dunder_call);
    if (!call) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return is_coroutine_function_object(zr::steal(call));
}

bool is_awaitable(py::handle obj) {
    PyObject* o = obj.ptr();
    // The usual results of a plain call, none of them awaitable.
    if (o == Py_None || PyDict_CheckExact(o) || PyUnicode_CheckExact(o) || PyList_CheckExact(o) ||
        PyLong_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o) || PyTuple_CheckExact(o))
        return false;
    if (PyCoro_CheckExact(o) || zr::is_cpp_coroutine(o)) return true;
    // Other modules may ask before anything imported this one.
    if (!n.isawaitable) zr::import_attr("zorvik_pipeline.utils.async_utils", "execute_callable");
    py::object answer = zr::call_method(g_inspect.get(), n.isawaitable, obj);
    return zr::truthy(answer);
}

void exec_async_utils(py::module_ m) {
    n.init();
    zr::import_all(m, {
                          {"asyncio", nullptr, &g_asyncio},
                          {"inspect", nullptr, &g_inspect},
                          {"typing", "Any"},
                          {"typing", "Callable"},
                      });
    zr::def_async(m, "execute_callable", "(func, *args, **kwargs)", execute_callable,
                  {"Execute a callable, awaiting it when it is a coroutine function.\n\n"
                   "A coroutine function, or an object whose __call__ is one, is awaited on the event\n"
                   "loop; any other callable runs on a worker thread through asyncio.to_thread, so the\n"
                   "loop never blocks. When that call returns an awaitable (inspect.isawaitable), such\n"
                   "as a lambda calling an async function, the awaitable is then awaited on the loop\n"
                   "and its result returned.\n\n"
                   "Args:\n"
                   "    func (Callable[..., Any]): The callable to execute.\n"
                   "    *args (Any): Positional arguments for the callable.\n"
                   "    **kwargs (Any): Keyword arguments for the callable.\n\n"
                   "Returns:\n"
                   "    Any: The result of the callable."});
    s_execute_callable = py::object(m.attr("execute_callable")).release().ptr();
    s_kw_return_when = zr::keep(py::make_tuple("return_when"));
}

}  // namespace zp
