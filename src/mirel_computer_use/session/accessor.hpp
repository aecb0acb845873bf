// What other modules use of mirel_computer_use.session.accessor: the Layer 2
// accessor classes a Session hands out, reached through the import system so
// the accessors load with their first use.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::session {

inline constinit ImportedName task_accessor{"mirel_computer_use.session.accessor", "TaskAccessor"};
inline constinit ImportedName desktop_accessor{"mirel_computer_use.session.accessor", "DesktopAccessor"};
inline constinit ImportedName sandbox_accessor{"mirel_computer_use.session.accessor", "SandboxAccessor"};
inline constinit ImportedName stream_accessor{"mirel_computer_use.session.accessor", "StreamAccessor"};
inline constinit ImportedName takeover_accessor{"mirel_computer_use.session.accessor", "TakeoverAccessor"};

}  // namespace mrcu::session
