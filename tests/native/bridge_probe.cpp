// C++ coroutine bodies that the bridge tests drive from Python. Compiled into
// the private module `mirel_computer_use._bridge_probe` only for test builds.
#include <chrono>
#include <thread>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/coro.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/members.hpp"
#include "binding/task_wait.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu::bridge_probe {
namespace {

constexpr const char *kModule = "mirel_computer_use._bridge_probe";

struct State {
    py::object marker;  // made at import, read back through the state
};
ModuleState<State> state{kModule};

Coro noop() { co_return py::none(); }

Coro echo(py::object value) { co_return value; }

// Awaits every awaitable of `items` in turn and returns their results.
Coro await_all(py::object items) {
    py::list out;
    for (py::handle item : items) out.append(co_await item);
    co_return out;
}

Coro sleep_then(py::object delay, py::object value) {
    co_await imp::asyncio_sleep()(delay);
    co_return value;
}

// wait_through(task, now + seconds), as the runner waits for a destroy.
Coro wait_through_for(py::object task, double seconds) {
    double now = imp::asyncio_get_running_loop()().attr("time")().cast<double>();
    co_return co_await wait_through(task, now + seconds);
}

// Gives the loop `turns` turns, logging each one's outcome; the first error
// is passed on, else the number of turns is returned.
Coro loop_turns(int turns, py::object log) {
    for (int i = 0; i < turns; ++i) {
        Outcome r = co_await loop_turn();
        log.attr("append")(r ? py::str("turn") : py::str(py::type::handle_of(r.error()).attr("__name__")));
        if (!r) r.rethrow();
    }
    co_return turns;
}

Coro sleep_loop(py::object n) {
    long count = n.cast<long>();
    py::object sleep = py::reinterpret_borrow<py::object>(imp::asyncio_sleep());
    py::object zero = py::int_(0);
    for (long i = 0; i < count; ++i) co_await sleep(zero);
    co_return py::none();
}

Coro raise_error(py::object type, py::object message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
    co_return py::none();
}

Coro raise_cpp(py::object message) {
    throw std::runtime_error(message.cast<std::string>());
    co_return py::none();
}

// Awaits `aw`; an ordinary error becomes ("caught", exc), anything else
// (cancellation, GeneratorExit, KeyboardInterrupt) passes through.
Coro catch_ordinary(py::object aw) {
    py::object caught;
    try {
        py::object r = co_await aw;
        co_return py::make_tuple("ok", r);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        caught = e.value();
    }
    co_return py::make_tuple("caught", caught);
}

// Appends "dtor" to `log` when destroyed.
struct LogOnExit {
    py::object log;
    ~LogOnExit() { log.attr("append")("dtor"); }
};

// Awaits `aw` with a guard object alive, recording catch blocks and
// destructors in `log` ("catch:<type name>", "dtor").
Coro guarded(py::object aw, py::object log) {
    LogOnExit guard{log};
    try {
        // Moved into the await so that only the coroutine object (which the
        // collector can see) holds it while suspended.
        py::object r = co_await std::move(aw);
        log.attr("append")("done");
        co_return r;
    } catch (py::error_already_set &e) {
        log.attr("append")(std::string("catch:") + py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>());
        throw;
    }
}

// Awaits a chain of `depth` nested C++ coroutines ending in `aw`.
Coro nest(py::object depth, py::object aw) {
    long d = depth.cast<long>();
    if (d <= 0) co_return co_await aw;
    co_return co_await nest(py::int_(d - 1), aw);
}

Coro nest_guarded(py::object depth, py::object aw, py::object log) {
    long d = depth.cast<long>();
    LogOnExit guard{log};
    if (d <= 0) co_return co_await aw;
    co_return co_await nest_guarded(py::int_(d - 1), aw, log);
}

Coro set_var(py::object var, py::object value, py::object aw) {
    var.attr("set")(value);
    co_return co_await aw;
}

Coro get_var(py::object var) { co_return var.attr("get")(py::none()); }

// Catches GeneratorExit and awaits again: close() must report it.
Coro ignore_exit(py::object aw1, py::object aw2) {
    bool exiting = false;
    try {
        co_await aw1;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
        exiting = true;
    }
    if (exiting) co_await aw2;
    co_return py::none();
}

// raise ConfigError-like `new_type(message) from <error of aw>`.
Coro wrap_error(py::object aw, py::object new_type, py::object message) {
    try {
        co_return co_await aw;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_from(e, new_type, message.cast<std::string>());
    }
}

// `raise RuntimeError("wrapped") from <error of fn()>` with a built-in type
// and a C-string message, the form pybind11's own raise_from also matches.
py::object wrap_call(py::object fn) {
    try {
        return fn();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        mrcu::raise_from(e, PyExc_RuntimeError, "wrapped");
    }
}

// Unqualified, that call must not compile: pybind11's raise_from (found by
// argument-dependent lookup) would return instead of raising.
template <typename E>
concept unqualified_raise_from_resolves = requires(E &e) {
    raise_from(e, PyExc_RuntimeError, "wrapped");
};
static_assert(!unqualified_raise_from_resolves<py::error_already_set>);

// Completes a future from another thread through call_soon_threadsafe.
Coro thread_future(py::object value) {
    py::object loop = imp::asyncio().attr("get_running_loop")();
    py::object fut = loop.attr("create_future")();
    std::thread([loop, fut, value]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        py::gil_scoped_acquire gil;
        loop.attr("call_soon_threadsafe")(fut.attr("set_result"), value);
        loop = py::object();
        fut = py::object();
        value = py::object();
    }).detach();
    co_return co_await fut;
}

