// What the sources of mirel_computer_use.recording share: recording.cpp (the
// recorder, the GIF stitcher and the module) and recording_browser.cpp (what
// the recording browser is allowed: nothing of the page's kept on disk).
// Private to them; other modules include recording.hpp.
#pragma once

#include "binding/capi.hpp"

namespace mrcu::recording {

// -- recording_browser.cpp ------------------------------------------------------

// The keyword arguments of the browser's launch: headless, pop-ups blocked.
py::dict launch_options();

// The keyword arguments of the recording context: the video and the viewport
// of `size`, no downloads and no service workers.
py::dict context_options(py::handle video_dir, py::handle size);

}  // namespace mrcu::recording
