// C++20 coroutines that are Python coroutine objects.
//
// A C++ body returns `zr::Task`. Wrapped by make_coroutine(), it becomes a
// Python object with am_send/send/throw/close/__await__ that asyncio drives
// like a native coroutine. Inside the body, `co_await <python awaitable>`
// delegates exactly like `yield from`: whatever the awaitable yields (an
// asyncio Future) passes up to the driver unchanged, and an exception thrown
// into the coroutine (cancellation) is forwarded to the awaitable and then
// raised at the co_await as py::error_already_set.
//
// Rules for bodies (GCC 12): parameters by value, captureless lambdas or free
// functions, no co_await inside a catch handler or inside a call argument or
// braced list (assign to a local first).
//
// Python objects in a body: the garbage collector must see every reference a
// suspended body holds, or a cycle through it (a task abandoned while it waits,
// say) can never be freed. So a body keeps Python objects across a co_await
// only in
//   - its arguments, read in place through `zr::Args` (by name, through a
//     view of ZR_PARAMS in function.hpp; never moved out of them): their
//     slots live in the coroutine object, and
//   - `zr::Local` variables: `zr::Local inputs = prepare(...);` (or typed,
//     `zr::Local<py::dict> update;`), assigned and passed like the py::object
//     they are.
// A Local registers itself with the coroutine running it; tp_traverse visits
// it and tp_clear destroys the frame, and with it the Local. A plain
// py::object (py::dict, ...) is fine only when it is dead before the next
// co_await; when in doubt, use a Local. Locals are pinned (no copy, no move):
// declare them in the body itself, never in a container or on the heap; keep
// several objects in a py::list held by a Local, not in a std::vector. The
// cost is a few pointer writes per Local.
#pragma once

#include <array>
#include <cassert>
#include <coroutine>
#include <type_traits>
#include <utility>

#include "common.hpp"

namespace zr {

constexpr std::size_t kMaxParams = 12;

// Bound arguments, one slot per parameter of the signature in order
// (a *args slot holds a tuple, a **kwargs slot a dict). A view of slots held
// elsewhere: a coroutine body's slots live in its coroutine object, exactly
// as many as the signature needs, where the garbage collector sees them; the
// body's frame keeps only this view. Bodies read their arguments in place
// rather than moving them into locals.
struct Args {
    py::object* v = nullptr;
    std::size_t n = 0;
    py::object& operator[](std::size_t i) const {
        assert(i < n);
        return v[i];
    }
};

// Slots for binding arguments on the C stack (plain functions bind into them
// directly; coroutine functions bind into them, then move them into the new
// coroutine object).
struct ArgSlots {
    std::array<py::object, kMaxParams> v;
    Args view() { return Args{v.data(), kMaxParams}; }
};

struct Promise;

// The items of `t` as argument slots, for a body run inline over arguments
// other than the running body's own: hold `t` in a Local of the running body
// (the collector sees the items through it) for as long as the inline body
// runs. A py::object is exactly a PyObject*, so the tuple's item array is an
// array of slots; the inline body reads them and never replaces them.
inline Args args_of(const py::tuple& t) {
    static_assert(sizeof(py::object) == sizeof(PyObject*));
    return Args{reinterpret_cast<py::object*>(&PyTuple_GET_ITEM(t.ptr(), 0)),
                static_cast<std::size_t>(PyTuple_GET_SIZE(t.ptr()))};
}

// A node of a coroutine's list of Locals (a circular list whose head lives in
// the promise). A node that belongs to no list points at itself.
struct LocalLink {
    LocalLink* prev = this;
    LocalLink* next = this;
    const py::handle* obj = nullptr;

    LocalLink() = default;
    LocalLink(const LocalLink&) = delete;
    LocalLink& operator=(const LocalLink&) = delete;
    ~LocalLink() { unlink(); }
    void unlink() noexcept {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }
    void link_after(LocalLink* head) noexcept {
        prev = head;
        next = head->next;
        head->next->prev = this;
        head->next = this;
    }
};

namespace detail {
// Head of the Locals list of the body running on this thread (null outside
// bodies). Set around every resumption of a frame, so nesting is stacked.
extern constinit thread_local LocalLink* running_locals __attribute__((tls_model("initial-exec")));
}  // namespace detail

// A Python object held by a coroutine body where the collector can see it.
// `T` is py::object or one of its typed subclasses (py::dict, py::list...).
template <typename T = py::object>
class Local : public T {
    static_assert(std::is_base_of_v<py::object, T>, "a Local holds a py::object or a subclass of it");

