// mirel_computer_use.agent.runner: snapshots, resume tokens, their histories
// and the deletion of the tokens a successor replaces.

#include "mirel_computer_use/agent/runner_parts.hpp"

namespace mrcu::agent::runner {
namespace {

constinit Name n_encode{"encode"};
constinit Name n_save_history{"save_history"};
constinit Name n_release_ref{"release_ref"};
constinit Name n_deletes_snapshots{"deletes_snapshots"};
constinit Name n_delete_history{"delete_history"};
constinit Name n_delete_snapshot{"delete_snapshot"};
constinit Name n_save_history_owner{"save_history_owner"};
constinit Name n_load_history_owner{"load_history_owner"};

}  // namespace

// ---- whose conversation ---------------------------------------------------------------------

namespace {

py::tuple verdict(Ownership found, const std::string &reason = {}) { return py::make_tuple(static_cast<int>(found), py::str(reason)); }

// Whether `store` records the snapshot `sandbox_ref` as the owner of the
// history document `history_ref`: (Ownership, why not). A token's two
// references come from whoever wrote the token, so its conversation is
// reached only through this record, which the runner writes once the
// snapshot exists: a pair that was not minted together reaches nothing.
Coro ownership_of(py::object store, py::object history_ref, py::object sandbox_ref) {
    if (!is_nonempty_str(sandbox_ref)) co_return verdict(Ownership::not_owned, "the token names no snapshot");
    Outcome owner = co_await try_await(store.attr(n_load_history_owner)(history_ref));
    if (!owner) {
        if (owner.matches(PyExc_FileNotFoundError)) co_return verdict(Ownership::gone, "it does not exist");
        std::string error = utf8_of(error_text(owner.error()));
        if (owner.matches(PyExc_NotImplementedError))
            co_return verdict(Ownership::unsupported, error + ": the store records no owners of its histories");
        co_return verdict(Ownership::unknown, "its owner could not be read: " + error);
    }
    py::object recorded = owner.value();
    if (recorded.is_none()) co_return verdict(Ownership::not_owned, "no snapshot is recorded as its owner");
    if (!PyUnicode_Check(recorded.ptr()) || PyUnicode_Compare(recorded.ptr(), sandbox_ref.ptr()) != 0)
        co_return verdict(Ownership::not_owned, "it belongs to another snapshot");
    co_return verdict(Ownership::owned);
}

Ownership found_in(py::handle answer) { return static_cast<Ownership>(answer[py::int_(0)].cast<int>()); }
std::string reason_in(py::handle answer) { return utf8_of(answer[py::int_(1)]); }

// Deletes the history document `history_ref` when `store` records the
// snapshot `sandbox_ref` as its owner, and only then. A document that stays
// is named in a "<what>_history_failed" warning saying why; `kept`, when
// not empty, is why it stays whoever owns it. Returns whether the document
// is gone.
Coro delete_owned_history(py::object store, py::object history_ref, py::object sandbox_ref, std::string what, bool gc, std::string kept) {
    if (kept.empty()) {
        py::tuple answer = co_await ownership_of(store, history_ref, sandbox_ref);
        Ownership found = found_in(answer);
        if (found == Ownership::gone) co_return py::bool_(true);
        if (found != Ownership::owned) kept = reason_in(answer);
    }
    py::dict fields;
    fields["ref"] = history_ref;
    if (!kept.empty()) {
        fields["error"] = "not deleted: " + kept;
        log_event("warning", (what + "_history_failed").c_str(), fields);
        co_return py::bool_(false);
    }
    Outcome deleted = co_await try_await(store.attr(n_delete_history)(history_ref));
    if (deleted) {
        if (gc) observability::inc_snapshot_gc()("history");
        co_return py::bool_(true);
    }
    fields["error"] = error_text(deleted.error());
    log_event("warning", (what + "_history_failed").c_str(), fields);
    co_return py::bool_(false);
}

}  // namespace

// ---- snapshots --------------------------------------------------------------------------------

namespace {

Coro save_history_document(py::object self, py::object items) {
    py::object data = imp::json_dumps()(items).attr(n_encode)("utf-8");
    Py_ssize_t size = py::len(data);
    observability::record_snapshot_history_bytes()(size);
    py::object limit = config_of(self, n_trajectory_max_bytes);
    if (!limit.is_none() && size > limit.cast<long long>()) {
        observability::inc_snapshot_failure()("history_too_large");
        raise(errors::SnapshotError, "Captured trajectory exceeds trajectory_max_bytes: " + std::to_string(size) + " > " + str_of(limit));
    }
    co_return co_await self.attr(n_artifact_store).attr(n_save_history)(self.attr(n_own_session_id), data);
}

Coro discard_history(py::object self, py::object history_ref);

// Saves `items` as a capture's history document, as a step of its own: a
// store may have written the document by the time the capture's caller is
// cancelled, and no token will ever name it then, so the step deletes what
// it saved once it learns (from `present`, emptied) that the caller has gone.
Coro save_history_step(py::object self, py::object items, py::object present) {
    py::object ref = co_await save_history_document(self, items);
    // In the ledger until a token names it or it is deleted again.
    ledger::add(ledger::Kind::History, self.attr(n_artifact_store), ref, py::none(), getattr(self, n_own_session_id));
    if (py::len(present) == 0) co_await discard_history(self, ref);
    co_return ref;
}

// The history save of a capture, as a shielded task of its own (the end of
// the loop carries it through, within the destroy bound). Cancelled
// meanwhile, the caller waits for the save and its deletion within the
// destroy bound, then raises the cancellation; a save still running then
// goes on by itself and deletes its document when it ends.
Coro save_history_through(py::object self, py::object items) {
    py::list present;
    present.append(py::bool_(true));
    double limit = runner_fields::destroy_timeout.get(state.attr("AgentRunner")).cast<double>();
    py::object task = start_shielded(save_history_step(self, items, present).into_python(), std::numeric_limits<double>::infinity(), limit);
    // However this call ends before the save did, nobody will name what it saves.
    ScopeExit orphaned([&] {
        if (!truthy(call_method(task, n_done))) present.attr(n_clear)();
    });
    // At the exit snapshot the save is waited for only until the desktop's
    // teardown is due: past that it is given up like a save that failed
    // (the snapshot goes on without it) and deletes its document when it
    // ends, so a store that does not answer never keeps the desktop up.
    const double deadline = members_of(self).teardown_deadline;
    py::object shielded = imp::asyncio_shield()(task);
    if (!std::isinf(deadline)) {
        const double left = std::max(0.0, deadline - loop_time(call_function(imp::asyncio_get_running_loop())));
        shielded = imp::asyncio_wait_for()(shielded, left);
    }
    Outcome saved = co_await outcome_of(shielded);
    if (saved) co_return saved.value();
    if (!truthy(call_method(task, n_done)) && saved.matches(PyExc_TimeoutError) && !std::isinf(deadline)) {
        present.attr(n_clear)();
        call_method(task, n_add_done_callback, state->unawaited_save);
        raise(PyExc_TimeoutError, "the history was not saved before the desktop's teardown was due; the snapshot goes on without it");
    }
    if (truthy(call_method(task, n_done))) {
        // Saved just as the caller went: nothing will name it.
        if (!truthy(call_method(task, n_cancelled)) && call_method(task, n_exception).is_none())
            co_await run_to_end(discard_history(self, call_method(task, n_result)).into_python());
        saved.rethrow();
    }
    present.attr(n_clear)();
    co_await wait_through(task, loop_time(call_function(imp::asyncio_get_running_loop())) + limit);
    saved.rethrow();
    co_return py::none();
}

Coro dimensions_of(py::object sandbox) {
    py::object dims = co_await sandbox.attr(n_get_dimensions)();
    if (py::len(dims) != 2) raise(PyExc_ValueError, "dimensions are not a (width, height) pair");
    // Only a size X could have goes into the token, which resumes read back.
    co_return sandbox::screen_tuple(sandbox::checked_screen_size(py::make_tuple(to_int(dims[py::int_(0)]), to_int(dims[py::int_(1)]))));
}

// Whether `provider`'s release_ref is BaseSandbox's, which confirms the
// snapshot (ledger::confirm_ref) once its checks passed, as its deletion
// begins.
bool releases_through_base(py::handle provider) {
    py::object release = getattr(provider, n_release_ref);
    return PyMethod_Check(release.ptr()) && PyMethod_GET_FUNCTION(release.ptr()) == getattr(sandbox::base_sandbox(), n_release_ref).ptr();
}

// A token's reference goes to the provider's release_ref, which deletes
// only what the provider does not deny being one of its snapshots. A token
// can come from anyone, so the image this configuration starts desktops
// from is refused here too, for a provider of the user's own that cannot
// tell. `entry`: the token's ledger entry as a replaced predecessor (0:
// none).
Coro release_ref_of(py::object config, py::object provider, py::object ref, py::object kind, ledger::Id entry) {
    py::object image = config::settings::sandbox_image.get(config);
    if (PyUnicode_Check(ref.ptr()) && PyUnicode_Check(image.ptr()) && PyUnicode_Compare(ref.ptr(), image.ptr()) == 0)
        raise(errors::SnapshotError, repr_of(ref) + " is the configured sandbox_image; nothing was deleted.");
    // A provider's own release confirms nothing and may delete at once: from
    // the call on, the successors are the state to keep, whatever ends. Were
    // it to refuse, both tokens stay, the successor named whole; never both
    // go.
    if (!releases_through_base(provider)) ledger::successors_survive(entry);
    co_return co_await provider.attr(n_release_ref)(ref, kind);
}

// Deletes what a resume token keeps alive: its desktop snapshot, through a
// provider object made for this alone (never provisioned, so it works
// whether or not a desktop is live, and destroyed afterwards within the
// destroy bound), and its saved conversation, through `store` (None: the
// configuration's store), only when the store records the token's snapshot
// as its owner. Deletion failures are logged as
// "<what>_snapshot_failed" / "<what>_history_failed" with the reference and
// the error's log-safe text, a destroy that hangs or fails as
// "<what>_destroy_failed". A predecessor's history is deleted also when its
// snapshot could not be; a released token's stays with its snapshot.
// `entry`: the token's ledger entry (0: none), which follows what is still
// left of it and is closed once both are gone; `gc`: the deletion of a
// replaced predecessor, which counts in the snapshot metrics. A cancellation
// during the snapshot release still destroys the provider object, then ends
// it (a predecessor's deletion runs as a shielded task, which only its own
// bound cancels: what it leaves is named).
Coro release_token(py::object config, py::object token, py::object store, std::string what, bool gc, ledger::Id entry) {
    py::object registry = registry::get_registry()();
    py::object provider = registry.attr(n_resolve_sandbox)(config.attr(n_sandbox), config);
    // What can still delete the snapshot at the interpreter's exit.
    if (std::shared_ptr<ledger::Entry> kept = ledger::find(entry)) kept->holder = provider;
    py::object ref = token.attr(n_sandbox_ref);
    Outcome released = Outcome::none();
    if (!ref.is_none() && truthy(ref)) released = co_await outcome_of(release_ref_of(config, provider, ref, token.attr(n_ref_kind), entry));
    if (released) {
        if (gc && !ref.is_none() && truthy(ref) && truthy(provider.attr(n_deletes_snapshots))) observability::inc_snapshot_gc()("snapshot");
        ledger::successors_survive(entry);
        if (std::shared_ptr<ledger::Entry> kept = ledger::find(entry)) kept->ref = py::none();
        // A snapshot minted here and released before it reached anybody.
        ledger::close_ref(ledger::Kind::Snapshot, ref);
    } else if (released.matches(PyExc_Exception)) {
        py::dict fields;
        fields["ref"] = ref;
        fields["error"] = error_text(released.error());
        log_event("warning", (what + "_snapshot_failed").c_str(), fields);
        if (std::shared_ptr<ledger::Entry> kept = ledger::find(entry)) {
            kept->named = true;
            // Refused, or not found out: not this process's to delete, at
            // its exit either. The warning has named it.
            if (!kept->confirmed) kept->ref = py::none();
        }
    }
    double limit = runner_fields::destroy_timeout.get(state.attr("AgentRunner")).cast<double>();
    py::tuple ended = co_await destroy_within(provider, limit);
    if (!ended[0].is_none()) {
        py::dict fields;
        fields["ref"] = ref;
        fields["error"] = ended[0];
        log_event("warning", (what + "_destroy_failed").c_str(), fields);
    }
    if (!released && !released.matches(PyExc_Exception)) released.rethrow();
    if (!ended[1].is_none()) rethrow(ended[1]);

    py::object history_ref = token.attr(n_history_ref);
    if (!history_ref.is_none() && truthy(history_ref)) {
        if (store.is_none()) store = registry.attr(n_resolve_artifact)(config.attr(n_artifact), config);
        // A release ends a pair for good: where the snapshot stays (refused,
        // unknown to the provider, or not deleted), its conversation stays
        // with it.
        std::string kept;
        if (!gc && released.matches(PyExc_Exception)) kept = "its snapshot " + repr_of(ref) + " was not deleted";
        bool gone = truthy(co_await delete_owned_history(store, history_ref, ref, what, gc, kept));
        if (std::shared_ptr<ledger::Entry> left = ledger::find(entry)) {
            // Deleted, or named where it stays.
            left->other = py::none();
            if (!gone) left->named = true;
        }
    } else if (std::shared_ptr<ledger::Entry> left = ledger::find(entry)) {
        left->other = py::none();
    }
    if (std::shared_ptr<ledger::Entry> kept = ledger::find(entry); kept && kept->ref.is_none() && kept->other.is_none())
        ledger::close_entry(entry);
    co_return py::none();
}

}  // namespace

Coro release_token_fn(py::object config, py::object token, py::object store, py::object what) {
    co_return co_await release_token(config, token, store, utf8_of(what), false, 0);
}

namespace {

// `token`, less the history document when a token this runner minted names
// it too (carried forward): that conversation is still the caller's.
py::object without_shared_history(py::handle self, py::object token) {
    RunnerMembers &m = members_of(self);
    if (!m.carried_shared) return token;
    py::object ref = token.attr(n_history_ref);
    bool named = false;
    for (const py::object &minted : m.histories)
        if (equals(minted, ref)) named = true;
    if (!named) return token;
    py::dict fields;
    for (py::handle name : token.attr("__match_args__")) fields[name] = token.attr(name);
    fields["history_ref"] = py::none();
    return types::resume_token()(**fields);
}

// Whether the token this runner's desktop was restored from stays whole
// (logged as "predecessor_kept"): its conversation could not be read here (a
// store of another directory or bucket, one that did not answer), so no
// successor carries it, and deleting the snapshot would leave that
// conversation paired with nothing. The caller still holds the token, and a
// run whose store reads the conversation resumes it whole.
bool keeps_predecessor(py::handle self, py::handle token) {
    RunnerMembers &m = members_of(self);
    if (!is_set(m.unread_ref) || !equals(token.attr(n_history_ref), m.unread_ref)) return false;
    py::dict fields = session_fields(self);
    fields["sandbox_ref"] = token.attr(n_sandbox_ref);
    fields["history_ref"] = m.unread_ref;
    fields["reason"] = "its conversation could not be read by this artifact store (" + m.unread_reason +
                       "), so the new token does not carry it; the token stays valid: resume it with a store that reads its "
                       "conversation, or release it";
    log_event("warning", "predecessor_kept", fields);
    return true;
}

}  // namespace

// The snapshot and history of the token this runner's desktop was restored
// from. `token` None: the runner's predecessor, taken now.
Coro gc_predecessor(py::object self, py::object token) {
    if (token.is_none()) {
        token = self.attr(n_predecessor_token);
        if (token.is_none() || truthy(config_of(self, n_keep_snapshot_history))) co_return py::none();
        self.attr(n_predecessor_token) = py::none();
    }
    if (keeps_predecessor(self, token)) co_return py::none();
    token = without_shared_history(self, token);
    co_await release_token(self.attr(runner_fields::config), token, self.attr(n_artifact_store), "gc", true, 0);
    co_return py::none();
}

namespace {

// The deletion of a replaced predecessor, as its shielded task runs it. What
// it could not delete (given up at its bound, a failure) stays in the
// ledger, named here; the exit tries the snapshot once more.
Coro delete_predecessor(py::object self, py::object token, ledger::Id entry) {
    Outcome deleted = co_await outcome_of(release_token(self.attr(runner_fields::config), without_shared_history(self, token),
                                                        self.attr(n_artifact_store), "gc", true, entry));
    std::shared_ptr<ledger::Entry> left = ledger::find(entry);
    if (left && !left->named) {
        left->named = true;
        py::dict fields = session_fields(self);
        fields["sandbox_ref"] = left->ref;
        fields["history_ref"] = left->other;
        fields["error"] = deleted ? py::object(py::str("not deleted")) : error_text(deleted.error());
        log_event("warning", "gc_predecessor_failed", fields);
    }
    if (!deleted) deleted.rethrow();
    co_return py::none();
}

}  // namespace

// The one place where a predecessor goes. A resumed runner keeps the token
// it was restored from while it mints successors (a capture never deletes
// it), because until a successor has reached the caller that token is the
// caller's only way back to its latest state. Whoever hands a successor to
// the caller (a returned token, a task result or error that carries one,
// the session's or the stream's resume_token) calls this in the same step,
// with no await in between, so a cancellation cannot fall between the
// handing over and the decision, and then awaits the deletion, within the
// destroy bound, before it returns (agent::hand_over_successor). The
// deletion is a
// shielded task of its own, in the ledger until both the snapshot and the
// history are gone: once the successor is the caller's, nothing that
// happens to the caller's task (nor a host that cancels every task, nor the
// end of the loop, which carries it through its shut-down) may leave the
// predecessor half deleted. Returns the task, or None when there is nothing
// to delete.
py::object successor_delivered(py::object self) {
    py::object token = self.attr(n_predecessor_token);
    if (token.is_none() || truthy(config_of(self, n_keep_snapshot_history))) return py::none();
    self.attr(n_predecessor_token) = py::none();
    if (keeps_predecessor(self, token)) return py::none();
    py::object ref = token.attr(n_sandbox_ref), history = token.attr(n_history_ref);
    ledger::Id entry = ledger::add(ledger::Kind::Predecessor, py::none(), truthy(ref) ? ref : py::object(py::none()),
                                   truthy(history) ? history : py::object(py::none()), getattr(self, n_own_session_id));
    // Once this deletion has begun, the snapshots minted to replace the
    // token are the only state left: whatever ends, they are kept.
    if (std::shared_ptr<ledger::Entry> kept = ledger::find(entry)) kept->successors = members_of(self).minted;
    // No bound while the loop runs (the caller waits for it within the
    // destroy bound, and it goes on by itself); the destroy bound once
    // something asks it to end.
    double limit = runner_fields::destroy_timeout.get(self).cast<double>();
    py::object task = start_shielded(delete_predecessor(self, token, entry).into_python(), std::numeric_limits<double>::infinity(), limit);
    self.attr(n_predecessor_release) = task;
    state.attr("_RELEASES").attr(n_add)(task);
    task.attr(n_add_done_callback)(state.attr("_release_done"));
    return task;
}

void release_done(py::object task) {
    state.attr("_RELEASES").attr(n_discard)(task);
    if (truthy(task.attr(n_cancelled)())) return;
    task.attr(n_exception)();  // retrieved: its failures were logged
}

// What the handing-over call awaits: the deletion `task` started, for at
// most `limit` seconds (the destroy bound: the deletion destroys a provider
// object of its own within it). Its own failures were logged
// (delete_predecessor) and are not the caller's. The wait never cuts the
// deletion, which goes on as a shielded task. A cancellation of the caller
// while it waits ends the wait and the call, as any cancellation asked for
// before a coroutine returns ends its task: returning instead would leave it
// to the caller's next await, which a caller whose last await this is never
// makes (asyncio.run would end normally after a Ctrl-C). The successor is the
// caller's already (the predecessor is going), so it rides on what is raised
// (its `resume_token`), stays on the session or stream that holds it, and is
// written whole in a WARNING, for a wrapper that drops what is raised: a
// token holds references and no secret. The snapshots `minted` leave the
// ledger as the call ends (they are the caller's); a call that never ends
// (its loop closed) leaves them there, to be named.
Coro await_release(py::object task, double limit, py::object successor, std::vector<ledger::Id> minted) {
    Outcome waited = Outcome::none();
    if (!task.is_none()) {
        py::list waited_for;
        waited_for.append(task);
        // asyncio.wait cancels nothing it waits for, on a time-out or a
        // cancellation of its caller alike.
        waited = co_await outcome_of(imp::asyncio_wait()(waited_for, py::arg("timeout") = limit));
    }
    for (ledger::Id entry : minted) ledger::close_entry(entry);
    if (!waited && !waited.matches(PyExc_Exception)) {
        // An interruption (a cancellation, a Ctrl-C raised in this step, a
        // close()): the caller may never see the successor but in what is
        // raised or in the log.
        agent::name_successor(successor);
        if (!successor.is_none() && py::isinstance(successor, types::resume_token()) &&
            PyObject_SetAttr(waited.error().ptr(), n_resume_token.ptr(), successor.ptr()) < 0)
            PyErr_Clear();
        waited.rethrow();
    }
    co_return py::none();
}

}  // namespace mrcu::agent::runner