// Sum over an async iterator, consumed from C++ (`async for` by hand).
Coro async_sum(py::object aiterable) {
    py::object it = aiterable.attr("__aiter__")();
    long total = 0;
    while (true) {
        py::object item;
        try {
            item = co_await it.attr("__anext__")();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_StopAsyncIteration)) break;
            throw;
        }
        total += item.cast<long>();
    }
    co_return py::int_(total);
}

// Enters and leaves an async context manager from C++, returning what
// __aenter__ gave.
Coro use_context(py::object cm, py::object body) {
    py::object entered = co_await cm.attr("__aenter__")();
    py::object pending;
    try {
        co_await body;
    } catch (py::error_already_set &e) {
        py::object exc = e.value();
        pending = exc;
    }
    if (pending) {
        py::object suppress = co_await cm.attr("__aexit__")(py::type::handle_of(pending), pending, pending.attr("__traceback__"));
        if (!suppress.cast<bool>()) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(pending.ptr())), pending.ptr());
            throw py::error_already_set();
        }
    } else {
        co_await cm.attr("__aexit__")(py::none(), py::none(), py::none());
    }
    co_return entered;
}

// ---- classes ----

// Counter(n): async iterator over 0..n-1, sleeping 0 between items.
Coro counter_anext(py::object self) {
    long i = self.attr("i").cast<long>();
    if (i >= self.attr("n").cast<long>()) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        throw py::error_already_set();
    }
    co_await imp::asyncio_sleep()(0);
    self.attr("i") = py::int_(i + 1);
    co_return py::int_(i);
}

// Resource(log): async context manager; suppresses ValueError.
void resource_init(py::object self, py::object log) { self.attr("log") = log; }
Coro resource_aenter(py::object self) {
    co_await imp::asyncio_sleep()(0);
    self.attr("log").attr("append")("enter");
    co_return self;
}
Coro resource_aexit(py::object self, py::object et, py::object ev, py::object tb) {
    co_await imp::asyncio_sleep()(0);
    self.attr("log").attr("append")(et.is_none() ? py::object(py::str("exit")) : py::object(py::str("exit:") + et.attr("__name__")));
    co_return py::bool_(!et.is_none() && PyObject_IsSubclass(et.ptr(), PyExc_ValueError) == 1);
}

