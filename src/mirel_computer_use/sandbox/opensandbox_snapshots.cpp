// mirel_computer_use.sandbox.opensandbox: what the provider makes on the
// server besides the live sandbox, and what it leaves to the interpreter's
// exit.
//
// A create request whose answer never arrives (cut mid-body, held past its
// time-out) may still have made its sandbox or snapshot: the server does
// the work whether or not anyone reads the answer. So each create carries a
// marker of its own (128 random bits, never derived from anything outside),
// and the creation is listed before the request goes out. When its outcome
// is unknown, what carries the marker is looked up and removed before the
// caller (or the provisioning retry) goes on; a lookup that fails leaves
// the creation listed and named with its marker in a WARNING, destroy()
// reports it as a failure (the run's teardown is then not clean) and the
// exit looks it up once more through the SDK's blocking manager. Only what
// carries our marker is ever removed, and the server's answer is read
// within fixed bounds: a few items of one page, each request bounded.
#include <algorithm>
#include <string>

#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/sandbox/opensandbox_parts.hpp"

namespace mrcu::sandbox::opensandbox {
namespace {

constinit ImportedName sdk_connection_config_sync{"opensandbox.config.connection_sync", "ConnectionConfigSync"};
constinit ImportedName sdk_manager_sync{"opensandbox.sync.manager", "SandboxManagerSync"};
constinit ImportedName sdk_adapter_factory{"opensandbox.adapters.factory", "AdapterFactory"};
constinit ImportedName sdk_sandbox_filter{"opensandbox.models.sandboxes", "SandboxFilter"};
constinit ImportedName sdk_snapshot_filter{"opensandbox.models.sandboxes", "SnapshotFilter"};

// The metadata key of ours that carries a sandbox's marker.
constexpr const char *kCreationKey = "mrcu-creation";
// Bytes of randomness in a marker (128 bits).
constexpr int kMarkerBytes = 16;
// One request of a lookup or a removal: a bound of its own, whatever the
// provider's request time-out says, as the teardown's own questions have.
constexpr double kCreationLookupSeconds = 10.0;
// The most items of a lookup's answer read. One create makes one thing; a
// server that names more under one marker is answered for these only.
constexpr long kMaxFound = 4;
// At a loop's end or the interpreter's exit, where nothing else bounds it:
// each blocking request of a lookup.
constexpr double kAbandonLookupSeconds = 3.0;

// The intent: [kind, marker, source sandbox or None, request in flight].
enum Field { kKind, kMarker, kSource, kInFlight };

py::list creations_of(py::handle self) { return self.attr("_creations"); }

// A copy to go through while resolving takes entries off the list.
py::list creations_copy(py::handle self) { return creations_of(self).attr("copy")(); }

py::object field(py::handle intent, Field at) { return py::reinterpret_borrow<py::list>(intent)[at]; }

bool is_sandbox(py::handle intent) { return str_of(field(intent, kKind)) == "sandbox"; }

bool listed(py::handle self, py::handle intent) {
    for (py::handle item : creations_of(self))
        if (item.is(intent)) return true;
    return false;
}

// The lookup's filter: our metadata key, or the snapshot's name and source.
py::object lookup_filter(py::handle intent) {
    py::dict kw;
    kw["page_size"] = py::int_(kMaxFound);
    if (is_sandbox(intent)) {
        py::dict metadata;
        metadata[kCreationKey] = field(intent, kMarker);
        kw["metadata"] = metadata;
        return sdk_sandbox_filter()(**kw);
    }
    kw["name"] = field(intent, kMarker);
    kw["sandbox_id"] = field(intent, kSource);
    return sdk_snapshot_filter()(**kw);
}

bool same_text(py::handle a, py::handle b) {
    return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

// The ids in a lookup's answer that carry the marker, of its first
// kMaxFound items: the server's filter is not taken on trust.
py::list marked(py::handle paged, py::handle intent) {
    const bool sandbox = is_sandbox(intent);
    py::object items = py::getattr(paged, sandbox ? "sandbox_infos" : "snapshot_infos", py::none());
    py::list found;
    if (!PyList_Check(items.ptr())) return found;
    py::object marker = field(intent, kMarker);
    long read = 0;
    for (py::handle info : items) {
        if (read++ >= kMaxFound) break;
        py::object id = py::getattr(info, "id", py::none());
        if (!PyUnicode_Check(id.ptr()) || PyUnicode_GET_LENGTH(id.ptr()) == 0) continue;
        bool ours = false;
        if (sandbox) {
            py::object metadata = py::getattr(info, "metadata", py::none());
            if (PyDict_Check(metadata.ptr())) {
                PyObject *value = PyDict_GetItemString(metadata.ptr(), kCreationKey);
                ours = value && same_text(value, marker);
            }
        } else {
            ours = same_text(py::getattr(info, "name", py::none()), marker) &&
                   same_text(py::getattr(info, "sandbox_id", py::none()), field(intent, kSource));
        }
        if (ours) found.append(id);
    }
    return found;
}

void log_creation(const char *level, const char *event, py::handle intent, const char *key, py::object value) {
    py::dict fields;
    fields["backend"] = py::str("opensandbox");
    fields["kind"] = field(intent, kKind);
    fields["creation_marker"] = field(intent, kMarker);
    fields[key] = std::move(value);
    log_event(level, event, fields);
}

py::object bounded(py::object awaitable) { return asyncio_fn("wait_for")(std::move(awaitable), kCreationLookupSeconds); }

// Looks the intent up on `service` (a sandbox service) and removes what
// carries its marker; the ids removed. Something already gone counts as
// removed.
Coro remove_marked(py::object service, py::object intent) {
    const bool sandbox = is_sandbox(intent);
    py::object listing = service.attr(sandbox ? "list_sandboxes" : "list_snapshots")(lookup_filter(intent));
    py::object paged = co_await bounded(std::move(listing));
    py::list found = marked(paged, intent);
    for (py::handle id : found) {
        py::object removing = service.attr(sandbox ? "kill_sandbox" : "delete_snapshot")(id);
        Outcome removed = co_await try_await(bounded(std::move(removing)));
        if (!removed && !is_not_found(removed.error())) removed.rethrow();
    }
    co_return found;
}

// One lookup: None once the creation is resolved (taken off the list), else
// the text of why not.
Coro resolve_creation(py::object self, py::object intent) {
    py::object pair = self.attr("_transient_snapshot_service")();
    py::object cleanup = pair[py::int_(1)];
    Outcome removed = co_await outcome_of(remove_marked(pair[py::int_(0)], intent));
    co_await cleanup();
    if (!removed) {
        if (!removed.matches(PyExc_Exception)) removed.rethrow();
        co_return py::str(describe_exception(removed.error(), "OpenSandbox lookup of a creation", self.attr("_url")));
    }
    forget_creation(self, intent);
    py::list found = removed.value();
    if (py::len(found)) log_creation("info", "opensandbox_creation_removed", intent, "removed", found);
    co_return py::none();
}

// The blocking form, on the SDK's blocking manager: None once resolved,
// else why not. A request cut off under way whose marker nothing carries
// yet stays listed (the server may still be making it): a later pass looks
// again, and until then it is named.
py::object resolve_now(py::handle self, py::handle manager, py::handle intent) {
    const bool sandbox = is_sandbox(intent);
    py::list found;
    try {
        py::object paged = manager.attr(sandbox ? "list_sandbox_infos" : "list_snapshots")(lookup_filter(intent));
        found = marked(paged, intent);
        for (py::handle id : found) {
            try {
                manager.attr(sandbox ? "kill_sandbox" : "delete_snapshot")(id);
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e) || !is_not_found(e.value())) throw;
            }
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::str(describe_exception(e.value(), "OpenSandbox lookup of a creation", self.attr("_url")));
    }
    if (!py::len(found) && truthy(field(intent, kInFlight)))
        return py::str("its request was cut off under way, and nothing carries its marker yet");
    forget_creation(self, intent);
    if (py::len(found)) log_creation("info", "opensandbox_creation_removed", intent, "removed", found);
    return py::none();
}

}  // namespace

py::list resolve_creations_now(py::handle self, py::handle manager) {
    py::list left;
    py::list listed_now = creations_copy(self);
    for (py::handle intent : listed_now) {
        py::object why = resolve_now(self, manager, intent);
        if (!why.is_none()) left.append(py::make_tuple(intent, why));
    }
    return left;
}

std::string unresolved_text(py::handle left) {
    std::string text = "the outcome of a creation is unknown (looked up by its marker):";
    for (py::handle pair : left) {
        py::object intent = pair[py::int_(0)];
        text += " " + str_of(field(intent, kKind)) + " " + str_of(field(intent, kMarker)) + " (" + str_of(pair[py::int_(1)]) + ");";
    }
    text.pop_back();
    return text;
}

py::list add_creation(py::handle self, const char *kind, py::object source) {
    std::string marker = str_of(secrets_token_hex()(kMarkerBytes));
    py::list intent;
    intent.append(py::str(kind));
    // A snapshot's name: a letter first, as names often must begin.
    intent.append(py::str(std::string(kind) == "sandbox" ? marker : "mrcu-" + marker));
    intent.append(std::move(source));
    intent.append(py::bool_(true));
    creations_of(self).append(intent);
    return intent;
}

py::dict creation_metadata(py::handle intent) {
    py::dict metadata;
    metadata[kCreationKey] = field(intent, kMarker);
    return metadata;
}

void forget_creation(py::handle self, py::handle intent) {
    py::list creations = creations_of(self);
    for (std::size_t i = 0; i < creations.size(); ++i) {
        if (py::object(creations[i]).is(intent)) {
            creations.attr("pop")(i);
            return;
        }
    }
}

py::object creation_marker(py::handle intent) { return field(intent, kMarker); }

Coro creation_failed(py::object self, py::object intent, py::object error) {
    py::reinterpret_borrow<py::list>(intent)[kInFlight] = py::bool_(false);
    // Never sent, or refused: nothing was made.
    const long status = http_status(error);
    if (never_sent(error) || (status >= 400 && status < 500)) {
        forget_creation(self, intent);
        co_return py::none();
    }
    py::object why = co_await resolve_creation(self, intent);
    if (!why.is_none()) log_creation("warning", "opensandbox_creation_unresolved", intent, "error", why);
    co_return py::none();
}

Coro resolve_creations(py::object self) {
    py::list left;
    py::list listed_now = creations_copy(self);
    for (py::handle item : listed_now) {
        py::object intent = py::reinterpret_borrow<py::object>(item);
        // A request still under way (a call overlapping this one) is its
        // caller's to resolve; until then it is not known to be nothing.
        py::object why = py::str("its request is still under way");
        if (!truthy(field(intent, kInFlight))) why = co_await resolve_creation(self, intent);
        if (!why.is_none()) left.append(py::make_tuple(intent, why));
    }
    if (!py::len(left)) co_return py::none();
    co_return py::str(unresolved_text(left));
}

// -- snapshots --------------------------------------------------------------------------

bool is_not_found(py::handle exc) {
    py::handle api_exc = optional_class(sdk_api_exception);
    if (!api_exc || !py::isinstance(exc, api_exc)) return false;
    py::object status = py::getattr(exc, "status_code", py::none());
    return !status.is_none() && status.equal(py::int_(404));
}

Coro delete_via_handle(py::object handle, py::object ref) {
    co_await handle.attr("_sandbox_service").attr("delete_snapshot")(ref);
    co_return py::none();
}

// `method` of the snapshot service (delete_snapshot, get_snapshot) for
// `ref`: the live handle's service or, without one, a transient service,
// whose clean-up goes into `cleanup` as soon as it exists.
Coro on_snapshot_service(py::object self, std::string method, py::object ref, py::list cleanup) {
    py::object handle = self.attr("_sandbox");
    py::object service;
    if (!handle.is_none()) {
        service = handle.attr("_sandbox_service");
    } else {
        py::object pair = self.attr("_transient_snapshot_service")();
        cleanup.append(pair[py::int_(1)]);
        service = pair[py::int_(0)];
    }
    co_return co_await service.attr(method.c_str())(ref);
}

// Deletes the snapshot; one that no longer exists counts as deleted, any
// other failure raises SnapshotError.
Coro delete_snapshot(py::object self, py::object ref) {
    py::list cleanup;
    // A cancellation too: the transient transport is closed first.
    Outcome deleted = co_await outcome_of(on_snapshot_service(self, "delete_snapshot", ref, cleanup));
    if (py::len(cleanup)) co_await cleanup[0]();
    if (deleted) co_return py::none();
    if (!deleted.matches(PyExc_Exception)) deleted.rethrow();
    if (is_not_found(deleted.error())) co_return py::none();
    deleted.raise_from(errors::SnapshotError,
                       describe_exception(deleted.error(), "OpenSandbox delete_snapshot " + str_of(ref), self.attr("_url")));
}

// A reference read from a resume token is deleted only when the server
// knows it as a snapshot and it is not the image new sandboxes start from.
Coro is_snapshot(py::object self, py::object ref) {
    if (!PyUnicode_Check(ref.ptr()) || PyUnicode_GET_LENGTH(ref.ptr()) == 0) co_return py::bool_(false);
    py::object image = self.attr("_image");
    if (PyUnicode_Check(image.ptr()) && PyUnicode_Compare(ref.ptr(), image.ptr()) == 0) co_return py::bool_(false);
    py::list cleanup;
    Outcome found = co_await outcome_of(on_snapshot_service(self, "get_snapshot", ref, cleanup));
    if (py::len(cleanup)) co_await cleanup[0]();
    if (found) co_return py::bool_(true);
    if (!found.matches(PyExc_Exception)) found.rethrow();
    if (is_not_found(found.error())) co_return py::bool_(false);
    found.raise_from(errors::SnapshotError,
                     describe_exception(found.error(), "OpenSandbox get_snapshot " + str_of(ref), self.attr("_url")));
}

// -- at the interpreter's exit (sandbox/provider.hpp: ExitPass) ------------------
//
// The asynchronous SDK's transport is gone with its loop, so these go
// through the SDK's blocking manager, with a transport of its own that is
// closed again.

template <typename F>
void with_blocking_manager(py::handle self, py::object timeout, F call) {
    py::object conn = self.attr("_resolve_connection")(sdk_connection_config_sync(), py::arg("request_timeout") = timeout);
    py::object manager = sdk_manager_sync().attr("create")(py::arg("connection_config") = conn[py::int_(2)]);
    try {
        call(manager);
    } catch (...) {
        manager.attr("close")();
        throw;
    }
    manager.attr("close")();
}

// Also looks up, by their markers, the creations whose outcome is still
// unknown (removing what carries one), and raises naming those it could
// not resolve.
py::object destroy_at_exit(py::object self, py::object timeout) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none() && !py::len(creations_of(self))) return py::none();
    py::list left;
    with_blocking_manager(self, timeout, [&](py::handle manager) {
        left = resolve_creations_now(self, manager);
        if (!handle.is_none()) manager.attr("kill_sandbox")(handle.attr("id"));
    });
    if (py::len(left)) raise(PyExc_RuntimeError, unresolved_text(left));
    return py::none();
}

