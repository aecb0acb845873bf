// What other modules use of mirel_computer_use.stream.client.
#pragma once

#include <memory>

#include "binding/imports.hpp"
#include "binding/members.hpp"

namespace mrcu::stream {

// StreamClient(queue, agent_task, cleanup, timeout, ...): a run's events.
inline constinit ImportedName stream_client{"mirel_computer_use.stream.client", "StreamClient"};

// The run a stream ends, in C++: what the client's one-call run gives the
// stream it makes, in place of the Python callables a StreamClient built
// by hand is given (no partial or bound method per run). Each method
// returns an awaitable that holds what it needs, so the stream may drop
// the run meanwhile. The collector reaches the Python objects the run holds
// through Members (a run is a Holding of its members struct).
struct Run : Members {
    // The run's clean-up (once): gives the successor token, or None.
    virtual py::object cleanup() = 0;
    // A SCREENSHOT or STEP_COMPLETED event.
    virtual py::object step_completed(py::object event) = 0;
    // A terminal event: gives the event to deliver.
    virtual py::object task_ending(py::object event) = 0;
    // A TAKEOVER_STARTED event; None when the run has no takeover handler.
    virtual py::object takeover_started(py::object event) = 0;
    // The caller holds the successor token now: the token it replaces goes.
    // Gives the awaitable of that deletion, which the handing-over call
    // awaits before it returns.
    virtual py::object hand_over() = 0;
    // Nobody will get the successor token: it goes.
    virtual py::object release_unreturned(py::object token) = 0;
    // True when the run calls agent_task_ended() as its agent task ends, so
    // the stream need not watch the task itself.
    virtual bool reports_agent_end() const { return false; }
    // The error that made the agent end the task with TASK_FAILED, when the
    // agent kept it; None otherwise.
    virtual py::object failure() { return py::none(); }
    // The clean-up has ended, whichever way (once, after cleanup()'s awaitable).
    virtual void cleanup_ended() {}
};

// The agent task `task` has ended: a read of its stream that waits for an
// event ends at once (see Run::reports_agent_end).
void agent_task_ended(py::handle task);

// Makes the stream end `run` (the stream was made with no clean-up and no
// hooks of its own).
void attach_run(py::handle stream, std::unique_ptr<Run> run);
// From now on the stream leaves handing the successor token over to its
// caller, who then calls hand_over() (run_once: the token reaches the user
// only when that call returns).
void keep_hand_over(py::handle stream);
// The run's hand-over, if the stream has a run: the awaitable of the
// deletion it starts (one that does nothing otherwise).
py::object hand_over(py::handle stream);
// The successor token the stream's clean-up made, or None.
py::object resume_token_of(py::handle stream);
// The error behind the stream's TASK_FAILED event, where it still exists:
// the one the agent kept with its run, else the error its task ended with.
// None when there is none (a failure the agent reported as text only).
py::object failure_of(py::handle stream);

}  // namespace mrcu::stream
