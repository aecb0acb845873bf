// What other modules use of mirel_computer_use.agent.base.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::agent {

// The agent interface class, for providers defined in other modules.
inline constinit ImportedName base_agent{"mirel_computer_use.agent.base", "BaseAgent"};

}  // namespace mrcu::agent
