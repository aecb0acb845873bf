// mirel_computer_use.recording: the session recording of a sandbox desktop.
//
// PlaywrightRecorder records the live noVNC page in headless Chromium with
// page-video capture on (what that browser is allowed is in
// recording_browser.cpp); ScreenshotStitcher turns the step screenshots into
// an animated GIF when no video results, and _StitchProcess does the same in
// a child process, where the encoder's long stretches under the interpreter
// lock cannot hold up the event loop. Playwright and Pillow are optional and
// are imported only by the operations that need them.
//
// Everything a recorder opens is held in Python attributes of the instance,
// never in C++ locals across an await, so the collector sees it and a
// half-finished recorder can still be inspected and closed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/async_with.hpp"
#include "binding/capi.hpp"
#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/loop_end.hpp"
#include "binding/ledger.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/recording.hpp"
#include "mirel_computer_use/recording_parts.hpp"
#include "mirel_computer_use/sandbox/base.hpp"

namespace mrcu::recording {

constexpr const char *kModule = "mirel_computer_use.recording";
ModuleState<State> state{kModule};

bool remove_folder(py::handle path) {
    for (int pass = 0; pass < 2; ++pass) {
        try {
            imp::shutil_rmtree()(path, py::arg("ignore_errors") = true);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }
        std::error_code failed;
        if (!std::filesystem::exists(std::filesystem::symlink_status(str_of(path), failed))) return true;
    }
    return false;
}

namespace {

// Seconds a stop gives each of its closes (the context, which completes the
// video, the browser and the driver).
constexpr double kCloseTimeout = 15.0;
// Seconds a start gives the driver's start and the browser's launch: past
// Playwright's own launch limit (30 s), so that its error comes first.
constexpr double kStartTimeout = 60.0;

// The optional libraries, imported only by the operations that need them.
constinit ImportedName playwright_api{"playwright.async_api"};
constinit ImportedName async_playwright{"playwright.async_api", "async_playwright"};
constinit ImportedName pil_image{"PIL.Image"};

// An error's text for a log line: the stream URL of a sandbox may carry its
// access key, which URLs in the text lose (see urls::without_secrets).
py::object without_url_secrets(py::handle error) {
    try {
        return urls::without_secrets(py::str(error));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::str("<unprintable " + type_name(error) + ">");
    }
}

bool is_playwright_available() { return try_import(playwright_api); }

bool is_pillow_available() { return try_import(pil_image); }

// ---- PlaywrightRecorder --------------------------------------------------

constexpr const char *kRecorderFields[] = {"_tmp_dir", "_pw_cm", "_pw", "_browser", "_context", "_page"};

void recorder_init(py::object self) {
    for (const char *field : kRecorderFields) self.attr(field) = py::none();
    self.attr("_started") = py::bool_(false);
    self.attr("_cut_short") = py::none();
}

// ---- a recording cut short -------------------------------------------------

// The browser's or the page's end while recording (the browser killed or
// gone, the page closed or crashed): the video then ends there, however
// long the run goes on, and whoever stores it must not take it for the
// whole run. Only the first cause counts; the closes of stop() itself come
// after `_started` is cleared and do not count.
void note_cut(py::handle self, py::object reason) {
    if (!truthy(self.attr("_started")) || !self.attr("_cut_short").is_none()) return;
    self.attr("_cut_short") = reason;
    log("warning", "PlaywrightRecorder: recording cut short: %s", reason);
}

// The handler Playwright calls with the browser or page the event is about.
void recorder_note_cut(py::object self, py::object reason, py::object /*source*/) { note_cut(self, std::move(reason)); }

void watch_for_cut(py::handle self, py::handle target, const char *event, const char *reason) {
    target.attr("on")(event, imp::functools_partial()(self.attr("_note_cut"), reason));
}

py::object cut_short(py::object self) { return self.attr("_cut_short"); }

// The recorder opens only web pages: any other scheme (file:, data:,
// javascript:, chrome:) would let a stream URL read local files or browser
// internals into the recording.
void check_stream_url(py::handle url) {
    require_str(url, "novnc_url");
    py::object parts = imp::urllib_parse_urlsplit()(url);
    std::string scheme = str_of(parts.attr("scheme").attr("lower")());
    if (scheme != "http" && scheme != "https") {
        std::string shown = scheme.empty() ? std::string("no scheme") : "scheme '" + scheme + "'";
        raise(PyExc_ValueError, "PlaywrightRecorder records only http and https stream URLs, got " + shown);
    }
}

py::int_ positive_size(py::handle value, const char *name) {
    py::int_ n = imp::operator_index()(value);
    if (n <= py::int_(0)) raise(PyExc_ValueError, std::string(name) + " must be a positive number of pixels");
    return n;
}

void reset_closed_fields(py::handle self) {
    self.attr("_started") = py::bool_(false);
    for (const char *field : {"_context", "_browser", "_pw", "_pw_cm"}) self.attr(field) = py::none();
}

// The directory is in the ledger while it exists: a loop closed while it
// records, and the interpreter's exit, remove it as a stop would.
void remove_tmp_dir(py::handle self) {
    py::object tmp = self.attr("_tmp_dir");
    if (!tmp.is_none() && remove_folder(tmp)) ledger::close_ref(ledger::Kind::Folder, tmp);
    self.attr("_tmp_dir") = py::none();
}

// The calls of Playwright's that are awaited within a bound of our own.
enum class Step { CloseBrowser, StopDriver, StartDriver, Launch };

// `target`: what the step acts on (for the driver's start, the entry's
// awaitable itself); `options`: the launch's keyword arguments (None for the
// other steps).
Coro call_step(py::object target, Step step, py::object options) {
    switch (step) {
    case Step::StopDriver:
        co_return co_await target.attr("__aexit__")(py::none(), py::none(), py::none());
    case Step::StartDriver:
        co_return co_await std::move(target);
    case Step::Launch:
        co_return co_await target.attr("chromium").attr("launch")(**options);
    case Step::CloseBrowser:
        break;
    }
    co_return co_await target.attr("close")();
}

const char *given_up(Step step) {
    switch (step) {
    case Step::StopDriver:
        return "the driver did not close";
    case Step::StartDriver:
        return "the driver did not start";
    case Step::Launch:
        return "the browser did not launch";
    case Step::CloseBrowser:
        break;
    }
    return "the browser did not close";
}

// Playwright answers within seconds, and its own time limits (a launch's)
// are kept by its driver. A call that is never answered (the library's
// connection to its driver gone: a second Ctrl-C can land in the task that
// reads it) would hold whoever waits for it for ever, and with it a
// cancellation, since the driver's start, the launch and the closes are run
// to their end: it is given up at the recorder's `_start_timeout` or
// `_close_timeout`, as a TimeoutError. A call driven by hand, outside any
// task, has nothing to bound it with.
Coro within(py::object target, Step step, double seconds, py::object options = py::none()) {
    if (running_loop_or_none().is_none() || current_task().is_none()) co_return co_await call_step(target, step, options);
    py::object bound = imp::asyncio_timeout()(seconds);
    Outcome done = co_await try_await(async_with(bound, call_step, target, step, options));
    if (done) co_return done.value();
    // (A TimeoutError of the call's own goes on as it is.)
    if (!done.matches(PyExc_TimeoutError) || !truthy(bound.attr("expired")())) done.rethrow();
    done.raise_from(PyExc_TimeoutError, std::string(given_up(step)) + " within " + str_of(py::str("{:g}").attr("format")(seconds)) + " s");
}

// Closes one part; the driver's stop runs to its end (or its bound) even when
// the caller is cancelled meanwhile, since a driver stopped half-way keeps
// running.
Coro close_part(py::object target, bool driver, double seconds) {
    if (!driver) co_return co_await within(target, Step::CloseBrowser, seconds);
    // (A start that failed part-way may have left it unnoted.)
    note_driver(target);
    Outcome stopped = co_await outcome_of(run_to_end(within(target, Step::StopDriver, seconds).into_python()));
    driver_stopped(target);
    if (!stopped) stopped.rethrow();
    co_return stopped.value();
}

// Closes the context (which completes the video file), the browser and the
// driver, each on its own, so that one failing close does not leave the
// others running. Ordinary errors are logged. A cancellation does not stop
// the remaining closes (like nested `async with` blocks); it is raised once
// they are done. GeneratorExit forbids further awaits and passes at once.
// The fields are reset on every way out.
Coro close_browser(py::object self) {
    Outcome interrupted;
    const double seconds = self.attr("_close_timeout").cast<double>();
    for (const char *field : {"_context", "_browser", "_pw_cm"}) {
        py::object target = self.attr(field);
        if (target.is_none()) continue;
        Outcome closed;
        try {
            closed = co_await outcome_of(close_part(target, std::string(field) == "_pw_cm", seconds));
        } catch (py::error_already_set &) {
            reset_closed_fields(self);
            throw;
        }
        if (closed) continue;
        if (closed.matches(PyExc_Exception)) {
            log("warning", "PlaywrightRecorder: error during shutdown: %s", without_url_secrets(closed.error()));
        } else if (!interrupted.error()) {
            interrupted = closed;
        }
    }
    reset_closed_fields(self);
    if (interrupted.error()) interrupted.rethrow();
    co_return py::none();
}

// Playwright's error for a browser it cannot find frames its own installer
// command in a box of several lines, which would land inside the SDK's log
// line; the first line (the path it looked at) and the SDK's own setup
// command say the same. Any other launch failure goes on as it is.
[[noreturn]] void missing_browser_or_rethrow(const Outcome &launched) {
    std::string text = str_of(launched.error());
    if (text.find("Executable doesn't exist") == std::string::npos) launched.rethrow();
    std::string first = text.substr(0, text.find('\n'));
    while (!first.empty() && first.back() == ' ') first.pop_back();
    launched.raise_from(PyExc_RuntimeError,
                        first + ". Install the recording browser with: mirel-computer-use-setup (where Playwright cannot download "
                                "it, scripts/wire-playwright-browsers in the mirel-computer-use source checkout)");
}

// Launches the browser, in Chromium's sandbox where this process can have
// it: Chromium's refusal of a sandbox it cannot set up for this user is
// known only from its launch, after which it launches without one.
Coro launch(py::object pw, py::object switches, double seconds) {
    const bool sandbox = sandbox_wanted();
    py::object options = launch_options(switches, sandbox);
    Outcome launched = co_await try_await(run_to_end(within(pw, Step::Launch, seconds, options).into_python()));
    if (!launched && sandbox && sandbox_refused(launched)) {
        options = launch_options(switches, false);
        launched = co_await try_await(run_to_end(within(pw, Step::Launch, seconds, options).into_python()));
    }
    if (!launched) missing_browser_or_rethrow(launched);
    co_return launched.value();
}

// Steps 3 to 7 of a start; each part is stored in the recorder as soon as it
// exists, so that a failure or cancellation part-way can close it.
Coro open_browser(py::object self, py::object novnc_url, py::object switches, py::object size, py::object tmp) {
    py::object cm = async_playwright()();
    self.attr("_pw_cm") = cm;
    // Starting the driver and launching the browser are not cut in half by a
    // cancellation: a driver left half-started runs for the life of the
    // process, and a browser whose launch was dropped leaves its profile
    // directory behind, while started ones are closed by the clean-up.
    // Each is given `_start_timeout` all the same. A driver start given up
    // leaves Playwright no handle on the driver it may have spawned: that
    // one ends when its pipe closes, with this process.
    // The driver is in the ledger before it is spawned: a loop closed while
    // it starts (this coroutine then never resumes) still ends it.
    const double seconds = self.attr("_start_timeout").cast<double>();
    py::object entering = cm.attr("__aenter__")();
    const ledger::Id intent = note_driver_start(cm, entering);
    // (GeneratorExit passes at once and leaves the intent in place: the
    // start may still be under way.)
    Outcome entered = co_await outcome_of(run_to_end(within(std::move(entering), Step::StartDriver, seconds).into_python()));
    const bool known = driver_start_ended(intent, cm);
    if (!entered) {
        if (entered.matches(PyExc_TimeoutError) && !known)
            log("warning", "PlaywrightRecorder: %s; a driver process it may have started is left to end with this process",
                entered.error());
        entered.rethrow();
    }
    self.attr("_pw") = entered.value();
    self.attr("_browser") = co_await launch(self.attr("_pw"), switches, seconds);
    watch_for_cut(self, self.attr("_browser"), "disconnected", "the browser disconnected");
    py::object options = context_options(tmp, size);
    self.attr("_context") = co_await self.attr("_browser").attr("new_context")(**options);
    self.attr("_page") = co_await self.attr("_context").attr("new_page")();
    watch_for_cut(self, self.attr("_page"), "close", "the page closed");
    watch_for_cut(self, self.attr("_page"), "crash", "the page crashed");
    // A page that does not load in time is still recorded: the browser keeps
    // trying and the video shows whatever it displays.
    Outcome loaded = co_await try_await(
        self.attr("_page").attr("goto")(novnc_url, py::arg("wait_until") = "domcontentloaded", py::arg("timeout") = 15000));
    if (!loaded) log("warning", "PlaywrightRecorder: goto warning: %s", without_url_secrets(loaded.error()));
    co_return py::none();
}

Coro recorder_start(py::object self, py::object novnc_url, py::object width, py::object height) {
    // A second start would orphan the browser of the first.
    if (truthy(self.attr("_started")) || !self.attr("_pw_cm").is_none()) {
        raise(PyExc_RuntimeError, "PlaywrightRecorder is already recording; stop it before starting again");
    }
    self.attr("_cut_short") = py::none();
    check_stream_url(novnc_url);
    py::list switches = confinement_switches(novnc_url);
    py::dict size;
    size["width"] = positive_size(width, "width");
    size["height"] = positive_size(height, "height");
    async_playwright();  // ImportError before anything exists

    py::object tmp = imp::tempfile_mkdtemp()(py::arg("prefix") = "mrcu-recording-");
    ledger::add(ledger::Kind::Folder, py::none(), tmp, py::none(), py::none());
    self.attr("_tmp_dir") = tmp;
    log("debug", "PlaywrightRecorder: tmp_dir=%s", tmp);

    Outcome opened;
    try {
        opened = co_await outcome_of(open_browser(self, novnc_url, switches, size, tmp));
    } catch (py::error_already_set &) {
        remove_tmp_dir(self);  // closed while starting: nothing more may be awaited
        throw;
    }
    if (!opened) {
        // A start that fails part-way leaves nothing behind: no browser, no
        // driver, no temporary directory. A cancellation while closing wins
        // over the original failure.
        Outcome closed;
        try {
            closed = co_await outcome_of(close_browser(self));
        } catch (py::error_already_set &) {
            remove_tmp_dir(self);
            throw;
        }
        remove_tmp_dir(self);
        self.attr("_page") = py::none();
        if (!closed) closed.rethrow();
        opened.rethrow();
    }
    self.attr("_started") = py::bool_(true);
    log("debug", "PlaywrightRecorder: recording started");
    // Gone while starting, before the handlers counted it.
    if (!truthy(self.attr("_browser").attr("is_connected")())) {
        note_cut(self, py::str("the browser disconnected"));
    } else if (truthy(self.attr("_page").attr("is_closed")())) {
        note_cut(self, py::str("the page closed"));
    }
    co_return py::none();
}

// ---- whether a video is whole ----------------------------------------------

// The browser's encoder (ffmpeg) writes a WebM (Matroska) file as it goes:
// a header, then a segment whose size it leaves unknown until the end, then
// the clusters of frames. Only when it finishes the file does it add the
// index (cues) and go back to write the segment's size. An encoder that
// never goes back (a live one, or one that was killed) leaves the segment's
// size unknown: the segment then runs to the file's end, and the video is
// whole when every element up to there is, the clusters of frames above all.
// One whose writes failed (the disk filled up) has a segment that claims
// more bytes than the file holds, or an element cut off at the file's end.
// Neither the
// browser nor Playwright reports the encoder's failure, so the file itself
// is read: the walk below visits the header, the segment and every element
// of the segment by its size (frames are skipped, not decoded), which is
// what a player needs to find every frame. Being the file's own structure,
// it needs no tool where the recording runs (Playwright's ffmpeg build comes
// without ffprobe).
class WebmWalk {
public:
    WebmWalk(const unsigned char *data, std::size_t size) : data_(data), size_(size) {}

