// What the sources of mirel_computer_use.sandbox.opensandbox share:
// opensandbox.cpp (the provider, its command channel, boot and teardown,
// screen, input, files and the module) and opensandbox_snapshots.cpp
// (snapshots, creations whose answer was lost, and the blocking calls of
// the interpreter's exit). Private to them.
#pragma once

#include <string>

#include "binding/coro.hpp"
#include "binding/imports.hpp"
#include "mirel_computer_use/sandbox/provider.hpp"

namespace mrcu::sandbox::opensandbox {

using provider::asyncio_fn;

inline constinit ImportedName sdk_connection_config{"opensandbox.config", "ConnectionConfig"};
inline constinit ImportedName sdk_api_exception{"opensandbox.exceptions", "SandboxApiException"};
inline constinit ImportedName secrets_token_hex{"secrets", "token_hex"};

// -- opensandbox.cpp ------------------------------------------------------------

py::module_ module_object();
void log_event(const char *level, const char *event, py::dict fields);
py::object sleep_for(double seconds);
std::string strip(const std::string &s);
// `await obj.<name>(*args, **kwargs)` as one step, so that try_await covers
// the lookup and the call as well as the await.
Coro await_method(py::object obj, std::string name, py::tuple args = py::tuple(), py::dict kwargs = py::dict());
// A failure the SDK reports for a request that never reached the server
// (no connection could be made): only then may an input be sent again, and
// only then did a creation certainly make nothing.
bool never_sent(py::handle exc);
// The HTTP status an SDK failure carries, as int() gives it; 0 when it
// has none that fits.
long http_status(py::handle exc);

// -- opensandbox_snapshots.cpp ---------------------------------------------------

bool is_not_found(py::handle exc);
Coro snapshot(py::object self);
Coro wait_for_snapshot_ready(py::object self, py::object snapshot_id);
Coro delete_snapshot(py::object self, py::object ref);
Coro is_snapshot(py::object self, py::object ref);
py::object transient_snapshot_service(py::object self);
py::object destroy_at_exit(py::object self, py::object timeout);
py::object delete_snapshot_at_exit(py::object self, py::object ref, py::object timeout);

// Creations whose outcome may be unknown. Each create request carries a
// marker of its own (random, 128 bits): a sandbox in its metadata, a
// snapshot as its name. The intent (kind, marker, the snapshot's source
// sandbox or None) is listed in the provider's `_creations` before the
// request goes out and taken off once its outcome is known: answered, never
// sent, refused (4xx), or looked up by its marker and whatever carries it
// removed. One still listed is what destroy() and the exit look up again.
py::list add_creation(py::handle self, const char *kind, py::object source);
void forget_creation(py::handle self, py::handle intent);
py::object creation_marker(py::handle intent);
// The metadata a sandbox's create request carries its marker in.
py::dict creation_metadata(py::handle intent);
// The request failed with `error`: when the outcome is unknown, what carries
// the marker is looked up and removed; what cannot be looked up stays
// listed and is named with its marker in a WARNING.
Coro creation_failed(py::object self, py::object intent, py::object error);
// Every creation still listed, looked up again: None once none is left,
// else the text that names what is still unknown.
Coro resolve_creations(py::object self);
// The same at a loop's end or the interpreter's exit, on the SDK's blocking
// manager: [(intent, why)] of those still unknown.
py::list resolve_creations_now(py::handle self, py::handle manager);
std::string unresolved_text(py::handle left);
// sandbox/provider.hpp: ExitPass::abandon.
py::list abandon_creations(py::object self);

}  // namespace mrcu::sandbox::opensandbox
