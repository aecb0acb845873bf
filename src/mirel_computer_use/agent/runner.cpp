// mirel_computer_use.agent.runner: the owner of one session's desktop.
//
// An AgentRunner provisions the session's sandbox or restores it from a
// resume token (with the saved conversation), records its live stream,
// starts agent tasks against it, turns each task's end into stored
// artifacts and, under the snapshot disposition, into a resume token, and
// tears the desktop down. It never leaves a paid desktop running:
// - a failed or cancelled prepare destroys whatever it created and leaves
//   the runner unprepared, so the next prepare starts over; a prepare that
//   a teardown overtook destroys its desktop too and says so;
// - the teardown paths destroy the desktop in a step that a cancellation
//   cannot skip: the destroy runs as its own task, is waited for (bounded by
//   `_destroy_timeout`) and only then is the cancellation passed on;
// - the active-sandbox gauge goes up once when a desktop goes live and down
//   once when that desktop is destroyed.
// Nor does it ever leave the caller without a token of its latest state: a
// resumed runner deletes the token it was restored from only once a
// successor has reached the caller (successor_delivered), never while it
// mints one.
// Everything runs on the caller's event loop; concurrent prepares share one
// preparation (an asyncio future) instead of racing.
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "mirel_computer_use/agent/runner.hpp"

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/loop_end.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/native.hpp"
#include "binding/optional_import.hpp"
#include "binding/scope_exit.hpp"
#include "binding/task_wait.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/observability/metrics.hpp"
#include "mirel_computer_use/observability/tracing.hpp"
#include "mirel_computer_use/recording.hpp"
#include "mirel_computer_use/registry.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/types.hpp"

namespace mrcu::agent::runner {
namespace {

constexpr const char *kModule = "mirel_computer_use.agent.runner";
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
};
ModuleState<State> state{kModule};

constinit Name n_session_id{"_session_id"};
constinit Name n_artifact_store{"_artifact_store"};
constinit Name n_disposition{"_disposition"};
constinit Name n_recorder{"_recorder"};
constinit Name n_destroy_timeout{"_destroy_timeout"};
constinit Name n_max_frame_bytes{"_max_frame_bytes"};
constinit Name n_save_screenshot{"save_screenshot"};
constinit Name n_screenshot_b64{"screenshot_b64"};
constinit Name n_destroy_sandbox{"_destroy_sandbox"};
constinit Name n_destroy{"destroy"};
constinit Name n_time{"time"};
constinit Name n_cancel{"cancel"};
constinit Name n_cancelled{"cancelled"};
constinit Name n_exception{"exception"};
constinit Name n_sandbox{"sandbox"};
constinit Name n_agent_name{"agent"};
constinit Name n_model{"model"};
constinit Name n_provision{"provision"};
constinit Name n_stream_url{"stream_url"};
constinit Name n_resolve_sandbox{"resolve_sandbox"};
constinit Name n_resolve_agent{"resolve_agent"};
constinit Name n_load_framework{"_load_framework"};
constinit Name n_run{"run"};
constinit Name n_create_task{"create_task"};
constinit Keywords kw_agent_session{"session_id", "task_id", "prompt", "model"};
constinit Keywords kw_task{"name", "context"};
constinit Name n_cause{"__cause__"};
constinit Name n_agent{"_agent"};
constinit Name n_gc_predecessor{"_gc_predecessor"};
constinit Name n_load_resume_history{"_load_resume_history"};
constinit Name n_predecessor_release{"_predecessor_release"};
constinit Name n_predecessor_token{"_predecessor_token"};
constinit Name n_preparing{"_preparing"};
constinit Name n_released{"_released"};
constinit Name n_resume_history{"_resume_history"};
constinit Name n_run_ctx{"_run_ctx"};
constinit Name n_runner{"_runner"};
constinit Name n_start_recording{"_start_recording"};
constinit Name n_stop_recorder_best_effort{"_stop_recorder_best_effort"};
constinit Name n_token{"_token"};
constinit Name n_step{"_step"};
constinit Name n_began{"_began"};
constinit Name n_task{"_task"};
constinit Name n_upload_retrieved_files{"_upload_retrieved_files"};
constinit Name n_SNAPSHOT{"SNAPSHOT"};
constinit Name n_DESTROY{"DESTROY"};
constinit Name n_coerce{"coerce"};
constinit Name n_format{"format"};
constinit Name n_stop_best_effort{"stop_best_effort"};
constinit Name n_save_recording{"save_recording"};
constinit Name n_supports_history{"supports_history"};
constinit Name n_resume_from{"resume_from"};
constinit Name n_sandbox_ref{"sandbox_ref"};
constinit Name n_ref_kind{"ref_kind"};
constinit Name n_decode{"decode"};
constinit Name n_history_ref{"history_ref"};
constinit Name n_load_history{"load_history"};
constinit Name n_PlaywrightRecorder{"PlaywrightRecorder"};
constinit Name n_start{"start"};
constinit Name n_is_playwright_available{"is_playwright_available"};
constinit Name n_wait_for_stream_ready{"wait_for_stream_ready"};
constinit Name n_cancelling{"cancelling"};
constinit Name n_create_future{"create_future"};
constinit Name n_done{"done"};
constinit Name n_set_result{"set_result"};
constinit Name n_set_exception{"set_exception"};
constinit Name n_encode{"encode"};
constinit Name n_save_history{"save_history"};
constinit Name n_get_dimensions{"get_dimensions"};
constinit Name n_release_ref{"release_ref"};
constinit Name n_deletes_snapshots{"deletes_snapshots"};
constinit Name n_resolve_artifact{"resolve_artifact"};
constinit Name n_artifact{"artifact"};
constinit Name n_delete_history{"delete_history"};
constinit Name n_add{"add"};
constinit Name n_aclose{"aclose"};
constinit Name n_add_done_callback{"add_done_callback"};
constinit Name n_discard{"discard"};
constinit Name n_delete_snapshot{"delete_snapshot"};
constinit Name n_snapshot{"snapshot"};
constinit Name n_read_file{"read_file"};
constinit Name n_save_file{"save_file"};
constinit Name n_stop{"stop"};
constinit Name n_ScreenshotStitcher{"ScreenshotStitcher"};
constinit Name n_StitchProcess{"_StitchProcess"};
constinit Name n_stitcher{"stitcher"};
constinit Name n_run_in_executor{"run_in_executor"};
constinit Name n_stitch{"stitch"};
constinit Name n_submit{"submit"};
constinit Name n_result{"result"};
constinit Name n_screenshot_urls{"screenshot_urls"};
constinit Name n_recording_url{"recording_url"};
constinit Name n_recording_status{"recording_status"};
constinit Name n_status{"status"};
constinit Name n_file_urls{"file_urls"};
constinit Name n_resume_token{"resume_token"};
constinit Name n_metadata{"metadata"};
constinit Name n_to_json{"to_json"};

// What only this module reads of a runner, kept in C++ (binding/native.hpp);
// the tests and the curious read it through properties.
struct RunnerMembers : MembersOf<RunnerMembers> {
    // Step screenshots kept for the stitched fallback recording (oldest
    // first) and their total size; the URLs of the stored ones.
    std::vector<py::object> frames, urls;
    // The history documents of the tokens this runner minted.
    std::vector<py::object> histories;
    long long frame_bytes = 0;
    long long seq = 0;             // the next screenshot's number
    long long teardowns = 0;       // teardowns begun (a prepare that one overtook gives up its desktop)
    bool frames_dropped = false;   // dropping old frames was reported
    bool live_counted = false;     // the held desktop is counted in the active-sandbox gauge
    bool recording_stopped = false;
    bool snapshotted = false;      // a snapshot of this desktop was taken (the task end's or the exit's)

