// mirel_computer_use.agent.runner: what the package made outside, removed or
// named at every end.
//
// The work that removes something outside (a desktop's destroy, the
// deletion of a replaced token, the clean-up of a history save whose capture
// went away) runs as a shielded task: a task of its own that no caller's
// cancellation reaches, that its loop's end carries through
// (binding/loop_end.hpp) and that is given up at its bound. What is still in
// the ledger (binding/ledger.hpp) when a loop closes is named there (a child
// process is asked to end instead), and at the interpreter's exit a desktop
// or a snapshot is tried once more through its provider's blocking call, a
// child process is ended, and what is still left is named.

#include <limits>

#include "binding/callbacks.hpp"
#include "binding/ledger.hpp"
#include "mirel_computer_use/agent/runner_parts.hpp"
#include "mirel_computer_use/recording.hpp"

namespace mrcu::agent::runner {
namespace {

constinit Name n_deadline{"_deadline"};
constinit Name n_timer{"_timer"};
constinit Name n_gave_up{"_gave_up"};
constinit Name n_limit{"_limit"};
constinit Name n__ShieldedTask{"_ShieldedTask"};
constinit Name n_SHIELDED{"_SHIELDED"};
constinit Name n_shielded_ended{"_shielded_ended"};
constinit Name n_give_up_shielded{"_give_up_shielded"};
constinit Name n_bound_shielded{"_bound_shielded"};
constinit Keywords kw_loop{"loop"};
// The exit's hooks, as BaseSandbox declares them.
constinit Name n_destroy_at_exit{sandbox::desktop::destroy_at_exit.name};
constinit Name n_delete_snapshot_at_exit{sandbox::desktop::delete_snapshot_at_exit.name};
constinit Name n_abandon_creations{sandbox::desktop::kAbandonCreations};
constinit ImportedName atexit_register{"atexit", "register"};
constinit ImportedName os_register_at_fork{"os", "register_at_fork"};

// The whole last pass at the interpreter's exit: a short wait for what a
// loop that ended could not finish.
constexpr double kExitBound = 5.0;
// A child process asked to end at the exit has this long before it is killed.
constexpr double kProcessGrace = 2.0;

// The mark of a shielded task (its id) in its own context. Callbacks that
// the task's own work schedules (an asyncio.timeout's timer, an anyio cancel
// scope's delivery) run in copies of that context and carry the mark, so
// their cancel() is the task's own; a host's shut-down handler, another
// task or the end of the loop carry none.
py::object shielded_var() {
    static PyObject *var = nullptr;
    if (!var) var = PyContextVar_New("mirel_computer_use_shielded", Py_None);  // kept for good
    if (!var) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(var);
}

py::object mark_of(py::handle task) {
    PyObject *id = PyLong_FromVoidPtr(task.ptr());
    if (!id) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(id);
}

bool carries_mark_of(py::handle task) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(shielded_var().ptr(), nullptr, &value) < 0) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(value);
    return !held.is_none() && held.equal(mark_of(task));
}

// The shielded work, run with the task's mark set in its context.
Coro marked(py::object awaitable) {
    py::object task = current_task();
    PyObject *token = PyContextVar_Set(shielded_var().ptr(), mark_of(task).ptr());
    if (!token) throw py::error_already_set();
    Py_DECREF(token);
    co_return co_await std::move(awaitable);
}

}  // namespace

// The task is to end by the loop's time `deadline`: the timer that gives it
// up is (re)armed for it, unless it ends later than it would already.
void bound_shielded(py::handle task, double deadline) {
    double current = getattr(task, n_deadline).cast<double>();
    if (deadline >= current) return;
    setattr(task, n_deadline, py::float_(deadline));
    py::object timer = getattr(task, n_timer);
    if (!timer.is_none()) call_method(timer, n_cancel);
    setattr(task, n_timer, call_at_quietly(call_method(task, n_get_loop), deadline, getattr(state.module(), n_give_up_shielded), task));
}

// Asked to end by somebody else: from now the task has its bound at most.
void bound_on_request(py::handle task) {
    if (truthy(call_method(task, n_done))) return;
    py::object loop = call_method(task, n_get_loop);
    bound_shielded(task, loop_time(loop) + getattr(task, n_limit).cast<double>());
}

