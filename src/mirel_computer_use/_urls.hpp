// What other modules use of mirel_computer_use._urls. Reached through the
// import system, so the module loads on first use.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::urls {

// split_scheme(value, default_scheme="http") -> (scheme, host).
inline constinit ImportedName split_scheme{"mirel_computer_use._urls", "split_scheme"};

}  // namespace mrcu::urls
