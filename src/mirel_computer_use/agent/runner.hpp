// What other modules use of mirel_computer_use.agent.runner.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::agent {

// AgentRunner(config, artifact_store, session_id): one session's sandbox,
// recording, artifacts and agent tasks.
inline constinit ImportedName agent_runner{"mirel_computer_use.agent.runner", "AgentRunner"};

// _release_token(config, token, store, what): deletes the snapshot (through
// a provider object made for it, destroyed within the runner's destroy
// bound) and the history (through `store`, None: the configuration's) that
// a resume token keeps alive; failures are logged as "<what>_snapshot_failed"
// and "<what>_history_failed".
inline constinit ImportedName release_token{"mirel_computer_use.agent.runner", "_release_token"};

}  // namespace mrcu::agent
