// The E2B Desktop provider.
//
// Every call of the E2B SDK blocks until the service answers, so each one a
// loop waits for is handed to the provider's own pool of two worker threads
// ("mrcu-e2b..."), and the event loop only ever waits on a future (at the
// interpreter's exit, with no loop left, the exit pass calls the SDK on its
// own thread). The two
// reads that stay on the caller's thread (`stream_url`, `sandbox_id`) touch
// only state the SDK already holds locally.
//
// Ownership: the provider owns the SDK handle of the live desktop (`_sandbox`)
// and the pool. A desktop that this object created and no longer refers to
// (an attempt that failed after the creation, a handle replaced by a second
// provision or restore, a creation whose caller was cancelled or overtaken
// by destroy() while it ran) is killed at once, so abandoned desktops do not
// keep running, and billing, until their lifetime runs out; a kill that
// fails is logged ("e2b_kill_failed").
//
// The live stream is started with authentication and its URL carries the
// key, so the viewer is not open to anyone who learns the host name; the key
// is never written to the log or the debug trace.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/sandbox/e2b_parts.hpp"
#include "mirel_computer_use/sandbox/provider.hpp"
#include "mirel_computer_use/sandbox/xdotool.hpp"

namespace mrcu::sandbox::e2b {
namespace {

constexpr const char *kModule = "mirel_computer_use.sandbox.e2b";
constexpr const char *kDefaultTemplate = "desktop";
constexpr long kMaxLifetimeSeconds = 3600;

// The SDK's not-found error, which some versions raise for a snapshot that
// is already gone. The SDK itself (`e2b_desktop.Sandbox`) is looked up through
// the import system at each use instead: it is optional, loads only when a
// desktop is created, restored or a snapshot deleted, and a host may replace
// it.
constinit ImportedName e2b_not_found{"e2b", "NotFoundException"};

struct State {
    // `_call_on_worker`: what `_run` hands to the pool (see capture_outcome).
    py::object call_on_worker;
    // What read_file and screenshot hand to the pool: the bounded download.
    py::object read_on_worker;
    // Every command the provider runs: its output bounded.
    py::object command_on_worker;
    // Worker-side steps of a creation (see "desktops being created").
    py::object create_on_worker;
    py::object kill_quietly;
    // What snapshot() hands to the pool, and the deletion of a snapshot its
    // caller never got (see snapshot()).
    py::object snapshot_on_worker, delete_snapshot_quietly;
    // What is_snapshot() hands to the pool.
    py::object find_snapshot_on_worker;
    // The SDK's runner behind the bounded channel, the getter of `commands`
    // of the bounded classes, and the last SDK class bounded with its
    // subclass (see "the SDK's own commands").
    py::object bounded_commands, bounded_commands_of;
    py::object sdk_class, bounded_class;
};
ModuleState<State> state{kModule};

using provider::asyncio_fn;

// -- debug trace --------------------------------------------------------------

// Read at each use, so switching `_DEBUG` at run time takes effect.
bool trace_enabled() { return truthy(state.attr_or_none("_DEBUG")); }

void write_trace(const std::string &action, const std::vector<std::pair<std::string, py::object>> &fields) {
    std::string line = "[E2BSandbox] " + action + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ", ";
        line += fields[i].first + "=" + repr_of(fields[i].second);
    }
    line += ")\n";
    py::object err = imp::sys().attr("stderr");
    if (err.is_none()) return;
    err.attr("write")(py::str(line));
    err.attr("flush")();
}

}  // namespace

// Written only from the event loop's thread, never by a pool worker.
void dbg(const char *action, std::initializer_list<Field> fields) {
    if (!trace_enabled()) return;
    std::vector<std::pair<std::string, py::object>> out;
    for (const Field &f : fields) out.emplace_back(f.first, f.second);
    write_trace(action, out);
}

namespace {

// The viewer URL as it may be shown: its query carries the stream key.
std::string url_without_query(py::handle url) {
    py::object parts = imp::urllib_parse_urlsplit()(url);
    std::string scheme = str_of(parts.attr("scheme"));
    py::object host = parts.attr("hostname");
    std::string out = scheme.empty() ? "" : scheme + "://";
    if (!host.is_none()) {
        std::string h = str_of(host);
        out += h.find(':') != std::string::npos ? "[" + h + "]" : h;
    }
    PyObject *port = PyObject_GetAttrString(parts.ptr(), "port");
    if (port) {
        if (port != Py_None) out += ":" + str_of(port);
        Py_DECREF(port);
    } else {
        PyErr_Clear();
    }
    return out + str_of(parts.attr("path"));
}

// -- small helpers ------------------------------------------------------------

}  // namespace

// Text of a value for a message, never failing on what UTF-8 cannot carry: a
// snapshot id read from a resume token may hold a lone surrogate
// ("snap-\udcff"), which is written as its backslash escape.
std::string message_text(py::handle value) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!text) throw py::error_already_set();
    py::object utf8 = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!utf8) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

