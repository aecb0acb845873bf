// Function objects for C++ implementations that introspect like Python
// functions, and the checked way to declare them.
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
//
// Declaring: name each parameter once, next to the C++ body that receives it.
//
//     Coro click(py::object self, py::object x, py::object y, std::string button);
//     def(m, "click", click, {"self", "x", "y", arg("button", "left")}, "Clicks.");
//
// The body has exactly one C++ parameter per declared parameter (a *args
// parameter arrives as a tuple, **kwargs as a dict); a different count is a
// compile error, so the signature Python sees cannot drift from the body.
// A body returning `Coro` makes a coroutine function, any other return type a
// plain one (void returns None). The C++ parameter types convert the
// arguments; see `detail::take_arg` for which types and which errors.
//
// Where the parameter list is only known at run time (a decorator that
// copies the signature of the function it wraps, a record's fields), a
// `FunctionSpec` with the list plus a body taking `Args &` makes the function
// (`make_async_function`, `make_sync_function`); the body then reads the
// arguments by index, bounds-checked. Everything declared in the source
// uses the checked form.
//
// Python objects a body keeps from one call to the next (what a Python
// closure keeps in its cells) are held by the function object, where the
// cycle collector sees them and clears them: bind them with `partial`, or
// list them in `FunctionSpec::held` and read them as `a.held(i)`. Never keep
// them in a lambda's captures: the collector cannot see into those, so a
// cycle through one is never freed (a class whose method's wrapper captured
// the method, which refers to the class through `super()`'s cell).
//
//     py::object wrap(py::object policy, py::object fn);
//     make_function(m, "decorator", partial(wrap, policy), {"fn"});
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <tuple>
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

    Param(std::string n, Kind k, py::object def) : name(std::move(n)), kind(k), default_value(std::move(def)) {}
    // A bare name is a required positional-or-keyword parameter, so
    // declarations read `{"self", "x", arg("button", "left")}`.
    Param(const char *n) : name(n) {}
    Param(std::string n) : name(std::move(n)) {}
};

// A required positional-or-keyword parameter.
inline Param arg(std::string name) { return Param(std::move(name)); }
// A positional-or-keyword parameter with a default.
template <typename T>
Param arg(std::string name, T &&def) {
    return Param(std::move(name), Param::Kind::PositionalOrKeyword, to_object(std::forward<T>(def)));
}
// A keyword-only parameter, required unless a default is given.
inline Param kwonly(std::string name) { return Param(std::move(name), Param::Kind::KeywordOnly, {}); }
template <typename T>
Param kwonly(std::string name, T &&def) {
    return Param(std::move(name), Param::Kind::KeywordOnly, to_object(std::forward<T>(def)));
}
inline Param varargs(std::string name = "args") { return Param(std::move(name), Param::Kind::VarPositional, {}); }
inline Param varkw(std::string name = "kwargs") { return Param(std::move(name), Param::Kind::VarKeyword, {}); }

// -- declarations kept in tables ----------------------------------------------
//
// Where several classes declare the same members (an interface, its
// providers, the objects that stand in for it), each member's name,
// parameters, defaults and doc are written once, as a constant, and every
// class declares the member from it (ClassBuilder::def<D>):
//
//     inline constexpr Declaration click{"click", {"x", "y", {"button", "left"}}, "Clicks at (x, y)."};
//     ClassBuilder(m, "Desktop").def<click>(click_body)   // Coro click_body(py::object self, py::object x, ...)
//
// A method's declaration names the parameters after self. The body's
// parameter count is checked at compile time, as with a parameter list.
// Parameters are positional-or-keyword; a default is None, an int, a float
// or a text.

// A default written as a constant.
class ConstDefault {
public:
    struct NoneValue {};
    constexpr ConstDefault() = default;  // required: no default
    constexpr ConstDefault(NoneValue) : kind_(Kind::None) {}
    constexpr ConstDefault(int v) : kind_(Kind::Int), integer_(v) {}
    constexpr ConstDefault(long v) : kind_(Kind::Int), integer_(v) {}
    constexpr ConstDefault(double v) : kind_(Kind::Float), real_(v) {}
    constexpr ConstDefault(const char *v) : kind_(Kind::Text), text_(v) {}
    // Neither would be what it looks like (an int 1, a text at null).
    ConstDefault(bool) = delete;
    ConstDefault(std::nullptr_t) = delete;

    constexpr bool required() const { return kind_ == Kind::Required; }
    // The Python value; a null object when required.
    py::object value() const;

private:
    enum class Kind { Required, None, Int, Float, Text };
    Kind kind_ = Kind::Required;
    long long integer_ = 0;
    double real_ = 0;
    const char *text_ = nullptr;
};
// `{"text", none_default}`: a parameter whose default is None.
inline constexpr ConstDefault::NoneValue none_default{};

