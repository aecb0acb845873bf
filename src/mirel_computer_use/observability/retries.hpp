// What other modules use of mirel_computer_use.observability.retries: the
// retry presets, each a function returning a decorator.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::observability {

inline constinit ImportedName retry_provision{"mirel_computer_use.observability.retries", "retry_provision"};
inline constinit ImportedName retry_artifact{"mirel_computer_use.observability.retries", "retry_artifact"};
inline constinit ImportedName retry_desktop{"mirel_computer_use.observability.retries", "retry_desktop"};

}  // namespace mrcu::observability
