// mirel_computer_use.agent.runner: the live recording, the step screenshots,
// the stitch executor and the artifacts of a task's end.

#include "mirel_computer_use/agent/runner_parts.hpp"

#include <algorithm>

namespace mrcu::agent::runner {
namespace {

constinit Name n_max_frame_bytes{"_max_frame_bytes"};
constinit Name n_save_screenshot{"save_screenshot"};
constinit Name n_screenshot_b64{"screenshot_b64"};
constinit Name n_screenshot{"screenshot"};
constinit Name n_upload_retrieved_files{"_upload_retrieved_files"};
constinit Name n_stop_best_effort{"stop_best_effort"};
constinit Name n_cut_short{"cut_short"};
constinit Name n_save_recording{"save_recording"};
constinit Name n_PlaywrightRecorder{"PlaywrightRecorder"};
constinit Name n_is_playwright_available{"is_playwright_available"};
constinit Name n_read_file{"read_file"};
constinit Name n_save_file{"save_file"};
constinit Name n_stop{"stop"};
constinit Name n_ScreenshotStitcher{"ScreenshotStitcher"};
constinit Name n_StitchProcess{"_StitchProcess"};
constinit Name n_stitcher{"stitcher"};
constinit Name n_run_in_executor{"run_in_executor"};
constinit Name n_stitch{"stitch"};
constinit Name n_screenshot_urls{"screenshot_urls"};
constinit Name n_recording_url{"recording_url"};
constinit Name n_recording_status{"recording_status"};
constinit Name n_status{"status"};
constinit Name n_file_urls{"file_urls"};

}  // namespace

namespace {

Coro stitch_frames(py::object frames);
py::object cut_short_of(py::handle recorder);

// A recording result whose data is empty: a video whose encoder never wrote
// a byte, which holds nothing to show.
bool empty_recording(py::handle recording) {
    Py_ssize_t size = PyObject_Length(py::object(recording[py::int_(0)]).ptr());
    if (size < 0) PyErr_Clear();
    return size == 0;
}

// The teardown's store of what the recorder recorded; a failure is logged.
// A video cut short covers the run only up to where it stops: the step
// screenshots, stitched, stand in for it as at a task's end, and an empty
// one is never stored.
Coro store_partial_recording(py::object self, py::object video, py::object cut) {
    py::object recording = std::move(video);
    RunnerMembers &m = members_of(self);
    if (!cut.is_none() && !m.frames.empty()) {
        log_message("warning", "Recording was cut short (%s): using the step screenshots instead", cut);
        py::object gif = co_await stitch_frames(list_of(m.frames));
        if (!gif.is_none()) recording = gif;
    }
    if (empty_recording(recording)) co_return py::none();
    Outcome saved = co_await try_await(
        self.attr(n_artifact_store).attr(n_save_recording)(self.attr(n_own_session_id), recording[py::int_(0)], recording[py::int_(1)]));
    if (!saved) log_message("warning", "cleanup: failed to upload partial recording: %s", error_text(saved.error()));
    co_return py::none();
}

}  // namespace

// Stops a recording no task end stopped. What it recorded is stored by a
// task of its own, returned (None when there is nothing to store), so the
// desktop's destroy need not wait behind the store.
Coro stop_recorder_for_teardown(py::object self) {
    py::object recorder = getattr(self, n_recorder);
    RunnerMembers &m = members_of(self);
    py::object upload = py::none();
    if (!m.recording_stopped && !recorder.is_none()) {
        m.recording_stopped = true;
        log_message("debug", "stopping recorder best-effort (teardown path)");
        py::object video = co_await recorder.attr(n_stop_best_effort)();
        if (!video.is_none())
            upload = imp::asyncio_ensure_future()(store_partial_recording(self, video, cut_short_of(recorder)).into_python());
    }
    m.recording_stopped = true;
    co_return upload;
}

void give_up_teardown_upload(py::handle upload) {
    if (truthy(call_method(upload, n_done))) return;
    call_method(upload, n_cancel);
    log_message("warning", "cleanup: gave up the partial recording upload: not done when the desktop's teardown ended");
}

// Waits for the teardown's store of the recording until the loop's clock
// reaches `deadline`. Past it, or when the teardown is cancelled, the store
// is given up (cancelled) and that is logged; the cancellation goes on.
Coro finish_teardown_upload(py::object upload, double deadline) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    const double left = std::max(0.0, deadline - loop_time(loop));
    Outcome waited = Outcome::none();
    if (!truthy(call_method(upload, n_done))) {
        py::set pending;
        pending.add(upload);
        waited = co_await outcome_of(imp::asyncio_wait()(pending, py::arg("timeout") = left));
    }
    give_up_teardown_upload(upload);
    if (!waited) waited.rethrow();
    co_return py::none();
}

