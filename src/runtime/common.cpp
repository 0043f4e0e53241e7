/*
 * Implements the shared runtime helpers: turning C++ exceptions into the Python error indicator,
 * imports that behave like `from module import name` (including its error for a half-initialised
 * module), rewriting exception arguments, module-global reads through Global, and small tuple,
 * mapping and coroutine utilities. Most helpers report failure by throwing py::error_already_set
 * with the Python error already set. The isinstance path keeps pieces of the abc module in a
 * file-level struct that is filled on first use and held for the interpreter's lifetime.
 */
#include "common.hpp"

#include <new>
#include <stdexcept>

namespace zr {

// Rethrowing picks a handler in order: pybind11 errors set their own Python error, bad_alloc
// becomes MemoryError, invalid_argument ValueError, and other std exceptions RuntimeError with
// their what() text. invalid_argument derives from std::exception, so it must be caught before
// that handler.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

namespace {

// Reads module.__spec__._initializing. A missing spec or flag, or a failing truth test, counts as
// not initializing, and the error is cleared so the caller can raise its own.
bool is_initializing(py::handle module) {
    PyObject* spec = PyObject_GetAttrString(module.ptr(), "__spec__");
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    PyObject* flag = PyObject_GetAttrString(spec, "_initializing");
    Py_DECREF(spec);
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int r = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (r < 0) PyErr_Clear();
    return r == 1;
}

// The ImportError `from module import attr` raises for a missing name.
[[noreturn]] void raise_cannot_import(py::handle module, py::handle module_name, py::handle attr) {
    // Non-modules and modules without a filename fall back to the text "unknown location".
    PyObject* path = PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
    if (!path) {
        PyErr_Clear();
        path = PyUnicode_FromString("unknown location");
        if (!path) throw py::error_already_set();
    }
    py::object where = steal(path);
    py::object text = steal(
        is_initializing(module)
            ? PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)",
                                   attr.ptr(), module_name.ptr(), where.ptr())
            : PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr.ptr(), module_name.ptr(), where.ptr()));
    // An instance is built and raised with PyErr_SetObject so that the name, path and name_from
    // attributes set below stay on it. A failing setattr throws its own error instead.
    py::object error = steal(PyObject_CallOneArg(PyExc_ImportError, text.ptr()));
    if (PyObject_SetAttrString(error.ptr(), "name", module_name.ptr()) < 0 ||
        PyObject_SetAttrString(error.ptr(), "path", where.ptr()) < 0 ||
        PyObject_SetAttrString(error.ptr(), "name_from", attr.ptr()) < 0)
        throw py::error_already_set();
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object import_attr(const char* module, const char* attr) {
    py::object name = steal(PyUnicode_FromString(module));
    py::object attr_name = steal(PyUnicode_FromString(attr));
    // As `from module import attr`: a fromlist makes the import hand back the
    // module object itself. A plain import would look the name up again in
    // sys.modules afterwards, and fail with a KeyError when another thread's
    // failed import removed it meanwhile.
    py::object fromlist = steal(PyTuple_Pack(1, attr_name.ptr()));
    py::object m = steal(PyImport_ImportModuleLevelObject(name.ptr(), nullptr, nullptr, fromlist.ptr(), 0));
    // Fast path: the attribute is already bound on the module object.
    PyObject* value = PyObject_GetAttr(m.ptr(), attr_name.ptr());
    if (value) return steal(value);
    // Only AttributeError falls through to the sys.modules lookup; any other getattr error
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule whose import is still under way is only in sys.modules.
    py::object full = steal(PyUnicode_FromFormat("%U.%U", name.ptr(), attr_name.ptr()));
    PyObject* sub = PyImport_GetModule(full.ptr());
    if (sub) return steal(sub);
    // PyImport_GetModule returns null both when the module is absent and on error, so
    // PyErr_Occurred tells the two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    // A module another thread is still running has not bound the name yet:
    // the interpreter's ImportError, not an AttributeError.
    raise_cannot_import(m, name, attr_name);
}

