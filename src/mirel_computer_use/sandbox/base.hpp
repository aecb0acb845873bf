#pragma once

#include <string>

#include "binding/imports.hpp"

namespace mrcu::sandbox {

// The interface class, for providers defined in other modules.
inline constinit ImportedName base_sandbox{"mirel_computer_use.sandbox.base", "BaseSandbox"};

// "<op> failed: <module>.<qualname>: <detail>[ [<url>]]" for any exception
// object; `url` may be None or empty (no suffix). Never raises for an
// exception whose text cannot be produced: the detail is then "no detail".
std::string describe_exception(py::handle exc, const std::string &op, py::handle url = py::none());

}  // namespace mrcu::sandbox
