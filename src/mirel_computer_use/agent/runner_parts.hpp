// What the sources of mirel_computer_use.agent.runner share: runner.cpp
// (the class, its task start and the module), runner_sandbox.cpp
// (provisioning, resume and teardown), runner_recording.cpp (recording,
// step screenshots, the stitch executor and the task-end artifacts),
// runner_tokens.cpp (snapshots, resume tokens, histories and the deletion
// of predecessors) and runner_ledger.cpp (shielded tasks, and what the
// ledger holds when a loop closes and at the interpreter's exit). Private to
// them; other modules include runner.hpp.
#pragma once

#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mirel_computer_use/agent/runner.hpp"

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/ledger.hpp"
#include "binding/loop_end.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/members.hpp"
#include "binding/optional_import.hpp"
#include "binding/scope_exit.hpp"
#include "binding/task_wait.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/config.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/observability/metrics.hpp"
#include "mirel_computer_use/observability/tracing.hpp"
#include "mirel_computer_use/recording.hpp"
#include "mirel_computer_use/registry.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/types.hpp"

namespace mrcu::agent::runner {

using namespace mrcu::names;

// How long a teardown waits for the provider's destroy before giving up on it.
constexpr double kDestroyTimeout = 30.0;
// Step screenshots kept for the stitched fallback recording, oldest dropped first.
constexpr long long kMaxFrameBytes = 64LL * 1024 * 1024;

constexpr const char *kStrictNeedsHistory =
    "strict_snapshot=True requires an artifact store that supports save_history/load_history/delete_history when "
    "disposition='snapshot'.";
constexpr const char *kDriftAdvice =
    ". Trajectory, image, and prompt-caching formats differ across models/providers, so replaying cross-model can corrupt "
    "the run. Resume with the same model, or set config.allow_model_drift=True to override.";
constexpr const char *kOvertaken = "The sandbox was torn down while prepare() was still running.";
constexpr const char *kDriftHint = "Cross-provider replay may degrade behavior (for example different image payload formats).";

struct State {
    // The one stitching worker of the process (see stitch_executor) and the
    // process that made it.
    py::object stitch_executor;
    long long stitch_owner = -1;
    py::object abandon_stitch;  // see stitch_frames
    py::object unawaited_save;  // see save_history_through
};
// Defined with the module, in runner.cpp.
extern ModuleState<State> state;

inline constinit Name n_own_session_id{"_session_id"};
inline constinit Name n_recorder{"_recorder"};
inline constinit Name n_destroy_sandbox{"_destroy_sandbox"};
// Configuration fields several of the runner's sources read.
inline constinit Name n_model{"model"};
inline constinit Name n_strict_snapshot{"strict_snapshot"};
inline constinit Name n_allow_model_drift{"allow_model_drift"};
inline constinit Name n_trajectory_max_bytes{"trajectory_max_bytes"};
inline constinit Name n_keep_snapshot_history{"keep_snapshot_history"};
inline constinit Name n_resolve_sandbox{"resolve_sandbox"};
inline constinit Name n_cause{"__cause__"};
inline constinit Name n_agent{"_agent"};
inline constinit Name n_predecessor_release{"_predecessor_release"};
inline constinit Name n_predecessor_token{"_predecessor_token"};
inline constinit Name n_preparing{"_preparing"};
inline constinit Name n_resume_history{"_resume_history"};
inline constinit Name n_run_ctx{"_run_ctx"};
inline constinit Name n_stop_recorder_best_effort{"_stop_recorder_best_effort"};
inline constinit Name n_ref_kind{"ref_kind"};
inline constinit Name n_history_ref{"history_ref"};

// Whether an artifact store records a token's snapshot as the owner of the
// history document the token names (runner_tokens.cpp: ownership_of).
enum class Ownership : int {
    owned,
    not_owned,    // another snapshot's, no owner recorded, or the token names no snapshot
    gone,         // the document does not exist
    unsupported,  // the store records no owners
    unknown,      // the record could not be read
};

// What only this module reads of a runner, kept in C++ (binding/members.hpp);
// the tests and the curious read it through properties.
struct RunnerMembers : MembersOf<RunnerMembers> {
    // Step screenshots kept for the stitched fallback recording (oldest
    // first) and their total size; the URLs of the stored ones.
    std::vector<py::object> frames, urls;
    // The history documents of the tokens this runner minted.
    std::vector<py::object> histories;
    // The token this runner minted last (null before the first).
    py::object latest;
    // The conversation the caller's latest token names (the resumed token's,
    // then each minted one's): its reference, and its items where this
    // runner has them. A capture with no conversation of its own carries it
    // forward, so a successor never names less than what it replaces.
    py::object carried_ref, carried_items;
    // The resumed token's conversation when it could not be loaded.
    py::object unloaded_ref;
    // carried_ref is also named by a token this runner minted (it could not
    // be saved again), or could not be carried at all: the predecessor's
    // deletion leaves that document.
    bool carried_shared = false;
    // The snapshot the store records as carried_ref's owner (the resumed
    // token's, then each minted one's), and whether the store confirmed it.
    // A conversation whose owner could not be read is never named by a
    // successor.
    py::object carried_owner;
    bool carried_proven = false;
    // The resumed token's conversation while its owner could not be read,
    // and why: the token stays whole (keeps_predecessor).
    py::object unread_ref;
    std::string unread_reason;
    // What _load_resume_history found out about the token it was given, for
    // the prepare that adopts it once the desktop is restored.
    py::object resumed_token;
    Ownership resumed_ownership = Ownership::not_owned;
    // The live desktop's ledger entry, and those of the snapshots minted
    // and not yet handed over (binding/ledger.hpp).
    ledger::Id desktop_entry = 0;
    std::vector<ledger::Id> minted;
    // The screen of the runner's desktop as its screenshot check measured
    // it, and the desktop it was measured for (sandbox/base.hpp OwnScreen).
    py::object screen_sandbox;
    sandbox::ScreenSize screen;
    long long frame_bytes = 0;
    long long seq = 0;            // the next screenshot's number
    long long teardowns = 0;      // teardowns begun (a prepare that one overtook gives up its desktop)
    bool frames_dropped = false;  // dropping old frames was reported
    bool live_counted = false;    // the held desktop is counted in the active-sandbox gauge
    bool recording_stopped = false;
    bool snapshotted = false;  // a snapshot of this desktop was taken (the task end's or the exit's)
    // While the exit snapshot runs (finalize), the loop time by which the
    // desktop's teardown must be under way: a capture's history save is
    // waited for no longer than that. Infinite otherwise.
    double teardown_deadline = std::numeric_limits<double>::infinity();

