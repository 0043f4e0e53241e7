// Functions and methods with C++ bodies that behave like Python functions:
// they bind as methods, carry __name__/__qualname__/__module__/__doc__ and a
// real __signature__, and coroutine functions pass
// inspect.iscoroutinefunction (LangGraph relies on both).
//
// Arguments are bound by our own vectorcall binder from the same signature
// text that produces __signature__, so the two can never disagree.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "coro.hpp"

namespace zr {

using SyncImpl = py::object (*)(Args&);
using AsyncImpl = Task (*)(Args);

struct FunctionOptions {
    const char* doc = nullptr;
    bool abstract = false;
};

// `qualname` like "Pipeline.invoke"; `signature` like "(self, state, config=None)".
// Defaults in the signature are Python expressions evaluated once, with
// `defaults_ns` (if given) as extra names.
py::object make_function(const std::string& module, const std::string& qualname, const char* signature, SyncImpl impl,
                         FunctionOptions opts = {}, py::dict defaults_ns = py::dict());
py::object make_coroutine_function(const std::string& module, const std::string& qualname, const char* signature,
                                   AsyncImpl impl, FunctionOptions opts = {}, py::dict defaults_ns = py::dict());

// A closure over `fn` (one of the functions above): a new function object
// with `fn`'s signature, body and attributes (name, qualified name, coroutine
// mark...), whose body also receives the `captured` values, in order, in the
// argument slots after its last parameter (a view of ZR_CLOSURE_PARAMS names
// them). Cheap: the signature is not parsed again.
py::object make_closure(py::handle fn, std::initializer_list<py::handle> captured);
// The same with one captured value (none while it is null).
py::object make_closure(py::handle fn, py::handle captured);

// True for a function made by one of the calls above (never subclassed).
bool is_function(py::handle obj);

// The own __dict__ of such a function (borrowed; null while it has none),
// where inspect.markcoroutinefunction leaves its mark.
PyObject* function_dict(py::handle fn);

void init_function_type(py::module_ m);

// A parameter list written once, beside the body that reads it. `LIST(P, D, V)`
// names the parameters in order: P(name) one without a default, D(name,
// "expression") one with a default, V(name) a `**name` catch-all. Then
//
//   #define LOG_PARAMS(P, D, V) P(message) D(is_template, "True") D(name, "None")
//   ZR_PARAMS(LogParams, LOG_PARAMS);
//   py::object log(LogParams a) { ... a.message ... }
//   zr::def(m, "log", log);
//
// gives `LogParams::signature`, "(message, is_template=True, name=None, )"
// (the trailing comma is valid Python), and a view whose members are the
// argument slots by name. A parameter named like a C++ keyword (listed
// below) is a member with a trailing underscore: D(default, "None") is read
// as `a.default_`. A body that takes its view (see Body below) brings the
// view's signature wherever it is given, so the two cannot disagree.
//
// The view holds the Args (two words) by value and references to the slots
// themselves, never to an Args it was made from, so a coroutine body takes it
// by value like any parameter (`zr::Task execute(StepParams a)`) and may hand
// copies of it on: the slots live in the coroutine object, as long as any
// frame that reads them. A body may also make one from its Args:
// `LogParams a{args};`.
#define ZR_PARAM_KEYWORD_default ~, default_
#define ZR_PARAM_ID(name) ZR_PARAM_ID_EXPAND(ZR_PARAM_KEYWORD_##name, name)
#define ZR_PARAM_ID_EXPAND(probe, name) ZR_PARAM_ID_SPLIT(probe, name)
#define ZR_PARAM_ID_SPLIT(...) ZR_PARAM_ID_SECOND(__VA_ARGS__)
#define ZR_PARAM_ID_SECOND(first, second, ...) second
#define ZR_PARAM_TEXT_P(name) #name ", "
#define ZR_PARAM_TEXT_D(name, expr) #name "=" expr ", "
#define ZR_PARAM_TEXT_V(name) "**" #name ", "
#define ZR_PARAM_INDEX_P(name) ZR_PARAM_ID(name),
#define ZR_PARAM_INDEX_D(name, expr) ZR_PARAM_ID(name),
#define ZR_PARAM_REF_P(name) py::object& ZR_PARAM_ID(name) = args[Index::ZR_PARAM_ID(name)];
#define ZR_PARAM_REF_D(name, expr) py::object& ZR_PARAM_ID(name) = args[Index::ZR_PARAM_ID(name)];
#define ZR_PARAM_HANDLE(name) , py::handle name
#define ZR_PARAM_PASS(name) name,
#define ZR_PARAMS_VIEW(View, LIST, CAPTURED, ...)                                                                 \
    struct View {                                                                                                 \
        static constexpr const char* signature = "(" LIST(ZR_PARAM_TEXT_P, ZR_PARAM_TEXT_D, ZR_PARAM_TEXT_V) ")"; \
        struct Index {                                                                                            \
            enum : std::size_t {                                                                                  \
                LIST(ZR_PARAM_INDEX_P, ZR_PARAM_INDEX_D, ZR_PARAM_INDEX_P) CAPTURED(ZR_PARAM_INDEX_P) count       \
            };                                                                                                    \
        };                                                                                                        \
        zr::Args args;                                                                                            \
        LIST(ZR_PARAM_REF_P, ZR_PARAM_REF_D, ZR_PARAM_REF_P)                                                      \
        CAPTURED(ZR_PARAM_REF_P)                                                                                  \
        __VA_ARGS__                                                                                               \
    }
#define ZR_PARAMS_NONE(X)
#define ZR_PARAMS(View, LIST) ZR_PARAMS_VIEW(View, LIST, ZR_PARAMS_NONE)

// The view of a closure's body: its parameters, then the values the closure
// captured, `CAPTURED(C)` naming them in order as C(name). `View::closure(fn,
// values...)` makes the closure over `fn`, one value per name.
//
//   #define NODE_PARAMS(P, D, V) P(state) P(config)
//   #define NODE_CAPTURED(C) C(action) C(channels)
//   ZR_CLOSURE_PARAMS(NodeParams, NODE_PARAMS, NODE_CAPTURED);
//   ... NodeParams::closure(node_fn, action, channels) ...
//   zr::Task node(NodeParams a) { ... a.action ... }
#define ZR_CLOSURE_PARAMS(View, LIST, CAPTURED)                                                   \
    ZR_PARAMS_VIEW(View, LIST, CAPTURED,                                                          \
                   static py::object closure(py::handle fn CAPTURED(ZR_PARAM_HANDLE)) {           \
                       return zr::make_closure(fn, std::initializer_list<py::handle>{             \
                                                       CAPTURED(ZR_PARAM_PASS)});                 \
                   })

// The view of a method that takes nothing but `self`.
#define ZR_SELF_PARAMS(P, D, V) P(self)
ZR_PARAMS(SelfParams, ZR_SELF_PARAMS);

// A function's body, plain or coroutine. A body that reads its arguments
// through a view of ZR_PARAMS, taken by value (`py::object f(FParams a)`,
// `zr::Task f(FParams a)`), brings its view's signature along; a body over the
// bare Args (SyncImpl, AsyncImpl) has none. Either converts to a Body where
// one is taken: a method table row `{"name", f, "doc"}`, OwnMethod::init...
class Body {
    using Erased = void (*)();

