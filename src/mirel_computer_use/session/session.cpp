// mirel_computer_use.session.session: a scoped lease on one remote desktop.
//
// Ownership: the session holds its AgentRunner (which owns the sandbox, its
// recording and its snapshots) and its artifact store for its whole life,
// and it owns the asyncio tasks of the agents started in it until they end:
// nothing else keeps a Layer 2 agent task alive, and a pending task that is
// only reachable through its own wait would be collected mid-run. Leaving
// the session stops those tasks before the desktop they drive is torn down,
// then fixes the end state and removes the session from its manager,
// whatever ended the scope.
//
// The public fields (session_id, state, runner, artifact_store,
// disposition, resume_token) are ordinary attributes; the task bookkeeping
// that only this package reads is kept in C++ (binding/members.hpp) and shown
// to Python through read-only properties (and `_active_run_ctx`, which can
// be set).
#include "mirel_computer_use/session/session.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "binding/callbacks.hpp"
#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/members.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/agent/runner.hpp"
#include "mirel_computer_use/session/accessor.hpp"
#include "mirel_computer_use/session/state.hpp"

namespace mrcu::session {
using namespace mrcu::names;
namespace session {
namespace {

constexpr const char *kModule = "mirel_computer_use.session.session";

struct State {
    py::object task_done;  // the done callback of every owned agent task
};
ModuleState<State> state{kModule};

constinit Name n_finalize{"finalize"};

bool is_subclass(py::handle cls, py::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The owned agent tasks that are still running, by task: the session that
// owns each (borrowed: a session removes its entries before it goes) and
// who else learns of the task's end.
struct Owner {
    PyObject *session;
    void (*on_end)(py::handle task);
};
std::unordered_map<PyObject *, Owner> &task_owners() {
    static auto *owners = new std::unordered_map<PyObject *, Owner>();  // never destroyed: outlives the interpreter's objects
    return *owners;
}

struct SessionMembers : MembersOf<SessionMembers> {
    py::object session_manager;
    py::object active_run_ctx;  // the RunContext of the task in progress, or None
    // Dicts by task id (Layer 2 tasks), made on first use: a one-call run
    // never uses them, and each live session's would be two more objects
    // for the cycle collector to read.
    py::object task_queues, task_objects;
    std::vector<py::object> agent_tasks;  // owned agent tasks not finished yet
    // The agent task started last and the run it was started for (the
    // active run at that moment), kept after the task ends: a takeover asks
    // whether the agent of the active run is still there to pause.
    py::object last_agent_task, last_agent_run;
    // The takeover holding the session PAUSED: its task id and the run it paused.
    py::object takeover_task, takeover_run;
    // The Layer 2 accessors, made on first use.
    py::object task_accessor, desktop_accessor, sandbox_accessor, stream_accessor, takeover_accessor;
    bool ended = false;  // leaving has begun: no desktop is provisioned any more

    auto held_objects() {
        return std::tie(session_manager, active_run_ctx, task_queues, task_objects, agent_tasks, last_agent_task, last_agent_run,
                        takeover_task, takeover_run, task_accessor, desktop_accessor, sandbox_accessor, stream_accessor, takeover_accessor);
    }
    void forget_tasks() noexcept {
        for (py::object &task : agent_tasks) task_owners().erase(task.ptr());
    }
    void clear() {
        forget_tasks();
        MembersOf::clear();
    }
    ~SessionMembers() { forget_tasks(); }
};

SessionMembers &members_of(py::handle self) { return members<SessionMembers>(self); }

py::object or_none(const py::object &o) { return o ? o : py::object(py::none()); }

// The done callback of an owned agent task: the session lets it go.
void task_done(py::object task) {
    auto it = task_owners().find(task.ptr());
    if (it == task_owners().end()) return;
    Owner owner = it->second;
    task_owners().erase(it);
    std::vector<py::object> &tasks = members_of(owner.session).agent_tasks;
    auto owned = std::find_if(tasks.begin(), tasks.end(), [&](const py::object &t) { return t.ptr() == task.ptr(); });
    if (owned != tasks.end()) {
        py::object gone = std::move(*owned);
        tasks.erase(owned);
    }
    if (owner.on_end) owner.on_end(task);
}

// -- construction and entering -------------------------------------------------

void session_init(py::object self, py::object session_id, py::object runner, py::object artifact_store, py::object session_manager) {
    session_fields::id.set(self, session_id);
    session_fields::state.set(self, types::state_pending());
    session_fields::runner.set(self, runner);
    session_fields::artifact_store.set(self, artifact_store);
    session_fields::disposition.set(self, types::disposition_destroy());
    session_fields::resume_token.set(self, py::none());
    SessionMembers &m = members_of(self);
    m.session_manager = session_manager;
    m.active_run_ctx = py::none();
}

Coro session_aenter(py::object self) {
    session_fields::state.set(self, transition()(session_fields::state.get(self), types::state_starting()));
    co_return self;
}

// -- leaving ---------------------------------------------------------------------

// Cancels the agent tasks that are still running and waits for them, within
// a bound: a cancelled agent may still put its TASK_CANCELLED event into a
// queue nobody reads any more, so a task that is still pending after the
// bound is cancelled once more (which interrupts that put) and waited for a
// second time. An agent that ignores both is logged and left behind rather
// than holding the teardown of the desktop hostage.
Coro stop_agent_tasks(py::object self) {
    py::list pending;
    for (const py::object &task : members_of(self).agent_tasks)
        if (!truthy(call_method(task, n_done))) pending.append(task);
    const double bound = state.attr("_AGENT_STOP_SECONDS").cast<double>();
    for (int round = 0; round < 2 && !pending.empty(); ++round) {
        for (py::handle task : pending) task.attr(n_cancel)();
        py::object outcome = co_await imp::asyncio_wait()(pending, py::arg("timeout") = bound);
        pending = py::list(outcome[py::int_(1)]);
    }
    if (!pending.empty()) {
        imp::logging_get_logger()(kModule).attr(n_warning)("%d agent task(s) of session %s did not stop within %.1f s", py::len(pending),
                                                           self.attr(n_session_id), 2 * bound);
    }
    co_return py::none();
}

Coro end_desktop(py::object self, bool normal_end) {
    py::object runner = session_fields::runner.get(self);
    py::object disposition = session_fields::disposition.get(self);
    if (normal_end && disposition.is(types::disposition_snapshot())) {
        Outcome finalized = co_await outcome_of(call_method(runner, n_finalize, disposition));
        // A token minted before the teardown failed (a cancellation while
        // the desktop is destroyed, say) is still the caller's: it stays
        // reachable on the session.
        session_fields::resume_token.set(self, finalized ? finalized.value() : agent::runner_fields::snapshot_token.get(runner));
        if (!finalized) finalized.rethrow();
    } else {
        co_await call_method(runner, n_cleanup);
    }
    co_return py::none();
}

// The desktop goes (or is snapshotted, by the disposition) on every way out
// of the scope: a cancellation that lands while the agents are being
// stopped (an asyncio.timeout around the block, say) is passed on only
// once the desktop is dealt with, since after leaving nothing else can
// reach it.
bool has_running_tasks(py::handle self) {
    for (const py::object &task : members_of(self).agent_tasks)
        if (!truthy(call_method(task, n_done))) return true;
    return false;
}

Coro teardown(py::object self, bool normal_end) {
    Outcome stopped = Outcome::none();
    if (has_running_tasks(self)) stopped = co_await outcome_of(stop_agent_tasks(self));
    Outcome ended = co_await outcome_of(end_desktop(self, normal_end));
    if (!stopped) stopped.rethrow();
    if (!ended) ended.rethrow();
    co_return py::none();
}

// The end state is decided by how the scope ended, never by how the teardown
// went, and is read after the teardown so that a takeover that changed the
// state meanwhile is taken into account.
void set_end_state(py::handle self, py::handle exc_type) {
    if (exc_type.is_none()) {
        py::object current = session_fields::state.get(self);
        if (equals(current, types::state_running())) {
            session_fields::state.set(self, transition()(current, types::state_completed()));
        } else if (equals(current, types::state_starting())) {
            session_fields::state.set(self, types::state_failed());
        }
        return;
    }
    bool cancelled = is_subclass(exc_type, errors::TaskCancelledError) || is_subclass(exc_type, imp::asyncio_cancelled_error());
    session_fields::state.set(self, cancelled ? types::state_cancelled() : types::state_failed());
}

Coro session_aexit(py::object self, py::object exc_type, py::object exc, py::object tb) {
    members_of(self).ended = true;
    // The completion below runs whatever the teardown did, a cancellation
    // included; the teardown's error then goes on.
    Outcome torn_down = co_await outcome_of(teardown(self, exc_type.is_none()));
    set_end_state(self, exc_type);
    co_await call_method(members_of(self).session_manager, n_release, session_fields::id.get(self));
    if (!torn_down) torn_down.rethrow();
    co_return py::bool_(false);
}

// -- a desktop released under its task -------------------------------------------

// The run whose agent task is still running, or None.
py::object running_run(const SessionMembers &m) {
    if (!m.last_agent_task || !m.last_agent_run || m.last_agent_run.is_none()) return py::none();
    if (truthy(call_method(m.last_agent_task, n_done))) return py::none();
    return m.last_agent_run;
}

// -- accessors -------------------------------------------------------------------

py::object accessor(py::handle self, py::object SessionMembers::*field, const ImportedName &cls) {
    SessionMembers &m = members_of(self);
    py::object &made = m.*field;
    if (!made) made = cls()(self);
    return made;
}

py::object task_of(py::object self) { return accessor(self, &SessionMembers::task_accessor, task_accessor); }
py::object desktop_of(py::object self) { return accessor(self, &SessionMembers::desktop_accessor, desktop_accessor); }
py::object sandbox_of(py::object self) { return accessor(self, &SessionMembers::sandbox_accessor, sandbox_accessor); }
py::object stream_of(py::object self) { return accessor(self, &SessionMembers::stream_accessor, stream_accessor); }
py::object takeover_of(py::object self) { return accessor(self, &SessionMembers::takeover_accessor, takeover_accessor); }

// -- what Python reads of the C++ members ------------------------------------------

py::object get_active_run_ctx(py::object self) { return or_none(members_of(self).active_run_ctx); }
void set_active_run_ctx_prop(py::object self, py::object value) { members_of(self).active_run_ctx = value; }
// A Layer 2 task table, made on first use.
py::dict task_table(py::object &table) {
    if (!table) table = py::dict();
    return py::reinterpret_borrow<py::dict>(table);
}
py::object get_task_queues(py::object self) { return task_table(members_of(self).task_queues); }
py::object get_task_objects(py::object self) { return task_table(members_of(self).task_objects); }
py::object get_session_manager(py::object self) { return or_none(members_of(self).session_manager); }
py::object get_ended(py::object self) { return py::bool_(members_of(self).ended); }
// The owned agent tasks that have not finished yet, as a new set.
py::object get_agent_tasks(py::object self) {
    py::set tasks;
    for (const py::object &task : members_of(self).agent_tasks) tasks.add(task);
    return tasks;
}
py::object get_task_accessor(py::object self) { return or_none(members_of(self).task_accessor); }
py::object get_desktop_accessor(py::object self) { return or_none(members_of(self).desktop_accessor); }
py::object get_sandbox_accessor(py::object self) { return or_none(members_of(self).sandbox_accessor); }
py::object get_stream_accessor(py::object self) { return or_none(members_of(self).stream_accessor); }
py::object get_takeover_accessor(py::object self) { return or_none(members_of(self).takeover_accessor); }

void init_module(py::module_ &m) {
    State &st = state.init(m);
    st.task_done = make_function(m, "_agent_task_done", task_done, {"task"});
    m.doc() = "The session: a scoped lease on one remote desktop, with its Layer 2 accessors.";
    // How long leaving waits, per round, for a cancelled agent task to end.
    m.attr("_AGENT_STOP_SECONDS") = 5.0;
    ClassBuilder(m, "Session")
        .native()
        .doc("A scoped lease on one remote desktop, made by SessionManager.create().\n\n"
             "Ties the session id to its AgentRunner (which owns the sandbox) and its artifact store,\n"
             "carries the lifecycle state and the teardown disposition, and offers the accessors task,\n"
             "desktop, sandbox, stream and takeover. Leaving the `async with` block stops the session's\n"
             "agent tasks, snapshots (clean end under SandboxDisposition.SNAPSHOT) or destroys the\n"
             "desktop, fixes the end state and releases the session from its manager.")
        .def("__init__", session_init,
             {"self", kwonly("session_id"), kwonly("runner"), kwonly("artifact_store"), kwonly("session_manager")})
        .def("__aenter__", session_aenter, {"self"}, "Moves the session from PENDING to STARTING.")
        .def("__aexit__", session_aexit, {"self", "exc_type", "exc", "tb"},
             "Tears the desktop down, sets the end state and releases the session; never suppresses.")
        .property("task", task_of, "The TaskAccessor: create, run, wait for, get and cancel agent tasks.")
        .property("desktop", desktop_of, "The DesktopAccessor: direct mouse, keyboard, screenshot and file actions.")
        .property("sandbox", sandbox_of, "The SandboxAccessor: prepare, snapshot, reset and clean up the desktop.")
        .property("stream", stream_of, "The StreamAccessor: iterate one task's events.")
        .property("takeover", takeover_of, "The TakeoverAccessor: hand the desktop to a person and back.")
        .property("_active_run_ctx", get_active_run_ctx, set_active_run_ctx_prop)
        .property("_task_queues", get_task_queues)
        .property("_task_objects", get_task_objects)
        .property("_session_manager", get_session_manager)
        .property("_ended", get_ended)
        .property("_agent_tasks", get_agent_tasks)
        .property("_task_accessor", get_task_accessor)
        .property("_desktop_accessor", get_desktop_accessor)
        .property("_sandbox_accessor", get_sandbox_accessor)
        .property("_stream_accessor", get_stream_accessor)
        .property("_takeover_accessor", get_takeover_accessor)
        .build();
}

}  // namespace
}  // namespace session

// ---- what other modules use --------------------------------------------------------

py::object active_run_ctx(py::handle s) { return session::or_none(session::members_of(s).active_run_ctx); }
void set_active_run_ctx(py::handle s, py::handle run_ctx) {
    session::members_of(s).active_run_ctx = py::reinterpret_borrow<py::object>(run_ctx);
}
py::dict task_queues(py::handle s) { return session::task_table(session::members_of(s).task_queues); }
py::dict task_objects(py::handle s) { return session::task_table(session::members_of(s).task_objects); }
py::object manager_of(py::handle s) { return session::or_none(session::members_of(s).session_manager); }
bool has_ended(py::handle s) { return session::members_of(s).ended; }

std::pair<py::object, py::object> takeover_holder(py::handle s) {
    session::SessionMembers &m = session::members_of(s);
    return {session::or_none(m.takeover_task), session::or_none(m.takeover_run)};
}
void set_takeover_holder(py::handle s, py::handle task_id, py::handle run_ctx) {
    session::SessionMembers &m = session::members_of(s);
    m.takeover_task = py::reinterpret_borrow<py::object>(task_id);
    m.takeover_run = py::reinterpret_borrow<py::object>(run_ctx);
}

void own_agent_task(py::handle s, py::handle task, void (*on_end)(py::handle task)) {
    session::SessionMembers &m = session::members_of(s);
    m.agent_tasks.push_back(py::reinterpret_borrow<py::object>(task));
    session::task_owners()[task.ptr()] = session::Owner{s.ptr(), on_end};
    try {
        add_done_callback_quietly(task, session::state->task_done);
    } catch (...) {
        session::task_owners().erase(task.ptr());
        m.agent_tasks.pop_back();
        throw;
    }
    m.last_agent_task = py::reinterpret_borrow<py::object>(task);
    m.last_agent_run = session::or_none(m.active_run_ctx);
}

// A task whose desktop goes must not go on against it (a destroyed
// provider's calls fail with whatever its SDK says, a reset's new desktop is
// not the task's): it ends with TASK_FAILED saying why, put before its agent
// is stopped so that it is the first terminal event its reader finds. A
// session left without a desktop, whose work was cut, becomes FAILED before
// anything is awaited, so no end of the session that follows makes it look
// completed; one that gets a new desktop (a reset) goes on running, its
// takeover of the ended task over.
Coro release_desktop(py::object self, std::string by, bool replaced) {
    py::object run = session::running_run(session::members_of(self));
    py::object runner = session_fields::runner.get(self);
    if (!run.is_none()) {
        py::str why("The task's desktop was released by " + by + " while the task ran.");
        types::run_context_fields::desktop_released.set(run, why);
        if (!replaced) {
            session_fields::state.set(self, types::state_failed());
        } else if (equals(session_fields::state.get(self), types::state_paused())) {
            session_fields::state.set(self, transition()(types::state_paused(), types::state_running()));
        }
        set_takeover_holder(self, py::none(), py::none());
        py::object task_id = types::run_context_fields::session.get(run).attr(n_task_id);
        py::object event = types::task_event()(py::arg("event_type") = types::kTaskFailed, py::arg("task_id") = task_id,
                                               py::arg("timestamp") = types::utc_now(), py::arg("error") = why);
        try {
            call_method(types::run_context_fields::event_queue.get(run), n_put_nowait, event);
        } catch (py::error_already_set &e) {
            if (!e.matches(imp::asyncio_queue_full())) throw;
            // Its reader is behind: the task's end reaches it through its
            // agent's end (see agent.runner's on_task_ending).
        }
        co_await session::stop_agent_tasks(self);
    }
    co_await call_method(runner, n_cleanup);
    co_return py::none();
}

py::object agent_task_of(py::handle s, py::handle run_ctx) {
    session::SessionMembers &m = session::members_of(s);
    if (!m.last_agent_task || run_ctx.is_none() || !m.last_agent_run || m.last_agent_run.ptr() != run_ctx.ptr()) return py::none();
    return m.last_agent_task;
}

}  // namespace mrcu::session

MRCU_MODULE(mrcu::session::session::kModule, mrcu::session::session::init_module);