namespace {

py::object partial(py::handle fn, py::tuple args, py::dict kwargs) { return imp::functools_partial()(fn, *args, **kwargs); }

py::object to_bytes(py::handle data) {
    PyObject *b = PyBytes_FromObject(data.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(b);
}

bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object load_sdk_sandbox() {
    // Looked up on every use: the SDK is optional and loads only when a
    // desktop is created, restored or a snapshot looked up or deleted.
    return imp::importlib_import_module()("e2b_desktop").attr("Sandbox");
}

void log_event(const char *level, const char *event, py::dict fields) { state.attr("logger").attr(level)(event, **fields); }

// The SDK's time-out error means the desktop is gone: it outlived its
// lifetime, which only a longer sandbox_timeout changes. Logged here, with
// the error's own text.
constexpr const char *kTimedOut =
    "E2B sandbox timed out and is no longer reachable. Increase 'sandbox_timeout' in your MirelComputerUseConfig to avoid this. "
    "Detail: ";

py::object describe_failure(py::object self, py::object error) {
    py::object type = py::type::of(error);
    std::string module = str_of(type.attr("__module__"));
    std::string name = str_of(type.attr("__name__"));
    if (module.find("e2b") == std::string::npos || name.find("TimeoutException") == std::string::npos) return py::none();
    std::string own = str_of(error);
    py::dict fields;
    fields["error"] = own;
    log_event("warning", "e2b_timeout", fields);
    return py::str(kTimedOut + own);
}

// -- trace helper exposed to Python -------------------------------------------

void dbg_py(py::object action, py::dict fields) {
    if (!trace_enabled()) return;
    std::vector<std::pair<std::string, py::object>> out;
    for (auto item : fields) out.emplace_back(str_of(item.first), py::reinterpret_borrow<py::object>(item.second));
    write_trace(str_of(action), out);
}

// -- construction and pool ----------------------------------------------------

void init(py::object self, py::object config) {
    self.attr("_api_key") = config::settings::e2b_api_key.get(config);
    py::object timeout = config::settings::sandbox_timeout.get(config);
    py::object cap = py::int_(kMaxLifetimeSeconds);
    self.attr("_timeout") = greater(timeout, cap) ? cap : timeout;
    py::object image = config::settings::sandbox_image.get(config);
    bool use_image = PyUnicode_Check(image.ptr()) && PyUnicode_GET_LENGTH(image.ptr()) > 0;
    self.attr("_template") = use_image ? image : py::str(kDefaultTemplate);
    self.attr("_sandbox") = py::none();
    // (handle, size) of the screen the input coordinates are checked against.
    self.attr("_screen") = py::none();
    self.attr("_executor") = imp::concurrent_thread_pool_executor()(py::arg("max_workers") = 2, py::arg("thread_name_prefix") = "mrcu-e2b");
    self.attr("_attempts") = py::list();
    // The tickets of the snapshots being taken (see "snapshots").
    self.attr("_snapshotting") = py::list();
}

// Runs on a worker: the outcome travels back as a value, because asyncio
// rebuilds some errors (TimeoutError, which socket time-outs are) when it
// copies them from a thread's future, losing their traceback and cause.
py::object capture_outcome(py::object fn, py::tuple args) {
    try {
        return py::make_tuple(py::none(), fn(*args));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::make_tuple(e.value(), py::none());
    }
}

Coro run_on_pool(py::object self, py::object fn, py::object args) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    py::object future = loop.attr("run_in_executor")(self.attr("_executor"), state->call_on_worker, fn, *args);
    py::object outcome = co_await std::move(future);
    py::object error = outcome[py::int_(0)];
    if (!error.is_none()) rethrow(error);
    co_return py::object(outcome[py::int_(1)]);
}

// `handle.kill()` on the pool. A coroutine of its own, so that a refusal to
// schedule (a pool already shut down) is an error of the await, like the
// kill's own failure.
Coro kill_on_pool(py::object self, py::object handle) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    co_await loop.attr("run_in_executor")(self.attr("_executor"), handle.attr("kill"));
    co_return py::none();
}

// Kills a desktop this object no longer refers to; failures are logged, a
// cancellation passes.
Coro discard(py::object self, py::object handle) {
    dbg("kill");
    Outcome killed = co_await try_await(kill_on_pool(self, handle));
    if (!killed) {
        py::dict fields;
        fields["error"] = py::str(killed.error());
        log_event("warning", "e2b_kill_failed", fields);
    }
    co_return py::none();
}

