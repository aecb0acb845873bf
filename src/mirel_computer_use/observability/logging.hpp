// What other modules use of mirel_computer_use.observability.logging. Reached
// through the import system, so the logging module loads on first use.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::observability {

// get_logger(component): the package's structured logger for one component.
inline constinit ImportedName get_logger{"mirel_computer_use.observability.logging", "get_logger"};
// configure_logging(config): the process-wide logging set-up, anew on every call.
inline constinit ImportedName configure_logging{"mirel_computer_use.observability.logging", "configure_logging"};

// The standard logging levels (logging.DEBUG, INFO, WARNING) as numbers.
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;

}  // namespace mrcu::observability
