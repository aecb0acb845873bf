// What the Agent-S agent uses of mirel_computer_use.agent._anthropic_usage:
// the per-task accumulator of tokens and cost, and the context variable that
// holds the running task's own.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::agent {

// _Accum(): a fresh accumulator (tokens_in, tokens_out, cost).
inline constinit ImportedName usage_accum{"mirel_computer_use.agent._anthropic_usage", "_Accum"};
// _current: the ContextVar holding the running task's accumulator.
inline constinit ImportedName usage_current{"mirel_computer_use.agent._anthropic_usage", "_current"};

}  // namespace mrcu::agent
