// Small helpers shared by every C++ module of the package: error translation,
// interned names, "raise X from Y" and argument rewriting of exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace py = pybind11;

namespace zr {

// Turns the C++ exception currently being handled into the Python error
// indicator. Must be called from inside a catch block.
void set_error_from_current_exception() noexcept;

// Interned string that lives for the whole interpreter (never released).
PyObject* intern(const char* text);

// Interned names, each listed once per module as an X-macro:
//
//   #define PIPELINE_NAMES(X) X(steps) X(_graph) X(dunder_init, "__init__")
//   struct { ZR_NAMES(PIPELINE_NAMES) } n;   // PyObject* steps; ... and init()
//   ... n.init();                            // in the module's exec function
//
// An entry is the member's identifier, followed by the text when that is not
// the identifier itself (dunder names, "__pregel_" keys). init() interns every
// name without running Python code, so another thread never sees the table
// half-filled.
#define ZR_NAME_TEXT(id, ...) ZR_NAME_PICK(__VA_ARGS__ __VA_OPT__(, ) #id, )
#define ZR_NAME_PICK(text, ...) text
#define ZR_FIELD(id, ...) PyObject* id = nullptr;
#define ZR_INTERN(id, ...) id = ::zr::intern(ZR_NAME_TEXT(id __VA_OPT__(, ) __VA_ARGS__));
#define ZR_NAMES(LIST) \
    LIST(ZR_FIELD)     \
    void init() { LIST(ZR_INTERN) }

// A strong reference kept for the interpreter's lifetime. Objects cached this
// way are deliberately never released: destroying them after finalisation
// would touch a dead interpreter.
inline PyObject* keep(py::object o) { return o.release().ptr(); }

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// import module and return one of its attributes.
py::object import_attr(const char* module, const char* attr);

// Raises `exc` (an exception instance) with `cause` as __cause__ and __context__.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);

// Raises the very exception object `exc` again.
[[noreturn]] void reraise(py::handle exc);

// Replaces exc.args: (first_if_args, *old_args) when it has arguments,
// (only_if_empty,) otherwise.
void prepend_arg(py::handle exc, py::handle first_if_args, py::handle only_if_empty);

// Puts a failure's context text in front of exc.args: "<text>: " before the
// old arguments, or the text alone when there were none.
void prepend_context(py::handle exc, py::handle text);

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(o, cls) past the exact-type test, which the inline part makes.
bool isinstance_slow(py::handle o, py::handle cls);

inline bool isinstance(py::handle o, py::handle cls) {
    if (Py_IS_TYPE(o.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))) return true;
    return isinstance_slow(o, cls);
}

// type(o).__name__
inline py::object type_name(py::handle o) { return steal(PyType_GetName(Py_TYPE(o.ptr()))); }

// super(cls, self)
inline py::object super_of(py::handle cls, py::handle self) {
    PyObject* argv[] = {cls.ptr(), self.ptr()};
    return steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), argv, 2, nullptr));
}

// getattr with an interned name.
inline py::object getattr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

// o.name(*args) with an interned name and no argument tuple.
template <typename... A>
py::object call_method(py::handle o, PyObject* name, A&&... a) {
    PyObject* argv[] = {o.ptr(), py::handle(a).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(A), nullptr));
}

inline void setattr(py::handle o, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// A module-level name read at each use, as a Python function reads its
// globals: rebinding the module attribute (a test's monkeypatch, say) is seen.
class Global {
  public:
    Global() = default;
    Global(py::module_ m, const char* name);
    py::object get() const;

  private:
    PyObject* dict_ = nullptr;  // kept for the interpreter's lifetime
    PyObject* name_ = nullptr;
};

// One import of a module: `from <module> import <name>` bound in the module
// as `name` (or `as`), and read through `slot` when one is given. A null name
// imports the module itself, bound as `as` or under its own name.
struct Import {
    const char* module;
    const char* name;
    Global* slot = nullptr;
    const char* as = nullptr;
};

// Performs the imports in order, binding each one in `m` and its slot.
void import_all(py::module_ m, std::initializer_list<Import> imports);

// `a, b = pair` with the interpreter's own errors for other lengths.
std::pair<py::object, py::object> unpack2(py::handle pair);

// A list (a list subclass included) as it is; anything else a new
// one-element list holding it.
py::object as_key_list(py::handle value);

// True when `key in container`; errors propagate.
bool contains(py::handle container, py::handle key);

// mapping[key] when key is in it, null when not: one lookup for a plain dict,
// `key in mapping` then `mapping[key]` for any other mapping.
py::object item_if_present(py::handle mapping, PyObject* key);

// Calls close() on each of `coroutines` (runs that will never be awaited),
// ignoring what close() raises and keeping the error being raised, if any.
void close_all(py::handle coroutines);

// The tuple (first, *rest) for a tuple `rest`.
py::tuple prepended(py::handle first, py::handle rest);

// A new tuple of the `n` objects at `items`.
py::tuple tuple_of(PyObject* const* items, Py_ssize_t n);

// A reference held by a cache that lives as long as the interpreter: never
// released at exit (the interpreter may be gone by then).
class Kept {
  public:
    PyObject* get() const { return p_; }
    // Stores `value` and hands back what the slot held. Release that only once
    // the cache is consistent again: releasing an object may run code, and
    // another thread with it.
    py::object exchange(py::object value) {
        return py::reinterpret_steal<py::object>(std::exchange(p_, value.release().ptr()));
    }

  private:
    PyObject* p_ = nullptr;
};

// One level of C++ recursion counted against the interpreter's recursion
// limit, for as long as the guard lives. C++ that calls itself through the
// interpreter's call API (wiring, drawing and running nested steps) gets no
// depth check from the interpreter, so without this a deep enough nesting
// overflows the C stack instead of raising RecursionError. `where` ends the
// error text ("maximum recursion depth exceeded<where>").
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Makes `exc` the exception being handled (what an except block does) until
// restore() or destruction puts the previous one back.
class HandlingException {
  public:
    explicit HandlingException(py::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    void restore() {
        if (active_) {
            PyErr_SetHandledException(previous_);
            Py_XDECREF(previous_);
            active_ = false;
        }
    }
    ~HandlingException() {
        if (active_) {
            // Leave any error being raised untouched.
            PyObject* raised = PyErr_GetRaisedException();
            restore();
            PyErr_SetRaisedException(raised);
        }
    }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

  private:
    PyObject* previous_;
    bool active_ = true;
};
}  // namespace zr