    auto held_objects() {
        return std::tie(frames, urls, histories, latest, carried_ref, carried_items, unloaded_ref, carried_owner, unread_ref, resumed_token,
                        screen_sandbox);
    }
};

inline RunnerMembers &members_of(py::handle self) { return members<RunnerMembers>(self); }

// ---- small helpers ------------------------------------------------------------------

// A member that holds something: neither unset, None nor empty.
inline bool is_set(const py::object &o) { return o && !o.is_none() && truthy(o); }

// time.monotonic(), read here (the same clock).
inline double clock() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

inline py::object config_of(py::handle self, const Name &field) { return getattr(runner_fields::config.get(self), field); }
inline py::object backend_of(py::handle self) { return config_of(self, n_sandbox); }

// The error's text as it may be logged: URLs in it lose their secrets.
inline py::object error_text(py::handle error) { return urls::without_secrets(py::str(error)); }

// Logging never raises: the runner logs from its failure paths.
inline void log_event(const char *level, const char *event, py::dict fields) {
    observability::log_fields(state.attr("logger"), level, event, fields);
}

// Whether the runner's lines at `level` are written at all.
inline bool logging_at(int level) { return observability::enabled(state.attr("logger"), level); }

template <typename... A>
inline void log_message(const char *level, const char *message, A &&...args) {
    observability::log_quietly(state.attr("logger"), level, message, std::forward<A>(args)...);
}

inline py::dict session_fields(py::handle self) {
    py::dict fields;
    fields["session_id"] = getattr(self, n_own_session_id);
    return fields;
}

// A new list of the items.
inline py::list list_of(const std::vector<py::object> &items) {
    py::list out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].ptr()));
    return out;
}

