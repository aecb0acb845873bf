// What the sources of mirel_computer_use.recording share: recording.cpp (the
// recorder, the GIF stitcher and the module) and recording_browser.cpp (what
// the recording browser is allowed: the one origin its page may reach,
// nothing of the page's kept on disk). Private to them; other modules include
// recording.hpp.
#pragma once

#include "binding/capi.hpp"

namespace mrcu::recording {

// -- recording_browser.cpp ------------------------------------------------------

// The Chromium switches that hold the page to the origin of the stream URL
// `novnc_url` (an http or https URL). Raises ValueError for a URL whose host
// or port the browser cannot be held to, before anything has started.
py::list confinement_switches(py::handle novnc_url);

// The keyword arguments of the browser's launch: headless, the switches of
// confinement_switches and pop-ups blocked.
py::dict launch_options(py::handle switches);

// The keyword arguments of the recording context: the video and the viewport
// of `size`, no downloads and no service workers.
py::dict context_options(py::handle video_dir, py::handle size);

}  // namespace mrcu::recording
