// The OpenSandbox desktop provider.
//
// The SDK is asynchronous, so every call is awaited directly on the caller's
// event loop: no threads, no locks. Every desktop operation is a shell
// command in the container; the desktop stack (Xvfb, the XFCE session, x11vnc,
// websockify serving noVNC) is started by the provider itself.
//
// Ownership: the provider owns the SDK handle of the live sandbox
// (`_sandbox`) and the HTTP transport that handle's connection settings
// carry. A sandbox that an attempt created and that is not handed to the
// caller (a failed bring-up, a handle replaced by a restore) is killed and
// its transport closed at once, so abandoned containers never run until
// their lifetime ends. A cancelled provision leaves its handle recorded, for
// `destroy` to kill.
//
// The command service answers a command only when it ends and the SDK gives
// that stream no read time-out, so every command the provider sends for the
// desktop carries a time-out of its own: the server stops the command, and
// the provider stops waiting a little later in case the server does not.
//
// The live view: x11vnc listens on the container's loopback only, behind a
// random password drawn for each desktop, and noVNC's page carries that
// password in its address. The address is therefore a secret: logs and
// error texts show it without its query.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/sandbox/base.hpp"

namespace mrcu::sandbox::opensandbox {
namespace {

constexpr const char *kModule = "mirel_computer_use.sandbox.opensandbox";
constexpr const char *kDefaultImage = "opensandbox/desktop:latest";
constexpr int kReconnectAttempts = 2;
constexpr double kReconnectRetryDelaySeconds = 1.0;
constexpr const char *kInstallMessage =
    "opensandbox package is required for sandbox='opensandbox'. Install with: pip install mirel-computer-use[opensandbox]";
constexpr const char *kBootInstallMessage =
    "opensandbox package is required. Install with: pip install mirel-computer-use[opensandbox]";
constexpr const char *kDisplayPrefix = "export DISPLAY=:0; ";
constexpr const char *kViewSuffix = "/vnc.html?autoconnect=true&reconnect=true&reconnect_delay=2000&resize=scale&quality=6&compression=2";
constexpr int kNoVncPort = 6080;

// Time-outs of the commands sent for the desktop, in seconds. The client
// waits kClientGraceSeconds longer than the server is asked to.
constexpr double kActionTimeoutSeconds = 15.0;
constexpr double kCaptureTimeoutSeconds = 30.0;
constexpr double kClientGraceSeconds = 5.0;
// Typing: xdotool waits kTypeDelayMs between keystrokes; a chunk of at most
// kTypeChunk characters gets a time-out sized to its length.
constexpr int kTypeDelayMs = 50;
constexpr std::size_t kTypeChunk = 200;
// Scrolling: at most this many notches per axis, sent in one command.
constexpr long kMaxScrollNotches = 50;
constexpr int kScrollDelayMs = 20;
// An input command that provably never reached the sandbox is sent again
// once, after this pause.
constexpr double kUnsentRetryDelaySeconds = 0.5;

// Outside names this module reaches at run time. The SDK is optional: a
// failed lookup is retried on the next use.
ImportedName sdk_sandbox{"opensandbox", "Sandbox"};
ImportedName sdk_connection_config{"opensandbox.config", "ConnectionConfig"};
ImportedName sdk_api_exception{"opensandbox.exceptions", "SandboxApiException"};
ImportedName sdk_run_command_opts{"opensandbox.models.execd", "RunCommandOpts"};
ImportedName sdk_adapter_factory{"opensandbox.adapters.factory", "AdapterFactory"};
ImportedName httpx_connect_error{"httpx", "ConnectError"};
ImportedName httpx_connect_timeout{"httpx", "ConnectTimeout"};
ImportedName datetime_timedelta{"datetime", "timedelta"};
ImportedName secrets_token_urlsafe{"secrets", "token_urlsafe"};
ImportedName secrets_token_hex{"secrets", "token_hex"};
ImportedName base64_b64decode{"base64", "b64decode"};
ImportedName ipaddress_ip_address{"ipaddress", "ip_address"};

PyObject *g_module = nullptr;  // kept for the life of the interpreter

py::object module_attr(const char *name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// Read from asyncio at each use, so a host that installs its own clock is
// honoured.
py::object asyncio_fn(const char *name) { return imp::asyncio().attr(name); }
py::object sleep_for(double seconds) { return asyncio_fn("sleep")(seconds); }

py::object timedelta_seconds(py::handle seconds) {
    py::dict kw;
    kw["seconds"] = seconds;
    return datetime_timedelta()(**kw);
}

void log_event(const char *level, const char *event, py::dict fields) { module_attr("logger").attr(level)(event, **fields); }

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::handle desktop_error() { return errors::get("DesktopError"); }

bool contains(const std::string &text, std::string_view needle) { return text.find(needle) != std::string::npos; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string strip(const std::string &s) {
    const char *ws = " \t\n\r\f\v";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// An address as it may appear in logs and errors: without its query, which
// carries the viewer's password.
std::string redact_url(const std::string &url) { return url.substr(0, url.find('?')); }

py::object redacted(py::handle url) { return url.is_none() ? py::object(py::none()) : py::object(py::str(redact_url(str_of(url)))); }

// POSIX single-quote method: bare when only [A-Za-z0-9_@%+=:,./-].
std::string shell_quote(const std::string &s) {
    if (s.empty()) return "''";
    bool bare = std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos);
    });
    if (bare) return s;
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The `text` of every output record, concatenated.
std::string join_texts(py::handle records) {
    std::string out;
    if (records.is_none()) return out;
    for (py::handle item : records) out += str_of(item.attr("text"));
    return out;
}

// -- coordinates and amounts ------------------------------------------------------

// A coordinate or amount as a whole number: ints as they are, other real
// numbers rounded; bool, text and non-finite numbers are refused.
long long to_whole(py::handle value, const char *what) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || v == Py_None) {
        raise(PyExc_TypeError, std::string(what) + " must be a number, not " + Py_TYPE(v)->tp_name);
    }
    if (PyLong_Check(v) || PyIndex_Check(v)) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v));
        if (!i) throw py::error_already_set();
        long long out = PyLong_AsLongLong(i.ptr());
        if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
        return out;
    }
    PyObject *f = PyNumber_Float(v);
    if (!f) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(what) + " must be a number, not " + Py_TYPE(v)->tp_name);
    }
    double d = PyFloat_AsDouble(f);
    Py_DECREF(f);
    if (!std::isfinite(d) || std::fabs(d) > 1e15) raise(PyExc_ValueError, std::string(what) + " must be a finite number");
    return std::llround(d);
}

std::string num(long long v) { return std::to_string(v); }

// -- key names --------------------------------------------------------------------

