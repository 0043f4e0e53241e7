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
    X(dunder_call, "__call__") X(iscoroutinefunction) X(isawaitable) X(to_thread) X(_is_coroutine_marker) X(gather) X(_children)
struct {
    ZR_NAMES(ASYNC_UTILS_NAMES)
    PyObject* kw_return_exceptions;
} n;
PyObject* s_execute_callable = nullptr;  // our function object, kept for the interpreter's lifetime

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

zr::Task execute_callable(zr::Args a) {
    py::object& func = a[0];
    py::object& args = a[1];
    py::object& kwargs = a[2];
    if (is_coroutine_function(func)) {
        py::object aw = zr::steal(PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()));
        py::object result = co_await std::move(aw);
        co_return result;
    }
    // asyncio.to_thread(func, *args, **kwargs): runs on the loop's default
    // executor, with a copy of the current context.
    zr::Local thread_args = zr::prepended(func, args);
    zr::Local to_thread = zr::getattr(g_asyncio.get(), n.to_thread);
    py::object aw = zr::steal(PyObject_Call(to_thread.ptr(), thread_args.ptr(), kwargs.ptr()));
    py::object result = co_await std::move(aw);
    // A plain callable may hand back an awaitable (a lambda calling an `async
    // def` function): it is awaited here, on the loop, so no coroutine ends up
    // in the state unawaited.
    if (!is_awaitable(result)) co_return result;
    py::object pending = std::move(result);
    py::object awaited = co_await std::move(pending);
    co_return awaited;
}

// gather(*runs, return_exceptions=True) over the runs of `gathered`, a
// future asyncio.gather gave. Its runs are where its own cancel() finds them,
// in `_children`; null when it does not keep them there.
py::object settle_runs(py::handle gathered) {
    // The step modules may get here before anything imported this one.
    if (!n.gather) zr::import_attr("zorvik_pipeline.utils.async_utils", "execute_callable");
    PyObject* children = PyObject_GetAttr(gathered.ptr(), n._children);
    if (!children) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::tuple runs = zr::steal(PySequence_Tuple(zr::steal(children).ptr()));
    const Py_ssize_t count = PyTuple_GET_SIZE(runs.ptr());
    std::vector<PyObject*> argv(count + 1);
    for (Py_ssize_t i = 0; i < count; ++i) argv[i] = PyTuple_GET_ITEM(runs.ptr(), i);
    argv[count] = Py_True;
    py::object gather = zr::getattr(g_asyncio.get(), n.gather);
    return zr::steal(PyObject_Vectorcall(gather.ptr(), argv.data(), count, n.kw_return_exceptions));
}

}  // namespace

zr::Task await_gathered(zr::Args a) {
    zr::Local signal;
    try {
        py::object results = co_await a[0];
        co_return results;
    } catch (py::error_already_set& e) {
        if (!is_control_flow(e)) throw;
        signal = e.value();
    }
    py::object settled = settle_runs(a[0]);
    if (settled) co_await std::move(settled);
    zr::reraise(signal);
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
    n.kw_return_exceptions = zr::keep(py::make_tuple("return_exceptions"));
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
}

}  // namespace zp
