// mirel_computer_use.session.manager: the per-client registry of open
// sessions and of the task ids that route takeovers to them.
//
// Everything runs on the caller's event loop, and every change of the maps
// is a plain synchronous step between two awaits, so none can interleave
// with another: no lock is needed. `_sessions` maps session ids to the open
// sessions, `_task_sessions` task ids to their session's id, and
// `_session_tasks` a session id to its task id (or to a list of them, while
// it has more than one), so that releasing a session touches only its own
// tasks, however many sessions are open.
//
// The manager makes the artifact store of its configuration once, on its
// first session, and hands that one store to every session it makes.
#include <string>

#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/scope_exit.hpp"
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
using namespace mrcu::names;
namespace {

constexpr const char *kModule = "mirel_computer_use.session.manager";

ModuleState<> state{kModule};

constinit Name n_sessions{"_sessions"};
constinit Name n_task_sessions{"_task_sessions"};
constinit Name n_session_tasks{"_session_tasks"};
constinit Name n_values{"values"};
constinit Name n_FIRST_COMPLETED{"FIRST_COMPLETED"};
constinit Keywords kw_session{"session_id", "runner", "artifact_store", "session_manager"};

py::object logger() { return state.attr("logger"); }

// A log call never fails the operation that logs (observability::log_quietly).
template <typename... A>
void log(const char *level, A &&...args) {
    observability::log_quietly(logger(), level, std::forward<A>(args)...);
}

py::dict map_of(py::handle self, const Name &name) { return py::reinterpret_steal<py::dict>(getattr(self, name).release()); }

// -- registry of sessions and tasks ---------------------------------------------

void manager_init(py::object self, py::object config) {
    setattr(self, n_config, config);
    setattr(self, n_sessions, py::dict());
    setattr(self, n_task_sessions, py::dict());
    setattr(self, n_session_tasks, py::dict());
    setattr(self, n_artifact_store, py::none());
}

// The store of the manager's configuration, made by its first session.
py::object artifact_store(py::handle self, py::handle config) {
    py::object store = getattr(self, n_artifact_store);
    if (store.is_none()) {
        store = call_method(registry::get_registry()(), n_resolve_artifact, getattr(config, n_artifact), config);
        setattr(self, n_artifact_store, store);
    }
    return store;
}

Coro create(py::object self) {
    py::object config = getattr(self, n_config);
    py::object session_id = uuid4_text();
    py::object store = artifact_store(self, config);
    py::object runner = agent::agent_runner()(config, store, session_id);
    py::object session = call_keywords(session_class(), kw_session, session_id, runner, store, self);
    if (PyDict_SetItem(map_of(self, n_sessions).ptr(), session_id.ptr(), session.ptr()) < 0) throw py::error_already_set();
    py::dict fields;
    fields[n_session_id] = session_id;
    observability::log_fields(logger(), "info", "session_created", fields);
    co_return session;
}

// Records task_id among its session's tasks in `_session_tasks`: the task id
// itself while it is the only one, a list beyond.
void index_task(py::handle self, py::handle session_id, py::handle task_id) {
    py::dict index = map_of(self, n_session_tasks);
    PyObject *known = PyDict_GetItemWithError(index.ptr(), session_id.ptr());
    if (!known && PyErr_Occurred()) throw py::error_already_set();
    int r;
    if (!known) {
        r = PyDict_SetItem(index.ptr(), session_id.ptr(), task_id.ptr());
    } else if (PyList_CheckExact(known)) {
        r = PyList_Append(known, task_id.ptr());
    } else {
        py::list both;
        both.append(known);
        both.append(task_id);
        r = PyDict_SetItem(index.ptr(), session_id.ptr(), both.ptr());
    }
    if (r < 0) throw py::error_already_set();
}

void unindex_task(py::handle self, py::handle session_id, py::handle task_id) {
    py::dict index = map_of(self, n_session_tasks);
    PyObject *known = PyDict_GetItemWithError(index.ptr(), session_id.ptr());
    if (!known) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (PyList_CheckExact(known)) {
        py::list tasks = py::reinterpret_borrow<py::list>(known);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(known); ++i) {
            if (equals(PyList_GET_ITEM(known, i), task_id)) {
                if (PySequence_DelItem(known, i) < 0) throw py::error_already_set();
                break;
            }
        }
        if (PyList_GET_SIZE(known) == 0 && PyDict_DelItem(index.ptr(), session_id.ptr()) < 0) throw py::error_already_set();
    } else if (equals(known, task_id)) {
        if (PyDict_DelItem(index.ptr(), session_id.ptr()) < 0) throw py::error_already_set();
    }
}

