/*
 * Turns C++ bodies into Python functions. A signature string is parsed into an inspect.Signature,
 * reduced to a FuncSpec (each parameter's interned name, kind and default) and stored with the
 * body in a GC-tracked FuncObject, whose vectorcall entry is one of four func_vectorcall
 * instantiations chosen once at creation. A call binds arguments into ArgSlots on the stack
 * through the cheapest path that fits, appends any closure values after the parameters, then
 * either runs a plain body there or moves the slots into a new coroutine object. Closures share
 * their source function's FuncSpec and hold that function as `owner` to keep it alive.
 * ClassBuilder and def place such functions in a class namespace or a module.
 */
#include "function.hpp"

#include <structmember.h>

#include <memory>

namespace zr {

namespace {

// Numbered like inspect.Parameter kinds, because spec_from_signature stores `kind` read from
// inspect as an int and every test compares against these values.
enum ParamKind {
    POSITIONAL_ONLY = 0,
    POSITIONAL_OR_KEYWORD = 1,
    VAR_POSITIONAL = 2,
    KEYWORD_ONLY = 3,
    VAR_KEYWORD = 4
};

struct ParamSpec {
    PyObject* name;  // interned
    int kind;
    // Null means the parameter is required; apply_defaults and rest_defaulted rely on that.
    PyObject* default_;  // strong ref or null
};

// Owns a reference to every PyObject it holds and drops them in its destructor; closures made from
// a function point at the same FuncSpec instead of copying it.
struct FuncSpec {
    std::vector<ParamSpec> params;
    Py_ssize_t n_positional = 0;  // positional-only + positional-or-keyword
    // Index of the *args slot (varpos) or **kwargs slot (varkw) in params, or -1 when the
    // signature has none.
    int varpos = -1;
    int varkw = -1;
    // Selects the kSimple call path in choose_vectorcall.
    bool simple = true;  // positional parameters only (no *args, **kwargs, keyword-only)
    Body body;
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;
    PyObject* names = nullptr;  // (name, qualname), which every coroutine made shares
    ~FuncSpec() {
        for (auto& p : params) {
            Py_XDECREF(p.name);
            Py_XDECREF(p.default_);
        }
        Py_XDECREF(name);
        Py_XDECREF(qualname);
        Py_XDECREF(names);
    }
};

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Owned by this object when `owner` is null, otherwise borrowed from `owner`, which keeps it
    // alive.
    FuncSpec* spec;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* captured;  // a closure's values (a tuple), handed to the body after its parameters; or null
    PyObject* owner;     // the function whose call description a closure shares; or null when it is our own
};

PyTypeObject* g_func_type = nullptr;

// Two passes: the first compares by identity, which usually hits because parameter names are
// interned; the second compares string contents. Positional-only parameters never match, so a
// keyword naming one goes to **kwargs or is reported as unexpected. Returns the first matching
// index, or -1.
int find_keyword(const FuncSpec& s, PyObject* key) {
    const int n = static_cast<int>(s.params.size());
    for (int i = 0; i < n; ++i) {
        const ParamSpec& p = s.params[i];
        if (p.name == key && (p.kind == POSITIONAL_OR_KEYWORD || p.kind == KEYWORD_ONLY)) return i;
    }
    for (int i = 0; i < n; ++i) {
        const ParamSpec& p = s.params[i];
        if ((p.kind == POSITIONAL_OR_KEYWORD || p.kind == KEYWORD_ONLY) && PyUnicode_Check(key) &&
            PyUnicode_Compare(p.name, key) == 0)
            return i;
    }
    return -1;
}

// Python's own wording for missing arguments.
void raise_missing(const FuncSpec& s, const std::vector<int>& missing, const char* what) {
    py::list names;
    // repr() supplies the quotes, so name `a` is listed as 'a'.
    for (int i : missing) names.append(py::reinterpret_borrow<py::object>(s.params[i].name).attr("__repr__")());
    std::string text;
    const std::size_t n = missing.size();
    // Joins like Python's messages: three names a, b, c give "'a', 'b', and 'c'" (i=0 adds ", ",
    // i=1 adds ", and "); two give "'a' and 'b'".
    for (std::size_t i = 0; i < n; ++i) {
        text += py::str(names[i]).cast<std::string>();
        if (n > 1 && i + 2 < n) text += ", ";
        if (n > 1 && i + 2 == n) text += n > 2 ? ", and " : " and ";
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", s.qualname, n, what, n == 1 ? "" : "s",
                 text.c_str());
}

// Positional arguments into their slots, the surplus into the *args tuple;
// an empty **kwargs dict for the keywords to come.
bool bind_positional(const FuncSpec& s, PyObject* const* args, Py_ssize_t nargs, Args& a) {
    const Py_ssize_t npos = s.n_positional;
    // take = min(nargs, npos). Arguments beyond npos go only into *args; without one, bind reports
    // them after the keywords.
    const Py_ssize_t take = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < take; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (s.varpos >= 0) {
        // With npos=2 and nargs=5 this builds a 3-tuple from args[2..4]; with nargs ≤ npos it is
        // empty.
        PyObject* t = PyTuple_New(nargs > npos ? nargs - npos : 0);
        if (!t) return false;
        // PyTuple_SET_ITEM steals a reference, so each item gets a new one.
        for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(t, i - npos, Py_NewRef(args[i]));
        a[s.varpos] = py::reinterpret_steal<py::object>(t);
    }
    if (s.varkw >= 0) {
        // Created even when no keywords arrive, so a **kwargs parameter always receives a dict;
        // bind_keywords adds to it, so this must run first.
        PyObject* d = PyDict_New();
        if (!d) return false;
        a[s.varkw] = py::reinterpret_steal<py::object>(d);
    }
    return true;
}

// Keyword arguments (`values` in the order of `kwnames`) into their slots or
// the **kwargs dict.
bool bind_keywords(const FuncSpec& s, PyObject* const* values, PyObject* kwnames, Args& a) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        int idx = find_keyword(s, key);
        if (idx >= 0) {
            // A filled slot means a positional argument or an earlier keyword already supplied
            // this parameter.
            if (a[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", s.qualname, key);
                return false;
            }
            a[idx] = py::reinterpret_borrow<py::object>(values[j]);
        } else if (s.varkw >= 0) {
            if (PyDict_SetItem(a[s.varkw].ptr(), key, values[j]) < 0) return false;
        } else {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", s.qualname, key);
            return false;
        }
    }
    return true;
}