    // Why the video is not whole, or nothing when it is.
    std::optional<std::string> problem() {
        if (size_ == 0) return "the file is empty";
        std::uint64_t id, size;
        std::size_t pos = 0, body;
        bool unknown;
        if (!element(pos, size_, id, size, unknown, body) || id != kEbmlHeader || unknown)
            return std::string("it does not start with a WebM (Matroska) header");
        pos = body + size;
        if (pos > size_) return "its header is cut off at byte " + std::to_string(size_);
        if (!element(pos, size_, id, size, unknown, body) || id != kSegment)
            return "no segment follows its header (byte " + std::to_string(pos) + ")";
        if (unknown) return segment(body, size_, "the file's end");
        if (size > size_ - body)
            return "it ends at byte " + std::to_string(size_) + ", before its segment's end at byte " + std::to_string(body + size);
        return segment(body, body + static_cast<std::size_t>(size), "the segment's end");
    }

private:
    static constexpr std::uint64_t kEbmlHeader = 0x1A45DFA3, kSegment = 0x18538067, kCluster = 0x1F43B675;

    // The elements that only stand directly in a segment: one of them ends
    // a cluster of unknown size.
    static bool top_level(std::uint64_t id) {
        return id == kCluster || id == 0x114D9B74 || id == 0x1549A966 || id == 0x1654AE6B || id == 0x1C53BB6B || id == 0x1043A770 ||
               id == 0x1941A469 || id == 0x1254C367;
    }

