// What other modules use of mirel_computer_use.observability.retries: the
// retry presets, each a function returning a decorator.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::observability {

inline constinit ImportedName retry_provision{"mirel_computer_use.observability.retries", "retry_provision"};
inline constinit ImportedName retry_artifact{"mirel_computer_use.observability.retries", "retry_artifact"};
inline constinit ImportedName retry_desktop{"mirel_computer_use.observability.retries", "retry_desktop"};

// An error that another attempt would only meet again (a store that refuses
// the credentials, say) is marked final: the presets raise it at once, with
// no further attempt and no wait.
void mark_final(py::handle error);
bool is_final(py::handle error);

}  // namespace mrcu::observability
