#pragma once

#include "binding/pyutil.hpp"

namespace mrcu::errors {
// One of the package's error classes by name, e.g. get("DesktopError").
py::handle get(const char *name);
}  // namespace mrcu::errors
