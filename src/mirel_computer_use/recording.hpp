// What other modules use of mirel_computer_use.recording.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::recording {

// The module itself: its users read `is_playwright_available`,
// `PlaywrightRecorder` and `ScreenshotStitcher` from it at each use, so a
// host or a test that replaces one is honoured.
inline constinit ImportedName recording_module{"mirel_computer_use.recording"};

}  // namespace mrcu::recording
