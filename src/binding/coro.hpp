// C++20 coroutines that Python sees as coroutines.
//
// A C++ function returning `mrcu::Coro` is a coroutine body. Wrapped as a
// Python object (see function.hpp, which does this for every async function
// and method) it implements the coroutine protocol: `__await__`, `send`,
// `throw`, `close`, plus the `am_send` slot that asyncio's Task uses. An
// `await` in Python code drives the coroutine object itself.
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
// - take parameters by value: the frame outlives the caller's arguments, so
//   a reference, a pointer (`const char *` too) or a borrowed handle
//   (py::handle, std::string_view, std::span) would be read after its owner
//   may be gone, safe only as long as every caller happens to await at once.
//   The compiler refuses them for every coroutine returning Coro (see
//   `coroutine_param_owned` below); pass py::object, std::string or a
//   std::shared_ptr instead. A member coroutine's `this` and a coroutine
//   lambda's closure are such references too and are refused the same way:
//   coroutines are free functions;
// - never `co_await` inside a `catch` block. To act on a failure with more
//   awaits, await with a result instead of catching:
//       Outcome r = co_await try_await(op(...));
//       if (!r) { co_await clean_up(...); r.raise_from(errors::X, "..."); }
//   try_await passes cancellation and other non-ordinary errors on, so the
//   rule below holds without writing it;
// - catch ordinary errors with `mrcu::is_ordinary(e)` and rethrow the rest;
// - never keep a GIL-release guard alive across a `co_await`;
// - never write a lambda, nor initialize an aggregate, in a full-expression
//   that contains co_await, before or after it: `co_await f([x] {...})`,
//   `co_await take(Field{...})`, `co_await take({a, b})`,
//   `use(Field{a}, co_await g())`, `Field f{co_await g()}`. g++ 12 destroys
//   those temporaries twice, a double decref of what they hold. Build them
//   in a statement of their own first. Nor write a conditional expression
//   there (`c ? co_await f() : x` overwrote the frame's memory): take its
//   value in a statement of its own. scripts/check-coroutine-rules finds
//   lambdas, braced initializers and `?:` there; an aggregate initialized
//   with parentheses (`Field(a, b)`) looks like a call to it, so don't write
//   one;
// - Python objects held in C++ parameters and locals are invisible to the
//   cycle collector (only the awaited object, the values in flight and the
//   result are traversed). An object that is only awaited should be moved
//   into the await, `co_await std::move(aw)`, so that while suspended it is
//   held by the coroutine object where the collector sees it; long-lived
//   references that may form cycles belong in Python attributes.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/capi.hpp"

namespace mrcu {

class Coro;
struct CoroPromise;

// The result of `co_await try_await(x)`: the value x gave, or the ordinary
// error (an Exception instance) it raised. Cheap to move. A default-constructed
// Outcome is empty, a slot for one still to come: it is neither a success nor
// a failure, so asking it which (ok(), its bool, value(), rethrow()) is a bug
// and throws std::logic_error; error() gives null and matches() false, so
// "no interruption yet" reads naturally. Outcome::none() is a success with
// the value None, for a step that had nothing to do.
class [[nodiscard]] Outcome {
public:
    Outcome() = default;
    static Outcome of_value(py::object v) {
        Outcome o;
        o.value_ = v ? std::move(v) : py::none();
        return o;
    }
    static Outcome of_error(py::object e) {
        Outcome o;
        o.error_ = std::move(e);
        return o;
    }
    static Outcome none() { return of_value(py::none()); }

    bool empty() const noexcept { return !value_ && !error_; }
    bool ok() const {
        if (empty()) throw std::logic_error("mrcu: an empty Outcome was asked whether it succeeded");
        return !error_;
    }
    explicit operator bool() const { return ok(); }

    // The value; raises the stored error (unchanged, as `raise exc`) when
    // there is one, so `(co_await try_await(x)).value()` equals `co_await x`.
    py::object value() const {
        if (!ok()) rethrow();
        return value_;
    }
    // The exception instance; a null object when ok().
    const py::object &error() const noexcept { return error_; }
    // isinstance(error, type) for a class or tuple of classes; false when ok().
    bool matches(py::handle type) const;