// Deletes what it is given: the exit pass gives it a snapshot this process
// took and had not handed over, or a replaced token's snapshot only once a
// release confirmed it as one of the provider's (Entry::confirmed,
// binding/ledger.hpp).
py::object delete_snapshot_at_exit(py::object self, py::object ref, py::object timeout) {
    with_blocking_manager(self, timeout, [&](py::handle manager) { manager.attr("delete_snapshot")(ref); });
    return py::none();
}

Coro close_transport(py::object config) {
    co_await try_await(await_method(config, "close_transport_if_owned"));
    co_return py::none();
}

py::object transient_snapshot_service(py::object self) {
    py::handle factory = sdk_adapter_factory(), cfg_cls = sdk_connection_config();
    py::object conn = self.attr("_resolve_connection")(cfg_cls, py::arg("request_timeout") = self.attr("_request_timeout"));
    py::object config = conn[py::int_(2)].attr("with_transport_if_missing")();
    py::object service = factory(config).attr("create_sandbox_service")();
    // Our function, not functools.partial: the configuration's repr shows the API key.
    py::object cleanup = make_function(module_object(), "cleanup", partial(close_transport, config), {},
                                       "Closes the transport of the transient snapshot service.");
    return py::make_tuple(service, cleanup);
}

Coro wait_for_snapshot_ready(py::object self, py::object snapshot_id) {
    py::object service = self.attr("_sandbox").attr("_sandbox_service");
    const long budget = to_int(self.attr("_provision_timeout")).cast<long>();
    const long polls = std::max(1L, budget);
    for (long i = 0; i < polls; ++i) {
        py::object info = co_await service.attr("get_snapshot")(snapshot_id);
        py::object status = py::getattr(info, "status", py::none());
        py::object phase = status.is_none() ? py::object(py::none()) : py::getattr(status, "state", py::none());
        if (!phase.is_none() && phase.equal(py::str("Ready"))) co_return py::none();
        if (!phase.is_none() && phase.equal(py::str("Failed"))) {
            std::string text = "OpenSandbox snapshot " + str_of(snapshot_id) + " failed: ";
            py::object reason = py::getattr(status, "reason", py::none()), message = py::getattr(status, "message", py::none());
            if (truthy(reason)) text += str_of(reason);
            text += " ";
            if (truthy(message)) text += str_of(message);
            raise(errors::SnapshotError, strip(text));
        }
        co_await sleep_for(1.0);
    }
    raise(errors::SnapshotError,
          "OpenSandbox snapshot " + str_of(snapshot_id) + " did not become Ready within " + std::to_string(budget) + "s.");
}