// ProbeBase: abstract `act(self, x)`; default `run(self, x, times=1)` calls
// `self.act(x)` through attribute lookup.
Coro probe_run(py::object self, py::object x, py::object times) {
    py::list out;
    for (long i = 0; i < times.cast<long>(); ++i) out.append(co_await self.attr("act")(x));
    co_return out;
}

Coro signature_probe(py::object x, py::object y, py::object button, py::tuple rest, py::object mode, py::object flag, py::dict extra) {
    co_return py::make_tuple(x, y, button, rest, mode, flag, extra);
}

py::object new_echo_function() { return make_function(state.module(), "echo", echo, {"value"}); }

// Fresh functions that hold `obj`: bound by partial(), or as the default of
// their parameter. Calling one returns what it holds.
py::object held_value(py::object obj) { return obj; }
py::object function_holding(py::object obj) { return make_function(state.module(), "holding", partial(held_value, obj), {}); }
py::object function_with_default(py::object obj) { return make_function(state.module(), "with_default", held_value, {arg("value", obj)}); }

void counter_init(py::object self, py::object n) {
    self.attr("n") = n;
    self.attr("i") = py::int_(0);
}

// ---- checked declarations ----

// The arity check is a compile-time property; these assertions are its test.
static_assert(declares_arity<decltype(&echo), 1>);
static_assert(!declares_arity<decltype(&echo), 2>);
static_assert(!declares_arity<decltype(&sleep_then), 1>);
static_assert(declares_arity<decltype(&signature_probe), 7>);
static_assert(!Body<AsyncImpl>, "an Args& body is the run-time form, not a checked declaration");
static_assert(!detail::traits_of<Coro (*)(const py::object &)>::by_value);
static_assert(!detail::traits_of<Coro (*)(py::handle)>::by_value);
static_assert(detail::traits_of<Coro (*)(py::object, std::string, long)>::by_value);
// The declaration names what partial() leaves; a coroutine body takes the
// bound objects by value too.
static_assert(declares_arity<Partial<decltype(&held_value), 1>, 0>);
static_assert(!declares_arity<Partial<decltype(&held_value), 1>, 1>);
static_assert(declares_arity<Partial<decltype(&sleep_then), 1>, 1>);
static_assert(!detail::traits_of<Partial<Coro (*)(const py::object &, py::object), 1>>::by_value);

// Each C++ parameter type converts its argument; the result shows what
// arrived.
py::object typed(std::string text, long number, double real, bool flag, py::dict mapping, py::tuple rest) {
    return py::make_tuple(text, number, real, flag, mapping, rest);
}

Coro typed_async(py::str text, int number) { co_return py::make_tuple(text, number); }

// The run-time form (a parameter list known only at run time) reading past
// its declared parameters.
py::object read_past_end(Args &a) { return a[3]; }

// Declarations Python would refuse, made on demand: (kind) -> never returns.
py::object bad_declaration(std::string kind) {
    std::vector<Param> params;
    if (kind == "duplicate") params = {"a", "a"};
    if (kind == "after_varkw") params = {varkw("kw"), "a"};
    if (kind == "two_varargs") params = {varargs("a"), varargs("b")};
    if (kind == "default_order") params = {arg("a", 1), "b"};
    return make_sync_function(FunctionSpec{"bad", "bad", kModule, "", params}, [](Args &) -> py::object { return py::none(); });
}

Coro widget_act(py::object self, py::object x) { co_return py::make_tuple(self.attr("tag"), x); }
py::object widget_label(py::object self) { return py::str("widget:") + py::str(self.attr("tag")); }
py::object widget_make(py::object cls, py::object tag) {
    py::object w = cls();
    w.attr("tag") = tag;
    return w;
}
long widget_twice(long n) { return 2 * n; }
long widget_answer() { return 42; }
py::object mark_decorated(py::object fn) {
    fn.attr("decorated") = py::bool_(true);
    return fn;
}