Coro stop_recorder_best_effort(py::object self) {
    py::object upload = co_await stop_recorder_for_teardown(self);
    if (!upload.is_none()) co_await std::move(upload);
    co_return py::none();
}

namespace {

Coro start_recorder(py::object recording, py::object stream_url) {
    py::object recorder = recording.attr(n_PlaywrightRecorder)();
    co_await recorder.attr(n_start)(stream_url);
    co_return recorder;
}

}  // namespace

// A started recorder re-arms the teardown stop: the recording of every
// prepared desktop is stopped and stored once.
Coro start_recording(py::object self, py::object stream_url) {
    set_or_default(self, n_recorder, py::none());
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

// ---- step screenshots and task end ------------------------------------------------------------

namespace {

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

// What is wrong with a screenshot for the runner's desktop (None: nothing).
Coro screenshot_problem_in(py::object self, py::object sandbox, py::object text) {
    RunnerMembers &m = members_of(self);
    sandbox::OwnScreen own{&m.screen_sandbox, &m.screen};
    if (!sandbox.is_none()) co_return co_await sandbox::screenshot_problem(sandbox, text, own);
    std::optional<sandbox::ScreenshotProblem> problem = sandbox::png_base64_problem(text, sandbox::screenshot_bound(std::nullopt));
    if (!problem) co_return py::none();
    co_return py::make_tuple(py::int_(static_cast<int>(problem->kind)), py::str(problem->message));
}

// The characters of the base64 alphabet in `text`, the others left out as
// a lenient decoder skips them (line breaks of wrapped base64).
py::object only_base64(py::handle text) {
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::string kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
            kept.push_back(static_cast<char>(c));
    }
    return py::str(kept);
}

Coro store_screenshot(py::object self, py::object text, py::object seq) {
    // An agent's screenshot is decoded here and kept for the stitched
    // recording only once its PNG header shows a whole image the desktop
    // could have taken (at most twice its size each way).
    py::object sandbox = self.attr(runner_fields::sandbox);
    // A desktop this runner measured already: a whole screenshot within
    // its size is checked here, with no coroutine made for it; anything
    // else takes the full check, which may measure the desktop again.
    // That check decodes the text once, for itself and for the store.
    RunnerMembers &m = members_of(self);
    bool known = m.screen_sandbox && m.screen_sandbox.is(sandbox) && !sandbox.is_none();
    py::object data;
    if (!known || sandbox::png_base64_problem(text, sandbox::screenshot_bound(m.screen), &data)) {
        py::object problem = co_await screenshot_problem_in(self, sandbox, text);
        if (!problem.is_none() && problem[py::int_(0)].cast<int>() == sandbox::ScreenshotProblem::not_base64 &&
            PyUnicode_Check(text.ptr())) {
            text = only_base64(text);
            problem = co_await screenshot_problem_in(self, sandbox, text);
        }
        if (!problem.is_none()) raise(errors::DesktopError, str_of(problem[py::int_(1)]));
        // What base64.b64decode does with text checked as above, without its
        // two Python frames: the check let through only ASCII text or bytes.
        data = imp::binascii_a2b_base64()(text);
    }
    keep_frame(self, data);
    double t0 = clock();
    py::object upload = in_span("mrcu.artifact.upload", {{"kind", n_screenshot}},
                                call_method(getattr(self, n_artifact_store), n_save_screenshot, getattr(self, n_own_session_id), seq,
                                            data));
    py::object url = co_await std::move(upload);
    call_function(observability::record_artifact_upload(), py::float_(clock() - t0), n_screenshot);
    if (truthy(url)) members_of(self).urls.push_back(std::move(url));
    co_return py::none();
}

}  // namespace

Coro save_screenshot(py::object self, py::object event) {
    py::object text = getattr(event, n_screenshot_b64);
    if (text.is_none() || !truthy(text)) co_return py::none();
    py::object seq = py::int_(members_of(self).seq++);
    Outcome stored = co_await outcome_of(store_screenshot(self, text, seq));
    if (!stored) {
        // Cancelled: the run ended (its time-out, a close) while the save was
        // pending. It is given up, said so, and the cancellation goes on.
        bool given_up = !stored.matches(PyExc_Exception);
        if (!given_up || stored.matches(imp::asyncio_cancelled_error())) {
            observability::inc_artifact_upload_failure()("screenshot");
            py::dict fields = session_fields(self);
            fields["seq"] = seq;
            if (given_up) {
                log_event("warning", "screenshot_save_abandoned", fields);
            } else {
                fields["error"] = error_text(stored.error());
                log_event("warning", "screenshot_save_failed", fields);
            }
        }
        if (given_up) stored.rethrow();
    }
    co_return py::none();
}

