#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/coro.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu::sandbox {

// How long the live stream is waited for, in seconds: the default
// poll_timeout of wait_for_stream_ready, and what the runner passes.
inline constexpr double kStreamReadyTimeout = 15.0;

// -- the desktop interface, declared once -------------------------------------
//
// Every member of BaseSandbox: its name, parameters after self, defaults and
// doc. BaseSandbox declares its members from this table, each provider
// declares its implementations from it (`.def<desktop::click>(click)`, a doc
// of its own optional), the CUA agent's computer declares the actions it
// offers the agent framework from it, and the session's DesktopAccessor
// declares its operations from the second table below. A member's
// parameters are therefore written nowhere else: a provider whose body
// takes a different number of them does not compile, and
// tests/test_sandbox_base.py compares every registered provider's members
// with BaseSandbox's.
namespace desktop {

enum class Role {
    Action,            // abstract, and one of the actions the agent framework may call
    Abstract,          // abstract: every provider defines it
    Optional,          // the base raises NotImplementedError naming the provider's class
    Provided,          // the base has a working default
    AbstractProperty,  // a property every provider defines
    Property,          // a property with a default in the base
};

struct Member : Declaration {
    Role role;
    constexpr Member(Role r, const char *n, std::initializer_list<ConstParam> ps, const char *d) : Declaration(n, ps, d), role(r) {}
};

// clang-format off
inline constexpr Member model_dump{Role::Provided, "model_dump", {}, "A one-entry map naming the object's class under 'type'."};
inline constexpr Member provision{Role::Abstract, "provision", {}, "Allocates and starts the remote desktop, including its live stream."};
inline constexpr Member destroy{Role::Abstract, "destroy", {}, "Terminates and releases the remote desktop."};
inline constexpr Member supports_persistence{Role::Property, "supports_persistence", {},
    "True for providers that implement snapshot() and resume_from()."};
inline constexpr Member sandbox_id{Role::Property, "sandbox_id", {}, "The provider's id of the live sandbox while provisioned, otherwise None."};
inline constexpr Member snapshot{Role::Optional, "snapshot", {},
    "Captures a durable snapshot and returns its id, which resume_from() accepts later."};
inline constexpr Member resume_from{Role::Optional, "resume_from", {"ref", {"kind", "snapshot"}},
    "Provisions this not yet provisioned object from an existing reference instead of fresh."};
inline constexpr Member delete_snapshot{Role::Optional, "delete_snapshot", {"ref"}, "Deletes a snapshot; one that no longer exists counts as deleted."};
inline constexpr Member is_snapshot{Role::Provided, "is_snapshot", {"ref"},
    "Whether the provider confirms that ref names one of its snapshots, and not the image its new desktops\n"
    "start from: True or False, or None when it cannot tell (the base's answer)."};
inline constexpr Member release_ref{Role::Provided, "release_ref", {"ref", {"kind", "snapshot"}},
    "Permanently releases a snapshot: awaits delete_snapshot(ref). A kind other than 'snapshot', or a ref that\n"
    "is_snapshot() denies, raises SnapshotError and deletes nothing."};
inline constexpr Member get_environment{Role::Action, "get_environment", {},
    "The sandbox's operating system: 'windows', 'mac', 'linux' or 'browser'."};
inline constexpr Member get_dimensions{Role::Action, "get_dimensions", {}, "The display size as (width, height) in pixels."};
inline constexpr Member screenshot{Role::Action, "screenshot", {{"text", none_default}},
    "The current screen as base64 text of a PNG image; text is an optional annotation."};
inline constexpr Member click{Role::Action, "click", {"x", "y", {"button", "left"}},
    "Clicks a mouse button ('left', 'right' or 'middle') at (x, y)."};
inline constexpr Member double_click{Role::Action, "double_click", {"x", "y"}, "Double-clicks the left button at (x, y)."};
inline constexpr Member right_click{Role::Action, "right_click", {"x", "y"}, "Right-clicks at (x, y)."};
inline constexpr Member scroll{Role::Action, "scroll", {"x", "y", "scroll_x", "scroll_y"},
    "Scrolls with the pointer at (x, y): scroll_x positive to the right, scroll_y positive upward."};
inline constexpr Member type{Role::Action, "type", {"text"}, "Types the text through the keyboard."};
inline constexpr Member keypress{Role::Action, "keypress", {"keys"},
    "Presses keys together: a list is one combination (['ctrl', 'c']), a text one key ('enter')."};
inline constexpr Member move{Role::Action, "move", {"x", "y"}, "Moves the pointer to (x, y) without clicking."};
inline constexpr Member drag{Role::Action, "drag", {"path"}, "Drags the mouse along the waypoints, a list of maps with integer 'x' and 'y'."};
inline constexpr Member wait{Role::Action, "wait", {{"ms", 1000}}, "Pauses for ms milliseconds."};
inline constexpr Member left_mouse_down{Role::Action, "left_mouse_down", {{"x", none_default}, {"y", none_default}},
    "Presses and holds the left button, first moving to (x, y) when both are given."};
inline constexpr Member left_mouse_up{Role::Action, "left_mouse_up", {{"x", none_default}, {"y", none_default}},
    "Releases the left button, first moving to (x, y) when both are given."};
inline constexpr Member get_current_url{Role::Action, "get_current_url", {}, "The current URL of a browser sandbox; empty text for a desktop."};
inline constexpr Member stream_url{Role::AbstractProperty, "stream_url", {},
    "The VNC or noVNC URL for watching the live desktop, or None when unavailable."};
inline constexpr Member wait_for_stream_ready{Role::Provided, "wait_for_stream_ready", {{"poll_timeout", kStreamReadyTimeout}},
    "Waits at most poll_timeout seconds until the live stream accepts connections; True when it did."};
inline constexpr Member read_file{Role::Optional, "read_file", {"path"}, "The raw bytes of a file inside the sandbox."};
inline constexpr Member write_file{Role::Optional, "write_file", {"path", "data"}, "Writes raw bytes to a file inside the sandbox."};
inline constexpr Member run_command{Role::Optional, "run_command", {"cmd"},
    "Runs a shell command inside the sandbox and returns text describing its output."};
inline constexpr Member get_cursor_position{Role::Optional, "get_cursor_position", {}, "The pointer position as (x, y)."};
inline constexpr Member extra_tools{Role::Provided, "extra_tools", {},
    "Provider-specific tools handed to the agent framework next to the sandbox (a new list each call)."};
inline constexpr Member describe_failure{Role::Provided, "describe_failure", {"error"},
    "The text a failed task reports for an error of this provider when the provider knows more than the error's\n"
    "own text says (a desktop that outlived its lifetime), else None: the task then reports the error's text."};
// The hooks of the package's last pass at the interpreter's exit, which a
// provider implements with its SDK's blocking calls (agent/runner_ledger.cpp
// calls them, sandbox/provider.hpp declares the built-in providers'). The
// base has none to make: NotImplementedError, and the exit names what was
// left, as for a provider whose hook fails.
inline constexpr Member destroy_at_exit{Role::Provided, "_destroy_at_exit", {"timeout"},
    "At the interpreter's exit, with no event loop left to run destroy(): ends the desktop with a blocking call\n"
    "within timeout seconds, raising when it could not. The base raises NotImplementedError: the desktop is then\n"
    "named in the WARNING 'sandbox_left_at_exit'."};
inline constexpr Member delete_snapshot_at_exit{Role::Provided, "_delete_snapshot_at_exit", {"ref", "timeout"},
    "At the interpreter's exit: deletes the snapshot ref, one this process took whose token reached nobody (or a\n"
    "replaced token's that a release confirmed as the provider's), with a blocking call within timeout seconds,\n"
    "raising when it could not. The base raises NotImplementedError: the snapshot is then named in the WARNING\n"
    "'snapshot_left_at_exit'."};

// The optional third hook of the exit pass, which BaseSandbox does not
// declare (sandbox/provider.hpp: ExitPass::abandon): a provider without it
// has a creation that its loop's end cut off named as unknown.
inline constexpr const char *kAbandonCreations = "_abandon_creations";

// The interface in the order BaseSandbox declares it.
inline constexpr const Member *kInterface[] = {
    &model_dump, &provision, &destroy, &supports_persistence, &sandbox_id, &snapshot, &resume_from, &delete_snapshot,
    &is_snapshot, &release_ref, &get_environment, &get_dimensions, &screenshot, &click, &double_click, &right_click,
    &scroll, &type, &keypress, &move, &drag, &wait, &left_mouse_down, &left_mouse_up, &get_current_url,
    &stream_url, &wait_for_stream_ready, &read_file, &write_file, &run_command, &get_cursor_position, &extra_tools,
    &describe_failure, &destroy_at_exit, &delete_snapshot_at_exit,
};
// clang-format on

// The session's DesktopAccessor (session.desktop): the same desktop under
// the caller's direct control, each operation one call of the member above
// that it is named after (click: click or double_click; keys: keypress;
// cursor: get_cursor_position).
namespace accessor {
// clang-format off
inline constexpr Declaration move{"move", {"x", "y"}, "Moves the pointer to (x, y) without clicking."};
inline constexpr Declaration click{"click", {"x", "y", {"button", "left"}, {"count", 1}},
    "One click with `button`; count 2 is one (left) double click."};
inline constexpr Declaration drag{"drag", {"from_", "to"}, "Drags the mouse from one (x, y) pair to another."};
inline constexpr Declaration scroll{"scroll", {"direction", "count", {"at", none_default}},
    "Scrolls `count` steps at `at` (default (0, 0)); direction 'up' scrolls up, anything else down."};
inline constexpr Declaration type{"type", {"text"}, "Types the text through the keyboard."};
inline constexpr Declaration keys{"keys", {"key_combo"}, "Presses a combination such as 'ctrl+c'."};
inline constexpr Declaration screenshot{"screenshot", {}, "The screen as PNG bytes."};
inline constexpr Declaration cursor{"cursor", {}, "The pointer position as (x, y)."};
inline constexpr Declaration read_file{"read_file", {"path"}, "The raw bytes of a file inside the sandbox."};
inline constexpr Declaration write_file{"write_file", {"path", "data"}, "Writes raw bytes to a file inside the sandbox."};
inline constexpr Declaration wait{"wait", {"duration_ms"}, "Pauses for duration_ms milliseconds."};
// clang-format on
}  // namespace accessor

}  // namespace desktop