// Lower-case alias to the xdotool key name: the names of the agents'
// pyautogui vocabulary included, punctuation among them.
const std::vector<std::pair<const char *, const char *>> &key_map() {
    static const std::vector<std::pair<const char *, const char *>> table = {
        {"enter", "Return"}, {"return", "Return"}, {"escape", "Escape"}, {"esc", "Escape"}, {"tab", "Tab"},
        {"backspace", "BackSpace"}, {"delete", "Delete"}, {"space", "space"}, {"up", "Up"}, {"down", "Down"},
        {"left", "Left"}, {"right", "Right"}, {"home", "Home"}, {"end", "End"}, {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}, {"f1", "F1"}, {"f2", "F2"}, {"f3", "F3"}, {"f4", "F4"}, {"f5", "F5"},
        {"f6", "F6"}, {"f7", "F7"}, {"f8", "F8"}, {"f9", "F9"}, {"f10", "F10"}, {"f11", "F11"}, {"f12", "F12"},
        {"ctrl", "ctrl"}, {"control", "ctrl"}, {"alt", "alt"}, {"shift", "shift"}, {"super", "super"},
        {"meta", "super"}, {"win", "super"},
        // pyautogui's further names.
        {"del", "Delete"}, {"insert", "Insert"}, {"pgup", "Page_Up"}, {"pgdn", "Page_Down"},
        {"ctrlleft", "Control_L"}, {"ctrlright", "Control_R"}, {"altleft", "Alt_L"}, {"altright", "Alt_R"},
        {"shiftleft", "Shift_L"}, {"shiftright", "Shift_R"}, {"winleft", "Super_L"}, {"winright", "Super_R"},
        {"command", "super"}, {"cmd", "super"}, {"option", "alt"}, {"capslock", "Caps_Lock"},
        {"numlock", "Num_Lock"}, {"scrolllock", "Scroll_Lock"}, {"printscreen", "Print"}, {"prntscrn", "Print"},
        {"prtsc", "Print"}, {"pause", "Pause"}, {"volumeup", "XF86AudioRaiseVolume"},
        {"volumedown", "XF86AudioLowerVolume"}, {"volumemute", "XF86AudioMute"}, {"f13", "F13"}, {"f14", "F14"},
        {"f15", "F15"}, {"f16", "F16"}, {"f17", "F17"}, {"f18", "F18"}, {"f19", "F19"}, {"f20", "F20"},
        {" ", "space"}, {",", "comma"}, {".", "period"}, {"/", "slash"}, {";", "semicolon"}, {"'", "apostrophe"},
        {"[", "bracketleft"}, {"]", "bracketright"}, {"\\", "backslash"}, {"-", "minus"}, {"=", "equal"},
        {"`", "grave"}, {"!", "exclam"}, {"@", "at"}, {"#", "numbersign"}, {"$", "dollar"}, {"%", "percent"},
        {"^", "asciicircum"}, {"&", "ampersand"}, {"*", "asterisk"}, {"(", "parenleft"}, {")", "parenright"},
        {"_", "underscore"}, {"+", "plus"}, {"{", "braceleft"}, {"}", "braceright"}, {"|", "bar"}, {":", "colon"},
        {"\"", "quotedbl"}, {"<", "less"}, {">", "greater"}, {"?", "question"}, {"~", "asciitilde"},
        {"\n", "Return"}, {"\t", "Tab"},
    };
    return table;
}

// Python's str.strip() on a key name (a lone blank or tab is a key name of
// its own and is kept).
py::object strip_key(py::handle part) {
    py::object s = py::str(part);
    if (py::len(s) == 1) return s;
    return s.attr("strip")();
}

py::object map_key(py::handle part, py::handle table) {
    py::object stripped = strip_key(part);
    py::object mapped = table.attr("get")(stripped.attr("lower")());
    return mapped.is_none() ? stripped : mapped;
}

// A key combination for `xdotool key`: a list names the keys, a text is
// split at "+" and "-" unless it is one key name as a whole ("-", "+").
py::object xdotool_key(py::handle keys) {
    py::object table = module_attr("_KEY_MAP");
    py::list parts;
    if (PyUnicode_Check(keys.ptr())) {
        py::object whole = strip_key(keys);
        if (py::len(whole) == 1 || truthy(table.attr("__contains__")(whole.attr("lower")()))) {
            parts.append(whole);
        } else {
            parts = py::reinterpret_borrow<py::list>(keys.attr("replace")("-", "+").attr("split")("+"));
        }
    } else {
        for (py::handle k : keys) parts.append(k);
    }
    py::list mapped;
    for (py::handle part : parts) mapped.append(map_key(part, table));
    return py::str("+").attr("join")(mapped);
}

// -- the command channel ------------------------------------------------------------

// A failure the SDK reports for a request that never reached the server
// (no connection could be made): only then may an input be sent again.
bool never_sent(py::handle exc) {
    py::object connect_error, connect_timeout;
    try {
        connect_error = py::reinterpret_borrow<py::object>(httpx_connect_error.get());
        connect_timeout = py::reinterpret_borrow<py::object>(httpx_connect_timeout.get());
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    py::object current = py::reinterpret_borrow<py::object>(exc);
    for (int depth = 0; depth < 8 && !current.is_none(); ++depth) {
        if (is_instance(current, connect_error) || is_instance(current, connect_timeout)) return true;
        PyObject *cause = PyException_GetCause(current.ptr());
        if (!cause) cause = PyException_GetContext(current.ptr());
        if (!cause) break;
        current = py::reinterpret_steal<py::object>(cause);
    }
    return false;
}

// Runs `text` on the live handle; returns (stdout, stderr, error or None).
// `timeout` (seconds or None) is asked of the server and bounds the wait.
Coro execute(py::object self, py::object text, bool background, py::object timeout) {
    py::dict kw;
    kw["background"] = py::bool_(background);
    if (!timeout.is_none()) kw["timeout"] = timedelta_seconds(timeout);
    py::object opts = py::reinterpret_borrow<py::object>(sdk_run_command_opts.get())(**kw);
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) raise(PyExc_RuntimeError, "OpenSandbox is not provisioned");
    py::object call = handle.attr("commands").attr("run")(text, py::arg("opts") = opts);
    py::object result;
    bool timed_out = false;
    if (timeout.is_none()) {
        result = co_await std::move(call);
    } else {
        double bound = py::float_(timeout).cast<double>() + kClientGraceSeconds;
        try {
            result = co_await asyncio_fn("wait_for")(std::move(call), bound);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            timed_out = true;
        }
        if (timed_out) raise(PyExc_TimeoutError, "no answer within " + str_of(py::float_(bound)) + "s");
    }
    py::object logs = py::getattr(result, "logs", py::none());
    std::string out, err;
    if (!logs.is_none()) {
        out = join_texts(logs.attr("stdout"));
        err = join_texts(logs.attr("stderr"));
    }
    co_return py::make_tuple(py::str(out), py::str(err), py::getattr(result, "error", py::none()));
}

std::string command_failed(py::handle error) {
    return "Command failed: " + str_of(error.attr("name")) + ": " + str_of(error.attr("value"));
}

// A display-bound command: (stripped stdout, stderr). Every ordinary failure
// becomes DesktopError.
Coro run_display_full(py::object self, py::object cmd, bool background, py::object timeout) {
    py::object outcome;
    try {
        py::str text(std::string(kDisplayPrefix) + str_of(cmd));
        outcome = co_await execute(self, text, background, timeout);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || e.matches(desktop_error())) throw;
        raise_from(e, desktop_error(), "xdotool/scrot command error: " + str_of(e.value()));
    }
    py::object error = outcome[py::int_(2)];
    std::string err = str_of(outcome[py::int_(1)]);
    if (!error.is_none()) raise(desktop_error(), command_failed(error) + "\nstderr: " + err);
    co_return py::make_tuple(py::str(strip(str_of(outcome[py::int_(0)]))), py::str(err));
}

