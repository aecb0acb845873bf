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
// `s` always in single quotes, however plain: for words that come from a
// model (key names), so no reading of the command line can take them for
// anything but one quoted argument.
std::string shell_single_quote(const std::string &s);

// -- values of the desktop actions ------------------------------------------
//
// Coordinates, amounts and durations reach the providers from models and
// users alike. Each provider passes every one of them through these checks
// before it sends any command, so a value is either a plain decimal number
// within its bound or refused with DesktopError: never text, never a number
// the command would misread, never a repeat count that keeps the desktop
// busy for hours. Ints (and index-like numbers) are taken as they are, other
// finite real numbers rounded to the nearest whole one; bool, text, bytes and
// None are not numbers here.

// Scroll notches per axis and action: larger amounts are cut to this.
inline constexpr long kMaxScrollNotches = 50;
// The longest wait() in milliseconds: longer ones are cut to this.
inline constexpr double kMaxWaitMs = 60000.0;

// The value as a whole number; DesktopError when it is no finite real number.
// Values beyond the 64-bit range come back as the nearest 64-bit value, which
// every bound below refuses or cuts.
long long whole_number(py::handle value, const char *what);
// A pixel position on an axis `extent` pixels long: 0 to extent - 1.
long long screen_coordinate(py::handle value, const char *what, long long extent);
// A signed number of scroll notches, cut to +-kMaxScrollNotches.
long scroll_notches(py::handle value, const char *what);
// A key name as it goes to xdotool (after the provider's own mapping): text
// that is not empty and holds no control character (no X key name has one);
// DesktopError naming `keys`, the caller's argument, otherwise.
std::string checked_key_name(py::handle name, py::handle keys);
// A wait in seconds from milliseconds: negative ones are 0, long ones are cut
// to kMaxWaitMs.
double wait_seconds(py::handle ms);

}  // namespace mrcu::sandbox
