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
//
// A loop driven by hand (run_until_complete, then close()) never shuts its
// async generators down: what was registered is simply left behind, and
// nothing the package could still do runs once the loop is closed. So that
// the caller learns of it, each such object is told when its loop closes
// without having closed it, and reports what it leaves behind.
#pragma once

#include <memory>

#include "binding/capi.hpp"

namespace mrcu {

// The asyncio event loop running in this thread, or None.
py::object running_loop_or_none();

// Has `loop` (the running loop) close `obj` when it shuts its async
// generators down. The loop holds `obj` weakly: the caller keeps it alive
// until its clean-up has run, and its aclose() does nothing when that
// clean-up ran already. Returns false, registering nothing, when `loop` is
// None, its hook is not the one installed in this thread, or it has begun
// shutting its generators down (a generator registered then is never
// closed, and asyncio warns about it).
//
// When the loop is closed without shutting its generators down, each
// registered object of a class with a `_left_at_loop_end()` method that is
// still alive gets that method called, once, from inside close(): it
// reports what its clean-up leaves behind. (Asyncio's own loops; a loop of
// another kind only closes what it shuts down.)
bool close_at_loop_end(py::handle loop, py::handle obj);

namespace detail {
struct LoopEndSet;
}

// The same registration for an object that keeps this entry among its C++
// members (binding/members.hpp), kept on the C++ side: each loop has one
// closer, handed to its hook once and kept until the loop's end, and the
// objects registered there are a C++ set of borrowed pointers. The loop's
// weak reference is then one per loop rather than one per object, which
// the cycle collector would track for as long as the object lives. At the
// loop's end the closer does for each object still registered what the
// loop would have done for it: its aclose() awaited (all at once, an error
// of one reported through the loop's exception handler without stopping the
// others), or its `_left_at_loop_end()` called.
//
// The entry must leave (its destructor) before the object is freed: a
// member of the object, destroyed with it, does. An object whose last
// reference is gone is passed over, as a dead weak reference would be.
class LoopEndEntry {
public:
    LoopEndEntry() = default;
    LoopEndEntry(const LoopEndEntry &) = delete;
    LoopEndEntry &operator=(const LoopEndEntry &) = delete;
    ~LoopEndEntry() { leave(); }

    // close_at_loop_end(loop, obj) for the object this entry belongs to;
    // once registered there, again is a no-op.
    bool join(py::handle loop, py::handle obj);
    void leave() noexcept;

private:
    std::shared_ptr<detail::LoopEndSet> set_;  // shared with the closer: either may go first
    PyObject *obj_ = nullptr;                  // borrowed: the object owns this entry
};

// Told that a watched loop ended: `closed` when close() ended it, false
// when it was freed unclosed. `loop` is only the address the loop had, to
// compare with: the loop may be gone. Called with the interpreter lock held,
// after what the loop left registered was told (`_left_at_loop_end()`), and
// never while the interpreter finalizes; an error it raises is unraisable.
using LoopEnded = void (*)(PyObject *loop, bool closed);

// Has `loop` (the running loop) watched until it closes, or is freed
// unclosed: asyncio's own loops only, one watch per loop however often it
// is asked. `told` is given for the process, not for this loop: from now on
// it hears of the end of every watched loop, a loop watched for
// close_at_loop_end or a LoopEndEntry included (a loop of another kind is
// watched there too), each end once. Which of those loops matter is the
// caller's to know (it keeps what it wrote for each), so this file needs
// nothing of the code above it.
void watch_close(py::handle loop, LoopEnded told);

}  // namespace mrcu