inline bool is_nonempty_str(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0; }

// Identity with the member: the text "snapshot" is not the member.
inline bool is_snapshot(py::handle disposition) { return disposition.ptr() == types::disposition_snapshot().ptr(); }

inline py::object exception_with_cause(py::handle type, const std::string &message, py::handle cause) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr(n_cause) = cause;
    return error;
}

// `with start_span(name, **attrs): return await awaitable`, as an
// awaitable (the awaitable itself while tracing is off, with no attribute
// dict made: screenshots pass here at every step). The scope is entered and
// left in the awaiting task, so the span is current while the awaitable
// runs.
using SpanAttributes = std::initializer_list<std::pair<const char *, py::handle>>;
inline py::object in_span(const char *name, SpanAttributes attributes, py::object awaitable) {
    if (!observability::tracing_enabled()) return awaitable;
    py::dict attrs;
    for (const auto &[key, value] : attributes) attrs[key] = value;
    return with_scope(observability::start_span()(name, **attrs), std::move(awaitable)).into_python();
}

// ---- what the sources call of each other ----------------------------------------------------

// runner_ledger.cpp
// Starts `awaitable` as a shielded task that ends at the loop's time
// `deadline` at the latest (infinity: none while nobody asks it to end),
// and `limit` seconds after whoever asks it to end asked (a cancel() of
// others, the loop's shut-down); returns the task.
py::object start_shielded(py::object awaitable, double deadline, double limit);
void give_up_shielded(py::object task);
// Whether the shielded task was given up at its bound.
bool gave_up(py::handle task);
void init_ledger(py::module_ &m);

// runner_sandbox.cpp
py::object desktop_of(py::handle sandbox);
Coro destroy_within(py::object sandbox, double limit, ledger::Id desktop = 0);
Coro destroy_sandbox(py::object self);
void count_teardown(py::handle self);
Coro cleanup(py::object self);
std::pair<py::object, py::object> bind_session(py::handle self);
void unbind(const std::pair<py::object, py::object> &bound);
// The parsed history document `ref` names, or None (the failure logged).
Coro load_history_items(py::object self, py::object ref);
Coro abandon(py::object self, py::object sandbox, ledger::Id desktop);
Coro prepare(py::object self, py::object resume_from);
// Destroys the desktop while `upload` (the recording's store from
// stop_recorder_for_teardown: a task, None or an empty handle) goes on,
// then waits for that store until the loop's clock reaches `deadline`; an
// interrupted destroy gives the store up at once. Raises the destroy's
// failure, or the interruption of the wait.
Coro destroy_while_storing(py::object self, py::object upload, double deadline);

// runner_recording.cpp
Coro stop_recorder_best_effort(py::object self);
Coro stop_recorder_for_teardown(py::object self);
Coro finish_teardown_upload(py::object upload, double deadline);
void give_up_teardown_upload(py::handle upload);
Coro start_recording(py::object self, py::object stream_url);
Coro save_screenshot(py::object self, py::object event);
Coro upload_retrieved_files(py::object self, py::object paths);
void abandon_stitch(py::object job, py::object future);
Coro on_task_ending(py::object self, py::object event, py::object retrieve_files);

// runner_tokens.cpp
void unawaited_save_ended(py::object task);
Coro release_token_fn(py::object config, py::object token, py::object store, py::object what);
Coro gc_predecessor(py::object self, py::object token);
Coro load_resume_history(py::object self, py::object token);
void adopt_resumed_history(py::handle self, py::handle token, py::object items);
// Sets a runner field whose class holds None for it: None is left to the
// class (the instance's own value goes), anything else is the instance's.
void set_or_default(py::handle self, py::handle name, py::handle value);
py::object successor_delivered(py::object self);
void release_done(py::object task);
Coro capture_snapshot_token(py::object self);
Coro finalize(py::object self, py::object disposition);
Coro await_release(py::object task, double limit, py::object successor, std::vector<ledger::Id> minted);

}  // namespace mrcu::agent::runner
