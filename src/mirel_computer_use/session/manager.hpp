// What other modules use of mirel_computer_use.session.manager.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::session {

// SessionManager(config): a client's registry of sessions and task routes.
inline constinit ImportedName session_manager{"mirel_computer_use.session.manager", "SessionManager"};

}  // namespace mrcu::session