    // An EBML variable-length number at `pos`: an element id keeps its
    // length marker, a size loses it (all ones: an unknown size).
    bool vint(std::size_t &pos, std::size_t end, bool keep_marker, std::size_t max_length, std::uint64_t &value, bool &all_ones) const {
        if (pos >= end) return false;
        const unsigned char first = data_[pos];
        std::size_t length = 1;
        while (length <= max_length && !(first & (0x80u >> (length - 1)))) ++length;
        if (length > max_length || length > end - pos) return false;
        const unsigned marker = 0x80u >> (length - 1);
        value = keep_marker ? first : first & (marker - 1);
        all_ones = (first & (marker - 1)) == marker - 1;
        for (std::size_t i = 1; i < length; ++i) {
            value = (value << 8) | data_[pos + i];
            all_ones = all_ones && data_[pos + i] == 0xFF;
        }
        pos += length;
        return true;
    }

    // The element at `pos` (its header within `end`): its id, its size
    // (unknown or not) and where its body begins.
    bool element(std::size_t pos, std::size_t end, std::uint64_t &id, std::uint64_t &size, bool &unknown, std::size_t &body) const {
        bool ignored;
        if (!vint(pos, end, true, 4, id, ignored) || !vint(pos, end, false, 8, size, unknown)) return false;
        body = pos;
        return true;
    }

