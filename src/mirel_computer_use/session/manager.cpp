// mirel_computer_use.session.manager: the per-client registry of open
// sessions and of the task ids that route takeovers to them.
//
// Everything runs on the caller's event loop; the one asyncio lock guards the
// two maps, and no locked section waits for anything but the lock itself, so
// the lock is never held across a sandbox call, a cleanup or a log line.
#include <string>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/registry.hpp"
#include "mirel_computer_use/agent/runner.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/session/session.hpp"
#include "mirel_computer_use/session/state.hpp"

namespace mrcu::session::manager {
namespace {

constexpr const char *kModule = "mirel_computer_use.session.manager";

ModuleState<> state{kModule};

py::object logger() { return state.attr("logger"); }

// A log call never fails the operation that logs (observability::log_quietly).
template <typename... A>
void log(const char *level, A &&...args) {
    observability::log_quietly(logger(), level, std::forward<A>(args)...);
}

py::object paused() { return types::session_state().attr("PAUSED"); }

// Releases the manager's lock when the locked section is left, also by an
// error. The sections hold it only across plain map operations.
struct LockHeld {
    py::object lock;
    ~LockHeld() {
        try {
            lock.attr("release")();
        } catch (...) {
        }
    }
};

// -- registry of sessions and tasks ---------------------------------------------

void manager_init(py::object self, py::object config) {
    self.attr("_config") = config;
    self.attr("_sessions") = py::dict();
    self.attr("_task_sessions") = py::dict();
    self.attr("_lock") = imp::asyncio_lock()();
}

Coro create(py::object self) {
    py::object config = self.attr("_config");
    py::str session_id(imp::uuid_uuid4()());
    py::object store = registry::get_registry()().attr("resolve_artifact")(config.attr("artifact"), config);
    py::object runner = agent::agent_runner()(config, store, session_id);
    py::object session = session_class()(py::arg("session_id") = session_id, py::arg("runner") = runner,
                                         py::arg("artifact_store") = store, py::arg("session_manager") = self);
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    {
        LockHeld held{lock};
        self.attr("_sessions")[session_id] = session;
    }
    log("info", "session_created", py::arg("session_id") = session_id);
    co_return session;
}

Coro register_task(py::object self, py::object session_id, py::object task_id) {
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    {
        LockHeld held{lock};
        self.attr("_task_sessions")[task_id] = session_id;
    }
    log("debug", "task_registered", py::arg("task_id") = task_id, py::arg("session_id") = session_id);
    co_return py::none();
}

Coro unregister_task(py::object self, py::object task_id) {
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    LockHeld held{lock};
    self.attr("_task_sessions").attr("pop")(task_id, py::none());
    co_return py::none();
}

py::object get_session_by_task(py::object self, py::object task_id) {
    py::dict tasks = self.attr("_task_sessions");
    if (!tasks.contains(task_id)) raise(PyExc_KeyError, "No session found for task_id=" + repr_of(task_id));
    py::object session_id = tasks[task_id];
    py::dict sessions = self.attr("_sessions");
    if (!sessions.contains(session_id))
        raise(PyExc_KeyError, "Session " + repr_of(session_id) + " not found (may have been released)");
    return sessions[session_id];
}

Coro release(py::object self, py::object session_id) {
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    {
        LockHeld held{lock};
        self.attr("_sessions").attr("pop")(session_id, py::none());
        py::dict tasks = self.attr("_task_sessions");
        py::list owned;
        for (auto item : tasks)
            if (equals(item.second, session_id)) owned.append(item.first);
        for (py::handle task_id : owned)
            if (PyDict_DelItem(tasks.ptr(), task_id.ptr()) != 0) throw py::error_already_set();
    }
    log("debug", "Session released: %s", session_id);
    co_return py::none();
}

Coro release_all(py::object self) {
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    py::list open;
    {
        LockHeld held{lock};
        open = py::list(self.attr("_sessions").attr("values")());
    }
    // One after another, without the lock: a failing cleanup is logged and
    // the next session is still cleaned; a cancellation ends it all here.
    for (py::handle session : open) {
        Outcome cleaned = co_await try_await(session.attr("runner").attr("cleanup")());
        if (!cleaned)
            log("warning", "Error during release_all cleanup for %s: %s", session.attr("session_id"),
                urls::without_secrets(py::str(cleaned.error())));
    }
    co_await lock.attr("acquire")();
    LockHeld held{lock};
    self.attr("_sessions").attr("clear")();
    self.attr("_task_sessions").attr("clear")();
    co_return py::none();
}

// -- takeover routing ------------------------------------------------------------

double pause_timeout() { return state.attr("_TAKEOVER_PAUSE_TIMEOUT").cast<double>(); }

// The text as it is (outside text, a lone surrogate included), or "".
py::object non_empty_text(py::handle value) {
    if (value.is_none() || !PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) return py::str("");
    return py::reinterpret_borrow<py::object>(value);
}

Coro takeover_start(py::object self, py::object task_id) {
    py::object session = get_session_by_task(self, task_id);
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    py::object run_ctx;
    bool must_wait = false;
    {
        LockHeld held{lock};
        py::object state = session.attr("state");
        if (equals(state, paused()))
            raise(errors::TakeoverInProgressError, "Takeover already in progress for task " + repr_of(task_id));
        session.attr("state") = transition()(state, paused());
        run_ctx = session.attr("_active_run_ctx");
        if (!run_ctx.is_none()) {
            // An agent that already sits in its pause routine (it paused by
            // itself and nobody marked the session yet) would never report a
            // second time: clearing its signals would only make this wait
            // run out. The takeover is in force as it is.
            bool already_paused = truthy(run_ctx.attr("paused_event").attr("is_set")()) &&
                                  !truthy(run_ctx.attr("resume_event").attr("is_set")());
            if (!already_paused) {
                run_ctx.attr("paused_event").attr("clear")();
                run_ctx.attr("resume_event").attr("clear")();
                must_wait = true;
            }
        }
    }
    if (must_wait) {
        Outcome paused = co_await try_await(imp::asyncio_wait_for()(run_ctx.attr("paused_event").attr("wait")(), pause_timeout()));
        if (!paused) {
            if (!paused.matches(PyExc_TimeoutError)) paused.rethrow();
            log("warning", "takeover_start: agent did not pause within 60 s for task %s (still mid-step) \u2014 returning anyway",
                task_id);
        }
    }
    py::object vnc_url = non_empty_text(session.attr("runner").attr("_stream_url"));
    py::object last_message = run_ctx.is_none() ? py::object(py::str("")) : non_empty_text(run_ctx.attr("_last_message"));
    log("info", "Takeover started: task_id=%s", task_id);
    co_return types::takeover_context()(py::arg("task_id") = task_id, py::arg("reason") = "CALLER_INITIATED", py::arg("vnc_url") = vnc_url,
                                 py::arg("last_message") = last_message);
}

Coro takeover_mark_paused(py::object self, py::object task_id) {
    py::object session = get_session_by_task(self, task_id);
    py::object state = session.attr("state");
    if (!equals(state, paused())) session.attr("state") = transition()(state, paused());
    log("debug", "Session marked paused: task_id=%s", task_id);
    co_return py::none();
}

Coro takeover_resume(py::object self, py::object task_id, py::object message) {
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    {
        LockHeld held{lock};
        py::object session = get_session_by_task(self, task_id);
        py::object state = session.attr("state");
        if (!equals(state, paused()))
            raise(errors::TakeoverNotActiveError,
                  "Session for task " + repr_of(task_id) + " is not paused (state=" + str_of(state) + ")");
        py::object run_ctx = session.attr("_active_run_ctx");
        if (!run_ctx.is_none()) {
            if (!message.is_none()) run_ctx.attr("handoff_message") = message;
            run_ctx.attr("resume_event").attr("set")();
        }
        session.attr("state") = transition()(paused(), types::session_state().attr("RUNNING"));
    }
    log("info", "Takeover resumed: task_id=%s", task_id);
    co_return py::none();
}

void init_module(py::module_ &m) {
    state.init(m);
    m.doc() = "The session manager: open sessions, task routing and takeovers.";
    m.attr("logger") = observability::get_logger()("session_manager");
    // How long takeover_start waits for the agent to reach its pause point.
    m.attr("_TAKEOVER_PAUSE_TIMEOUT") = 60.0;
    ClassBuilder(m, "SessionManager")
        .doc("The per-client registry of open sessions and of the task ids that route takeovers to them.\n\n"
             "create() makes a Session with its own AgentRunner and artifact store; leaving the session\n"
             "releases it. release_all() destroys the desktops of every session still open.")
        .def("__init__", manager_init, {"self", "config"})
        .def("create", create, {"self"}, "Makes and records a new Session (state PENDING).")
        .def("register_task", register_task, {"self", "session_id", "task_id"}, "Routes task_id to session_id for takeovers.")
        .def("unregister_task", unregister_task, {"self", "task_id"}, "Forgets task_id; an unknown id is no error.")
        .def("_get_session_by_task", get_session_by_task, {"self", "task_id"})
        .def("release", release, {"self", "session_id"},
             "Forgets the session and all its task ids; the session object itself is untouched.")
        .def("release_all", release_all, {"self"},
             "Stops the recording and destroys the desktop of every open session, then forgets them all.")
        .def("takeover_start", takeover_start, {"self", "task_id"},
             "Pauses the task's session for a person and waits (up to 60 s) for its agent to pause.")
        .def("takeover_mark_paused", takeover_mark_paused, {"self", "task_id"},
             "Records that the task's agent paused by itself: the session becomes PAUSED.")
        .def("takeover_resume", takeover_resume, {"self", "task_id", arg("message", py::none())},
             "Hands the desktop back to the agent, with an optional guidance message.")
        .build();
}

}  // namespace
}  // namespace mrcu::session::manager

MRCU_MODULE(mrcu::session::manager::kModule, mrcu::session::manager::init_module);