struct ConstParam {
    const char *name = nullptr;
    ConstDefault default_value = {};
    constexpr ConstParam() = default;
    constexpr ConstParam(const char *n) : name(n) {}  // a bare name: required
    constexpr ConstParam(const char *n, ConstDefault d) : name(n), default_value(d) {}
};

struct Declaration {
    static constexpr std::size_t kMaxParams = 8;
    const char *name;
    std::array<ConstParam, kMaxParams> params{};
    std::size_t arity = 0;  // the parameters after self
    const char *doc;

    constexpr Declaration(const char *n, std::initializer_list<ConstParam> ps, const char *d) : name(n), doc(d) {
        if (ps.size() > kMaxParams) throw "mrcu: a Declaration takes at most kMaxParams parameters";
        for (const ConstParam &p : ps) params[arity++] = p;
    }
    // The parameter list Python sees; `self` first for a method.
    std::vector<Param> param_list(bool method) const;
};

// Bound arguments, one per parameter in declaration order; a *args parameter
// holds a tuple and a **kwargs parameter a dict.
class Args {
public:
    // `function` (borrowed, may be null) names the callee in argument errors.
    explicit Args(std::size_t n, PyObject *function = nullptr) : n_(n), function_(function) {
        if (n > kInline) heap_.resize(n);
    }
    // Reading past the declared parameters is a bug in the body; it raises
    // SystemError instead of reading stray memory.
    py::object &operator[](std::size_t i) {
        if (i >= n_) [[unlikely]]
            out_of_range(i);
        return slots()[i];
    }
    std::size_t size() const { return n_; }
    PyObject *function() const { return function_; }
    // The i-th object the called function holds (FunctionSpec::held).
    // SystemError past the end or once the collector has cleared it.
    py::object held(std::size_t i) const;
    // Unchecked, for the binder itself, whose indices come from the
    // declaration (it stays small enough to inline on the call path).
    py::object *slots() { return n_ > kInline ? heap_.data() : inline_; }

private:
    [[noreturn, gnu::cold, gnu::noinline]] void out_of_range(std::size_t i) const;
    static constexpr std::size_t kInline = 8;
    std::size_t n_;
    PyObject *function_;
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
    std::vector<py::object> held = {};  // read by the body as `a.held(i)`
};

// For parameter lists only known at run time (see the top of this file).
// A coroutine function: calling it binds the arguments and returns the
// coroutine object of the C++ body (the body starts when awaited).
py::object make_async_function(FunctionSpec spec, AsyncImpl impl);
// A plain function with the same introspection.
py::object make_sync_function(FunctionSpec spec, SyncImpl impl);