bool mentions_already_running(py::handle exc) {
    int found = PySequence_Contains(py::str(exc).attr("lower")().ptr(), py::str("already running").ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

Coro start_stream_call(py::object self, py::object stream) {
    py::dict auth;
    auth["require_auth"] = py::bool_(true);
    co_await run(self, partial(stream.attr("start"), py::tuple(), auth));
    co_return py::none();
}

// Starts the live stream with authentication. A restored desktop may already
// run the stream of its snapshot, whose key this handle does not know: it is
// restarted so the viewer URL carries a key.
Coro start_stream(py::object self, py::object handle, bool restored) {
    py::object stream = handle.attr("stream");
    dbg("stream.start");
    Outcome started = co_await try_await(start_stream_call(self, stream));
    if (!started) {
        if (!restored || !started.matches(PyExc_RuntimeError) || !mentions_already_running(started.error())) started.rethrow();
        dbg("stream.start", {{"status", py::str("already_running")}});
        dbg("stream.stop");
        co_await run(self, stream.attr("stop"));
        dbg("stream.start");
        co_await start_stream_call(self, stream);
    }
    co_return py::none();
}

// -- desktops being created ---------------------------------------------------
//
// A creation runs on a worker and can outlive the call that asked for it: a
// cancelled or timed-out provision() cannot stop `Sandbox.create`, and
// destroy() may run meanwhile. Each provision or restore attempt therefore
// keeps a ticket (a dict, listed in `_attempts` while the attempt runs):
//   "handle":    the new desktop, from the moment the worker has it until the
//                attempt (or destroy()) takes it;
//   "abandoned": set once nobody will take it: a creation that completes
//                later kills its desktop on the worker at once;
//   "destroyed": destroy() overtook the attempt, which then ends without
//                retrying (the pool is gone) and leaves the killing to it;
//   "claimed":   the desktop the attempt took, killed if the attempt fails.
// Tickets are read and written with the GIL held and without calling out in
// between, so the worker and the event loop never both take a desktop.

py::dict new_ticket(py::handle self) {
    py::dict ticket;
    ticket["handle"] = py::none();
    ticket["abandoned"] = py::bool_(false);
    ticket["destroyed"] = py::bool_(false);
    ticket["claimed"] = py::none();
    self.attr("_attempts").attr("append")(ticket);
    return ticket;
}

void forget_listed(py::list tickets, py::handle ticket) {
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        if (py::object(tickets[i]).ptr() == ticket.ptr()) {
            tickets.attr("pop")(i);
            return;
        }
    }
}

void forget_ticket(py::handle self, py::handle ticket) { forget_listed(self.attr("_attempts"), ticket); }

// The desktop the worker left in the ticket, if any; from now on a late
// creation kills its own.
py::object take(py::dict ticket) {
    py::object handle = ticket["handle"];
    ticket["handle"] = py::none();
    ticket["abandoned"] = py::bool_(true);
    return handle;
}

bool destroyed(py::dict ticket) { return truthy(ticket["destroyed"]); }

// Nobody else knows a desktop whose kill failed: the warning names it.
void log_kill_failed(py::handle handle, py::handle error) {
    py::dict fields;
    fields["sandbox_id"] = py::getattr(handle, "sandbox_id", py::none());
    fields["error"] = py::str(error);
    log_event("warning", "e2b_kill_failed", fields);
}

// On a worker: kills a desktop nothing refers to; failures are logged.
void kill_quietly(py::object handle) {
    try {
        handle.attr("kill")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log_kill_failed(handle, e.value());
    }
}

// On a worker: the creation, then either the hand-over through the ticket or,
// when the caller has gone, the kill.
py::object create_on_worker(py::object create, py::dict ticket) {
    py::object handle = create();
    if (truthy(ticket["abandoned"])) {
        kill_quietly(handle);
        return py::none();
    }
    ticket["handle"] = handle;
    return handle;
}

// Hands the kill of a desktop nobody waits for to the pool without awaiting
// it, so no cancellation can come between.
void kill_in_background(py::handle self, py::object handle) {
    dbg("kill");
    try {
        self.attr("_executor").attr("submit")(state->kill_quietly, handle);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log_kill_failed(handle, e.value());
    }
}

py::object bounded_sdk(py::object sdk);

// The new desktop, or None when destroy() took it meanwhile.
Coro create_desktop(py::object self, py::object sdk_sandbox, py::object ref, py::dict ticket) {
    py::dict opts;
    opts["api_key"] = self.attr("_api_key");
    opts["timeout"] = self.attr("_timeout");
    py::object create = partial(bounded_sdk(sdk_sandbox).attr("create"), py::make_tuple(ref), opts);
    Outcome made = co_await outcome_of(run(self, state->create_on_worker, create, ticket));
    py::object handle = take(ticket);
    if (!made) {
        // Created, but the result came too late for a caller that has gone.
        if (!handle.is_none()) kill_in_background(self, handle);
        made.rethrow();
    }
    co_return handle;
}

// Creates a desktop from `ref` (template or snapshot id) and starts its
// stream. The new handle replaces `_sandbox` at once, so a cancellation
// leaves it where destroy() finds it; the handle it replaces is killed.
Coro bring_up(py::object self, py::object sdk_sandbox, py::object ref, py::dict ticket, bool restored) {
    py::object handle = co_await create_desktop(self, sdk_sandbox, ref, ticket);
    if (destroyed(ticket) || handle.is_none()) co_return py::none();
    ticket["claimed"] = handle;
    py::object previous = self.attr("_sandbox");
    self.attr("_sandbox") = handle;
    if (!previous.is_none() && !previous.is(handle)) co_await discard(self, previous);
    if (destroyed(ticket)) co_return py::none();
    co_await start_stream(self, handle, restored);
    co_return py::none();
}

// After a failed attempt: kill what it created and leave no handle to it.
Coro abandon_created(py::object self, py::dict ticket) {
    py::object handle = ticket["claimed"];
    if (handle.is_none()) co_return py::none();
    if (py::object(self.attr("_sandbox")).is(handle)) self.attr("_sandbox") = py::none();
    co_await discard(self, handle);
    co_return py::none();
}

// A provision or restore that destroy() overtook ends with this error, which
// the retry policy does not retry: the pool is gone and destroy() has taken
// care of the desktop. A cancellation that arrived as well goes first.
[[noreturn]] void raise_overtaken(const Outcome &up, py::handle type, const std::string &message) {
    if (!up && !up.matches(PyExc_Exception)) up.rethrow();
    if (!up) up.raise_from(type, message);
    raise(type, message);
}

Coro provision(py::object self) {
    py::object sdk_sandbox = load_sdk_sandbox();
    dbg("Sandbox.create", {{"template", self.attr("_template")}, {"timeout", self.attr("_timeout")}});
    py::dict ticket = new_ticket(self);
    Outcome up = co_await outcome_of(bring_up(self, sdk_sandbox, self.attr("_template"), ticket, false));
    forget_ticket(self, ticket);
    if (destroyed(ticket))
        raise_overtaken(up, errors::SandboxError, "E2B sandbox creation failed: destroy() was called during provision()");
    if (up) {
        py::dict fields;
        fields["backend"] = py::str("e2b");
        log_event("info", "sandbox_provisioned", fields);
        co_return py::none();
    }
    // Cancelled: a desktop whose creation returned stays in `_sandbox` for destroy().
    if (!up.matches(PyExc_Exception)) up.rethrow();
    co_await abandon_created(self, ticket);
    if (up.matches(errors::SandboxProvisionError)) up.rethrow();
    up.raise_from(errors::SandboxProvisionError, describe_exception(up.error(), "E2B sandbox creation"));
}

// Ends the desktop whatever its state: a kill that fails is asked again
// (provider::end_with_retries); one that keeps failing is logged and kept in
// `_destroy_failed`, with the handle for the exit's blocking kill, rather
// than raised. A cancellation passes. Provisions and restores still running
// end without their desktop: one still being created is killed as soon as
// its creation returns.
Coro destroy(py::object self) {
    for (py::handle item : py::list(self.attr("_attempts"))) {
        py::dict ticket = py::reinterpret_borrow<py::dict>(item);
        ticket["destroyed"] = py::bool_(true);
        py::object orphan = take(ticket);
        if (!orphan.is_none()) kill_in_background(self, orphan);
    }
    py::object handle = self.attr("_sandbox");
    if (!handle.is_none()) {
        dbg("kill");
        py::object attempt = make_function(state.module(), "kill", mrcu::partial(kill_on_pool, self, handle), {});
        py::object failed = co_await provider::end_with_retries(attempt);
        if (failed.is_none()) {
            self.attr("_sandbox") = py::none();
        } else {
            // The handle stays for the exit's blocking kill.
            py::dict fields;
            fields["error"] = failed;
            log_event("warning", "e2b_kill_failed", fields);
            setattr(self, n_destroy_failed, failed);
        }
    }
    self.attr("_executor").attr("shutdown")(py::arg("wait") = false);
    co_return py::none();
}

py::object sandbox_id(py::object self) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) return py::none();
    try {
        return handle.attr("sandbox_id");
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

// -- snapshots ----------------------------------------------------------------

// A snapshot is taken on a worker and can outlive the call that asked for
// it: a cancelled snapshot() cannot stop `create_snapshot`. The worker hands
// the new id over through a ticket ({"id", "abandoned"}, read and written
// with the GIL held and nothing called in between); once the caller has
// gone ("abandoned"), a snapshot made later is deleted on the worker at
// once, and one made already is deleted in the background, so no snapshot
// is left that no token will ever name.

void log_snapshot_delete_failure(py::handle id, py::error_already_set &e) {
    if (!is_ordinary(e)) throw;
    py::dict fields;
    fields["ref"] = id;
    fields["error"] = py::str(e.value());
    log_event("warning", "e2b_snapshot_delete_failed", fields);
}

// On a worker: deletes a snapshot nobody refers to; failures are logged.
void delete_snapshot_quietly(py::object sdk_sandbox, py::object api_key, py::object id) {
    try {
        sdk_sandbox.attr("delete_snapshot")(id, py::arg("api_key") = api_key);
    } catch (py::error_already_set &e) {
        log_snapshot_delete_failure(id, e);
    }
}

py::object snapshot_on_worker(py::object handle, py::object sdk_sandbox, py::object api_key, py::dict ticket) {
    py::object id = handle.attr("create_snapshot")().attr("snapshot_id");
    if (!truthy(ticket["abandoned"])) {
        ticket["id"] = id;
        return id;
    }
    delete_snapshot_quietly(sdk_sandbox, api_key, id);
    return py::none();
}

Coro snapshot(py::object self) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) raise(errors::SnapshotError, "Cannot snapshot: E2B sandbox is not provisioned.");
    dbg("create_snapshot");
    py::object sdk_sandbox = load_sdk_sandbox();
    py::dict ticket;
    ticket["id"] = py::none();
    ticket["abandoned"] = py::bool_(false);
    self.attr("_snapshotting").attr("append")(ticket);
    Outcome id = co_await outcome_of(run(self, state->snapshot_on_worker, handle, sdk_sandbox, self.attr("_api_key"), ticket));
    forget_listed(self.attr("_snapshotting"), ticket);
    if (id) co_return id.value();
    ticket["abandoned"] = py::bool_(true);
    py::object made = ticket["id"];
    ticket["id"] = py::none();
    if (!made.is_none()) {
        // Made, but the caller went away before it got the id.
        try {
            self.attr("_executor").attr("submit")(state->delete_snapshot_quietly, sdk_sandbox, self.attr("_api_key"), made);
        } catch (py::error_already_set &e) {
            log_snapshot_delete_failure(made, e);
        }
    }
    if (!id.matches(PyExc_Exception)) id.rethrow();
    id.raise_from(errors::SnapshotError, describe_exception(id.error(), "E2B create_snapshot"));
}