// ---- awaiting with a result ----

// ("ok", value) or ("error", exc) for ordinary errors; others pass.
Coro try_result(py::object aw) {
    Outcome r = co_await try_await(std::move(aw));
    if (r) co_return py::make_tuple("ok", r.value());
    co_return py::make_tuple("error", r.error());
}

// `value()` of an Outcome: the value, or the error raised unchanged.
Coro try_value(py::object aw) {
    Outcome r = co_await try_await(std::move(aw));
    co_return r.value();
}

// What reading an empty Outcome (a slot not filled yet) gives: `what` is the
// question asked of it.
py::object read_empty_outcome(std::string what) {
    Outcome empty;
    if (what == "ok") return py::bool_(empty.ok());
    if (what == "bool") return py::bool_(static_cast<bool>(empty));
    if (what == "value") return empty.value();
    if (what == "error") return py::bool_(static_cast<bool>(empty.error()));
    if (what == "matches") return py::bool_(empty.matches(PyExc_Exception));
    if (what == "none") return py::make_tuple(Outcome::none().ok(), Outcome::none().value());
    empty.rethrow();
}

// try_await on a C++ coroutine; on failure raise `type(message) from error`.
Coro try_wrap(py::object aw, py::object type, std::string message) {
    Outcome r = co_await try_await(nest(py::int_(2), std::move(aw)));
    if (!r && !r.matches(type)) r.raise_from(type, message);
    co_return r ? r.value() : py::object(py::str("already ") + py::str(py::type::handle_of(r.error()).attr("__name__")));
}

// `finally` with an await: runs `cleanup` however `aw` ended, then goes on
// with the outcome; `log` records the order.
Coro outcome_then(py::object aw, py::object cleanup, py::object log) {
    Outcome r = co_await outcome_of(std::move(aw));
    log.attr("append")(r ? py::str("ok") : py::str(py::type::handle_of(r.error()).attr("__name__")));
    co_await std::move(cleanup);
    log.attr("append")("cleaned");
    if (!r) r.rethrow();
    co_return r.value();
}

// ---- with / async with ----

// `with cm as entered: ...`: the body records, then raises `error` unless it
// is None, else returns ("body", entered).
py::object sync_with_probe(py::object cm, py::object log, py::object error) {
    return sync_with(cm, [&](py::object entered) {
        log.attr("append")("body");
        if (!error.is_none()) rethrow(error);
        return py::object(py::make_tuple("body", entered));
    });
}

// The body throws a C++ exception: __exit__ sees its Python translation.
py::object sync_with_cpp_error(py::object cm) {
    sync_with(cm, [] { throw std::runtime_error("native failure"); });
    return py::none();
}

Coro pair_body(py::object entered, py::object value) { co_return py::make_tuple(entered, value); }
Coro value_body(py::object value) {
    co_await imp::asyncio_sleep()(0);
    co_return value;
}

// `async with cm as entered: return (entered, value)` and, for a lock-like
// manager whose entered value is not wanted, `async with cm: return value`.
Coro async_with_pair(py::object cm, py::object value) { co_return co_await async_with(std::move(cm), pair_body, value); }
Coro async_with_value(py::object cm, py::object value) { co_return co_await async_with(std::move(cm), value_body, value); }

// `with cm: return await awaitable`, and the same with a C++ step that
// starts inside the scope: it records, yields once, then raises `error`
// unless it is None, else returns ("body", value).
Coro scope_await(py::object cm, py::object awaitable) { co_return co_await with_scope(std::move(cm), std::move(awaitable)); }

Coro scoped_step(py::object log, py::object value, py::object error) {
    log.attr("append")("body");
    co_await imp::asyncio_sleep()(0);
    if (!error.is_none()) rethrow(error);
    co_return py::make_tuple("body", value);
}

Coro scope_step(py::object cm, py::object log, py::object value, py::object error) {
    co_return co_await with_scope(std::move(cm), scoped_step(log, value, error));
}

