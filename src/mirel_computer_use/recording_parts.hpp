// What the sources of mirel_computer_use.recording share: recording.cpp (the
// recorder, the GIF stitcher and the module) and recording_browser.cpp (what
// the recording browser is allowed: Chromium's sandbox, the one origin its
// page may reach, nothing of the page's kept on disk). Private to them; other
// modules include recording.hpp.
#pragma once

#include <utility>

#include "binding/capi.hpp"
#include "binding/coro.hpp"
#include "binding/ledger.hpp"
#include "binding/modules.hpp"

namespace mrcu::recording {

struct State {
    py::object logger;          // the module's plain standard-library logger
    py::object decoded_frames;  // the `_DecodedFrames` class
    py::object stitcher;        // the `ScreenshotStitcher` class
    // Chromium found no sandbox it could use for this process's user: later
    // launches go without it at once.
    bool sandbox_unusable = false;
    // The line saying the sandbox is off has been logged (once a process).
    bool sandbox_noted = false;
};
// Defined with the module, in recording.cpp.
extern ModuleState<State> state;

// Logs a printf-style message on the module's logger. The recorder logs from
// its error handlers, so a failing handler must not turn into a new error.
template <typename... A>
void log(const char *level, const char *message, A &&...args) {
    try {
        state->logger.attr(level)(message, std::forward<A>(args)...);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
}

// -- recording_browser.cpp ------------------------------------------------------

// The Chromium switches that hold the page to the origin of the stream URL
// `novnc_url` (an http or https URL). Raises ValueError for a URL whose host
// or port the browser cannot be held to, before anything has started.
py::list confinement_switches(py::handle novnc_url);

// The keyword arguments of the browser's launch: headless, the switches of
// confinement_switches, pop-ups blocked, and Chromium's sandbox on or off.
py::dict launch_options(py::handle switches, bool sandbox);

// The keyword arguments of the recording context: the video and the viewport
// of `size`, no downloads and no service workers.
py::dict context_options(py::handle video_dir, py::handle size);

// Whether the next launch asks for Chromium's sandbox: not as root, where
// Chromium refuses it, nor once Chromium has found none usable for this
// user. When it is off, says so in the log, once a process.
bool sandbox_wanted();

// Whether a sandboxed launch that failed did so because Chromium found no
// usable sandbox for this user (no user namespaces, no setuid helper): the
// sandbox then stays off for the rest of the process (logged once) and the
// caller launches again without it.
bool sandbox_refused(const Outcome &launched);

// Playwright's driver (a Node.js process, the parent of the browser) in the
// ledger (binding/ledger.hpp) from before its start to its end.
// note_driver_start: the intent written before `entering` (the awaitable of
// `cm`'s entry) is awaited, whose holder finds the driver's pid while it
// starts. driver_start_ended: the start is over; the intent becomes the
// driver's entry or goes; whether the driver is known. note_driver: a
// driver the ledger does not know yet is written. driver_stopped: the
// driver's stop is over; one still running is asked to end and stays in the
// ledger until the interpreter's exit makes sure it did.
ledger::Id note_driver_start(py::object cm, py::object entering);
bool driver_start_ended(ledger::Id intent, py::handle cm);
void note_driver(py::handle cm);
void driver_stopped(py::handle cm);

}  // namespace mrcu::recording
