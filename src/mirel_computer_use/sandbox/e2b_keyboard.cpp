// mirel_computer_use.sandbox.e2b, the keyboard: typed text and key
// presses on the E2B desktop, through the SDK's own typing, the X clipboard
// or xdotool command lines of the provider's own.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "binding/imports.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/sandbox/e2b_parts.hpp"
#include "mirel_computer_use/sandbox/xdotool.hpp"

namespace mrcu::sandbox::e2b {
namespace {

// Characters per command of the SDK's write() (its default chunk_size).
constexpr std::size_t kWriteChunk = 25;

constexpr const char *kClipboardFailure = "E2B clipboard typing failed (check template has xclip and xdotool on PATH). Command: bash -lc ";
constexpr const char *kXdotoolFailure = "E2B xdotool typing failed (check DISPLAY=:0 and xdotool in the sandbox). Original error: ";

// The text reaches the desktop as a file written through the SDK's files
// API, never inside the command line: a command line has a length limit (a
// long text failed with "Argument list too long") and the file costs one
// upload whatever the length.
//
// Typed text means keys: a line break is the Return key, as on the other
// typing route, not a pasted line break (which a single-line field drops,
// so a form would never be sent). The file holds the text and one line break
// more, so that every line of it ends in one. Line k is one step: its text
// into the clipboard, one xdotool call with Return (for every line but the
// first) and ctrl+v (for a line that is not empty), then the wait for the
// paste to be taken.
//
// A window fetches a paste from the clipboard's owner after the ctrl+v, and
// goes on handling the keys that come meanwhile: a Return sent before the
// paste is fetched lands ahead of the pasted text, and a clipboard replaced
// meanwhile pastes the next line instead (a busy desktop scrambled a long
// text that way). So each step waits until the window has been sent its line,
// and only the window's own request counts: any other program may read the
// clipboard too (a clipboard manager reads every new content, a page may be
// allowed to read it), and counting such a read sent the next line before the
// window had fetched this one.
//
// No tool of the desktop tells who asked for a selection, so the clipboard's
// owner is a program of ours (kOwner), uploaded beside the text and run with
// the desktop's python3 (which the SDK's own live stream needs as well:
// noVNC's proxy runs websockify, a Python program). It takes each line as the
// clipboard ("T<line>", answered "ready"), serves every request as xclip
// would, and after "A" (answered "armed", just before the keys) answers
// "taken" once a request of the focused window has been served in full. The
// window that asks is the one the request names, often a hidden one of the
// toolkit's own; it is the focused window's when the X client that made it
// (every resource id carries its client's base) made a window on the path a
// key press takes (the focus window, then the windows under the pointer
// inside it), or when it is an ancestor or a descendant of the focus window.
// A window that does not paste on ctrl+v (a terminal) never asks: after
// kPasteTakenSeconds the command ends with that line's keys sent and their
// effect unknown, so nothing is typed again. The clipboard must hold the text
// before ctrl+v is sent, else the previous content is pasted: the script also
// reads it back with xclip (for about 2 s) and fails when it never matches.
//
// A command of the SDK has a time-out (60 s unless its caller says
// otherwise), and a long text takes longer than that to paste line by line.
// A command therefore starts no new line after kPasteSecondsPerCommand
// seconds: it keeps the files, prints "mrcu-more <k>" and ends, and the next
// command goes on from line k. Around each step the script prints
// "mrcu-sending <k>" (before its keys) and "mrcu-sent <k>" (once they took
// effect), so a command that fails tells, in its output, how far the text
// got. The files are removed by the command that ends the paste, however it
// ends. The owner outlives its command while the clipboard is its own, as
// xclip does, and ends when another program takes the clipboard.
constexpr int kPasteSecondsPerCommand = 20;
constexpr int kPasteTakenSeconds = 4;

// The clipboard's owner: Python 3 (3.6 or later, the standard library only),
// speaking the X protocol over the display's local socket. Its lines in and
// out are those of the script below.
constexpr const char *kOwner = R"py(# The clipboard's owner for one paste command of mirel_computer_use.
# In: "T<line>" (own the clipboard with that line), "A" (count the next
# request of the focused window). Out: "ready", "armed", "taken" once a
# request of the focused window was served in full, "error <why>".
import os, re, select, socket, struct, sys

CREATE_WINDOW, CHANGE_ATTRIBUTES, QUERY_TREE, INTERN_ATOM, CHANGE_PROPERTY = 1, 2, 15, 16, 18
SET_OWNER, GET_OWNER, SEND_EVENT, QUERY_POINTER, GET_FOCUS = 22, 23, 25, 38, 43
PROPERTY_NOTIFY, SELECTION_CLEAR, SELECTION_REQUEST, SELECTION_NOTIFY = 28, 29, 30, 31
EVENT_MASK, PROPERTY_CHANGE, ATOM, POINTER_ROOT, DELETED = 0x800, 0x400000, 4, 1, 1


class Gone(Exception):
    pass


def say(text):
    try:
        os.write(1, text.encode("utf-8", "replace") + b"\n")
    except OSError:
        pass  # the command has ended: nobody reads any more


class X:
    def __init__(self):
        m = re.match(r"(?:unix)?:(\d+)(?:\.\d+)?$", os.environ.get("DISPLAY", ""))
        if not m:
            raise Gone("DISPLAY is not a display of this machine")
        path = "/tmp/.X11-unix/X" + m.group(1)
        self.s = None
        for address in ("\0" + path, path):  # the abstract socket first, as Xlib does
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(address)
                self.s = s
                break
            except OSError:
                s.close()
        if self.s is None:
            raise Gone("no X server at " + path)
        self.s.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self.recv(8)
        body = self.recv(struct.unpack_from("<H", head, 6)[0] * 4)
        if head[0] != 1:
            raise Gone("the X server refused the connection: " + body[: head[1]].decode("ascii", "replace"))
        base, self.mask = struct.unpack_from("<II", body, 4)
        vendor, longest = struct.unpack_from("<HH", body, 16)
        self.root = struct.unpack_from("<I", body, 32 + (vendor + 3) // 4 * 4 + 8 * body[21])[0]
        # Longer content goes in pieces (INCR), each within one request.
        self.chunk = min(longest * 4 - 64, 1 << 18) & ~3
        self.window = base | 1
        self.seq = 0
        self.events = []

    def recv(self, n):
        data = b""
        while len(data) < n:
            part = self.s.recv(n - len(data))
            if not part:
                raise Gone("the X server closed the connection")
            data += part
        return data

    def packet(self):
        p = self.recv(32)
        if p[0] == 1 or p[0] & 0x7F == 35:  # a reply, a generic event: longer
            p += self.recv(struct.unpack_from("<I", p, 4)[0] * 4)
        return p

    def send(self, opcode, data, body=b""):
        body += b"\0" * (-len(body) % 4)
        self.s.sendall(struct.pack("<BBH", opcode, data, 1 + len(body) // 4) + body)
        self.seq = (self.seq + 1) & 0xFFFF
        return self.seq

    def call(self, opcode, data=0, body=b""):
        """The reply to one request (None for its error); events that come
        first wait in `events`, errors of earlier requests are dropped (a
        requestor's window that is gone)."""
        seq = self.send(opcode, data, body)
        while True:
            p = self.packet()
            if p[0] > 1:
                self.events.append(p)
            elif struct.unpack_from("<H", p, 2)[0] == seq:
                return p if p[0] == 1 else None

    @staticmethod
    def word(p, at):
        return None if p is None else struct.unpack_from("<I", p, at)[0]

    def atom(self, name):
        return self.word(self.call(INTERN_ATOM, 0, struct.pack("<HH", len(name), 0) + name), 8)

    def change(self, window, prop, kind, size, data):
        self.send(CHANGE_PROPERTY, 0, struct.pack("<IIIBxxxI", window, prop, kind, size, len(data) * 8 // size) + data)

    def watch(self, window, mask):
        self.send(CHANGE_ATTRIBUTES, 0, struct.pack("<III", window, EVENT_MASK, mask))

    def line_of(self, window):
        """The window and its ancestors below the root."""
        seen = []
        while window and window != self.root and len(seen) < 64:
            seen.append(window)
            window = self.word(self.call(QUERY_TREE, 0, struct.pack("<I", window)), 12)
        return seen

    def key_path(self):
        """The windows a key press goes to: the focus window (with the focus
        on the pointer's root, the root's child under the pointer) and its
        descendants down to the deepest one under the pointer, which gets
        the key when the pointer is inside the focus window."""
        window = self.word(self.call(GET_FOCUS), 8)
        if not window:
            return []
        if window == POINTER_ROOT:
            window = self.root
        path = [] if window == self.root else [window]
        for _ in range(64):
            below = self.word(self.call(QUERY_POINTER, 0, struct.pack("<I", window)), 12)
            if not below:
                break
            path.append(below)
            window = below
        return path

    def asked_by_focus(self, requestor):
        path = self.key_path()
        if not path:
            return False
        # Every resource a client makes carries its client's id base (the
        # window a toolkit asks with is often a hidden one of its own); the
        # server's own, such as the root, carry none.
        client = requestor & ~self.mask
        if client and client in {window & ~self.mask for window in path}:
            return True
        return path[0] in self.line_of(requestor) or requestor in self.line_of(path[0])


def main():
    x = X()
    clipboard, utf8, targets, incr = (x.atom(n) for n in (b"CLIPBOARD", b"UTF8_STRING", b"TARGETS", b"INCR"))
    x.send(CREATE_WINDOW, 0, struct.pack("<IIhhHHHHII", x.window, x.root, -10, -10, 1, 1, 0, 2, 0, 0))
    state = {"text": b"", "owning": False, "armed": False}
    transfers = {}  # (window, property): [content, bytes sent, counted]

    def taken():
        x.call(GET_FOCUS)  # the server has sent the window all of it
        if state["armed"]:
            state["armed"] = False
            say("taken")

    def serve(p):
        time, owner, requestor, selection, target, prop = struct.unpack_from("<IIIIII", p, 4)
        prop = prop or target
        text = state["text"]
        # A request sent by another client as an event (p[0] & 0x80) is no one's.
        counted = state["armed"] and not p[0] & 0x80 and target != targets and x.asked_by_focus(requestor)
        if not state["owning"] or owner != x.window or selection != clipboard:
            prop, counted = 0, False
        elif target == targets:
            x.change(requestor, prop, ATOM, 32, struct.pack("<II", targets, utf8))
        elif len(text) > x.chunk:
            x.watch(requestor, PROPERTY_CHANGE)
            x.change(requestor, prop, incr, 32, struct.pack("<I", len(text)))
            transfers[(requestor, prop)] = [text, 0, counted]
            counted = False
        else:
            x.change(requestor, prop, utf8, 8, text)
        event = struct.pack("<BxHIIIII8x", SELECTION_NOTIFY, 0, time, requestor, selection, target, prop)
        x.send(SEND_EVENT, 0, struct.pack("<II", requestor, 0) + event)
        if counted:
            taken()

    def go_on(p):
        window, prop, time, how = struct.unpack_from("<IIIB", p, 4)
        transfer = transfers.get((window, prop))
        if transfer is None or how != DELETED:
            return
        content, sent, counted = transfer
        piece = content[sent : sent + x.chunk]
        x.change(window, prop, utf8, 8, piece)
        transfer[1] += len(piece)
        if not piece:  # the empty piece ends it
            del transfers[(window, prop)]
            if all(w != window for w, _ in transfers):
                x.watch(window, 0)
            if counted:
                taken()

    pending, reading = b"", True
    while reading or state["owning"]:
        while x.events:
            p = x.events.pop(0)
            code = p[0] & 0x7F
            if code == SELECTION_REQUEST:
                serve(p)
            elif code == PROPERTY_NOTIFY:
                go_on(p)
            elif code == SELECTION_CLEAR and x.word(p, 8) == x.window:
                state["owning"] = False
        if not (reading or state["owning"]):
            break
        ready = select.select([x.s] + ([0] if reading else []), [], [])[0]
        if x.s in ready:
            x.events.append(x.packet())
        if 0 in ready:
            data = os.read(0, 1 << 16)
            reading = bool(data)
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line[:1] == b"T":
                    state.update(text=line[1:], armed=False)
                    x.send(SET_OWNER, 0, struct.pack("<III", x.window, clipboard, 0))
                    state["owning"] = x.word(x.call(GET_OWNER, 0, struct.pack("<I", clipboard)), 8) == x.window
                    say("ready" if state["owning"] else "error another program holds the clipboard")
                elif line == b"A":
                    # The clipboard may have been taken meanwhile: a paste now
                    # would not be ours.
                    state["armed"] = state["owning"]
                    say("armed" if state["owning"] else "error another program took the clipboard")


try:
    main()
except Exception as error:
    say("error " + repr(error))
    sys.exit(1)
)py";

// Waits for one answer of the owner: `a` is the answer, or empty when none
// came within the given seconds.
std::string owner_answer(int seconds) { return "IFS= read -r -t " + std::to_string(seconds) + " a <&\"${owner[0]}\" || a=; "; }

std::string clipboard_script(const std::string &file, Py_ssize_t first_line) {
    return "set -e; export DISPLAY=:0; command -v xclip >/dev/null 2>&1; command -v xdotool >/dev/null 2>&1; "
           "command -v python3 >/dev/null 2>&1; "
           "f=" +
           file + "; trap 'rm -f -- \"$f\" \"$f\".*' EXIT; trap '' PIPE; s=" + std::to_string(first_line) +
           "; k=-1; "
           "coproc owner { exec python3 -I -S \"$f.owner\" 2>/dev/null; }; "
           "while IFS= read -r line; do k=$((k+1)); [ \"$k\" -ge \"$s\" ] || continue; "
           "if [ \"$k\" -gt \"$s\" ] && [ \"$SECONDS\" -ge " +
           std::to_string(kPasteSecondsPerCommand) +
           " ]; then "
           "trap - EXIT; echo \"mrcu-more $k\"; exit 0; fi; "
           "keys=; t=; if [ \"$k\" -gt 0 ]; then keys=Return; fi; "
           "if [ -n \"$line\" ]; then printf \"T%s\\n\" \"$line\" >&\"${owner[1]}\"; " +
           owner_answer(10) +
           "if [ \"$a\" != ready ]; then echo \"the clipboard was not taken: $a\" >&2; exit 1; fi; "
           "n=0; until [ \"$(xclip -selection clipboard -out 2>/dev/null)\" = \"$line\" ]; do "
           "n=$((n+1)); if [ \"$n\" -ge 100 ]; then echo clipboard does not hold the text >&2; exit 1; fi; sleep 0.02; done; "
           "printf \"A\\n\" >&\"${owner[1]}\"; " +
           owner_answer(10) +
           "if [ \"$a\" != armed ]; then echo \"the clipboard is no longer ours: $a\" >&2; exit 1; fi; "
           "keys=\"$keys ctrl+v\"; t=1; fi; "
           "if [ -n \"$keys\" ]; then echo \"mrcu-sending $k\"; xdotool key --clearmodifiers $keys; fi; "
           "if [ -n \"$t\" ]; then " +
           owner_answer(kPasteTakenSeconds) +
           "if [ \"$a\" != taken ]; then echo the paste was not taken >&2; exit 1; fi; fi; "
           "if [ -n \"$keys\" ]; then echo \"mrcu-sent $k\"; fi; "
           "done < \"$f\"";
}

struct PasteMark {
    std::string kind;  // "sending", "sent" or "more"
    Py_ssize_t line;
};

// The last line of a clipboard command's output, when it is one of the
// script's marks for a line below `lines`. The output may be long (a login
// shell's profile writes there too): only its end is read.
std::optional<PasteMark> last_paste_mark(py::handle output, Py_ssize_t lines) {
    if (!PyUnicode_Check(output.ptr())) return std::nullopt;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(output.ptr());
    py::object tail = py::reinterpret_steal<py::object>(PyUnicode_Substring(output.ptr(), std::max<Py_ssize_t>(0, length - 64), length));
    if (!tail) throw py::error_already_set();
    std::string end = message_text(tail);
    while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.pop_back();
    end = end.substr(end.find_last_of('\n') == std::string::npos ? 0 : end.find_last_of('\n') + 1);
    for (const char *kind : {"sending", "sent", "more"}) {
        const std::string prefix = std::string("mrcu-") + kind + " ";
        if (end.rfind(prefix, 0) != 0) continue;
        const std::string digits = end.substr(prefix.size());
        if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const long long line = std::stoll(digits);
        if (line >= lines) return std::nullopt;
        return PasteMark{kind, static_cast<Py_ssize_t>(line)};
    }
    return std::nullopt;
}

bool is_sdk_time_out(py::handle error) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    return str_of(type.attr("__module__")).find("e2b") != std::string::npos &&
           str_of(type.attr("__name__")).find("TimeoutException") != std::string::npos;
}

}  // namespace

// The route's failure carries how much of the text surely reached the
// desktop, for `type`: `_pasted` characters from its start, and whether
// exactly that much (`_pasted_exactly`) or possibly part of the next line
// too.
void write_via_clipboard(py::object self, py::object text) {
    const std::string file = "/tmp/mrcu-type-" + str_of(imp::uuid_uuid4()().attr("hex")) + ".txt";
    // Lines that finished commands have sent; the next command starts there.
    Py_ssize_t first_line = 0;
    Py_ssize_t lines = 0;
    std::vector<Py_ssize_t> line_ends;
    try {
        py::list parts = text.attr("split")("\n");
        lines = static_cast<Py_ssize_t>(parts.size());
        Py_ssize_t end = -1;
        for (py::handle part : parts) {
            end += 1 + PyUnicode_GET_LENGTH(part.ptr());
            line_ends.push_back(end);
        }
        py::object sdk = self.attr("_sandbox");
        py::object data = (text + py::str("\n")).attr("encode")("utf-8");
        // The owner first: the text (maybe a password) is never left on the
        // desktop by an upload that failed after it.
        sdk.attr("files").attr("write")(file + ".owner", py::bytes(kOwner));
        sdk.attr("files").attr("write")(file, data);
        for (;;) {
            py::object done = run_on_desktop(sdk.attr("commands"), py::str("bash -lc " + shell_quote(clipboard_script(file, first_line))));
            std::optional<PasteMark> mark = last_paste_mark(py::getattr(done, "stdout", py::none()), lines);
            if (!mark || mark->kind != "more" || mark->line <= first_line) break;
            first_line = mark->line;
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        py::object cause = e.value();
        Py_ssize_t sent = first_line;
        bool exactly = true;
        py::object output = py::getattr(cause, "stdout", py::none());
        if (PyUnicode_Check(output.ptr())) {
            // The command ran and ended: its marks say where.
            std::optional<PasteMark> mark = last_paste_mark(output, lines);
            if (mark && mark->line >= first_line && mark->kind == "sent") sent = mark->line + 1;
            if (mark && mark->line > first_line && mark->kind == "more") sent = mark->line;
            if (mark && mark->line >= first_line && mark->kind == "sending") {
                sent = mark->line;
                exactly = false;
            }
        } else if (first_line > 0 || is_sdk_time_out(cause)) {
            // The command may have pasted lines before it was cut off.
            exactly = false;
        }
        py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
            std::string(kClipboardFailure) + shell_quote(clipboard_script(file, first_line)) + ". Original error: " + repr_of(cause));
        PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
        error.attr("_pasted") = py::int_(sent > 0 ? line_ends[static_cast<std::size_t>(sent - 1)] : 0);
        error.attr("_pasted_exactly") = py::bool_(exactly);
        rethrow(error);
    }
}

void type_via_xdotool(py::object self, py::object text) {
    std::string command = "DISPLAY=:0 " + xdotool::type(str_of(text), 10);
    try {
        run_on_desktop(self.attr("_sandbox").attr("commands"), py::str(command));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_from(e, PyExc_RuntimeError, std::string(kXdotoolFailure) + repr_of(e.value()));
    }
}

namespace {

// One route of typing: the SDK's own (`write`) or the X clipboard.
Coro type_by(py::object self, py::object text, bool sdk_write) {
    py::object route = sdk_write ? py::object(self.attr("_sandbox").attr("write")) : py::object(self.attr("_write_via_clipboard"));
    co_await run(self, route, text);
    co_return py::none();
}

py::object slice(py::handle text, Py_ssize_t from, Py_ssize_t to) {
    PyObject *part = PyUnicode_Substring(text.ptr(), from, to);
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

// How much of the text the clipboard route's failure says reached the
// desktop, when the rest may be typed by the fallback. When the paste may
// have sent more than that (it was cut off part-way through a line, or timed
// out), nothing is typed again: the caller learns how much arrived.
Py_ssize_t pasted_before(const py::object &error, Py_ssize_t length) {
    py::object pasted = py::getattr(error, "_pasted", py::none());
    if (!PyLong_Check(pasted.ptr())) return 0;
    const Py_ssize_t raw = PyLong_AsSsize_t(pasted.ptr());
    if (raw == -1 && PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t count = std::clamp<Py_ssize_t>(raw, 0, length);
    if (truthy(py::getattr(error, "_pasted_exactly", py::bool_(true)))) return count;
    raise_from(error, errors::DesktopError,
               "typing stopped part-way: at least the first " + std::to_string(count) + " of the " + std::to_string(length) +
                   " characters arrived, and more of the text may have arrived after them; nothing was typed again");
}

}  // namespace

// ASCII goes through the SDK's own typing, other text is pasted through the X
// clipboard; each route falls back to the other kind when it fails. Input is
// never typed twice: the SDK's write() types its text as a series of
// commands of kWriteChunk characters, so a failure part-way would leave the
// first chunks typed; the chunks are handed to write() one at a time here,
// and the fallback types only what no finished chunk typed. The clipboard
// route pastes line by line and its failure says how far it got: the
// fallback types only the lines it never sent (see pasted_before). The trace
// shows lengths only: typed text may be a password.
Coro type_text(py::object self, py::object text) {
    require_str(text, "text");
    check_typed_text(text);
    const bool ascii = PyUnicode_IS_ASCII(text.ptr());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    dbg("type", {{"length", py::int_(length)}});
    Py_ssize_t typed_up_to = 0;
    Outcome typed;
    if (ascii) {
        do {
            Py_ssize_t end = std::min(length, typed_up_to + static_cast<Py_ssize_t>(kWriteChunk));
            typed = co_await try_await(type_by(self, slice(text, typed_up_to, end), true));
            if (typed) typed_up_to = end;
        } while (typed && typed_up_to < length);
    } else {
        typed = co_await try_await(type_by(self, text, false));
        if (!typed) typed_up_to = pasted_before(typed.error(), length);
    }
    if (typed) co_return py::none();
    py::object rest = slice(text, typed_up_to, length);
    dbg("type_fallback", {{"length", py::int_(length - typed_up_to)}, {"error", py::repr(typed.error())}});
    if (ascii) {
        co_await run(self, self.attr("_type_via_xdotool"), rest);
    } else {
        co_await run(self, self.attr("_sandbox").attr("write"), rest);
    }
    co_return py::none();
}

py::object normalize_key(py::handle key) {
    py::object k = key.attr("strip")().attr("lower")();
    if (k.equal(py::str("return"))) return py::str("enter");
    return k.attr("replace")("ctrl", "control");
}

// Every name is checked before anything is traced or sent, then pressed by
// E2B's name of its key in the desktop key table (the names the E2B SDK's
// press() has always sent); the combination reaches xdotool as one
// single-quoted argument after "--". xdotool skips a
// name it does not know and still succeeds, so its complaint on standard
// error is the only sign: the press is then reported as failed.
Coro keypress(py::object self, py::object keys) {
    py::list names = key_names_of(keys);
    py::list normalised;
    std::string combo;
    for (py::handle name : names) {
        checked_key_name(name, keys);
        py::object key = normalize_key(name);
        combo += (combo.empty() ? "" : "+") + checked_key_name(key, keys, KeyNames::e2b);
        normalised.append(key);
    }
    py::object value = py::len(normalised) > 1 ? py::object(normalised) : py::object(normalised[0]);
    dbg("keypress", {{"keys", names}, {"normalised", value}});
    Outcome pressed = co_await try_await(send_input(self, xdotool::key(combo)));
    // A failed command carries its standard error as well (the SDK's exit
    // error): a name xdotool cannot read at all fails the command.
    py::object outcome = pressed ? pressed.value() : pressed.error();
    py::object stderr_text = py::getattr(outcome, "stderr", py::none());
    std::string err = stderr_text.is_none() ? std::string() : str_of(stderr_text);
    std::string complaint;
    for (const char *sign : {"No such key name", "Invalid key sequence"}) {
        std::size_t at = err.find(sign);
        if (at != std::string::npos && complaint.empty()) complaint = err.substr(at, err.find('\n', at) - at);
    }
    if (!complaint.empty()) {
        std::string message = "xdotool does not know a key of " + repr_of(py::str(combo)) + ": " + complaint;
        if (!pressed) pressed.raise_from(errors::DesktopError, message);
        raise(errors::DesktopError, message);
    }
    if (!pressed) pressed.rethrow();
    co_return py::none();
}

}  // namespace mrcu::sandbox::e2b
