// What other modules use of mirel_computer_use.session.session.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::session {

// Session(session_id=, runner=, artifact_store=, session_manager=).
inline constinit ImportedName session_class{"mirel_computer_use.session.session", "Session"};

}  // namespace mrcu::session