    // The elements of a segment from `pos` to `end` (`end_name` says what
    // ends it).
    std::optional<std::string> segment(std::size_t pos, std::size_t end, const char *end_name) const {
        std::size_t clusters = 0;
        while (pos < end) {
            std::uint64_t id, size;
            std::size_t body;
            bool unknown;
            if (!element(pos, end, id, size, unknown, body))
                return "its element at byte " + std::to_string(pos) + " is cut off or malformed";
            if (id == kCluster) ++clusters;
            if (!unknown) {
                if (size > end - body)
                    return "its element at byte " + std::to_string(pos) + " runs past " + end_name + " at byte " + std::to_string(end);
                pos = body + static_cast<std::size_t>(size);
                continue;
            }
            // A cluster of unknown size (written as it streams) runs up to
            // the next element that stands directly in the segment.
            if (id != kCluster) return "its element at byte " + std::to_string(pos) + " has no size";
            pos = body;
            while (pos < end) {
                std::uint64_t child, child_size;
                bool child_unknown;
                if (!element(pos, end, child, child_size, child_unknown, body))
                    return "its element at byte " + std::to_string(pos) + " is cut off or malformed";
                if (top_level(child)) break;
                if (child_unknown || child_size > end - body)
                    return "its element at byte " + std::to_string(pos) + " runs past " + end_name + " at byte " + std::to_string(end);
                pos = body + static_cast<std::size_t>(child_size);
            }
        }
        if (clusters == 0) return std::string("it holds no frames");
        return std::nullopt;
    }

    const unsigned char *data_;
    std::size_t size_;
};

// A video that is not whole covers the run only up to where it stops, as a
// video whose browser went does: the recorder says it was cut short.
void check_whole(py::handle self, const py::bytes &data) {
    char *bytes = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) < 0) throw py::error_already_set();
    std::optional<std::string> problem =
        WebmWalk(reinterpret_cast<const unsigned char *>(bytes), static_cast<std::size_t>(length)).problem();
    if (!problem || !self.attr("_cut_short").is_none()) return;
    py::str reason("the video is not whole: " + *problem);
    self.attr("_cut_short") = reason;
    log("warning", "PlaywrightRecorder: recording cut short: %s", reason);
}

// Reads the video the browser wrote and removes the temporary directory on
// every way out.
py::object take_recording(py::handle self, py::object tmp) {
    py::object result = py::none();
    try {
        py::list videos(imp::pathlib_path()(tmp).attr("glob")("*.webm"));
        videos.attr("sort")();
        if (videos.empty()) {
            log("warning", "PlaywrightRecorder: no .webm file found in %s", tmp);
        } else {
            py::bytes data = videos[0].attr("read_bytes")();
            log("debug", "PlaywrightRecorder: recording size=%d bytes", py::len(data));
            check_whole(self, data);
            result = py::make_tuple(data, "webm");
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            remove_tmp_dir(self);
            throw;
        }
        log("warning", "PlaywrightRecorder: failed to read recording: %s", e.value());
    }
    remove_tmp_dir(self);
    return result;
}

// The directory goes on every way out, a cancellation included: what is in
// it was only ever meant to be read here.
Coro recorder_stop(py::object self) {
    if (!truthy(self.attr("_started")) || self.attr("_context").is_none()) co_return py::none();
    // From here the page and the browser close because we close them.
    self.attr("_started") = py::bool_(false);
    Outcome closed;
    try {
        closed = co_await outcome_of(close_browser(self));
    } catch (py::error_already_set &) {
        remove_tmp_dir(self);
        throw;
    }
    if (!closed) {
        remove_tmp_dir(self);
        closed.rethrow();
    }
    py::object tmp = self.attr("_tmp_dir");
    if (tmp.is_none()) co_return py::none();
    co_return take_recording(self, tmp);
}

Coro call_stop(py::object self) { co_return co_await self.attr("stop")(); }

Coro recorder_stop_best_effort(py::object self) {
    Outcome stopped = co_await try_await(call_stop(self));
    if (stopped) co_return stopped.value();
    log("warning", "PlaywrightRecorder.stop_best_effort: %s", without_url_secrets(stopped.error()));
    co_return py::none();
}

// ---- ScreenshotStitcher --------------------------------------------------

// Frames larger than any screenshot the runner keeps are refused from the
// image's header (Image.open reads no more), before anything is decoded: a
// small file can claim a size whose decoding takes gigabytes.
constexpr long long kMaxFrameSide = sandbox::kMaxScreenSide;

