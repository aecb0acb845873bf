// URL helpers of mirel_computer_use._urls that other modules use from C++.
#pragma once

#include "binding/pyutil.hpp"

namespace mrcu::urls {

// The text with every URL in it cut down to what may be shown in a log line:
// scheme, host, port and path. User info, query and fragment (where stream
// keys, passwords and presigned signatures travel) are left out. None stays
// None; any other non-text value is shown through str().
py::object without_secrets(py::handle text);

}  // namespace mrcu::urls
