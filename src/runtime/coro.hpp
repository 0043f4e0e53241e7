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
#pragma once

#include <array>
#include <coroutine>
#include <utility>

#include "common.hpp"

namespace zr {

constexpr std::size_t kMaxParams = 12;

// Bound arguments, one slot per parameter of the signature in order
// (a *args slot holds a tuple, a **kwargs slot a dict). A coroutine body takes
// them by value: the copy lives in the coroutine frame, where the garbage
// collector can see it, so bodies read their arguments from it rather than
// moving them into locals.
struct Args {
    std::array<py::object, kMaxParams> v;
    py::object& operator[](std::size_t i) { return v[i]; }
    const py::object& operator[](std::size_t i) const { return v[i]; }
};

struct Promise;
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

struct Promise {
    Promise() = default;
    explicit Promise(Args& frame_args) : args(&frame_args) {}
    Args* args = nullptr;          // the body's arguments, in the frame
    CoroObject* owner = nullptr;   // borrowed; set when the coroutine object is made
    PyObject* await_value = nullptr;
    PyObject* await_exc = nullptr;
    PyObject* yielded = nullptr;
    PyObject* result = nullptr;
    PyObject* error = nullptr;

    Task get_return_object() { return Task{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object v) { result = v.release().ptr(); }
    Awaiter await_transform(py::object aw) { return Awaiter{this, std::move(aw)}; }
    Awaiter await_transform(py::handle aw) { return Awaiter{this, py::reinterpret_borrow<py::object>(aw)}; }
    void unhandled_exception() noexcept;
    ~Promise();
};

// Wraps a C++ coroutine into a new Python coroutine object. `qualname` and
// `name` may be null.
PyObject* make_coroutine(Task&& task, PyObject* name, PyObject* qualname);

// Registers the coroutine types; called once when the package initialises.
void init_coroutine_types(py::module_ m);

// True when `o` is one of our coroutine objects.
bool is_cpp_coroutine(PyObject* o);

}  // namespace zr