// Python's own wording for too many positional arguments.
void raise_too_many_positional(const FuncSpec& s, Py_ssize_t nargs) {
    const Py_ssize_t npos = s.n_positional;
    Py_ssize_t required = 0;
    // `required` ends as one past the last positional parameter without a default: for (a, b=1,
    // c=2) it is 1, and five arguments yield "takes from 1 to 3 positional arguments but 5 were
    // given".
    for (Py_ssize_t i = 0; i < npos; ++i)
        if (!s.params[i].default_) required = i + 1;
    const char* verb = nargs == 1 ? "was" : "were";
    if (required < npos)
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", s.qualname,
                     required, npos, nargs, verb);
    else
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", s.qualname, npos,
                     npos == 1 ? "" : "s", nargs, verb);
}

// Defaults into the slots still empty; the arguments that have none are
// reported missing, positional ones first.
bool apply_defaults(const FuncSpec& s, Args& a) {
    // Only one TypeError is raised: every missing positional parameter is listed first,
    // keyword-only ones only when no positional one is missing.
    std::vector<int> missing_pos, missing_kw;
    const int n = static_cast<int>(s.params.size());
    for (int i = 0; i < n; ++i) {
        const ParamSpec& p = s.params[i];
        // *args and **kwargs slots were already filled by bind_positional and never take defaults.
        if (p.kind == VAR_POSITIONAL || p.kind == VAR_KEYWORD || a[i]) continue;
        if (p.default_)
            a[i] = py::reinterpret_borrow<py::object>(p.default_);
        else
            (p.kind == KEYWORD_ONLY ? missing_kw : missing_pos).push_back(i);
    }
    if (!missing_pos.empty()) {
        raise_missing(s, missing_pos, "positional");
        return false;
    }
    if (!missing_kw.empty()) {
        raise_missing(s, missing_kw, "keyword-only");
        return false;
    }
    return true;
}