namespace detail {

// TypeError("<qualname>() argument '<name>' must be <expected>, not <type>").
[[noreturn]] void argument_type_error(Args &a, std::size_t i, const char *expected);
// SystemError: the object bound as the body's parameter i has a type the
// body does not take (a declaration bug).
[[noreturn]] void held_type_error(Args &a, std::size_t i, const char *expected);

template <typename T>
constexpr const char *object_type_label() {
    if constexpr (std::is_same_v<T, py::str>) return "str";
    else if constexpr (std::is_same_v<T, py::bytes>) return "bytes";
    else if constexpr (std::is_same_v<T, py::bool_>) return "bool";
    else if constexpr (std::is_same_v<T, py::int_>) return "int";
    else if constexpr (std::is_same_v<T, py::float_>) return "float";
    else if constexpr (std::is_same_v<T, py::dict>) return "dict";
    else if constexpr (std::is_same_v<T, py::list>) return "list";
    else if constexpr (std::is_same_v<T, py::tuple>) return "tuple";
    else if constexpr (std::is_same_v<T, py::function>) return "callable";
    else return "of the declared type";
}

// Converts argument `i` to the C++ parameter type `T`:
// - py::object (any value), py::handle (sync bodies only);
// - pybind11 object types (py::str, py::dict, py::tuple, ...): type-checked;
// - std::string: a str only (bytes are refused, as a Python body would),
//   converted by utf8_of;
// - bool: Python truth, as `if value:` would test it;
// - integral types: operator.index() rules (ints and int-likes, no floats),
//   OverflowError when out of range;
// - double/float: float(), ints accepted;
// - anything else: pybind11's caster.
// A mismatch raises TypeError naming the function and the parameter. The
// conversion runs when the function is called (like Python's own argument
// errors), also for coroutine functions.
template <typename T>
T take_arg(Args &a, std::size_t i) {
    py::object &o = a[i];
    if constexpr (std::is_same_v<T, py::object>) {
        return std::move(o);
    } else if constexpr (std::is_same_v<T, py::handle>) {
        return o;
    } else if constexpr (std::is_base_of_v<py::object, T>) {
        if (!py::isinstance<T>(o)) argument_type_error(a, i, object_type_label<T>());
        return py::reinterpret_borrow<T>(o);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!PyUnicode_Check(o.ptr())) argument_type_error(a, i, "str");
        return utf8_of(o);
    } else if constexpr (std::is_same_v<T, bool>) {
        int r = PyObject_IsTrue(o.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    } else if constexpr (std::is_integral_v<T>) {
        if (!PyIndex_Check(o.ptr())) argument_type_error(a, i, "int");
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
        if (!index) throw py::error_already_set();
        if constexpr (std::is_signed_v<T>) {
            long long v = PyLong_AsLongLong(index.ptr());
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) raise(PyExc_OverflowError, "argument out of range");
            return static_cast<T>(v);
        } else {
            unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
            if (v > std::numeric_limits<T>::max()) raise(PyExc_OverflowError, "argument out of range");
            return static_cast<T>(v);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        double v = PyFloat_AsDouble(o.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            argument_type_error(a, i, "a real number");
        }
        return static_cast<T>(v);
    } else {
        try {
            return o.cast<T>();
        } catch (py::cast_error &) {
            argument_type_error(a, i, "convertible to the declared C++ type");
        }
    }
}

// What a C++ body looks like to the declaration: its result and parameter
// types. Function pointers, functions and lambdas/functors with one
// non-template call operator qualify.
template <typename F>
struct callable_traits {};

template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
    // A body taking `Args &` reads the arguments itself (the run-time form).
    static constexpr bool raw = (std::is_same_v<std::remove_cvref_t<A>, Args> || ...);
    // Coroutine frames outlive the call's arguments (the Args), so they must
    // own what they receive.
    static constexpr bool by_value = (coroutine_param_owned<A> && ...);
};
template <typename R, typename... A>
struct callable_traits<R (*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <typename R, typename... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const noexcept> : callable_traits<R (*)(A...)> {};
template <typename F>
    requires requires { &F::operator(); }
struct callable_traits<F> : callable_traits<decltype(&F::operator())> {};

}  // namespace detail

// A body whose first `H` parameters are bound to Python objects, as
// functools.partial binds them; made by `partial` below.
template <typename F, std::size_t H>
struct Partial {
    F fn;
    std::vector<py::object> held;
};

// `partial(body, objects...)` declares a function of the body's remaining
// parameters; the body receives the objects first, as py::object or a
// pybind11 object type. The function object holds them, where the cycle
// collector sees them (see the top of this file):
//     py::object close_service(py::object config);   // the body
//     make_function(m, "cleanup", partial(close_service, config), {});
template <typename F, typename... T>
Partial<std::decay_t<F>, sizeof...(T)> partial(F &&fn, T &&...objects) {
    return {std::forward<F>(fn), {to_object(std::forward<T>(objects))...}};
}

namespace detail {

template <typename F, std::size_t H>
struct callable_traits<Partial<F, H>> : callable_traits<std::decay_t<F>> {
    static_assert(callable_traits<std::decay_t<F>>::arity >= H, "mrcu: partial() binds more objects than the body takes");
    // What the declaration names: the parameters after the bound ones.
    static constexpr std::size_t arity = callable_traits<std::decay_t<F>>::arity - H;
};

template <typename F>
using traits_of = callable_traits<std::decay_t<F>>;

}  // namespace detail

// A C++ body that the checked declarations accept.
template <typename F>
concept Body = requires {
    detail::traits_of<F>::arity;
}
&&!detail::traits_of<F>::raw;

// True when `F` can be declared with `N` parameters. The declarations
// static_assert it; it is exposed so that the check itself can be tested.
template <typename F, std::size_t N>
inline constexpr bool declares_arity = [] {
    if constexpr (Body<F>) {
        return detail::traits_of<F>::arity == N;
    } else {
        return false;
    }
}();

// Stands for "no parameters" in a declaration: `def(m, "f", f, {})`.
struct NoParams {
    NoParams() = delete;
};
using NoParamList = std::initializer_list<NoParams>;