Coro resume_from(py::object self, py::object ref, py::object kind) {
    if (!PyUnicode_Check(kind.ptr()) || !kind.equal(py::str("snapshot")))
        raise(errors::ResumeError, "E2B resume_from only supports kind='snapshot', got " + repr_of(kind));
    check_snapshot_id(ref, "E2B");
    py::object sdk_sandbox = load_sdk_sandbox();
    dbg("Sandbox.create(from_snapshot)", {{"template", ref}, {"timeout", self.attr("_timeout")}});
    const std::string operation = "E2B resume from snapshot " + message_text(ref);
    py::dict ticket = new_ticket(self);
    Outcome up = co_await outcome_of(bring_up(self, sdk_sandbox, ref, ticket, true));
    forget_ticket(self, ticket);
    if (destroyed(ticket)) raise_overtaken(up, errors::ResumeError, operation + " failed: destroy() was called during resume_from()");
    if (up) {
        py::dict fields;
        fields["backend"] = py::str("e2b");
        fields["ref"] = ref;
        log_event("info", "sandbox_resumed", fields);
        co_return py::none();
    }
    if (!up.matches(PyExc_Exception)) up.rethrow();
    co_await abandon_created(self, ticket);
    up.raise_from(errors::ResumeError, describe_exception(up.error(), operation));
}

// A snapshot that is already gone counts as deleted (the SDK answers False,
// or raises its not-found error in some versions); every other failure is
// the caller's to see.
bool is_not_found(py::handle exc) {
    py::handle not_found = optional_class(e2b_not_found);
    return not_found && py::isinstance(exc, not_found);
}

Coro delete_on_pool(py::object self, py::object sdk_sandbox, py::object ref) {
    py::dict opts;
    opts["api_key"] = self.attr("_api_key");
    co_await run(self, partial(sdk_sandbox.attr("delete_snapshot"), py::make_tuple(ref), opts));
    co_return py::none();
}

Coro delete_snapshot(py::object self, py::object ref) {
    py::object sdk_sandbox = load_sdk_sandbox();
    dbg("delete_snapshot", {{"ref", ref}});
    Outcome deleted = co_await try_await(delete_on_pool(self, sdk_sandbox, ref));
    if (deleted || is_not_found(deleted.error())) co_return py::none();
    deleted.raise_from(errors::SnapshotError, describe_exception(deleted.error(), "E2B delete_snapshot " + message_text(ref)));
}

// A reference read from a resume token is deleted only when E2B lists it
// as a snapshot: in E2B a snapshot is a template, and the SDK's
// delete_snapshot deletes any template of the team it is given, the one the
// desktops start from included.

bool same_text(py::handle a, py::handle b) {
    if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
    return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

// "[namespace/]name[:tag]" names one template whatever its namespace or
// tag: a reference that shares the base template's name is taken for it.
std::string template_name(py::handle text) {
    std::string name = utf8_of(text);
    std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return name.substr(0, name.find(':'));
}

// Pages of the snapshot listing read at most when a reference is looked up:
// the listing is filtered by the reference itself, so one page answers.
constexpr int kMaxSnapshotPages = 10;

// On a worker: whether the listing filtered by `ref` holds a snapshot whose
// id or one of whose full names is `ref` exactly.
py::object find_snapshot_on_worker(py::object sdk_sandbox, py::object api_key, py::object ref) {
    py::object pages = sdk_sandbox.attr("list_snapshots")(py::arg("name") = ref, py::arg("api_key") = api_key);
    for (int page = 0; page < kMaxSnapshotPages && truthy(pages.attr("has_next")); ++page) {
        py::object items = pages.attr("next_items")();
        for (py::handle info : items) {
            if (same_text(py::getattr(info, "snapshot_id", py::none()), ref)) return py::bool_(true);
            py::object names = py::getattr(info, "names", py::none());
            if (names.is_none()) continue;
            for (py::handle name : names)
                if (same_text(name, ref)) return py::bool_(true);
        }
    }
    return py::bool_(false);
}

Coro is_snapshot(py::object self, py::object ref) {
    if (!PyUnicode_Check(ref.ptr()) || PyUnicode_GET_LENGTH(ref.ptr()) == 0) co_return py::bool_(false);
    if (template_name(ref) == template_name(self.attr("_template"))) co_return py::bool_(false);
    py::object sdk_sandbox = load_sdk_sandbox();
    dbg("list_snapshots", {{"name", ref}});
    Outcome found = co_await try_await(run(self, state->find_snapshot_on_worker, sdk_sandbox, self.attr("_api_key"), ref));
    if (found) co_return found.value();
    found.raise_from(errors::SnapshotError, describe_exception(found.error(), "E2B list_snapshots " + message_text(ref)));
}

// -- at the interpreter's exit (sandbox/provider.hpp: ExitPass) ------------------

// The loop that waits for this object's creations has ended (closed, or the
// interpreter exits under it): nobody will take what they make. A creation
// still running ends what it makes on its worker as it returns (a desktop
// killed, a snapshot deleted); a desktop one returned already becomes this
// object's own (`_sandbox`: the exit's kill ends it), or is killed when it
// has one; the snapshots made already are returned, for the exit pass.
py::list abandon_creations(py::object self) {
    for (py::handle item : py::list(self.attr("_attempts"))) {
        py::object handle = take(py::reinterpret_borrow<py::dict>(item));
        if (handle.is_none()) continue;
        if (py::object(self.attr("_sandbox")).is_none()) {
            self.attr("_sandbox") = handle;
        } else {
            kill_in_background(self, handle);
        }
    }
    py::list made;
    for (py::handle item : py::list(self.attr("_snapshotting"))) {
        py::dict ticket = py::reinterpret_borrow<py::dict>(item);
        ticket["abandoned"] = py::bool_(true);
        py::object id = ticket["id"];
        ticket["id"] = py::none();
        if (!id.is_none()) made.append(id);
    }
    return made;
}

py::object destroy_at_exit(py::object self, py::object timeout) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) return py::none();
    handle.attr("kill")(py::arg("request_timeout") = timeout);
    return py::none();
}