// The create request, named with its creation's marker. Once sent, the
// server makes the snapshot whether or not anyone reads the answer, so the
// request is not cut off by a cancellation of its caller: it runs to its
// answer, whose id goes into `made`, and the caller deletes that snapshot
// before it raises the cancellation. An answer that never comes leaves the
// creation listed, for the caller to look it up by its marker.
Coro create_snapshot_request(py::object self, py::object handle, py::list made, py::object intent) {
    py::object info = co_await handle.attr("create_snapshot")(py::arg("name") = creation_marker(intent));
    forget_creation(self, intent);
    py::object id = py::getattr(info, "id", py::none());
    if (truthy(id)) made.append(id);
    co_return py::none();
}

// Creates the snapshot and waits until it is Ready. Its id goes into
// `made` as soon as the server gave one, for the caller to delete it when
// a later step fails or the caller is cancelled.
Coro take_snapshot(py::object self, py::object handle, py::list made, py::object intent) {
    co_await run_to_end(create_snapshot_request(self, handle, made, intent).into_python());
    if (!py::len(made)) raise(errors::SnapshotError, "OpenSandbox create_snapshot succeeded but no snapshot id is available.");
    py::object id = made[0];
    co_await self.attr("_wait_for_snapshot_ready")(id);
    co_return id;
}

