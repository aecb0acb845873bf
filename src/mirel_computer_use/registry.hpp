// What other modules use of mirel_computer_use.registry.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::registry {

// get_registry(): the process-wide ProviderRegistry.
inline constinit ImportedName get_registry{"mirel_computer_use.registry", "get_registry"};

}  // namespace mrcu::registry
