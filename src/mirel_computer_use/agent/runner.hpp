// What other modules use of mirel_computer_use.agent.runner.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::agent {

// AgentRunner(config, artifact_store, session_id): one session's sandbox,
// recording, artifacts and agent tasks.
inline constinit ImportedName agent_runner{"mirel_computer_use.agent.runner", "AgentRunner"};

}  // namespace mrcu::agent