namespace {

// The built-in providers refuse a file over max_retrieved_file_bytes before
// reading it; what a provider of the user's returns is held to the same
// limit before it is stored.
Coro read_and_store(py::object self, py::object sandbox, py::object path) {
    py::object data = co_await sandbox.attr(n_read_file)(path);
    sandbox::check_file_size(path, data, sandbox::max_file_bytes(runner_fields::config.get(self)));
    co_return co_await self.attr(n_artifact_store).attr(n_save_file)(self.attr(n_own_session_id), path, data);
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

}  // namespace

Coro upload_retrieved_files(py::object self, py::object paths) {
    py::object sandbox = self.attr(runner_fields::sandbox);
    py::dict urls_by_path;
    if (sandbox.is_none()) co_return urls_by_path;
    py::list jobs;
    for (py::handle path : paths) jobs.append(upload_one(self, sandbox, py::reinterpret_borrow<py::object>(path)).into_python());
    py::object pairs = co_await imp::asyncio_gather()(*jobs);
    for (py::handle pair : pairs) urls_by_path[pair[py::int_(0)]] = pair[py::int_(1)];
    co_return urls_by_path;
}

namespace {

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
        s.stitch_executor = imp::concurrent_thread_pool_executor()(py::arg("max_workers") = 1,
                                                                   py::arg("thread_name_prefix") = "mrcu-stitch");
        s.stitch_owner = pid;
    }
    return s.stitch_executor;
}

}  // namespace

// What a cancelled task end does with its stitch: a queued one is withdrawn,
// a running one's child process is ended, so the worker is free at once.
void abandon_stitch(py::object job, py::object future) {
    job.attr(n_stop)();
    future.attr(n_cancel)();
}

namespace {

Coro stitch_frames(py::object frames) {
    py::object recording = py::reinterpret_borrow<py::object>(recording::recording_module());
    py::object stitcher = recording.attr(n_ScreenshotStitcher);
    py::object process_class = recording.attr(n_StitchProcess);
    // In the task's context, as asyncio.to_thread does: the stitcher's log
    // lines carry the session's ids.
    py::object run = imp::contextvars_copy_context()().attr(n_run);
    if (!stitcher.is(process_class.attr(n_stitcher))) {
        py::object loop = call_function(imp::asyncio_get_running_loop());
        co_return co_await loop.attr(n_run_in_executor)(stitch_executor(), run, stitcher.attr(n_stitch), std::move(frames));
    }
    py::object job = process_class(std::move(frames));
    py::object future = stitch_executor().attr(n_submit)(run, job.attr(n_run));
    py::object abandon = imp::functools_partial()(state->abandon_stitch, job, future);
    // A cancellation ends the child and waits only for the worker to let go.
    co_return co_await run_to_end(imp::asyncio_wrap_future()(future), abandon);
}

// Why the recorder's video ended before its stop, or None. A recorder of the
// host's that does not say is taken at its word: its video is whole.
py::object cut_short_of(py::handle recorder) {
    PyObject *out = nullptr;
    int found = get_optional_attr(recorder.ptr(), n_cut_short.ptr(), &out);
    if (found < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(out) : py::object(py::none());
}

// Whether a store's failure is that it did not answer in time (a time-out
// among the error and its causes).
bool unanswered(py::handle error) {
    py::object seen = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && !seen.is_none(); ++depth) {
        if (py::isinstance(seen, py::handle(PyExc_TimeoutError))) return true;
        PyObject *cause = PyException_GetCause(seen.ptr());
        if (!cause) cause = PyException_GetContext(seen.ptr());
        seen = cause ? py::reinterpret_steal<py::object>(cause) : py::object(py::none());
    }
    return false;
}

// Stores a recording result (bytes, extension): (its URL, False), or (None,
// whether the store did not answer in time) when the store failed (logged).
Coro store_recording(py::object self, py::object recording, bool stitched) {
    Outcome saved = co_await try_await(
        self.attr(n_artifact_store).attr(n_save_recording)(self.attr(n_own_session_id), recording[py::int_(0)], recording[py::int_(1)]));
    if (!saved) {
        log_message("warning", stitched ? "Failed to upload stitched recording: %s" : "Failed to upload Playwright recording: %s",
                    error_text(saved.error()));
        co_return py::make_tuple(py::none(), unanswered(saved.error()));
    }
    log_message("debug", stitched ? "Stitched recording uploaded: %s" : "Recording uploaded: %s", urls::without_secrets(saved.value()));
    co_return py::make_tuple(saved.value(), false);
}

// A store that has just left this task end's recording unanswered until its
// time ran out is not waited on again for a fallback: the task end has one
// bound, the run's time-out, for all its work.
void skip_fallback(const char *what) {
    log_message("warning", "%s not stored: the store did not answer this task end's recording in time", what);
}

Coro finish_task(py::object self, py::object event, py::object retrieve_files);

}  // namespace

