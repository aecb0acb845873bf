// What other modules use of mirel_computer_use.stream.client.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::stream {

// StreamClient(queue, agent_task, cleanup, timeout, ...): a run's events.
inline constinit ImportedName stream_client{"mirel_computer_use.stream.client", "StreamClient"};

}  // namespace mrcu::stream
