// mirel_computer_use.recording: what the recording browser is allowed, and
// its driver's place in the ledger of what the package started.
//
// The page the recorder opens is served by the desktop, and the desktop is
// not trusted: a program on it can serve any page at the stream URL. So the
// browser showing it reaches the stream URL's origin and nothing else, keeps
// nothing the page sends on disk (no downloads; the context keeps its
// storage in memory; no pop-up gets a video of its own), and runs in
// Chromium's sandbox wherever this process can have it.
//
// The origin is held in Chromium's network stack, not by Playwright's
// request routing: routing does not see a redirect from the stream's origin
// to another, a dedicated worker's WebSocket, a preconnect or WebRTC's UDP,
// and it would run a handler on the caller's event loop for every request
// the page makes elsewhere.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/ledger.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/recording_parts.hpp"

namespace mrcu::recording {
namespace {

// Every request that is not for the stream's origin goes to this proxy, and
// the resolver rules answer its name, like every name but the stream's host,
// with "not found": the request fails inside the browser, before anything
// leaves it. (Names under .invalid never resolve anywhere, RFC 6761.)
constexpr const char *kRefusingProxy = "http://refused.invalid:9";

// The canonical text of an IP address, as Chromium writes it in a URL
// (IPv6 without its brackets); empty for anything else.
std::string ip_literal(const std::string &host) {
    unsigned char address[16];
    char text[INET6_ADDRSTRLEN];
    for (int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, host.c_str(), address) == 1 && inet_ntop(family, address, text, sizeof text)) return text;
    }
    return {};
}

// A host name as the bypass and resolver rules can name it exactly: letters,
// digits, dots, hyphens and underscores. Anything else (a comma, a semicolon
// or a space would start a rule of its own) is refused.
bool plain_host_name(const std::string &host) {
    if (host.empty()) return false;
    for (char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
    }
    return true;
}

py::object port_of(py::handle parts) {
    try {
        return parts.attr("port");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    raise(PyExc_ValueError, "PlaywrightRecorder: stream URL has an invalid port");
}

}  // namespace

py::list confinement_switches(py::handle novnc_url) {
    py::object parts = imp::urllib_parse_urlsplit()(novnc_url);
    const std::string scheme = str_of(parts.attr("scheme").attr("lower")());
    py::object hostname = parts.attr("hostname");  // lower-cased, without brackets
    if (hostname.is_none() || !truthy(hostname)) raise(PyExc_ValueError, "PlaywrightRecorder: stream URL has no host");
    py::object port = port_of(parts);
    std::string host = ip_literal(str_of(hostname));
    const bool ipv6 = host.find(':') != std::string::npos;
    if (host.empty()) {
        host = str_of(hostname);
        if (!plain_host_name(host))
            raise(PyExc_ValueError, "PlaywrightRecorder: stream URL host '" + host + "' is not a plain host name or IP address");
    }
    const std::string authority = (ipv6 ? "[" + host + "]" : host) + ":" +
                                  (port.is_none() ? std::string(scheme == "https" ? "443" : "80") : str_of(port));
    // The page's WebSocket (noVNC's link to the desktop) goes to the same
    // host and port, as ws for an http page and wss for an https one.
    const std::string socket_scheme = scheme == "https" ? "wss" : "ws";

    py::list switches;
    switches.append("--proxy-server=" + std::string(kRefusingProxy));
    // Later rules win; "<-loopback>" takes back Chromium's own exception for
    // loopback addresses, which would let the page reach this host's services.
    switches.append("--proxy-bypass-list=<-loopback>;" + scheme + "://" + authority + ";" + socket_scheme + "://" + authority);
    // No name is looked up but the stream's: not the refusing proxy's, not a
    // name the page asks to prefetch.
    switches.append("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE " + host);
    // WebRTC sends UDP past any proxy; with this it has none.
    switches.append("--webrtc-ip-handling-policy=disable_non_proxied_udp");
    return switches;
}

