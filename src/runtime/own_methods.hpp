// Fast paths around overridable methods.
//
// Our C++ code may run one of its own operations directly, instead of looking
// the method up on the object and calling it through Python, only while that
// lookup would find our very function: users override such methods in a
// subclass, assign them on a class (a test's monkeypatch) or set them on one
// instance, at any time, also after a first run.
//
// The answer is worked out once per class and kept in a small cache of the
// call site, keyed on the class and CPython's type version tag, which the
// interpreter resets whenever the class or any of its bases changes (an
// attribute assigned or deleted, __bases__ replaced): the next call works it
// out again. The instance __dict__ is looked up on every call (one dict
// lookup per name with an interned string): our functions are non-data
// descriptors, so an entry there wins over the class.
//
// A class with its own attribute lookup (__getattribute__, __getattr__) never
// takes a fast path. Everything runs under the GIL; nothing here runs Python
// code or lets an error escape: a case it cannot decide counts as "not ours".
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "function.hpp"

namespace zr {

namespace detail {

// Per-class answers of one call site: (class, version tag) -> value.
class ClassCache {
  public:
    // The cached value for `type`, or `compute(type)` stored for next time.
    template <typename F>
    const void* get(PyTypeObject* type, F&& compute) {
        unsigned tag = version_tag(type);
        if (tag) {
            for (const Entry& e : entries_)
                if (e.type == type && e.tag == tag) return e.value;
        }
        // The tag is read before the class is examined: a change while it
        // is examined gives the class a new tag, and this entry never matches.
        const void* value = compute(type);
        if (tag) {
            entries_[next_] = Entry{type, tag, value};
            next_ = (next_ + 1) % entries_.size();
        }
        return value;
    }
    void clear() { entries_.fill(Entry{}); }

  private:
    static unsigned version_tag(PyTypeObject* type) {
        if (!type->tp_version_tag) PyUnstable_Type_AssignVersionTag(type);
        return type->tp_version_tag;  // 0: none could be given; not cached
    }
    // Tags are never reused, so an entry of a class that died matches no
    // later class at the same address.
    struct Entry {
        PyTypeObject* type = nullptr;
        unsigned tag = 0;
        const void* value = nullptr;
    };
    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
};

// The attribute `name` of `type`'s MRO (borrowed), or null; null as well when
// the class has its own attribute lookup.
PyObject* class_attribute(PyTypeObject* type, PyObject* name);

// True when `name` is in obj's instance __dict__, or when that cannot be told.
bool instance_may_shadow(PyObject* obj, const std::vector<PyObject*>& names);

}  // namespace detail

// One overridable method our C++ calls, or several that it relies on together.
// While `obj.NAME` resolves to a function we recorded, the C++ body of that
// function runs directly (no lookup, no bound method, no argument binding);
// otherwise the method is looked up and called as Python would. Either way
// the same body runs unless something replaced it: the direct call is only a
// cheaper way to call it.
//
//   zr::OwnMethod own_prepare;                                           // a module-level static
//   own_prepare.init(cls, "_prepare_mapped_inputs", prepare);             // after the class is built
//   py::object inputs = own_prepare.call(self, state, config);
//
// A class of ours that overrides the method with a C++ body of its own adds
// it (`own_prepare.add(subclass, its_body)`): that body then runs directly
// for its instances, the same way. A call site that only needs to know that
// some methods are still ours records them all at once:
//
//   own.init(cls, {"_validate_mapped_inputs", "_prepare_mapped_inputs"});
//   if (own.ours(self)) { ...call the C++ bodies directly... } else { ...look up and call... }
class OwnMethod {
  public:
    // Records, for each name, the function `cls` resolves it to now (our own
    // C++ function, defined on `cls` or inherited): ours() is then true for
    // an object that resolves every name to the same.
    void init(py::handle cls, std::initializer_list<const char*> names);
    // One method NAME, whose function on `cls` has the body `body`.
    void init(py::handle cls, const char* name, const Body& body) {
        init(name);
        add(cls, body);
    }
    // One method NAME, whose functions and their bodies come by add().
    void init(const char* name);
    // Runs `body` directly while NAME resolves to the function `cls` has for it now.
    void add(py::handle cls, const Body& body);
    // The same for the function `fn` (one of ours, made from `body`).
    void add_function(py::handle fn, const Body& body);
    // True when every name, looked up on `obj`, finds one of the functions
    // recorded (none shadowed in the instance).
    bool ours(py::handle obj) { return find(obj) != nullptr; }
    // The body `obj.NAME` resolves to, or null when it is none of ours.
    const Body* body_of(py::handle obj) { return find(obj); }
    // Whether `obj.NAME` resolves to our function whose body is `fn`.
    template <typename F>
    bool runs(py::handle obj, F* fn) {
        const Body* found = find(obj);
        return found && found->is(fn);
    }
    PyObject* name() const { return names_.front(); }  // interned
    template <typename... A>
    py::object call(py::handle self, A&&... args) {
        const Body* body = find(self);
        if (!body) return call_method(self, name(), std::forward<A>(args)...);
        std::array<py::object, 1 + sizeof...(A)> slots{borrow(self.ptr()), py::reinterpret_borrow<py::object>(args)...};
        Args a{slots.data(), slots.size()};
        return body->call(a);
    }

  private:
    void reset();
    const Body* find(py::handle obj);

    std::vector<PyObject*> names_;  // interned
    // The functions each name must resolve to: one row of names_.size()
    // functions per recorded alternative, kept for the interpreter's lifetime.
    std::vector<PyObject*> fns_;
    std::vector<Body> bodies_;  // one per row
    detail::ClassCache cache_;
};

}  // namespace zr