// The interface class, for providers defined in other modules.
inline constinit ImportedName base_sandbox{"mirel_computer_use.sandbox.base", "BaseSandbox"};

// "<op> failed: <module>.<qualname>: <detail>[ [<url>]]" for any exception
// object; `url` may be None or empty (no suffix). Never raises for an
// exception whose text cannot be produced: the detail is then "no detail".
std::string describe_exception(py::handle exc, const std::string &op, py::handle url = py::none());

// The errors beneath one that a failure's text names: an SDK's wrapper, the
// web client's error, the client's transport's, the operating system's.
inline constexpr std::size_t kMaxCauses = 4;
// A failure's detail as describe_exception words it: the error's text
// (stripped; "no detail" when empty) and, when it was raised from others
// (__cause__, else __context__ unless suppressed), " (caused by
// <module>.<qualname>: <text>; ...)" for at most kMaxCauses of them: a text
// that the error above it ends with (quoted there) is left out, URLs in the
// others lose their secrets.
std::string failure_detail(py::handle exc);

// A built-in provider's destroy swallows its failure for the caller, as the
// contract says, and keeps the failure's text in this attribute instead
// (with the handle the exit's blocking kill needs): the runner reads it,
// keeps the desktop's ledger entry open and names the desktop.
inline constinit Name n_destroy_failed{"_destroy_failed"};

