#include "coro.hpp"

#include <structmember.h>

#include <cstdint>
#include <new>

namespace zr {

namespace detail {
constinit thread_local LocalLink* running_locals __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

namespace {

enum class State : std::uint8_t { Created, Suspended, Running, Done };

PyTypeObject* g_coro_type = nullptr;
PyTypeObject* g_wrapper_type = nullptr;

}  // namespace

// Kept small: a suspended run holds one per coroutine in its await chain.
// The argument slots (`nargs` of them) follow the fixed part in the same
// block: one allocation per call besides the frame.
struct CoroObject {
    PyObject_HEAD
    Handle h;
    Handle inner;  // the innermost body running in h: h itself, or one it awaits inline
    PyObject* delegate;
    PyObject* names;  // (__name__, __qualname__), shared with the function
    PyObject* weakrefs;
    State state;
    std::uint8_t nargs;
};

namespace {

struct WrapperObject {
    PyObject_HEAD
    CoroObject* coro;
};

// getattr that reports a missing attribute as 0 with *out null (3.12 lacks
// PyObject_GetOptionalAttrString).
int get_optional_attr(PyObject* o, const char* name, PyObject** out) {
    *out = PyObject_GetAttrString(o, name);
    if (*out) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

py::object* arg_slots(CoroObject* c) {
    return std::launder(reinterpret_cast<py::object*>(reinterpret_cast<char*>(c) + g_coro_type->tp_basicsize));
}

PyObject* qualname_of(CoroObject* c) { return PyTuple_GET_ITEM(c->names, 1); }

// Replaces one of the two names with `v`, a string.
int set_names_item(CoroObject* c, Py_ssize_t i, PyObject* v) {
    PyObject* names = PyTuple_New(2);
    if (!names) return -1;
    for (Py_ssize_t k = 0; k < 2; ++k)
        PyTuple_SET_ITEM(names, k, Py_NewRef(k == i ? v : PyTuple_GET_ITEM(c->names, k)));
    Py_SETREF(c->names, names);
    return 0;
}

// Ends the body: its frame (and with it its Locals), then its arguments, the
// order in which a frame releases its own parameter copies.
void destroy_frame(CoroObject* c) {
    if (c->h) {
        c->inner = {};
        Handle h = std::exchange(c->h, {});
        h.destroy();  // and with it any body it awaits inline
    }
    py::object* slots = arg_slots(c);
    for (std::size_t i = 0, n = c->nargs; i < n; ++i) slots[i] = py::object();
}

// 1 when `o` is being awaited already, 0 when not, -1 with an error set. A
// coroutine-like object without cr_await counts as not awaited.
int awaiting_already(PyObject* o) {
    if (Py_TYPE(o) == g_coro_type) return reinterpret_cast<CoroObject*>(o)->delegate != nullptr;
    static PyObject* cr_await = intern("cr_await");
    PyObject* awaiting = PyObject_GetAttr(o, cr_await);
    if (!awaiting) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int busy = awaiting != Py_None;
    Py_DECREF(awaiting);
    return busy;
}

// A coroutine is awaited by one awaiter at a time, as native ones are.
PyObject* coroutine_iter(PyObject* o) {
    int busy = awaiting_already(o);
    if (busy < 0) return nullptr;
    if (busy) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(o);
}

// A generator marked by @types.coroutine is its own awaitable iterator.
bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool iterable_coroutine = code && (code->co_flags & CO_ITERABLE_COROUTINE);
    Py_XDECREF(code);
    return iterable_coroutine;
}

// What __await__ returned, checked as the interpreter checks it (takes `res`).
PyObject* checked_await_result(PyObject* res) {
    if (PyCoro_CheckExact(res) || Py_TYPE(res) == g_coro_type) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// Own version of the interpreter's (unexported) awaitable lookup.
PyObject* get_awaitable_iter(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == g_coro_type || PyCoro_CheckExact(o)) return coroutine_iter(o);
    if (is_iterable_coroutine(o)) return Py_NewRef(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject* res = getter(o);
    return res ? checked_await_result(res) : nullptr;
}

// Resumes the C++ frame; the only place it runs.
PySendResult resume(CoroObject* c, PyObject** out) {
    if (Py_EnterRecursiveCall(" in C++ coroutine")) {
        // As for a native coroutine, the error ends the coroutine.
        c->state = State::Done;
        Py_CLEAR(c->delegate);
        destroy_frame(c);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    Py_INCREF(c);
    c->state = State::Running;
    Promise& p = c->h.promise();
    // Bodies run inline register their Locals with the outermost body.
    LocalLink* outer = std::exchange(detail::running_locals, &p.locals);
    c->inner.resume();
    detail::running_locals = outer;
    Py_LeaveRecursiveCall();
    if (!c->h.done()) {
        c->state = State::Suspended;
        PyObject* y = std::exchange(c->inner.promise().value, nullptr);
        *out = y ? y : Py_NewRef(Py_None);
        Py_DECREF(c);
        return PYGEN_NEXT;
    }
    c->state = State::Done;
    PyObject* res = std::exchange(p.value, nullptr);
    PyObject* err = std::exchange(p.exc, nullptr);
    destroy_frame(c);  // free C++ locals now, not when the object dies
    Py_DECREF(c);
    if (err) {
        Py_XDECREF(res);
        PyErr_SetRaisedException(err);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = res ? res : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out);

// One send into an awaited delegate, on every wake-up of the task while we
// wait on it. The common delegate, a native coroutine (or generator), gets
// its send slot called directly and no depth guard of ours: the interpreter
// frame it resumes checks the C stack depth on entry itself. Any other
// delegate (one of our coroutines resumes C++ frames, which check nothing)
// is guarded here.
PySendResult send_to_delegate(PyObject* d, PyObject* arg, PyObject** out) {
    PyTypeObject* t = Py_TYPE(d);
    if (t == &PyCoro_Type || t == &PyGen_Type) return t->tp_as_async->am_send(d, arg, out);
    if (Py_EnterRecursiveCall(" in C++ coroutine")) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    PySendResult r = t == g_coro_type ? coro_am_send(d, arg, out) : PyIter_Send(d, arg, out);
    Py_LeaveRecursiveCall();
    return r;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    switch (c->state) {
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            *out = nullptr;
            return PYGEN_ERROR;
        case State::Done:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            *out = nullptr;
            return PYGEN_ERROR;
        case State::Created:
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                *out = nullptr;
                return PYGEN_ERROR;
            }
            break;
        case State::Suspended:
            break;
    }
    if (c->delegate) {
        // `yield from` fast path: the C++ frame is not resumed at all while
        // the delegate keeps yielding.
        c->state = State::Running;
        PyObject* v = nullptr;
        PySendResult r = send_to_delegate(c->delegate, arg, &v);
        c->state = State::Suspended;
        if (r == PYGEN_NEXT) {
            *out = v;
            return PYGEN_NEXT;
        }
        Py_CLEAR(c->delegate);
        Promise& p = c->inner.promise();
        if (r == PYGEN_RETURN)
            p.value = v;
        else
            p.exc = PyErr_GetRaisedException();
    }
    return resume(c, out);
}

// Maps a send result to the iterator protocol (send()/throw()/__next__).
PyObject* to_iter(PySendResult r, PyObject* v) {
    if (r == PYGEN_NEXT) return v;
    if (r == PYGEN_ERROR) return nullptr;
    if (v == Py_None) {  // a bare StopIteration, as native coroutines raise
        Py_DECREF(v);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // Build StopIteration(value) explicitly: a tuple value must not be
    // unpacked into arguments.
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, v);
    Py_DECREF(v);
    if (!e) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
    return nullptr;
}

PyObject* send_to_iter(PyObject* self, PyObject* arg) {
    PyObject* v = nullptr;
    PySendResult r = coro_am_send(self, arg, &v);
    return to_iter(r, v);
}

PyObject* resume_to_iter(CoroObject* c) {
    PyObject* v = nullptr;
    PySendResult r = resume(c, &v);
    return to_iter(r, v);
}

// Whether an exception may be thrown into `c` now. When not, `exc` (a new
// reference) is consumed and the error to report is set: a coroutine that
// never started ends with `exc` itself, without running its body.
bool ready_for_throw(CoroObject* c, PyObject* exc) {
    switch (c->state) {
        case State::Suspended:
            return true;
        case State::Running:
            Py_DECREF(exc);
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return false;
        case State::Done:
            Py_DECREF(exc);
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return false;
        case State::Created:
            c->state = State::Done;
            destroy_frame(c);
            PyErr_SetRaisedException(exc);
            return false;
    }
    return false;
}

// GeneratorExit: closes the delegate (as the interpreter's gen_close_iter
// does) and drops it. Returns the exception to raise in our frame: `exc`, or
// the error that looking up or calling close() raised instead.
PyObject* close_delegate(CoroObject* c, PyObject* exc) {
    PyObject* d = std::exchange(c->delegate, nullptr);
    PyObject* close = nullptr;
    int ok = get_optional_attr(d, "close", &close);
    if (close) {
        c->state = State::Running;
        PyObject* r = PyObject_CallNoArgs(close);
        c->state = State::Suspended;
        Py_DECREF(close);
        if (r)
            Py_DECREF(r);
        else
            ok = -1;
    }
    Py_DECREF(d);
    if (ok < 0) {
        Py_DECREF(exc);
        exc = PyErr_GetRaisedException();
    }
    return exc;
}

// Hands the delegate's way of ending to our frame: a StopIteration's value
// becomes the await's result, any other error is raised at the await.
void take_delegate_result(Promise& p) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        p.exc = PyErr_GetRaisedException();
        return;
    }
    PyObject* si = PyErr_GetRaisedException();
    p.value = PyObject_GetAttrString(si, "value");
    Py_DECREF(si);
    if (!p.value) p.exc = PyErr_GetRaisedException();
}

// Throws `exc` (consumed) into the delegate, as `yield from` does. When the
// delegate handles it and yields again, returns the yielded value with
// *yielded set; otherwise the delegate is dropped and what our frame must see
// at its await (the delegate's result or error, or `exc` itself when the
// delegate has no throw()) is stored in the promise.
PyObject* throw_to_delegate(CoroObject* c, PyObject* exc, bool* yielded) {
    Promise& p = c->inner.promise();
    PyObject* meth = nullptr;
    int found = get_optional_attr(c->delegate, "throw", &meth);
    if (found <= 0) {
        Py_CLEAR(c->delegate);
        if (found < 0) {
            Py_DECREF(exc);
            exc = PyErr_GetRaisedException();
        }
        p.exc = exc;
        return nullptr;
    }
    c->state = State::Running;
    PyObject* r = PyObject_CallOneArg(meth, exc);
    c->state = State::Suspended;
    Py_DECREF(meth);
    Py_DECREF(exc);
    if (r) {
        *yielded = true;
        return r;
    }
    Py_CLEAR(c->delegate);
    take_delegate_result(p);
    return nullptr;
}

// Throws `exc` (a new reference to an exception instance) into the coroutine.
PyObject* throw_exc(CoroObject* c, PyObject* exc) {
    if (!ready_for_throw(c, exc)) return nullptr;
    Promise& p = c->inner.promise();
    if (!c->delegate) {
        p.exc = exc;  // raised at the suspension point
    } else if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        p.exc = close_delegate(c, exc);
    } else {
        bool yielded = false;
        PyObject* v = throw_to_delegate(c, exc, &yielded);
        if (yielded) return v;  // the delegate handled it and yielded again
    }
    return resume_to_iter(c);
}

// throw(instance[, None]): the instance itself.
PyObject* thrown_instance(PyObject* exc, PyObject* val) {
    if (val != Py_None) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        return nullptr;
    }
    return Py_NewRef(exc);
}

// An instance of exception class `typ` made from `val` as `raise` makes it:
// no arguments, the tuple's items, or the value alone.
PyObject* call_exception_class(PyObject* typ, PyObject* val) {
    PyObject* exc = val == Py_None       ? PyObject_CallNoArgs(typ)
                    : PyTuple_Check(val) ? PyObject_Call(typ, val, nullptr)
                                         : PyObject_CallOneArg(typ, val);
    if (exc && !PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                     Py_TYPE(exc)->tp_name);
        Py_CLEAR(exc);
    }
    return exc;
}