py::dict launch_options(py::handle switches, bool sandbox) {
    py::dict options;
    options["headless"] = true;
    options["chromium_sandbox"] = sandbox;
    options["args"] = switches;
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

namespace {

void note_sandbox_off(const char *why) {
    State &s = *state;
    if (s.sandbox_noted) return;
    s.sandbox_noted = true;
    log("warning", "PlaywrightRecorder: Chromium's sandbox is off: %s", py::str(why));
}

}  // namespace

bool sandbox_wanted() {
    // Chromium refuses its sandbox to root ("Running as root without
    // --no-sandbox is not supported"), root of a user namespace included.
    if (::geteuid() == 0) {
        note_sandbox_off("this process runs as root, where Chromium cannot use it");
        return false;
    }
    return !state->sandbox_unusable;
}

bool sandbox_refused(const Outcome &launched) {
    if (!launched.matches(PyExc_Exception)) return false;
    // Chromium's own words ("No usable sandbox!"), or Playwright's summary of
    // them, which may stand in their place.
    const std::string text = str_of(launched.error());
    if (text.find("No usable sandbox") == std::string::npos && text.find("Chromium sandboxing failed") == std::string::npos) return false;
    state->sandbox_unusable = true;
    note_sandbox_off("Chromium found no usable sandbox for this user (no user namespaces, no setuid sandbox helper)");
    return true;
}

// ---- the driver process ------------------------------------------------------

namespace {

// Playwright's driver (a Node.js process, the parent of the browser) is a
// child of this process. Stopping Playwright closes its input, after which
// it closes the browser and exits; but a stop that finds the connection
// already gone (the end of a loop cancelled Playwright's reader first)
// closes nothing, and the driver and the browser would run until this
// process ends. So the driver is in the ledger (binding/ledger.hpp) from
// before its start to its end: a stop that leaves it running asks it to
// end, as do a loop that closes and the interpreter's exit. Its end request
// is SIGINT, a Ctrl-C: the driver then closes its browsers and exits (its
// SIGTERM handler closes the browsers and keeps the driver running). Its pid
// is Playwright's own record of the process it started; a Playwright that
// keeps none leaves the driver to its own stop.
py::object optional_attr(py::handle target, const char *name) {
    PyObject *found = nullptr;
    if (get_optional_attr(target.ptr(), name, &found) < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(found) : py::object(py::none());
}

py::object pid_at(py::handle start, std::initializer_list<const char *> path) {
    py::object at = py::reinterpret_borrow<py::object>(start);
    for (const char *field : path) {
        at = optional_attr(at, field);
        if (at.is_none()) return at;
    }
    return PyLong_Check(at.ptr()) ? at : py::object(py::none());
}

py::object driver_pid(py::handle cm) { return pid_at(cm, {"_client", "_transport", "_proc", "pid"}); }

// While the driver starts, Playwright holds its process only in the frames
// of the start (its client, the client's pipe transport, asyncio's
// subprocess transport while the pipes connect), not yet in the context
// manager. The ledger's intent reads it there, going down what the start
// awaits and into the tasks its objects hold (the client's own task, which
// spawns the driver), and changes nothing: the pid, or None before the
// driver is spawned and once the start has ended.
py::object task_coro(py::handle value) {
    if (!py::isinstance(value, imp::asyncio_task())) return py::none();
    return value.attr("get_coro")();
}

py::object pid_in_locals(const py::dict &locals) {
    for (auto item : locals) {
        for (auto path : {std::initializer_list<const char *>{"_transport", "_proc", "pid"}, {"_proc", "pid"}}) {
            py::object pid = pid_at(item.second, path);
            if (!pid.is_none()) return pid;
        }
    }
    return py::none();
}

py::object starting_driver_pid(py::object entering) {
    std::vector<py::object> todo{std::move(entering)};
    for (int visited = 0; visited < 64 && !todo.empty(); ++visited) {
        py::object at = std::move(todo.back());
        todo.pop_back();
        if (at.is_none()) continue;
        py::object frame = optional_attr(at, "cr_frame");
        if (frame.is_none()) frame = optional_attr(at, "gi_frame");
        if (!frame.is_none()) {
            py::dict locals(frame.attr("f_locals"));
            py::object pid = pid_in_locals(locals);
            if (!pid.is_none()) return pid;
            for (auto item : locals) {
                todo.push_back(task_coro(item.second));
                py::object fields = optional_attr(item.second, "__dict__");
                if (!PyDict_Check(fields.ptr())) continue;
                for (auto field : py::reinterpret_borrow<py::dict>(fields)) todo.push_back(task_coro(field.second));
            }
        }
        py::object next = optional_attr(at, "cr_await");
        if (next.is_none()) next = optional_attr(at, "gi_yieldfrom");
        py::object coro = task_coro(next);
        todo.push_back(coro.is_none() ? next : coro);
    }
    return py::none();
}

// The driver's pid as far as it is known: Playwright's record once the
// start has returned, the start's frames while it is under way.
py::object known_driver_pid(py::object cm, py::object entering) {
    py::object pid = driver_pid(cm);
    return pid.is_none() ? starting_driver_pid(std::move(entering)) : pid;
}

}  // namespace

// The intent that the ledger holds for a driver being started: its holder
// finds the pid.
ledger::Id note_driver_start(py::object cm, py::object entering) {
    py::object find = make_function(state.module(), "known_driver_pid", partial(known_driver_pid, std::move(cm), std::move(entering)), {});
    return ledger::add(ledger::Kind::Process, std::move(find), py::none(), py::int_(SIGINT), py::none());
}

void note_driver(py::handle cm) {
    py::object pid = driver_pid(cm);
    if (pid.is_none() || ledger::find_ref(ledger::Kind::Process, pid) != 0) return;
    ledger::add(ledger::Kind::Process, py::none(), pid, py::int_(SIGINT), py::none());
}

// The start is over: its intent becomes the driver's entry, or goes when
// Playwright holds no driver (it was never spawned, or a start that failed
// or was given up lost it). Whether the driver is known.
bool driver_start_ended(ledger::Id intent, py::handle cm) {
    py::object pid = driver_pid(cm);
    std::shared_ptr<ledger::Entry> entry = ledger::find(intent);
    if (!entry || pid.is_none() || ledger::find_ref(ledger::Kind::Process, pid) != 0) {
        ledger::close_entry(intent);
        return !pid.is_none();
    }
    ledger::created(intent, pid);
    entry->holder = py::none();
    return true;
}

// A driver asked to end here stays in the ledger until the interpreter's
// exit makes sure it did.
void driver_stopped(py::handle cm) {
    py::object pid = driver_pid(cm);
    if (pid.is_none()) return;
    if (!ledger::end_child(pid.cast<long>(), SIGINT)) ledger::close_ref(ledger::Kind::Process, pid);
}

}  // namespace mrcu::recording
