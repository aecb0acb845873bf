// mirel_computer_use.session.session: a scoped lease on one remote desktop.
//
// Ownership: the session holds its AgentRunner (which owns the sandbox, its
// recording and its snapshots) and its artifact store for its whole life,
// and it owns the asyncio tasks of the agents started in it (`_agent_tasks`):
// nothing else keeps a Layer 2 agent task alive, and a pending task that is
// only reachable through its own wait would be collected mid-run. Leaving
// the session stops those tasks before the desktop they drive is torn down,
// then fixes the end state and removes the session from its manager,
// whatever ended the scope.
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/session/accessor.hpp"
#include "mirel_computer_use/session/state.hpp"

namespace mrcu::session::session {
namespace {

constexpr const char *kModule = "mirel_computer_use.session.session";

ModuleState<> state{kModule};

py::object state_member(const char *name) { return types::session_state().attr(name); }

bool is_subclass(py::handle cls, py::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// -- construction and entering -------------------------------------------------

void session_init(py::object self, py::object session_id, py::object runner, py::object artifact_store, py::object session_manager) {
    self.attr("session_id") = session_id;
    self.attr("state") = state_member("PENDING");
    self.attr("runner") = runner;
    self.attr("artifact_store") = artifact_store;
    self.attr("_session_manager") = session_manager;
    self.attr("disposition") = types::sandbox_disposition().attr("DESTROY");
    self.attr("resume_token") = py::none();
    self.attr("_active_run_ctx") = py::none();
    self.attr("_task_queues") = py::dict();
    self.attr("_task_objects") = py::dict();
    self.attr("_task_accessor") = py::none();
    self.attr("_desktop_accessor") = py::none();
    self.attr("_sandbox_accessor") = py::none();
    self.attr("_stream_accessor") = py::none();
    self.attr("_takeover_accessor") = py::none();
    // The agent tasks started in this session that have not finished yet
    // (each removes itself when done), and whether leaving has begun: an
    // ended session provisions no desktop any more.
    self.attr("_agent_tasks") = py::set();
    self.attr("_ended") = py::bool_(false);
}

Coro session_aenter(py::object self) {
    self.attr("state") = transition()(self.attr("state"), state_member("STARTING"));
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
    for (py::handle task : py::list(self.attr("_agent_tasks")))
        if (!truthy(task.attr("done")())) pending.append(task);
    const double bound = state.attr("_AGENT_STOP_SECONDS").cast<double>();
    for (int round = 0; round < 2 && !pending.empty(); ++round) {
        for (py::handle task : pending) task.attr("cancel")();
        py::object outcome = co_await imp::asyncio_wait()(pending, py::arg("timeout") = bound);
        pending = py::list(outcome[py::int_(1)]);
    }
    if (!pending.empty()) {
        imp::logging_get_logger()(kModule).attr("warning")("%d agent task(s) of session %s did not stop within %.1f s",
                                                           py::len(pending), self.attr("session_id"), 2 * bound);
    }
    co_return py::none();
}

Coro end_desktop(py::object self, bool normal_end) {
    py::object runner = self.attr("runner");
    py::object disposition = self.attr("disposition");
    if (normal_end && disposition.is(types::sandbox_disposition().attr("SNAPSHOT"))) {
        Outcome finalized = co_await settle(runner.attr("finalize")(disposition));
        // A token minted before the teardown failed (a cancellation while
        // the desktop is destroyed, say) is still the caller's: it stays
        // reachable on the session.
        self.attr("resume_token") = finalized ? finalized.value() : py::object(runner.attr("_snapshot_token"));
        if (!finalized) finalized.rethrow();
    } else {
        co_await runner.attr("cleanup")();
    }
    co_return py::none();
}

// The desktop goes (or is snapshotted, by the disposition) on every way out
// of the scope: a cancellation that lands while the agents are being
// stopped (an asyncio.timeout around the block, say) is passed on only
// once the desktop is dealt with, since after leaving nothing else can
// reach it.
Coro teardown(py::object self, bool normal_end) {
    Outcome stopped = co_await settle(stop_agent_tasks(self));
    Outcome ended = co_await settle(end_desktop(self, normal_end));
    if (!stopped) stopped.rethrow();
    if (!ended) ended.rethrow();
    co_return py::none();
}

// The end state is decided by how the scope ended, never by how the teardown
// went, and is read after the teardown so that a takeover that changed the
// state meanwhile is taken into account.
void set_end_state(py::handle self, py::handle exc_type) {
    if (exc_type.is_none()) {
        py::object current = self.attr("state");
        if (equals(current, state_member("RUNNING"))) {
            self.attr("state") = transition()(current, state_member("COMPLETED"));
        } else if (equals(current, state_member("STARTING"))) {
            self.attr("state") = state_member("FAILED");
        }
        return;
    }
    bool cancelled = is_subclass(exc_type, errors::TaskCancelledError) || is_subclass(exc_type, imp::asyncio_cancelled_error());
    self.attr("state") = state_member(cancelled ? "CANCELLED" : "FAILED");
}

Coro session_aexit(py::object self, py::object exc_type, py::object exc, py::object tb) {
    self.attr("_ended") = py::bool_(true);
    // The completion below runs whatever the teardown did, a cancellation
    // included; the teardown's error then goes on.
    Outcome torn_down = co_await settle(teardown(self, exc_type.is_none()));
    set_end_state(self, exc_type);
    co_await self.attr("_session_manager").attr("release")(self.attr("session_id"));
    if (!torn_down) torn_down.rethrow();
    co_return py::bool_(false);
}

// -- accessors -------------------------------------------------------------------

py::object accessor(py::handle self, const char *field, const ImportedName &cls) {
    py::object made = self.attr(field);
    if (made.is_none()) {
        made = cls()(self);
        self.attr(field) = made;
    }
    return made;
}

py::object task_of(py::object self) { return accessor(self, "_task_accessor", task_accessor); }
py::object desktop_of(py::object self) { return accessor(self, "_desktop_accessor", desktop_accessor); }
py::object sandbox_of(py::object self) { return accessor(self, "_sandbox_accessor", sandbox_accessor); }
py::object stream_of(py::object self) { return accessor(self, "_stream_accessor", stream_accessor); }
py::object takeover_of(py::object self) { return accessor(self, "_takeover_accessor", takeover_accessor); }

void init_module(py::module_ &m) {
    state.init(m);
    m.doc() = "The session: a scoped lease on one remote desktop, with its Layer 2 accessors.";
    // How long leaving waits, per round, for a cancelled agent task to end.
    m.attr("_AGENT_STOP_SECONDS") = 5.0;
    ClassBuilder(m, "Session")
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
        .build();
}

}  // namespace
}  // namespace mrcu::session::session

MRCU_MODULE(mrcu::session::session::kModule, mrcu::session::session::init_module);