// The exception instance that throw(typ, val) raises, as `raise` would make
// it from a class and a value.
PyObject* exception_from(PyObject* typ, PyObject* val) {
    if (PyExceptionInstance_Check(typ)) return thrown_instance(typ, val);
    if (!PyExceptionClass_Check(typ)) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    int matches = PyExceptionInstance_Check(val) ? PyObject_IsInstance(val, typ) : 0;
    if (matches < 0) return nullptr;
    return matches == 1 ? Py_NewRef(val) : call_exception_class(typ, val);
}

// The argument count of throw(), and the warning its legacy form draws.
bool check_throw_arity(Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return false;
    }
    return nargs == 1 || PyErr_WarnEx(PyExc_DeprecationWarning,
                                      "the (type, exc, tb) signature of throw() is deprecated, "
                                      "use the single-arg signature instead.",
                                      1) == 0;
}

// throw(value) or the legacy throw(type[, value[, traceback]]).
PyObject* normalize_thrown(PyObject* const* args, Py_ssize_t nargs) {
    if (!check_throw_arity(nargs)) return nullptr;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = exception_from(args[0], nargs > 1 ? args[1] : Py_None);
    if (exc && tb != Py_None && PyException_SetTraceback(exc, tb) < 0) Py_CLEAR(exc);
    return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = normalize_thrown(args, nargs);
    if (!exc) return nullptr;
    return throw_exc(reinterpret_cast<CoroObject*>(self), exc);
}

