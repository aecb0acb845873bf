// Callbacks the package schedules on the event loop for its own
// bookkeeping: a timer, a done callback that drops a finished task or wakes
// a read.
//
// asyncio runs every callback in a context: without one given it copies the
// caller's, one more object per callback. These callbacks read no context
// variable and log nothing, so they share an empty context instead. A
// context can be entered by one thread at a time, and a loop runs its
// callbacks in its own thread: each thread has its own empty context, so
// loops in several threads never find it entered by another one.
#pragma once

#include "binding/capi.hpp"

namespace mrcu {

// The calling thread's empty context (borrowed: kept by the thread's state
// and released with it).
py::handle quiet_context();

// future.add_done_callback(fn, context=quiet_context())
void add_done_callback_quietly(py::handle future, py::handle fn);

// loop.call_at(when, fn, arg, context=quiet_context()): the TimerHandle.
py::object call_at_quietly(py::handle loop, double when, py::handle fn, py::handle arg);

}  // namespace mrcu
