// What other modules use of mirel_computer_use.config.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::config {

// MirelComputerUseConfig(**fields): the validated settings, read from MRCU_
// variables and ./.env for fields not given.
inline constinit ImportedName config_class{"mirel_computer_use.config", "MirelComputerUseConfig"};

}  // namespace mrcu::config
