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

// The standard logging levels (logging.DEBUG, INFO, WARNING, ERROR) as numbers.
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;
inline constexpr int kError = 40;

// The level of a logger method name ("exception" logs at ERROR).
int level_of(const char *method);

// What writes a line at `level` given to `logger` (a component logger of
// get_logger), or a null object when the line would be dropped anyway.
// Dropped is known cheaply where it is sure: the structured pipeline in
// force filters the level out, or the standard-logging fallback is not
// enabled for it; any other logger (one a test or a host put in place of a
// component's) takes every line. For a structured component logger the
// writer is its bound logger, kept while the pipeline in force (processors,
// wrapper class, logger factory, context class) stays the same, instead of
// one built for every line. Never raises an ordinary error.
py::object line_writer(py::handle logger, int level);

// Whether a line at `level` given to `logger` would be written.
inline bool enabled(py::handle logger, int level) { return static_cast<bool>(line_writer(logger, level)); }

// The context variable behind structlog's bound `key` ("session_id"): the
// one bind_contextvars(key=...) sets and merge_contextvars reads into every
// line. A null object without structlog. Setting it (PyContextVar_Set, and
// PyContextVar_Reset with the token) is what bind_contextvars and
// reset_contextvars do, without their calls.
py::object log_context_var(const char *key);

// A copy of the current context with `session_id` and `task_id` (unless
// None) bound as bind_contextvars would bind them: the context a run's task
// starts in, so every line it logs carries them.
py::object run_log_context(py::handle session_id, py::handle task_id);

// logger.<level>(args...) that never fails its caller: a log sink that
// breaks (a closed stdout, a console that cannot encode a path) costs the
// line, never the run that logs it. Cancellations and exits still pass. A
// line that would be dropped costs neither its fields nor a logger.
template <typename... A>
void log_quietly(py::handle logger, const char *level, A &&...args) {
    try {
        if (py::object writer = line_writer(logger, level_of(level))) writer.attr(level)(std::forward<A>(args)...);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
}

// log_quietly(logger, level, event, **fields), with the fields handed to the
// writer as keywords straight from the dict: the per-line path of the
// components that log structured events.
void log_fields(py::handle logger, const char *level, const char *event, const py::dict &fields);

}  // namespace mrcu::observability