  public:
    Body() = default;  // none: a marker that runs nothing
    template <typename R, typename Params>
    Body(R (*fn)(Params)) : fn_(reinterpret_cast<Erased>(fn)) {  // NOLINT(google-explicit-constructor)
        using View = std::remove_cvref_t<Params>;
        static_assert(std::is_same_v<R, Task> || std::is_same_v<R, py::object>, "a body returns py::object or Task");
        // A coroutine body outlives its caller's locals: a view is taken by value.
        static_assert(std::is_same_v<Params, Args&> || !std::is_reference_v<Params>, "a view is taken by value");
        if constexpr (requires { View::signature; }) signature_ = View::signature;
        if constexpr (std::is_same_v<R, Task>)
            start_ = &start_as<Params>;
        else
            call_ = &call_as<Params>;
    }
    // The view's signature, or null for a body over the bare Args.
    const char* signature() const { return signature_; }
    bool is_async() const { return start_ != nullptr; }
    // Runs a plain body on bound arguments.
    py::object call(Args& a) const { return call_(fn_, a); }
    // Makes a coroutine body's frame (not started) over bound arguments.
    Task start(Args a) const { return start_(fn_, a); }
    // Whether this is the body `fn`.
    template <typename F>
    bool is(F* fn) const {
        return fn_ == reinterpret_cast<Erased>(fn);
    }

