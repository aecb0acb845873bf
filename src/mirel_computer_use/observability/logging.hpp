// What other modules use of mirel_computer_use.observability.logging. Reached
// through the import system, so the logging module loads on first use.
#pragma once

#include <utility>

#include "binding/imports.hpp"

namespace mrcu::observability {

// get_logger(component): the package's structured logger for one component.
inline constinit ImportedName get_logger{"mirel_computer_use.observability.logging", "get_logger"};
// configure_logging(config): the process-wide logging set-up, anew on every call.
inline constinit ImportedName configure_logging{"mirel_computer_use.observability.logging", "configure_logging"};

// structlog's context variables, which carry a run's ids into every log line
// of the run (bound by the runner and the agents). structlog is a
// dependency of the logging module; a source that treats it as optional
// reaches these through try_import.
inline constinit ImportedName structlog_contextvars{"structlog.contextvars"};
inline constinit ImportedName bind_contextvars{"structlog.contextvars", "bind_contextvars"};
inline constinit ImportedName reset_contextvars{"structlog.contextvars", "reset_contextvars"};

// logger.<level>(args...) that never fails its caller: a log sink that
// breaks (a closed stdout, a console that cannot encode a path) costs the
// line, never the run that logs it. Cancellations and exits still pass.
template <typename... A>
void log_quietly(py::handle logger, const char *level, A &&...args) {
    try {
        logger.attr(level)(std::forward<A>(args)...);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
}

// The standard logging levels (logging.DEBUG, INFO, WARNING) as numbers.
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;

}  // namespace mrcu::observability