// Whether a debug line would be written at all: the line's fields are not
// even gathered for a logger that drops it.
bool debug_enabled() { return observability::enabled(logger(), observability::kDebug); }

Coro register_task(py::object self, py::object session_id, py::object task_id) {
    py::dict routes = map_of(self, n_task_sessions);
    PyObject *before = PyDict_GetItemWithError(routes.ptr(), task_id.ptr());
    if (!before && PyErr_Occurred()) throw py::error_already_set();
    if (before) unindex_task(self, py::handle(before), task_id);
    if (PyDict_SetItem(routes.ptr(), task_id.ptr(), session_id.ptr()) < 0) throw py::error_already_set();
    index_task(self, session_id, task_id);
    if (debug_enabled()) log("debug", "task_registered", py::arg("task_id") = task_id, py::arg("session_id") = session_id);
    co_return py::none();
}

Coro unregister_task(py::object self, py::object task_id) {
    py::dict routes = map_of(self, n_task_sessions);
    PyObject *session_id = PyDict_GetItemWithError(routes.ptr(), task_id.ptr());
    if (!session_id) {
        if (PyErr_Occurred()) throw py::error_already_set();
        co_return py::none();
    }
    py::object owner = py::reinterpret_borrow<py::object>(session_id);
    if (PyDict_DelItem(routes.ptr(), task_id.ptr()) < 0) throw py::error_already_set();
    unindex_task(self, owner, task_id);
    co_return py::none();
}

py::object get_session_by_task(py::object self, py::object task_id) {
    py::dict tasks = map_of(self, n_task_sessions);
    if (!tasks.contains(task_id)) raise(PyExc_KeyError, "No session found for task_id=" + repr_of(task_id));
    py::object session_id = tasks[task_id];
    py::dict sessions = map_of(self, n_sessions);
    if (!sessions.contains(session_id)) raise(PyExc_KeyError, "Session " + repr_of(session_id) + " not found (may have been released)");
    return sessions[session_id];
}

