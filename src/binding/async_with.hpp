// `async with` for C++ coroutine bodies.
#pragma once

#include <functional>

#include "binding/coro.hpp"

namespace mrcu {

// Called with the value __aenter__ gave; it starts the C++ body (a function
// returning the body's Coro, typically a lambda calling a coroutine function
// with by-value arguments). Build it in a named local before the co_await
// (see the lambda rule in coro.hpp).
using AsyncWithBody = std::function<Coro(py::object entered)>;

// `async with cm as entered: return await body(entered)`.
//
// Leaving always runs, whether the body returned, raised or was cancelled,
// and is handed the body's exception. An error of the body is not hidden by
// an ordinary error raised while leaving (a failing close after a failed
// write keeps the write's error); a cancellation raised while leaving always
// wins. A true answer of __aexit__ suppresses the body's error, as in Python,
// and the result is then None.
Coro async_with(py::object cm, AsyncWithBody body);

}  // namespace mrcu