PyObject* coro_send(PyObject* self, PyObject* arg) { return send_to_iter(self, arg); }

PyObject* coro_close(PyObject* self, PyObject*) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    switch (c->state) {
        case State::Created:
            c->state = State::Done;
            destroy_frame(c);
            Py_RETURN_NONE;
        case State::Done:
            Py_RETURN_NONE;
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case State::Suspended:
            break;
    }
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return nullptr;
    PyObject* r = throw_exc(c, ge);
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* make_wrapper(PyObject* self) {
    if (reinterpret_cast<CoroObject*>(self)->delegate) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    WrapperObject* w = PyObject_GC_New(WrapperObject, g_wrapper_type);
    if (!w) return nullptr;
    w->coro = reinterpret_cast<CoroObject*>(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

void coro_finalize(PyObject* self) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    if (c->state == State::Done) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (c->state == State::Created) {
        c->state = State::Done;
        destroy_frame(c);
        PyObject* qn = qualname_of(c);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qn) < 0)
            PyErr_WriteUnraisable(self);
    } else if (c->state == State::Suspended) {
        PyObject* r = coro_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->delegate);
    py::object* slots = arg_slots(c);
    for (std::size_t i = 0, n = c->nargs; i < n; ++i) Py_VISIT(slots[i].ptr());
    if (c->h) {
        Promise& p = c->h.promise();
        for (LocalLink* l = p.locals.next; l != &p.locals; l = l->next) Py_VISIT(l->obj->ptr());
        for (Handle h = c->inner; h; h = h.promise().continuation) {
            Py_VISIT(h.promise().value);
            Py_VISIT(h.promise().exc);
        }
    }
    return 0;
}

