// What other modules use of mirel_computer_use._urls, the endpoint rules
// shared by the configuration check, the S3-compatible store and the
// OpenSandbox provider.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::urls {

// split_scheme(value, default_scheme="http") -> (scheme, host).
inline constinit ImportedName split_scheme{"mirel_computer_use._urls", "split_scheme"};

// The host of AWS S3's global endpoint (compared lower-cased): it carries no
// region, so a store on it needs one configured and lets the S3 library pick
// the endpoint itself.
inline constexpr const char *kAwsGlobalS3Host = "s3.amazonaws.com";

}  // namespace mrcu::urls