// Whether the `nkw` keywords name, in order, the parameters from `first` on.
bool keywords_in_order(const FuncSpec& s, Py_ssize_t first, PyObject* kwnames, Py_ssize_t nkw) {
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        // The caller has checked first + nkw ≤ params.size(), so this index stays in range.
        const ParamSpec& p = s.params[first + j];
        if (p.kind != POSITIONAL_OR_KEYWORD && p.kind != KEYWORD_ONLY) return false;
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (key != p.name && !(PyUnicode_Check(key) && PyUnicode_Compare(p.name, key) == 0)) return false;
    }
    return true;
}

// Whether every parameter from `first` on may be left to its default.
bool rest_defaulted(const FuncSpec& s, Py_ssize_t first) {
    for (auto i = static_cast<size_t>(first); i < s.params.size(); ++i)
        if (!s.params[i].default_ || s.params[i].kind == VAR_POSITIONAL || s.params[i].kind == VAR_KEYWORD)
            return false;
    return true;
}

// The common call shape, bound without the general path's work: positional
// arguments for the leading parameters, then keywords naming the next
// parameters in order (LangGraph's `action(state, config=config)`), the rest
// left to their defaults. Returns false, having bound nothing, for any other
// shape (extra or repeated arguments, unknown or reordered keywords, a
// parameter without a default left out, *args or **kwargs to fill); the
// general path then binds it or reports the error.
bool bind_in_order(const FuncSpec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& a) {
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(s.params.size());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t given = nargs + nkw;
    // Checks run before any slot is written, which is why a false result leaves the slots empty
    // for bind.
    if (nargs > s.n_positional || given > nparams) return false;
    if (!keywords_in_order(s, nargs, kwnames, nkw) || !rest_defaulted(s, given)) return false;
    // For i ≥ nargs this reads keyword values, which vectorcall places right after the
    // positionals. Example: (state, config=None, debug=False) called as f(s, config=c) gives
    // nargs=1, nkw=1, given=2, and slots [s, c, False].
    for (Py_ssize_t i = 0; i < given; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
    for (Py_ssize_t i = given; i < nparams; ++i) a[i] = py::reinterpret_borrow<py::object>(s.params[i].default_);
    return true;
}

// Order matters: positional binding creates the **kwargs dict that keyword binding fills, and
// defaults come last so they only fill slots nothing else did. On false a Python error is set; the
// caller's ArgSlots releases any partly bound slots.
bool bind(const FuncSpec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& a) {
    if (!bind_positional(s, args, nargs, a)) return false;
    if (kwnames && !bind_keywords(s, args + nargs, kwnames, a)) return false;
    // Checked after the keywords, as the interpreter does.
    if (nargs > s.n_positional && s.varpos < 0) {
        raise_too_many_positional(s, nargs);
        return false;
    }
    return apply_defaults(s, a);
}

// Runs the body on bound arguments: its result, or a new coroutine object.
template <bool kAsync>
PyObject* call_bound(const FuncSpec& s, Args& a, std::size_t ncaptured) {
    if constexpr (kAsync) {
        // The body's own slots: its parameters, and a closure's values.
        const std::size_t nslots = s.params.size() + ncaptured;
        py::object coro = py::reinterpret_steal<py::object>(new_coroutine(nslots, s.names));
        if (!coro) return nullptr;
        Args slots = coroutine_args(coro.ptr());
        // Moved out of the stack slots into the coroutine object, where the collector sees them
        // while the body is suspended.
        for (std::size_t i = 0; i < nslots; ++i) slots[i] = std::move(a[i]);
        // If starting the body throws, `coro` never gets a body and is just released on unwinding.
        set_body(coro.ptr(), s.body.start(slots));
        return coro.release().ptr();
    } else {
        // A plain body runs here, on the caller's C stack, and may call
        // further C++ methods through the interpreter (nested steps wire and
        // draw their children so): counted like any builtin call, so that a
        // deep enough nesting raises RecursionError instead of overflowing
        // the stack. A coroutine body runs later, guarded where it resumes.
        RecursionGuard depth(" while calling a Python object");
        // Body::call's result is returned as a new reference; a thrown C++ exception is turned
        // into a Python error by func_vectorcall.
        return s.body.call(a).release().ptr();
    }
}

// The call paths, one chosen for each function when it is made. kSimple: a
// function of positional parameters only, whose common call gives every one
// of them by position and has nothing to match.
template <bool kAsync, bool kSimple>
PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FuncObject* f = reinterpret_cast<FuncObject*>(self);
    const FuncSpec& s = *f->spec;
    try {
        // kMaxParams slots on the C stack, all released when the call returns, so a plain body
        // sees its arguments only during the call.
        ArgSlots storage;
        Args a = storage.view();
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // kSimple and an exact positional count means every parameter is filled and nothing needs
        // matching; otherwise the in-order shortcut is tried, then the general binder, which
        // starts from empty slots because the shortcut binds nothing when it fails.
        if (kSimple && !kwnames && nargs == static_cast<Py_ssize_t>(s.params.size())) {
            for (Py_ssize_t i = 0; i < nargs; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
        } else if (!bind_in_order(s, args, nargs, kwnames, a) && !bind(s, args, nargs, kwnames, a)) {
            return nullptr;
        }
        // A closure's values always follow the parameters, in tuple order.
        const std::size_t ncaptured = f->captured ? PyTuple_GET_SIZE(f->captured) : 0;
        for (std::size_t i = 0; i < ncaptured; ++i)
            a[s.params.size() + i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->captured, i));
        return call_bound<kAsync>(s, a, ncaptured);
    } catch (...) {
        // Every C++ exception, py::error_already_set included, becomes the pending Python error
        // and the call returns null.
        set_error_from_current_exception();
        return nullptr;
    }
}

