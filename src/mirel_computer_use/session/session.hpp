// What other modules use of mirel_computer_use.session.session.
#pragma once

#include <utility>

#include <string>

#include "binding/coro.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu::session {

// Session(session_id=, runner=, artifact_store=, session_manager=).
inline constinit ImportedName session_class{"mirel_computer_use.session.session", "Session"};

// Its public fields.
namespace session_fields {
inline constinit Attr id{"session_id"};
inline constinit Attr state{"state"};
inline constinit Attr runner{"runner"};
inline constinit Attr artifact_store{"artifact_store"};
inline constinit Attr disposition{"disposition"};
inline constinit Attr resume_token{"resume_token"};
}  // namespace session_fields

// Its task bookkeeping, kept in C++ (a TypeError for anything but a Session):
// the RunContext of the task in progress, or None;
py::object active_run_ctx(py::handle session);
void set_active_run_ctx(py::handle session, py::handle run_ctx);
// the queues and the Task handles of its Layer 2 tasks, by task id;
py::dict task_queues(py::handle session);
py::dict task_objects(py::handle session);
// the manager it was made by;
py::object manager_of(py::handle session);
// whether leaving it has begun (an ended session provisions no desktop).
bool has_ended(py::handle session);
// The takeover that holds it PAUSED: the task id it was started or marked
// for (None when none is recorded) and the run it paused then (None when
// no run was under way). Set when the session becomes PAUSED, cleared
// (None, None) when the takeover ends.
std::pair<py::object, py::object> takeover_holder(py::handle session);
void set_takeover_holder(py::handle session, py::handle task_id, py::handle run_ctx);
// Makes the session own an agent task it started until the task ends:
// nothing else keeps it alive, and leaving the session stops it first.
// `on_end`, when given, is called with the task as it ends.
void own_agent_task(py::handle session, py::handle task, void (*on_end)(py::handle task) = nullptr);
// Has the runner destroy the session's desktop (cleanup()) on behalf of
// `by` (the operation's name, for the task's error). A task still running
// on that desktop ends first: with TASK_FAILED saying its desktop was
// released, its agent stopped, and the session becomes FAILED, unless the
// desktop is being `replaced` (a reset), after which the session runs on.
Coro release_desktop(py::object session, std::string by, bool replaced = false);
// The agent task the session started for `run_ctx` (the run that was active
// when the task was made its own), done or not; None for a run it started
// no agent for.
py::object agent_task_of(py::handle session, py::handle run_ctx);

}  // namespace mrcu::session
