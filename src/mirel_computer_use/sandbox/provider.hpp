// What the two built-in desktop providers (sandbox.e2b, sandbox.opensandbox)
// share beyond the interface: how their classes are built, the settings
// their instances keep, and the pointer actions, which both carry out with
// the xdotool command lines of sandbox/xdotool.hpp in the same steps. Where
// the providers differ, a named option of theirs says how (Channel), as in
// xdotool.hpp. No module of its own: the templates are here, the rest is
// defined with sandbox.base (base.cpp; keep_settings, beside the bounded
// reads that use the settings, in base_reads.cpp).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "binding/classes.hpp"
#include "binding/coro.hpp"
#include "binding/imports.hpp"
#include "binding/members.hpp"
#include "mirel_computer_use/config.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/sandbox/xdotool.hpp"

namespace mrcu::sandbox::provider {

// -- the class and its settings ------------------------------------------------

// The settings a built-in provider keeps from its configuration, typed and
// in C++ (binding/members.hpp): a setting is followed from its declaration in
// config.hpp to each use.
struct Settings : MembersOf<Settings> {
    // max_retrieved_file_bytes: the most bytes read_file reads.
    long long max_file_bytes = config::kDefaultMaxRetrievedFileBytes;
    auto held_objects() { return std::tie(); }
};
inline Settings &settings_of(py::handle self) { return members<Settings>(self); }
// Keeps the settings of `config` (MirelComputerUseConfig, or a stand-in of
// the caller's that lacks some: their defaults then) in `self`.
void keep_settings(py::handle self, py::handle config);

// The provider's own construction from a configuration.
using InitFn = void (*)(py::object self, py::object config);

namespace detail {
template <InitFn init>
void construct(py::object self, py::object config) {
    keep_settings(self, config);
    init(std::move(self), std::move(config));
}
// The rest of begin_class, the same for every provider.
ClassBuilder &begin_class(ClassBuilder &cls);
}  // namespace detail

// The start of a built-in provider's class `name` in `module`: a subclass
// of BaseSandbox whose instances carry Settings, constructed from a
// configuration by `init` once the settings are kept, persistent
// (supports_persistence True), with the property `_max_file_bytes` (which
// tests read and set).
template <InitFn init>
ClassBuilder begin_class(py::module_ module, std::string name, std::string doc) {
    ClassBuilder cls(std::move(module), std::move(name));
    cls.doc(std::move(doc)).def("__init__", detail::construct<init>, {"self", "config"});
    detail::begin_class(cls);
    return cls;
}
// Its end, after the provider's own members: provision() and resume_from()
// run under the provisioning retry preset.
ClassBuilder &end_class(ClassBuilder &cls);

// A destroy's kill, asked again while it fails: `attempt()` gives a new
// awaitable each call, which ends the desktop (or finds it gone) or raises.
// The pause between tries doubles from half a second up to 4 s, and no try
// starts once `_DESTROY_RETRY_SECONDS` of sandbox.base (20 s, within the
// runner's 30 s destroy bound) have passed since the first: an outage of a
// few seconds must not cost a desktop its whole lifetime. Gives None once a
// try succeeded, else the last failure's text (failure_detail: with the
// transport errors beneath an SDK's wrapper); a cancellation passes.
Coro end_with_retries(py::object attempt);

// The two hooks of the package's last pass at the interpreter's exit, as
// BaseSandbox declares them (desktop::destroy_at_exit and
// desktop::delete_snapshot_at_exit): the loop that owned the desktop is
// gone, so each makes the provider SDK's blocking call on the calling
// thread, bounded by `timeout` seconds. The hook deletes whatever `ref` it
// is given; the exit pass gives it only a snapshot this process took and
// had not handed over, or a replaced token's snapshot once a release
// confirmed it as one of the provider's (ledger::confirm_ref, read as
// Entry::confirmed in binding/ledger.hpp): a token's reference that no
// release confirmed is named, never deleted.
//
// A third, `_abandon_creations()`, for a provider whose creations (a
// desktop's, a snapshot's) run on outside of its loop: called when the loop
// waiting for them ends (closed, or the interpreter exits under it), it tells
// them nobody will take what they make, makes a desktop one returned the
// object's own (the exit's destroy ends it), and returns the ids of the
// snapshots they made. Without it, a creation cut off by its loop's end is
// named as one whose outcome is unknown.
struct ExitPass {
    py::object (*destroy)(py::object self, py::object timeout);
    py::object (*delete_snapshot)(py::object self, py::object ref, py::object timeout);
    py::list (*abandon)(py::object self) = nullptr;
};
ClassBuilder &declare_exit_pass(ClassBuilder &cls, ExitPass pass);

// -- the pointer actions -------------------------------------------------------

// A field of a trace line: its name and value.
using TraceField = std::pair<const char *, py::object>;
inline void untraced(const char *, std::initializer_list<TraceField>) {}

// How a provider's pointer actions reach its desktop.
struct Channel {
    // The screen the points are checked against, as (width, height).
    Coro (*screen)(py::object self);
    // Sends the command line of a click, a double click or a right click.
    // Like every command here it must reach the desktop at most once; unlike
    // `run`, a provider may send it again when it provably never left
    // (OpenSandbox does). A provider that never sends again gives the same
    // function for both (E2B does).
    Coro (*send)(py::object self, std::string command);
    // Runs the command line of a move, a drag or the button's press or
    // release, once.
    Coro (*run)(py::object self, std::string command);
    // Writes a line of the provider's trace: the action and its arguments,
    // once the points passed their checks and before anything is sent
    // (`untraced` for a provider that keeps none).
    void (*trace)(const char *action, std::initializer_list<TraceField> fields);
    // The pause xdotool makes between the two clicks of a double click.
    xdotool::DoubleClick double_click;
    // Whether a press or release at a point moves there in a command of its
    // own first, or in the same command.
    bool move_apart;
};

// "X Y" of a point for a command line. Both values are checked to be
// numbers before the screen is measured, so a value that is no number costs
// no call; then each must lie on the screen.
template <const Channel &how>
Coro point_text(py::object self, py::object x, py::object y) {
    whole_number(x, "x");
    whole_number(y, "y");
    py::object size = co_await how.screen(self);
    const long long width = size[py::int_(0)].cast<long long>(), height = size[py::int_(1)].cast<long long>();
    co_return py::str(std::to_string(screen_coordinate(x, "x", width)) + " " + std::to_string(screen_coordinate(y, "y", height)));
}

template <const Channel &how>
Coro click(py::object self, py::object x, py::object y, py::object button) {
    check_button(button);
    const int number = xdotool::button_number(utf8_of(button));
    const std::string at = str_of(co_await point_text<how>(self, x, y));
    how.trace("click", {{"x", x}, {"y", y}, {"button", button}});
    co_await how.send(self, xdotool::click(at, number));
    co_return py::none();
}

template <const Channel &how>
Coro double_click(py::object self, py::object x, py::object y) {
    const std::string at = str_of(co_await point_text<how>(self, x, y));
    how.trace("double_click", {{"x", x}, {"y", y}});
    co_await how.send(self, xdotool::double_click(at, how.double_click));
    co_return py::none();
}

template <const Channel &how>
Coro right_click(py::object self, py::object x, py::object y) {
    const std::string at = str_of(co_await point_text<how>(self, x, y));
    how.trace("right_click", {{"x", x}, {"y", y}});
    co_await how.send(self, xdotool::click(at, 3));
    co_return py::none();
}

template <const Channel &how>
Coro move(py::object self, py::object x, py::object y) {
    const std::string at = str_of(co_await point_text<how>(self, x, y));
    how.trace("move", {{"x", x}, {"y", y}});
    co_await how.run(self, xdotool::move(at));
    co_return py::none();
}

// The press, the move and the release. No --sync move: a move to where the
// pointer already is never ends. The release is a command of its own that
// always runs, also after a failed or cancelled press, so the button is
// never left held.
template <const Channel &how>
Coro drag(py::object self, py::object path) {
    std::optional<std::pair<py::object, py::object>> ends = drag_ends(path);
    if (!ends) co_return py::none();
    py::str x_key("x"), y_key("y");
    py::object x1 = ends->first[x_key], y1 = ends->first[y_key];
    py::object x2 = ends->second[x_key], y2 = ends->second[y_key];
    whole_number(x2, "x");
    whole_number(y2, "y");
    const std::string from = str_of(co_await point_text<how>(self, x1, y1));
    const std::string to = str_of(co_await point_text<how>(self, x2, y2));
    how.trace("drag", {{"fr", py::make_tuple(x1, y1)}, {"to", py::make_tuple(x2, y2)}});
    Outcome pressed = co_await outcome_of(how.run(self, xdotool::press_and_move(from, to)));
    co_await how.run(self, xdotool::button("mouseup"));
    if (!pressed) pressed.rethrow();
    co_return py::none();
}

// The left button pressed or released (`verb`: "mousedown" or "mouseup"),
// at (x, y) when both are given; `action` names it in the trace.
template <const Channel &how>
Coro left_button(py::object self, py::object x, py::object y, std::string action, std::string verb) {
    std::optional<std::string> at;
    if (!x.is_none() && !y.is_none()) at = str_of(co_await point_text<how>(self, x, y));
    how.trace(action.c_str(), {{"x", x}, {"y", y}});
    std::string command = xdotool::button(verb);
    if (at && how.move_apart) co_await how.run(self, xdotool::move(*at));
    if (at && !how.move_apart) command = xdotool::button_at(*at, verb);
    co_await how.run(self, command);
    co_return py::none();
}

template <const Channel &how>
Coro left_mouse_down(py::object self, py::object x, py::object y) {
    return left_button<how>(std::move(self), std::move(x), std::move(y), "left_mouse_down", "mousedown");
}

template <const Channel &how>
Coro left_mouse_up(py::object self, py::object x, py::object y) {
    return left_button<how>(std::move(self), std::move(x), std::move(y), "left_mouse_up", "mouseup");
}

// asyncio's `name`, read at each use as `asyncio.name(...)` in Python would
// be, so a host or a test that installs its own (a virtual clock) is
// honoured.
inline py::object asyncio_fn(const char *name) { return imp::asyncio().attr(name); }

template <const Channel &how>
Coro wait(py::object /*self*/, py::object ms) {
    const double seconds = wait_seconds(ms);
    how.trace("wait", {{"ms", ms}});
    py::object sleep = asyncio_fn("sleep");
    co_await sleep(seconds);
    co_return py::none();
}

// An X desktop: Linux, and no browser address.
inline Coro linux_environment(py::object) { co_return py::str("linux"); }
inline Coro no_current_url(py::object) { co_return py::str(""); }

// The actions above, and the two answers, as members of the class.
template <const Channel &how>
ClassBuilder &declare_actions(ClassBuilder &cls) {
    // One statement each: a body that depends on `how` makes every call
    // after it dependent too.
    cls.def<desktop::get_environment>(linux_environment);
    cls.def<desktop::click>(click<how>);
    cls.def<desktop::double_click>(double_click<how>);
    cls.def<desktop::right_click>(right_click<how>);
    cls.def<desktop::move>(move<how>);
    cls.def<desktop::drag>(drag<how>, "Drags from the first to the last point of the path.");
    cls.def<desktop::wait>(wait<how>);
    cls.def<desktop::left_mouse_down>(left_mouse_down<how>);
    cls.def<desktop::left_mouse_up>(left_mouse_up<how>);
    return cls.def<desktop::get_current_url>(no_current_url);
}

}  // namespace mrcu::sandbox::provider