vectorcallfunc choose_vectorcall(const FuncSpec& s) {
    if (s.body.is_async()) return s.simple ? func_vectorcall<true, true> : func_vectorcall<true, false>;
    return s.simple ? func_vectorcall<false, true> : func_vectorcall<false, false>;
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Accessed through the class (obj null or None), the function itself comes back; through an
    // instance, a bound method, as with Python functions. Py_TPFLAGS_METHOD_DESCRIPTOR lets the
    // interpreter skip making that bound method for a direct method call.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FuncObject*>(self)->spec->qualname, self);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    FuncObject* f = reinterpret_cast<FuncObject*>(self);
    // Instances of a heap type hold a reference to it, so the collector must see it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->captured);
    Py_VISIT(f->owner);
    // Defaults are visited only through the function that owns the FuncSpec; a closure reaches
    // them by visiting its owner.
    if (f->spec && !f->owner)
        for (auto& p : f->spec->params) Py_VISIT(p.default_);
    return 0;
}

int func_clear(PyObject* self) {
    FuncObject* f = reinterpret_cast<FuncObject*>(self);
    Py_CLEAR(f->dict);
    // The FuncSpec's defaults are left alone: the spec may be shared and must stay usable until
    // dealloc.
    Py_CLEAR(f->captured);
    // The owner stays: the call description the body runs with lives in it.
    return 0;
}

void func_dealloc(PyObject* self) {
    FuncObject* f = reinterpret_cast<FuncObject*>(self);
    // Untracked first so the collector never sees a half-torn object.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->captured);
    // Only the owning function deletes the FuncSpec; a closure just drops its pointer, then its
    // reference to the owner.
    if (f->owner)
        f->spec = nullptr;
    else
        delete std::exchange(f->spec, nullptr);
    Py_CLEAR(f->owner);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    // The type is released after the memory, because the instance held a reference to its heap
    // type.
    Py_DECREF(tp);
}

// Functions copy and pickle as themselves: by their qualified name.
PyObject* func_reduce(PyObject* self, PyObject*) {
    // A string from __reduce__ makes pickle store a lookup of that name in __module__, and
    // copy.copy return the object unchanged; a closure shares its source's spec, so it reduces to
    // the source function's name.
    return Py_NewRef(reinterpret_cast<FuncObject*>(self)->spec->qualname);
}

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads these three offsets to wire up vectorcall, the instance __dict__ and weak
// references.
PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot func_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
    {Py_tp_members, func_members},
    {Py_tp_methods, func_methods},
    {Py_tp_getset, func_getset},
    {0, nullptr},
};

