// `async with` and `with` for C++ bodies.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/coro.hpp"
#include "binding/truth.hpp"

namespace mrcu {

// Called with the value __aenter__ gave; it starts the C++ body (a function
// returning the body's Coro, typically a lambda calling a coroutine function
// with by-value arguments). Build it in a named local before the co_await
// (see the co_await rules in coro.hpp), or use the form below that takes the
// coroutine function and its arguments.
using AsyncWithBody = std::function<Coro(py::object entered)>;

// `async with cm as entered: return await body(entered)`.
//
// Leaving always runs, whether the body returned, raised or was cancelled,
// and is handed the body's exception. As in Python, an error raised while
// leaving is what goes on, with the body's error as its `__context__` (a
// failing close after a failed write raises the close's error, chained to
// the write's), and a true answer of __aexit__ suppresses the body's error,
// the result then being None.
Coro async_with(py::object cm, AsyncWithBody body);

// `async with cm as entered: return await fn(entered, args...)`, or
// `fn(args...)` when fn does not take the entered value (an asyncio.Lock):
//     co_await async_with(aiofiles_open()(path, "wb"), write_body, data);
//     co_await async_with(self.attr("_lock"), refresh, self);
// No lambda appears in the caller's co_await expression, so this form is
// safe to write inline. The arguments are copied into the body's frame.
namespace detail {
// What the body keeps of an argument: an attribute or item accessor
// (`self.attr("x")`) is read now, into a py::object, not when the body runs.
template <typename A>
using kept_arg_t = std::conditional_t<std::is_convertible_v<A, py::object> && !std::is_base_of_v<py::handle, A>, py::object, A>;

template <typename F, typename... A>
Coro async_with_args(py::object cm, F fn, A... args) {
    AsyncWithBody body = [fn, args...](py::object entered) -> Coro {
        if constexpr (std::is_invocable_r_v<Coro, F, py::object, A...>) {
            return fn(std::move(entered), args...);
        } else {
            static_assert(std::is_invocable_r_v<Coro, F, A...>, "async_with: fn(entered, args...) or fn(args...) must return Coro");
            return fn(args...);
        }
    };
    return async_with(std::move(cm), std::move(body));
}
}  // namespace detail

template <typename F, typename... A>
    requires(!std::is_convertible_v<F, AsyncWithBody> || sizeof...(A) > 0)
Coro async_with(py::object cm, F fn, A... args) {
    return detail::async_with_args(std::move(cm), std::move(fn), detail::kept_arg_t<A>(std::move(args))...);
}

namespace detail {
// Leaves a synchronous context manager: calls `exit` (its bound __exit__)
// with the body's error, if any. On return `failure` holds what goes on: the
// body's error (reset when __exit__ suppressed it), or an error of __exit__,
// chained to the body's as async_with does.
void leave_sync(py::handle exit, std::optional<py::error_already_set> &failure);
}  // namespace detail

// `with cm as entered: return body(entered)` for synchronous context
// managers (threading locks, span scopes), with the same rules as
// async_with: __exit__ always runs and sees the body's exception (a C++
// exception of the body is handed over as its Python translation); an error
// of __exit__ goes on with the body's as its context; a true answer
// suppresses the body's error, and the result is then None for py::object,
// else R{}.
// The body must not co_await: it is a plain function. `body` may take the
// entered value or nothing. To await inside a synchronous context manager,
// use with_scope below.
template <typename F>
auto sync_with(py::handle cm, F &&body) {
    constexpr bool takes_entered = std::is_invocable_v<F, py::object>;
    using R = typename std::conditional_t<takes_entered, std::invoke_result<F, py::object>, std::invoke_result<F>>::type;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

    py::object exit = cm.attr("__exit__");
    py::object entered = cm.attr("__enter__")();
    std::optional<py::error_already_set> failure;
    std::optional<Stored> result;
    try {
        if constexpr (std::is_void_v<R>) {
            if constexpr (takes_entered) {
                body(std::move(entered));
            } else {
                body();
            }
            result.emplace(true);
        } else if constexpr (takes_entered) {
            result.emplace(body(std::move(entered)));
        } else {
            result.emplace(body());
        }
    } catch (py::error_already_set &e) {
        failure = std::move(e);
    } catch (...) {
        set_error_from_current_exception();
        failure.emplace();
    }
    detail::leave_sync(exit, failure);
    if (failure) throw std::move(*failure);
    if constexpr (std::is_void_v<R>) {
        return;
    } else {
        if (result) return std::move(*result);
        if constexpr (std::is_same_v<R, py::object>) {
            return py::object(py::none());
        } else {
            return R{};
        }
    }
}

// `with cm: return await awaitable`: a synchronous context manager (a trace
// span scope) held across one await, with sync_with's rules. __exit__ runs
// however the await ends, cancellation and close() included, and sees that
// exception; the result is the awaited value, or None when __exit__
// suppressed the error. Start the awaited step inside (pass a Coro), so an
// error raised while making it is seen by __exit__ as well:
//     co_await with_scope(observability::start_span()("upload", **attrs), upload(self, key, data));
Coro with_scope(py::object cm, py::object awaitable);
Coro with_scope(py::object cm, Coro body);

}  // namespace mrcu
