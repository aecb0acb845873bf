// What other modules use of mirel_computer_use.config.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::config {

// MirelComputerUseConfig(**fields): the validated settings, read from MRCU_
// variables and ./.env for fields not given.
inline constinit ImportedName config_class{"mirel_computer_use.config", "MirelComputerUseConfig"};

// The default of max_retrieved_file_bytes (100 MiB): room for real documents,
// spreadsheets and archives, while a file the desktop makes endless (a link
// to /dev/zero) or huge (a sparse file) costs the process no more than this.
inline constexpr long kDefaultMaxRetrievedFileBytes = 104857600;

}  // namespace mrcu::config