// `async with cm: return await step(...)`, the same step as above.
Coro async_with_step(py::object cm, py::object log, py::object value, py::object error) {
    co_return co_await async_with(std::move(cm), scoped_step, log, value, error);
}

// ---- module state and error names ----

py::object state_probe() { return py::make_tuple(state.module().attr("__name__"), state->marker, state.attr("marker_attr")); }

// Every entry of the error table through its compile-time constant.
py::object error_classes() {
    py::dict out;
#define MRCU_PROBE_ERROR(name, base, doc) out[#name] = errors::name.get();
    MRCU_ERRORS(MRCU_PROBE_ERROR)
#undef MRCU_PROBE_ERROR
    return out;
}

py::object raise_package_error(std::string message) { raise(errors::DesktopError, message); }

py::object live_frames() { return py::int_(live_coroutine_frames()); }

// ---- members structs and their held_objects() ----

// Lists every field that holds Python objects, of each kind.
struct AllListed : MembersOf<AllListed> {
    py::object one;
    py::dict mapping;
    std::vector<py::object> many;
    std::unique_ptr<Members> nested;
    long count = 0;
    bool flag = false;
    auto held_objects() { return std::tie(one, mapping, many, nested); }
};

// Leaves the third field out.
struct OneUnlisted : MembersOf<OneUnlisted> {
    py::object one;
    bool flag = false;
    py::dict forgotten;
    std::vector<py::object> many;
    auto held_objects() { return std::tie(one, many); }
};

// Names the first field twice.
struct OneTwice : MembersOf<OneTwice> {
    py::object one, two;
    auto held_objects() { return std::tie(one, two, one); }
};

// Leaves a nested member out.
struct NestedUnlisted : MembersOf<NestedUnlisted> {
    py::object one;
    std::unique_ptr<Members> nested;
    auto held_objects() { return std::tie(one); }
};

template <typename M>
std::string unlisted_in() {
    M m{};
    return unlisted_objects(m);
}

std::string members_problems(std::string kind) {
    if (kind == "all listed") return unlisted_in<AllListed>();
    if (kind == "one unlisted") return unlisted_in<OneUnlisted>();
    if (kind == "one twice") return unlisted_in<OneTwice>();
    if (kind == "nested unlisted") return unlisted_in<NestedUnlisted>();
    raise(PyExc_ValueError, "no members struct " + kind);
}

// The members of a native instance whose struct leaves a field out: made
// here, as the first use by a method makes them.
void unlisted_members_init(py::object self) { members<OneUnlisted>(self).flag = true; }

bool debug_build() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

