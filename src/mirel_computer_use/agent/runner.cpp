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

#include "mirel_computer_use/agent/runner_parts.hpp"

namespace mrcu::agent::runner {

constexpr const char *kModule = "mirel_computer_use.agent.runner";
ModuleState<State> state{kModule};

namespace {

constinit Keywords kw_agent_session{"session_id", "task_id", "prompt", "model"};
constinit Keywords kw_task{"name", "context"};

}  // namespace

void set_or_default(py::handle self, py::handle name, py::handle value) {
    if (!value.is_none()) {
        if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    if (getattr(self, name).is_none()) return;
    if (PyObject_DelAttr(self.ptr(), name.ptr()) == 0 && getattr(self, name).is_none()) return;
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    // No value of the instance's own to take away, or no None behind it.
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// ---- construction and disposition -------------------------------------------------------

namespace {

void init(py::object self, py::object config, py::object artifact_store, py::object session_id) {
    runner_fields::config.set(self, config);
    setattr(self, n_artifact_store, artifact_store);
    setattr(self, n_own_session_id, session_id);
    setattr(self, n_disposition, types::disposition_destroy());
    members_of(self);
}

void set_disposition(py::object self, py::object disposition) {
    self.attr(n_disposition) = types::sandbox_disposition().attr(n_coerce)(disposition);
}

// ---- per-task operations -------------------------------------------------------------------

py::object new_task_id() { return uuid4_text(); }

py::object create_agent_session(py::object self, py::object task_id, py::object prompt) {
    return call_keywords(types::agent_session(), kw_agent_session, getattr(self, n_own_session_id), task_id, prompt,
                         config_of(self, n_model));
}

py::object create_run_context(py::object self, py::object agent_session, py::object event_queue, py::object retrieve_files) {
    py::object sandbox = runner_fields::sandbox.get(self);
    if (sandbox.is_none())
        raise(errors::MirelComputerUseError, "prepare() must be called before create_run_context(). Call await runner.prepare() first.");
    // None: the context's list is made when first read.
    py::object files = (!retrieve_files.is_none() && truthy(retrieve_files)) ? retrieve_files : py::none();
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
    py::object task_id = py::none();
    PyObject *session = nullptr;
    if (get_optional_attr(run_ctx.ptr(), types::run_context_fields::session.name().ptr(), &session) < 0) throw py::error_already_set();
    if (session) {
        py::object owned = py::reinterpret_steal<py::object>(session);
        PyObject *id = nullptr;
        if (get_optional_attr(session, n_task_id.ptr(), &id) < 0) throw py::error_already_set();
        if (id) task_id = py::reinterpret_steal<py::object>(id);
    }
    py::object context = observability::run_log_context(getattr(self, n_own_session_id), task_id);
    py::object name = task_id.is_none() ? py::object(py::none()) : py::object(py::str("mrcu-agent-") + py::str(task_id));
    py::object loop = call_function(imp::asyncio_get_running_loop());
    return call_keywords(getattr(loop, n_create_task), kw_task, call_method(agent, n_run, run_ctx), name, context);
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
    s.unawaited_save = make_function(m, "_unawaited_save_ended", unawaited_save_ended, {"task"});
    m.doc() = "The agent runner: one session's sandbox, recording, artifacts, snapshots and agent tasks.";
    m.attr("logger") = observability::get_logger()("agent_runner");
    // Deletions of replaced tokens (see successor_delivered), kept until they end.
    m.attr("_RELEASES") = py::set();
    def(m, "_release_done", release_done, {"task"});
    init_ledger(m);
    def(m, "_release_token", release_token_fn, {"config", "token", "store", "what"},
        "Deletes the snapshot and the history a resume token keeps alive; failures are logged as <what>_*_failed.");

    ClassBuilder runner(m, "AgentRunner");
    runner.native();
    // What a runner holds that is None until it is set (most of it stays
    // None for a whole run) reads the class's one None instead of a value
    // of each instance's own, which the collector would visit for every
    // live runner. Also: the preparation in flight (a future its waiters
    // share), and the task deleting a predecessor that a delivered
    // successor replaced.
    for (const char *name : {runner_fields::sandbox.name().text(), n_agent.text(), runner_fields::stream_url.name().text(),
                             n_recorder.text(), n_predecessor_token.text(), n_resume_history.text(), n_run_ctx.text(),
                             runner_fields::snapshot_token.name().text(), n_preparing.text(), n_predecessor_release.text()})
        runner.attr(name, py::none());
    runner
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
    // The token handed over: the one this runner minted last.
    auto *m = members_if<runner::RunnerMembers>(self);
    py::object successor = m && m->latest ? m->latest : py::object(py::none());
    // The deletion it starts learns which snapshots replace the token first.
    py::object task = call_method(self, runner_fields::successor_delivered.name());
    std::vector<ledger::Id> minted;
    if (m) minted.swap(m->minted);
    double limit = runner_fields::destroy_timeout.get(self).cast<double>();
    return runner::await_release(std::move(task), limit, std::move(successor), std::move(minted)).into_python();
}

}  // namespace mrcu::agent

MRCU_MODULE(mrcu::agent::runner::kModule, mrcu::agent::runner::init_module);