Coro run_display(py::object self, py::object cmd, py::object background, py::object timeout) {
    py::object outcome = co_await run_display_full(self, cmd, truthy(background), timeout);
    co_return py::object(outcome[py::int_(0)]);
}

Coro run_raw(py::object self, py::object cmd, py::object background, py::object timeout) {
    if (timeout.is_none()) timeout = self.attr("_provision_timeout");
    const bool bg = truthy(background);
    py::object outcome = co_await execute(self, cmd, bg, timeout);
    py::object error = outcome[py::int_(2)];
    if (!error.is_none() && !bg) raise(desktop_error(), command_failed(error));
    co_return py::object(outcome[py::int_(0)]);
}

py::object run_cmd(py::handle self, const std::string &cmd, double timeout) {
    return self.attr("_run")(py::str(cmd), py::arg("timeout") = timeout);
}

py::object run_raw_cmd(py::handle self, const std::string &cmd) { return self.attr("_run_raw")(py::str(cmd)); }

// Input reaches the desktop at most once: a failed command is sent again
// only when it provably never left this process.
Coro send_input(py::object self, std::string cmd, double timeout) {
    py::object failure;
    try {
        co_await run_cmd(self, cmd, timeout);
        co_return py::none();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || !e.matches(desktop_error()) || !never_sent(e.value())) throw;
        failure = e.value();
    }
    co_await sleep_for(kUnsentRetryDelaySeconds);
    co_await run_cmd(self, cmd, timeout);
    co_return py::none();
}

// -- construction ---------------------------------------------------------------------