// Deletes what it is given: the exit pass gives it a snapshot this process
// took and had not handed over, or a replaced token's snapshot only once a
// release confirmed it as one of the provider's (Entry::confirmed,
// binding/ledger.hpp).
py::object delete_snapshot_at_exit(py::object self, py::object ref, py::object timeout) {
    load_sdk_sandbox().attr("delete_snapshot")(ref, py::arg("api_key") = self.attr("_api_key"), py::arg("request_timeout") = timeout);
    return py::none();
}

// -- queries ------------------------------------------------------------------

Coro get_dimensions(py::object self) {
    py::object handle = self.attr("_sandbox");
    py::object size = co_await run(self, handle.attr("get_screen_size"));
    dbg("get_screen_size", {{"result", size}});
    // The size comes from the desktop's own xrandr text: any number of digits.
    py::object checked = screen_tuple(checked_screen_size(size));
    self.attr("_screen") = py::make_tuple(handle, checked);
    co_return checked;
}

// -- screen and pointer -------------------------------------------------------

// The time a request to the desktop may take, as the SDK gives a command
// (its default time-out): a download's time bound starts from it.
constexpr double kRequestSeconds = 60.0;
// Past a download's own time bound (which the SDK and the worker keep), the
// wait for the worker ends this much later: a worker stuck in a read no
// time-out reaches is left behind.
constexpr double kReadGraceSeconds = 5.0;

Coro screen_for_screenshot(py::object self);
py::object kept_screen(py::handle self);
Coro measure_screen(py::object self);
Coro ask(py::object self, py::object command);
Coro download(py::object self, py::object path, long long limit, double seconds, long long expected);

Coro remove_file(py::object self, py::object path) {
    co_await run(self, self.attr("_sandbox").attr("files").attr("remove"), path);
    co_return py::none();
}

// The capture the SDK's screenshot() takes (scrot into a file of its own),
// read back through the bounded read and checked before anything decodes
// it (sandbox/base.hpp): a capture swapped for a large file, a link to
// /dev/zero or a FIFO costs one refused stat.
Coro screenshot(py::object self, py::object /*text*/) {
    dbg("screenshot");
    self.attr("_sandbox").attr("files");  // no desktop: AttributeError before the pool
    py::object kept = kept_screen(self);
    py::object size = kept;
    if (size.is_none()) size = co_await screen_for_screenshot(self);
    py::str path("/tmp/screenshot-" + str_of(uuid4_text()) + ".png");
    DesktopRead read = capture_read(screen_of(size), kRequestSeconds, "scrot --pointer " + str_of(path));
    py::object image = to_bytes(co_await read_capture(self, path, read, ask, download, remove_file));
    co_await check_capture(self, image, size, !kept.is_none(), measure_screen);
    py::object encoded = imp::base64_b64encode()(image);
    co_return encoded.attr("decode")("ascii");
}

}  // namespace

// Pointer and key input goes to the desktop as xdotool command lines of the
// provider's own, run through the SDK's command runner. The SDK's own input
// methods are not used for it: they put key names into the command line
// unquoted (a key name from a model would run as shell code), and they move
// the pointer with `mousemove --sync`, which waits 15 s for a motion that
// never comes when the pointer is already at the target (a click at the spot
// of the previous one). Every value in these lines is a checked whole number
// or a single-quoted key name.
Coro send_input(py::object self, std::string command) {
    py::object commands = self.attr("_sandbox").attr("commands");
    co_return co_await run(self, state->command_on_worker, commands, py::str("DISPLAY=:0 " + command), py::bool_(false));
}

namespace {

// Kills a command that will not be waited for and stops reading it;
// failures are the command's own business by then.
void end_quietly(py::handle handle) {
    for (const char *step : {"kill", "disconnect"}) {
        PyObject *done = PyObject_CallMethod(handle.ptr(), step, nullptr);
        if (done) {
            Py_DECREF(done);
        } else {
            PyErr_Clear();
        }
    }
}

}  // namespace

// The SDK's records of a command's end, rebuilt with the bounded output.
constinit ImportedName e2b_command_result{"e2b", "CommandResult"};
constinit ImportedName e2b_command_exit{"e2b", "CommandExitException"};

// The command runs in the background, so that its handle can kill it, and
// keeps nothing of its output itself: each piece goes to the tail here as it
// arrives.
py::object run_on_desktop(py::handle commands, py::object cmd, bool marked, py::dict options, py::object on_stdout, py::object on_stderr) {
    options["background"] = py::bool_(true);
    options["retain_output"] = py::bool_(false);
    py::object handle = commands.attr("run")(cmd, **options);
    CommandOutput output;
    bool over = false;
    try {
        for (py::handle event : handle) {  // (stdout, stderr, pty)
            py::object out = event[py::int_(0)], err = event[py::int_(1)];
            if (!out.is_none()) {
                over = !output.add(out, false);
                if (!over && !on_stdout.is_none()) on_stdout(out);
            } else if (!err.is_none()) {
                over = !output.add(err, true);
                if (!over && !on_stderr.is_none()) on_stderr(err);
            }
            if (over) break;
        }
    } catch (py::error_already_set &) {
        end_quietly(handle);
        throw;
    }
    if (over) {
        end_quietly(handle);
        refuse_command_output();
    }
    py::object result;
    try {
        result = handle.attr("wait")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || !py::isinstance(e.value(), e2b_command_exit())) throw;
        py::object ended = e.value();
        py::object error = e2b_command_exit()(py::arg("stderr") = output.text(true, marked), py::arg("stdout") = output.text(false, marked),
                                              py::arg("exit_code") = py::getattr(ended, "exit_code", py::none()),
                                              py::arg("error") = py::getattr(ended, "error", py::none()));
        PyException_SetCause(error.ptr(), Py_NewRef(ended.ptr()));
        rethrow(error);
    }
    if (result.is_none()) return result;
    return e2b_command_result()(py::arg("stderr") = output.text(true, marked), py::arg("stdout") = output.text(false, marked),
                                py::arg("exit_code") = py::getattr(result, "exit_code", py::int_(0)),
                                py::arg("error") = py::getattr(result, "error", py::none()));
}

