// mirel_computer_use.recording: what the recording browser is allowed.
//
// The page the recorder opens is served by the desktop, and the desktop is
// not trusted: a program on it can serve any page at the stream URL. So the
// browser showing it keeps nothing the page sends on disk (no downloads; the
// context keeps its storage in memory; no pop-up gets a video of its own).
#include "mirel_computer_use/recording_parts.hpp"

namespace mrcu::recording {

py::dict launch_options() {
    py::dict options;
    options["headless"] = true;
    // Playwright turns Chromium's pop-up blocker off, and every pop-up of a
    // recording context records a video of its own: the page could fill the
    // video directory, and the video taken might be one of its own windows.
    // The recorder gives the page no input, so with the blocker on, no
    // window.open() of the page opens anything.
    py::list restored;
    restored.append("--disable-popup-blocking");
    options["ignore_default_args"] = restored;
    return options;
}

py::dict context_options(py::handle video_dir, py::handle size) {
    py::dict options;
    options["record_video_dir"] = video_dir;
    options["record_video_size"] = size;
    options["viewport"] = size;
    // Playwright accepts downloads by default, into its artifacts directory
    // on this host; refused, a download is cancelled at its first bytes.
    options["accept_downloads"] = false;
    // A service worker would serve the page from its own script; the
    // context's other storage (caches, IndexedDB, the file system API) is
    // kept in memory, as in any context Playwright makes besides a
    // persistent one.
    options["service_workers"] = "block";
    return options;
}

}  // namespace mrcu::recording