py::object init(Args &a) {
    py::object self = a[0], config = a[1];
    try {
        py::object sdk = imp::importlib_import_module()(py::str("opensandbox"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, PyExc_ImportError, kInstallMessage);
    }
    py::object key = config.attr("opensandbox_api_key");
    self.attr("_api_key") = (key.is_none() || !truthy(key)) ? py::str("") : key;
    self.attr("_url") = config.attr("opensandbox_url");
    self.attr("_use_server_proxy") = config.attr("opensandbox_server_proxy");
    py::object image = config.attr("sandbox_image");
    self.attr("_image") = truthy(image) ? image : py::str(kDefaultImage);
    self.attr("_timeout") = config.attr("sandbox_timeout");
    self.attr("_provision_timeout") = config.attr("sandbox_provision_timeout");
    self.attr("_ready_timeout") = config.attr("sandbox_ready_timeout");
    self.attr("_request_timeout") = config.attr("sandbox_request_timeout");
    self.attr("_sandbox") = py::none();
    self.attr("_sandbox_id") = py::none();
    self.attr("_novnc_url") = py::none();
    self.attr("_steady_state_degraded") = py::bool_(false);
    std::string hex = str_of(imp::uuid_uuid4()().attr("hex"));
    self.attr("_screenshot_tmp") = py::str("/tmp/_mrcu_screen_" + hex.substr(0, 8) + ".png");
    self.attr("_dimensions") = py::none();
    self.attr("_captures") = py::int_(0);
    return py::none();
}

// -- connection, boot and teardown ----------------------------------------------------

bool is_loopback_host(const std::string &host_port) {
    std::string host = host_port;
    if (!host.empty() && host[0] == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else {
        host = host.substr(0, host.find('/'));
        if (std::count(host.begin(), host.end(), ':') == 1) host = host.substr(0, host.find(':'));
    }
    if (lower(host) == "localhost") return true;
    try {
        return truthy(ipaddress_ip_address()(py::str(host)).attr("is_loopback"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// Warned URLs, so each insecure server is named once per process.
py::set &warned_urls() {
    static py::set *set = new py::set();  // lives as long as the interpreter
    return *set;
}

py::object resolve_connection(Args &a) {
    py::object self = a[0], cfg_cls = a[1], request_timeout = a[2];
    py::object split = imp::mrcu_split_scheme()(self.attr("_url"), "http");
    py::object protocol = split[py::int_(0)], domain = split[py::int_(1)];
    py::object key = self.attr("_api_key");
    if (truthy(key) && str_of(protocol) == "http" && !is_loopback_host(str_of(domain))) {
        py::str base(str_of(protocol) + "://" + str_of(domain));
        if (!warned_urls().contains(base)) {
            warned_urls().add(base);
            py::dict fields;
            fields["url"] = base;
            log_event("warning", "opensandbox_plain_http_api_key", fields);
        }
    }
    py::dict kw;
    kw["domain"] = domain;
    kw["protocol"] = protocol;
    kw["api_key"] = truthy(key) ? key : py::object(py::none());
    kw["request_timeout"] = timedelta_seconds(request_timeout);
    kw["use_server_proxy"] = self.attr("_use_server_proxy");
    return py::make_tuple(protocol, domain, cfg_cls(**kw));
}

py::object import_sdk(Args &a) {
    py::object error_cls = a[1];
    try {
        return py::make_tuple(sdk_sandbox.get(), sdk_connection_config.get(), sdk_api_exception.get());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, error_cls, kBootInstallMessage);
    }
}

std::string describe_api_failure(py::handle exc, const std::string &op, py::handle base) {
    py::object status = py::getattr(exc, "status_code", py::none());
    long code = 0;
    if (!status.is_none()) {
        PyObject *as_long = PyNumber_Long(status.ptr());
        if (as_long) {
            code = PyLong_AsLong(as_long);
            Py_DECREF(as_long);
        }
        if (PyErr_Occurred()) PyErr_Clear();
    }
    if (code >= 300 && code < 400) {
        return "OpenSandbox lifecycle API returned HTTP " + std::to_string(code) + " (redirect). Requests go to " + str_of(base) +
               "/\u2026 \u2014 use the canonical management URL (scheme + host + port). Set MRCU_OPENSANDBOX_URL to an https:// URL if "
               "the server redirects http\u2192https.";
    }
    return describe_exception(exc, op, base);
}

// Kills a sandbox this object no longer hands out and closes its transport;
// failures are logged, a cancellation passes.
Coro discard(py::object handle) {
    py::object failure;
    try {
        co_await handle.attr("kill")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    if (failure) {
        py::dict fields;
        fields["backend"] = py::str("opensandbox");
        fields["error"] = py::str(failure);
        log_event("warning", "sandbox_destroy_error", fields);
    }
    co_await handle.attr("close")();  // the SDK's close never raises
    co_return py::none();
}

Coro connect_steady_state(py::object self, py::object sandbox_cls, py::object sandbox_id, py::object steady_config) {
    py::object last;
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
        try {
            py::object handle = co_await sandbox_cls.attr("connect")(sandbox_id, py::arg("connection_config") = steady_config);
            co_return handle;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            last = e.value();
        }
        if (attempt + 1 < kReconnectAttempts) co_await sleep_for(kReconnectRetryDelaySeconds);
    }
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["attempts"] = py::int_(kReconnectAttempts);
    fields["error"] = py::str(last);
    fields["degraded_timeout"] = self.attr("_provision_timeout");
    log_event("warning", "sandbox_reconnect_failed", fields);
    co_return py::none();
}

Coro reconnect_for_steady_state(py::object self, py::object sandbox_cls, py::object cfg_cls, py::object created) {
    py::object conn = self.attr("_resolve_connection")(cfg_cls, py::arg("request_timeout") = self.attr("_request_timeout"));
    py::object steady = co_await self.attr("_connect_steady_state")(sandbox_cls, created.attr("id"), conn[py::int_(2)]);
    self.attr("_steady_state_degraded") = py::bool_(steady.is_none());
    if (steady.is_none()) co_return created;
    co_await created.attr("connection_config").attr("close_transport_if_owned")();
    co_return steady;
}

Coro boot(py::object self, py::object error_cls, py::object op, py::object create_kwargs) {
    py::object sdk = self.attr("_import_sdk")(error_cls);
    py::object sandbox_cls = sdk[py::int_(0)], cfg_cls = sdk[py::int_(1)], api_exc = sdk[py::int_(2)];
    py::object conn = self.attr("_resolve_connection")(cfg_cls, py::arg("request_timeout") = self.attr("_provision_timeout"));
    py::object protocol = conn[py::int_(0)], domain = conn[py::int_(1)], cfg = conn[py::int_(2)];
    py::object base = cfg.attr("get_base_url")();

    py::object created, failure;
    try {
        py::dict kw;
        kw["connection_config"] = cfg;
        kw["timeout"] = timedelta_seconds(self.attr("_timeout"));
        kw["ready_timeout"] = timedelta_seconds(self.attr("_ready_timeout"));
        for (auto item : py::reinterpret_borrow<py::dict>(create_kwargs)) kw[item.first] = item.second;
        created = co_await sandbox_cls.attr("create")(**kw);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    if (failure) {
        std::string message = is_instance(failure, api_exc)
                                  ? str_of(self.attr("_describe_api_failure")(failure, py::arg("op") = op, py::arg("base") = base))
                                  : describe_exception(failure, str_of(op), base);
        raise_from(failure, error_cls, message);
    }

    py::object previous = self.attr("_sandbox");
    self.attr("_sandbox") = created;
    if (!previous.is_none() && !previous.is(created)) co_await discard(previous);

    try {
        co_await self.attr("_bring_up_after_create")(protocol, domain);
        py::object live = co_await self.attr("_reconnect_for_steady_state")(sandbox_cls, cfg_cls, created);
        self.attr("_sandbox") = live;
        co_return py::none();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    // This attempt's sandbox is nobody's: the caller gets the error, not it.
    if (py::object(self.attr("_sandbox")).is(created)) {
        self.attr("_sandbox") = py::none();
        self.attr("_novnc_url") = py::none();
    }
    co_await discard(created);
    rethrow(failure);
}

Coro provision(py::object self) {
    py::dict kw;
    kw["image"] = self.attr("_image");
    co_await self.attr("_boot")(py::arg("error_cls") = errors::get("SandboxProvisionError"), py::arg("op") = "OpenSandbox provision", **kw);
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["stream_url"] = redacted(self.attr("_novnc_url"));
    log_event("info", "sandbox_provisioned", fields);
    co_return py::none();
}

Coro destroy(py::object self) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) co_return py::none();
    co_await discard(handle);
    self.attr("_sandbox") = py::none();
    self.attr("_novnc_url") = py::none();
    co_return py::none();
}

// -- desktop bring-up -------------------------------------------------------------------

std::string view_address(const std::string &protocol, const std::string &domain, const std::string &endpoint, const std::string &password) {
    std::size_t slash = endpoint.find('/');
    std::string authority = slash == std::string::npos ? endpoint : endpoint.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : endpoint.substr(slash);
    std::size_t colon = authority.rfind(':');
    std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    if (host == "127.0.0.1" || host == "localhost") {
        std::size_t dc = domain.rfind(':');
        std::string management = dc == std::string::npos ? domain : domain.substr(0, dc);
        authority = port.empty() ? management : management + ":" + port;
    }
    return protocol + "://" + authority + path + kViewSuffix + "&password=" + password;
}

Coro wait_for_port(py::object self, py::object port, py::object label, py::object log_path, py::object attempts) {
    const long n = attempts.cast<long>();
    const std::string p = str_of(port);
    for (long i = 0; i < n; ++i) {
        py::object out = co_await run_raw_cmd(self, "nc -z 127.0.0.1 " + p + " 2>/dev/null && echo OPEN || echo CLOSED");
        if (contains(str_of(out), "OPEN")) co_return py::none();
        co_await sleep_for(1.0);
    }
    py::object tail = co_await run_raw_cmd(self, "tail -n 30 " + str_of(log_path) + " 2>/dev/null || true");
    raise(desktop_error(), str_of(label) + " did not bind :" + p + " within " + std::to_string(n) + "s.\n--- " + str_of(log_path) +
                               " ---\n" + str_of(tail));
}

Coro setup_desktop(py::object self) {
    py::object out = co_await run_raw_cmd(self, "pgrep -x Xvfb || echo NOT_RUNNING");
    if (contains(str_of(out), "NOT_RUNNING")) {
        // No X server runs: a lock file left by one (a restored snapshot
        // keeps files, not processes) would make Xvfb refuse display :0.
        co_await run_raw_cmd(self,
                             "mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix && rm -f /tmp/.X11-unix/X0 /tmp/.X0-lock 2>/dev/null; true");
        co_await run_raw_cmd(self, "nohup Xvfb :0 -ac -screen 0 1280x800x24 >/tmp/xvfb.log 2>&1 &");
        bool ready = false;
        for (int i = 0; i < 20 && !ready; ++i) {
            py::object poll = co_await run_raw_cmd(self, "test -S /tmp/.X11-unix/X0 && echo READY || echo WAIT");
            ready = contains(str_of(poll), "READY");
            if (!ready) co_await sleep_for(1.0);
        }
        if (!ready) {
            py::object tail = co_await run_raw_cmd(self, "tail -n 20 /tmp/xvfb.log 2>/dev/null || true");
            raise(desktop_error(), "Xvfb failed to create :0 socket within 20s.\n" + str_of(tail));
        }
        co_await run_raw_cmd(self, "nohup env DISPLAY=:0 dbus-launch startxfce4 >/tmp/xfce.log 2>&1 &");
    }
    // The VNC server is (re)started with this desktop's password, also on a
    // container whose display already runs: the viewer address must carry
    // the password that is in force. The password travels as a file that
    // x11vnc deletes once read, never on a command line.
    std::string pass_file = "/tmp/.mrcu-vnc-" + str_of(secrets_token_hex()(8));
    py::object password = self.attr("_vnc_password");
    co_await self.attr("_sandbox").attr("files").attr("write_file")(py::str(pass_file), py::bytes(str_of(password) + "\n"));
    co_await run_raw_cmd(self, "if pgrep -x x11vnc >/dev/null; then pkill -x x11vnc; sleep 1; fi; true");
    co_await run_raw_cmd(self, "nohup x11vnc -display :0 -forever -shared -localhost -passwdfile rm:" + pass_file +
                                   " -rfbport 5900 >/tmp/x11vnc.log 2>&1 &");
    co_await self.attr("_wait_for_port")(5900, "x11vnc", "/tmp/x11vnc.log", 20);
    // Only the daemon goes to the background, its output away from the
    // command's: the command service answers once the output closes.
    co_await run_raw_cmd(self, "pgrep -x websockify >/dev/null || { nohup websockify --web=/opt/novnc 0.0.0.0:6080 "
                               "127.0.0.1:5900 >/tmp/websockify.log 2>&1 & }");
    co_await self.attr("_wait_for_port")(kNoVncPort, "websockify", "/tmp/websockify.log", 20);
    py::dict fields;
    fields["sandbox_type"] = py::str("opensandbox");
    log_event("debug", "desktop_stack_ready", fields);
    co_return py::none();
}

bool display_ready(const std::string &output) {
    if (strip(output).empty()) return false;
    std::string l = lower(output);
    for (const char *bad : {"unable to connect", "can't open display", "failed creating", "error"})
        if (contains(l, bad)) return false;
    return true;
}

Coro wait_for_display(py::object self, py::object max_attempts) {
    const long n = max_attempts.cast<long>();
    for (long attempt = 1; attempt <= n; ++attempt) {
        py::object handle = self.attr("_sandbox");
        py::object run = handle.attr("commands").attr("run")("DISPLAY=:0 xdotool getmouselocation 2>&1 || true");
        py::object result = co_await asyncio_fn("wait_for")(std::move(run), self.attr("_provision_timeout"));
        py::object logs = py::getattr(result, "logs", py::none());
        std::string output;
        if (!logs.is_none()) output = join_texts(logs.attr("stdout")) + join_texts(logs.attr("stderr"));
        if (display_ready(output)) co_return py::none();
        if (attempt % 5 == 0) {
            py::dict fields;
            fields["attempt"] = py::int_(attempt);
            fields["max_attempts"] = max_attempts;
            log_event("debug", "waiting_for_display", fields);
        }
        co_await sleep_for(2.0);
    }
    raise(desktop_error(), "X display :0 not ready after " + std::to_string(n * 2) +
                               "s \u2014 xdotool cannot connect. Xvfb may have crashed.");
}

Coro bring_up_after_create(py::object self, py::object protocol, py::object domain) {
    py::object handle = self.attr("_sandbox");
    py::object endpoint = (co_await handle.attr("get_endpoint")(kNoVncPort)).attr("endpoint");
    if (!PyUnicode_Check(endpoint.ptr())) raise(PyExc_TypeError, "OpenSandbox endpoint is not text: " + repr_of(endpoint));
    py::object password = secrets_token_urlsafe()(6);  // 8 characters: all that VNC authentication uses
    self.attr("_vnc_password") = password;
    std::string url = view_address(str_of(protocol), str_of(domain), str_of(endpoint), str_of(password));
    self.attr("_novnc_url") = py::str(url);

    py::object failure;
    try {
        co_await self.attr("_setup_desktop")();
        co_await self.attr("_wait_for_display")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || !e.matches(desktop_error())) throw;
        failure = e.value();
    }
    if (failure) {
        raise_from(failure, errors::get("SandboxProvisionError"), describe_exception(failure, "Desktop setup", py::str(redact_url(url))));
    }

    py::object id = py::getattr(handle, "id", py::none());
    if (id.is_none() || !truthy(id)) {
        try {
            py::object info = co_await handle.attr("get_info")();
            id = info.attr("id");
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            id = py::getattr(handle, "id", py::none());
        }
    }
    self.attr("_sandbox_id") = id;
    co_return py::none();
}

// -- snapshots --------------------------------------------------------------------------

bool is_not_found(py::handle exc) {
    py::object api_exc;
    try {
        api_exc = py::reinterpret_borrow<py::object>(sdk_api_exception.get());
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    if (!is_instance(exc, api_exc)) return false;
    py::object status = py::getattr(exc, "status_code", py::none());
    return !status.is_none() && status.equal(py::int_(404));
}

Coro delete_with(py::object service, py::object ref) {
    co_await service.attr("delete_snapshot")(ref);
    co_return py::none();
}

// Deletes the snapshot; one that no longer exists counts as deleted, any
// other failure raises SnapshotError.
Coro delete_snapshot(py::object self, py::object ref) {
    py::object failure;
    py::object handle = self.attr("_sandbox");
    py::object cleanup;
    try {
        if (!handle.is_none()) {
            co_await delete_with(handle.attr("_sandbox_service"), ref);
        } else {
            py::object pair = self.attr("_transient_snapshot_service")();
            cleanup = pair[py::int_(1)];
            co_await delete_with(pair[py::int_(0)], ref);
        }
    } catch (py::error_already_set &e) {
        failure = e.value();  // a cancellation too: the transport is closed first
    }
    if (cleanup) co_await cleanup();
    if (!failure) co_return py::none();
    if (!is_instance(failure, PyExc_Exception)) rethrow(failure);
    if (is_not_found(failure)) co_return py::none();
    raise_from(failure, errors::get("SnapshotError"), describe_exception(failure, "OpenSandbox delete_snapshot " + str_of(ref), self.attr("_url")));
}

Coro close_transport(py::object config) {
    try {
        co_await config.attr("close_transport_if_owned")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    co_return py::none();
}

py::object transient_snapshot_service(Args &a) {
    py::object self = a[0];
    py::object factory = py::reinterpret_borrow<py::object>(sdk_adapter_factory.get());
    py::object cfg_cls = py::reinterpret_borrow<py::object>(sdk_connection_config.get());
    py::object conn = self.attr("_resolve_connection")(cfg_cls, py::arg("request_timeout") = self.attr("_request_timeout"));
    py::object config = conn[py::int_(2)].attr("with_transport_if_missing")();
    py::object service = factory(config).attr("create_sandbox_service")();
    py::object cleanup = make_async_function(FunctionSpec{"cleanup", "OpenSandboxComputer._transient_snapshot_service.cleanup", kModule,
                                                          "Closes the transport of the transient snapshot service.", {}},
                                             [config](Args &) { return close_transport(config); });
    return py::make_tuple(service, cleanup);
}

Coro wait_for_snapshot_ready(py::object self, py::object snapshot_id) {
    py::object service = self.attr("_sandbox").attr("_sandbox_service");
    const long budget = self.attr("_provision_timeout").cast<long>();
    const long polls = std::max(1L, budget);
    for (long i = 0; i < polls; ++i) {
        py::object info = co_await service.attr("get_snapshot")(snapshot_id);
        py::object status = py::getattr(info, "status", py::none());
        py::object state = status.is_none() ? py::object(py::none()) : py::getattr(status, "state", py::none());
        if (!state.is_none() && state.equal(py::str("Ready"))) co_return py::none();
        if (!state.is_none() && state.equal(py::str("Failed"))) {
            std::string text = "OpenSandbox snapshot " + str_of(snapshot_id) + " failed: ";
            py::object reason = py::getattr(status, "reason", py::none()), message = py::getattr(status, "message", py::none());
            if (!reason.is_none() && truthy(reason)) text += str_of(reason);
            text += " ";
            if (!message.is_none() && truthy(message)) text += str_of(message);
            raise(errors::get("SnapshotError"), strip(text));
        }
        co_await sleep_for(1.0);
    }
    raise(errors::get("SnapshotError"),
          "OpenSandbox snapshot " + str_of(snapshot_id) + " did not become Ready within " + std::to_string(budget) + "s.");
}

Coro snapshot(py::object self) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) raise(errors::get("SnapshotError"), "Cannot snapshot: OpenSandbox is not provisioned.");
    try {
        co_await self.attr("get_dimensions")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    py::handle snapshot_error = errors::get("SnapshotError");
    py::object failure, id;
    try {
        py::object info = co_await handle.attr("create_snapshot")();
        id = py::getattr(info, "id", py::none());
        if (id.is_none() || !truthy(id)) raise(snapshot_error, "OpenSandbox create_snapshot succeeded but no snapshot id is available.");
        co_await self.attr("_wait_for_snapshot_ready")(id);
        co_return id;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    // A snapshot that will not be handed out is not left on the server.
    if (id && !id.is_none() && truthy(id)) {
        try {
            co_await delete_with(handle.attr("_sandbox_service"), id);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            py::dict fields;
            fields["ref"] = id;
            fields["error"] = py::str(e.value());
            log_event("warning", "opensandbox_delete_snapshot_failed", fields);
        }
    }
    if (is_instance(failure, snapshot_error)) rethrow(failure);
    raise_from(failure, snapshot_error, describe_exception(failure, "OpenSandbox create_snapshot", self.attr("_url")));
}

Coro resume_from(py::object self, py::object ref, py::object kind) {
    if (!PyUnicode_Check(kind.ptr()) || !kind.equal(py::str("snapshot")))
        raise(errors::get("ResumeError"), "OpenSandbox resume_from only supports kind='snapshot', got " + repr_of(kind));
    py::dict kw;
    kw["snapshot_id"] = ref;
    co_await self.attr("_boot")(py::arg("error_cls") = errors::get("ResumeError"),
                                py::arg("op") = py::str("OpenSandbox resume from snapshot " + str_of(ref)), **kw);
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["ref"] = ref;
    fields["stream_url"] = redacted(self.attr("_novnc_url"));
    log_event("info", "sandbox_resumed", fields);
    co_return py::none();
}

// -- screen ------------------------------------------------------------------------------

Coro get_dimensions(py::object self) {
    py::object cached = self.attr("_dimensions");
    if (!cached.is_none()) co_return cached;
    try {
        py::object out = co_await run_cmd(self, "xdotool getdisplaygeometry", kActionTimeoutSeconds);
        py::list fields = out.attr("split")();
        if (py::len(fields) == 2) {
            py::object w = py::int_(fields[0]), h = py::int_(fields[1]);
            py::object pair = py::make_tuple(w, h);
            self.attr("_dimensions") = pair;
            co_return pair;
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    cached = self.attr("_dimensions");
    co_return cached.is_none() ? py::object(py::make_tuple(1280, 800)) : cached;
}

Coro capture_screen(py::object self, py::object path, py::object use_import) {
    // The file is removed first, so a capture that writes nothing can never
    // hand out an earlier image.
    std::string p = str_of(path);
    std::string capture = truthy(use_import) ? "import -window root " + p : "scrot -o " + p;
    co_await run_cmd(self, "rm -f " + p + " && " + capture, kCaptureTimeoutSeconds);
    py::object data = co_await run_cmd(self, "base64 -w 0 " + p + "; rc=$?; rm -f " + p + "; exit $rc", kCaptureTimeoutSeconds);
    co_return data;
}

Coro screenshot_with_tool(py::object self, py::object tool, py::object path) {
    try {
        py::object data = co_await self.attr("_capture_screen")(path, py::bool_(str_of(tool) == "import"));
        co_return data;
    } catch (py::error_already_set &e) {
        if (!e.matches(desktop_error())) throw;
        std::string text = str_of(e.value());
        if (!contains(text, "command not found") && !contains(text, "127")) throw;
    }
    co_return py::none();  // the tool is not installed
}

// A capture is good only when it decodes to a PNG image with content.
void check_png(py::handle b64) {
    std::string text = str_of(b64);
    bool ok = false;
    if (!text.empty()) {
        try {
            py::bytes raw = base64_b64decode()(py::str(text), py::arg("validate") = true);
            std::string bytes = raw;
            ok = bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }
    }
    if (!ok) raise(desktop_error(), "screenshot produced no PNG image (" + std::to_string(text.size()) + " base64 characters)");
}

Coro screenshot(py::object self, py::object /*text*/) {
    // Each capture has a file of its own, so concurrent captures never read
    // each other's (or a half-written) file.
    long n = self.attr("_captures").cast<long>() + 1;
    self.attr("_captures") = py::int_(n);
    std::string base = str_of(self.attr("_screenshot_tmp"));
    py::str path(n == 1 ? base : base.substr(0, base.size() - 4) + "_" + std::to_string(n) + ".png");
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool retry = false;
        try {
            py::object data = co_await self.attr("_screenshot_with_tool")("scrot", path);
            if (data.is_none()) data = co_await self.attr("_screenshot_with_tool")("import", path);
            if (data.is_none())
                raise(desktop_error(), "Neither scrot nor ImageMagick 'import' is available. Build the custom desktop image with scrot installed.");
            check_png(data);
            co_return data;
        } catch (py::error_already_set &e) {
            if (!e.matches(desktop_error()) || !contains(str_of(e.value()), "Can't open X display")) throw;
            retry = true;
        }
        if (retry) co_await sleep_for(2.0);
    }
    raise(desktop_error(), "screenshot failed after 3 retries");
}

// -- mouse and keyboard -----------------------------------------------------------------

std::string at(py::handle x, py::handle y) { return num(to_whole(x, "x")) + " " + num(to_whole(y, "y")); }

Coro click(py::object self, py::object x, py::object y, py::object button) {
    py::object btn = module_attr("_BUTTON").attr("get")(button, 1);
    co_await send_input(self, "xdotool mousemove " + at(x, y) + " click " + str_of(btn), kActionTimeoutSeconds);
    co_return py::none();
}

Coro double_click(py::object self, py::object x, py::object y) {
    co_await send_input(self, "xdotool mousemove " + at(x, y) + " click --repeat 2 --delay 100 1", kActionTimeoutSeconds);
    co_return py::none();
}

Coro right_click(py::object self, py::object x, py::object y) {
    co_await send_input(self, "xdotool mousemove " + at(x, y) + " click 3", kActionTimeoutSeconds);
    co_return py::none();
}

Coro move_pointer(py::object self, py::object x, py::object y) {
    co_await run_cmd(self, "xdotool mousemove " + at(x, y), kActionTimeoutSeconds);
    co_return py::none();
}

long clamp_notches(py::handle amount, const char *what) {
    long long v = to_whole(amount, what);
    return static_cast<long>(std::clamp<long long>(v, -kMaxScrollNotches, kMaxScrollNotches));
}

Coro scroll(py::object self, py::object x, py::object y, py::object scroll_x, py::object scroll_y) {
    std::string cmd = "xdotool mousemove " + at(x, y);
    const long sy = clamp_notches(scroll_y, "scroll_y"), sx = clamp_notches(scroll_x, "scroll_x");
    auto notches = [&](long n, int btn) {
        if (n != 0)
            cmd += " click --repeat " + std::to_string(std::labs(n)) + " --delay " + std::to_string(kScrollDelayMs) + " " + std::to_string(btn);
    };
    notches(sy, sy > 0 ? 4 : 5);
    notches(sx, sx > 0 ? 7 : 6);
    const double timeout = kActionTimeoutSeconds + (std::labs(sy) + std::labs(sx)) * kScrollDelayMs / 1000.0;
    co_await send_input(self, cmd, timeout);
    co_return py::none();
}

Coro type_text(py::object self, py::object text) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, std::string("text must be a str, not ") + Py_TYPE(text.ptr())->tp_name);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t start = 0;
    do {
        Py_ssize_t end = std::min<Py_ssize_t>(length, start + static_cast<Py_ssize_t>(kTypeChunk));
        py::object chunk = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), start, end));
        if (!chunk) throw py::error_already_set();
        const double timeout = kActionTimeoutSeconds + static_cast<double>(end - start) * kTypeDelayMs / 1000.0 * 2;
        co_await send_input(self,
                            "xdotool type --delay " + std::to_string(kTypeDelayMs) + " --clearmodifiers -- " + shell_quote(str_of(chunk)),
                            timeout);
        start = end;
    } while (start < length);
    co_return py::none();
}

Coro keypress(py::object self, py::object keys) {
    std::string combo = str_of(xdotool_key(keys));
    std::string cmd = "xdotool key -- " + shell_quote(combo);
    py::object outcome;
    py::object failure;
    bool again = false;
    try {
        outcome = co_await run_display_full(self, py::str(cmd), false, py::float_(kActionTimeoutSeconds));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || !e.matches(desktop_error()) || !never_sent(e.value())) throw;
        again = true;
    }
    if (again) {
        co_await sleep_for(kUnsentRetryDelaySeconds);
        outcome = co_await run_display_full(self, py::str(cmd), false, py::float_(kActionTimeoutSeconds));
    }
    // xdotool skips key names it does not know and still succeeds.
    std::string err = str_of(outcome[py::int_(1)]);
    if (contains(err, "No such key name")) raise(desktop_error(), "xdotool does not know a key of " + repr_of(py::str(combo)) + ": " + strip(err));
    co_return py::none();
}

py::object point_coord(py::handle point, const char *key) { return py::reinterpret_borrow<py::object>(point)[py::str(key)]; }

Coro drag(py::object self, py::object path) {
    if (py::len(path) < 2) co_return py::none();
    py::object first = path[py::int_(0)], last = path[py::int_(py::len(path) - 1)];
    const std::string from = at(point_coord(first, "x"), point_coord(first, "y"));
    const std::string to = at(point_coord(last, "x"), point_coord(last, "y"));
    // No --sync move: a move to where the pointer already is never ends. The
    // button is released in a command of its own that always runs.
    std::string press = "xdotool mousemove " + from + " mousedown 1";
    if (to != from) press += " mousemove " + to;
    py::object failure;
    try {
        co_await run_cmd(self, press, kActionTimeoutSeconds);
    } catch (py::error_already_set &e) {
        failure = e.value();
    }
    co_await run_cmd(self, "xdotool mouseup 1", kActionTimeoutSeconds);
    if (failure) rethrow(failure);
    co_return py::none();
}

Coro mouse_button(py::object self, py::object x, py::object y, const char *action) {
    if (!x.is_none() && !y.is_none()) co_await run_cmd(self, "xdotool mousemove " + at(x, y), kActionTimeoutSeconds);
    co_await run_cmd(self, std::string("xdotool ") + action + " 1", kActionTimeoutSeconds);
    co_return py::none();
}

Coro left_mouse_down(py::object self, py::object x, py::object y) { return mouse_button(std::move(self), std::move(x), std::move(y), "mousedown"); }
Coro left_mouse_up(py::object self, py::object x, py::object y) { return mouse_button(std::move(self), std::move(x), std::move(y), "mouseup"); }

Coro wait_ms(py::object self, py::object ms) {
    double seconds = py::float_(ms).cast<double>() / 1000.0;
    co_await sleep_for(seconds);
    co_return py::none();
}

Coro get_current_url(py::object) { co_return py::str(""); }
Coro get_environment(py::object) { co_return py::str("linux"); }
Coro stream_ready(py::object, py::object) { co_return py::bool_(true); }

// -- files and commands ------------------------------------------------------------------

Coro run_command(py::object self, py::object cmd) {
    py::object out = co_await self.attr("_run")(cmd);
    co_return out;
}

Coro read_file(py::object self, py::object path) {
    py::object data;
    try {
        py::object handle = self.attr("_sandbox");
        if (handle.is_none()) raise(PyExc_RuntimeError, "OpenSandbox is not provisioned");
        data = co_await handle.attr("files").attr("read_bytes")(path);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_from(e, desktop_error(), "read_file failed for " + repr_of(path) + ": " + str_of(e.value()));
    }
    co_return data;
}

Coro write_file(py::object self, py::object path, py::object data) {
    try {
        py::object handle = self.attr("_sandbox");
        if (handle.is_none()) raise(PyExc_RuntimeError, "OpenSandbox is not provisioned");
        co_await handle.attr("files").attr("write_file")(path, data);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_from(e, desktop_error(), "write_file failed for " + repr_of(path) + ": " + str_of(e.value()));
    }
    co_return py::none();
}

// -- module --------------------------------------------------------------------------------

FunctionSpec method(const char *name, std::vector<Param> params, const char *doc = "") {
    return FunctionSpec{name, std::string("OpenSandboxComputer.") + name, kModule, doc, std::move(params)};
}

void init_module(py::module_ &m) {
    g_module = m.inc_ref().ptr();
    m.doc() = "The OpenSandbox desktop sandbox provider.";
    m.attr("logger") = imp::mrcu_get_logger()("sandbox");
    m.attr("_DEFAULT_IMAGE") = kDefaultImage;
    m.attr("_RECONNECT_ATTEMPTS") = kReconnectAttempts;
    m.attr("_RECONNECT_RETRY_DELAY_SECONDS") = kReconnectRetryDelaySeconds;
    py::dict buttons;
    buttons["left"] = 1;
    buttons["middle"] = 2;
    buttons["right"] = 3;
    m.attr("_BUTTON") = buttons;
    py::dict keys;
    for (const auto &[alias, name] : key_map()) keys[py::str(alias)] = py::str(name);
    m.attr("_KEY_MAP") = keys;
    m.attr("_xdotool_key") = make_sync_function(
        FunctionSpec{"_xdotool_key", "_xdotool_key", kModule, "The xdotool key combination for a list of key names or one text.", {arg("keys")}},
        [](Args &a) -> py::object { return xdotool_key(a[0]); });

    py::object retry = imp::mrcu_retry_provision()();
    py::object provision_op = retry(make_async_function(
        method("provision", {arg("self")}, "Creates a container from the image, brings its desktop up and moves to the steady-state time-out."),
        async_impl(&provision)));
    py::object resume_op = retry(make_async_function(
        method("resume_from", {arg("self"), arg("ref"), arg("kind", "snapshot")},
               "Boots a new container from the snapshot id `ref` (kind 'snapshot' only) with a running desktop."),
        async_impl(&resume_from)));

    const Param x = arg("x"), y = arg("y");
    ClassBuilder(m, "OpenSandboxComputer")
        .base(imp::mrcu_base_sandbox())
        .doc("A desktop sandbox in an OpenSandbox container.\n\n"
             "Constructed from a MirelComputerUseConfig (opensandbox_url, opensandbox_api_key, opensandbox_server_proxy,\n"
             "sandbox_image, and the sandbox time-outs); nothing is contacted until provision() or resume_from().\n"
             "The provider starts the desktop (Xvfb, XFCE, x11vnc, websockify with noVNC) in the container itself and\n"
             "carries out every desktop action as a shell command there.")
        .def("__init__", {arg("self"), arg("config")}, init)
        .def_async("_run", {arg("self"), arg("cmd"), kwonly("background", false), kwonly("timeout", py::none())}, async_impl(&run_display),
                   "Runs cmd with the X display :0 selected; returns its stripped standard output. Failures raise DesktopError.")
        .def_async("_run_raw", {arg("self"), arg("cmd"), kwonly("background", false), kwonly("timeout", py::none())}, async_impl(&run_raw),
                   "Runs cmd unchanged; returns its standard output as produced.")
        .def_async("_wait_for_port", {arg("self"), arg("port"), arg("label"), arg("log_path"), arg("attempts", 20)}, async_impl(&wait_for_port))
        .def_async("_setup_desktop", {arg("self")}, async_impl(&setup_desktop))
        .def_async("_wait_for_display", {arg("self"), arg("max_attempts", 30)}, async_impl(&wait_for_display))
        .def("_resolve_connection", {arg("self"), arg("connection_config_cls"), kwonly("request_timeout")}, resolve_connection)
        .def_async("_bring_up_after_create", {arg("self"), arg("protocol"), arg("domain")}, async_impl(&bring_up_after_create))
        .def_async("_connect_steady_state", {arg("self"), arg("sandbox_cls"), arg("sandbox_id"), arg("steady_config")},
                   async_impl(&connect_steady_state))
        .def_async("_reconnect_for_steady_state", {arg("self"), arg("sandbox_cls"), arg("connection_config_cls"), arg("created")},
                   async_impl(&reconnect_for_steady_state))
        .property("steady_state_degraded", [](Args &a) -> py::object { return a[0].attr("_steady_state_degraded"); },
                  "True while the live handle still carries the provisioning time-out.")
        .def("_import_sdk", {arg("self"), arg("error_cls")}, import_sdk)
        .def_async("_boot", {arg("self"), kwonly("error_cls"), kwonly("op"), varkw("create_kwargs")}, async_impl(&boot))
        .def("_describe_api_failure", {arg("self"), arg("exc"), kwonly("op"), kwonly("base")},
             [](Args &a) -> py::object { return py::str(describe_api_failure(a[1], str_of(a[2]), a[3])); })
        .attr("provision", provision_op)
        .def_async("destroy", {arg("self")}, async_impl(&destroy), "Kills the container, if any, and closes the SDK's transport.")
        .property("supports_persistence", [](Args &) -> py::object { return py::bool_(true); })
        .property("sandbox_id", [](Args &a) -> py::object { return a[0].attr("_sandbox_id"); }, "The id of the last sandbox that came up, or None.")
        .def_async("snapshot", {arg("self")}, async_impl(&snapshot), "Snapshots the live sandbox, waits until it is Ready and returns its id.")
        .def_async("_wait_for_snapshot_ready", {arg("self"), arg("snapshot_id")}, async_impl(&wait_for_snapshot_ready))
        .attr("resume_from", resume_op)
        .def_async("delete_snapshot", {arg("self"), arg("ref")}, async_impl(&delete_snapshot),
                   "Deletes a snapshot; one that is already gone counts as deleted, other failures raise SnapshotError.")
        .def("_transient_snapshot_service", {arg("self")}, transient_snapshot_service)
        .property("stream_url", [](Args &a) -> py::object { return a[0].attr("_novnc_url"); },
                  "The noVNC view address, carrying the viewer's password, or None.")
        .def_async("wait_for_stream_ready", {arg("self"), arg("poll_timeout", 15.0)}, async_impl(&stream_ready),
                   "True at once: provisioning returns only once the noVNC bridge accepts connections.")
        .def_async("get_environment", {arg("self")}, async_impl(&get_environment))
        .def_async("get_dimensions", {arg("self")}, async_impl(&get_dimensions))
        .def_async("_capture_screen", {arg("self"), arg("path"), arg("use_import")}, async_impl(&capture_screen))
        .def_async("_screenshot_with_tool", {arg("self"), arg("tool"), arg("path")}, async_impl(&screenshot_with_tool))
        .def_async("screenshot", {arg("self"), arg("text", py::none())}, async_impl(&screenshot),
                   "The current screen as base64 text of a PNG image.")
        .def_async("click", {arg("self"), x, y, arg("button", "left")}, async_impl(&click))
        .def_async("double_click", {arg("self"), x, y}, async_impl(&double_click))
        .def_async("right_click", {arg("self"), x, y}, async_impl(&right_click))
        .def_async("scroll", {arg("self"), x, y, arg("scroll_x"), arg("scroll_y")}, async_impl(&scroll),
                   "Moves the pointer to (x, y) and scrolls: scroll_y positive is up, scroll_x positive is right.")
        .def_async("type", {arg("self"), arg("text")}, async_impl(&type_text))
        .def_async("keypress", {arg("self"), arg("keys")}, async_impl(&keypress))
        .def_async("move", {arg("self"), x, y}, async_impl(&move_pointer))
        .def_async("drag", {arg("self"), arg("path")}, async_impl(&drag), "Drags from the first to the last point of the path.")
        .def_async("wait", {arg("self"), arg("ms", 1000)}, async_impl(&wait_ms))
        .def_async("left_mouse_down", {arg("self"), arg("x", py::none()), arg("y", py::none())}, async_impl(&left_mouse_down))
        .def_async("left_mouse_up", {arg("self"), arg("x", py::none()), arg("y", py::none())}, async_impl(&left_mouse_up))
        .def_async("get_current_url", {arg("self")}, async_impl(&get_current_url))
        .def_async("run_command", {arg("self"), arg("cmd")}, async_impl(&run_command),
                   "Runs a shell command with the display :0 selected and returns its stripped standard output.")
        .def_async("read_file", {arg("self"), arg("path")}, async_impl(&read_file))
        .def_async("write_file", {arg("self"), arg("path"), arg("data")}, async_impl(&write_file))
        .build();
}

}  // namespace
}  // namespace mrcu::sandbox::opensandbox

MRCU_MODULE("mirel_computer_use.sandbox.opensandbox", mrcu::sandbox::opensandbox::init_module);