void init_module(py::module_ &m) {
    State &st = state.init(m);
    st.marker = py::str("state-marker");
    m.attr("marker_attr") = py::str("attr-marker");

    def(m, "noop", noop, {});
    def(m, "echo", echo, {"value"});
    def(m, "await_all", await_all, {"items"});
    def(m, "sleep_then", sleep_then, {"delay", arg("value", py::none())});
    def(m, "wait_through", wait_through_for, {"task", "seconds"});
    def(m, "loop_turns", loop_turns, {"turns", "log"});
    def(m, "sleep_loop", sleep_loop, {"n"});
    def(m, "raise_error", raise_error, {"type", "message"});
    def(m, "raise_cpp", raise_cpp, {"message"});
    def(m, "catch_ordinary", catch_ordinary, {"aw"});
    def(m, "guarded", guarded, {"aw", "log"});
    def(m, "nest", nest, {"depth", "aw"});
    def(m, "nest_guarded", nest_guarded, {"depth", "aw", "log"});
    def(m, "set_var", set_var, {"var", "value", "aw"});
    def(m, "get_var", get_var, {"var"});
    def(m, "ignore_exit", ignore_exit, {"aw1", "aw2"});
    def(m, "wrap_error", wrap_error, {"aw", "new_type", "message"});
    def(m, "wrap_call", wrap_call, {"fn"});
    def(m, "thread_future", thread_future, {"value"});
    def(m, "async_sum", async_sum, {"aiterable"});
    def(m, "use_context", use_context, {"cm", "body"});
    def(m, "signature_probe", signature_probe,
        {"x", "y", arg("button", "left"), varargs("rest"), kwonly("mode"), kwonly("flag", false), varkw("extra")}, "Docs.");
    def(m, "new_echo_function", new_echo_function, {});
    def(m, "function_holding", function_holding, {"obj"});
    def(m, "function_with_default", function_with_default, {"obj"});
    def(m, "live_frames", live_frames, {});
    def(m, "members_problems", members_problems, {"kind"});
    m.attr("debug_build") = py::bool_(debug_build());
    ClassBuilder(m, "UnlistedMembers").native().def("__init__", unlisted_members_init, {"self"}).build();

    def(m, "typed", typed, {"text", "number", arg("real", 0.5), arg("flag", false), arg("mapping", py::dict()), varargs("rest")});
    def(m, "typed_async", typed_async, {"text", "number"});
    m.attr("read_past_end") = make_sync_function(FunctionSpec{"read_past_end", "read_past_end", kModule, "", {"a"}}, read_past_end);
    def(m, "bad_declaration", bad_declaration, {"kind"});
    def(m, "try_result", try_result, {"aw"});
    def(m, "try_value", try_value, {"aw"});
    def(m, "read_empty_outcome", read_empty_outcome, {"what"});
    def(m, "try_wrap", try_wrap, {"aw", "type", "message"});
    def(m, "outcome_then", outcome_then, {"aw", "cleanup", "log"});
    def(m, "sync_with_probe", sync_with_probe, {"cm", "log", arg("error", py::none())});
    def(m, "sync_with_cpp_error", sync_with_cpp_error, {"cm"});
    def(m, "async_with_pair", async_with_pair, {"cm", "value"});
    def(m, "async_with_value", async_with_value, {"cm", "value"});
    def(m, "scope_await", scope_await, {"cm", "awaitable"});
    def(m, "scope_step", scope_step, {"cm", "log", "value", arg("error", py::none())});
    def(m, "async_with_step", async_with_step, {"cm", "log", "value", arg("error", py::none())});
    def(m, "state_probe", state_probe, {});
    def(m, "error_classes", error_classes, {});
    def(m, "raise_package_error", raise_package_error, {"message"});
    def(m, "run_to_end", run_to_end, {"aw", arg("on_interrupt", py::none())});

    ClassBuilder(m, "Counter")
        .def("__init__", counter_init, {"self", "n"})
        .def("__aiter__", [](py::object self) { return self; }, {"self"})
        .def("__anext__", counter_anext, {"self"})
        .build();
    ClassBuilder(m, "Resource")
        .def("__init__", resource_init, {"self", "log"})
        .def("__aenter__", resource_aenter, {"self"})
        .def("__aexit__", resource_aexit, {"self", "exc_type", "exc", "tb"})
        .build();
    ClassBuilder(m, "ProbeBase")
        .doc("Abstract probe.")
        .abstract_async("act", {"self", "x"})
        .def("run", probe_run, {"self", "x", arg("times", 1)})
        .build();
    // Every member kind of the checked form.
    ClassBuilder(m, "Widget")
        .def("act", widget_act, {"self", "x"}, "Acts.")
        .decorate("act", make_function(m, "mark_decorated", mark_decorated, {"fn"}))
        .property("label", widget_label, "The label.")
        .classmethod("make", widget_make, {"cls", "tag"})
        .staticmethod("twice", widget_twice, {"n"})
        .staticmethod("answer", widget_answer, {})
        .build();
}

}  // namespace
}  // namespace mrcu::bridge_probe

MRCU_MODULE(mrcu::bridge_probe::kModule, mrcu::bridge_probe::init_module);