// A PNG frame is walked chunk by chunk first, as a screenshot is
// (sandbox/base.hpp): Image.open takes the size of the last IHDR it meets,
// so a frame with two would show the size test below one size and decode
// at another. The walk checks the structure only (its bound takes any
// IHDR); the size test stays with the size Pillow will decode. Why the
// frame is refused, or nothing for a frame that passes or is no PNG image
// (other formats keep Pillow's own header).
std::optional<std::string> frame_problem(std::string_view data) {
    constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
    constexpr sandbox::ScreenSize kAnySize{1LL << 32, 1LL << 32};
    if (data.substr(0, kPngSignature.size()) != kPngSignature) return std::nullopt;
    std::optional<sandbox::ScreenshotProblem> problem = sandbox::png_problem(data, kAnySize);
    if (!problem) return std::nullopt;
    return problem->message;
}

void check_frame(py::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();  // no bytes: Image.open says what it is
        return;
    }
    std::optional<std::string> problem = frame_problem(
        std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len)));
    PyBuffer_Release(&view);
    if (problem) raise(PyExc_ValueError, *problem);
}

py::object decode_rgb(py::handle image_module, py::handle data) {
    check_frame(data);
    py::object image = image_module.attr("open")(imp::io_bytesio()(data));
    py::tuple size = image.attr("size");
    const long long w = size[0].cast<long long>(), h = size[1].cast<long long>();
    if (w > kMaxFrameSide || h > kMaxFrameSide)
        raise(PyExc_ValueError, "frame of " + std::to_string(w) + "x" + std::to_string(h) + " pixels is larger than " +
                                    std::to_string(kMaxFrameSide) + "x" + std::to_string(kMaxFrameSide) + "; not decoded");
    return image.attr("convert")("RGB");
}

// `_DecodedFrames`: an iterator over the screenshots after the first,
// each decoded to RGB when it is asked for; a frame that does not decode is
// left out (logged at debug) and `_count` counts the frames handed out.
void decoded_frames_init(py::object self, py::list images, py::object image_module) {
    self.attr("_images") = images;
    self.attr("_image_module") = image_module;
    self.attr("_next") = 1;
    self.attr("_count") = 0;
}

py::object decoded_frames_iter(py::object self) { return self; }

py::object decoded_frames_next(py::object self) {
    py::list images = self.attr("_images");
    py::object image_module = self.attr("_image_module");
    for (;;) {
        auto i = self.attr("_next").cast<py::ssize_t>();
        if (i >= static_cast<py::ssize_t>(images.size())) raise(PyExc_StopIteration, "");
        self.attr("_next") = i + 1;
        try {
            py::object frame = decode_rgb(image_module, images[i]);
            self.attr("_count") = self.attr("_count").cast<long>() + 1;
            return frame;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            log("debug", "ScreenshotStitcher: skipping corrupt frame: %s", e.value());
        }
    }
}

