#include "binding/async_with.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "binding/truth.hpp"

namespace mrcu {

namespace {
// Python's implicit chaining for an error raised while leaving after the
// body failed, as `raise` inside `except body_error:` does: the body's error
// becomes the context of the first error raised while leaving (the end of
// the leaving error's own context chain), unless it is in that chain
// already. As in CPython, the body's chain is cut where it reaches the
// leaving error, so no cycle is made; chains that are cycles already are
// walked once.
void chain_context(py::handle leaving, py::handle body) {
    if (leaving.is(body)) return;
    std::vector<PyObject *> seen{body.ptr()};
    for (PyObject *o = body.ptr();;) {
        py::object ctx = py::reinterpret_steal<py::object>(PyException_GetContext(o));
        if (!ctx || std::find(seen.begin(), seen.end(), ctx.ptr()) != seen.end()) break;
        if (ctx.is(leaving)) {
            PyException_SetContext(o, nullptr);
            break;
        }
        seen.push_back(ctx.ptr());
        o = ctx.ptr();
    }
    seen.assign({leaving.ptr()});
    PyObject *last = leaving.ptr();
    for (;;) {
        py::object ctx = py::reinterpret_steal<py::object>(PyException_GetContext(last));
        if (!ctx) break;
        if (ctx.is(body) || std::find(seen.begin(), seen.end(), ctx.ptr()) != seen.end()) return;
        seen.push_back(ctx.ptr());
        last = ctx.ptr();
    }
    PyException_SetContext(last, Py_NewRef(body.ptr()));
}

// What goes on after leaving raised `e`: that error, chained to the body's.
void leaving_failed(std::optional<py::error_already_set> &failure, py::error_already_set &&e) {
    if (failure) chain_context(e.value(), failure->value());
    failure = std::move(e);
}
}  // namespace

Coro async_with(py::object cm, AsyncWithBody body) {
    py::object entered = co_await cm.attr("__aenter__")();
    std::optional<py::error_already_set> failure;
    py::object result = py::none();
    try {
        result = co_await body(std::move(entered));
    } catch (py::error_already_set &e) {
        failure = e;
    }
    try {
        if (failure) {
            py::object tb = failure->trace() ? failure->trace() : py::object(py::none());
            py::object suppress = co_await cm.attr("__aexit__")(failure->type(), failure->value(), tb);
            if (truthy(suppress)) failure.reset();
        } else {
            co_await cm.attr("__aexit__")(py::none(), py::none(), py::none());
        }
    } catch (py::error_already_set &e) {
        leaving_failed(failure, std::move(e));
    }
    if (failure) throw *failure;
    co_return result;
}

namespace detail {
void leave_sync(py::handle exit, std::optional<py::error_already_set> &failure) {
    try {
        if (failure) {
            py::object tb = failure->trace() ? failure->trace() : py::object(py::none());
            if (truthy(exit(failure->type(), failure->value(), tb))) failure.reset();
        } else {
            exit(py::none(), py::none(), py::none());
        }
    } catch (py::error_already_set &e) {
        leaving_failed(failure, std::move(e));
    }
}
}  // namespace detail

Coro with_scope(py::object cm, py::object awaitable) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    std::optional<py::error_already_set> failure;
    py::object result = py::none();
    // A plain catch, not outcome_of(): leaving is synchronous, so it may also run
    // for the GeneratorExit of close(), after which nothing is awaited.
    try {
        result = co_await std::move(awaitable);
    } catch (py::error_already_set &e) {
        failure = std::move(e);
    }
    detail::leave_sync(exit, failure);
    if (failure) throw std::move(*failure);
    co_return result;
}

Coro with_scope(py::object cm, Coro body) { return with_scope(std::move(cm), std::move(body).into_python()); }

}  // namespace mrcu
