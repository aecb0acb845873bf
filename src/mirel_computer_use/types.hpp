// What other modules use of mirel_computer_use.types: the shared records and
// enumerations, reached through the import system.
#pragma once

#include "binding/imports.hpp"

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
inline constinit ImportedName task{"mirel_computer_use.types", "Task"};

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
inline constexpr const char *kEventTypes[] = {kSandboxReady, kTaskStarted, kStepCompleted, kTaskCompleted, kTaskFailed, kTaskCancelled, kTakeoverStarted, kTakeoverResumed, kScreenshot};

// Whether an event type ends its task.
inline bool is_terminal(py::handle event_type) {
    return equals(event_type, kTaskCompleted) || equals(event_type, kTaskFailed) || equals(event_type, kTaskCancelled);
}
// The terminal event types as a frozenset, for the modules that show them.
inline py::object terminal_event_types() { return py::frozenset(py::make_tuple(kTaskCompleted, kTaskFailed, kTaskCancelled)); }

}  // namespace mrcu::types