py::list screenshot_list(py::handle screenshots) {
    if (PyBytes_Check(screenshots.ptr()) || PyByteArray_Check(screenshots.ptr()) || PyUnicode_Check(screenshots.ptr())) {
        raise(PyExc_TypeError, "screenshots must be a list of encoded images, not a single " + type_name(screenshots));
    }
    // A new list with the items (py::list(x) of a list would be x itself).
    PyObject *copy = PySequence_List(screenshots.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

py::int_ frame_duration(py::handle frame_duration_ms) {
    py::int_ duration = imp::operator_index()(frame_duration_ms);
    if (duration < py::int_(0)) raise(PyExc_ValueError, "frame_duration_ms must not be negative");
    return duration;
}

py::object stitch(py::object screenshots, py::object frame_duration_ms) {
    py::list images = screenshot_list(screenshots);
    py::int_ duration = frame_duration(frame_duration_ms);
    if (images.empty()) return py::none();

    py::object image_module;
    try {
        image_module = py::reinterpret_borrow<py::object>(pil_image());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        log("warning", "ScreenshotStitcher: Pillow not installed \u2014 cannot stitch screenshots");
        return py::none();
    }

    // A first frame that does not decode means the set is not worth a GIF.
    py::object first;
    try {
        first = decode_rgb(image_module, images[0]);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log("warning", "ScreenshotStitcher: first frame is corrupt, aborting: %s", e.value());
        return py::none();
    }

    try {
        // The frames after the first are decoded one at a time, as the GIF
        // writer asks for them: it keeps only its own palette copy of each
        // (a third of the size), so decoding all of them up front would hold
        // every full RGB frame too, several gigabytes for a long session.
        py::object rest = state->decoded_frames(images, image_module);
        py::object buffer = imp::io_bytesio()();
        first.attr("save")(buffer, py::arg("format") = "GIF", py::arg("save_all") = true, py::arg("append_images") = rest,
                           py::arg("duration") = duration, py::arg("loop") = 0, py::arg("optimize") = false);
        py::bytes data = buffer.attr("getvalue")();
        log("debug", "ScreenshotStitcher: stitched %d frames into %d-byte GIF", 1 + rest.attr("_count").cast<long>(), py::len(data));
        return py::make_tuple(data, "gif");
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log("warning", "ScreenshotStitcher: failed to stitch: %s", e.value());
    }
    return py::none();
}

// ---- _StitchProcess ---------------------------------------------------------

// The program of the child process: ScreenshotStitcher.stitch as it stands
// above, on Pillow alone, so that the child loads neither this extension
// (whose sanitizer build would need the host's preloads) nor anything of the
// host's but the modules the stitch needs. It reads its request on stdin: an
// 8-byte big-endian length and a JSON header (the host's sys.path, the frame
// duration, the number of frames), then each frame as a length and its bytes.
// Frames are read as the GIF writer asks for them, and all of the input is
// read before anything is written, so neither side can block the other. Its
// answer on stdout: a length and a JSON object holding the log lines the
// stitch would have written (level, message, arguments) and the GIF's size
// (null for none), then the GIF.
constexpr const char *kStitchProgram = R"py(
import io, json, signal, struct, sys

signal.signal(signal.SIGINT, signal.SIG_IGN)  # the host ends this process when it needs to
read = sys.stdin.buffer.read

def exact(n):
    data = read(n)
    if len(data) != n:
        raise SystemExit(3)
    return data

def chunk():
    return exact(struct.unpack(">Q", exact(8))[0])

header = json.loads(chunk())
sys.path[:] = header["path"]
REFUSED = header["refused"].encode()
left = [header["count"]]
side = header["max_side"]
logs = []

def limit_memory(budget):
    # The address space this process may add to what it holds now (with
    # Pillow loaded): a stitch beyond it fails with MemoryError.
    try:
        import resource
        with open("/proc/self/statm") as f:
            held = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = held + budget if hard == resource.RLIM_INFINITY else min(held + budget, hard)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    except (ImportError, OSError, ValueError):
        pass

def log(level, message, *args):
    logs.append([level, message, [a if isinstance(a, int) else str(a) for a in args]])

def frames():
    while left[0]:
        left[0] -= 1
        yield chunk()

def stitch(image, frames, duration):
    def rgb(data):
        if data.startswith(REFUSED):
            raise ValueError(data[len(REFUSED):].decode())
        frame = image.open(io.BytesIO(data))
        w, h = frame.size
        if w > side or h > side:
            raise ValueError(f"frame of {w}x{h} pixels is larger than {side}x{side}; not decoded")
        return frame.convert("RGB")
    try:
        first = rgb(next(frames))
    except MemoryError:
        raise
    except Exception as e:
        log("warning", "ScreenshotStitcher: first frame is corrupt, aborting: %s", e)
        return None
    count = [0]
    def rest():
        for data in frames:
            try:
                frame = rgb(data)
            except MemoryError:
                raise
            except Exception as e:
                log("debug", "ScreenshotStitcher: skipping corrupt frame: %s", e)
                continue
            count[0] += 1
            yield frame
    try:
        buffer = io.BytesIO()
        first.save(buffer, format="GIF", save_all=True, append_images=rest(), duration=duration, loop=0, optimize=False)
        data = buffer.getvalue()
        log("debug", "ScreenshotStitcher: stitched %d frames into %d-byte GIF", 1 + count[0], len(data))
        return data
    except MemoryError:
        raise
    except Exception as e:
        log("warning", "ScreenshotStitcher: failed to stitch: %s", e)
        return None

gif = None
try:
    from PIL import Image
except ImportError:
    log("warning", "ScreenshotStitcher: Pillow not installed \u2014 cannot stitch screenshots")
else:
    import warnings
    # Pillow's note on a large frame's header would reach the host's standard
    # error; such a frame is refused with a reason of its own above.
    warnings.simplefilter("ignore", Image.DecompressionBombWarning)
    if header["memory"]:
        limit_memory(header["memory"])
    try:
        gif = stitch(Image, frames(), header["duration"])
    except MemoryError:
        gif = None
        log("warning", "ScreenshotStitcher: failed to stitch: more memory than the stitching process may use (%d bytes)", header["memory"])
for _ in frames():
    pass
answer = json.dumps({"logs": logs, "size": None if gif is None else len(gif)}).encode()
out = sys.stdout.buffer
try:
    out.write(struct.pack(">Q", len(answer)) + answer)
    if gif is not None:
        out.write(gif)
    out.flush()
except BrokenPipeError:
    raise SystemExit(4)
)py";

// Socket I/O on the child's channel, run without the interpreter lock. A
// socket rather than pipes: a send to a child that has died fails with
// EPIPE instead of raising SIGPIPE in a host that does not ignore it. Every
// transfer waits at most until the stitch's deadline: a child that takes
// longer (a huge frame, a machine out of memory) is ended as failed.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool passed = false;

    // Until `fd` is ready for `events`; false when the deadline passed first
    // (or the wait failed).
    bool wait(int fd, short events) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                passed = true;
                return false;
            }
            pollfd p{fd, events, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }
};

