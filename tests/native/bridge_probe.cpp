// C++ coroutine bodies that the bridge tests drive from Python. Compiled into
// the private module `mirel_computer_use._bridge_probe` only for test builds.
#include <chrono>
#include <thread>

#include "binding/classes.hpp"
#include "binding/coro.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace {
using namespace mrcu;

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

py::object live_frames() { return py::int_(live_coroutine_frames()); }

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

void init_module(py::module_ &m) {
    const std::string mod = "mirel_computer_use._bridge_probe";
    auto fn = [&](const char *name, std::vector<Param> params, AsyncImpl impl) {
        m.attr(name) = make_async_function(FunctionSpec{name, name, mod, "", std::move(params)}, std::move(impl));
    };
    fn("noop", {}, async_impl(noop));
    fn("echo", {arg("value")}, async_impl(echo));
    fn("await_all", {arg("items")}, async_impl(await_all));
    fn("sleep_then", {arg("delay"), arg("value", py::none())}, async_impl(sleep_then));
    fn("sleep_loop", {arg("n")}, async_impl(sleep_loop));
    fn("raise_error", {arg("type"), arg("message")}, async_impl(raise_error));
    fn("raise_cpp", {arg("message")}, async_impl(raise_cpp));
    fn("catch_ordinary", {arg("aw")}, async_impl(catch_ordinary));
    fn("guarded", {arg("aw"), arg("log")}, async_impl(guarded));
    fn("nest", {arg("depth"), arg("aw")}, async_impl(nest));
    fn("nest_guarded", {arg("depth"), arg("aw"), arg("log")}, async_impl(nest_guarded));
    fn("set_var", {arg("var"), arg("value"), arg("aw")}, async_impl(set_var));
    fn("get_var", {arg("var")}, async_impl(get_var));
    fn("ignore_exit", {arg("aw1"), arg("aw2")}, async_impl(ignore_exit));
    fn("wrap_error", {arg("aw"), arg("new_type"), arg("message")}, async_impl(wrap_error));
    fn("thread_future", {arg("value")}, async_impl(thread_future));
    fn("async_sum", {arg("aiterable")}, async_impl(async_sum));
    fn("use_context", {arg("cm"), arg("body")}, async_impl(use_context));
    m.attr("signature_probe") = make_async_function(
        FunctionSpec{"signature_probe", "signature_probe", mod, "Docs.",
                     {arg("x"), arg("y"), arg("button", "left"), varargs("rest"), kwonly("mode"), kwonly("flag", false), varkw("extra")}},
        [](Args &a) { return echo(py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5], a[6])); });
    m.attr("new_echo_function") = make_sync_function(FunctionSpec{"new_echo_function", "new_echo_function", mod, "", {}}, [mod](Args &) {
        return make_async_function(FunctionSpec{"echo", "echo", mod, "", {arg("value")}}, async_impl(echo));
    });
    m.attr("live_frames") = make_sync_function(FunctionSpec{"live_frames", "live_frames", mod, "", {}}, sync_impl(live_frames));

    ClassBuilder(m, "Counter")
        .def("__init__", {arg("self"), arg("n")},
             [](Args &a) -> py::object {
                 a[0].attr("n") = a[1];
                 a[0].attr("i") = py::int_(0);
                 return py::none();
             })
        .def("__aiter__", {arg("self")}, [](Args &a) -> py::object { return a[0]; })
        .def_async("__anext__", {arg("self")}, async_impl(counter_anext))
        .build();
    ClassBuilder(m, "Resource")
        .def("__init__", {arg("self"), arg("log")},
             [](Args &a) -> py::object {
                 a[0].attr("log") = a[1];
                 return py::none();
             })
        .def_async("__aenter__", {arg("self")}, async_impl(resource_aenter))
        .def_async("__aexit__", {arg("self"), arg("exc_type"), arg("exc"), arg("tb")}, async_impl(resource_aexit))
        .build();
    ClassBuilder(m, "ProbeBase")
        .doc("Abstract probe.")
        .abstract_async("act", {arg("self"), arg("x")})
        .def_async("run", {arg("self"), arg("x"), arg("times", 1)}, async_impl(probe_run))
        .build();
}

}  // namespace

MRCU_MODULE("mirel_computer_use._bridge_probe", init_module);