// The end of a task whose desktop was released under it (see
// session.release_desktop): TASK_FAILED saying so, whatever event its
// reader found first (the agent's own TASK_CANCELLED when the release's
// event found no room). Nothing of it is stored: the desktop it would read
// from is gone, or is a reset's new one.
py::object released_end(py::handle self, py::handle event) {
    py::object run = getattr(self, n_run_ctx);
    if (run.is_none() || !equals(types::run_context_fields::session.get(run).attr(n_task_id), event.attr(n_task_id))) return py::object();
    py::object why = types::run_context_fields::desktop_released.get(run);
    if (why.is_none()) return py::object();
    return types::task_event()(py::arg("event_type") = types::kTaskFailed, py::arg("task_id") = event.attr(n_task_id),
                               py::arg("timestamp") = types::utc_now(), py::arg("error") = why);
}

// The task end as the event's reader awaits it. Given up (the run's
// time-out or close came first), it says so; the cancellation goes on.
Coro on_task_ending(py::object self, py::object event, py::object retrieve_files) {
    if (py::object released = released_end(self, event)) co_return released;
    Outcome finished = co_await outcome_of(finish_task(self, event, retrieve_files));
    if (finished) co_return finished.value();
    if (finished.matches(imp::asyncio_cancelled_error())) {
        py::dict fields = session_fields(self);
        fields["task_id"] = event.attr(n_task_id);
        log_event("warning", "task_end_abandoned", fields);
    }
    finished.rethrow();
}

namespace {

Coro finish_task(py::object self, py::object event, py::object retrieve_files) {
    RunnerMembers &m = members_of(self);
    py::object recorder = self.attr(n_recorder);
    // Runs in the task reading the events, the caller's: its lines (and the
    // stitcher's) carry the session for this work only, as in prepare. A
    // task end with none of that work to do (no recording, no frames, no
    // files, no snapshot) logs nothing and binds nothing.
    bool work = !recorder.is_none() || !m.frames.empty() || (!retrieve_files.is_none() && truthy(retrieve_files)) ||
                (is_snapshot(getattr(self, n_disposition)) && !m.snapshotted);
    auto bound = work ? bind_session(self) : std::pair<py::object, py::object>();
    ScopeExit unbound([&] { unbind(bound); });
    m.recording_stopped = true;
    py::object recording_url = py::none();
    py::str status("FAILED");

    // A video that ended before the task (the browser or its page gone
    // mid-run) covers only the start of the run: it is never reported as
    // the recording. The step screenshots, which cover the whole run, stand
    // in for it as when the browser never started; the cut video is stored
    // only when there is nothing better, and then as what it is, PARTIAL.
    py::object cut_video = py::none();
    bool unanswered_store = false;
    if (!recorder.is_none()) {
        py::object video = co_await recorder.attr(n_stop_best_effort)();
        py::object cut = cut_short_of(recorder);
        if (!video.is_none() && !cut.is_none()) {
            log_message("warning", "Recording was cut short (%s): using the step screenshots instead", cut);
            if (!empty_recording(video)) cut_video = video;
        } else if (!video.is_none()) {
            py::tuple stored = co_await store_recording(self, video, false);
            recording_url = stored[0];
            unanswered_store = truthy(stored[1]);
            if (!recording_url.is_none()) status = py::str("UPLOADED");
        }
    }
    // No whole video stored (no recorder, or it gave nothing, or it was cut
    // short, or storing it failed): the step screenshots, stitched.
    if (recording_url.is_none() && !m.frames.empty()) {
        if (unanswered_store) {
            skip_fallback("Stitched recording");
        } else {
            log_message("debug", "Falling back to screenshot stitching (%d frames)", py::int_(m.frames.size()));
            py::object gif = co_await stitch_frames(list_of(m.frames));
            if (!gif.is_none()) {
                py::tuple stored = co_await store_recording(self, gif, true);
                recording_url = stored[0];
                unanswered_store = truthy(stored[1]);
            }
            if (!recording_url.is_none()) status = py::str("PARTIAL");
        }
    }
    if (recording_url.is_none() && !cut_video.is_none()) {
        if (unanswered_store) {
            skip_fallback("Cut recording");
        } else {
            py::tuple stored = co_await store_recording(self, cut_video, false);
            recording_url = stored[0];
            if (!recording_url.is_none()) status = py::str("PARTIAL");
        }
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
            if (truthy(config_of(self, n_strict_snapshot)))
                captured.raise_from(errors::SnapshotError, "Failed to capture snapshot token on task ending.");
            py::dict fields = session_fields(self);
            fields["error"] = error_text(captured.error());
            log_event("warning", "snapshot_on_task_ending_failed", fields);
        }
    }
    co_return event;
}

}  // namespace

}  // namespace mrcu::agent::runner