bool send_all(int fd, const char *data, std::size_t size, Deadline &deadline) {
    while (size > 0) {
        if (!deadline.wait(fd, POLLOUT)) return false;
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_length(int fd, std::uint64_t n, Deadline &deadline) {
    char bytes[8];
    for (int i = 7; i >= 0; --i, n >>= 8) bytes[i] = static_cast<char>(n & 0xff);
    return send_all(fd, bytes, sizeof bytes, deadline);
}

bool recv_exact(int fd, char *data, std::size_t size, Deadline &deadline) {
    while (size > 0) {
        if (!deadline.wait(fd, POLLIN)) return false;
        ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_length(int fd, std::uint64_t &n, Deadline &deadline) {
    unsigned char bytes[8];
    if (!recv_exact(fd, reinterpret_cast<char *>(bytes), sizeof bytes, deadline)) return false;
    n = 0;
    for (unsigned char b : bytes) n = (n << 8) | b;
    return true;
}

// What a frame the check refuses is sent as: this, then why. No image
// starts with a NUL byte; the child raises the reason as the frame's
// decoding error.
constexpr std::string_view kRefusedFrame("\0mrcu-refused-frame\0", 20);

// The frames' bytes, held while they are sent; an item without a contiguous
// buffer goes as an empty frame, which the child leaves out as undecodable,
// and a frame the check refuses goes as its refusal.
class FrameViews {
public:
    explicit FrameViews(py::handle frames) {
        for (py::handle frame : frames) {
            Py_buffer view{};
            if (PyObject_GetBuffer(frame.ptr(), &view, PyBUF_SIMPLE) != 0) {
                PyErr_Clear();
                view = Py_buffer{};
            }
            views_.push_back(view);
        }
        refusals_.reserve(views_.size());
        for (const Py_buffer &view : views_) {
            std::string_view data(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
            std::optional<std::string> problem = frame_problem(data);
            refusals_.push_back(problem ? std::string(kRefusedFrame) + *problem : std::string());
            sent_.push_back(problem ? std::string_view(refusals_.back()) : data);
        }
    }
    ~FrameViews() {
        for (Py_buffer &view : views_)
            if (view.obj) PyBuffer_Release(&view);
    }
    FrameViews(const FrameViews &) = delete;
    FrameViews &operator=(const FrameViews &) = delete;
    const std::vector<std::string_view> &frames() const { return sent_; }

private:
    std::vector<Py_buffer> views_;
    std::vector<std::string> refusals_;  // reserved whole: sent_ points into it
    std::vector<std::string_view> sent_;
};

// The child's answer: its JSON object and the GIF (None when it made none);
// `answered` false when the child ended without a whole answer.
struct Answer {
    bool answered = false;
    py::object reply, gif;
};

Answer exchange(int fd, py::list frames, py::int_ duration, py::int_ memory, Deadline &deadline) {
    // The child finds Pillow where this process would: on its module path
    // (the text entries; the import system ignores the others).
    py::list path;
    for (py::handle entry : imp::sys().attr("path"))
        if (PyUnicode_Check(entry.ptr())) path.append(entry);
    py::dict header;
    header["path"] = path;
    header["duration"] = duration;
    header["count"] = py::int_(py::len(frames));
    header["max_side"] = py::int_(kMaxFrameSide);
    header["refused"] = py::str(std::string(kRefusedFrame));
    header["memory"] = memory;
    std::string head = py::bytes(py::str(imp::json_dumps()(header)).attr("encode")("utf-8"));
    FrameViews views(frames);
    std::uint64_t reply_size = 0;
    bool got = false;
    {
        py::gil_scoped_release released;
        // A send that fails means the child has gone; its exit says why.
        bool sent = send_length(fd, head.size(), deadline) && send_all(fd, head.data(), head.size(), deadline);
        for (std::string_view frame : views.frames()) {
            if (!sent) break;
            sent = send_length(fd, frame.size(), deadline) && send_all(fd, frame.data(), frame.size(), deadline);
        }
        ::shutdown(fd, SHUT_WR);
        got = recv_length(fd, reply_size, deadline) && reply_size < (std::uint64_t{1} << 26);
    }
    Answer answer;
    if (!got) return answer;
    std::string reply_text(reply_size, '\0');
    {
        py::gil_scoped_release released;
        got = recv_exact(fd, reply_text.data(), reply_text.size(), deadline);
    }
    if (!got) return answer;
    answer.reply = imp::json_loads()(py::bytes(reply_text));
    answer.gif = answer.reply[py::str("size")];
    if (!answer.gif.is_none()) {
        Py_ssize_t size = PyLong_AsSsize_t(answer.gif.ptr());
        if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
        PyObject *raw = PyBytes_FromStringAndSize(nullptr, size);
        if (!raw) throw py::error_already_set();
        answer.gif = py::reinterpret_steal<py::object>(raw);
        py::gil_scoped_release released;
        got = recv_exact(fd, PyBytes_AS_STRING(raw), static_cast<std::size_t>(size), deadline);
    }
    answer.answered = got;
    return answer;
}

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Starts the child with `channel` as its stdin and stdout; 0 or an errno.
// Called without the interpreter lock: the spawn waits until the child has
// replaced itself with the interpreter, which on a busy machine can take
// tens of milliseconds. Signals the host ignores for itself are reset, as
// subprocess does.
int spawn_child(const std::string &executable, int channel, pid_t &pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions)) return error;
    if (int error = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    int error = posix_spawn_file_actions_adddup2(&actions, channel, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions, channel, 1);
    if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (!error) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!error) {
        std::string isolated = "-I", command = "-c", program = kStitchProgram, path = executable;
        char *argv[] = {path.data(), isolated.data(), command.data(), program.data(), nullptr};
        error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// Waits for the child to end and reaps it; its exit code, or minus the
// signal that ended it. The wait leaves the child unreaped (WNOWAIT) until
// `_pid` is cleared under the interpreter lock, so a stop() that read `_pid`
// can never signal a process that took over a reaped child's id.
int reap(py::handle self, pid_t pid) {
    {
        py::gil_scoped_release released;
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    self.attr("_pid") = py::none();
    int status = 0, code = -1;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Someone else's reaping (a host's SIGCHLD handler) leaves the code unknown.
    if (reaped == pid) code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    self.attr("_returncode") = py::int_(code);
    return code;
}

// The child's limits (class attributes of _StitchProcess, read by each
// run): the address space it may add once Pillow is loaded, and the time
// from its start to its whole answer. Generous for any session's frames,
// which the runner bounds in bytes and in size; a stitch beyond either
// fails, and the run keeps its other artifacts.
constexpr long long kStitchMemoryLimit = 4LL << 30;
constexpr double kStitchTimeLimit = 300.0;

// `_StitchProcess(screenshots, frame_duration_ms=500)`: one stitch, made by
// `run()` in a child process of the running interpreter, which a `stop()`
// from another thread ends at once.
void stitch_process_init(py::object self, py::object screenshots, py::object frame_duration_ms) {
    self.attr("_frames") = screenshot_list(screenshots);
    self.attr("_duration") = frame_duration(frame_duration_ms);
    self.attr("_pid") = py::none();
    self.attr("_returncode") = py::none();
    self.attr("_stopped") = py::bool_(false);
}

void stitch_process_stop(py::object self) {
    self.attr("_stopped") = py::bool_(true);
    py::object pid = self.attr("_pid");
    if (!pid.is_none()) ::kill(pid.cast<pid_t>(), SIGKILL);
}

py::object stitch_here(py::handle frames, py::handle duration, const std::string &why) {
    log("debug", "ScreenshotStitcher: no stitching process (%s), stitching in this one", py::str(why));
    return state->stitcher.attr("stitch")(frames, duration);
}

// Blocks the calling thread (a worker's: the interpreter lock is let go
// while the child starts, while frames and the GIF travel and while it
// ends) until the child answered and ended. Returns what
// ScreenshotStitcher.stitch returns, its log lines written here; None after
// a stop. Without an interpreter to start, the stitch runs here instead.
py::object stitch_process_run(py::object self) {
    py::list frames = self.attr("_frames");
    py::object duration = self.attr("_duration");
    if (frames.empty() || truthy(self.attr("_stopped"))) return py::none();
    py::object executable = imp::sys().attr("executable");
    if (!PyUnicode_Check(executable.ptr()) || !truthy(executable)) return stitch_here(frames, duration, "sys.executable is not set");
    std::string path = py::bytes(imp::os_fsencode()(executable));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return stitch_here(frames, duration, std::strerror(errno));
    Fd ours(pair[0]), theirs(pair[1]);
    // Kept clear of 0 and 1, which the child's copies take.
    if (theirs.get() < 3) theirs.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 3));
    pid_t pid = -1;
    int error;
    {
        py::gil_scoped_release released;
        error = theirs.get() < 0 ? errno : spawn_child(path, theirs.get(), pid);
    }
    theirs.reset();
    if (error) {
        ours.reset();
        return stitch_here(frames, duration, path + ": " + std::strerror(error));
    }
    self.attr("_pid") = py::int_(pid);
    // A stop that came while the child was being started found no process.
    if (truthy(self.attr("_stopped"))) ::kill(pid, SIGKILL);

    // Like the stitcher, this raises no error of its own: an answer that
    // cannot be read, or none within the time limit, is a failed stitch.
    Answer answer;
    py::object unreadable;
    const double seconds = py::float_(self.attr("_time_limit")).cast<double>();
    Deadline deadline{std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))};
    try {
        answer = exchange(ours.get(), frames, py::reinterpret_borrow<py::int_>(duration), py::int_(self.attr("_memory_limit")), deadline);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            ours.reset();
            ::kill(pid, SIGKILL);
            reap(self, pid);
            throw;
        }
        unreadable = e.value();
        answer = Answer{};
    }
    ours.reset();
    if (!answer.answered) ::kill(pid, SIGKILL);
    int code = reap(self, pid);
    if (truthy(self.attr("_stopped"))) return py::none();
    if (unreadable) {
        log("warning", "ScreenshotStitcher: failed to stitch: %s", unreadable);
        return py::none();
    }
    if (!answer.answered && deadline.passed) {
        log("warning", "ScreenshotStitcher: failed to stitch: the stitching process took longer than %s s", py::float_(seconds));
        return py::none();
    }
    if (!answer.answered) {
        log("warning", "ScreenshotStitcher: failed to stitch: the stitching process ended with status %d", py::int_(code));
        return py::none();
    }
    for (py::handle line : answer.reply[py::str("logs")]) {
        std::string level = str_of(line[py::int_(0)]);
        py::tuple args(line[py::int_(2)]);
        log(level == "debug" ? "debug" : "warning", str_of(line[py::int_(1)]).c_str(), *args);
    }
    if (answer.gif.is_none()) return py::none();
    return py::make_tuple(answer.gif, "gif");
}