    auto held_objects() { return std::tie(frames, urls, histories); }
};

RunnerMembers &members_of(py::handle self) { return members<RunnerMembers>(self); }

// ---- small helpers ------------------------------------------------------------------

// time.monotonic(), read here (the same clock).
double clock() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

py::object asyncio_attr(const char *name) { return imp::asyncio().attr(name); }

py::object config_of(py::handle self, const char *field) { return runner_fields::config.get(self).attr(field); }
py::object config_of(py::handle self, const Name &field) { return getattr(runner_fields::config.get(self), field); }
py::object backend_of(py::handle self) { return config_of(self, n_sandbox); }

// The error's text as it may be logged: URLs in it lose their secrets.
py::object error_text(py::handle error) { return urls::without_secrets(py::str(error)); }

// Logging never raises: the runner logs from its failure paths.
void log_event(const char *level, const char *event, py::dict fields) {
    observability::log_quietly(state.attr("logger"), level, event, **fields);
}

// Whether the runner's lines at `level` are written at all.
bool logging_at(int level) { return observability::enabled(state.attr("logger"), level); }

template <typename... A>
void log_message(const char *level, const char *message, A &&...args) {
    observability::log_quietly(state.attr("logger"), level, message, std::forward<A>(args)...);
}

py::dict session_fields(py::handle self) {
    py::dict fields;
    fields["session_id"] = getattr(self, n_session_id);
    return fields;
}

// A new list of the items.
py::list list_of(const std::vector<py::object> &items) {
    py::list out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].ptr()));
    return out;
}

bool is_nonempty_str(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0; }

// Identity with the member: the text "snapshot" is not the member.
bool is_snapshot(py::handle disposition) { return disposition.ptr() == types::sandbox_disposition().attr(n_SNAPSHOT).ptr(); }

py::object exception_with_cause(py::handle type, const std::string &message, py::handle cause) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr(n_cause) = cause;
    return error;
}

// `with start_span(name, **attrs): return await awaitable`, as an
// awaitable (the awaitable itself while tracing is off). The scope is
// entered and left in the awaiting task, so the span is current while the
// awaitable runs.
py::object in_span(const char *name, py::dict attrs, py::object awaitable) {
    if (!observability::tracing_enabled()) return awaitable;
    return with_scope(observability::start_span()(name, **attrs), std::move(awaitable)).into_python();
}

// ---- construction and disposition -------------------------------------------------------

void init(py::object self, py::object config, py::object artifact_store, py::object session_id) {
    runner_fields::config.set(self, config);
    setattr(self, n_artifact_store, artifact_store);
    setattr(self, n_session_id, session_id);
    py::object none = py::none();
    // Also: the preparation in flight (a future its waiters share), and the
    // task deleting a predecessor that a delivered successor replaced.
    for (py::handle name : {py::handle(runner_fields::sandbox), py::handle(n_agent), py::handle(runner_fields::stream_url),
                            py::handle(n_recorder), py::handle(n_predecessor_token), py::handle(n_resume_history), py::handle(n_run_ctx),
                            py::handle(runner_fields::snapshot_token), py::handle(n_preparing), py::handle(n_predecessor_release)})
        if (PyObject_SetAttr(self.ptr(), name.ptr(), none.ptr()) < 0) throw py::error_already_set();
    setattr(self, n_disposition, types::sandbox_disposition().attr(n_DESTROY));
    members_of(self);
}

void set_disposition(py::object self, py::object disposition) {
    self.attr(n_disposition) = types::sandbox_disposition().attr(n_coerce)(disposition);
}

// ---- teardown ------------------------------------------------------------------------------

py::object destroy_in_span(py::object sandbox) {
    py::dict attrs;
    attrs["triggered_by"] = py::str("cleanup");
    return in_span("mrcu.sandbox.destroy", attrs, call_method(sandbox, n_destroy));
}

// Destroys a provider object within `limit` seconds: the destroy runs as a
// task of its own that this waits for, also through cancellations, and a
// destroy that is still running at the limit is given up on (cancelled).
// Returns (what went wrong as text or None, the interruption or None): the
// caller reports the first and then raises the second.
Coro destroy_within(py::object sandbox, double limit) {
    py::object loop = imp::asyncio_get_running_loop()();
    py::object task = asyncio_attr("ensure_future")(destroy_in_span(sandbox));
    py::tuple waited = co_await wait_through(task, call_method(loop, n_time).cast<double>() + limit);
    py::object problem = py::none();
    if (!truthy(waited[0])) {
        call_method(task, n_cancel);
        problem = py::str("destroy() did not finish within {:g} s").attr(n_format)(limit);
    } else if (truthy(call_method(task, n_cancelled))) {
        problem = py::str("destroy() was cancelled");
    } else {
        py::object error = call_method(task, n_exception);
        if (!error.is_none()) problem = error_text(error);
    }
    co_return py::make_tuple(problem, waited[1]);
}

// Destroys a desktop the runner no longer hands out, within
// `_destroy_timeout`. Failures are logged, never raised; a cancellation is
// passed on once the destroy ended.
Coro discard(py::object self, py::object sandbox, bool counted) {
    if (counted) observability::inc_active_sandboxes()(backend_of(self), -1);
    py::tuple ended = co_await destroy_within(sandbox, self.attr(n_destroy_timeout).cast<double>());
    if (!ended[0].is_none()) {
        py::dict fields = session_fields(self);
        fields["error"] = ended[0];
        log_event("warning", "sandbox_destroy_error", fields);
    }
    if (!ended[1].is_none()) rethrow(ended[1]);
    co_return py::none();
}

Coro destroy_sandbox(py::object self) {
    py::object sandbox = self.attr(runner_fields::sandbox);
    if (sandbox.is_none()) co_return py::none();
    RunnerMembers &m = members_of(self);
    bool counted = std::exchange(m.live_counted, false);
    // Released before the await: no other teardown can reach this desktop.
    runner_fields::sandbox.set(self, py::none());
    co_await discard(self, sandbox, counted);
    co_return py::none();
}

Coro stop_recorder_best_effort(py::object self) {
    py::object recorder = getattr(self, n_recorder);
    RunnerMembers &m = members_of(self);
    if (!m.recording_stopped && !recorder.is_none()) {
        m.recording_stopped = true;
        log_message("debug", "stopping recorder best-effort (teardown path)");
        py::object video = co_await recorder.attr(n_stop_best_effort)();
        if (!video.is_none()) {
            Outcome saved = co_await try_await(self.attr(n_artifact_store)
                                                   .attr(n_save_recording)(self.attr(n_session_id), video[py::int_(0)],
                                                                           video[py::int_(1)]));
            if (!saved) log_message("warning", "cleanup: failed to upload partial recording: %s", error_text(saved.error()));
        }
    }
    m.recording_stopped = true;
    co_return py::none();
}

void count_teardown(py::handle self) { ++members_of(self).teardowns; }

Coro cleanup(py::object self) {
    count_teardown(self);
    // A desktop that never recorded has no recording to stop.
    Outcome stopped;
    if (getattr(self, n_recorder).is_none()) {
        members_of(self).recording_stopped = true;
    } else {
        stopped = co_await settle(call_method(self, n_stop_recorder_best_effort));
    }
    co_await call_method(self, n_destroy_sandbox);
    if (!stopped) stopped.rethrow();
    co_return py::none();
}

// ---- preparation ----------------------------------------------------------------------------

// Binds the session id into the log context of the task running prepare,
// for prepare's own work only (the provider's log lines while it
// provisions); the caller's context gets its old value back when prepare
// ends, so the caller's later lines carry no session that has ended. The
// agent task binds its own ids (start_agent_task). Returns what unbind
// takes: the variable and the token of its old value.
std::pair<py::object, py::object> bind_session(py::handle self) {
    py::object var = observability::log_context_var("session_id");
    if (!var) return {};
    PyObject *token = PyContextVar_Set(var.ptr(), getattr(self, n_session_id).ptr());
    if (!token) throw py::error_already_set();
    return {var, py::reinterpret_steal<py::object>(token)};
}

