// C++20 coroutines that Python sees as coroutines.
//
// A C++ function returning `mrcu::Coro` is a coroutine body. Wrapped as a
// Python object (see function.hpp, which does this for every async function
// and method) it implements the coroutine protocol: `__await__`, `send`,
// `throw`, `close`, plus the `am_send` slot that asyncio's Task uses.
//
// Inside the body, `co_await x` accepts any Python awaitable (or another
// `Coro`) and behaves like `yield from x.__await__()`: values the awaited
// iterator yields go straight up to the driving Task, so the body runs inside
// the awaiting Task and its context (context variables, the current span).
// A Python exception raised by the awaited object arrives in the body as
// `pybind11::error_already_set`; cancellation is a CancelledError thrown the
// same way.
//
// Rules for bodies:
// - take parameters by value (the frame outlives the caller's arguments);
// - never `co_await` inside a `catch` block: store, leave the block, await;
// - catch ordinary errors with `mrcu::is_ordinary(e)` and rethrow the rest;
// - never keep a GIL-release guard alive across a `co_await`;
// - never write a lambda inside a co_await expression that turns into a
//   coroutine's parameter (`co_await f([x] {...})`): g++ 12 destroys that
//   temporary twice, a double decref of what it captured. Name it first;
// - Python objects held in C++ parameters and locals are invisible to the
//   cycle collector (only the awaited object, the values in flight and the
//   result are traversed). An object that is only awaited should be moved
//   into the await, `co_await std::move(aw)`, so that while suspended it is
//   held by the coroutine object where the collector sees it; long-lived
//   references that may form cycles belong in Python attributes.
#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "binding/pyutil.hpp"

namespace mrcu {

class Coro;
struct CoroPromise;

namespace detail {

// Outcome of one `co_await`: exactly one of the two is set when the body resumes.
struct AwaitSlot {
    PyObject *result = nullptr;  // owned
    PyObject *exc = nullptr;     // owned exception instance
};

struct PyAwaiter {
    PyObject *awaitable;  // owned
    AwaitSlot slot;

    explicit PyAwaiter(PyObject *aw) noexcept : awaitable(aw) {}
    PyAwaiter(const PyAwaiter &) = delete;
    PyAwaiter &operator=(const PyAwaiter &) = delete;
    PyAwaiter(PyAwaiter &&o) noexcept : awaitable(std::exchange(o.awaitable, nullptr)), slot(std::exchange(o.slot, {})) {}
    ~PyAwaiter() {
        Py_XDECREF(awaitable);
        Py_XDECREF(slot.result);
        Py_XDECREF(slot.exc);
    }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<CoroPromise> h) noexcept;
    py::object await_resume();
};

}  // namespace detail

struct CoroPromise {
    // The iterator currently awaited (owned) and the value it last yielded,
    // which the driver hands to the Task (owned until taken).
    PyObject *delegate = nullptr;
    PyObject *yielded = nullptr;
    detail::PyAwaiter *awaiter = nullptr;  // the suspended co_await, if any
    PyObject *result = nullptr;            // owned final value
    std::exception_ptr error;

    CoroPromise() noexcept;
    ~CoroPromise();

    Coro get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    template <typename T>
    void return_value(T &&value) {
        result = to_object(std::forward<T>(value)).release().ptr();
    }

    detail::PyAwaiter await_transform(py::handle awaitable) noexcept {
        return detail::PyAwaiter(Py_NewRef(awaitable.ptr()));
    }
    detail::PyAwaiter await_transform(const py::object &awaitable) noexcept {
        return detail::PyAwaiter(Py_NewRef(awaitable.ptr()));
    }
    detail::PyAwaiter await_transform(py::object &&awaitable) noexcept {
        return detail::PyAwaiter(awaitable.release().ptr());
    }
    detail::PyAwaiter await_transform(Coro &&coro);

    // Frame allocation goes through a small free list: most coroutines are
    // short-lived and a malloc per call is a measurable share of an await.
    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size) noexcept;
};

// Owning handle of a not-yet-wrapped coroutine body.
class Coro {
public:
    using promise_type = CoroPromise;
    using handle_type = std::coroutine_handle<CoroPromise>;

    explicit Coro(handle_type h) noexcept : h_(h) {}
    Coro(Coro &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Coro &operator=(Coro &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro() { reset(); }

    // Wraps the body as a Python coroutine object. `function` (borrowed, may be
    // null) supplies __name__ and __qualname__.
    py::object into_python(PyObject *function = nullptr) &&;

    handle_type release() noexcept { return std::exchange(h_, nullptr); }

private:
    void reset() noexcept {
        if (h_) std::exchange(h_, nullptr).destroy();
    }
    handle_type h_;
};

// The Python type of wrapped coroutines.
PyTypeObject *coroutine_type();
bool is_cpp_coroutine(PyObject *obj) noexcept;

// Number of live C++ coroutine frames (for leak checks in tests).
long live_coroutine_frames() noexcept;

namespace bridge {
void init_types();  // called once when the extension loads
}

}  // namespace mrcu
