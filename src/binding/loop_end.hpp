// Clean-up that must still run when an event loop ends.
//
// asyncio.run, once its main coroutine has returned, cancels the tasks that
// are left (one cancelled before its first step never runs at all), then
// awaits loop.shutdown_asyncgens(), which closes (aclose()) every async
// generator the loop knows of, and only then closes the loop. The loop
// learns of a generator through the thread's "firstiter" async generator
// hook, which it installs while it runs. Any object with an async aclose()
// handed to that hook is closed there as well: the one point at which a
// clean-up that the end of the loop would otherwise cut short (a desktop to
// destroy, a replaced snapshot to delete) still runs before the loop closes.
#pragma once

#include "binding/pyutil.hpp"

namespace mrcu {

// The asyncio event loop running in this thread, or None.
py::object running_loop_or_none();

// Has `loop` (the running loop) close `obj` when it shuts its async
// generators down. The loop holds `obj` weakly: the caller keeps it alive
// until its clean-up has run, and its aclose() does nothing when that
// clean-up ran already. Returns false, registering nothing, when `loop` is
// None or its hook is not the one installed in this thread.
bool close_at_loop_end(py::handle loop, py::handle obj);

}  // namespace mrcu