// The shielded task refuses the cancel() of others: whoever cancels every
// task of a loop (asyncio.run at its end, after a Ctrl-C or when its main
// coroutine returned; a host's shut-down handler; a caller's task cancelling
// all the others) would cut the work short and leave what it removes
// running or stored. Such a request gives the work its bound instead, at
// the end of which it is given up (give_up_shielded), also when nobody waits
// for it any more. Its own time limits still work: an asyncio.timeout() or
// an anyio cancel scope in a provider's code cancels the task from the task
// itself or from a callback its own work scheduled.
py::object shielded_task_cancel(py::object self, py::object msg) {
    py::object loop = call_method(self, n_get_loop);
    bool own = false;
    if (running_loop_or_none().is(loop)) {
        py::object current = imp::asyncio_current_task()(loop);
        own = current.is(self) || (current.is_none() && carries_mark_of(self));
    }
    if (own) return imp::asyncio_task().attr(n_cancel)(self, msg);
    if (running_loop_or_none().is(loop)) {
        bound_on_request(self);
    } else if (!truthy(call_method(loop, n_is_closed))) {
        // From outside the loop (asyncio.run cancelling what is left): its
        // timer is armed on the loop's own thread.
        call_method(loop, n_call_soon_threadsafe, getattr(state.module(), n_bound_shielded), self);
    }
    return py::bool_(false);
}

// The bound passed: the task is cancelled with asyncio's own cancel(),
// which it refuses to everybody else.
void give_up_shielded(py::object task) {
    if (truthy(call_method(task, n_done))) return;
    setattr(task, n_gave_up, py::bool_(true));
    imp::asyncio_task().attr(n_cancel)(task);
}

// What the loop's shut-down of its async generators awaits: the work, to
// its end or its bound (work that no task waits for any more is carried
// through the shut-down here).
Coro shielded_task_aclose(py::object self) {
    if (truthy(call_method(self, n_done))) co_return py::none();
    bound_on_request(self);
    py::tuple waited = co_await wait_through(self, getattr(self, n_deadline).cast<double>());
    give_up_shielded(self);
    if (!waited[1].is_none()) rethrow(waited[1]);
    co_return py::none();
}

void shielded_task_ended(py::object task) {
    py::object timer = getattr(task, n_timer);
    if (!timer.is_none()) call_method(timer, n_cancel);
    call_method(getattr(state.module(), n_SHIELDED), n_discard, task);
}

py::object start_shielded(py::object awaitable, double deadline, double limit) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    py::object task = call_keywords(getattr(state.module(), n__ShieldedTask), kw_loop, marked(std::move(awaitable)).into_python(), loop);
    setattr(task, n_deadline, py::float_(std::numeric_limits<double>::infinity()));
    setattr(task, n_limit, py::float_(limit));
    setattr(task, n_gave_up, py::bool_(false));
    setattr(task, n_timer, py::none());
    bound_shielded(task, deadline);
    // Kept until it ends: the loop holds its tasks, and what it shuts down
    // at its end, weakly.
    call_method(getattr(state.module(), n_SHIELDED), n_add, task);
    call_method(task, n_add_done_callback, getattr(state.module(), n_shielded_ended));
    close_at_loop_end(loop, task);
    return task;
}

bool gave_up(py::handle task) { return truthy(getattr(task, n_gave_up)); }

// ---- what is left when a loop closes, and at the interpreter's exit -------------------