// The snapshot id a provider's resume_from is given: ResumeError ("<provider>
// resume_from needs a snapshot id ...") unless it is non-empty text. A false
// id would boot the E2B SDK's default template in place of the snapshot.
void check_snapshot_id(py::handle ref, const std::string &provider);

// `s` as one word of a POSIX shell command line: as it is when it holds only
// [A-Za-z0-9_@%+=:,./-], else in single quotes (a quote inside as '"'"').
// For the commands the providers run inside the desktop.
std::string shell_quote(const std::string &s);
// `s` always in single quotes, however plain: for words that come from a
// model (key names), so no reading of the command line can take them for
// anything but one quoted argument.
std::string shell_single_quote(const std::string &s);

// -- values of the desktop actions ------------------------------------------
//
// Coordinates, amounts and durations reach the providers from models and
// users alike. Each provider passes every one of them through these checks
// before it sends any command, so a value is either a plain decimal number
// within its bound or refused with DesktopError: never text, never a number
// the command would misread, never a repeat count that keeps the desktop
// busy for hours. Ints (and index-like numbers) are taken as they are, other
// finite real numbers rounded to the nearest whole one; bool, text, bytes and
// None are not numbers here.

// Scroll notches per axis and action: larger amounts are cut to this.
inline constexpr long kMaxScrollNotches = 50;
// The longest wait() in milliseconds: longer ones are cut to this.
inline constexpr double kMaxWaitMs = 60000.0;