// Instances cannot be created from Python; only new_function and closure_over make them.
PyType_Spec func_type_spec = {
    "zorvik_pipeline.cpp_function",
    sizeof(FuncObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    func_slots,
};

// inspect.Signature from "(a, b=None, *args, **kw)".
py::object parse_signature(const std::string& qualname, const char* signature, py::dict defaults_ns) {
    py::dict ns;
    // Copied so the holder's definition lands in a scratch namespace; names used in default
    // expressions resolve from defaults_ns.
    for (auto item : defaults_ns) ns[item.first] = item.second;
    ns["__builtins__"] = py::module_::import("builtins");
    // "(a, b=None)" becomes "def _signature_holder(a, b=None): pass"; the default expressions are
    // evaluated once here and their values become the defaults.
    std::string code = std::string("def _signature_holder") + signature + ": pass";
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, ns.ptr(), ns.ptr());
    // A bad signature becomes a ValueError naming the function, chained from the original error.
    if (!r) {
        py::error_already_set e;
        py::str text("bad signature for " + qualname + ": " + e.what());
        raise_from(steal(PyObject_CallOneArg(PyExc_ValueError, text.ptr())), e.value());
    }
    Py_DECREF(r);
    py::object inspect = py::module_::import("inspect");
    return inspect.attr("signature")(ns["_signature_holder"]);
}

py::object unicode(const std::string& text) { return steal(PyUnicode_FromStringAndSize(text.data(), text.size())); }

// The binder's view of a signature: each parameter's interned name, kind and
// default, in order.
std::unique_ptr<FuncSpec> spec_from_signature(const std::string& qualname, py::handle sig) {
    auto spec = std::make_unique<FuncSpec>();
    py::object empty = sig.attr("empty");
    for (auto item : sig.attr("parameters").attr("values")()) {
        py::object p = py::reinterpret_borrow<py::object>(item);
        ParamSpec ps{};
        // Interned so find_keyword's identity pass usually matches.
        ps.name = intern(py::str(p.attr("name")).cast<std::string>().c_str());
        ps.kind = py::int_(p.attr("kind")).cast<int>();
        py::object d = p.attr("default");
        // The spec takes over the strong reference to the default.
        ps.default_ = d.is(empty) ? nullptr : d.release().ptr();
        int idx = static_cast<int>(spec->params.size());
        // Python orders positional parameters first, so slots 0 to n_positional-1 are exactly the
        // positional ones, as bind_positional assumes.
        if (ps.kind == POSITIONAL_ONLY || ps.kind == POSITIONAL_OR_KEYWORD) spec->n_positional++;
        if (ps.kind == VAR_POSITIONAL) spec->varpos = idx;
        if (ps.kind == VAR_KEYWORD) spec->varkw = idx;
        if (ps.kind != POSITIONAL_ONLY && ps.kind != POSITIONAL_OR_KEYWORD) spec->simple = false;
        spec->params.push_back(ps);
    }
    // Checked after the loop; on throw the unique_ptr deletes the spec and its destructor releases
    // the references already taken.
    if (spec->params.size() > kMaxParams) throw std::runtime_error("too many parameters for " + qualname);
    return spec;
}

// What a Python function carries: names, module, doc, signature, annotations.
void set_function_attributes(py::handle fn, const std::string& module, const FuncSpec& spec, py::handle sig,
                             const FunctionOptions& opts) {
    fn.attr("__name__") = borrow(spec.name);
    fn.attr("__qualname__") = borrow(spec.qualname);
    fn.attr("__module__") = unicode(module);
    fn.attr("__doc__") = opts.doc ? unicode(opts.doc) : py::object(py::none());
    fn.attr("__signature__") = sig;
    fn.attr("__annotations__") = py::dict();
    if (opts.abstract) fn.attr("__isabstractmethod__") = py::bool_(true);
    // Makes inspect.iscoroutinefunction report true for async bodies, though the object is not a
    // Python function.
    if (spec.body.is_async()) py::module_::import("inspect").attr("markcoroutinefunction")(fn);
}

py::object new_function(const std::string& module, const std::string& qualname, const char* signature, Body body,
                        FunctionOptions opts, py::dict defaults_ns) {
    if (!g_func_type) throw std::runtime_error("function type not initialised");
    if (!signature) throw std::runtime_error("no signature for " + qualname);
    py::object sig = parse_signature(qualname, signature, defaults_ns);
    std::unique_ptr<FuncSpec> spec = spec_from_signature(qualname, sig);
    spec->body = body;
    const std::size_t dot = qualname.rfind('.');
    // "Cls.method" gives __name__ "method"; a qualname without a dot is used whole.
    spec->name = unicode(dot == std::string::npos ? qualname : qualname.substr(dot + 1)).release().ptr();
    spec->qualname = unicode(qualname).release().ptr();
    // Built once and handed to every coroutine this function creates.
    spec->names = PyTuple_Pack(2, spec->name, spec->qualname);
    if (!spec->names) throw py::error_already_set();

    // PyObject_GC_New leaves the fields uninitialised, so all are set before tracking, when
    // traverse may first see them.
    FuncObject* f = PyObject_GC_New(FuncObject, g_func_type);
    if (!f) throw py::error_already_set();
    f->vectorcall = choose_vectorcall(*spec);
    // From here the object owns the spec, and func_dealloc deletes it.
    f->spec = spec.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->captured = nullptr;
    f->owner = nullptr;
    PyObject_GC_Track(f);
    // Stolen into a py::object so that if setting attributes throws, the object and its spec are
    // freed.
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    set_function_attributes(fn, module, *f->spec, sig, opts);
    return fn;
}

}  // namespace

