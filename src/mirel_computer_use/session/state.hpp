// What other modules use of mirel_computer_use.session.state.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::session {

// transition(current, next_state): next_state when the move is permitted,
// else MirelComputerUseError.
inline constinit ImportedName transition{"mirel_computer_use.session.state", "transition"};

}  // namespace mrcu::session
