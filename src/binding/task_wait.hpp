// Waiting for a task that must not be cut short.
#pragma once

#include "binding/coro.hpp"

namespace mrcu {

// Awaits `task` (an asyncio future whose work must not be cut short: a
// desktop being destroyed) until it is done or the running loop's clock
// reaches `deadline`, also through cancellations of the caller: a
// cancellation reaches only this wait, which notes the first one and goes
// on waiting. Gives (whether the task is done, the first interruption or
// None): the caller deals with the task, then raises the interruption.
// GeneratorExit (a close() of the caller) ends the wait at once. Any
// number of waits may wait for one task: each adds a done callback of its
// own, which holds its waiter, and removes it when it ends.
//
// What asyncio.wait(timeout=) with asyncio.shield would do, for one task:
// after one loop turn (in which a task made just now takes its first step,
// and may end), with one future, one done callback and one timer per wait,
// their callbacks in the quiet context (binding/callbacks.hpp): no set, no
// context copies.
Coro wait_through(py::object task, double deadline);

}  // namespace mrcu
