// What other modules use of mirel_computer_use._urls: the endpoint rules
// shared by the configuration check, the S3-compatible store and the
// OpenSandbox provider, and the shortening of URLs before they reach a log
// line.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::urls {

// The text with every URL in it cut down to what may be shown in a log line:
// scheme, host, port and path. User info, query and fragment (where stream
// keys, passwords and presigned signatures travel) are left out. None stays
// None; any other non-text value is shown through str().
py::object without_secrets(py::handle text);

// split_scheme(value, default_scheme="http") -> (scheme, host). Reached
// through the import system, so the module loads on first use.
inline constinit ImportedName split_scheme{"mirel_computer_use._urls", "split_scheme"};

// The host of AWS S3's global endpoint (compared lower-cased): it carries no
// region, so a store on it needs one configured and lets the S3 library pick
// the endpoint itself.
inline constexpr const char *kAwsGlobalS3Host = "s3.amazonaws.com";

}  // namespace mrcu::urls
