// What other modules use of mirel_computer_use.types: the shared records and
// enumerations, reached through the import system.
#pragma once

#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu::types {

inline constinit ImportedName task_event{"mirel_computer_use.types", "TaskEvent"};
inline constinit ImportedName task_result{"mirel_computer_use.types", "TaskResult"};
inline constinit ImportedName action_detail{"mirel_computer_use.types", "ActionDetail"};
inline constinit ImportedName agent_session{"mirel_computer_use.types", "AgentSession"};
inline constinit ImportedName run_context{"mirel_computer_use.types", "RunContext"};
inline constinit ImportedName resume_token{"mirel_computer_use.types", "ResumeToken"};
inline constinit ImportedName sandbox_disposition{"mirel_computer_use.types", "SandboxDisposition"};
inline constinit ImportedName session_state{"mirel_computer_use.types", "SessionState"};
inline constinit ImportedName takeover_state{"mirel_computer_use.types", "TakeoverState"};
inline constinit ImportedName takeover_context{"mirel_computer_use.types", "TakeoverContext"};
inline constinit ImportedName takeover_response{"mirel_computer_use.types", "TakeoverResponse"};

// Members of the enumerations, each looked up once. On Python 3.11 an
// attribute of an Enum class goes through EnumType.__getattr__, so
// `SessionState.RUNNING` makes a method wrapper and an argument tuple for the
// collector on every read; the paths every session takes read these.
inline constinit ImportedName disposition_destroy{"mirel_computer_use.types", "SandboxDisposition.DESTROY"};
inline constinit ImportedName disposition_snapshot{"mirel_computer_use.types", "SandboxDisposition.SNAPSHOT"};
inline constinit ImportedName state_pending{"mirel_computer_use.types", "SessionState.PENDING"};
inline constinit ImportedName state_starting{"mirel_computer_use.types", "SessionState.STARTING"};
inline constinit ImportedName state_running{"mirel_computer_use.types", "SessionState.RUNNING"};
inline constinit ImportedName state_paused{"mirel_computer_use.types", "SessionState.PAUSED"};
inline constinit ImportedName state_completed{"mirel_computer_use.types", "SessionState.COMPLETED"};
inline constinit ImportedName state_failed{"mirel_computer_use.types", "SessionState.FAILED"};
inline constinit ImportedName state_cancelled{"mirel_computer_use.types", "SessionState.CANCELLED"};
inline constinit ImportedName task{"mirel_computer_use.types", "Task"};

// The fields of a RunContext that the package reads and writes: its public
// ones, and the hidden ones the runner, the agents and the takeover routing
// hand each other.
namespace run_context_fields {
inline constinit Attr session{"session"};
inline constinit Attr sandbox{"sandbox"};
inline constinit Attr event_queue{"event_queue"};
inline constinit Attr cancel_event{"cancel_event"};
inline constinit Attr resume_event{"resume_event"};
inline constinit Attr paused_event{"paused_event"};
inline constinit Attr handoff_message{"handoff_message"};
inline constinit Attr retrieve_files{"retrieve_files"};
inline constinit Attr last_message{"_last_message"};
inline constinit Attr pending_takeover_reason{"_pending_takeover_reason"};
inline constinit Attr resume_history{"_resume_history"};
inline constinit Attr captured_history{"_captured_history"};
inline constinit Attr auto_resume{"_auto_resume"};
inline constinit Attr failure{"_failure"};
// Why the run's desktop was released while the run went on (the text the
// task fails with), or None.
inline constinit Attr desktop_released{"_desktop_released"};
}  // namespace run_context_fields

// The RunContext of one run as the runner builds it: its signals
// (cancel_event, resume_event set, paused_event) are made when first read,
// so a run that is never cancelled or paused makes none; so is its
// retrieve_files list when `retrieve_files` is None.
py::object make_run_context(py::handle session, py::handle sandbox, py::handle event_queue, py::handle retrieve_files,
                            py::handle resume_history);

// Whether the run's cancel signal is set, read without making it (the
// agents' check at every step): a signal nobody has read or set yet is
// clear.
bool cancel_requested(py::handle run_ctx);

// The event types: EventType's members, in its order. TASK_COMPLETED,
// TASK_FAILED and TASK_CANCELLED are terminal.
inline constexpr const char *kSandboxReady = "SANDBOX_READY";
inline constexpr const char *kTaskStarted = "TASK_STARTED";
inline constexpr const char *kStepCompleted = "STEP_COMPLETED";
inline constexpr const char *kTaskCompleted = "TASK_COMPLETED";
inline constexpr const char *kTaskFailed = "TASK_FAILED";
inline constexpr const char *kTaskCancelled = "TASK_CANCELLED";
inline constexpr const char *kTakeoverStarted = "TAKEOVER_STARTED";
inline constexpr const char *kTakeoverResumed = "TAKEOVER_RESUMED";
inline constexpr const char *kScreenshot = "SCREENSHOT";
inline constexpr const char *kEventTypes[] = {kSandboxReady,  kTaskStarted,     kStepCompleted,   kTaskCompleted, kTaskFailed,
                                              kTaskCancelled, kTakeoverStarted, kTakeoverResumed, kScreenshot};

// The event types as Python strings made once, for comparisons on the
// paths every event takes.
inline constinit Name event_sandbox_ready{kSandboxReady};
inline constinit Name event_screenshot{kScreenshot};
inline constinit Name event_step_completed{kStepCompleted};
inline constinit Name event_takeover_started{kTakeoverStarted};
inline constinit Name event_task_completed{kTaskCompleted};
inline constinit Name event_task_failed{kTaskFailed};
inline constinit Name event_task_cancelled{kTaskCancelled};

// Whether an event type ends its task.
inline bool is_terminal(py::handle event_type) {
    return equals(event_type, event_task_completed) || equals(event_type, event_task_failed) || equals(event_type, event_task_cancelled);
}
// The terminal event types as a frozenset, for the modules that show them.
inline py::object terminal_event_types() { return py::frozenset(py::make_tuple(kTaskCompleted, kTaskFailed, kTaskCancelled)); }

// A call's `timeout` argument, checked before the call makes anything (a
// desktop, a recording): None, or zero or more seconds, infinity meaning no
// bound. An int or float is given back as it came (messages show it as the
// caller wrote it); another real number (a NumPy scalar, a Decimal) as a
// float, which every wait downstream takes. TypeError for what is no
// number (a bool included), ValueError for nan and negative numbers, each
// naming `argument`.
py::object checked_seconds(py::handle value, const char *argument);

// The time now, aware in UTC: what events and records are stamped with.
inline py::object utc_now() { return call_function(imp::datetime_now(), imp::datetime_utc()); }

}  // namespace mrcu::types
