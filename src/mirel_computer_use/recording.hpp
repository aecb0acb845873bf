// What other modules use of mirel_computer_use.recording.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::recording {

// The module itself: its users read `is_playwright_available`,
// `PlaywrightRecorder` and `ScreenshotStitcher` from it at each use, so a
// host or a test that replaces one is honoured.
inline constinit ImportedName recording_module{"mirel_computer_use.recording"};

// Removes the recorder's temporary folder and tells whether it is gone. A
// browser that is still finishing its video may write a file into it while
// it is removed, so a second pass follows a first that left it; a folder
// still there keeps its ledger entry open, for a later pass.
bool remove_folder(py::handle path);

}  // namespace mrcu::recording