void raise_from(py::handle exc, py::handle cause) {
    // Both setters steal a reference, hence the Py_NewRef calls. SetCause also sets
    // __suppress_context__, as `raise ... from` does.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

void prepend_context(py::handle exc, py::handle text) {
    // For the text "step x" and args ('bad',), args becomes ('step x: ', 'bad'); with empty args
    // it becomes ('step x',).
    py::object first = steal(PyUnicode_FromFormat("%S: ", text.ptr()));
    prepend_arg(exc, first, text);
}

void reraise(py::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

void prepend_arg(py::handle exc, py::handle first_if_args, py::handle only_if_empty) {
    py::object old = steal(PyObject_GetAttrString(exc.ptr(), "args"));
    // args is normally a tuple. Other values are measured with len(), which returns -1 with an
    // error set when it is unsupported.
    Py_ssize_t n = PyTuple_Check(old.ptr()) ? PyTuple_GET_SIZE(old.ptr()) : PyObject_Length(old.ptr());
    if (n < 0) throw py::error_already_set();
    py::object args;
    if (n == 0) {
        args = steal(PyTuple_Pack(1, only_if_empty.ptr()));
    } else {
        py::tuple old_t = py::tuple(old);
        py::tuple t(n + 1);
        t[0] = first_if_args;
        for (Py_ssize_t i = 0; i < n; ++i) t[i + 1] = old_t[i];
        args = std::move(t);
    }
    if (PyObject_SetAttrString(exc.ptr(), "args", args.ptr()) < 0) throw py::error_already_set();
}

// The module dict is kept rather than the value, so each get() sees later rebinding; the name is
// interned once here.
Global::Global(py::module_ m, const char* name)
    : dict_(keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())))), name_(intern(name)) {}

