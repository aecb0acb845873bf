// What the sources of mirel_computer_use.sandbox.e2b share: e2b.cpp (the
// provider, its worker pool, creation, snapshots, screen, pointer, stream,
// files and the module) and e2b_keyboard.cpp (typed text and key presses).
// Private to them.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "binding/coro.hpp"
#include "binding/capi.hpp"

namespace mrcu::sandbox::e2b {

// -- e2b.cpp --------------------------------------------------------------------

using Field = std::pair<const char *, py::object>;

// One line of the debug trace on standard error, when MRCU_E2B_DEBUG is on.
// Written only from the event loop's thread, never by a pool worker.
void dbg(const char *action, std::initializer_list<Field> fields = {});

// Text of a value for a message, never failing on what UTF-8 cannot carry.
std::string message_text(py::handle value);

// An SDK call on the provider's worker pool: `self._run(fn, *args)`, awaited
// by the caller.
template <typename... A>
py::object run(py::handle self, py::handle fn, A &&...args) {
    return self.attr("_run")(fn, std::forward<A>(args)...);
}

// Runs one xdotool command line on the desktop's display through the SDK's
// command runner.
Coro send_input(py::object self, std::string command);

// On a pool worker: `commands.run(cmd)` of the SDK with its output bounded
// (sandbox/base.hpp): the SDK's CommandResult, or its CommandExitException,
// carrying the tail of each stream (marked where cut when `marked`); a
// command whose output passes the limit is killed and DesktopError raised.
// `options` go to the SDK's run() as they are (envs, cwd, timeout, ...);
// `on_stdout` and `on_stderr`, when not None, are handed each piece of
// output as it comes, as the SDK's own run() does.
py::object run_on_desktop(py::handle commands, py::object cmd, bool marked = false, py::dict options = py::dict(),
                          py::object on_stdout = py::none(), py::object on_stderr = py::none());

// -- e2b_keyboard.cpp -----------------------------------------------------------

// One key name in the form the E2B SDK expects.
py::object normalize_key(py::handle key);
// The clipboard route of typing, on a pool worker (see e2b_keyboard.cpp).
void write_via_clipboard(py::object self, py::object text);
// The xdotool route of typing, on a pool worker.
void type_via_xdotool(py::object self, py::object text);
// The desktop interface's type and keypress.
Coro type_text(py::object self, py::object text);
Coro keypress(py::object self, py::object keys);

}  // namespace mrcu::sandbox::e2b