// The value as a whole number; DesktopError when it is no finite real number.
// Values beyond the 64-bit range come back as the nearest 64-bit value, which
// every bound below refuses or cuts.
long long whole_number(py::handle value, const char *what);
// A pixel position on an axis `extent` pixels long: 0 to extent - 1.
long long screen_coordinate(py::handle value, const char *what, long long extent);
// A signed number of scroll notches, cut to +-kMaxScrollNotches.
long scroll_notches(py::handle value, const char *what);
// A wait in seconds from milliseconds: negative ones are 0, long ones are cut
// to kMaxWaitMs.
double wait_seconds(py::handle ms);

// -- screen sizes and screenshots ---------------------------------------------------
//
// A desktop's own answers about its screen reach C++ ints, the agent
// frameworks' image code and the store: a size is two ints of a screen that
// can exist, and a screenshot is a whole PNG image no larger than the
// screen could show, checked from its header (and chunk by chunk to its
// end) before anything decodes it. A screenshot may be up to twice the
// screen's size in each direction (a scaled display). Every bound here is
// fixed: a desktop that claims a larger screen gets its answer refused, not
// a larger bound, since what it claims is what it sends.

// The longest screen side, and screenshot side, in pixels: the widest
// displays made (8K, 7680 pixels) fit, with room; the GIF stitch holds its
// frames to the same.
inline constexpr long long kMaxScreenSide = 8192;
// The most pixels a screen, and a screenshot, may have: an 8K display's
// (7680x4320). Decoded at four bytes a pixel that is 133 MB, which the agent
// frameworks' image code may copy a few times in this process.
inline constexpr long long kMaxScreenPixels = 7680LL * 4320;

struct ScreenSize {
    long long width = 0, height = 0;
};

// A get_dimensions() answer as two ints of 1 to kMaxScreenSide of no more
// than kMaxScreenPixels together; DesktopError "get_dimensions() gave ..."
// for anything else.
ScreenSize checked_screen_size(py::handle size);
py::tuple screen_tuple(ScreenSize size);
// The largest screenshot a screen of `screen` gives (none: not known): twice
// its sides, within kMaxScreenSide (a screenshot's pixels are held to
// kMaxScreenPixels apart from this).
ScreenSize screenshot_bound(std::optional<ScreenSize> screen);

// The most bytes an honest PNG image of `bound` pixels takes: its pixels at
// four bytes each stored without compression, filter bytes, chunk headers
// and a megabyte of other chunks; never more than such an image of
// kMaxScreenPixels takes (about 150 MB). A capture read from the desktop is
// refused beyond it before any of it moves.
long long png_byte_limit(ScreenSize bound);

// What is wrong with a screenshot, or nothing when it is a PNG image within
// `bound`: `not_base64` only for text (or bytes) outside the base64
// alphabet, `too_large` for an image beyond the bound, `message` the text of
// the DesktopError, which names the size. The image is walked chunk by
// chunk before anything decodes it: exactly one IHDR, first; every chunk
// within the data and of a type of four ASCII letters; at least one IDAT;
// IEND last. A decoder takes the size of the last IHDR it meets, so a
// second one would escape the bound the first one passed; and bytes that
// only look like chunks (a run of zeros reads as chunks of type "\0\0\0\0")
// are no image, however well they fit its size.
struct ScreenshotProblem {
    enum Kind { not_base64, not_png, too_large } kind;
    std::string message;
};
std::optional<ScreenshotProblem> png_problem(std::string_view data, ScreenSize bound);
// For base64 text: when there is no problem and `decoded` is given, it is
// set to the image's bytes, decoded once for the check and the caller.
std::optional<ScreenshotProblem> png_base64_problem(py::handle text, ScreenSize bound, py::object *decoded = nullptr);