    // `raise error` / `raise type(message) from error`. Only for a failed
    // outcome.
    [[noreturn]] void rethrow() const;
    [[noreturn]] void raise_from(py::handle type, const std::string &message) const;

private:
    py::object value_;
    py::object error_;
};

namespace detail {

// Outcome of one `co_await`: exactly one of the two is set when the body resumes.
struct AwaitSlot {
    PyObject *result = nullptr;  // owned
    PyObject *exc = nullptr;     // owned exception instance
};

struct PyAwaiter {
    PyObject *awaitable;  // owned; null for a loop turn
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

// The awaiter of `co_await try_await(x)`: the same suspension as a plain
// await, but the body resumes with an Outcome instead of an exception for
// ordinary errors.
struct TryAwaiter : PyAwaiter {
    TryAwaiter(PyObject *aw, bool any) noexcept : PyAwaiter(aw), any_error(any) {}
    Outcome await_resume();
    bool any_error;
};

}  // namespace detail

// Marks an awaitable for `co_await try_await(x)` / `co_await outcome_of(x)`.
// Both accept any Python awaitable or a Coro.
struct [[nodiscard]] TryAwait {
    py::object awaitable;
    bool any_error = false;
};

// The Outcome of awaiting x: its value or its ordinary error (an Exception).
// Cancellation, KeyboardInterrupt, SystemExit and GeneratorExit are raised
// on as by a plain `co_await`. Only the await is covered: an error raised
// while the awaitable is made (`try_await(obj.attr("missing")())` fails at
// the attribute) passes on. To cover a whole step, write the step as a
// coroutine and try_await that (a Coro body starts only when awaited).
inline TryAwait try_await(py::object awaitable) { return TryAwait{std::move(awaitable), false}; }
TryAwait try_await(Coro &&coro);

// The Outcome of awaiting x whatever ended it, cancellation included (only
// GeneratorExit, from close(), is raised on at once: nothing may be awaited
// after it). For clean-up that has to await before the error goes on, like a
// Python `finally:` block; the caller must end with `outcome.rethrow()` when
// it failed, so a cancellation is never swallowed.
inline TryAwait outcome_of(py::object awaitable) { return TryAwait{std::move(awaitable), true}; }
TryAwait outcome_of(Coro &&coro);

// Awaits `awaitable` to its end, also when the awaiting task is cancelled
// meanwhile: for a step that must not be cut in half (starting or stopping a
// process, a file write that would otherwise be left half done). The step
// runs as a task of its own under asyncio.shield and is awaited again after
// each cancellation. Returns the step's value or raises its error; a
// cancellation (or another non-Exception error) that reached the caller
// meanwhile is raised once the step is over instead. `on_interrupt`, when
// not None, is called (without arguments) when the first one arrives, so the
// step can learn that its caller has gone. GeneratorExit (from close())
// passes at once: nothing may be awaited after it.
Coro run_to_end(py::object awaitable, py::object on_interrupt = py::none());

// `co_await loop_turn()` gives the loop one turn, as `await asyncio.sleep(0)`
// does (the task sees a bare yield), with no Python object made for it. The
// body resumes with the turn's Outcome, as from outcome_of(): an error thrown in
// meanwhile (a cancellation) is its error, and the caller passes it on.
struct LoopTurn {};
inline LoopTurn loop_turn() noexcept { return {}; }

// `co_return raised_now();` ends the body with the Python error set at
// that moment (PyErr_SetNone(PyExc_StopAsyncIteration), say) without a C++
// exception: for the ordinary ends of a protocol, where a throw and its
// catch would cost more than the rest of the call. The error is taken into
// the coroutine at once, so the destructors of the body's locals cannot
// disturb it.
struct RaisedNow {};
inline RaisedNow raised_now() noexcept { return {}; }

struct CoroPromise {
    // The iterator currently awaited (owned; null in a loop turn) and the
    // value it last yielded, which the driver hands to the Task (owned until
    // taken).
    PyObject *delegate = nullptr;
    PyObject *yielded = nullptr;
    // The delegate is an asyncio future awaited without its iterator (see
    // PyAwaiter::await_suspend): a step asks the future for its outcome.
    bool delegate_is_future = false;
    detail::PyAwaiter *awaiter = nullptr;  // the suspended co_await, if any
    PyObject *result = nullptr;            // owned final value
    PyObject *raised = nullptr;            // owned exception of `co_return raised_now()`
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
    void return_value(RaisedNow) noexcept {
        raised = fetch_exception();
        if (!raised) {
            PyErr_SetString(PyExc_SystemError, "co_return raised_now() without an error set");
            raised = fetch_exception();
        }
    }

