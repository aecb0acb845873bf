// What other modules use of mirel_computer_use.agent.runner.
#pragma once

#include "binding/imports.hpp"
#include "binding/capi.hpp"
#include "binding/names.hpp"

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

// The fields and methods of an AgentRunner that other modules reach. They
// are Python attributes, so a test or a subclass that replaces one is what
// runs.
namespace runner_fields {
// The live sandbox, None while unprepared.
inline constinit Attr sandbox{"_sandbox"};
// The settings of the run.
inline constinit Attr config{"_config"};
// The live view URL of the last prepare(), or None.
inline constinit Attr stream_url{"_stream_url"};
// The token the runner's last snapshot minted, or None.
inline constinit Attr snapshot_token{"_snapshot_token"};
// _save_screenshot(event): stores a step event's screenshot, best effort.
inline constinit Attr save_screenshot{"_save_screenshot"};
// _successor_delivered(): a successor token reached the caller.
inline constinit Attr successor_delivered{"_successor_delivered"};
// _capture_snapshot_token(): snapshots the desktop into a new token.
inline constinit Attr capture_snapshot_token{"_capture_snapshot_token"};
// Seconds a desktop's destroy may take before it is given up on (a class
// attribute of AgentRunner).
inline constinit Attr destroy_timeout{"_destroy_timeout"};
}  // namespace runner_fields

// A successor token reaches the caller now: has `runner` decide, in this
// very step, that the token it replaces goes (its `_successor_delivered()`),
// and gives what the handing-over call awaits before it returns: that
// deletion, shielded, for at most the runner's destroy bound. A
// cancellation of the caller while it waits ends the wait and is raised
// from it, carrying the successor (the caller's one token now) as its
// `resume_token`, which name_successor() also writes whole. The deletion
// finishes as a task of its own; its own failures are logged, never the
// caller's.
py::object hand_over_successor(py::handle runner);

// Writes the successor token `token` (a ResumeToken; anything else is
// ignored) in the WARNING "resume_token_handed_over_interrupted": its caller
// was interrupted as it was handed over, and may never receive it.
void name_successor(py::handle token);

}  // namespace mrcu::agent