// For screenshots of any provider, a user's own included: the sandbox's
// get_dimensions() checked as above (DesktopError otherwise), kept per
// sandbox object, and a screenshot (base64 text) checked against twice that
// size; a refusal with a kept size measures the screen once more (its size
// may have changed). A get_dimensions() that fails with an error other than
// DesktopError leaves the size unknown. `checked_screenshot` returns the
// text; `screenshot_problem` returns what is wrong (None when nothing) for
// callers that word their own errors. A screenshot given as base64 bytes
// (a provider of the user's own may return them) comes back from
// `checked_screenshot` as text: the agent frameworks take base64 text, and
// would read bytes as their repr.
Coro checked_dimensions(py::object sandbox);
Coro checked_screenshot(py::object sandbox, py::object text);
Coro screenshot_problem(py::object sandbox, py::object text);
// The same check for a caller that wants the image itself: what is wrong,
// as screenshot_problem gives it, or the image's bytes, decoded from
// exactly the text the check accepted (never by a second, laxer decoder).
Coro screenshot_image(py::object sandbox, py::object text);
// A caller's own record of the screen of the one sandbox it works with (a
// runner's desktop): the sandbox it was measured for (null: none yet) and
// the size. `screenshot_problem` given one reads the size there before the
// per-sandbox record and keeps what it measures there only: that record
// holds each sandbox weakly, a reference the collector tracks for every
// live run, where this one costs nothing. Both point into the caller's
// members, which outlive the call.
struct OwnScreen {
    py::object *sandbox;
    ScreenSize *size;
};
Coro screenshot_problem(py::object sandbox, py::object text, OwnScreen own);

// -- what the desktop sends ---------------------------------------------------
//
// A desktop runs whatever a web page or a model made of it, so everything it
// sends back is read as hostile: a file retrieved at a task's end or read by
// the caller, a screenshot's capture, the output of every command a provider
// runs there. Each passes one bounded read with a type check, a byte limit
// and a time bound:
//
// - A file is read only when the desktop's stat says it is a regular file
//   (following links) no larger than the limit: a FIFO would block the
//   download for ever, a link to /dev/zero never ends, a sparse file claims
//   gigabytes. The download then stops once more than the limit arrived (a
//   size is no promise: the file may be swapped or grow meanwhile) and once
//   its time bound passed.
// - A command keeps only the tail of its output, kCommandOutputKept bytes of
//   each stream, and is ended and reported as failed once its output passed
//   kCommandOutputLimit: a profile or a program on the desktop may write
//   without end into the output of any command.
//
// The providers differ only in how the bytes move (E2B's blocking SDK on a
// worker thread, OpenSandbox's async SDK): what is asked, when a read stops
// and how a refusal is worded are here. The runner and the session's desktop
// accessor check what a read returned once more, so a user's own provider
// that reads whole files never gets a larger one stored or handed on (its
// memory is its own to bound).

// The tail of each output stream a command keeps, in bytes.
inline constexpr std::size_t kCommandOutputKept = 64 * 1024;
// The output, both streams together, after which a command is ended: in
// the bytes the desktop sent (text the SDKs decoded with replacement counts
// a replaced byte once).
inline constexpr std::size_t kCommandOutputLimit = 8 * 1024 * 1024;
// The limit of a provider built from `config`; the default when the
// configuration has no such setting (a stand-in of the caller's).
long long max_file_bytes(py::handle config);
// The time bound of a download of at most `limit` bytes: the provider's
// time for one request, and a second per MiB of the limit.
double read_seconds(double request_seconds, long long limit);

// The output of one command so far: the tail of each stream and how much
// came in all.
class CommandOutput {
public:
    // Adds a piece (text, or bytes taken as UTF-8) of the standard output or
    // error; false once all output passed kCommandOutputLimit.
    bool add(py::handle piece, bool error_stream);
    bool over() const { return total_ > kCommandOutputLimit; }
    // The kept tail of a stream as text, starting at a whole character.
    // `marked`: a tail that lost its start says so in a first line of its
    // own, "[N earlier bytes cut]" (what run_command hands to its caller).
    py::str text(bool error_stream, bool marked = false) const;

private:
    std::string kept_[2];
    std::uint64_t seen_[2] = {0, 0};  // UTF-8 bytes of each stream, as kept
    std::uint64_t total_ = 0;         // bytes the desktop sent, both streams
};
// DesktopError saying that a command's output passed kCommandOutputLimit
// and the command was ended.
[[noreturn]] void refuse_command_output();