namespace {

py::dict entry_fields(const ledger::Entry &entry) {
    py::dict fields;
    if (entry.session_id && !entry.session_id.is_none()) fields["session_id"] = entry.session_id;
    return fields;
}

const char *snapshot_event(ledger::Kind kind, bool at_exit) {
    if (at_exit) return "snapshot_left_at_exit";
    return kind == ledger::Kind::Predecessor ? "loop_closed_before_predecessor_deleted" : "loop_closed_before_snapshot_handed_over";
}

// Why a creation cut off by its loop's end is named: its provider cannot be
// told to end what it makes.
constexpr const char *kCreationUnknown =
    "its creation was under way when its loop ended, and its provider cannot end what it makes: what it made (if anything) is "
    "not known to this process";

// A successor that outlives the token it replaces: the one state left, named
// whole, as a hand-over that was interrupted names it.
void name_survivor(const ledger::Entry &entry, py::object error) {
    py::dict fields = entry_fields(entry);
    fields["sandbox_ref"] = entry.ref;
    fields["history_ref"] = entry.other;
    fields["resume_token"] = call_method(entry.token, n_to_json);
    if (error && !error.is_none()) fields["error"] = error;
    log_event("warning", "resume_token_handed_over_interrupted", fields);
}

void name_entry(const ledger::Entry &entry, bool at_exit, py::object error = py::object()) {
    if (entry.kind == ledger::Kind::Snapshot && entry.survives && entry.token) return name_survivor(entry, error);
    py::dict fields = entry_fields(entry);
    const char *event = nullptr;
    switch (entry.kind) {
    case ledger::Kind::Desktop:
        event = at_exit ? "sandbox_left_at_exit" : "loop_closed_before_sandbox_destroyed";
        fields["sandbox_id"] = entry.ref;
        break;
    case ledger::Kind::Snapshot:
    case ledger::Kind::Predecessor:
        event = snapshot_event(entry.kind, at_exit);
        fields["sandbox_ref"] = entry.ref;
        fields["history_ref"] = entry.other;
        break;
    case ledger::Kind::History:
        event = at_exit ? "history_left_at_exit" : "loop_closed_before_history_settled";
        fields["history_ref"] = entry.ref;
        break;
    case ledger::Kind::Process:
        event = "process_left_at_exit";
        fields["pid"] = entry.ref;
        break;
    case ledger::Kind::Folder:
        event = "folder_left_at_exit";
        fields["path"] = entry.ref;
        break;
    }
    if (error && !error.is_none()) fields["error"] = error;
    log_event("warning", event, fields);
}

// A creation cut off by its loop's end (closed, or the interpreter exits
// under it): its provider is told that nobody takes what it makes
// (`_abandon_creations`), and the entry learns the id of what it made
// already. Whether the provider could be told.
bool abandon_creation(ledger::Entry &entry) {
    PyObject *found = nullptr;
    if (!entry.holder || entry.holder.is_none() || get_optional_attr(entry.holder.ptr(), n_abandon_creations.ptr(), &found) < 0) {
        PyErr_Clear();
        return false;
    }
    if (!found) return false;
    py::object made;
    try {
        made = py::reinterpret_steal<py::object>(found)();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    if (!PyList_Check(made.ptr())) return true;
    // Snapshots made already: this entry's, or another creation's of the
    // same provider object, still in the ledger.
    for (py::handle id : made) {
        if (entry.kind == ledger::Kind::Snapshot && entry.ref.is_none()) {
            entry.ref = py::reinterpret_borrow<py::object>(id);
        } else if (std::shared_ptr<ledger::Entry> other = ledger::creating_of(ledger::Kind::Snapshot, entry.holder)) {
            other->ref = py::reinterpret_borrow<py::object>(id);
        } else {
            ledger::Entry left{ledger::Kind::Snapshot, entry.holder, py::reinterpret_borrow<py::object>(id), py::none(), entry.session_id};
            name_entry(left, true, py::str("taken while its loop ended, by no run of this process"));
        }
    }
    return true;
}

// A creation that its loop's end cut off, at the loop's close or at the
// exit: abandoned, and what it made already is what the entry stands for
// from now on. Whether there is something to report.
bool creation_left(ledger::Entry &entry, bool at_exit) {
    bool told = abandon_creation(entry);
    if (entry.kind == ledger::Kind::Desktop && entry.ref.is_none()) entry.ref = desktop_of(entry.holder);
    if (!entry.ref.is_none()) return true;
    // Nothing made yet (its provider ends what it makes), or nobody knows.
    if (!told) name_entry(entry, at_exit, py::str(kCreationUnknown));
    return false;
}

// The loop closed with this still open: a process of ours is asked to end
// now (its signal; one whose start had not yet spawned it has nothing to
// end), a folder of ours removed, anything else named. Each stays in the
// ledger for the exit pass. A creation under way is abandoned first: what its
// provider makes later is ended as it returns.
void report_at_loop_close(ledger::Entry &entry) {
    switch (entry.kind) {
    case ledger::Kind::Process:
        if (!entry.ref.is_none()) ledger::end_child(entry.ref.cast<long>(), entry.other.cast<int>());
        return;
    case ledger::Kind::Folder:
        (void)recording::remove_folder(entry.ref);
        return;
    default:
        if (entry.creating && !creation_left(entry, false)) return;
        name_entry(entry, false);
    }
}

// A provider's blocking call at the exit: its error's log-safe text, or
// None when it succeeded. A provider without the hook (BaseSandbox's own
// raises NotImplementedError, and a holder may be no BaseSandbox at all)
// has nothing to make, which is told apart from a call that failed.
py::object call_at_exit(py::handle holder, const Name &hook, py::object ref, double seconds) {
    constexpr const char *kNoHook = "no blocking call to settle it";
    PyObject *found = nullptr;
    if (!holder || holder.is_none() || get_optional_attr(holder.ptr(), hook.ptr(), &found) < 0) {
        PyErr_Clear();
        return py::str(kNoHook);
    }
    if (!found) return py::str(kNoHook);
    py::object fn = py::reinterpret_steal<py::object>(found);
    if (seconds <= 0) return py::str("no time left at the exit");
    py::object result;
    try {
        result = ref ? fn(ref, py::float_(seconds)) : fn(py::float_(seconds));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        if (e.matches(PyExc_NotImplementedError)) return py::str(kNoHook);
        return error_text(e.value());
    }
    // No loop runs it any more: an async hook did nothing. Its coroutine is
    // closed so that it is not reported as never awaited.
    if (truthy(imp::inspect_isawaitable()(result))) {
        if (PyCoro_CheckExact(result.ptr())) result.attr("close")();
        return py::str(std::string(hook.text()) + "() returned an awaitable: the exit's hooks are blocking calls");
    }
    return py::none();
}

void report_at_exit(ledger::Entry &entry, double seconds) {
    if (entry.creating && !creation_left(entry, true)) return;
    switch (entry.kind) {
    case ledger::Kind::Desktop: {
        py::object error = call_at_exit(entry.holder, n_destroy_at_exit, py::object(), seconds);
        if (error.is_none()) {
            py::dict fields = entry_fields(entry);
            fields["sandbox_id"] = entry.ref;
            log_event("info", "sandbox_destroyed_at_exit", fields);
            return;
        }
        name_entry(entry, true, error);
        return;
    }
    case ledger::Kind::Snapshot:
    case ledger::Kind::Predecessor: {
        // Never deleted at the exit: the token it replaces is gone or going.
        if (entry.survives && entry.token) {
            if (!entry.named) name_survivor(entry, py::object());
            return;
        }
        py::object error = py::none();
        // A replaced token's snapshot is deleted only once a release found
        // it is the provider's: the token could name anything.
        if (!entry.ref.is_none() && entry.kind == ledger::Kind::Predecessor && !entry.confirmed) {
            error = py::str("not deleted: its release had not yet confirmed it as one of the provider's snapshots");
        } else if (!entry.ref.is_none()) {
            error = call_at_exit(entry.holder, n_delete_snapshot_at_exit, entry.ref, seconds);
            if (error.is_none()) {
                py::dict fields = entry_fields(entry);
                fields["sandbox_ref"] = entry.ref;
                log_event("info", "snapshot_deleted_at_exit", fields);
                entry.ref = py::none();
            }
        }
        // A conversation is deleted by its store, which has no blocking call.
        if (!entry.ref.is_none() || !entry.other.is_none()) name_entry(entry, true, error);
        return;
    }
    case ledger::Kind::History:
        name_entry(entry, true);
        return;
    case ledger::Kind::Folder:
        if (!recording::remove_folder(entry.ref)) name_entry(entry, true, py::str("it could not be removed"));
        return;
    case ledger::Kind::Process: {
        // Still being started, its pid not found: what it would be is named.
        if (entry.ref.is_none()) {
            name_entry(entry, true, py::str("its start was under way and its pid is not known"));
            return;
        }
        long pid = entry.ref.cast<long>();
        if (!ledger::end_child(pid, entry.other.cast<int>())) return;
        bool gone;
        {
            py::gil_scoped_release unlocked;
            gone = ledger::await_child_end(pid, std::min(seconds, kProcessGrace));
        }
        if (!gone && !ledger::kill_child(pid)) name_entry(entry, true);
        return;
    }
    }
}

void name_at_exit(ledger::Entry &entry, const char *reason) {
    if (entry.creating && !creation_left(entry, true)) return;
    name_entry(entry, true, py::str(reason));
}

void run_exit_pass() { ledger::exit_pass(kExitBound); }

py::object shielded_within(py::object awaitable, double limit) {
    double now = loop_time(call_function(imp::asyncio_get_running_loop()));
    return start_shielded(std::move(awaitable), now + limit, limit);
}

}  // namespace

void init_ledger(py::module_ &m) {
    // Shielded tasks under way, kept until they end.
    setattr(m, n_SHIELDED, py::set());
    ClassBuilder(m, "_ShieldedTask")
        .base(imp::asyncio_task())
        .doc("The task of work that removes something outside (a desktop's destroy, a replaced token's deletion):\n"
             "it refuses the cancel() of others and ends at its bound; the end of its loop carries it through\n"
             "(aclose()).")
        .def("cancel", shielded_task_cancel, {"self", arg("msg", py::none())},
             "Task.cancel() for the work's own time limits (the task itself, or a callback its own work\n"
             "scheduled); refused (False) to anybody else.")
        .def("aclose", shielded_task_aclose, {"self"}, "Waits for the work, to its end or its bound.")
        .build();
    def(m, "_shielded_ended", shielded_task_ended, {"task"});
    def(m, "_give_up_shielded", give_up_shielded, {"task"});
    def(m, "_bound_shielded", bound_on_request, {"task"});
    ledger::set_reports(report_at_loop_close, report_at_exit, name_at_exit);
    ledger::set_shielded_runner(shielded_within);
    atexit_register()(make_function(m, "_exit_pass", run_exit_pass, {}));
    // Only the process that made a thing acts on it: a forked child (one that
    // exits the ordinary way runs the exit pass) would otherwise end its
    // parent's desktops.
    os_register_at_fork()(py::arg("after_in_child") = make_function(m, "_ledger_forked", ledger::forget_inherited, {}));
}

}  // namespace mrcu::agent::runner