constexpr const char *kModuleDoc = "Desktop recording: browser capture of the live view and the GIF fallback.";

constexpr const char *kRecorderDoc = R"doc(Records the sandbox's live noVNC page with headless Chromium.

Construct, await ``start(novnc_url)`` once, then ``stop()`` or
``stop_best_effort()`` once; the result is ``(webm_bytes, "webm")`` or None.
Needs the ``recording`` extra and Playwright's Chromium
(``mirel-computer-use-setup``).)doc";

constexpr const char *kStitcherDoc = "Turns step screenshots into an animated GIF when no browser recording is available.";

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = kModuleDoc;
    s.logger = imp::logging_get_logger()(kModule);

    def(m, "is_playwright_available", is_playwright_available, {}, "True when playwright.async_api can be imported.");
    def(m, "is_pillow_available", is_pillow_available, {}, "True when PIL.Image can be imported.");

    ClassBuilder(m, "PlaywrightRecorder")
        .doc(kRecorderDoc)
        .attr("_close_timeout", py::float_(kCloseTimeout))
        .attr("_start_timeout", py::float_(kStartTimeout))
        .def("__init__", recorder_init, {"self"})
        .def("start", recorder_start, {"self", "novnc_url", arg("width", 1280), arg("height", 800)},
             "Launch headless Chromium recording the page at novnc_url (http or https) at width x height.")
        .def("stop", recorder_stop, {"self"}, "Close the browser and return (webm_bytes, \"webm\"), or None when there is no video.")
        .def("stop_best_effort", recorder_stop_best_effort, {"self"}, "Like stop(), but an error is logged and gives None.")
        .def("_note_cut", recorder_note_cut, {"self", "reason", "source"})
        .property("cut_short", cut_short,
                  "Why the recording ended before stop() (the browser disconnected, the page closed or crashed, or\n"
                  "the video stop() read is not whole: its encoder failed or was killed), or None: a video from a\n"
                  "recorder cut short covers the run only up to that point.")
        .build();

    s.decoded_frames = ClassBuilder(m, "_DecodedFrames")
                           .doc("The screenshots after the first, decoded one at a time for the GIF writer.")
                           .def("__init__", decoded_frames_init, {"self", "images", "image_module"})
                           .def("__iter__", decoded_frames_iter, {"self"})
                           .def("__next__", decoded_frames_next, {"self"})
                           .build();

    s.stitcher = ClassBuilder(m, "ScreenshotStitcher")
                     .doc(kStitcherDoc)
                     .staticmethod("stitch", stitch, {"screenshots", arg("frame_duration_ms", 500)},
                                   "Stitch encoded screenshots into (gif_bytes, \"gif\"), or None when nothing can be stitched.")
                     .build();

    ClassBuilder(m, "_StitchProcess")
        .doc("One ScreenshotStitcher.stitch run in a child process: run() blocks its thread until the GIF is back,\n"
             "stop() (from any thread) ends the child at once and makes run() return None.")
        .attr("stitcher", s.stitcher)
        .attr("_memory_limit", py::int_(kStitchMemoryLimit))
        .attr("_time_limit", py::float_(kStitchTimeLimit))
        .def("__init__", stitch_process_init, {"self", "screenshots", arg("frame_duration_ms", 500)})
        .def("run", stitch_process_run, {"self"}, "The stitch's result: (gif_bytes, \"gif\") or None.")
        .def("stop", stitch_process_stop, {"self"}, "Ends the stitch; safe from any thread, also before run().")
        .build();
}

}  // namespace
}  // namespace mrcu::recording

MRCU_MODULE(mrcu::recording::kModule, mrcu::recording::init_module);
