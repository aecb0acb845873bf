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
// caller (a failed bring-up, a handle replaced by a restore) is killed, the
// kill asked again while the server fails, and its transport closed, so
// abandoned containers do not run until their lifetime ends; a kill that
// keeps failing is logged ("sandbox_destroy_error"). A cancelled provision
// leaves its handle recorded, for `destroy` to kill.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/loop_end.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/sandbox/opensandbox_parts.hpp"
#include "mirel_computer_use/sandbox/provider.hpp"
#include "mirel_computer_use/sandbox/xdotool.hpp"

namespace mrcu::sandbox::opensandbox {
namespace {

constexpr const char *kModule = "mirel_computer_use.sandbox.opensandbox";
constexpr const char *kDefaultImage = "opensandbox/desktop:latest";
constexpr int kReconnectAttempts = 2;
constexpr double kReconnectRetryDelaySeconds = 1.0;
const std::string kInstallMessage = "opensandbox package is required for sandbox='opensandbox'. " + install_hint("opensandbox");
const std::string kBootInstallMessage = "opensandbox package is required. " + install_hint("opensandbox");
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
// Scrolling: the notches of each axis (at most kMaxScrollNotches) are sent
// in one command.
constexpr int kScrollDelayMs = 20;
// The pause between the two clicks of a double click.
constexpr int kDoubleClickDelayMs = 100;
// An input command that provably never reached the sandbox is sent again
// once, after this pause.
constexpr double kUnsentRetryDelaySeconds = 0.5;

// Outside names this module reaches at run time. The SDK is optional: a
// failed lookup is retried on the next use.
constinit ImportedName sdk_sandbox{"opensandbox", "Sandbox"};
constinit ImportedName sdk_run_command_opts{"opensandbox.models.execd", "RunCommandOpts"};
constinit ImportedName sdk_execution_handlers{"opensandbox.models.execd", "ExecutionHandlers"};
constinit ImportedName httpx_connect_error{"httpx", "ConnectError"};
constinit ImportedName httpx_connect_timeout{"httpx", "ConnectTimeout"};
constinit ImportedName datetime_timedelta{"datetime", "timedelta"};
constinit ImportedName secrets_token_urlsafe{"secrets", "token_urlsafe"};
constinit ImportedName ipaddress_ip_address{"ipaddress", "ip_address"};

struct State {
    // Servers already warned about (plain HTTP with an API key): each is
    // named once per process.
    py::set warned_urls;
    // `_take_output(output, error_stream, message)`: the SDK's handler of a
    // command's output, bound to the command's output by a partial.
    py::object take_output, note_start;
};
ModuleState<State> state{kModule};

}  // namespace

py::module_ module_object() { return state.module(); }

py::object sleep_for(double seconds) { return asyncio_fn("sleep")(seconds); }

namespace {

py::object timedelta_seconds(py::handle seconds) {
    py::dict kw;
    kw["seconds"] = seconds;
    return datetime_timedelta()(**kw);
}

}  // namespace

void log_event(const char *level, const char *event, py::dict fields) { state.attr("logger").attr(level)(event, **fields); }

namespace {

bool contains(const std::string &text, std::string_view needle) { return text.find(needle) != std::string::npos; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::string strip(const std::string &s) {
    const char *ws = " \t\n\r\f\v";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

namespace {

// An address as it may appear in logs and errors: without its query, which
// carries the viewer's password.
std::string redact_url(const std::string &url) { return url.substr(0, url.find('?')); }

py::object redacted(py::handle url) { return url.is_none() ? py::object(py::none()) : py::object(py::str(redact_url(str_of(url)))); }

}  // namespace

Coro await_method(py::object obj, std::string name, py::tuple args, py::dict kwargs) {
    co_return co_await obj.attr(name.c_str())(*args, **kwargs);
}

namespace {

// The live SDK handle; RuntimeError when there is none.
py::object live_handle(py::handle self) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) raise(PyExc_RuntimeError, "OpenSandbox is not provisioned");
    return handle;
}

// -- the command channel ------------------------------------------------------------

}  // namespace

bool never_sent(py::handle exc) {
    py::handle connect_error = optional_class(httpx_connect_error), connect_timeout = optional_class(httpx_connect_timeout);
    if (!connect_error || !connect_timeout) return false;
    py::object current = py::reinterpret_borrow<py::object>(exc);
    for (int depth = 0; depth < 8 && !current.is_none(); ++depth) {
        if (py::isinstance(current, connect_error) || py::isinstance(current, connect_timeout)) return true;
        PyObject *cause = PyException_GetCause(current.ptr());
        if (!cause) cause = PyException_GetContext(current.ptr());
        if (!cause) break;
        current = py::reinterpret_steal<py::object>(cause);
    }
    return false;
}

namespace {

// -- a command's output ---------------------------------------------------------------
//
// The SDK hands each piece of a command's output to a handler as it arrives
// and, told so, keeps none itself: the handler keeps the tail of each stream
// (sandbox/base.hpp) in a capsule that the command's call holds, and ends
// the stream once the output passed its limit. Leaving the stream need not
// end the command on the desktop, so the command is then interrupted by the
// id the service gave it at its start (and its time-out ends it anyway).

struct RunningCommand {
    CommandOutput output;
    py::object id = py::none();  // the service's execution id, once it started
};

py::object new_running() {
    return py::capsule(new RunningCommand(), [](void *running) { delete static_cast<RunningCommand *>(running); });
}

RunningCommand &running_in(py::handle capsule) { return *py::reinterpret_borrow<py::capsule>(capsule).get_pointer<RunningCommand>(); }

Coro take_output(py::object capsule, py::object error_stream, py::object message) {
    py::object text = py::getattr(message, "text", py::none());
    if (!text.is_none() && !running_in(capsule).output.add(text, truthy(error_stream))) refuse_command_output();
    co_return py::none();
}

Coro note_start(py::object capsule, py::object init) {
    running_in(capsule).id = py::getattr(init, "id", py::none());
    co_return py::none();
}

// Interrupts the command whose output passed its limit; a failure leaves it
// to the command's own time-out.
Coro interrupt(py::object handle, py::object capsule, double seconds) {
    py::object id = running_in(capsule).id;
    if (!truthy(id)) co_return py::none();
    py::object interrupting = handle.attr("commands").attr("interrupt")(id);
    (void)co_await try_await(asyncio_fn("wait_for")(std::move(interrupting), seconds));
    co_return py::none();
}

// Runs `cmd` on the live handle, with the display selected when `display`;
// returns (stdout, stderr, error or None), the output as its kept tail
// (marked where cut when `marked`). `timeout` (seconds or None) is asked of
// the server and bounds the wait.
Coro execute(py::object self, py::object cmd, bool display, bool background, py::object timeout, bool marked = false) {
    py::object text = display ? py::object(py::str(std::string(kDisplayPrefix) + str_of(cmd))) : cmd;
    py::dict kw;
    kw["background"] = py::bool_(background);
    if (!timeout.is_none()) kw["timeout"] = timedelta_seconds(timeout);
    py::object opts = sdk_run_command_opts()(**kw);
    py::object running = new_running();
    py::dict taking;
    taking["on_stdout"] = imp::functools_partial()(state->take_output, running, py::bool_(false));
    taking["on_stderr"] = imp::functools_partial()(state->take_output, running, py::bool_(true));
    taking["on_init"] = imp::functools_partial()(state->note_start, running);
    taking["skip_accumulation"] = py::bool_(true);
    py::object handlers = sdk_execution_handlers()(**taking);
    py::object handle = live_handle(self);
    py::object call = handle.attr("commands").attr("run")(text, py::arg("opts") = opts, py::arg("handlers") = handlers);
    Outcome answered;
    double bound = 0;
    if (timeout.is_none()) {
        answered = co_await try_await(std::move(call));
    } else {
        bound = py::float_(timeout).cast<double>() + kClientGraceSeconds;
        answered = co_await try_await(asyncio_fn("wait_for")(std::move(call), bound));
    }
    if (!answered) {
        if (running_in(running).output.over()) {
            co_await interrupt(handle, running, kActionTimeoutSeconds);
            refuse_command_output();
        }
        if (!timeout.is_none() && answered.matches(PyExc_TimeoutError))
            raise(PyExc_TimeoutError, "no answer within " + str_of(py::float_(bound)) + "s");
        answered.rethrow();
    }
    const CommandOutput &taken = running_in(running).output;
    co_return py::make_tuple(taken.text(false, marked), taken.text(true, marked), py::getattr(answered.value(), "error", py::none()));
}

std::string command_failed(py::handle error) {
    return "Command failed: " + str_of(error.attr("name")) + ": " + str_of(error.attr("value"));
}

// A display-bound command: (stripped stdout, stderr). Every ordinary failure
// becomes DesktopError.
Coro run_display_full(py::object self, py::object cmd, bool background, py::object timeout, bool marked = false) {
    Outcome ran = co_await try_await(execute(self, cmd, true, background, timeout, marked));
    if (!ran) {
        if (ran.matches(errors::DesktopError)) ran.rethrow();
        ran.raise_from(errors::DesktopError, "xdotool/scrot command error: " + failure_detail(ran.error()));
    }
    py::object outcome = ran.value();
    py::object error = outcome[py::int_(2)];
    std::string err = str_of(outcome[py::int_(1)]);
    if (!error.is_none()) raise(errors::DesktopError, command_failed(error) + "\nstderr: " + err);
    co_return py::make_tuple(py::str(strip(str_of(outcome[py::int_(0)]))), py::str(err));
}

Coro run_display(py::object self, py::object cmd, bool background, py::object timeout, bool marked) {
    py::object outcome = co_await run_display_full(self, cmd, background, timeout, marked);
    co_return py::object(outcome[py::int_(0)]);
}

Coro run_raw(py::object self, py::object cmd, bool background, py::object timeout) {
    if (timeout.is_none()) timeout = self.attr("_provision_timeout");
    py::object outcome = co_await execute(self, cmd, false, background, timeout);
    py::object error = outcome[py::int_(2)];
    if (!error.is_none() && !background) raise(errors::DesktopError, command_failed(error));
    co_return py::object(outcome[py::int_(0)]);
}

py::object run_cmd(py::handle self, const std::string &cmd, double timeout) {
    return self.attr("_run")(py::str(cmd), py::arg("timeout") = timeout);
}

py::object run_raw_cmd(py::handle self, const std::string &cmd) { return self.attr("_run_raw")(py::str(cmd)); }

// Input reaches the desktop at most once: a failed command is sent again
// only when it provably never left this process.
Coro send_input(py::object self, std::string cmd, double timeout) {
    Outcome sent = co_await try_await(run_cmd(self, cmd, timeout));
    if (sent) co_return py::none();
    if (!sent.matches(errors::DesktopError) || !never_sent(sent.error())) sent.rethrow();
    co_await sleep_for(kUnsentRetryDelaySeconds);
    co_await run_cmd(self, cmd, timeout);
    co_return py::none();
}

// -- construction ---------------------------------------------------------------------

void init(py::object self, py::object config) {
    // Only checked here; the SDK's names are looked up where they are used.
    require_optional("opensandbox", kInstallMessage);
    using namespace config::settings;
    py::object key = opensandbox_api_key.get(config);
    self.attr("_api_key") = truthy(key) ? key : py::str("");
    self.attr("_url") = opensandbox_url.get(config);
    self.attr("_use_server_proxy") = opensandbox_server_proxy.get(config);
    py::object image = sandbox_image.get(config);
    self.attr("_image") = truthy(image) ? image : py::str(kDefaultImage);
    self.attr("_timeout") = sandbox_timeout.get(config);
    self.attr("_provision_timeout") = sandbox_provision_timeout.get(config);
    self.attr("_ready_timeout") = sandbox_ready_timeout.get(config);
    self.attr("_request_timeout") = sandbox_request_timeout.get(config);
    self.attr("_sandbox") = py::none();
    self.attr("_sandbox_id") = py::none();
    self.attr("_novnc_url") = py::none();
    self.attr("_steady_state_degraded") = py::bool_(false);
    std::string hex = str_of(imp::uuid_uuid4()().attr("hex"));
    self.attr("_screenshot_tmp") = py::str("/tmp/_mrcu_screen_" + hex.substr(0, 8) + ".png");
    self.attr("_dimensions") = py::none();
    self.attr("_captures") = py::int_(0);
    self.attr("_creations") = py::list();  // opensandbox_parts.hpp: add_creation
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

py::object resolve_connection(py::object self, py::object cfg_cls, py::object request_timeout) {
    py::object split = urls::split_scheme()(self.attr("_url"), "http");
    py::object protocol = split[py::int_(0)], domain = split[py::int_(1)];
    py::object key = self.attr("_api_key");
    if (truthy(key) && str_of(protocol) == "http" && !is_loopback_host(str_of(domain))) {
        py::str base(str_of(protocol) + "://" + str_of(domain));
        py::set &warned = state->warned_urls;
        if (!warned.contains(base)) {
            warned.add(base);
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

py::object import_sdk(py::object /*self*/, py::object error_cls) {
    try {
        return py::make_tuple(sdk_sandbox(), sdk_connection_config(), sdk_api_exception());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, error_cls, kBootInstallMessage);
    }
}

}  // namespace

long http_status(py::handle exc) {
    py::object status = py::getattr(exc, "status_code", py::none());
    if (status.is_none()) return 0;
    py::object code;
    try {
        code = to_int(status);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return 0;
    }
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    return overflow ? 0 : value;
}

namespace {

std::string describe_api_failure(py::object /*self*/, py::object exc, py::object op, py::object base) {
    long code = http_status(exc);
    if (code >= 300 && code < 400) {
        return "OpenSandbox lifecycle API returned HTTP " + std::to_string(code) + " (redirect). Requests go to " + str_of(base) +
               "/\u2026 \u2014 use the canonical management URL (scheme + host + port). Set MRCU_OPENSANDBOX_URL to an https:// URL if "
               "the server redirects http\u2192https.";
    }
    return describe_exception(exc, str_of(op), base);
}

// -- teardown: a sandbox's DELETE --------------------------------------------------------
//
// A server may drop a sandbox well before it answers its DELETE: one that
// winds the sandbox's command service down first waits on that service's
// hung requests. So while the DELETE goes unanswered the server is asked,
// now and then, whether it still has the sandbox, and once it has not the
// wait ends: the sandbox is destroyed, and the request still open is cut
// with the rest of the transport. The SDK's close() only aborts sockets, so
// it costs no wait of its own.

// How long the DELETE may go unanswered before each question, and the bound
// of one question.
constexpr double kLookupAfterSeconds = 2.0;
constexpr double kLookupSeconds = 5.0;

// Whether the server no longer has the sandbox: it does not know it (404)
// or reports it Terminated. A question that fails or goes unanswered leaves
// the answer to the DELETE.
Coro sandbox_gone(py::object handle) {
    py::object asking = asyncio_fn("wait_for")(await_method(handle, "get_info").into_python(), kLookupSeconds);
    Outcome info = co_await try_await(std::move(asking));
    if (!info) co_return py::bool_(is_not_found(info.error()));
    py::object status = py::getattr(info.value(), "status", py::none());
    py::object state = status.is_none() ? py::object(py::none()) : py::getattr(status, "state", py::none());
    co_return py::bool_(!state.is_none() && state.equal(py::str("Terminated")));
}

// Ends `deadline` (the asyncio.timeout the DELETE is awaited in) once the
// server no longer has the sandbox. Runs as a task of its own, which the
// DELETE's waiter cancels when the DELETE is over.
Coro end_wait_once_gone(py::object handle, py::object deadline) {
    while (true) {
        co_await sleep_for(kLookupAfterSeconds);
        py::object gone = co_await sandbox_gone(handle);
        if (truthy(gone)) break;
    }
    deadline.attr("reschedule")(call_function(imp::asyncio_get_running_loop()).attr("time")());
    co_return py::none();
}

Coro kill_call(py::object handle) { co_return co_await handle.attr("kill")(); }

// The DELETE, awaited in the caller's task (a destroy that must not be cut
// short stays that way), until it answers or the server is found without
// the sandbox. Puts the DELETE's Outcome into `killed` and gives whether the
// sandbox was found gone first; a cancellation passes once the questions
// have stopped.
Coro kill_until_gone(py::object handle, std::shared_ptr<Outcome> killed) {
    // Outside a task (a coroutine driven by hand) no timeout can end the
    // wait: the DELETE alone.
    py::object loop = running_loop_or_none();
    if (loop.is_none() || imp::asyncio_current_task()(loop).is_none()) {
        *killed = co_await try_await(kill_call(handle));
        co_return py::bool_(false);
    }
    py::object deadline = asyncio_fn("timeout")(py::none());
    py::object watcher = loop.attr("create_task")(end_wait_once_gone(handle, deadline).into_python());
    ScopeExit stop_watching([&] { watcher.attr("cancel")(); });
    Outcome ended = co_await outcome_of(async_with(deadline, kill_call, handle));
    stop_watching.dismiss();
    watcher.attr("cancel")();
    py::set watching;
    watching.add(watcher);
    py::dict bound;
    bound["timeout"] = py::float_(kLookupSeconds);
    py::object stopping = asyncio_fn("wait")(watching, **bound);
    Outcome stopped = co_await outcome_of(std::move(stopping));
    // Its failure (a lookup it could not make) is nobody's to report.
    if (truthy(watcher.attr("done")()) && !truthy(watcher.attr("cancelled")())) (void)watcher.attr("exception")();
    if (!ended && !ended.matches(PyExc_Exception)) ended.rethrow();
    if (!stopped) stopped.rethrow();
    bool gone = !ended && truthy(deadline.attr("expired")());
    *killed = std::move(ended);
    co_return py::bool_(gone);
}

// One try of a kill. A sandbox the server no longer has counts as
// destroyed: one it had ended already (the DELETE's 404) as well as one
// found gone while the DELETE went unanswered. Appends to `ended` whether
// it had ended already; raises the DELETE's failure otherwise.
Coro end_once(py::object handle, py::list ended) {
    auto killed = std::make_shared<Outcome>();
    bool gone = truthy(co_await kill_until_gone(handle, killed));
    if (!*killed && !gone && !is_not_found(killed->error())) killed->rethrow();
    ended.append(py::bool_(!*killed && !gone));
    co_return py::none();
}

// Kills a sandbox this object no longer hands out, asking again while the
// server fails (provider::end_with_retries), and closes its transport.
// Failures are logged and given as their text (None once it is gone), a
// cancellation passes.
Coro discard(py::object handle) {
    py::list ended;
    py::object attempt = make_function(state.module(), "kill", mrcu::partial(end_once, handle, ended), {});
    py::object failed = co_await provider::end_with_retries(attempt);
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["sandbox_id"] = py::getattr(handle, "id", py::none());
    if (failed.is_none()) {
        fields["already_ended"] = ended[py::int_(-1)];
        log_event("info", "sandbox_destroyed", fields);
    } else {
        fields["error"] = failed;
        log_event("warning", "sandbox_destroy_error", fields);
    }
    co_await handle.attr("close")();  // the SDK's close never raises
    co_return failed;
}

Coro connect_steady_state(py::object self, py::object sandbox_cls, py::object sandbox_id, py::object steady_config) {
    py::object last;
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
        py::dict kw;
        kw["connection_config"] = steady_config;
        Outcome connected = co_await try_await(await_method(sandbox_cls, "connect", py::make_tuple(sandbox_id), kw));
        if (connected) co_return connected.value();
        last = connected.error();
        if (attempt + 1 < kReconnectAttempts) co_await sleep_for(kReconnectRetryDelaySeconds);
    }
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["attempts"] = py::int_(kReconnectAttempts);
    fields["error"] = py::str(failure_detail(last));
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

Coro create_sandbox(py::object self, py::object sandbox_cls, py::object cfg, py::dict create_kwargs) {
    py::dict kw;
    kw["connection_config"] = cfg;
    kw["timeout"] = timedelta_seconds(self.attr("_timeout"));
    kw["ready_timeout"] = timedelta_seconds(self.attr("_ready_timeout"));
    for (auto item : create_kwargs) kw[item.first] = item.second;
    co_return co_await sandbox_cls.attr("create")(**kw);
}

// The desktop on a created sandbox, then the move to the steady-state
// handle, which becomes the live one.
Coro bring_up_live(py::object self, py::object sandbox_cls, py::object cfg_cls, py::object created, py::object protocol,
                   py::object domain) {
    co_await self.attr("_bring_up_after_create")(protocol, domain);
    py::object live = co_await self.attr("_reconnect_for_steady_state")(sandbox_cls, cfg_cls, created);
    self.attr("_sandbox") = live;
    co_return py::none();
}

Coro boot(py::object self, py::object error_cls, py::object op, py::dict create_kwargs) {
    py::object sdk = self.attr("_import_sdk")(error_cls);
    py::object sandbox_cls = sdk[py::int_(0)], cfg_cls = sdk[py::int_(1)], api_exc = sdk[py::int_(2)];
    py::object conn = self.attr("_resolve_connection")(cfg_cls, py::arg("request_timeout") = self.attr("_provision_timeout"));
    py::object protocol = conn[py::int_(0)], domain = conn[py::int_(1)], cfg = conn[py::int_(2)];
    py::object base = cfg.attr("get_base_url")();

    py::object intent = add_creation(self, "sandbox", py::none());
    create_kwargs["metadata"] = creation_metadata(intent);
    Outcome made = co_await try_await(create_sandbox(self, sandbox_cls, cfg, create_kwargs));
    if (!made) {
        // Before the retry: a sandbox its lost answer made is found and ended.
        co_await creation_failed(self, intent, made.error());
        std::string message = made.matches(api_exc)
                                  ? str_of(self.attr("_describe_api_failure")(made.error(), py::arg("op") = op, py::arg("base") = base))
                                  : describe_exception(made.error(), str_of(op), base);
        made.raise_from(error_cls, message);
    }
    forget_creation(self, intent);
    py::object created = made.value();

    py::object previous = self.attr("_sandbox");
    self.attr("_sandbox") = created;
    if (!previous.is_none() && !previous.is(created)) co_await discard(previous);

    Outcome up = co_await try_await(bring_up_live(self, sandbox_cls, cfg_cls, created, protocol, domain));
    if (up) co_return py::none();
    // This attempt's sandbox is nobody's: the caller gets the error, not it.
    if (py::object(self.attr("_sandbox")).is(created)) {
        self.attr("_sandbox") = py::none();
        self.attr("_novnc_url") = py::none();
    }
    co_await discard(created);
    // A failure of the service or its SDK during the bring-up (the endpoint
    // query, the password upload) reaches the caller as the operation's own
    // error class, like a failed creation.
    if (!up.matches(PyExc_Exception) || up.matches(errors::MirelComputerUseError)) up.rethrow();
    std::string message = up.matches(api_exc)
                              ? str_of(self.attr("_describe_api_failure")(up.error(), py::arg("op") = op, py::arg("base") = base))
                              : describe_exception(up.error(), str_of(op), base);
    up.raise_from(error_cls, message);
}

Coro provision(py::object self) {
    py::dict kw;
    kw["image"] = self.attr("_image");
    co_await self.attr("_boot")(py::arg("error_cls") = errors::SandboxProvisionError.get(), py::arg("op") = "OpenSandbox provision", **kw);
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["stream_url"] = redacted(self.attr("_novnc_url"));
    log_event("info", "sandbox_provisioned", fields);
    co_return py::none();
}

// A creation whose outcome is still unknown is looked up again; one that
// stays unknown fails the destroy as a kill that failed does.
Coro destroy(py::object self) {
    py::object handle = self.attr("_sandbox");
    py::object failed = py::none();
    if (!handle.is_none()) {
        failed = co_await discard(handle);
        self.attr("_novnc_url") = py::none();
        // A sandbox still on the server keeps its handle for the exit's kill.
        if (failed.is_none()) self.attr("_sandbox") = py::none();
    }
    py::object unknown = co_await resolve_creations(self);
    if (failed.is_none()) failed = unknown;
    if (!failed.is_none()) setattr(self, n_destroy_failed, failed);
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

Coro wait_for_port(py::object self, py::object port, py::object label, py::object log_path, long attempts) {
    const std::string p = str_of(port);
    for (long i = 0; i < attempts; ++i) {
        py::object out = co_await run_raw_cmd(self, "nc -z 127.0.0.1 " + p + " 2>/dev/null && echo OPEN || echo CLOSED");
        if (contains(str_of(out), "OPEN")) co_return py::none();
        co_await sleep_for(1.0);
    }
    py::object tail = co_await run_raw_cmd(self, "tail -n 30 " + str_of(log_path) + " 2>/dev/null || true");
    raise(errors::DesktopError, str_of(label) + " did not bind :" + p + " within " + std::to_string(attempts) + "s.\n--- " +
                                    str_of(log_path) + " ---\n" + str_of(tail));
}

Coro setup_desktop(py::object self) {
    py::object out = co_await run_raw_cmd(self, "pgrep -x Xvfb || echo NOT_RUNNING");
    if (contains(str_of(out), "NOT_RUNNING")) {
        // No X server runs: a lock file left by one (a restored snapshot
        // keeps files, not processes) would make Xvfb refuse display :0.
        co_await run_raw_cmd(
            self, "mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix && rm -f /tmp/.X11-unix/X0 /tmp/.X0-lock 2>/dev/null; true");
        co_await run_raw_cmd(self, "nohup Xvfb :0 -ac -screen 0 1280x800x24 >/tmp/xvfb.log 2>&1 &");
        bool ready = false;
        for (int i = 0; i < 20 && !ready; ++i) {
            py::object poll = co_await run_raw_cmd(self, "test -S /tmp/.X11-unix/X0 && echo READY || echo WAIT");
            ready = contains(str_of(poll), "READY");
            if (!ready) co_await sleep_for(1.0);
        }
        if (!ready) {
            py::object tail = co_await run_raw_cmd(self, "tail -n 20 /tmp/xvfb.log 2>/dev/null || true");
            raise(errors::DesktopError, "Xvfb failed to create :0 socket within 20s.\n" + str_of(tail));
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

Coro wait_for_display(py::object self, long max_attempts) {
    for (long attempt = 1; attempt <= max_attempts; ++attempt) {
        py::object ran = co_await execute(self, py::str("DISPLAY=:0 xdotool getmouselocation 2>&1 || true"), false, false,
                                          self.attr("_provision_timeout"));
        if (display_ready(str_of(ran[py::int_(0)]) + str_of(ran[py::int_(1)]))) co_return py::none();
        if (attempt % 5 == 0) {
            py::dict fields;
            fields["attempt"] = py::int_(attempt);
            fields["max_attempts"] = py::int_(max_attempts);
            log_event("debug", "waiting_for_display", fields);
        }
        co_await sleep_for(2.0);
    }
    raise(errors::DesktopError,
          "X display :0 not ready after " + std::to_string(max_attempts * 2) + "s \u2014 xdotool cannot connect. Xvfb may have crashed.");
}

Coro start_desktop(py::object self) {
    co_await self.attr("_setup_desktop")();
    co_await self.attr("_wait_for_display")();
    co_return py::none();
}

Coro id_from_info(py::object handle) {
    py::object info = co_await handle.attr("get_info")();
    co_return py::object(info.attr("id"));
}

Coro bring_up_after_create(py::object self, py::object protocol, py::object domain) {
    py::object handle = self.attr("_sandbox");
    py::object endpoint = (co_await handle.attr("get_endpoint")(kNoVncPort)).attr("endpoint");
    if (!PyUnicode_Check(endpoint.ptr())) raise(PyExc_TypeError, "OpenSandbox endpoint is not text: " + repr_of(endpoint));
    py::object password = secrets_token_urlsafe()(6);  // 8 characters: all that VNC authentication uses
    self.attr("_vnc_password") = password;
    std::string url = view_address(str_of(protocol), str_of(domain), str_of(endpoint), str_of(password));
    self.attr("_novnc_url") = py::str(url);

    Outcome desktop = co_await try_await(start_desktop(self));
    if (!desktop) {
        if (!desktop.matches(errors::DesktopError)) desktop.rethrow();
        desktop.raise_from(errors::SandboxProvisionError, describe_exception(desktop.error(), "Desktop setup", py::str(redact_url(url))));
    }

    py::object id = py::getattr(handle, "id", py::none());
    if (!truthy(id)) {
        Outcome info = co_await try_await(id_from_info(handle));
        id = info ? info.value() : py::getattr(handle, "id", py::none());
    }
    self.attr("_sandbox_id") = id;
    co_return py::none();
}

Coro resume_from(py::object self, py::object ref, py::object kind) {
    if (!PyUnicode_Check(kind.ptr()) || !kind.equal(py::str("snapshot")))
        raise(errors::ResumeError, "OpenSandbox resume_from only supports kind='snapshot', got " + repr_of(kind));
    check_snapshot_id(ref, "OpenSandbox");
    py::dict kw;
    kw["snapshot_id"] = ref;
    co_await self.attr("_boot")(py::arg("error_cls") = errors::ResumeError.get(),
                                py::arg("op") = py::str("OpenSandbox resume from snapshot " + str_of(ref)), **kw);
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["ref"] = ref;
    fields["stream_url"] = redacted(self.attr("_novnc_url"));
    log_event("info", "sandbox_resumed", fields);
    co_return py::none();
}

// -- screen ------------------------------------------------------------------------------

// The display's numbers from xdotool; None when the answer is not two
// whole numbers or the command fails.
Coro measure_display(py::object self) {
    py::object out = co_await run_cmd(self, "xdotool getdisplaygeometry", kActionTimeoutSeconds);
    py::list fields = out.attr("split")();
    if (py::len(fields) != 2) co_return py::none();
    co_return py::make_tuple(to_int(fields[0]), to_int(fields[1]));
}

// The display's size, cached on success; None when it cannot be measured.
// Numbers no screen can have (the display's own text, any number of digits)
// are DesktopError.
Coro measured_size(py::object self) {
    Outcome measured = co_await try_await(measure_display(self));
    if (!measured) {
        if (!measured.matches(PyExc_Exception)) measured.rethrow();
        co_return py::none();
    }
    if (measured.value().is_none()) co_return py::none();
    py::object pair = screen_tuple(checked_screen_size(measured.value()));
    self.attr("_dimensions") = pair;
    co_return pair;
}

Coro get_dimensions(py::object self) {
    py::object cached = self.attr("_dimensions");
    if (!cached.is_none()) co_return cached;
    py::object measured = co_await measured_size(self);
    if (!measured.is_none()) co_return measured;
    cached = self.attr("_dimensions");
    co_return cached.is_none() ? py::object(py::make_tuple(1280, 800)) : cached;
}

Coro ask(py::object self, py::object command);
Coro download(py::object self, py::object path, long long limit, double seconds, long long expected);

// sandbox_request_timeout: what one request after boot may take.
double request_seconds(py::handle self) { return py::float_(self.attr("_request_timeout")).cast<double>(); }

Coro remove_file(py::object self, py::object path) {
    co_await run_cmd(self, "rm -f " + str_of(path), kCaptureTimeoutSeconds);
    co_return py::none();
}

// The capture into `path`, read back through the bounded read as PNG bytes
// (sandbox/base.hpp). The file is removed first, so a capture that writes
// nothing can never hand out an earlier image, and afterwards whatever the
// read gave.
Coro capture_screen(py::object self, py::object path, bool use_import) {
    std::string p = str_of(path);
    py::object kept = self.attr("_dimensions");
    py::object size = kept;
    if (size.is_none()) size = co_await measured_size(self);
    std::string capture = "rm -f " + p + " && " + (use_import ? "import -window root " + p : "scrot -o " + p);
    DesktopRead read = capture_read(screen_of(size), request_seconds(self), capture);
    co_return co_await read_capture(self, path, read, ask, download, remove_file);
}

Coro screenshot_with_tool(py::object self, py::object tool, py::object path) {
    const bool use_import = str_of(tool) == "import";
    Outcome captured = co_await try_await(await_method(self, "_capture_screen", py::make_tuple(path, py::bool_(use_import))));
    if (captured) co_return captured.value();
    if (!captured.matches(errors::DesktopError)) captured.rethrow();
    std::string text = str_of(captured.error());
    if (!contains(text, "command not found") && !contains(text, "127")) captured.rethrow();
    co_return py::none();  // the tool is not installed
}

// One capture with scrot, or ImageMagick's import when scrot is missing.
Coro capture_png(py::object self, py::object path) {
    py::object kept = self.attr("_dimensions");  // before the capture measures the screen
    py::object data = co_await self.attr("_screenshot_with_tool")("scrot", path);
    if (data.is_none()) data = co_await self.attr("_screenshot_with_tool")("import", path);
    if (data.is_none())
        raise(errors::DesktopError,
              "Neither scrot nor ImageMagick 'import' is available. Build the custom desktop image with scrot installed.");
    PyObject *png = PyBytes_FromObject(data.ptr());
    if (!png) throw py::error_already_set();
    py::object image = py::reinterpret_steal<py::object>(png);
    py::object size = self.attr("_dimensions");
    if (size.is_none()) size = co_await measured_size(self);
    co_await check_capture(self, image, size, !kept.is_none(), measured_size);
    py::object encoded = imp::base64_b64encode()(image);
    co_return encoded.attr("decode")("ascii");
}

Coro screenshot(py::object self, py::object /*text*/) {
    // Each capture has a file of its own, so concurrent captures never read
    // each other's (or a half-written) file.
    long n = self.attr("_captures").cast<long>() + 1;
    self.attr("_captures") = py::int_(n);
    std::string base = str_of(self.attr("_screenshot_tmp"));
    py::str path(n == 1 ? base : base.substr(0, base.size() - 4) + "_" + std::to_string(n) + ".png");
    for (int attempt = 0; attempt < 3; ++attempt) {
        Outcome shot = co_await try_await(capture_png(self, path));
        if (shot) co_return shot.value();
        if (!shot.matches(errors::DesktopError) || !contains(str_of(shot.error()), "Can't open X display")) shot.rethrow();
        co_await sleep_for(2.0);
    }
    raise(errors::DesktopError, "screenshot failed after 3 retries");
}

// -- mouse and keyboard -----------------------------------------------------------------

// The pointer actions, as both providers take them (sandbox/provider.hpp):
// a click through send_input (sent again when it provably never left),
// other commands once; a press or release at a point moves there first, in
// a command of its own.
Coro send_action(py::object self, std::string command) { return send_input(std::move(self), std::move(command), kActionTimeoutSeconds); }

Coro run_action(py::object self, std::string command) {
    co_await run_cmd(self, command, kActionTimeoutSeconds);
    co_return py::none();
}

constexpr provider::Channel kPointer{
    .screen = get_dimensions,
    .send = send_action,
    .run = run_action,
    .trace = provider::untraced,
    .double_click = {.delay_ms = kDoubleClickDelayMs},
    .move_apart = true,
};

Coro scroll(py::object self, py::object x, py::object y, py::object scroll_x, py::object scroll_y) {
    const long sy = scroll_notches(scroll_y, "scroll_y"), sx = scroll_notches(scroll_x, "scroll_x");
    std::string at = str_of(co_await provider::point_text<kPointer>(self, x, y));
    std::string cmd = xdotool::scroll(at, sy, sx, {.horizontal = true, .delay_ms = kScrollDelayMs});
    const double timeout = kActionTimeoutSeconds + (std::labs(sy) + std::labs(sx)) * kScrollDelayMs / 1000.0;
    co_await send_input(self, cmd, timeout);
    co_return py::none();
}

Coro type_text(py::object self, py::object text) {
    require_str(text, "text");
    check_typed_text(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t start = 0;
    do {
        Py_ssize_t end = std::min<Py_ssize_t>(length, start + static_cast<Py_ssize_t>(kTypeChunk));
        py::object chunk = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), start, end));
        if (!chunk) throw py::error_already_set();
        const double timeout = kActionTimeoutSeconds + static_cast<double>(end - start) * kTypeDelayMs / 1000.0 * 2;
        co_await send_input(self, xdotool::type(str_of(chunk), kTypeDelayMs), timeout);
        start = end;
    } while (start < length);
    co_return py::none();
}

Coro keypress(py::object self, py::object keys) {
    py::list names = key_names_of(keys);
    std::string combo;
    for (py::handle name : names) combo += (combo.empty() ? "" : "+") + checked_key_name(name, keys, KeyNames::opensandbox);
    py::str cmd(xdotool::key(combo));
    py::float_ timeout(kActionTimeoutSeconds);
    // The same rule as send_input; the key goes straight to the channel
    // because its standard error is needed.
    Outcome pressed = co_await try_await(run_display_full(self, cmd, false, timeout));
    if (!pressed) {
        if (!pressed.matches(errors::DesktopError) || !never_sent(pressed.error())) pressed.rethrow();
        co_await sleep_for(kUnsentRetryDelaySeconds);
        pressed = Outcome::of_value(co_await run_display_full(self, cmd, false, timeout));
    }
    // xdotool skips key names it does not know and still succeeds.
    std::string err = str_of(pressed.value()[py::int_(1)]);
    if (contains(err, "No such key name"))
        raise(errors::DesktopError, "xdotool does not know a key of " + repr_of(py::str(combo)) + ": " + strip(err));
    co_return py::none();
}

Coro stream_ready(py::object, py::object) { co_return py::bool_(true); }

// -- files and commands ------------------------------------------------------------------

// A command of the caller's is bounded like every other call after boot:
// the sandbox is asked to stop it at sandbox_request_timeout (the command
// service kills it then), and the wait for its answer ends a little later
// even when the service does not answer at all.
Coro run_command(py::object self, py::object cmd) {
    py::object bound = self.attr("_request_timeout");
    py::object loop = call_function(imp::asyncio_get_running_loop());
    double started = loop.attr("time")().cast<double>();
    Outcome ran = co_await try_await(self.attr("_run")(cmd, py::arg("timeout") = bound, py::arg("marked") = true));
    if (ran) co_return ran.value();
    double took = loop.attr("time")().cast<double>() - started;
    if (ran.matches(errors::DesktopError) && took >= py::float_(bound).cast<double>())
        ran.raise_from(errors::DesktopError, "run_command did not finish within " + str_of(bound) + "s (sandbox_request_timeout)");
    ran.rethrow();
}

// `files.<method>(*args)` on the live handle.
Coro file_call(py::object self, std::string method, py::tuple args) {
    py::object files = live_handle(self).attr("files");
    co_return co_await files.attr(method.c_str())(*args);
}

// A file operation whose every ordinary failure is a DesktopError naming
// the operation and the path (a DesktopError of its own goes on as it is).
Coro named_failure(std::string op, py::object path, py::object operation) {
    Outcome done = co_await try_await(std::move(operation));
    if (!done && !done.matches(errors::DesktopError))
        done.raise_from(errors::DesktopError, op + " failed for " + repr_of(path) + ": " + failure_detail(done.error()));
    co_return done.value();
}

Coro file_op(py::object self, std::string op, std::string method, py::object path, py::tuple args) {
    co_return co_await named_failure(std::move(op), path, file_call(self, std::move(method), std::move(args)).into_python());
}

// `await step` within the time left of `intake`; read_timed_out past it.
Coro in_time(py::object step, std::shared_ptr<Intake> intake, py::object path, double seconds) {
    Outcome done = co_await try_await(asyncio_fn("wait_for")(std::move(step), intake->remaining()));
    if (!done && done.matches(PyExc_TimeoutError)) read_timed_out(path, seconds);
    co_return done.value();
}

// The file through the SDK's download stream, read until it ends, more
// than `limit` bytes arrived (None then) or its time bound passed (a FIFO
// whose writer never comes answers nothing at all). Leaving the stream
// early ends the download, so an endless file costs one chunk past the
// limit.
Coro read_bounded(py::object self, py::object path, long long limit, double seconds, long long expected) {
    auto intake = std::make_shared<Intake>(limit, seconds, expected);
    py::object opening = live_handle(self).attr("files").attr("read_bytes_stream")(path);
    py::object chunks = co_await in_time(std::move(opening), intake, path, seconds);
    py::object next_chunk = chunks.attr("__anext__");
    while (true) {
        Outcome next = co_await try_await(in_time(next_chunk(), intake, path, seconds));
        if (!next) {
            if (next.matches(PyExc_StopAsyncIteration)) break;
            (void)co_await try_await(chunks.attr("aclose")());
            next.rethrow();
        }
        if (!intake->take(next.value())) {
            co_await chunks.attr("aclose")();
            co_return py::none();
        }
    }
    co_return intake->bytes();
}

// The bounded read's two moves on this provider (see read_from_desktop).
Coro ask(py::object self, py::object command) { co_return co_await run_cmd(self, str_of(command), request_seconds(self)); }

Coro download(py::object self, py::object path, long long limit, double seconds, long long expected) {
    co_return co_await named_failure("read_file", path, read_bounded(self, path, limit, seconds, expected).into_python());
}

Coro read_file(py::object self, py::object path) {
    DesktopRead read = file_read(provider::settings_of(self).max_file_bytes, request_seconds(self));
    co_return co_await read_from_desktop(self, path, read, ask, download);
}

Coro write_file(py::object self, py::object path, py::object data) {
    co_await file_op(self, "write_file", "write_file", path, py::make_tuple(path, data));
    co_return py::none();
}

// -- module --------------------------------------------------------------------------------

py::object steady_state_degraded(py::object self) { return self.attr("_steady_state_degraded"); }
py::object sandbox_id(py::object self) { return self.attr("_sandbox_id"); }
py::object stream_url(py::object self) { return self.attr("_novnc_url"); }

void init_module(py::module_ &m) {
    State &st = state.init(m);
    m.doc() = "The OpenSandbox desktop sandbox provider.";
    st.take_output = make_function(m, "_take_output", take_output, {"command", "error_stream", "message"});
    st.note_start = make_function(m, "_note_start", note_start, {"command", "init"});
    m.attr("logger") = observability::get_logger()("sandbox");
    m.attr("_DEFAULT_IMAGE") = kDefaultImage;
    m.attr("_RECONNECT_ATTEMPTS") = kReconnectAttempts;
    m.attr("_RECONNECT_RETRY_DELAY_SECONDS") = kReconnectRetryDelaySeconds;
    py::dict buttons;
    for (const auto &[name, number] : xdotool::kButtons) buttons[py::str(std::string(name))] = number;
    m.attr("_BUTTON") = buttons;

    ClassBuilder cls = provider::begin_class<init>(
        m, "OpenSandboxComputer",
        "A desktop sandbox in an OpenSandbox container.\n\n"
        "Constructed from a MirelComputerUseConfig (opensandbox_url, opensandbox_api_key, opensandbox_server_proxy,\n"
        "sandbox_image, and the sandbox time-outs); nothing is contacted until provision() or resume_from().\n"
        "The provider starts the desktop (Xvfb, XFCE, x11vnc, websockify with noVNC) in the container itself and\n"
        "carries out every desktop action as a shell command there.");
    cls.def("_run", run_display, {"self", "cmd", kwonly("background", false), kwonly("timeout", py::none()), kwonly("marked", false)},
            "Runs cmd with the X display :0 selected; returns its stripped standard output (its last 65536 bytes,\n"
            "after a line '[N earlier bytes cut]' where more came and `marked`). Failures raise DesktopError.")
        .def("_run_raw", run_raw, {"self", "cmd", kwonly("background", false), kwonly("timeout", py::none())},
             "Runs cmd unchanged; returns its standard output as produced.")
        .def("_wait_for_port", wait_for_port, {"self", "port", "label", "log_path", arg("attempts", 20)})
        .def("_setup_desktop", setup_desktop, {"self"})
        .def("_wait_for_display", wait_for_display, {"self", arg("max_attempts", 30)})
        .def("_resolve_connection", resolve_connection, {"self", "connection_config_cls", kwonly("request_timeout")})
        .def("_bring_up_after_create", bring_up_after_create, {"self", "protocol", "domain"})
        .def("_connect_steady_state", connect_steady_state, {"self", "sandbox_cls", "sandbox_id", "steady_config"})
        .def("_reconnect_for_steady_state", reconnect_for_steady_state, {"self", "sandbox_cls", "connection_config_cls", "created"})
        .property("steady_state_degraded", steady_state_degraded, "True while the live handle still carries the provisioning time-out.")
        .def("_import_sdk", import_sdk, {"self", "error_cls"})
        .def("_boot", boot, {"self", kwonly("error_cls"), kwonly("op"), varkw("create_kwargs")})
        .def("_describe_api_failure", describe_api_failure, {"self", "exc", kwonly("op"), kwonly("base")})
        .def<desktop::provision>(provision,
                                 "Creates a container from the image, brings its desktop up and moves to the steady-state time-out.")
        .def<desktop::destroy>(destroy, "Kills the container, if any, and closes the SDK's transport.")
        .property<desktop::sandbox_id>(sandbox_id, "The id of the last sandbox that came up, or None.")
        .def<desktop::snapshot>(snapshot, "Snapshots the live sandbox, waits until it is Ready and returns its id.")
        .def("_wait_for_snapshot_ready", wait_for_snapshot_ready, {"self", "snapshot_id"})
        .def<desktop::resume_from>(resume_from,
                                   "Boots a new container from the snapshot id `ref` (kind 'snapshot' only) with a running desktop.")
        .def("_transient_snapshot_service", transient_snapshot_service, {"self"})
        .def<desktop::delete_snapshot>(
            delete_snapshot, "Deletes a snapshot; one that is already gone counts as deleted, other failures raise SnapshotError.")
        .def<desktop::is_snapshot>(is_snapshot,
                                   "True when the server knows ref as a snapshot and it is not the image new sandboxes start from;\n"
                                   "a failed lookup raises SnapshotError.")
        .property<desktop::stream_url>(stream_url, "The noVNC view address, carrying the viewer's password, or None.")
        .def<desktop::wait_for_stream_ready>(stream_ready,
                                             "True at once: provisioning returns only once the noVNC bridge accepts connections.")
        .def<desktop::get_dimensions>(get_dimensions)
        .def("_capture_screen", capture_screen, {"self", "path", "use_import"})
        .def("_screenshot_with_tool", screenshot_with_tool, {"self", "tool", "path"})
        .def<desktop::screenshot>(screenshot, "The current screen as base64 text of a PNG image.");
    provider::declare_exit_pass(cls,
                                {.destroy = destroy_at_exit, .delete_snapshot = delete_snapshot_at_exit, .abandon = abandon_creations});
    provider::declare_actions<kPointer>(cls);
    cls.def<desktop::scroll>(scroll, "Moves the pointer to (x, y) and scrolls: scroll_y positive is up, scroll_x positive is right.")
        .def<desktop::type>(type_text)
        .def<desktop::keypress>(keypress)
        .def<desktop::run_command>(run_command,
                                   "Runs a shell command with the display :0 selected and returns its stripped standard output:\n"
                                   "its last 65536 bytes, after a first line '[N earlier bytes cut]' where more came. A command\n"
                                   "whose output passes 8 MiB is ended and raises DesktopError.")
        .def<desktop::read_file>(read_file)
        .def<desktop::write_file>(write_file);
    provider::end_class(cls).build();
}

}  // namespace
}  // namespace mrcu::sandbox::opensandbox

MRCU_MODULE(mrcu::sandbox::opensandbox::kModule, mrcu::sandbox::opensandbox::init_module);