namespace mrcu::agent {

void name_successor(py::handle token) {
    using namespace runner;
    if (token.is_none() || !py::isinstance(token, types::resume_token())) return;
    py::dict fields;
    fields["sandbox_ref"] = token.attr(n_sandbox_ref);
    fields["resume_token"] = call_method(token, n_to_json);
    log_event("warning", "resume_token_handed_over_interrupted", fields);
}

}  // namespace mrcu::agent

namespace mrcu::agent::runner {

namespace {

// The token of a snapshot just taken.
Coro mint_token(py::object self, py::object sandbox, py::object ref, py::object history_ref) {
    Outcome dims = co_await try_await(dimensions_of(sandbox));
    py::object dimensions = dims ? dims.value() : py::make_tuple(0, 0);
    co_return types::resume_token()(py::arg("provider") = backend_of(self), py::arg("sandbox_ref") = ref, py::arg("ref_kind") = "snapshot",
                                    py::arg("dimensions") = dimensions, py::arg("history_ref") = history_ref,
                                    py::arg("model") = config_of(self, n_model));
}

// A step undoing part of a capture failed: what it was about stays.
void warn_undone(py::handle self, const char *event, py::handle ref, const Outcome &failed) {
    py::dict fields = session_fields(self);
    fields["ref"] = ref;
    fields["error"] = error_text(failed.error());
    log_event("warning", event, fields);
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
    if (history_ref.is_none() || !truthy(history_ref)) co_return py::none();
    if (history_named(self, history_ref)) {
        ledger::close_ref(ledger::Kind::History, history_ref);
        co_return py::none();
    }
    Outcome gone = co_await try_await(self.attr(n_artifact_store).attr(n_delete_history)(history_ref));
    if (gone) {
        ledger::close_ref(ledger::Kind::History, history_ref);
    } else {
        warn_undone(self, "discard_history_failed", history_ref, gone);
    }
    co_return py::none();
}

// Deletes a snapshot (and the history written for it) whose token is never
// handed out; failures are logged.
Coro discard_snapshot(py::object self, py::object sandbox, py::object ref, py::object history_ref) {
    Outcome deleted = co_await try_await(sandbox.attr(n_delete_snapshot)(ref));
    if (deleted) {
        ledger::close_ref(ledger::Kind::Snapshot, ref);
    } else {
        warn_undone(self, "discard_snapshot_failed", ref, deleted);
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

// Counts and logs a history that could not be saved, or not tied to its
// snapshot. Returns the error to raise (strict mode's, or a SnapshotError
// of the store's own, which always passes), or None to go on without it.
py::object history_failure(py::handle self, const Outcome &failed, bool strict) {
    if (failed.matches(errors::SnapshotError)) return failed.error();
    if (failed.matches(PyExc_NotImplementedError)) {
        observability::inc_snapshot_failure()("history_store_unsupported");
        py::dict fields = session_fields(self);
        fields["error"] = error_text(failed.error());
        log_event("error", "artifact_store_no_history", fields);
        if (!strict) return py::none();
        return py::reinterpret_borrow<py::object>(errors::SnapshotError)("Artifact store does not support history persistence.");
    }
    observability::inc_snapshot_failure()("history_save_failed");
    py::dict fields = session_fields(self);
    fields["error"] = error_text(failed.error());
    log_event("error", "save_history_failed", fields);
    if (!strict) return py::none();
    return exception_with_cause(errors::SnapshotError, "Failed to persist trajectory history.", failed.error());
}

void forget_carried(RunnerMembers &m) {
    m.carried_ref = py::none();
    m.carried_items = py::none();
    m.unloaded_ref = py::none();
    m.carried_owner = py::none();
    m.carried_proven = false;
    m.unread_ref = py::none();
}

// The resumed conversation that could not be loaded when the desktop was
// restored, read again: its items, or None. One that turns out not to be
// the resumed snapshot's (or to be gone) is forgotten: no successor names
// it and no new turn waits for it.
Coro load_carried_conversation(py::object self) {
    py::object ref = members_of(self).unloaded_ref;
    if (!members_of(self).carried_proven) {
        py::tuple answer = co_await ownership_of(self.attr(n_artifact_store), ref, members_of(self).carried_owner);
        Ownership found = found_in(answer);
        if (found == Ownership::unknown) {
            members_of(self).unread_reason = reason_in(answer);
            py::dict fields = session_fields(self);
            fields["error"] = reason_in(answer);
            log_event("warning", "load_history_failed", fields);
            co_return py::none();
        }
        members_of(self).unread_ref = py::none();
        if (found != Ownership::owned) {
            py::dict fields = session_fields(self);
            fields["history_ref"] = ref;
            fields["sandbox_ref"] = members_of(self).carried_owner;
            fields["reason"] = reason_in(answer);
            log_event("warning", "history_not_owned", fields);
            forget_carried(members_of(self));
            co_return py::none();
        }
        members_of(self).carried_proven = true;
    }
    co_return co_await load_history_items(self, ref);
}

// Puts `owner` back as the owner of a conversation a capture moved to its
// own snapshot, when that capture mints no token after all.
Coro restore_owner(py::object self, py::object history_ref, py::object owner) {
    Outcome restored = co_await try_await(self.attr(n_artifact_store).attr(n_save_history_owner)(history_ref, owner));
    if (!restored) warn_undone(self, "restore_history_owner_failed", history_ref, restored);
    co_return py::none();
}

// Undoes a capture that mints no token: its snapshot and the history it
// saved go, and a conversation it took over from the caller's latest token
// goes back to that token's snapshot (`previous_owner`).
Coro discard_capture(py::object self, py::object sandbox, py::object ref, py::object history_ref, py::object previous_owner) {
    co_await discard_snapshot(self, sandbox, ref, history_ref);
    if (!previous_owner.is_none()) co_await restore_owner(self, history_ref, previous_owner);
    co_return py::none();
}

// The conversation the token of a capture under way is to name, as the
// capture's steps decide it: each step is handed it (a std::shared_ptr, as
// a coroutine keeps no reference to its caller's locals).
struct TokenHistory {
    py::object ref = py::none();    // the document; None: the token names none
    py::object items = py::none();  // what this capture saved in it
    // `ref` is the document the caller's latest token names, named by both
    // tokens; `previous_owner` is that token's snapshot.
    bool shared = false;
    py::object previous_owner = py::none();
};
using SharedHistory = std::shared_ptr<TokenHistory>;

// What the task captured of its conversation, to be saved with the
// snapshot (None or empty: nothing).
Coro captured_conversation(py::object self) {
    py::object run_ctx = self.attr(n_run_ctx);
    py::object captured = run_ctx.is_none() ? py::object(py::none())
                                            : py::object(run_ctx.attr(types::run_context_fields::captured_history));
    RunnerMembers &m = members_of(self);
    if (captured.is_none() || !truthy(captured) || !is_set(m.unloaded_ref)) co_return captured;
    // The task ran without the resumed conversation, which could not be
    // loaded: what it captured is only its own turn. Saved alone it would
    // replace the earlier conversation, so it is saved after it, or, when
    // that still cannot be loaded, not at all (the earlier one is carried
    // forward by carry_forward).
    py::object earlier = co_await load_carried_conversation(self);
    if (earlier.is_none()) {
        if (is_set(m.unloaded_ref)) {
            py::dict fields = session_fields(self);
            fields["history_ref"] = m.unloaded_ref;
            log_event("warning", "history_not_merged", fields);
            // A conversation known to be the resumed snapshot's is carried
            // forward, and the turn goes. One whose owner could not be read
            // stays with the token it came with, which is kept whole: the
            // turn is this snapshot's own.
            if (m.carried_proven) co_return py::none();
        }
        co_return captured;
    }
    m.carried_items = earlier;
    m.unloaded_ref = py::none();
    py::list whole;
    for (py::handle item : earlier) whole.append(item);
    for (py::handle item : captured) whole.append(item);
    co_return whole;
}

// Saves the captured conversation as the token's. A save that fails leaves
// the token without it (counted and logged), unless history_failure raises
// (strict mode, or a SnapshotError of the store's own).
Coro save_captured(py::object self, py::object captured, bool strict, SharedHistory history) {
    if (captured.is_none() || !truthy(captured)) co_return py::none();
    Outcome saved = co_await try_await(save_history_through(self, captured));
    if (saved) {
        history->ref = saved.value();
        history->items = captured;
    } else {
        py::object error = history_failure(self, saved, strict);
        if (!error.is_none()) rethrow(error);
    }
    co_return py::none();
}

// A capture with no conversation of its own (no task yet, a task that
// failed, a save that failed) names the one the caller's latest token
// names: saved again under this capture, or, where that fails too, the
// same document, which the predecessor's deletion then leaves. A
// conversation whose owner could not be read is named by no successor:
// it stays with its own token, which is kept whole (keeps_predecessor).
Coro carry_forward(py::object self, SharedHistory history) {
    RunnerMembers &m = members_of(self);
    if (!history->ref.is_none() || !is_set(m.carried_ref)) co_return py::none();
    if (is_set(m.carried_items)) {
        Outcome copied = co_await try_await(save_history_through(self, m.carried_items));
        if (copied) {
            history->ref = copied.value();
            history->items = m.carried_items;
        } else if (copied.matches(errors::SnapshotError)) {
            copied.rethrow();
        }
    }
    if (!history->ref.is_none()) co_return py::none();
    if (m.carried_proven) {
        history->ref = m.carried_ref;
        history->previous_owner = m.carried_owner;
        history->shared = true;
    } else {
        m.histories.push_back(m.carried_ref);
        m.carried_shared = true;
    }
    co_return py::none();
}

// The desktop's snapshot, whose ledger entry `snapshot` was made before it
// is taken. A snapshot that fails or is cancelled takes the history saved
// for it with it.
Coro take_snapshot(py::object self, py::object sandbox, ledger::Id snapshot, py::object history_ref) {
    Outcome snapped = co_await outcome_of(snapshot_reference(self, sandbox));
    if (!snapped) {
        // A failed or cancelled snapshot() deletes what it made; a closed
        // coroutine (its loop gone) leaves the entry to the exit pass.
        if (!snapped.matches(PyExc_GeneratorExit)) ledger::close_entry(snapshot);
        co_await run_to_end(discard_history(self, history_ref).into_python());
        snapped.rethrow();
    }
    py::object ref = snapped.value();
    ledger::created(snapshot, ref);
    if (std::shared_ptr<ledger::Entry> entry = ledger::find(snapshot)) entry->other = history_ref;
    co_return ref;
}

// Records the snapshot `ref` as the owner of the token's conversation. A
// record cut short by a cancellation, or one whose failure history_failure
// raises (strict mode, a SnapshotError of the store's own), undoes the
// capture and raises; after any other failure the token names no
// conversation, and the document is deleted again or, when it is the latest
// token's, given back to that token's snapshot.
Coro bind_history(py::object self, py::object sandbox, py::object ref, bool strict, SharedHistory history) {
    if (history->ref.is_none()) co_return py::none();
    // The history is this snapshot's from now on: only a token naming
    // it loads or deletes the document.
    Outcome bound = co_await outcome_of(self.attr(n_artifact_store).attr(n_save_history_owner)(history->ref, ref));
    if (bound) co_return py::none();
    py::object error = bound.matches(PyExc_Exception) ? history_failure(self, bound, strict) : bound.error();
    if (!error.is_none()) {
        co_await run_to_end(discard_capture(self, sandbox, ref, history->ref, history->previous_owner).into_python());
        rethrow(error);
    }
    if (history->shared) {
        // Still the predecessor's, which the successor cannot name
        // now: its deletion leaves it.
        co_await run_to_end(restore_owner(self, history->ref, history->previous_owner).into_python());
        RunnerMembers &m = members_of(self);
        m.histories.push_back(history->ref);
        m.carried_shared = true;
    } else {
        co_await run_to_end(discard_history(self, history->ref).into_python());
    }
    history->ref = py::none();
    history->previous_owner = py::none();
    history->shared = false;
    co_return py::none();
}

// The snapshot's token. Cancelled between the snapshot and handing its
// token out: nobody will ever name this snapshot, so it goes again.
Coro mint_or_undo(py::object self, py::object sandbox, py::object ref, SharedHistory history) {
    Outcome minted = co_await outcome_of(mint_token(self, sandbox, ref, history->ref));
    if (!minted) {
        co_await run_to_end(discard_capture(self, sandbox, ref, history->ref, history->previous_owner).into_python());
        minted.rethrow();
    }
    co_return minted.value();
}

// The capture minted `token`: its snapshot waits in the ledger to be handed
// over, and its conversation is the one the next capture carries forward.
void record_minted(py::handle self, ledger::Id snapshot, py::object token, py::object ref, const TokenHistory &history) {
    RunnerMembers &m = members_of(self);
    m.minted.push_back(snapshot);
    m.latest = std::move(token);
    // Named whole should it outlive the token it replaces (successor_delivered).
    if (std::shared_ptr<ledger::Entry> entry = ledger::find(snapshot)) entry->token = m.latest;
    // The conversation is the token's now, and goes with its snapshot.
    ledger::close_ref(ledger::Kind::History, history.ref);
    if (history.ref.is_none()) return;
    m.histories.push_back(history.ref);
    if (history.shared) {
        m.carried_shared = true;
    } else {
        m.carried_ref = history.ref;
        m.carried_items = history.items;
    }
    m.carried_owner = std::move(ref);
    m.carried_proven = true;
}

}  // namespace

Coro capture_snapshot_token(py::object self) {
    py::object sandbox = self.attr(runner_fields::sandbox);
    if (sandbox.is_none()) raise(errors::SnapshotError, "Cannot snapshot: sandbox is not provisioned.");
    bool strict = truthy(config_of(self, n_strict_snapshot));
    SharedHistory history = std::make_shared<TokenHistory>();
    py::object captured = co_await captured_conversation(self);
    co_await save_captured(self, captured, strict, history);
    co_await carry_forward(self, history);

    // From here on a capture that mints no token takes the history it saved
    // with it, in a step that a further cancellation does not cut short (a
    // closed coroutine awaits nothing more: outcome_of raises GeneratorExit).
    // In the ledger from before the snapshot is taken until its token is
    // handed over or it is deleted again.
    ledger::Id snapshot = ledger::add_intent(ledger::Kind::Snapshot, sandbox, getattr(self, n_own_session_id));
    py::object ref = co_await take_snapshot(self, sandbox, snapshot, history->ref);
    co_await bind_history(self, sandbox, ref, strict, history);
    if (std::shared_ptr<ledger::Entry> entry = ledger::find(snapshot)) entry->other = history->ref;
    py::object token = co_await mint_or_undo(self, sandbox, ref, history);
    record_minted(self, snapshot, token, ref, *history);
    co_return token;
}

// ---- resuming a conversation ------------------------------------------------------------------

// The conversation of the token a desktop is restored from, loaded only when
// the store records the token's snapshot as its owner. What was found out is
// kept for adopt_resumed_history.
Coro load_resume_history(py::object self, py::object token) {
    py::object ref = token.attr(n_history_ref);
    Ownership found = Ownership::not_owned;
    py::object items = py::none();
    if (!ref.is_none() && truthy(ref)) {
        py::tuple answer = co_await ownership_of(self.attr(n_artifact_store), ref, token.attr(n_sandbox_ref));
        found = found_in(answer);
        py::dict fields = session_fields(self);
        if (found == Ownership::owned) {
            items = co_await load_history_items(self, ref);
        } else if (found == Ownership::unsupported) {
            fields["error"] = reason_in(answer);
            log_event("warning", "artifact_store_no_history", fields);
        } else if (found == Ownership::not_owned) {
            fields["history_ref"] = ref;
            fields["sandbox_ref"] = token.attr(n_sandbox_ref);
            fields["reason"] = reason_in(answer);
            log_event("warning", "history_not_owned", fields);
        } else {
            members_of(self).unread_reason = reason_in(answer);
            fields["error"] = reason_in(answer);
            log_event("warning", "load_history_failed", fields);
        }
    }
    RunnerMembers &m = members_of(self);
    m.resumed_token = token;
    m.resumed_ownership = found;
    co_return items;
}

// Takes the restored token's conversation on as the one this runner's
// captures carry forward (a fresh desktop has none). Only the snapshot's own
// conversation is carried; one whose owner could not be read is kept
// unproven, to be checked again when a capture needs it.
void adopt_resumed_history(py::handle self, py::handle token, py::object items) {
    RunnerMembers &m = members_of(self);
    m.carried_shared = false;
    Ownership found = Ownership::not_owned;
    if (!token.is_none() && m.resumed_token.ptr() == token.ptr()) found = m.resumed_ownership;
    m.resumed_token = py::none();
    forget_carried(m);
    if (found != Ownership::owned && found != Ownership::unknown) return;
    m.carried_ref = token.attr(n_history_ref);
    m.carried_owner = token.attr(n_sandbox_ref);
    m.carried_proven = found == Ownership::owned;
    m.carried_items = items;
    if (found == Ownership::unknown) m.unread_ref = m.carried_ref;
    // A conversation the token names that could not be loaded: the tasks
    // here start without it, so a capture must not replace it with theirs
    // alone.
    if (items.is_none()) m.unloaded_ref = m.carried_ref;
}

namespace {

// The exit snapshot. Returns None, or the SnapshotError that strict mode
// raises once the desktop is destroyed.
Coro finalize_body(py::object self, py::object disposition) {
    if (!is_snapshot(disposition) || runner_fields::sandbox.get(self).is_none() || members_of(self).snapshotted) co_return py::none();
    Outcome captured = co_await try_await(call_method(self, runner_fields::capture_snapshot_token.name()));
    if (captured) {
        runner_fields::snapshot_token.set(self, captured.value());
        members_of(self).snapshotted = true;
        co_return py::none();
    }
    observability::inc_snapshot_failure()("snapshot");
    if (truthy(config_of(self, n_strict_snapshot)))
        co_return exception_with_cause(errors::SnapshotError, "Failed to capture snapshot token during finalize().", captured.error());
    py::dict fields = session_fields(self);
    fields["error"] = error_text(captured.error());
    log_event("warning", "snapshot_failed", fields);
    co_return py::none();
}

}  // namespace

// The end of a history save that its capture gave up at the teardown's
// bound: its failure was reported as the capture's already, so asyncio is
// not left to report it once more as never retrieved.
void unawaited_save_ended(py::object task) {
    if (!truthy(call_method(task, n_cancelled))) call_method(task, n_exception);
}

// The desktop is destroyed on every way out, a failed strict snapshot
// included: finalize() is the session's last word on its desktop, and a
// desktop kept for a caller who is already leaving would run on unpaid-for
// with nothing left to end it.
//
// As in cleanup(), the store is not waited for before the desktop goes:
// the recording is stored beside the snapshot and the destroy, and the
// exit snapshot's history save is given up once the destroy's bound from
// the start of the teardown has passed; the recording's store is given up
// at the same time.
Coro finalize(py::object self, py::object disposition) {
    count_teardown(self);
    double deadline = loop_time(call_function(imp::asyncio_get_running_loop())) + runner_fields::destroy_timeout.get(self).cast<double>();
    RunnerMembers &m = members_of(self);
    Outcome stopped = co_await outcome_of(stop_recorder_for_teardown(self));
    // The recording's store, when there is one (an empty handle otherwise).
    py::object upload = stopped ? stopped.value() : py::object();
    // A recorder stop that a cancellation cut short takes no snapshot: the
    // desktop goes at once and the cancellation lands after.
    Outcome body = Outcome::none();
    if (stopped) {
        m.teardown_deadline = deadline;
        body = co_await outcome_of(finalize_body(self, disposition));
        members_of(self).teardown_deadline = std::numeric_limits<double>::infinity();
    }
    Outcome destroyed = co_await outcome_of(destroy_while_storing(self, upload, deadline));
    if (!destroyed) destroyed.rethrow();
    if (!stopped) stopped.rethrow();
    if (!body) body.rethrow();
    if (!body.value().is_none()) rethrow(body.value());
    co_return py::object(self.attr(runner_fields::snapshot_token));
}

}  // namespace mrcu::agent::runner