    detail::PyAwaiter await_transform(py::handle awaitable) noexcept { return detail::PyAwaiter(Py_NewRef(awaitable.ptr())); }
    detail::PyAwaiter await_transform(const py::object &awaitable) noexcept { return detail::PyAwaiter(Py_NewRef(awaitable.ptr())); }
    detail::PyAwaiter await_transform(py::object &&awaitable) noexcept { return detail::PyAwaiter(awaitable.release().ptr()); }
    detail::PyAwaiter await_transform(Coro &&coro);
    detail::TryAwaiter await_transform(TryAwait &&t) noexcept { return detail::TryAwaiter(t.awaitable.release().ptr(), t.any_error); }
    // No awaitable: the suspension yields None itself and has no delegate.
    detail::TryAwaiter await_transform(LoopTurn) noexcept { return detail::TryAwaiter(nullptr, true); }

    // Frame allocation goes through a small free list: most coroutines are
    // short-lived and a malloc per call is a measurable share of an await.
    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size) noexcept;
};

// Owning handle of a not-yet-wrapped coroutine body. A call of a coroutine
// that nobody awaits (`step(x);` for `co_await step(x);`) runs nothing and,
// unlike a Python coroutine, warns about nothing at run time: the build
// refuses it instead (-Werror=unused-result).
class [[nodiscard]] Coro {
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

namespace detail {
template <typename T, template <typename...> class Tmpl>
inline constexpr bool is_instance_of = false;
template <template <typename...> class Tmpl, typename... A>
inline constexpr bool is_instance_of<Tmpl<A...>, Tmpl> = true;
template <typename T>
inline constexpr bool is_span = false;
template <typename T, std::size_t N>
inline constexpr bool is_span<std::span<T, N>> = true;
template <typename T>
inline constexpr bool is_accessor = false;
template <typename P>
inline constexpr bool is_accessor<py::detail::accessor<P>> = true;
}  // namespace detail

// True when a coroutine may keep a parameter of type T in its frame: the
// value owns what it refers to. False for references and pointers to
// objects, py::handle and other borrowed Python handles, pybind11's
// attribute and item accessors, and the standard views (string_view, span,
// reference_wrapper); pointers to functions pass. The implicit object
// parameter of a member coroutine or of a coroutine lambda is a reference
// too, so both are refused: a lambda's captures live in its closure, which
// is usually gone by the time the coroutine runs, and `this` is kept by the
// frame like any pointer. Write a free function that takes what it needs by
// value (a std::shared_ptr for C++ state that several coroutines share).
template <typename T>
inline constexpr bool coroutine_param_owned = [] {
    using V = std::remove_cv_t<T>;
    if constexpr (std::is_reference_v<T>) {
        return false;
    } else if constexpr (std::is_pointer_v<V>) {
        // A pointer to a function refers to code, which never goes away.
        return std::is_function_v<std::remove_pointer_t<V>>;
    } else {
        constexpr bool borrowed_handle = std::is_base_of_v<py::handle, V> && !std::is_base_of_v<py::object, V>;
        constexpr bool view = detail::is_accessor<V> || detail::is_instance_of<V, std::basic_string_view> || detail::is_span<V> ||
                              detail::is_instance_of<V, std::reference_wrapper>;
        return !borrowed_handle && !view;
    }
}();

namespace detail {
// One assertion per parameter, so the error names the offending type.
template <typename T>
constexpr bool check_coroutine_param() {
    static_assert(coroutine_param_owned<T>,
                  "mrcu: a coroutine returning Coro takes every parameter by value: no reference, pointer (const char * "
                  "included), py::handle or view, and it is no member function or lambda (their `this` or closure is a "
                  "reference). Its frame outlives the caller's arguments; pass py::object, std::string or a std::shared_ptr "
                  "(see the rules in binding/coro.hpp)");
    return true;
}
}  // namespace detail

// Number of live C++ coroutine frames (for leak checks in tests).
long live_coroutine_frames() noexcept;

namespace bridge {
void init_types();  // called once when the extension loads
}

}  // namespace mrcu

// Every coroutine returning Coro goes through here, so its parameter types
// (a member coroutine's implicit object parameter first) are checked where
// it is defined.
template <typename... Args>
struct std::coroutine_traits<mrcu::Coro, Args...> {
    static_assert((mrcu::detail::check_coroutine_param<Args>() && ...));
    using promise_type = mrcu::CoroPromise;
};
