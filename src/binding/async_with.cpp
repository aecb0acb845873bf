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

}  // namespace mrcu
