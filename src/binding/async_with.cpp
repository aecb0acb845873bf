#include "binding/async_with.hpp"

#include <optional>

#include "binding/truth.hpp"

namespace mrcu {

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
        if (!failure || !is_ordinary(e)) failure = e;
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
        if (!failure || !is_ordinary(e)) failure = std::move(e);
    }
}
}  // namespace detail

Coro with_scope(py::object cm, py::object awaitable) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    std::optional<py::error_already_set> failure;
    py::object result = py::none();
    // A plain catch, not settle(): leaving is synchronous, so it may also run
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
