// What other modules use of mirel_computer_use.registry.
#pragma once

#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu::registry {

// get_registry(): the process-wide ProviderRegistry.
inline constinit ImportedName get_registry{"mirel_computer_use.registry", "get_registry"};

namespace registry_fields {
// The agent factories by name (a dict).
inline constinit Attr agents{"_agents"};
}  // namespace registry_fields

}  // namespace mrcu::registry
