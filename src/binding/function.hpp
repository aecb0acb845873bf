// Function objects for C++ implementations that introspect like Python
// functions.
//
// pybind11's own functions carry no signature and are never seen as
// coroutine functions, yet the frameworks that receive our objects inspect
// them: the cua-agent framework binds `inspect.signature(method)` before every
// desktop action, pydantic reads validator signatures, tenacity picks its
// async path with `iscoroutinefunction`. The function type made here has
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__signature__`,
// `__defaults__`, `__kwdefaults__` and a `__code__` carrying the real
// parameter names (and the coroutine flag for async functions), and binds as
// a method through `__get__` like a Python function. Both
// `inspect.iscoroutinefunction` and `asyncio.iscoroutinefunction` are true for
// async ones, also as bound methods.
//
// Arguments are bound by our own binder with Python's rules (positional,
// keyword, defaults, *args, **kwargs), straight from the vectorcall array.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/coro.hpp"

namespace mrcu {

struct Param {
    enum class Kind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;  // null: required
};

// A required positional-or-keyword parameter.
inline Param arg(std::string name) { return Param{std::move(name), Param::Kind::PositionalOrKeyword, {}}; }
// A positional-or-keyword parameter with a default.
template <typename T>
Param arg(std::string name, T &&def) {
    return Param{std::move(name), Param::Kind::PositionalOrKeyword, to_object(std::forward<T>(def))};
}
// A keyword-only parameter, required unless a default is given.
inline Param kwonly(std::string name) { return Param{std::move(name), Param::Kind::KeywordOnly, {}}; }
template <typename T>
Param kwonly(std::string name, T &&def) {
    return Param{std::move(name), Param::Kind::KeywordOnly, to_object(std::forward<T>(def))};
}
inline Param varargs(std::string name = "args") { return Param{std::move(name), Param::Kind::VarPositional, {}}; }
inline Param varkw(std::string name = "kwargs") { return Param{std::move(name), Param::Kind::VarKeyword, {}}; }

// Bound arguments, one per parameter in declaration order; a *args parameter
// holds a tuple and a **kwargs parameter a dict.
class Args {
public:
    explicit Args(std::size_t n) : n_(n) {
        if (n > kInline) heap_.resize(n);
    }
    py::object &operator[](std::size_t i) { return n_ > kInline ? heap_[i] : inline_[i]; }
    std::size_t size() const { return n_; }

private:
    static constexpr std::size_t kInline = 8;
    std::size_t n_;
    py::object inline_[kInline];
    std::vector<py::object> heap_;
};

using AsyncImpl = std::function<Coro(Args &)>;
using SyncImpl = std::function<py::object(Args &)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;    // sets __module__ when not empty
    std::string doc;
    std::vector<Param> params;
};

// A coroutine function: calling it binds the arguments and returns the
// coroutine object of the C++ body (the body starts when awaited).
py::object make_async_function(FunctionSpec spec, AsyncImpl impl);
// A plain function with the same introspection.
py::object make_sync_function(FunctionSpec spec, SyncImpl impl);

bool is_function(PyObject *obj) noexcept;
PyTypeObject *function_type();

namespace detail {
template <typename T>
T take_arg(py::object &o) {
    if constexpr (std::is_same_v<T, py::object>) {
        return std::move(o);
    } else if constexpr (std::is_same_v<T, py::handle>) {
        return o;
    } else if constexpr (std::is_base_of_v<py::object, T>) {
        return py::reinterpret_borrow<T>(o);
    } else {
        return o.cast<T>();
    }
}
template <typename R, typename... P, std::size_t... I>
R call_with(R (*fn)(P...), Args &a, std::index_sequence<I...>) {
    return fn(take_arg<std::decay_t<P>>(a[I])...);
}
}  // namespace detail

// Adapts a C++ function `Coro f(py::object a, py::object b, ...)` (parameters
// by value, one per declared parameter) to the binder.
template <typename... P>
AsyncImpl async_impl(Coro (*fn)(P...)) {
    return [fn](Args &a) { return detail::call_with(fn, a, std::index_sequence_for<P...>{}); };
}
template <typename R, typename... P>
SyncImpl sync_impl(R (*fn)(P...)) {
    return [fn](Args &a) -> py::object {
        if constexpr (std::is_void_v<R>) {
            detail::call_with(fn, a, std::index_sequence_for<P...>{});
            return py::none();
        } else {
            return to_object(detail::call_with(fn, a, std::index_sequence_for<P...>{}));
        }
    };
}

namespace bridge {
void init_function_type();
}

}  // namespace mrcu
