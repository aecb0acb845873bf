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

// For a call that a cancellation reached at a point where the call must
// still return (what it returns is the caller's only hold on something,
// and what it waited for goes on by itself): the call returns, and the
// cancellation `cancelled` (the CancelledError caught) is raised again at
// the calling task's next await, as Task.cancel() would raise it there, so
// asyncio.timeout still turns it into TimeoutError, a TaskGroup still ends
// and asyncio.run still turns Ctrl-C into KeyboardInterrupt. It is raised
// again once the present step of the task has ended, and only when the task
// still waits to be cancelled then, that is when it counts more
// cancellations (Task.cancelling()) than `before`, its count when the wait
// began (cancellations_before()): a task that ends in this step ends with
// its result (like a cancellation that comes just after a task's end); one
// that took the cancellation back in this step (an asyncio.timeout left
// with no further await: the body had finished) is not cancelled twice; and
// one that took back only its own of several that came in one loop turn (a
// time-out and an outer cancel()) is cancelled for the others. The count
// before the wait, rather than none, keeps a cancellation that the task
// swallowed earlier without taking it back from counting as a new one.
// Outside a task, nothing is there to raise it to.
long long cancellations_before();
void cancel_at_next_await(py::handle cancelled, long long before);

}  // namespace mrcu