int coro_clear(PyObject* self) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    Py_CLEAR(c->delegate);
    if (c->state != State::Running) {
        c->state = State::Done;
        destroy_frame(c);
    }
    return 0;
}

void coro_dealloc(PyObject* self) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->state != State::Done) {  // a finished coroutine has nothing to finalise
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    Py_CLEAR(c->delegate);
    destroy_frame(c);
    Py_CLEAR(c->names);
    py::object* slots = arg_slots(c);
    for (std::size_t i = 0, n = c->nargs; i < n; ++i) slots[i].~object();
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    return PyUnicode_FromFormat("<cpp_coroutine object %S at %p>", qualname_of(c), self);
}

// __name__ (I = 0) and __qualname__ (I = 1), kept together in the names tuple.
template <Py_ssize_t I>
PyObject* get_names_item(PyObject* self, void*) {
    return Py_NewRef(PyTuple_GET_ITEM(reinterpret_cast<CoroObject*>(self)->names, I));
}
template <Py_ssize_t I>
int set_names_attr(PyObject* self, PyObject* v, void*) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", I == 0 ? "__name__" : "__qualname__");
        return -1;
    }
    return set_names_item(reinterpret_cast<CoroObject*>(self), I, v);
}
PyObject* get_cr_await(PyObject* self, void*) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    return Py_NewRef(c->delegate ? c->delegate : Py_None);
}
PyObject* get_cr_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == State::Running);
}
PyObject* get_cr_suspended(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == State::Suspended);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef coro_getset[] = {
    {"__name__", get_names_item<0>, set_names_attr<0>, nullptr, nullptr},
    {"__qualname__", get_names_item<1>, set_names_attr<1>, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(make_wrapper)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_getset, coro_getset},
    {Py_tp_methods, coro_methods},
    {Py_tp_members, coro_members},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "zorvik_pipeline.cpp_coroutine",
    // Rounded up so that the argument slots after it are aligned.
    (sizeof(CoroObject) + alignof(py::object) - 1) / alignof(py::object) * alignof(py::object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// ---- the iterator that __await__ returns ----

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return coro_am_send(reinterpret_cast<PyObject*>(reinterpret_cast<WrapperObject*>(self)->coro), arg, out);
}
PyObject* wrapper_iternext(PyObject* self) {
    PyObject* v = nullptr;
    PySendResult r = wrapper_am_send(self, Py_None, &v);
    if (r == PYGEN_RETURN && v == Py_None) {
        Py_DECREF(v);
        return nullptr;  // exhausted with None: no StopIteration needed
    }
    return to_iter(r, v);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) {
    return send_to_iter(reinterpret_cast<PyObject*>(reinterpret_cast<WrapperObject*>(self)->coro), arg);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(reinterpret_cast<PyObject*>(reinterpret_cast<WrapperObject*>(self)->coro), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
    return coro_close(reinterpret_cast<PyObject*>(reinterpret_cast<WrapperObject*>(self)->coro), nullptr);
}
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<WrapperObject*>(self)->coro);
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "zorvik_pipeline.cpp_coroutine_wrapper",
    sizeof(WrapperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

}  // namespace

// ---- promise / awaiter ----

Task::~Task() {
    if (h) h.destroy();
}

Promise::~Promise() {
    Py_XDECREF(value);
    Py_XDECREF(exc);
}

void* Promise::operator new(std::size_t size) {
    void* frame = PyObject_Malloc(size);
    if (!frame) throw std::bad_alloc();
    return frame;
}

void Promise::operator delete(void* frame, std::size_t) noexcept { PyObject_Free(frame); }

void Promise::unhandled_exception() noexcept {
    set_error_from_current_exception();
    Py_XSETREF(exc, PyErr_GetRaisedException());
    if (exc && PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
        // A StopIteration leaving the body would read as a return value.
        PyObject* rt = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
        if (rt) {
            PyException_SetCause(rt, Py_NewRef(exc));
            PyException_SetContext(rt, exc);
            exc = rt;
        }
    }
}

bool Awaiter::await_ready() {
    PyObject* it = get_awaitable_iter(aw.ptr());
    // The iterator (the delegate, which the collector sees) is all we keep.
    aw = py::object();
    if (!it) {
        p->exc = PyErr_GetRaisedException();
        return true;
    }
    PyObject* v = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &v);
    if (r == PYGEN_NEXT) {
        p->owner->delegate = it;
        p->value = v;
        return false;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN)
        p->value = v;
    else
        p->exc = PyErr_GetRaisedException();
    return true;  // finished at once: no trip through the event loop
}

