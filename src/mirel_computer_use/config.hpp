// What other modules use of mirel_computer_use.config.
#pragma once

#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu::config {

// MirelComputerUseConfig(**fields): the validated settings, read from MRCU_
// variables and ./.env for fields not given.
inline constinit ImportedName config_class{"mirel_computer_use.config", "MirelComputerUseConfig"};

// The default of max_retrieved_file_bytes (100 MiB): room for real documents,
// spreadsheets and archives, while a file the desktop makes endless (a link
// to /dev/zero) or huge (a sparse file) costs the process no more than this.
inline constexpr long kDefaultMaxRetrievedFileBytes = 104857600;

// The settings the desktop providers read, each reached through its one
// declaration here (binding/names.hpp): a misspelt setting is a compile
// error, and a setting is followed from its row in config.cpp to every
// reader. They stay attributes of the settings object, so a stand-in of the
// caller's is read the same way.
namespace settings {
inline constinit Attr e2b_api_key{"e2b_api_key"};
inline constinit Attr opensandbox_url{"opensandbox_url"};
inline constinit Attr opensandbox_api_key{"opensandbox_api_key"};
inline constinit Attr opensandbox_server_proxy{"opensandbox_server_proxy"};
inline constinit Attr sandbox_image{"sandbox_image"};
inline constinit Attr sandbox_timeout{"sandbox_timeout"};
inline constinit Attr sandbox_provision_timeout{"sandbox_provision_timeout"};
inline constinit Attr sandbox_ready_timeout{"sandbox_ready_timeout"};
inline constinit Attr sandbox_request_timeout{"sandbox_request_timeout"};
inline constinit Attr max_retrieved_file_bytes{"max_retrieved_file_bytes"};
}  // namespace settings

}  // namespace mrcu::config