Coro snapshot(py::object self) {
    py::object handle = self.attr("_sandbox");
    if (handle.is_none()) raise(errors::SnapshotError, "Cannot snapshot: OpenSandbox is not provisioned.");
    co_await try_await(await_method(self, "get_dimensions"));  // cached for the restore; best effort
    py::list made;
    py::object intent = add_creation(self, "snapshot", py::getattr(handle, "id", py::none()));
    // outcome_of, not try_await: a cancelled caller never gets the id either.
    Outcome taken = co_await outcome_of(take_snapshot(self, handle, made, intent));
    if (taken) co_return taken.value();
    if (taken.matches(PyExc_GeneratorExit)) taken.rethrow();  // a closed coroutine awaits nothing more
    // Its answer lost: what carries the marker goes (a cancellation leaves
    // that to destroy()).
    if (taken.matches(PyExc_Exception) && listed(self, intent)) co_await creation_failed(self, intent, taken.error());
    // A snapshot that will not be handed out is not left on the server.
    if (py::len(made)) {
        py::object id = made[0];
        Outcome removed = co_await try_await(delete_via_handle(handle, id));
        if (!removed) {
            py::dict fields;
            fields["ref"] = id;
            fields["error"] = py::str(removed.error());
            log_event("warning", "opensandbox_delete_snapshot_failed", fields);
        }
    }
    if (taken.matches(errors::SnapshotError) || !taken.matches(PyExc_Exception)) taken.rethrow();
    taken.raise_from(errors::SnapshotError, describe_exception(taken.error(), "OpenSandbox create_snapshot", self.attr("_url")));
}

// The loop waiting for this object's creations ended (closed, or the
// interpreter exits under it): a request it cut off stopped with it, its
// answer unread. What carries a listed creation's marker is looked up and
// removed now, through the blocking manager; what cannot be resolved is
// named with its marker. No snapshot is left for the exit pass to delete.
py::list abandon_creations(py::object self) {
    if (!py::len(creations_of(self))) return py::list();
    py::list left;
    try {
        with_blocking_manager(self, py::float_(kAbandonLookupSeconds),
                              [&](py::handle manager) { left = resolve_creations_now(self, manager); });
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        py::str why(describe_exception(e.value(), "OpenSandbox lookup of a creation", self.attr("_url")));
        for (py::handle intent : creations_of(self)) left.append(py::make_tuple(intent, why));
    }
    for (py::handle pair : left) log_creation("warning", "opensandbox_creation_unresolved", pair[py::int_(0)], "error", pair[py::int_(1)]);
    return py::list();
}

}  // namespace mrcu::sandbox::opensandbox