namespace detail {

template <typename F, std::size_t N>
constexpr void check_declaration() {
    using T = traits_of<F>;
    static_assert(T::arity == N, "mrcu: the C++ body takes a different number of parameters than the declaration names "
                                 "(one C++ parameter per declared parameter; *args arrives as a tuple, **kwargs as a dict)");
    if constexpr (std::is_same_v<typename T::result, Coro>)
        static_assert(T::by_value, "mrcu: a coroutine body takes every parameter by value (no reference, pointer or py::handle): "
                                   "its frame outlives the arguments of the call");
}

// Parameter I of a body whose first H parameters are held objects.
template <std::size_t H, std::size_t I, typename T>
T take_param(Args &a) {
    if constexpr (I < H) {
        static_assert(std::is_base_of_v<py::object, T>,
                      "mrcu: a body receives an object bound by partial() as py::object or a pybind11 object type");
        py::object o = a.held(I);
        if constexpr (!std::is_same_v<T, py::object>) {
            if (!py::isinstance<T>(o)) held_type_error(a, I, object_type_label<T>());
        }
        return py::reinterpret_steal<T>(o.release());
    } else {
        return take_arg<T>(a, I - H);
    }
}

template <std::size_t H, typename F, std::size_t... I>
decltype(auto) apply_args(F &fn, Args &a, std::index_sequence<I...>) {
    using A = typename traits_of<F>::args;
    // A braced list converts the arguments left to right, so the first
    // wrong argument is the one reported.
    std::tuple<std::decay_t<std::tuple_element_t<I, A>>...> values{take_param<H, I, std::decay_t<std::tuple_element_t<I, A>>>(a)...};
    return std::apply(fn, std::move(values));
}

// `fn` takes H held objects, then the declared parameters.
template <std::size_t H, typename F>
py::object make_checked_body(FunctionSpec spec, F fn) {
    using T = traits_of<F>;
    using Seq = std::make_index_sequence<T::arity>;
    if constexpr (std::is_same_v<typename T::result, Coro>) {
        return make_async_function(std::move(spec), [fn = std::move(fn)](Args &a) mutable { return apply_args<H>(fn, a, Seq{}); });
    } else {
        return make_sync_function(std::move(spec), [fn = std::move(fn)](Args &a) mutable -> py::object {
            if constexpr (std::is_void_v<typename T::result>) {
                apply_args<H>(fn, a, Seq{});
                return py::none();
            } else {
                return to_object(apply_args<H>(fn, a, Seq{}));
            }
        });
    }
}

template <typename F>
py::object make_checked(FunctionSpec spec, F fn) {
    return make_checked_body<0>(std::move(spec), std::move(fn));
}

// The bound objects go to the function object, not into the C++ closure.
template <typename F, std::size_t H>
py::object make_checked(FunctionSpec spec, Partial<F, H> fn) {
    spec.held = std::move(fn.held);
    return make_checked_body<H>(std::move(spec), std::move(fn.fn));
}

template <std::size_t N>
std::vector<Param> param_list(const Param (&params)[N]) {
    return std::vector<Param>(params, params + N);
}

std::string module_name_of(py::handle module);

}  // namespace detail

// A module-level function `<module>.<name>`, not bound anywhere: for
// functions that are wrapped first or kept in module state.
template <Body F, std::size_t N>
py::object make_function(py::handle module, const std::string &name, F fn, const Param (&params)[N], std::string doc = {}) {
    detail::check_declaration<F, N>();
    return detail::make_checked(FunctionSpec{name, name, detail::module_name_of(module), std::move(doc), detail::param_list(params)},
                                std::move(fn));
}
template <Body F>
py::object make_function(py::handle module, const std::string &name, F fn, NoParamList, std::string doc = {}) {
    detail::check_declaration<F, 0>();
    return detail::make_checked(FunctionSpec{name, name, detail::module_name_of(module), std::move(doc), {}}, std::move(fn));
}

// The same, bound as `module.<name>`; returns the function.
template <Body F, std::size_t N>
py::object def(py::module_ &module, const std::string &name, F fn, const Param (&params)[N], std::string doc = {}) {
    py::object f = make_function(module, name, std::move(fn), params, std::move(doc));
    module.attr(name.c_str()) = f;
    return f;
}
template <Body F>
py::object def(py::module_ &module, const std::string &name, F fn, NoParamList none, std::string doc = {}) {
    py::object f = make_function(module, name, std::move(fn), none, std::move(doc));
    module.attr(name.c_str()) = f;
    return f;
}

// A member of a class that is made elsewhere (by another metaclass such as
// pydantic's, or by a `type(...)` call): `<module>.<class_name>.<name>`,
// bound nowhere; the caller puts it in the class namespace.
template <Body F, std::size_t N>
py::object make_method(std::string module, const std::string &class_name, const std::string &name, F fn, const Param (&params)[N],
                       std::string doc = {}) {
    detail::check_declaration<F, N>();
    return detail::make_checked(FunctionSpec{name, class_name + "." + name, std::move(module), std::move(doc), detail::param_list(params)},
                                std::move(fn));
}

namespace bridge {
void init_function_type();
}

}  // namespace mrcu