// Both typed overloads reach new_function; the impl converts to a Body there.
py::object make_function(const std::string& module, const std::string& qualname, const char* signature, SyncImpl impl,
                         FunctionOptions opts, py::dict defaults_ns) {
    return new_function(module, qualname, signature, impl, opts, defaults_ns);
}

py::object make_coroutine_function(const std::string& module, const std::string& qualname, const char* signature,
                                   AsyncImpl impl, FunctionOptions opts, py::dict defaults_ns) {
    return new_function(module, qualname, signature, impl, opts, defaults_ns);
}

py::object make_function(const std::string& module, const std::string& qualname, const Body& body, FunctionOptions opts,
                         py::dict defaults_ns) {
    return new_function(module, qualname, body.signature(), body, opts, defaults_ns);
}

namespace {
py::object closure_over(py::handle fn, py::tuple captured) {
    if (!g_func_type || Py_TYPE(fn.ptr()) != g_func_type)
        throw std::runtime_error("make_closure needs one of our functions");
    FuncObject* src = reinterpret_cast<FuncObject*>(fn.ptr());
    // Parameters and captured values share the fixed ArgSlots array, so together they must fit
    // kMaxParams.
    if (src->spec->params.size() + captured.size() > kMaxParams)
        throw std::runtime_error("no slot left for a closure's values");
    FuncObject* f = PyObject_GC_New(FuncObject, g_func_type);
    if (!f) throw py::error_already_set();
    // A closure of a closure points at the original function, so owner is never itself a closure.
    PyObject* owner = src->owner ? src->owner : fn.ptr();
    f->vectorcall = src->vectorcall;
    f->spec = src->spec;
    // A shallow copy: later attribute changes on either object are not seen by the other.
    f->dict = src->dict ? PyDict_Copy(src->dict) : nullptr;
    f->weakrefs = nullptr;
    // An empty tuple leaves `captured` null; release hands the tuple's reference to the object.
    f->captured = captured.size() ? captured.release().ptr() : nullptr;
    f->owner = Py_NewRef(owner);
    PyObject_GC_Track(f);
    py::object closure = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    // Checked only after the object is wrapped, so a failed dict copy frees the closure through
    // func_dealloc.
    if (src->dict && !f->dict) throw py::error_already_set();
    return closure;
}
}  // namespace

py::object make_closure(py::handle fn, std::initializer_list<py::handle> captured) {
    py::tuple values(captured.size());
    std::size_t i = 0;
    // Assigning into the tuple takes a new reference to each value.
    for (py::handle value : captured) values[i++] = value;
    return closure_over(fn, values);
}

py::object make_closure(py::handle fn, py::handle captured) {
    // A null handle gives a closure with no captured values.
    return captured ? make_closure(fn, {captured}) : closure_over(fn, py::tuple());
}

bool is_function(py::handle obj) { return g_func_type && Py_TYPE(obj.ptr()) == g_func_type; }

// Borrowed and possibly null; the handle must already be one of our functions, as nothing here
// checks its type.
PyObject* function_dict(py::handle fn) { return reinterpret_cast<FuncObject*>(fn.ptr())->dict; }

void init_function_type(py::module_) {
    // Repeated calls reuse the type already created.
    if (!g_func_type) {
        g_func_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&func_type_spec));
        if (!g_func_type) throw py::error_already_set();
    }
}

// ---- classes ----

py::object not_implemented(Args&) {
    // A body for methods that only raise NotImplementedError.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name) : module_(std::move(module)), name_(std::move(name)) {
    modname_ = py::str(module_.attr("__name__")).cast<std::string>();
    // Starts the namespace with the keys a class statement's body would set.
    ns_["__module__"] = py::str(modname_);
    ns_["__qualname__"] = py::str(name_);
}