namespace {

py::object command_on_worker(py::object commands, py::object cmd, py::object marked) {
    return run_on_desktop(commands, std::move(cmd), truthy(marked));
}

// -- the SDK's own commands -------------------------------------------------------
//
// The SDK runs commands of its own on the desktop: to bring one up (its X
// server and XFCE session), to start and stop the stream, and behind
// get_screen_size, get_cursor_position, write and the other helpers, each
// through `self.commands.run(cmd)`, which keeps the command's whole output
// in this process. A profile or a program on the desktop can write without
// end into any of them. So the desktops are made as instances of a subclass
// of the SDK's class whose `commands` is the SDK's own runner behind the
// bounded channel (run_on_desktop): the SDK's code, unchanged, gets the kept
// tail of each stream and parses that, and a command whose output passes
// the limit is ended and fails with DesktopError. A command the SDK starts
// in the background (its servers) keeps no output either: nobody reads it.

void bounded_commands_init(py::object self, py::object inner) { self.attr("_inner") = inner; }

py::object bounded_run(py::object self, py::object cmd, py::object background, py::object on_stdout, py::object on_stderr,
                       py::dict options) {
    py::object inner = self.attr("_inner");
    if (options.contains("retain_output")) PyDict_DelItemString(options.ptr(), "retain_output");
    if (!truthy(background)) return run_on_desktop(inner, std::move(cmd), false, options, on_stdout, on_stderr);
    options["background"] = py::bool_(true);
    options["retain_output"] = py::bool_(false);
    options["on_stdout"] = on_stdout;
    options["on_stderr"] = on_stderr;
    return inner.attr("run")(cmd, **options);
}

// The runner's other operations (kill, list, connect, ...) are the SDK's.
py::object bounded_getattr(py::object self, py::object name) {
    if (str_of(name) == "_inner") raise(PyExc_AttributeError, "_inner");
    return py::getattr(self.attr("_inner"), name);
}

// `commands` of a bounded class: the SDK's runner, reached through the
// class the bounded one extends, behind the channel.
py::object bounded_commands_of(py::object bounded, py::object self) {
    py::object inner = imp::builtins_super()(bounded, self).attr("commands");
    return state->bounded_commands(inner);
}

// The bounded subclass of `sdk` (the SDK's Sandbox class, or a host's
// replacement of it), made once for the class in use.
py::object bounded_sdk(py::object sdk) {
    State &s = *state;
    if (s.sdk_class && s.sdk_class.is(sdk)) return s.bounded_class;
    py::dict members;
    members["__module__"] = py::str(kModule);
    members["__doc__"] = py::str("A desktop of the E2B SDK whose commands go through the bounded channel.");
    py::object name = py::str("Bounded" + str_of(sdk.attr("__name__")));
    py::object bounded = imp::builtins_type()(name, py::make_tuple(sdk), members);
    py::object getter = imp::functools_partial()(s.bounded_commands_of, bounded);
    bounded.attr("commands") = imp::builtins_property()(getter);
    s.sdk_class = sdk;
    s.bounded_class = bounded;
    return bounded;
}

// The screen size the coordinates are checked against: asked of the SDK once
// per desktop and kept with the handle it was measured on.
Coro screen_size(py::object self) {
    py::object handle = self.attr("_sandbox");
    py::object cached = self.attr("_screen");
    if (!cached.is_none() && py::object(cached[py::int_(0)]).is(handle)) co_return py::object(cached[py::int_(1)]);
    py::object size = screen_tuple(checked_screen_size(co_await run(self, handle.attr("get_screen_size"))));
    self.attr("_screen") = py::make_tuple(handle, size);
    co_return size;
}

// The screen's size for a screenshot's check; None when it cannot be
// measured (the check then takes the bound of an unknown screen).
Coro screen_for_screenshot(py::object self) {
    Outcome measured = co_await try_await(screen_size(self));
    if (measured) co_return measured.value();
    if (!measured.matches(PyExc_Exception) || measured.matches(errors::DesktopError)) measured.rethrow();
    co_return py::none();
}

// The size kept for the live desktop, or None.
py::object kept_screen(py::handle self) {
    py::object cached = self.attr("_screen");
    if (cached.is_none() || !py::object(cached[py::int_(0)]).is(self.attr("_sandbox"))) return py::none();
    return cached[py::int_(1)];
}

Coro measure_screen(py::object self) {
    self.attr("_screen") = py::none();
    co_return co_await screen_for_screenshot(self);
}

// The pointer actions, as both providers take them (sandbox/provider.hpp):
// every command line through send_input, each traced.
constexpr provider::Channel kPointer{
    .screen = screen_size,
    .send = send_input,
    .run = send_input,
    .trace = dbg,
    .double_click = {.delay_ms = std::nullopt},
    .move_apart = false,
};

// The desktop scrolls vertically only; scroll_x is checked like every
// amount but moves nothing.
Coro scroll(py::object self, py::object x, py::object y, py::object scroll_x, py::object scroll_y) {
    const long notches = scroll_notches(scroll_y, "scroll_y");
    scroll_notches(scroll_x, "scroll_x");
    std::string at = str_of(co_await provider::point_text<kPointer>(self, x, y));
    dbg("scroll", {{"x", x}, {"y", y}, {"scroll_x", scroll_x}, {"scroll_y", scroll_y}});
    if (notches != 0) {
        py::object direction = py::str(notches > 0 ? "up" : "down");
        dbg("scroll\xe2\x86\x92"
            "e2b",
            {{"direction", direction}, {"amount", py::int_(std::labs(notches))}});
    }
    std::string cmd = xdotool::scroll(at, notches, 0, {.horizontal = false, .delay_ms = std::nullopt});
    co_await send_input(self, cmd);
    co_return py::none();
}

// -- live stream, files, commands ---------------------------------------------

py::object stream_url(py::object self) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) return py::none();
    try {
        py::object stream = handle.attr("stream");
        py::dict key;
        key["auth_key"] = stream.attr("get_auth_key")();
        return stream.attr("get_url")(**key);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

bool is_success_status(py::handle status_line) {
    char *raw = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(status_line.ptr(), &raw, &size) < 0) throw py::error_already_set();
    std::string line(raw, static_cast<std::size_t>(size));
    if (line.rfind("HTTP/", 0) != 0) return false;
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos || line.size() < sp + 4) return false;
    std::string code = line.substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return code[0] == '2';
}

// One attempt: the viewer page must answer with a success status. A bare
// connection is not enough: an edge proxy accepts it long before the desktop's
// noVNC server is up.
Coro probe_once(py::object host, py::object port, py::object tls_context, py::object request) {
    py::object pair;
    if (tls_context.is_none()) {
        pair = co_await asyncio_fn("open_connection")(host, port);
    } else {
        // An empty server name would switch the certificate's host check off;
        // without a host asyncio refuses the attempt instead.
        py::object server_name = truthy(host) ? host : py::object(py::none());
        pair = co_await asyncio_fn("open_connection")(host, port, py::arg("ssl") = tls_context, py::arg("server_hostname") = server_name);
    }
    py::object reader = pair[py::int_(0)], writer = pair[py::int_(1)];
    py::object status_line;
    try {
        writer.attr("write")(request);
        co_await writer.attr("drain")();
        status_line = co_await reader.attr("readline")();
    } catch (py::error_already_set &) {
        writer.attr("close")();
        throw;
    }
    writer.attr("close")();
    co_await writer.attr("wait_closed")();
    co_return py::bool_(is_success_status(status_line));
}