void unbind(const std::pair<py::object, py::object> &bound) {
    if (!bound.first) return;
    // A close() from the collector runs in another context, where the
    // binding does not exist: nothing to undo there.
    if (PyContextVar_Reset(bound.first.ptr(), bound.second.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void check_strict_snapshot(py::handle self) {
    if (!is_snapshot(getattr(self, n_disposition))) return;
    if (!truthy(config_of(self, "strict_snapshot"))) return;
    if (truthy(self.attr(n_artifact_store).attr(n_supports_history))) return;
    raise(errors::ConfigError, kStrictNeedsHistory);
}

void check_model(py::handle self, py::handle token) {
    py::object token_model = token.attr(n_model), config_model = config_of(self, "model");
    if (!is_nonempty_str(token_model) || equals(token_model, config_model)) return;
    if (!truthy(config_of(self, "allow_model_drift")))
        raise(errors::ResumeError, "ResumeToken was produced with model '" + str_of(token_model) + "' but the configured model is '" +
                                       str_of(config_model) + "'" + kDriftAdvice);
    py::dict fields = session_fields(self);
    fields["token_model"] = token_model;
    fields["config_model"] = config_model;
    fields["compatibility_hint"] = py::str(kDriftHint);
    log_event("warning", "resume_model_drift", fields);
    observability::inc_model_drift()(token_model, config_model);
}

// The configuration's agent: its ordinary error (an unknown name, a
// failing factory) as the outcome.
Outcome resolve_agent(py::handle config) {
    try {
        return Outcome::of_value(call_method(registry::get_registry()(), n_resolve_agent, getattr(config, n_agent_name), config));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return Outcome::of_error(py::reinterpret_borrow<py::object>(e.value()));
    }
}

// Provisions the desktop, or restores it from `token`, in its span.
py::object bring_up(py::handle self, py::handle sandbox, py::handle token) {
    py::dict attrs;
    attrs["backend"] = backend_of(self);
    if (token.is_none()) return in_span("mrcu.sandbox.provision", attrs, call_method(sandbox, n_provision));
    return in_span("mrcu.sandbox.resume", attrs, sandbox.attr(n_resume_from)(token.attr(n_sandbox_ref), token.attr(n_ref_kind)));
}

// The parsed history when it is a JSON array of objects within the size
// limit; otherwise ValueError saying why.
py::object parse_history(py::handle self, py::handle data) {
    Py_ssize_t size = py::len(data);
    py::object limit = config_of(self, "trajectory_max_bytes");
    if (!limit.is_none() && size > limit.cast<long long>())
        raise(PyExc_ValueError, "history document is " + std::to_string(size) + " bytes, over trajectory_max_bytes (" + str_of(limit) + ")");
    PyObject *raw = PyBytes_FromObject(data.ptr());
    if (!raw) throw py::error_already_set();
    py::object parsed = imp::json_loads()(py::reinterpret_steal<py::object>(raw).attr(n_decode)("utf-8"));
    bool objects = PyList_Check(parsed.ptr());
    if (objects)
        for (py::handle item : parsed)
            if (!PyDict_Check(item.ptr())) objects = false;
    if (!objects) raise(PyExc_ValueError, "history document is not a JSON array of objects");
    return parsed;
}

Coro load_resume_history(py::object self, py::object token) {
    py::object ref = token.attr(n_history_ref);
    if (ref.is_none() || !truthy(ref)) co_return py::none();
    Outcome loaded = co_await try_await(self.attr(n_artifact_store).attr(n_load_history)(ref));
    py::dict fields = session_fields(self);
    if (!loaded) {
        if (loaded.matches(PyExc_NotImplementedError)) {
            log_event("warning", "artifact_store_no_history", fields);
        } else {
            fields["error"] = error_text(loaded.error());
            log_event("warning", "load_history_failed", fields);
        }
        co_return py::none();
    }
    try {
        co_return parse_history(self, loaded.value());
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        fields["error"] = error_text(e.value());
    }
    log_event("warning", "load_history_failed", fields);
    co_return py::none();
}

Coro start_recorder(py::object recording, py::object stream_url) {
    py::object recorder = recording.attr(n_PlaywrightRecorder)();
    co_await recorder.attr(n_start)(stream_url);
    co_return recorder;
}

// A started recorder re-arms the teardown stop: the recording of every
// prepared desktop is stopped and stored once.
Coro start_recording(py::object self, py::object stream_url) {
    self.attr(n_recorder) = py::none();
    py::object recording = py::reinterpret_borrow<py::object>(recording::recording_module());
    if (!truthy(recording.attr(n_is_playwright_available)())) {
        log_message("debug", "Playwright not available — screenshot stitching will be used as fallback");
        co_return py::none();
    }
    Outcome started = co_await try_await(start_recorder(recording, stream_url));
    if (!started) {
        log_message("warning", "Failed to start PlaywrightRecorder: %s", error_text(started.error()));
        co_return py::none();
    }
    setattr(self, n_recorder, started.value());
    members_of(self).recording_stopped = false;
    log_message("debug", "PlaywrightRecorder started");
    co_return py::none();
}

// What follows a successful provision or restore: the loaded history, the
// stream wait and the recording. Returns (stream url, history).
Coro finish_prepare(py::object self, py::object sandbox, py::object token) {
    py::object history = py::none();
    if (!token.is_none()) history = co_await self.attr(n_load_resume_history)(token);
    py::object url = getattr(sandbox, n_stream_url);
    if (!url.is_none()) {
        py::object ready = co_await sandbox.attr(n_wait_for_stream_ready)(mrcu::sandbox::kStreamReadyTimeout);
        if (!truthy(ready)) {
            py::dict fields = session_fields(self);
            fields["stream_url"] = urls::without_secrets(url);
            log_event("warning", "stream_not_ready", fields);
        }
    }
    if (logging_at(observability::kInfo)) {
        py::dict fields = session_fields(self);
        fields["backend"] = backend_of(self);
        fields["stream_url"] = urls::without_secrets(url);
        log_event("info", "sandbox_provisioned", fields);
    }
    if (is_nonempty_str(url)) co_await self.attr(n_start_recording)(url);
    co_return py::make_tuple(url, history);
}

// Gives up a desktop this prepare brought up: its recording is stopped (and
// stored) and the desktop destroyed.
Coro abandon(py::object self, py::object sandbox) {
    Outcome stopped = co_await settle(self.attr(n_stop_recorder_best_effort)());
    co_await discard(self, sandbox, true);
    if (!stopped) stopped.rethrow();
    co_return py::none();
}

bool overtaken(py::handle self, long long generation) { return members_of(self).teardowns != generation; }

// The configured agent provider's framework, imported off the loop when
// the provider offers that (`_load_framework`, the CUA agent's): the
// constructor would otherwise import it inside the loop, holding every other
// task there for seconds. Its failures are left to the constructor to report.
Coro load_agent_framework(py::object config) {
    py::object agents = registry::registry_fields::agents.get(registry::get_registry()());
    if (!PyDict_Check(agents.ptr())) co_return py::none();
    PyObject *factory = PyDict_GetItemWithError(agents.ptr(), getattr(config, n_agent_name).ptr());
    if (!factory) {
        if (PyErr_Occurred()) throw py::error_already_set();
        co_return py::none();
    }
    PyObject *load = nullptr;
    if (get_optional_attr(factory, n_load_framework.text(), &load) < 0) throw py::error_already_set();
    if (!load) co_return py::none();
    py::object loader = py::reinterpret_steal<py::object>(load);
    co_await try_await(loader());
    co_return py::none();
}

Coro prepare_once(py::object self, py::object token) {
    auto bound = bind_session(self);
    ScopeExit unbound([&] { unbind(bound); });
    check_strict_snapshot(self);
    if (!token.is_none()) check_model(self, token);
    long long generation = members_of(self).teardowns;
    py::object config = runner_fields::config.get(self);
    co_await load_agent_framework(config);
    py::object sandbox = call_method(registry::get_registry()(), n_resolve_sandbox, getattr(config, n_sandbox), config);

    Outcome agent = resolve_agent(config);
    if (!agent) {
        co_await discard(self, sandbox, false);
        agent.rethrow();
    }

    double t0 = clock();
    Outcome up = co_await settle(bring_up(self, sandbox, token));
    if (!up) {
        co_await discard(self, sandbox, false);
        up.rethrow();
    }
    double elapsed = clock() - t0;
    (token.is_none() ? observability::record_provision_seconds : observability::record_resume_seconds)()(elapsed, backend_of(self));
    observability::inc_active_sandboxes()(backend_of(self), 1);

    Outcome ready;
    if (!overtaken(self, generation)) ready = co_await settle(finish_prepare(self, sandbox, token));
    if (!ready) {
        co_await abandon(self, sandbox);
        ready.rethrow();
    }
    if (overtaken(self, generation)) {
        co_await abandon(self, sandbox);
        raise(errors::SandboxError, kOvertaken);
    }

    py::object url = ready.value()[py::int_(0)];
    self.attr(runner_fields::sandbox) = sandbox;
    members_of(self).live_counted = true;
    self.attr(n_agent) = agent.value();
    self.attr(runner_fields::stream_url) = url;
    // Only a restore that succeeded makes the token this runner's predecessor
    // (whose snapshot and history a later capture deletes); a fresh desktop
    // has none.
    self.attr(n_predecessor_token) = token;
    self.attr(n_resume_history) = ready.value()[py::int_(1)];
    co_return url;
}

bool being_cancelled() {
    py::object task = asyncio_attr("current_task")();
    return !task.is_none() && task.attr(n_cancelling)().cast<long long>() > 0;
}

Coro prepare(py::object self, py::object resume_from) {
    for (;;) {
        py::object pending = self.attr(n_preparing);
        if (pending.is_none()) break;
        Outcome shared = co_await settle(asyncio_attr("shield")(pending));
        if (shared) co_return shared.value();
        // The caller running that preparation was cancelled: this one
        // starts over, unless it is being cancelled itself.
        if (truthy(pending.attr(n_cancelled)()) && !being_cancelled()) continue;
        shared.rethrow();
    }
    if (!self.attr(runner_fields::sandbox).is_none()) co_return py::object(self.attr(runner_fields::stream_url));

    py::object future = imp::asyncio_get_running_loop()().attr(n_create_future)();
    self.attr(n_preparing) = future;
    // Also when this coroutine is closed mid-flight (GeneratorExit skips
    // everything after the await): a preparation marked as in flight for
    // good would make every later prepare wait for it forever.
    ScopeExit unmark([&] {
        if (py::object(self.attr(n_preparing)).is(future)) self.attr(n_preparing) = py::none();
        if (!truthy(future.attr(n_done)())) future.attr(n_cancel)();
    });
    Outcome prepared = co_await settle(prepare_once(self, resume_from));
    self.attr(n_preparing) = py::none();
    if (prepared) {
        future.attr(n_set_result)(prepared.value());
        co_return prepared.value();
    }
    if (prepared.matches(asyncio_attr("CancelledError"))) {
        future.attr(n_cancel)();
    } else {
        future.attr(n_set_exception)(prepared.error());
        future.attr(n_exception)();  // retrieved: there may be no waiter to read it
    }
    prepared.rethrow();
}

// ---- per-task operations -------------------------------------------------------------------

py::object new_task_id() { return uuid4_text(); }

py::object create_agent_session(py::object self, py::object task_id, py::object prompt) {
    return call_keywords(types::agent_session(), kw_agent_session, getattr(self, n_session_id), task_id, prompt, config_of(self, n_model));
}

py::object create_run_context(py::object self, py::object agent_session, py::object event_queue, py::object retrieve_files) {
    py::object sandbox = runner_fields::sandbox.get(self);
    if (sandbox.is_none())
        raise(errors::MirelComputerUseError, "prepare() must be called before create_run_context(). Call await runner.prepare() first.");
    py::object files = (!retrieve_files.is_none() && truthy(retrieve_files)) ? retrieve_files : py::list();
    py::object ctx = types::make_run_context(agent_session, sandbox, event_queue, files, getattr(self, n_resume_history));
    setattr(self, n_run_ctx, ctx);
    return ctx;
}

// The agent runs in a task of its own, in a copy of the caller's context
// with the session and task ids bound, so every log line of the run carries
// them, whichever task prepared the runner.
py::object start_agent_task(py::object self, py::object run_ctx) {
    py::object agent = self.attr(n_agent);
    if (agent.is_none())
        raise(errors::MirelComputerUseError, "prepare() must be called before start_agent_task(). Call await runner.prepare() first.");
    py::object context = imp::contextvars_copy_context()();
    py::object task_id = py::none();
    PyObject *session = nullptr;
    if (get_optional_attr(run_ctx.ptr(), "session", &session) < 0) throw py::error_already_set();
    if (session) {
        py::object owned = py::reinterpret_steal<py::object>(session);
        PyObject *id = nullptr;
        if (get_optional_attr(session, "task_id", &id) < 0) throw py::error_already_set();
        if (id) task_id = py::reinterpret_steal<py::object>(id);
    }
    if (py::object session_var = observability::log_context_var("session_id")) {
        // bind_contextvars(session_id=..., task_id=...) inside the task's context.
        py::object task_var = observability::log_context_var("task_id");
        if (PyContext_Enter(context.ptr()) < 0) throw py::error_already_set();
        PyObject *a = PyContextVar_Set(session_var.ptr(), getattr(self, n_session_id).ptr());
        PyObject *b = a && !task_id.is_none() ? PyContextVar_Set(task_var.ptr(), task_id.ptr()) : nullptr;
        bool failed = !a || (!task_id.is_none() && !b);
        Py_XDECREF(a);
        Py_XDECREF(b);
        PyObject *pending = failed ? fetch_exception() : nullptr;
        if (PyContext_Exit(context.ptr()) < 0) {
            Py_XDECREF(pending);
            throw py::error_already_set();
        }
        if (pending) {
            restore_exception(pending);
            throw py::error_already_set();
        }
    }
    py::object name = task_id.is_none() ? py::object(py::none()) : py::object(py::str("mrcu-agent-") + py::str(task_id));
    py::object loop = imp::asyncio_get_running_loop()();
    return call_keywords(getattr(loop, n_create_task), kw_task, call_method(agent, n_run, run_ctx), name, context);
}

// ---- snapshots --------------------------------------------------------------------------------

Coro save_history_document(py::object self, py::object items) {
    py::object data = imp::json_dumps()(items).attr(n_encode)("utf-8");
    Py_ssize_t size = py::len(data);
    observability::record_snapshot_history_bytes()(size);
    py::object limit = config_of(self, "trajectory_max_bytes");
    if (!limit.is_none() && size > limit.cast<long long>()) {
        observability::inc_snapshot_failure()("history_too_large");
        raise(errors::SnapshotError, "Captured trajectory exceeds trajectory_max_bytes: " + std::to_string(size) + " > " + str_of(limit));
    }
    co_return co_await self.attr(n_artifact_store).attr(n_save_history)(self.attr(n_session_id), data);
}

Coro dimensions_of(py::object sandbox) {
    py::object dims = co_await sandbox.attr(n_get_dimensions)();
    if (py::len(dims) != 2) raise(PyExc_ValueError, "dimensions are not a (width, height) pair");
    co_return py::make_tuple(to_int(dims[py::int_(0)]), to_int(dims[py::int_(1)]));
}

// Deletes what a resume token keeps alive: its desktop snapshot, through a
// provider object made for this alone (never provisioned, so it works
// whether or not a desktop is live, and destroyed afterwards within the
// destroy bound), and its saved conversation, through `store` (None: the
// configuration's store). Deletion failures are logged as
// "<what>_snapshot_failed" / "<what>_history_failed" with the reference and
// the error's log-safe text, a destroy that hangs or fails as
// "<what>_destroy_failed"; the history is deleted also when the snapshot
// could not be. `gc`: the deletion of a replaced predecessor, which counts
// in the snapshot metrics and is never run twice, so a cancellation during
// the snapshot release (the end of the loop cancels every task) still
// deletes the history before it is raised. Otherwise a cancellation during
// the snapshot release still destroys the provider object, then ends it.
Coro release_token(py::object config, py::object token, py::object store, std::string what, bool gc) {
    py::object registry = registry::get_registry()();
    py::object provider = registry.attr(n_resolve_sandbox)(config.attr(n_sandbox), config);
    py::object ref = token.attr(n_sandbox_ref);
    Outcome released;
    if (!ref.is_none() && truthy(ref)) released = co_await settle(provider.attr(n_release_ref)(ref, token.attr(n_ref_kind)));
    if (released) {
        if (gc && !ref.is_none() && truthy(ref) && truthy(provider.attr(n_deletes_snapshots))) observability::inc_snapshot_gc()("snapshot");
    } else if (released.matches(PyExc_Exception)) {
        py::dict fields;
        fields["ref"] = ref;
        fields["error"] = error_text(released.error());
        log_event("warning", (what + "_snapshot_failed").c_str(), fields);
    }
    py::object limit = state.attr("AgentRunner").attr(n_destroy_timeout);
    py::tuple ended = co_await destroy_within(provider, limit.cast<double>());
    if (!ended[0].is_none()) {
        py::dict fields;
        fields["ref"] = ref;
        fields["error"] = ended[0];
        log_event("warning", (what + "_destroy_failed").c_str(), fields);
    }
    Outcome interrupted;
    if (!released && !released.matches(PyExc_Exception)) interrupted = released;
    if (!interrupted.error() && !ended[1].is_none()) interrupted = Outcome::of_error(ended[1]);
    if (interrupted.error() && (!gc || interrupted.matches(PyExc_GeneratorExit))) interrupted.rethrow();

    py::object history_ref = token.attr(n_history_ref);
    if (!history_ref.is_none() && truthy(history_ref)) {
        if (store.is_none()) store = registry.attr(n_resolve_artifact)(config.attr(n_artifact), config);
        Outcome deleted = co_await try_await(store.attr(n_delete_history)(history_ref));
        if (deleted) {
            if (gc) observability::inc_snapshot_gc()("history");
        } else {
            py::dict fields;
            fields["ref"] = history_ref;
            fields["error"] = error_text(deleted.error());
            log_event("warning", (what + "_history_failed").c_str(), fields);
        }
    }
    if (interrupted.error()) interrupted.rethrow();
    co_return py::none();
}

Coro release_token_fn(py::object config, py::object token, py::object store, py::object what) {
    co_return co_await release_token(config, token, store, utf8_of(what), false);
}

// The snapshot and history of the token this runner's desktop was restored
// from. `token` None: the runner's predecessor, taken now.
Coro gc_predecessor(py::object self, py::object token) {
    if (token.is_none()) {
        token = self.attr(n_predecessor_token);
        if (token.is_none() || truthy(config_of(self, "keep_snapshot_history"))) co_return py::none();
        self.attr(n_predecessor_token) = py::none();
    }
    co_await release_token(self.attr(runner_fields::config), token, self.attr(n_artifact_store), "gc", true);
    co_return py::none();
}

// The one place where a predecessor goes. A resumed runner keeps the token
// it was restored from while it mints successors (a capture never deletes
// it), because until a successor has reached the caller that token is the
// caller's only way back to its latest state. Whoever hands a successor to
// the caller (a returned token, a task result or error that carries one,
// the session's or the stream's resume_token) calls this in the same step,
// with no await in between, so a cancellation cannot fall between the
// handing over and the decision, and then awaits the deletion before it
// returns (agent::hand_over_successor). The deletion is a _PendingRelease
// of its own, run at once as a task: once the successor is the caller's,
// nothing that happens to the caller's task may leave the predecessor half
// deleted and still named, so a caller cancelled while it waits leaves the
// task to finish. If the loop ends first (asyncio.run cancels what is left),
// the task carries its deletion to the end through that cancellation, and
// one that never started is run when the loop shuts down
// (binding/loop_end.hpp). Returns the task, or None when there is nothing to
// delete.
py::object successor_delivered(py::object self) {
    py::object token = self.attr(n_predecessor_token);
    if (token.is_none() || truthy(config_of(self, "keep_snapshot_history"))) return py::none();
    self.attr(n_predecessor_token) = py::none();
    py::object pending = state.attr("_PendingRelease")(self, token);
    state.attr("_UNRELEASED").attr(n_add)(pending);
    close_at_loop_end(running_loop_or_none(), pending);
    py::object task = asyncio_attr("ensure_future")(pending.attr(n_aclose)());
    pending.attr(n_task) = task;
    self.attr(n_predecessor_release) = task;
    // The loop holds tasks weakly: this one is kept until it ends.
    state.attr("_RELEASES").attr(n_add)(task);
    task.attr(n_add_done_callback)(state.attr("_release_done"));
    return task;
}

void release_done(py::object task) {
    state.attr("_RELEASES").attr(n_discard)(task);
    if (truthy(task.attr(n_cancelled)())) return;
    py::object error = task.attr(n_exception)();
    if (!error.is_none() && py::isinstance(error, PyExc_Exception)) {
        py::dict fields;
        fields["error"] = error_text(error);
        log_event("warning", "gc_predecessor_failed", fields);
    }
}

void pending_init(py::object self, py::object runner, py::object token) {
    self.attr(n_runner) = runner;
    self.attr(n_token) = token;
    self.attr(n_released) = py::bool_(false);
    // The deletion (a task), whether it took its first step, and the task
    // that runs this release.
    self.attr(n_step) = py::none();
    self.attr(n_began) = py::bool_(false);
    self.attr(n_task) = py::none();
}

Coro pending_run(py::object self) {
    self.attr(n_began) = py::bool_(true);
    co_return co_await self.attr(n_runner).attr(n_gc_predecessor)(self.attr(n_token));
}

// Deletes the replaced token's snapshot and history, exactly once: the
// deletion runs as a step of its own, which the cancellation of a caller
// does not reach and which goes on to the history when the end of the loop
// cancels it mid-way (the gc path of release_token); a later aclose() waits
// for that step instead of deleting again (a provider asked twice to delete
// one snapshot answers the second time with an error). Only a step that the
// end of the loop cancelled before it began is run again, by the loop's
// shut-down. Failures of the deletions are logged.
Coro pending_aclose(py::object self) {
    if (truthy(self.attr(n_released))) co_return py::none();
    py::object step = self.attr(n_step);
    if (step.is_none() || (truthy(step.attr(n_done)()) && !truthy(self.attr(n_began)))) {
        step = asyncio_attr("ensure_future")(pending_run(self).into_python());
        self.attr(n_step) = step;
    }
    Outcome done = co_await settle(run_to_end(step));
    if (truthy(step.attr(n_done)()) && truthy(self.attr(n_began))) {
        self.attr(n_released) = py::bool_(true);
        state.attr("_UNRELEASED").attr(n_discard)(self);
    }
    if (!done) done.rethrow();
    co_return py::none();
}

// The loop closed without running this release to its end: nothing can run
// it any more, so the snapshot and the history stay (billed) until someone
// deletes them. Says which, and lets go of the release.
void pending_left_at_loop_end(py::object self) {
    if (truthy(self.attr(n_released))) return;
    self.attr(n_released) = py::bool_(true);
    py::object token = self.attr(n_token);
    py::dict fields = session_fields(self.attr(n_runner));
    fields["sandbox_ref"] = token.attr(n_sandbox_ref);
    fields["history_ref"] = token.attr(n_history_ref);
    log_event("warning", "loop_closed_before_predecessor_deleted", fields);
    state.attr("_UNRELEASED").attr(n_discard)(self);
    state.attr("_RELEASES").attr(n_discard)(self.attr(n_task));
}

// What the handing-over call awaits: the deletion `task` started, shielded.
// Its own failures were logged (release_done) and are not the caller's. A
// cancellation of the caller while it waits ends the wait alone and is not
// raised: the successor it hands over is the caller's already (the
// predecessor is going), and raising instead would lose the one token
// left; the deletion goes on as a task of its own.
Coro await_release(py::object task) {
    if (task.is_none()) co_return py::none();
    Outcome waited = co_await settle(asyncio_attr("shield")(task));
    if (!waited && !waited.matches(PyExc_Exception) && !waited.matches(asyncio_attr("CancelledError"))) waited.rethrow();
    co_return py::none();
}

// The token of a snapshot just taken.
Coro mint_token(py::object self, py::object sandbox, py::object ref, py::object history_ref) {
    Outcome dims = co_await try_await(dimensions_of(sandbox));
    py::object dimensions = dims ? dims.value() : py::make_tuple(0, 0);
    co_return types::resume_token()(py::arg("provider") = backend_of(self), py::arg("sandbox_ref") = ref, py::arg("ref_kind") = "snapshot",
                                    py::arg("dimensions") = dimensions, py::arg("history_ref") = history_ref,
                                    py::arg("model") = config_of(self, "model"));
}

// Whether a token this runner knows names the history document `ref`: the
// predecessor's, or one this runner minted (handed out or not).
bool history_named(py::handle self, py::handle ref) {
    for (const py::object &named : members_of(self).histories)
        if (equals(named, ref)) return true;
    py::object predecessor = self.attr(n_predecessor_token), latest = self.attr(runner_fields::snapshot_token);
    for (const py::object &token : {predecessor, latest})
        if (!token.is_none() && equals(token.attr(n_history_ref), ref)) return true;
    return false;
}

// Deletes a history document this runner saved for a token it never minted
// (the capture failed or was cancelled after saving it): no token will
// ever name it, and it is the user's conversation. A document that a token
// already names stays (a store that keeps one document per session writes
// every capture's history under the same name). Failures are logged.
Coro discard_history(py::object self, py::object history_ref) {
    if (history_ref.is_none() || !truthy(history_ref) || history_named(self, history_ref)) co_return py::none();
    Outcome gone = co_await try_await(self.attr(n_artifact_store).attr(n_delete_history)(history_ref));
    if (!gone) {
        py::dict fields = session_fields(self);
        fields["ref"] = history_ref;
        fields["error"] = error_text(gone.error());
        log_event("warning", "discard_history_failed", fields);
    }
    co_return py::none();
}

// Deletes a snapshot (and the history written for it) whose token is never
// handed out; failures are logged.
Coro discard_snapshot(py::object self, py::object sandbox, py::object ref, py::object history_ref) {
    Outcome deleted = co_await try_await(sandbox.attr(n_delete_snapshot)(ref));
    if (!deleted) {
        py::dict fields = session_fields(self);
        fields["ref"] = ref;
        fields["error"] = error_text(deleted.error());
        log_event("warning", "discard_snapshot_failed", fields);
    }
    co_await discard_history(self, history_ref);
    co_return py::none();
}

// The desktop's snapshot reference.
Coro snapshot_reference(py::object self, py::object sandbox) {
    double t0 = clock();
    py::object ref = co_await sandbox.attr(n_snapshot)();
    observability::record_snapshot_seconds()(clock() - t0, backend_of(self));
    // A token is only as good as the reference in it: anything but a
    // snapshot id would give the caller a token that restores nothing.
    if (!is_nonempty_str(ref))
        raise(errors::SnapshotError, "The sandbox's snapshot() gave " +
                                         (PyUnicode_Check(ref.ptr()) ? std::string("an empty text") : "a value of type " + type_name(ref)) +
                                         " instead of a snapshot reference.");
    co_return ref;
}

Coro capture_snapshot_token(py::object self) {
    py::object sandbox = self.attr(runner_fields::sandbox);
    if (sandbox.is_none()) raise(errors::SnapshotError, "Cannot snapshot: sandbox is not provisioned.");
    bool strict = truthy(config_of(self, "strict_snapshot"));

    py::object history_ref = py::none();
    py::object run_ctx = self.attr(n_run_ctx);
    py::object captured = run_ctx.is_none() ? py::object(py::none()) : py::object(run_ctx.attr(types::run_context_fields::captured_history));
    if (!captured.is_none() && truthy(captured)) {
        Outcome saved = co_await try_await(save_history_document(self, captured));
        if (saved) {
            history_ref = saved.value();
        } else if (saved.matches(errors::SnapshotError)) {
            saved.rethrow();
        } else if (saved.matches(PyExc_NotImplementedError)) {
            observability::inc_snapshot_failure()("history_store_unsupported");
            log_event("error", "artifact_store_no_history", session_fields(self));
            if (strict) raise(errors::SnapshotError, "Artifact store does not support history persistence.");
        } else {
            observability::inc_snapshot_failure()("history_save_failed");
            py::dict fields = session_fields(self);
            fields["error"] = error_text(saved.error());
            log_event("error", "save_history_failed", fields);
            if (strict) saved.raise_from(errors::SnapshotError, "Failed to persist trajectory history.");
        }
    }

    // From here on a capture that mints no token takes the history it saved
    // with it, in a step that a further cancellation does not cut short (a
    // closed coroutine awaits nothing more: settle raises GeneratorExit).
    Outcome snapped = co_await settle(snapshot_reference(self, sandbox));
    if (!snapped) {
        co_await run_to_end(discard_history(self, history_ref).into_python());
        snapped.rethrow();
    }
    py::object ref = snapped.value();
    Outcome minted = co_await settle(mint_token(self, sandbox, ref, history_ref));
    if (!minted) {
        // Cancelled between the snapshot and handing its token out: nobody
        // will ever name this snapshot, so it goes again.
        co_await run_to_end(discard_snapshot(self, sandbox, ref, history_ref).into_python());
        minted.rethrow();
    }
    if (!history_ref.is_none()) members_of(self).histories.push_back(history_ref);
    co_return minted.value();
}

// The exit snapshot. Returns None, or the SnapshotError that strict mode
// raises once the desktop is destroyed.
Coro finalize_body(py::object self, py::object disposition) {
    co_await self.attr(n_stop_recorder_best_effort)();
    if (!is_snapshot(disposition) || runner_fields::sandbox.get(self).is_none() || members_of(self).snapshotted)
        co_return py::none();
    Outcome captured = co_await try_await(call_method(self, runner_fields::capture_snapshot_token.name()));
    if (captured) {
        runner_fields::snapshot_token.set(self, captured.value());
        members_of(self).snapshotted = true;
        co_return py::none();
    }
    observability::inc_snapshot_failure()("snapshot");
    if (truthy(config_of(self, "strict_snapshot")))
        co_return exception_with_cause(errors::SnapshotError, "Failed to capture snapshot token during finalize().", captured.error());
    py::dict fields = session_fields(self);
    fields["error"] = error_text(captured.error());
    log_event("warning", "snapshot_failed", fields);
    co_return py::none();
}

// The desktop is destroyed on every way out, a failed strict snapshot
// included: finalize() is the session's last word on its desktop, and a
// desktop kept for a caller who is already leaving would run on unpaid-for
// with nothing left to end it.
Coro finalize(py::object self, py::object disposition) {
    count_teardown(self);
    Outcome body = co_await settle(finalize_body(self, disposition));
    co_await self.attr(n_destroy_sandbox)();
    if (!body) body.rethrow();
    if (!body.value().is_none()) rethrow(body.value());
    co_return py::object(self.attr(runner_fields::snapshot_token));
}

// ---- step screenshots and task end ------------------------------------------------------------

// Keeps a frame for the stitched fallback recording, dropping the oldest
// beyond `_max_frame_bytes`.
void keep_frame(py::handle self, py::handle data) {
    RunnerMembers &m = members_of(self);
    m.frames.push_back(py::reinterpret_borrow<py::object>(data));
    m.frame_bytes += static_cast<long long>(py::len(data));
    long long budget = getattr(self, n_max_frame_bytes).cast<long long>();
    std::size_t drop = 0;
    while (m.frame_bytes > budget && drop < m.frames.size()) m.frame_bytes -= static_cast<long long>(py::len(m.frames[drop++]));
    if (drop == 0) return;
    m.frames.erase(m.frames.begin(), m.frames.begin() + static_cast<std::ptrdiff_t>(drop));
    if (m.frames_dropped) return;
    m.frames_dropped = true;
    py::dict fields = session_fields(self);
    fields["max_bytes"] = py::int_(budget);
    fields["kept"] = py::int_(m.frames.size());
    log_event("warning", "screenshot_frames_dropped", fields);
}

Coro store_screenshot(py::object self, py::object text, py::object seq) {
    py::object data = imp::base64_b64decode()(text);
    keep_frame(self, data);
    double t0 = clock();
    py::dict attrs;
    attrs["kind"] = py::str("screenshot");
    py::object url = co_await in_span("mrcu.artifact.upload", attrs,
                                      call_method(getattr(self, n_artifact_store), n_save_screenshot, getattr(self, n_session_id), seq, data));
    observability::record_artifact_upload()(clock() - t0, "screenshot");
    if (truthy(url)) members_of(self).urls.push_back(std::move(url));
    co_return py::none();
}

Coro save_screenshot(py::object self, py::object event) {
    py::object text = getattr(event, n_screenshot_b64);
    if (text.is_none() || !truthy(text)) co_return py::none();
    py::object seq = py::int_(members_of(self).seq++);
    Outcome stored = co_await try_await(store_screenshot(self, text, seq));
    if (!stored) {
        observability::inc_artifact_upload_failure()("screenshot");
        py::dict fields = session_fields(self);
        fields["seq"] = seq;
        fields["error"] = error_text(stored.error());
        log_event("warning", "screenshot_save_failed", fields);
    }
    co_return py::none();
}

Coro read_and_store(py::object self, py::object sandbox, py::object path) {
    py::object data = co_await sandbox.attr(n_read_file)(path);
    co_return co_await self.attr(n_artifact_store).attr(n_save_file)(self.attr(n_session_id), path, data);
}

Coro upload_one(py::object self, py::object sandbox, py::object path) {
    Outcome stored = co_await try_await(read_and_store(self, sandbox, path));
    if (stored) {
        log_message("debug", "Retrieved file %s -> %s", path, urls::without_secrets(stored.value()));
        co_return py::make_tuple(path, stored.value());
    }
    log_message("warning", "Failed to retrieve file %s: %s", path, error_text(stored.error()));
    co_return py::make_tuple(path, py::str(""));
}

Coro upload_retrieved_files(py::object self, py::object paths) {
    py::object sandbox = self.attr(runner_fields::sandbox);
    py::dict urls_by_path;
    if (sandbox.is_none()) co_return urls_by_path;
    py::list jobs;
    for (py::handle path : paths) jobs.append(upload_one(self, sandbox, py::reinterpret_borrow<py::object>(path)).into_python());
    py::object pairs = co_await asyncio_attr("gather")(*jobs);
    for (py::handle pair : pairs) urls_by_path[pair[py::int_(0)]] = pair[py::int_(1)];
    co_return urls_by_path;
}

// Stitching decodes and encodes every frame, and Pillow's GIF writer keeps
// the interpreter lock for long stretches. The built-in stitcher therefore
// runs in a child process (recording's _StitchProcess), driven from one
// worker thread for the whole process, however many sessions end at once:
// stitches run one after another, so one child's memory at a time, and the
// thread holds the lock only between the transfers. A stitcher a host or a
// test put in its place runs on that thread itself. Made on first use; a
// forked child makes its own (the parent's worker does not exist there).
py::object stitch_executor() {
    State &s = state.get();
    long long pid = ::getpid();
    if (!s.stitch_executor || s.stitch_owner != pid) {
        s.stitch_executor = imp::concurrent_thread_pool_executor()(py::arg("max_workers") = 1, py::arg("thread_name_prefix") = "mrcu-stitch");
        s.stitch_owner = pid;
    }
    return s.stitch_executor;
}

// What a cancelled task end does with its stitch: a queued one is withdrawn,
// a running one's child process is ended, so the worker is free at once.
void abandon_stitch(py::object job, py::object future) {
    job.attr(n_stop)();
    future.attr(n_cancel)();
}

Coro stitch_frames(py::object frames) {
    py::object recording = py::reinterpret_borrow<py::object>(recording::recording_module());
    py::object stitcher = recording.attr(n_ScreenshotStitcher);
    py::object process_class = recording.attr(n_StitchProcess);
    // In the task's context, as asyncio.to_thread does: the stitcher's log
    // lines carry the session's ids.
    py::object run = imp::contextvars_copy_context()().attr(n_run);
    if (!stitcher.is(process_class.attr(n_stitcher))) {
        py::object loop = asyncio_attr("get_running_loop")();
        co_return co_await loop.attr(n_run_in_executor)(stitch_executor(), run, stitcher.attr(n_stitch), std::move(frames));
    }
    py::object job = process_class(std::move(frames));
    py::object future = stitch_executor().attr(n_submit)(run, job.attr(n_run));
    py::object abandon = imp::functools_partial()(state->abandon_stitch, job, future);
    // A cancellation ends the child and waits only for the worker to let go.
    co_return co_await run_to_end(asyncio_attr("wrap_future")(future), abandon);
}

// Stores a recording result (bytes, extension): its URL, or None when the
// store failed (logged).
Coro store_recording(py::object self, py::object recording, bool stitched) {
    Outcome saved = co_await try_await(self.attr(n_artifact_store)
                                           .attr(n_save_recording)(self.attr(n_session_id), recording[py::int_(0)],
                                                                   recording[py::int_(1)]));
    if (!saved) {
        log_message("warning", stitched ? "Failed to upload stitched recording: %s" : "Failed to upload Playwright recording: %s",
                    error_text(saved.error()));
        co_return py::none();
    }
    log_message("debug", stitched ? "Stitched recording uploaded: %s" : "Recording uploaded: %s", urls::without_secrets(saved.value()));
    co_return saved.value();
}

Coro on_task_ending(py::object self, py::object event, py::object retrieve_files) {
    // Runs in the task reading the events, the caller's: its lines (and the
    // stitcher's) carry the session for this work only, as in prepare.
    auto bound = bind_session(self);
    ScopeExit unbound([&] { unbind(bound); });
    RunnerMembers &m = members_of(self);
    m.recording_stopped = true;
    py::object recording_url = py::none();
    py::str status("FAILED");

    py::object recorder = self.attr(n_recorder);
    if (!recorder.is_none()) {
        py::object video = co_await recorder.attr(n_stop_best_effort)();
        if (!video.is_none()) recording_url = co_await store_recording(self, video, false);
        if (!recording_url.is_none()) status = py::str("UPLOADED");
    }
    // No video stored (no recorder, or it gave nothing, or storing failed):
    // the step screenshots, stitched.
    if (recording_url.is_none() && !m.frames.empty()) {
        log_message("debug", "Falling back to screenshot stitching (%d frames)", py::int_(m.frames.size()));
        py::object gif = co_await stitch_frames(list_of(m.frames));
        if (!gif.is_none()) recording_url = co_await store_recording(self, gif, true);
        if (!recording_url.is_none()) status = py::str("PARTIAL");
    }

    py::object result = event.attr(n_result);
    if (result.is_none()) co_return event;
    result.attr(n_screenshot_urls) = list_of(m.urls);
    result.attr(n_recording_url) = recording_url;
    result.attr(n_recording_status) = status;

    if (equals(result.attr(n_status), py::str("COMPLETED")) && !self.attr(runner_fields::sandbox).is_none() && !retrieve_files.is_none() &&
        truthy(retrieve_files))
        result.attr(n_file_urls) = co_await self.attr(n_upload_retrieved_files)(retrieve_files);

    if (is_snapshot(getattr(self, n_disposition)) && !runner_fields::sandbox.get(self).is_none() && !m.snapshotted) {
        Outcome captured = co_await try_await(call_method(self, runner_fields::capture_snapshot_token.name()));
        if (captured) {
            py::object token = captured.value();
            runner_fields::snapshot_token.set(self, token);
            m.snapshotted = true;
            result.attr(n_resume_token) = token;
            // An agent may leave the metadata unset: the token still goes in.
            py::object metadata = result.attr(n_metadata);
            if (!PyDict_Check(metadata.ptr())) {
                result.attr(n_metadata) = py::dict();
                metadata = result.attr(n_metadata);
            }
            metadata[py::str("resume_token")] = token.attr(n_to_json)();
        } else {
            observability::inc_snapshot_failure()("snapshot");
            if (truthy(config_of(self, "strict_snapshot")))
                captured.raise_from(errors::SnapshotError, "Failed to capture snapshot token on task ending.");
            py::dict fields = session_fields(self);
            fields["error"] = error_text(captured.error());
            log_event("warning", "snapshot_on_task_ending_failed", fields);
        }
    }
    co_return event;
}

// ---- what Python reads of the C++ members --------------------------------------------------------

py::object screenshot_bytes(py::object self) { return list_of(members_of(self).frames); }
py::object screenshot_urls(py::object self) { return list_of(members_of(self).urls); }
py::object screenshot_seq(py::object self) { return py::int_(members_of(self).seq); }
py::object recording_stopped(py::object self) { return py::bool_(members_of(self).recording_stopped); }
py::object snapshotted(py::object self) { return py::bool_(members_of(self).snapshotted); }
py::object live_counted(py::object self) { return py::bool_(members_of(self).live_counted); }
py::object teardowns(py::object self) { return py::int_(members_of(self).teardowns); }
py::object frames_dropped(py::object self) { return py::bool_(members_of(self).frames_dropped); }

// ---- the module --------------------------------------------------------------------------------

void init_module(py::module_ &m) {
    State &s = state.init(m);
    s.abandon_stitch = make_function(m, "_abandon_stitch", abandon_stitch, {"job", "future"});
    m.doc() = "The agent runner: one session's sandbox, recording, artifacts, snapshots and agent tasks.";
    m.attr("logger") = observability::get_logger()("agent_runner");
    // Deletions of replaced tokens (see successor_delivered): the tasks
    // running them, and those not finished yet.
    m.attr("_RELEASES") = py::set();
    m.attr("_UNRELEASED") = py::set();
    ClassBuilder(m, "_PendingRelease")
        .doc("The deletion of a resume token that a delivered successor replaced; aclose() runs it once.")
        .def("__init__", pending_init, {"self", "runner", "token"})
        .def("aclose", pending_aclose, {"self"})
        .def("_left_at_loop_end", pending_left_at_loop_end, {"self"})
        .build();
    def(m, "_release_done", release_done, {"task"});
    def(m, "_release_token", release_token_fn, {"config", "token", "store", "what"},
        "Deletes the snapshot and the history a resume token keeps alive; failures are logged as <what>_*_failed.");

    ClassBuilder(m, "AgentRunner")
        .native()
        .doc("Owns one session's remote desktop: provisions it or restores it from a ResumeToken, records its\n"
             "live stream, starts agent tasks against it, turns each task's end into stored artifacts (and,\n"
             "under the snapshot disposition, a resume token) and tears it down.\n\n"
             "The live sandbox is `_sandbox` (None while unprepared), its viewer URL `_stream_url`, the\n"
             "settings `_config`.")
        .attr("_destroy_timeout", py::float_(kDestroyTimeout))
        .attr("_max_frame_bytes", py::int_(kMaxFrameBytes))
        .def("__init__", init, {"self", "config", "artifact_store", "session_id"})
        .def("set_disposition", set_disposition, {"self", "disposition"},
             "Sets what the session's end does with the desktop: a SandboxDisposition or its text in any case.")
        .def("prepare", prepare, {"self", arg("resume_from", py::none())},
             "Provisions the desktop, or restores it (and the saved conversation) from a ResumeToken; waits for\n"
             "its stream and starts recording it. Returns the stream URL, or None when the sandbox has none.\n"
             "A prepared runner answers at once; concurrent calls share one preparation. A failed or cancelled\n"
             "prepare leaves nothing running and the runner unprepared.")
        .def("_start_recording", start_recording, {"self", "stream_url"}, "Starts the browser recording of the stream, best effort.")
        .def("_stop_recorder_best_effort", stop_recorder_best_effort, {"self"},
             "Stops a recording that no task end stopped and stores what it recorded.")
        .def("_destroy_sandbox", destroy_sandbox, {"self"},
             "Destroys the live desktop; failures are logged, a cancellation waits for the destroy.")
        .def("cleanup", cleanup, {"self"}, "Stops the recording and destroys the desktop, whatever the disposition.")
        .def("_load_resume_history", load_resume_history, {"self", "token"},
             "The conversation saved with the token: a list of objects, or None (why is logged).")
        .staticmethod("new_task_id", new_task_id, {}, "A fresh task id: a random UUID in its canonical text form.")
        .def("create_agent_session", create_agent_session, {"self", "task_id", "prompt"}, "The identity record of one task run.")
        .def("create_run_context", create_run_context, {"self", "agent_session", "event_queue", arg("retrieve_files", py::none())},
             "The RunContext of one task run on the live desktop: fresh signals (resume set) and the loaded history.")
        .def("start_agent_task", start_agent_task, {"self", "run_ctx"},
             "Starts the agent's run(run_ctx) as an asyncio task and returns it without awaiting it.")
        .def("finalize", finalize, {"self", "disposition"},
             "Ends the session's desktop: stops the recording, takes the exit snapshot under\n"
             "SandboxDisposition.SNAPSHOT (unless a task end took one) and destroys the desktop, also when a\n"
             "strict snapshot fails (its SnapshotError is raised afterwards). Returns the session's resume\n"
             "token, or None.")
        .def("_capture_snapshot_token", capture_snapshot_token, {"self"},
             "Saves the captured conversation, snapshots the desktop and mints a ResumeToken. The token the\n"
             "session was restored from is kept until a successor reaches the caller (_successor_delivered).")
        .def("_gc_predecessor", gc_predecessor, {"self", arg("token", py::none())},
             "Deletes the snapshot and the history of the token the session resumed (or of `token`).")
        .def("_successor_delivered", successor_delivered, {"self"},
             "A successor token reached the caller: the predecessor is deleted, in a task of its own (returned),\n"
             "which the handing-over call awaits before it returns.")
        .def("_save_screenshot", save_screenshot, {"self", "event"}, "Stores a step event's screenshot, best effort.")
        .def("on_task_ending", on_task_ending, {"self", "event", arg("retrieve_files", py::none())},
             "Completes a terminal event's result: screenshot URLs, the recording, the requested files and,\n"
             "under the snapshot disposition, a resume token. Returns the same event.")
        .def("_upload_retrieved_files", upload_retrieved_files, {"self", "paths"},
             "Reads the files out of the sandbox and stores them, all at once: {path: url or ''}.")
        .property("_screenshot_bytes", screenshot_bytes, "The step screenshots kept for the stitched recording (a copy).")
        .property("_screenshot_urls", screenshot_urls, "The URLs of the stored step screenshots (a copy).")
        .property("_screenshot_seq", screenshot_seq, "The number the next step screenshot is stored under.")
        .property("_recording_stopped", recording_stopped)
        .property("_snapshotted", snapshotted)
        .property("_live_counted", live_counted)
        .property("_teardowns", teardowns)
        .property("_frames_dropped", frames_dropped)
        .build();
}

}  // namespace
}  // namespace mrcu::agent::runner

namespace mrcu::agent {

py::object hand_over_successor(py::handle self) {
    py::object task = call_method(self, runner_fields::successor_delivered.name());
    return runner::await_release(std::move(task)).into_python();
}

}  // namespace mrcu::agent

MRCU_MODULE(mrcu::agent::runner::kModule, mrcu::agent::runner::init_module);
