// What other modules use of mirel_computer_use.observability.tracing.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::observability {

// start_span(name, **attrs): a span scope (a sync context manager; see
// sync_with in binding/async_with.hpp).
inline constinit ImportedName start_span{"mirel_computer_use.observability.tracing", "start_span"};
// Whether start_span makes real spans (else it hands out a do-nothing
// scope, which callers may skip altogether).
bool tracing_enabled();
// init_tracing(config): enables tracing or error reporting once, when configured.
inline constinit ImportedName init_tracing{"mirel_computer_use.observability.tracing", "init_tracing"};

}  // namespace mrcu::observability