  public:
    Local() : T() { attach(); }
    // Implicit, so `zr::Local x = expr;` reads like a declaration, from
    // anything that converts to T (an attribute accessor, say). T is never
    // deduced from it: `zr::Local` alone always means Local<py::object>.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                                      !std::is_base_of_v<Local, std::remove_cvref_t<U>>>>
    Local(U&& value) : T(std::forward<U>(value)) {  // NOLINT(google-explicit-constructor)
        attach();
    }
    Local(const Local&) = delete;
    Local(Local&&) = delete;
    Local& operator=(const Local& other) {
        T::operator=(static_cast<const T&>(other));
        return *this;
    }
    Local& operator=(T value) {
        T::operator=(std::move(value));
        return *this;
    }
    ~Local() = default;  // link_ unlinks; T releases the reference after

  private:
    void attach() noexcept {
        link_.obj = this;
        if (LocalLink* head = detail::running_locals) link_.link_after(head);
    }
    LocalLink link_;
};

using Handle = std::coroutine_handle<Promise>;

struct Task {
    using promise_type = Promise;
    Handle h;
    explicit Task(Handle handle) : h(handle) {}
    Task(Task&& o) noexcept : h(std::exchange(o.h, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task();
};

struct CoroObject;

struct Awaiter {
    Promise* p;
    py::object aw;
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();
};

// `co_await body(a)` on another body's Task: runs that body inline, in the
// awaiting body's coroutine object, with no Python coroutine object of its
// own; its result or error comes back at the co_await as any other. How our
// code calls one of its own coroutine functions when nothing overrides it.
// The inline body reads its arguments through the Args view it is given,
// which must be slots of the running coroutine (its own arguments, say).
struct InlineAwaiter {
    Promise* p;
    Task child;
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle parent) noexcept;
    py::object await_resume();
};

// Ends a body: an inline body hands control back to the body awaiting it.
struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle done) noexcept;
    void await_resume() noexcept {}
};

struct Promise {
    Promise() = default;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    // Every suspended body holds a frame, so the promise keeps few words: the
    // values handed between the body and its coroutine object are never
    // pending at the same time, so they share two slots.
    LocalLink locals;             // head of the body's Locals
    CoroObject* owner = nullptr;  // borrowed; set when the coroutine object takes the body
    // What an await resumes with, the value it yields out, or the body's
    // return value.
    PyObject* value = nullptr;
    // The error an await raises, or the one the body ended with.
    PyObject* exc = nullptr;
    // The body that awaits this one inline (null for a coroutine object's own).
    Handle continuation;

    Task get_return_object() { return Task{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(py::object v) { value = v.release().ptr(); }
    Awaiter await_transform(py::object aw) { return Awaiter{this, std::move(aw)}; }
    Awaiter await_transform(py::handle aw) { return Awaiter{this, py::reinterpret_borrow<py::object>(aw)}; }
    InlineAwaiter await_transform(Task&& child) { return InlineAwaiter{this, std::move(child)}; }
    void unhandled_exception() noexcept;
    ~Promise();
    // Frames come from the interpreter's small-object allocator (the GIL is
    // held wherever one is made or destroyed): no per-block header.
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;
};

// A new Python coroutine object with `nargs` (at most kMaxParams) empty
// argument slots and no body yet; `names` is the tuple (__name__,
// __qualname__), shared. Bind the arguments into coroutine_args(), make the
// body from them and hand it over with set_body(); an object that never gets
// a body is simply released.
PyObject* new_coroutine(std::size_t nargs, PyObject* names);
Args coroutine_args(PyObject* coro);
void set_body(PyObject* coro, Task&& task);

// Registers the coroutine types; called once when the package initialises.
void init_coroutine_types(py::module_ m);

// True when `o` is one of our coroutine objects.
bool is_cpp_coroutine(PyObject* o);

}  // namespace zr
