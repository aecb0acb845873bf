// What the agents use of mirel_computer_use.agent._takeover.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::agent {

// handle_takeover(ctx, reason): the pause-and-resume routine (a coroutine).
inline constinit ImportedName handle_takeover{"mirel_computer_use.agent._takeover", "handle_takeover"};
// TakeoverPolicy(stuck_patterns): the per-run step counter and stuck-phrase matcher.
inline constinit ImportedName takeover_policy{"mirel_computer_use.agent._takeover", "TakeoverPolicy"};
// _now(): the current time, aware, in UTC: the clock of every event timestamp.
inline constinit ImportedName event_now{"mirel_computer_use.agent._takeover", "_now"};

}  // namespace mrcu::agent