// Drops `key` from `map` if it is there.
void discard(py::handle map, py::handle key) {
    if (PyDict_DelItem(map.ptr(), key.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
}

// Forgets the session and its task ids: only its own, through the index.
Coro release(py::object self, py::object session_id) {
    discard(map_of(self, n_sessions), session_id);
    py::dict index = map_of(self, n_session_tasks);
    PyObject *found = PyDict_GetItemWithError(index.ptr(), session_id.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found) {
        py::object owned = py::reinterpret_borrow<py::object>(found);
        discard(index, session_id);
        py::dict routes = map_of(self, n_task_sessions);
        auto forget = [&](py::handle task_id) {
            PyObject *route = PyDict_GetItemWithError(routes.ptr(), task_id.ptr());
            if (!route && PyErr_Occurred()) throw py::error_already_set();
            if (route && equals(route, session_id)) discard(routes, task_id);
        };
        if (PyList_CheckExact(owned.ptr())) {
            for (py::handle task_id : py::list(owned)) forget(task_id);
        } else {
            forget(owned);
        }
    }
    if (debug_enabled()) log("debug", "Session released: %s", session_id);
    co_return py::none();
}

Coro release_all(py::object self) {
    py::list open = map_of(self, n_sessions).attr(n_values)();
    // One after another: a failing cleanup is logged and the next session
    // is still cleaned; a cancellation ends it all here.
    for (py::handle session : open) {
        // A task still running there ends with an error saying so.
        Outcome cleaned = co_await try_await(release_desktop(py::reinterpret_borrow<py::object>(session), "SessionManager.release_all()"));
        if (!cleaned)
            log("warning", "Error during release_all cleanup for %s: %s", session.attr(n_session_id),
                urls::without_secrets(py::str(cleaned.error())));
    }
    map_of(self, n_sessions).clear();
    map_of(self, n_task_sessions).clear();
    map_of(self, n_session_tasks).clear();
    co_return py::none();
}

// -- takeover routing ------------------------------------------------------------

double pause_timeout() { return state.attr("_TAKEOVER_PAUSE_TIMEOUT").cast<double>(); }

// The text as it is (outside text, a lone surrogate included), or "".
py::object non_empty_text(py::handle value) {
    if (value.is_none() || !PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) return py::str("");
    return py::reinterpret_borrow<py::object>(value);
}

bool agent_ended(py::handle agent_task) { return !agent_task.is_none() && truthy(agent_task.attr(n_done)()); }

// Whether the run's agent has entered its pause routine: from there on a
// resume's message reaches it (the routine hands it over on its way out).
bool agent_in_pause(py::handle run_ctx) {
    return truthy(run_ctx.attr(types::run_context_fields::paused_event).attr(n_is_set)()) ||
           !py::getattr(run_ctx, py::handle(types::run_context_fields::pending_takeover_reason), py::none()).is_none();
}

[[noreturn]] void raise_agent_ended(py::handle task_id) {
    raise(errors::MirelComputerUseError, "Cannot take over task " + repr_of(task_id) + ": its agent has already ended");
}

// Waits up to the pause bound for the agent of the run to reach its pause
// point, or for what means it never will: its task ending, or a resume
// (takeover.resume(), or a task's cancel(), which wakes a paused agent) that
// comes first. Gives whether it reported the pause. The helper tasks
// waiting on the signals are never left behind, however this wait is left.
Coro wait_for_pause(py::object run_ctx, py::object agent_task) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    py::object paused = loop.attr(n_create_task)(run_ctx.attr(types::run_context_fields::paused_event).attr(n_wait)());
    py::object resumed = loop.attr(n_create_task)(run_ctx.attr(types::run_context_fields::resume_event).attr(n_wait)());
    ScopeExit stop([&] {
        for (py::handle waiter : {paused, resumed})
            if (!truthy(waiter.attr(n_done)())) waiter.attr(n_cancel)();
    });
    py::set any;
    any.add(paused);
    any.add(resumed);
    if (!agent_task.is_none()) any.add(agent_task);
    py::object first_completed = py::reinterpret_borrow<py::object>(n_FIRST_COMPLETED.ptr());
    co_await imp::asyncio_wait()(any, py::arg("timeout") = pause_timeout(), py::arg("return_when") = first_completed);
    co_return py::bool_(truthy(paused.attr(n_done)()) && !truthy(paused.attr(n_cancelled)()));
}

// Why a takeover that start() asked for never came into force, once its
// wait has ended without the agent's pause; empty while it still stands
// (the agent mid-step past the pause bound: it pauses at its next point).
std::string why_no_takeover(py::handle session, py::handle task_id, py::handle run_ctx, py::handle agent_task) {
    if (!types::run_context_fields::desktop_released.get(run_ctx).is_none()) return "its desktop was released before its agent paused";
    if (types::cancel_requested(run_ctx)) return "it was cancelled before its agent paused";
    if (mrcu::session::has_ended(session)) return "its session ended before its agent paused";
    auto [holder, holder_run] = takeover_holder(session);
    bool ours = equals(session_fields::state.get(session), types::state_paused()) && !holder.is_none() && equals(holder, task_id) &&
                holder_run.ptr() == run_ctx.ptr();
    if (!ours) return "it was resumed before its agent paused";
    if (agent_ended(agent_task)) return "its agent has already ended";
    return {};
}

Coro takeover_start(py::object self, py::object task_id) {
    py::object session = get_session_by_task(self, task_id);
    py::object run_ctx;
    bool must_wait = false;
    py::object current = session_fields::state.get(session);
    if (equals(current, types::state_paused())) {
        // The task that holds the takeover, whichever id this call gave.
        py::object holder = takeover_holder(session).first;
        raise(errors::TakeoverInProgressError, "Takeover already in progress for task " + repr_of(holder.is_none() ? task_id : holder));
    }
    run_ctx = active_run_ctx(session);
    py::object next = transition()(current, types::state_paused());
    // An agent that has ended never reaches a pause point: nothing is
    // paused for it, and the caller learns at once instead of after the
    // pause bound.
    py::object agent_task = run_ctx.is_none() ? py::object(py::none()) : agent_task_of(session, run_ctx);
    if (agent_ended(agent_task)) raise_agent_ended(task_id);
    session_fields::state.set(session, next);
    set_takeover_holder(session, task_id, run_ctx.is_none() ? py::object(py::none()) : run_ctx);
    if (!run_ctx.is_none()) {
        // An agent that already sits in its pause routine (it paused by
        // itself and nobody marked the session yet) would never report a
        // second time: clearing its signals would only make this wait
        // run out. The takeover is in force as it is.
        bool already_paused = truthy(run_ctx.attr(types::run_context_fields::paused_event).attr(n_is_set)()) &&
                              !truthy(run_ctx.attr(types::run_context_fields::resume_event).attr(n_is_set)());
        if (!already_paused) {
            run_ctx.attr(types::run_context_fields::paused_event).attr(n_clear)();
            run_ctx.attr(types::run_context_fields::resume_event).attr(n_clear)();
            must_wait = true;
        }
    }
    if (must_wait) {
        py::object paused_in_time = co_await wait_for_pause(run_ctx, agent_task);
        if (!truthy(paused_in_time)) {
            std::string why = why_no_takeover(session, task_id, run_ctx, agent_task);
            if (why.empty()) {
                log("warning", "takeover_start: agent did not pause within 60 s for task %s (still mid-step) \u2014 returning anyway",
                    task_id);
            } else {
                // What this start put in force is undone, unless something
                // else has moved the session on already (a resume, a
                // cancel, a reset) or the session is being left, which
                // keeps its state.
                auto [holder, holder_run] = takeover_holder(session);
                if (equals(session_fields::state.get(session), types::state_paused()) && holder_run.ptr() == run_ctx.ptr()) {
                    run_ctx.attr(types::run_context_fields::resume_event).attr(n_set)();
                    if (!mrcu::session::has_ended(session)) {
                        session_fields::state.set(session, transition()(types::state_paused(), types::state_running()));
                        set_takeover_holder(session, py::none(), py::none());
                    }
                }
                raise(errors::MirelComputerUseError, "Cannot take over task " + repr_of(task_id) + ": " + why);
            }
        }
    }
    py::object vnc_url = non_empty_text(agent::runner_fields::stream_url.get(session_fields::runner.get(session)));
    py::object last_message = run_ctx.is_none() ? py::object(py::str(""))
                                                : non_empty_text(types::run_context_fields::last_message.get(run_ctx));
    log("info", "Takeover started: task_id=%s", task_id);
    co_return types::takeover_context()(py::arg("task_id") = task_id, py::arg("reason") = "CALLER_INITIATED", py::arg("vnc_url") = vnc_url,
                                        py::arg("last_message") = last_message);
}

Coro takeover_mark_paused(py::object self, py::object task_id) {
    py::object session = get_session_by_task(self, task_id);
    py::object current = session_fields::state.get(session);
    if (!equals(current, types::state_paused())) {
        session_fields::state.set(session, transition()(current, types::state_paused()));
        set_takeover_holder(session, task_id, active_run_ctx(session));
    }
    log("debug", "Session marked paused: task_id=%s", task_id);
    co_return py::none();
}

Coro takeover_resume(py::object self, py::object task_id, py::object message) {
    py::object session = get_session_by_task(self, task_id);
    py::object current = session_fields::state.get(session);
    if (!equals(current, types::state_paused()))
        raise(errors::TakeoverNotActiveError, "Session for task " + repr_of(task_id) + " is not paused (state=" + str_of(current) + ")");
    py::object run_ctx = active_run_ctx(session);
    if (!run_ctx.is_none() && !message.is_none() && !agent_in_pause(run_ctx))
        // Its agent would see the resume before any pause and go on without
        // ever reading the message.
        raise(errors::TakeoverNotActiveError, "Cannot resume task " + repr_of(task_id) +
                                                  " with a message: its agent has not paused yet, and only a paused agent reads one; "
                                                  "wait for TAKEOVER_STARTED, or resume without a message");
    if (!run_ctx.is_none()) {
        if (!message.is_none()) run_ctx.attr(types::run_context_fields::handoff_message) = message;
        run_ctx.attr(types::run_context_fields::resume_event).attr(n_set)();
    }
    session_fields::state.set(session, transition()(types::state_paused(), types::state_running()));
    set_takeover_holder(session, py::none(), py::none());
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
             "Pauses the task's session for a person and waits (up to 60 s) for its agent to pause.\n\n"
             "Raises MirelComputerUseError, and leaves the session as it was, when the agent of the run\n"
             "under way has already ended (or ends before it pauses). With no run under way (before the\n"
             "first task, or once a task was waited for or cancelled) it only marks the session PAUSED.\n"
             "Raises TakeoverInProgressError, naming the task that holds it, while a takeover is in force.")
        .def("takeover_mark_paused", takeover_mark_paused, {"self", "task_id"},
             "Records that the task's agent paused by itself: the session becomes PAUSED.")
        .def("takeover_resume", takeover_resume, {"self", "task_id", arg("message", py::none())},
             "Hands the desktop back to the agent, with an optional guidance message.")
        .build();
}

}  // namespace
}  // namespace mrcu::session::manager

MRCU_MODULE(mrcu::session::manager::kModule, mrcu::session::manager::init_module);