// The bytes of one download as they arrive: at most `limit` are kept, and
// the time bound starts with the object. They are read straight into the
// bytes object that bytes() hands over, so a download at the limit holds
// one copy of it, not a buffer and a copy. `expected` (the size the
// desktop's stat gave, or -1) only sizes that object at the start: a file
// of that size is never moved while it is read; a file that is larger
// grows it, still within the limit.
class Intake {
public:
    Intake(long long limit, double seconds, long long expected = -1);
    // Takes a chunk (any object with a byte buffer); false once more than
    // the limit arrived.
    bool take(py::handle chunk);
    // Seconds left of the time bound (0 once it passed).
    double remaining() const;
    bool expired() const { return remaining() <= 0; }
    // The bytes taken, cut to their length; the Intake is empty afterwards.
    py::bytes bytes();

private:
    void reserve(std::size_t room);

    std::size_t limit_;
    std::chrono::steady_clock::time_point deadline_;
    // A bytes object owned only here until bytes() hands it over: its
    // first size_ bytes are taken. (Bytes refer to nothing, so the cycle
    // collector has nothing to see in it.)
    py::object data_;
    std::size_t size_ = 0;
};

// What a read is for; it words the refusals. A file is refused as
// "read_file refused <path>: ..., over max_retrieved_file_bytes (<limit>)";
// a screenshot's capture as a screenshot that is no regular file or is
// larger than an image of the screen can be.
enum class ReadFor { file, screenshot };

struct DesktopRead {
    ReadFor purpose = ReadFor::file;
    long long limit = 0;  // bytes
    double seconds = 0;   // the download's time bound
    // A command run first, in the same command as the stat question (the
    // capture of a screenshot): its failure is the read's.
    std::string before;
    ScreenSize screen;  // the bound of a screenshot, for its refusal
};
// The read of a file of at most `limit` bytes (max_retrieved_file_bytes),
// on a provider whose requests take `request_seconds`.
DesktopRead file_read(long long limit, double request_seconds);
// The read of a screenshot's capture on a screen of `screen` (none: not
// known), which the command `capture` makes: at most an image of twice the
// screen (png_byte_limit).
DesktopRead capture_read(std::optional<ScreenSize> screen, double request_seconds, std::string capture);

// How a provider moves the bytes. `ask(self, command)` runs a command on the
// desktop (its output bounded as above) and returns its standard output as
// text; it fails as the provider's commands fail. `download(self, path,
// limit, seconds, expected)` reads the file through an Intake of that
// limit, time bound and expected size (what the desktop's stat said, or
// -1): its bytes, or None once more than the limit came; it raises what
// read_timed_out raises once the time bound passed.
using AskFn = Coro (*)(py::object self, py::object command);
using DownloadFn = Coro (*)(py::object self, py::object path, long long limit, double seconds, long long expected);

// The bytes of the file `path` on the desktop, through the provider's `ask`
// and `download`: refused (DesktopError) unless the desktop's stat says it is
// a regular file within the limit, and when the download passes the limit or
// its time bound. A path that is no absolute path in exact text is not asked
// about (a command may resolve it elsewhere): the bounded download alone
// decides. Without `before`, a failed question leaves the answer to the
// download, which fails as it would (no such file).
Coro read_from_desktop(py::object self, py::object path, DesktopRead read, AskFn ask, DownloadFn download);
// DesktopError: the download of `path` took longer than `seconds`.
[[noreturn]] void read_timed_out(py::handle path, double seconds);

// A screenshot's capture file, read as read_from_desktop does with `read`
// (capture_read), and then removed by `remove(self, path)` whatever the read
// gave: a capture refused for its size must not stay on the desktop's disk.
// A cancellation goes on at once.
using RemoveFn = Coro (*)(py::object self, py::object path);
Coro read_capture(py::object self, py::object path, DesktopRead read, AskFn ask, DownloadFn download, RemoveFn remove);
// A screenshot's PNG bytes checked as png_problem does, against twice the
// screen of `size` ((width, height), or None when the screen could not be
// measured: the bound of an unknown screen). A refusal as too large against
// a size the provider `kept` from before measures once more with
// `measure(self)` (giving the same kind of answer): the screen may have
// been resized. DesktopError naming what is wrong.
using MeasureFn = Coro (*)(py::object self);
Coro check_capture(py::object self, py::object png, py::object size, bool kept, MeasureFn measure);
// The screen a (width, height) pair gives, none for None.
std::optional<ScreenSize> screen_of(py::handle size);

