#pragma once

#include <string>

#include "binding/imports.hpp"

namespace mrcu::sandbox {

// How long the live stream is waited for, in seconds: the default
// poll_timeout of wait_for_stream_ready, and what the runner passes.
inline constexpr double kStreamReadyTimeout = 15.0;

// The interface class, for providers defined in other modules.
inline constinit ImportedName base_sandbox{"mirel_computer_use.sandbox.base", "BaseSandbox"};

// "<op> failed: <module>.<qualname>: <detail>[ [<url>]]" for any exception
// object; `url` may be None or empty (no suffix). Never raises for an
// exception whose text cannot be produced: the detail is then "no detail".
std::string describe_exception(py::handle exc, const std::string &op, py::handle url = py::none());

// `s` as one word of a POSIX shell command line: as it is when it holds only
// [A-Za-z0-9_@%+=:,./-], else in single quotes (a quote inside as '"'"').
// For the commands the providers run inside the desktop.
std::string shell_quote(const std::string &s);

}  // namespace mrcu::sandbox