std::string ClassBuilder::qual(const char* member) const { return name_ + "." + member; }

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder& ClassBuilder::defaults(py::dict ns) {
    defaults_ns_ = std::move(ns);
    return *this;
}

// Each name is looked up on the module now, not when defaults are evaluated.
ClassBuilder& ClassBuilder::defaults(std::initializer_list<const char*> names) {
    py::dict ns;
    for (const char* name : names) ns[name] = module_.attr(name);
    return defaults(ns);
}

ClassBuilder& ClassBuilder::method(const char* name, const char* signature, SyncImpl impl, FunctionOptions opts) {
    // Uses defaults_ns_ as it stands now, so defaults() must be called before any method whose
    // signature refers to those names.
    ns_[name] = make_function(modname_, qual(name), signature, impl, opts, defaults_ns_);
    return *this;
}

ClassBuilder& ClassBuilder::async_method(const char* name, const char* signature, AsyncImpl impl,
                                         FunctionOptions opts) {
    ns_[name] = make_coroutine_function(modname_, qual(name), signature, impl, opts, defaults_ns_);
    return *this;
}

ClassBuilder& ClassBuilder::method(const char* name, const Body& body, FunctionOptions opts) {
    ns_[name] = make_function(modname_, qual(name), body, opts, defaults_ns_);
    return *this;
}

ClassBuilder& ClassBuilder::methods(std::initializer_list<Method> table) {
    for (const Method& m : table)
        ns_[m.name] = new_function(modname_, qual(m.name), m.signature, m.body, m.opts, defaults_ns_);
    return *this;
}

ClassBuilder& ClassBuilder::static_method(const char* name, const char* signature, SyncImpl impl,
                                          FunctionOptions opts) {
    py::object f = make_function(modname_, qual(name), signature, impl, opts, defaults_ns_);
    ns_[name] = py::module_::import("builtins").attr("staticmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, SyncImpl getter, SyncImpl setter, const char* doc) {
    // Getter and setter get fixed signatures and share the property's qualname; the doc goes both
    // to the getter and to property().
    py::object fget = make_function(modname_, qual(name), "(self)", getter, {doc});
    py::object fset = setter ? make_function(modname_, qual(name), "(self, value)", setter) : py::object(py::none());
    ns_[name] = py::module_::import("builtins")
                    .attr("property")(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    ns_[name] = value;
    return *this;
}

py::object ClassBuilder::build(py::handle metaclass, py::tuple bases, py::dict kwargs) {
    // Calls metaclass(name, bases, namespace, **kwargs) like a class statement, with the namespace
    // already filled.
    py::tuple args = py::make_tuple(py::str(name_), bases, ns_);
    return steal(PyObject_Call(metaclass.ptr(), args.ptr(), kwargs.ptr()));
}

py::object ClassBuilder::derive(std::initializer_list<const char*> bases) {
    py::tuple resolved(bases.size());
    std::size_t i = 0;
    for (const char* base : bases) resolved[i++] = module_.attr(base);
    // The metaclass is the type of the first base, or `type` when no bases are given; the new
    // class is also set as a module attribute.
    PyObject* metaclass = bases.size() ? reinterpret_cast<PyObject*>(Py_TYPE(resolved[0].ptr()))
                                       : reinterpret_cast<PyObject*>(&PyType_Type);
    py::object cls = build(metaclass, resolved);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

void def(py::module_ m, const char* name, const char* signature, SyncImpl impl, FunctionOptions opts) {
    // A module-level function's qualname is its bare name.
    std::string mod = py::str(m.attr("__name__")).cast<std::string>();
    m.attr(name) = make_function(mod, name, signature, impl, opts);
}

void def_async(py::module_ m, const char* name, const char* signature, AsyncImpl impl, FunctionOptions opts) {
    std::string mod = py::str(m.attr("__name__")).cast<std::string>();
    m.attr(name) = make_coroutine_function(mod, name, signature, impl, opts);
}

void def(py::module_ m, const char* name, const Body& body, FunctionOptions opts) {
    std::string mod = py::str(m.attr("__name__")).cast<std::string>();
    m.attr(name) = make_function(mod, name, body, opts);
}

}  // namespace zr
