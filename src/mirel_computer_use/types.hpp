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

}  // namespace mrcu::types