// The stream's probe: each attempt within kProbeAttemptSeconds, the pause
// after a failed one doubling from kProbeFirstDelay up to kProbeMaxDelay.
constexpr double kProbeAttemptSeconds = 2.0;
constexpr double kProbeFirstDelay = 0.5;
constexpr double kProbeMaxDelay = 4.0;

// One attempt within kProbeAttemptSeconds; its answer as a bool.
Coro probe_in_time(py::object host, py::object port, py::object tls_context, py::object request) {
    py::object attempt = probe_once(host, port, tls_context, request).into_python();
    py::object answer = co_await asyncio_fn("wait_for")(std::move(attempt), kProbeAttemptSeconds);
    co_return py::bool_(truthy(answer));
}

Coro wait_for_stream_ready(py::object self, py::object poll_timeout) {
    py::object url = self.attr("stream_url");
    if (url.is_none()) co_return py::bool_(false);
    py::object parts = imp::urllib_parse_urlsplit()(url);
    py::object hostname = parts.attr("hostname");
    py::object host = hostname.is_none() ? py::str("") : py::str(hostname);
    py::object explicit_port = parts.attr("port");  // ValueError for a malformed port
    const bool tls = str_of(parts.attr("scheme").attr("lower")()) == "https";
    py::object port = (!explicit_port.is_none() && truthy(explicit_port)) ? explicit_port : py::int_(tls ? 443 : 80);

    std::string host_text = str_of(host);
    std::string authority = host_text.find(':') != std::string::npos ? "[" + host_text + "]" : host_text;
    if (!explicit_port.is_none() && truthy(explicit_port)) authority += ":" + str_of(port);
    std::string path = str_of(parts.attr("path"));
    if (path.empty()) path = "/";
    // The query stays home: it carries the stream key and the page is static.
    py::bytes request("GET " + path + " HTTP/1.1\r\nHost: " + authority +
                      "\r\nUser-Agent: mirel-computer-use\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
    py::object tls_context = tls ? imp::ssl_create_default_context()() : py::none();
    py::str shown(url_without_query(url));

    py::object loop = call_function(imp::asyncio_get_running_loop());
    auto now = [&loop] { return loop.attr("time")().cast<double>(); };
    const double deadline = now() + py::float_(poll_timeout).cast<double>();
    double delay = kProbeFirstDelay;
    while (now() < deadline) {
        // A failed attempt (refused, reset, timed out, not 2xx) is one more
        // reason to wait; only cancellation ends the wait early.
        Outcome attempt = co_await try_await(probe_in_time(host, port, tls_context, request));
        if (attempt && truthy(attempt.value())) {
            dbg("wait_for_stream_ready", {{"status", py::str("ready")}, {"url", shown}});
            co_return py::bool_(true);
        }
        const double remaining = deadline - now();
        if (remaining <= 0) break;
        co_await asyncio_fn("sleep")(std::min(delay, remaining));
        delay = std::min(delay * 2, kProbeMaxDelay);
    }
    dbg("wait_for_stream_ready", {{"status", py::str("timeout")}, {"url", shown}});
    co_return py::bool_(false);
}

// Ends the SDK's download, keeping an error already on its way.
void close_quietly(py::handle stream) {
    PyObject *done = PyObject_CallMethod(stream.ptr(), "close", nullptr);
    if (done) {
        Py_DECREF(done);
    } else {
        PyErr_Clear();
    }
}

// On a pool worker: the file through the SDK's download stream, read until
// it ends, more than `limit` bytes arrived (None then) or its time bound
// passed. Closing the stream ends the download, so an endless file costs
// one chunk past the limit; the SDK's own deadline for the transfer ends a
// read that stalls.
py::object read_bounded_on_worker(py::object files, py::object path, py::object limit, py::object seconds, py::object expected) {
    Intake intake(limit.cast<long long>(), seconds.cast<double>(), expected.cast<long long>());
    py::object stream = files.attr("read")(path, py::str("stream"), py::arg("request_timeout") = seconds);
    bool over = false, late = false;
    try {
        for (py::handle chunk : stream) {
            over = !intake.take(chunk);
            late = !over && intake.expired();
            if (over || late) break;
        }
    } catch (py::error_already_set &) {
        close_quietly(stream);
        throw;
    }
    stream.attr("close")();
    if (late) read_timed_out(path, seconds.cast<double>());
    if (over) return py::none();
    return intake.bytes();
}

// The output a command result of the SDK carries, or None.
py::object stdout_of(py::handle result) {
    PyObject *out = nullptr;
    if (get_optional_attr(result.ptr(), "stdout", &out) < 0) throw py::error_already_set();
    return out ? py::reinterpret_steal<py::object>(out) : py::none();
}

// The bounded read's two moves on this provider (see read_from_desktop).
Coro ask(py::object self, py::object command) {
    py::object commands = self.attr("_sandbox").attr("commands");
    py::object result = co_await run(self, state->command_on_worker, commands, command, py::bool_(false));
    co_return result.is_none() ? py::object(py::str("")) : stdout_of(result);
}

Coro download(py::object self, py::object path, long long limit, double seconds, long long expected) {
    py::object files = self.attr("_sandbox").attr("files");
    py::object reading = run(self, state->read_on_worker, files, path, py::int_(limit), py::float_(seconds), py::int_(expected));
    Outcome read = co_await try_await(asyncio_fn("wait_for")(std::move(reading), seconds + kReadGraceSeconds));
    if (!read && read.matches(PyExc_TimeoutError)) read_timed_out(path, seconds);
    co_return read.value();
}

Coro read_file(py::object self, py::object path) {
    dbg("read_file", {{"path", path}});
    self.attr("_sandbox").attr("files");  // no desktop: AttributeError before the pool
    DesktopRead read = file_read(provider::settings_of(self).max_file_bytes, kRequestSeconds);
    co_return co_await read_from_desktop(self, path, read, ask, download);
}

Coro write_file(py::object self, py::object path, py::object data) {
    dbg("write_file", {{"path", path}, {"size", py::int_(py::len(data))}});
    co_await run(self, self.attr("_sandbox").attr("files").attr("write"), path, data);
    co_return py::none();
}

Coro run_command(py::object self, py::object cmd) {
    dbg("run_command", {{"cmd", cmd}});
    py::object commands = self.attr("_sandbox").attr("commands");
    py::object result = co_await run(self, state->command_on_worker, commands, cmd, py::bool_(true));
    if (result.is_none()) co_return py::str("");
    co_return py::str(result);
}

Coro get_cursor_position(py::object self) {
    dbg("get_cursor_position");
    py::object pos = co_await run(self, self.attr("_sandbox").attr("get_cursor_position"));
    if ((PyList_Check(pos.ptr()) || PyTuple_Check(pos.ptr())) && py::len(pos) >= 2) {
        co_return py::make_tuple(to_int(pos[py::int_(0)]), to_int(pos[py::int_(1)]));
    }
    co_return py::make_tuple(0, 0);
}

// -- module ---------------------------------------------------------------------

bool debug_switch() {
    py::object value = imp::os_environ().attr("get")("MRCU_E2B_DEBUG", "");
    std::string v = str_of(value.attr("lower")());
    return v == "1" || v == "true" || v == "yes";
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "The E2B Desktop sandbox provider.";
    m.attr("logger") = observability::get_logger()("sandbox");
    m.attr("_DEFAULT_TEMPLATE") = kDefaultTemplate;
    m.attr("_MAX_LIFETIME_SECONDS") = kMaxLifetimeSeconds;
    m.attr("_DEBUG") = py::bool_(debug_switch());
    def(m, "_dbg", dbg_py, {"action", varkw("kwargs")}, "Writes one trace line on standard error when MRCU_E2B_DEBUG is on.");
    def(m, "_normalize_key", normalize_key, {"key"}, "One key name in the form the E2B SDK expects.");
    s.call_on_worker = make_function(m, "_call_on_worker", capture_outcome, {"fn", varargs("args")});
    s.create_on_worker = make_function(m, "_create_on_worker", create_on_worker, {"create", "ticket"});
    s.kill_quietly = make_function(m, "_kill_quietly", kill_quietly, {"handle"});
    s.read_on_worker = make_function(m, "_read_on_worker", read_bounded_on_worker, {"files", "path", "limit", "seconds", "expected"});
    s.command_on_worker = make_function(m, "_command_on_worker", command_on_worker, {"commands", "cmd", "marked"});
    s.snapshot_on_worker = make_function(m, "_snapshot_on_worker", snapshot_on_worker, {"handle", "sdk_sandbox", "api_key", "ticket"});
    s.delete_snapshot_quietly = make_function(m, "_delete_snapshot_quietly", delete_snapshot_quietly, {"sdk_sandbox", "api_key", "id"});
    s.find_snapshot_on_worker = make_function(m, "_find_snapshot_on_worker", find_snapshot_on_worker, {"sdk_sandbox", "api_key", "ref"});
    s.bounded_commands_of = make_function(m, "_bounded_commands_of", bounded_commands_of, {"bounded", "self"});
    def(m, "_bounded_sdk", bounded_sdk, {"sdk"}, "The subclass of the SDK's Sandbox class whose commands go through the bounded channel.");
    s.bounded_commands = ClassBuilder(m, "_BoundedCommands")
                             .doc("The SDK's command runner behind the bounded channel: run() keeps the tail of each stream.")
                             .def("__init__", bounded_commands_init, {"self", "inner"})
                             .def("run", bounded_run,
                                  {"self", "cmd", arg("background", false), arg("on_stdout", py::none()), arg("on_stderr", py::none()),
                                   varkw("options")},
                                  "Runs cmd through the bounded channel; a command in the background keeps no output.")
                             .def("__getattr__", bounded_getattr, {"self", "name"})
                             .build();

    ClassBuilder cls =
        provider::begin_class<init>(m, "E2BSandbox",
                                    "A desktop sandbox on E2B Desktop.\n\n"
                                    "Constructed from a MirelComputerUseConfig (e2b_api_key, sandbox_timeout capped at 3600 s,\n"
                                    "sandbox_image or the 'desktop' template); nothing is contacted until provision() or resume_from().\n"
                                    "Every blocking SDK call runs on the object's own pool of two worker threads; destroy() ends the\n"
                                    "desktop and shuts the pool down.");
    cls.def("_run", run_on_pool, {"self", "fn", varargs("args")}, "Runs fn(*args) on the object's worker pool and returns its result.")
        .def<desktop::provision>(provision, "Creates a fresh E2B desktop and starts its authenticated live stream.")
        .def<desktop::destroy>(destroy, "Kills the desktop, if any, and shuts the worker pool down.")
        .property<desktop::sandbox_id>(sandbox_id, "The live sandbox's id, or None.")
        .def<desktop::snapshot>(snapshot, "Captures a durable snapshot and returns its id.")
        .def<desktop::resume_from>(resume_from,
                                   "Boots a new desktop from the snapshot id `ref` (kind 'snapshot' only) and starts its live stream.")
        .def<desktop::delete_snapshot>(
            delete_snapshot, "Deletes a snapshot; one that is already gone counts as deleted, other failures raise SnapshotError.")
        .def<desktop::is_snapshot>(is_snapshot,
                                   "True when E2B lists ref as a snapshot (by id or full name) and it is not the template new desktops\n"
                                   "start from; a failed lookup raises SnapshotError.")
        .def<desktop::get_dimensions>(get_dimensions)
        .def<desktop::screenshot>(screenshot, "The current screen as base64 text of a PNG image.");
    provider::declare_exit_pass(cls,
                                {.destroy = destroy_at_exit, .delete_snapshot = delete_snapshot_at_exit, .abandon = abandon_creations});
    provider::declare_actions<kPointer>(cls);
    cls.def<desktop::scroll>(scroll, "Moves the pointer to (x, y) and scrolls vertically by scroll_y (positive is up).")
        .def("_write_via_clipboard", write_via_clipboard, {"self", "text"})
        .def("_type_via_xdotool", type_via_xdotool, {"self", "text"})
        .def<desktop::type>(type_text)
        .def<desktop::keypress>(keypress)
        .def<desktop::wait_for_stream_ready>(wait_for_stream_ready,
                                             "Waits at most poll_timeout seconds until the viewer page answers; True when it did.")
        .property<desktop::stream_url>(stream_url, "The live viewer URL, carrying the stream key, or None.")
        .def<desktop::read_file>(read_file)
        .def<desktop::write_file>(write_file)
        .def<desktop::run_command>(run_command,
                                   "Runs the command and returns the text form of the SDK's command result. Of each of its\n"
                                   "standard output and error the result keeps the last 65536 bytes, after a first line\n"
                                   "'[N earlier bytes cut]' where more came; a command whose output passes 8 MiB is ended and\n"
                                   "raises DesktopError.")
        .def<desktop::get_cursor_position>(get_cursor_position)
        .def<desktop::describe_failure>(describe_failure,
                                        "The E2B SDK's time-out error as a desktop that outlived its lifetime; else None.");
    provider::end_class(cls).build();
}

}  // namespace
}  // namespace mrcu::sandbox::e2b

MRCU_MODULE(mrcu::sandbox::e2b::kModule, mrcu::sandbox::e2b::init_module);