  private:
    // The body's own parameter made from the Args: the Args themselves, or its view.
    template <typename Params>
    static decltype(auto) params(Args& a) {
        if constexpr (std::is_reference_v<Params>)
            return (a);
        else
            return Params{a};
    }
    template <typename Params>
    static py::object call_as(Erased fn, Args& a) {
        return reinterpret_cast<py::object (*)(Params)>(fn)(params<Params>(a));
    }
    // Not a coroutine: the body's frame gets its own copy of the view.
    template <typename Params>
    static Task start_as(Erased fn, Args a) {
        return reinterpret_cast<Task (*)(Params)>(fn)(params<Params>(a));
    }
    const char* signature_ = nullptr;
    Erased fn_ = nullptr;
    py::object (*call_)(Erased, Args&) = nullptr;
    Task (*start_)(Erased, Args) = nullptr;
};

// A plain or coroutine function from a body that brings its signature.
py::object make_function(const std::string& module, const std::string& qualname, const Body& body,
                         FunctionOptions opts = {}, py::dict defaults_ns = py::dict());

// The body of an abstract method (one made with `abstract` set): raises
// NotImplementedError.
py::object not_implemented(Args&);

// One row of a class's method table: `{"name", body, "doc"}` for a body that
// brings its signature, `{"name", "(self, ...)", body, "doc"}` otherwise. The
// body's type says what is made: a plain method or a coroutine method.
struct Method {
    Method(const char* name_, const char* signature_, Body body_, const char* doc = nullptr, bool abstract = false)
        : name(name_), signature(signature_), body(body_), opts{doc, abstract} {}
    Method(const char* name_, Body body_, const char* doc = nullptr, bool abstract = false)
        : Method(name_, body_.signature(), body_, doc, abstract) {}
    const char* name;
    const char* signature;
    Body body;
    FunctionOptions opts;
};

// Builds a genuine Python class by calling its metaclass with a namespace
// filled from C++.
class ClassBuilder {
  public:
    ClassBuilder(py::module_ module, std::string name);
    ClassBuilder& doc(const char* text);
    ClassBuilder& method(const char* name, const char* signature, SyncImpl impl, FunctionOptions opts = {});
    ClassBuilder& async_method(const char* name, const char* signature, AsyncImpl impl, FunctionOptions opts = {});
    // A plain or coroutine method from a body that brings its signature.
    ClassBuilder& method(const char* name, const Body& body, FunctionOptions opts = {});
    // Every row of `table`, in order, as method() or async_method() would add it.
    ClassBuilder& methods(std::initializer_list<Method> table);
    ClassBuilder& static_method(const char* name, const char* signature, SyncImpl impl, FunctionOptions opts = {});
    ClassBuilder& property(const char* name, SyncImpl getter, SyncImpl setter = nullptr, const char* doc = nullptr);
    ClassBuilder& attr(const char* name, py::handle value);
    // The namespace the signatures' default expressions are evaluated in.
    ClassBuilder& defaults(py::dict ns);
    // The same, holding the module's attributes named `names`.
    ClassBuilder& defaults(std::initializer_list<const char*> names);
    py::dict& ns() { return ns_; }
    // Calls `metaclass(name, bases, namespace, **kwargs)`; binds nothing in the module.
    py::object build(py::handle metaclass, py::tuple bases, py::dict kwargs = py::dict());
    // The class deriving from the module's attributes named `bases` (none: from
    // object), made by the first base's metaclass, and bound in the module
    // under its name.
    py::object derive(std::initializer_list<const char*> bases);

  private:
    std::string qual(const char* member) const;
    py::module_ module_;
    std::string name_;
    std::string modname_;
    py::dict ns_;
    py::dict defaults_ns_;
};

// Module-level function.
void def(py::module_ m, const char* name, const char* signature, SyncImpl impl, FunctionOptions opts = {});
void def_async(py::module_ m, const char* name, const char* signature, AsyncImpl impl, FunctionOptions opts = {});
void def(py::module_ m, const char* name, const Body& body, FunctionOptions opts = {});

}  // namespace zr