py::object Global::get() const {
    // A null result with an error set is a lookup failure. A null result without one is a missing
    // key, reported as NameError the way an unbound global is.
    PyObject* v = PyDict_GetItemWithError(dict_, name_);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

void import_all(py::module_ m, std::initializer_list<Import> imports) {
    for (const Import& i : imports) {
        // For {"os", nullptr} the name bound is "os"; for {"os", "path"} it is "path"; an `as`
        // overrides both.
        const char* bound = i.as ? i.as : i.name ? i.name : i.module;
        if (i.name)
            m.attr(bound) = import_attr(i.module, i.name);
        else
            m.attr(bound) = py::module_::import(i.module);
        // The slot reads the binding back through the module dict, so it follows any later
        // rebinding of that attribute.
        if (i.slot) *i.slot = Global(m, bound);
    }
}

std::pair<py::object, py::object> unpack2(py::handle pair) {
    // Exact 2-tuples are split without a copy. Anything else goes through tuple(), which raises
    // TypeError for non-iterables.
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    py::object items = steal(PySequence_Tuple(pair.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n != 2) {
        if (n > 2)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        throw py::error_already_set();
    }
    return {borrow(PyTuple_GET_ITEM(items.ptr(), 0)), borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

py::object as_key_list(py::handle value) {
    if (PyList_Check(value.ptr())) return borrow(value.ptr());
    py::list one;
    one.append(value);
    return one;
}

namespace {

// What isinstance() against a class made by abc.ABCMeta runs: ABCMeta's own
// __instancecheck__, a Python method whose whole body is
// `return _abc_instancecheck(cls, instance)`. Null until first needed, or
// when abc runs without its C helpers.
struct {
    // True once init_abc has run, whether or not it found the helper.
    bool ready = false;
    PyObject* abc_dict = nullptr;       // abc's globals, where that method reads the helper
    PyObject* instancecheck = nullptr;  // ABCMeta.__dict__["__instancecheck__"]
    PyObject* dunder_instancecheck = nullptr;
    PyObject* helper_name = nullptr;
} g_abc;

void init_abc() {
    // Marked before anything can fail, so a failed import or a missing helper is not retried
    // later; isinstance_slow then uses the generic check.
    g_abc.ready = true;
    py::module_ abc = py::module_::import("abc");
    PyObject* dict = PyModule_GetDict(abc.ptr());
    if (!PyDict_GetItemString(dict, "_abc_instancecheck")) return;
    py::object meta = abc.attr("ABCMeta");
    PyObject* method = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(meta.ptr())->tp_dict, "__instancecheck__");
    // Only a plain Python function is cached, because isinstance_slow compares it by identity with
    // what the type lookup returns.
    if (!method || !PyFunction_Check(method)) return;
    g_abc.dunder_instancecheck = intern("__instancecheck__");
    g_abc.helper_name = intern("_abc_instancecheck");
    g_abc.abc_dict = keep(borrow(dict));
    g_abc.instancecheck = keep(borrow(method));
}

}  // namespace

bool isinstance_slow(py::handle o, py::handle cls) {
    // Against an ABC whose metaclass keeps ABCMeta's __instancecheck__, call
    // the helper that method calls: the same answer (abc's caches included)
    // without a Python frame and a bound method per test.
    if (!PyType_CheckExact(cls.ptr()) && PyType_Check(cls.ptr())) {
        if (!g_abc.ready) init_abc();
        if (g_abc.instancecheck &&
            _PyType_Lookup(Py_TYPE(cls.ptr()), g_abc.dunder_instancecheck) == g_abc.instancecheck) {
            // The helper is read from abc's globals on each call, as the Python method reads it,
            // so rebinding it there is honoured.
            PyObject* helper = PyDict_GetItemWithError(g_abc.abc_dict, g_abc.helper_name);
            if (helper) {
                PyObject* argv[] = {cls.ptr(), o.ptr()};
                py::object answer = steal(PyObject_Vectorcall(helper, argv, 2, nullptr));
                return truthy(answer);
            }
            // A missing helper with no error set falls through to the generic check.
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item_if_present(py::handle mapping, PyObject* key) {
    // Plain dicts need only one lookup. Other mappings use `in` and then [], so a __missing__ hook
    // never runs for an absent key.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key);
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        // The value is borrowed from the dict and turned into a new reference before any other
        // Python code can run.
        return value ? borrow(value) : py::object();
    }
    if (!contains(mapping, key)) return py::object();
    return steal(PyObject_GetItem(mapping.ptr(), key));
}

void close_all(py::handle coroutines) {
    // The pending exception is lifted out so each close() runs with a clear indicator, and it is
    // put back at the end; a null saved exception just clears the indicator.
    PyObject* raised = PyErr_GetRaisedException();
    static PyObject* const close = intern("close");
    PyObject* it = PyObject_GetIter(coroutines.ptr());
    // An error from iter() or next() ends the loop. That error is discarded when the saved
    // exception is put back.
    while (PyObject* coroutine = it ? PyIter_Next(it) : nullptr) {
        // Each close() result or error is dropped, so one failing coroutine does not stop the
        // others from being closed.
        Py_XDECREF(PyObject_CallMethodNoArgs(coroutine, close));
        PyErr_Clear();
        Py_DECREF(coroutine);
    }
    Py_XDECREF(it);
    PyErr_SetRaisedException(raised);
}

py::tuple tuple_of(PyObject* const* items, Py_ssize_t n) {
    // items must hold n valid pointers. Each one gets its own new reference, owned by the tuple.
    PyObject* out = PyTuple_New(n);
    if (!out) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out, i, Py_NewRef(items[i]));
    return py::reinterpret_steal<py::tuple>(out);
}

py::tuple prepended(py::handle first, py::handle rest) {
    // rest must be a tuple: GET_SIZE and GET_ITEM do no type checking.
    const Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    PyObject* out = PyTuple_New(n + 1);
    if (!out) throw py::error_already_set();
    PyTuple_SET_ITEM(out, 0, Py_NewRef(first.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out, i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
    return py::reinterpret_steal<py::tuple>(out);
}

}  // namespace zr