// Refuses a file that `data` (a result of read_file) shows larger than
// `limit`, as read_from_desktop does; a value without a length passes
// unchecked.
void check_file_size(py::handle path, py::handle data, long long limit);

// -- key names ------------------------------------------------------------------
//
// xdotool acts on whatever name it is given: a keysym by number, a name that
// is one of its own commands (run as that command), the keys that end the X
// server or switch on accessibility features that swallow every later key.
// So a key name reaches a desktop only from one table of the keys a desktop
// needs: letters, digits, punctuation, modifiers, function, navigation,
// editing, keypad and media keys, and the aliases providers and agents use
// for them (the E2B SDK's names, pyautogui's names). Both providers, both
// agents and the session's desktop accessor look names up here.

// Keys pressed together at most; a longer combination is refused.
inline constexpr std::size_t kMaxKeysPerCombination = 8;
// Whose names of the keys: the table's own (what the entry checks and
// Agent-S hand on), or those a provider presses a few keys by: E2B's ("ctrl"
// is Control_L, as the E2B SDK has always sent it) or OpenSandbox's ("meta"
// is super). Each is one column of the one table, so where the providers
// differ is written in one place.
enum class KeyNames { desktop, e2b, opensandbox };
// The X key name (or xdotool's own modifier name) of a key name in `names`,
// or nothing when the table has no such key. Names of one character are
// matched as they are, longer ones without regard to case.
std::optional<std::string> desktop_key(const std::string &name, KeyNames names = KeyNames::desktop);
// A key name as it goes to xdotool: text that names a key of the table, as
// its name in `names`; DesktopError naming `keys`, the caller's argument,
// otherwise. Blanks and tabs around the name are not part of it.
std::string checked_key_name(py::handle name, py::handle keys, KeyNames names = KeyNames::desktop);
// The key names of a keypress argument: a list (or tuple) of names as they
// are, a text split at "+" and "-" unless the whole text is one key ("-",
// "KP_Add"). DesktopError for any other value and for more than
// kMaxKeysPerCombination names.
py::list key_names_of(py::handle keys);
// Text for typing: DesktopError unless it is text that can be sent as UTF-8
// (no lone surrogate) and holds no NUL.
void check_typed_text(py::handle text);
// The most characters one type action takes. Typing runs at the desktop's
// pace (E2B's SDK types about 13 characters a second), so one action of
// this length keeps the desktop busy for about two and a half minutes,
// inside the default wait for a task's next event; longer text is typed in
// parts, each a step of its own.
inline constexpr Py_ssize_t kMaxTypedChars = 2000;
// DesktopError, naming the limit, for text of more than kMaxTypedChars
// characters; nothing for anything else (check_typed_text judges that).
void check_typed_length(py::handle text);
// A mouse button name: DesktopError unless it is text.
void check_button(py::handle button);
// The first and last point of a drag path as (x, y) values, or nothing for a
// path of fewer than two points; DesktopError for a path that is no list of
// maps with "x" and "y".
std::optional<std::pair<py::object, py::object>> drag_ends(py::handle path);

// The arguments of one desktop action, checked where values enter (the CUA
// agent's computer, Agent-S's action execution, the session's desktop
// accessor) so that every provider, a user's own included, receives only
// checked values: coordinates within the sandbox's own get_dimensions() as
// ints, amounts and durations cut to their bounds, key names from the table,
// text that can be typed (at most kMaxTypedChars of it), a button of "left",
// "right" or "middle", a drag path of {"x", "y"} maps. `args` are the
// action's parameters after self in the interface's order; the result is
// the tuple to call it with.
// DesktopError for a refused value, before any call of the action.
Coro checked_action_args(py::object sandbox, std::string action, py::tuple args);

}  // namespace mrcu::sandbox