std::coroutine_handle<> InlineAwaiter::await_suspend(Handle parent) noexcept {
    Promise& cp = child.h.promise();
    cp.owner = p->owner;
    cp.continuation = parent;
    p->owner->inner = child.h;
    return child.h;
}

py::object InlineAwaiter::await_resume() {
    Handle done = std::exchange(child.h, {});
    Promise& cp = done.promise();
    PyObject* v = std::exchange(cp.value, nullptr);
    PyObject* exc = std::exchange(cp.exc, nullptr);
    done.destroy();
    if (exc) {
        Py_XDECREF(v);
        PyErr_SetRaisedException(exc);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
}

std::coroutine_handle<> FinalAwaiter::await_suspend(Handle done) noexcept {
    Handle parent = done.promise().continuation;
    if (!parent) return std::noop_coroutine();  // back to resume()
    done.promise().owner->inner = parent;
    return parent;
}

py::object Awaiter::await_resume() {
    aw = py::object();
    if (p->exc) {
        PyErr_SetRaisedException(std::exchange(p->exc, nullptr));
        throw py::error_already_set();
    }
    PyObject* v = std::exchange(p->value, nullptr);
    return py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
}

PyObject* new_coroutine(std::size_t nargs, PyObject* names) {
    // No ob_size: the slot count is a byte next to the state.
    if (nargs > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many argument slots for a coroutine");
        return nullptr;
    }
    CoroObject* c =
        reinterpret_cast<CoroObject*>(PyUnstable_Object_GC_NewWithExtraData(g_coro_type, nargs * sizeof(py::object)));
    if (!c) return nullptr;
    c->h = {};
    c->inner = {};
    c->delegate = nullptr;
    c->names = Py_NewRef(names);
    c->weakrefs = nullptr;
    c->state = State::Done;  // nothing to finalise until it has a body
    c->nargs = static_cast<std::uint8_t>(nargs);
    py::object* slots = arg_slots(c);
    for (std::size_t i = 0; i < nargs; ++i) new (slots + i) py::object();
    return reinterpret_cast<PyObject*>(c);
}

Args coroutine_args(PyObject* coro) {
    CoroObject* c = reinterpret_cast<CoroObject*>(coro);
    return Args{arg_slots(c), c->nargs};
}

void set_body(PyObject* coro, Task&& task) {
    CoroObject* c = reinterpret_cast<CoroObject*>(coro);
    c->h = std::exchange(task.h, {});
    c->inner = c->h;
    c->h.promise().owner = c;
    c->state = State::Created;
    PyObject_GC_Track(c);
}

void init_coroutine_types(py::module_ m) {
    if (!g_coro_type) {
        g_coro_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
        if (!g_coro_type) throw py::error_already_set();
        g_wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
        if (!g_wrapper_type) throw py::error_already_set();
        // Make the ABC relationship explicit (the structural check would find it too).
        py::object abc = py::module_::import("_collections_abc");
        abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(g_coro_type)));
    }
    (void)m;
}

}  // namespace zr
