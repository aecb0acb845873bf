// The public client: one-call streaming runs (Layer 1), runs to completion,
// explicit sessions (Layer 2), takeovers by task id and the release of
// resume tokens.
//
// Ownership: the client owns its configuration and one SessionManager for
// its whole life. Every run and every explicit session makes its own Session
// through a manager; a run's session owns the run's agent task, and the
// run's clean-up (which the stream calls exactly once) stops that task and
// leaves the session, which tears the desktop down. Whatever interrupts a
// run before its stream exists, a cancellation included, leaves the session
// at once, so no desktop is left running behind the caller's back.
#include <exception>
#include <string>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"

namespace {
using namespace mrcu;

constexpr const char *kModule = "mirel_computer_use.client";

constinit ImportedName config_class{"mirel_computer_use.config", "MirelComputerUseConfig"};
constinit ImportedName configure_logging{"mirel_computer_use.observability.logging", "configure_logging"};
constinit ImportedName init_tracing{"mirel_computer_use.observability.tracing", "init_tracing"};
constinit ImportedName init_metrics{"mirel_computer_use.observability.metrics", "init_metrics"};
constinit ImportedName session_manager_class{"mirel_computer_use.session.manager", "SessionManager"};
constinit ImportedName transition_fn{"mirel_computer_use.session.state", "transition"};
constinit ImportedName stream_client_class{"mirel_computer_use.stream.client", "StreamClient"};
constinit ImportedName get_registry{"mirel_computer_use.registry", "get_registry"};
constinit ImportedName resume_token_class{"mirel_computer_use.types", "ResumeToken"};
constinit ImportedName disposition_class{"mirel_computer_use.types", "SandboxDisposition"};
constinit ImportedName session_state{"mirel_computer_use.types", "SessionState"};
constinit ImportedName task_event{"mirel_computer_use.types", "TaskEvent"};
constinit ImportedName takeover_context{"mirel_computer_use.types", "TakeoverContext"};
constinit ImportedName takeover_response{"mirel_computer_use.types", "TakeoverResponse"};
constinit ImportedName load_dotenv{"dotenv", "load_dotenv"};
constinit ImportedName os_getcwd{"os", "getcwd"};
constinit ImportedName os_path_join{"os.path", "join"};
constinit ImportedName asyncio_queue{"asyncio", "Queue"};
constinit ImportedName asyncio_queue_empty{"asyncio", "QueueEmpty"};
constinit ImportedName asyncio_gather{"asyncio", "gather"};
constinit ImportedName asyncio_wait{"asyncio", "wait"};
constinit ImportedName asyncio_run{"asyncio", "run"};
constinit ImportedName asyncio_cancelled_error{"asyncio", "CancelledError"};
constinit ImportedName inspect_isawaitable{"inspect", "isawaitable"};
constinit ImportedName threading_current_thread{"threading", "current_thread"};
constinit ImportedName threading_main_thread{"threading", "main_thread"};

PyObject *g_module = nullptr;  // kept for the life of the interpreter

py::object module_attr(const char *name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

py::object logger() { return module_attr("logger"); }

py::object partial(const char *fn, py::tuple bound) { return imp::functools_partial()(module_attr(fn), *bound); }

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string repr_of_text(py::handle obj) { return py::repr(obj).cast<std::string>(); }

bool is_empty_text(py::handle value) { return value.is_none() || !truthy(value); }

// ---- construction and resume input ----------------------------------------------

py::object client_init(py::object self, py::object config) {
    if (config.is_none()) {
        // Only the working directory's .env, the file the settings read
        // too: a .env of some parent directory is not this program's.
        load_dotenv()(py::arg("dotenv_path") = os_path_join()(os_getcwd()(), ".env"));
        config = config_class()();
    }
    config.attr("validate_for_sandbox")();
    self.attr("_config") = config;
    config.attr("apply")(py::arg("mutate_env") = true);
    configure_logging()(config);
    init_tracing()(config);
    init_metrics()(config);
    self.attr("_session_manager") = session_manager_class()(config);
    self.attr("_signals_registered") = py::bool_(false);
    self.attr("_shutdown_task") = py::none();
    return py::none();
}

py::object is_blank_resume(py::object resume_from) {
    if (resume_from.is_none()) return py::bool_(true);
    if (PyUnicode_Check(resume_from.ptr())) {
        std::string text = text_of(resume_from.attr("strip")().attr("lower")());
        return py::bool_(text.empty() || text == "null" || text == "none" || text == "{}");
    }
    if (PyDict_Check(resume_from.ptr())) return py::bool_(PyDict_Size(resume_from.ptr()) == 0);
    return py::bool_(false);
}

void refuse_other_provider(py::handle token, py::handle config, const char *ending) {
    py::object provider = token.attr("provider");
    py::object sandbox = config.attr("sandbox");
    if (!equals(provider, sandbox))
        raise(errors::get("ProviderMismatchError"),
              "ResumeToken provider " + repr_of_text(provider) + " does not match configured sandbox " + repr_of_text(sandbox) + ending);
}

py::object resolve_resume(py::object cls, py::object resume_from, py::object disposition, py::object config) {
    py::object token = py::none();
    if (!truthy(is_blank_resume(resume_from))) token = resume_token_class().attr("coerce")(resume_from);
    if (!token.is_none()) refuse_other_provider(token, config, "; resume must use the same provider.");
    py::object coerce = disposition_class().attr("coerce");
    py::object resolved;
    if (!disposition.is_none()) {
        resolved = coerce(disposition);
    } else if (!token.is_none()) {
        resolved = disposition_class().attr("SNAPSHOT");
    } else {
        resolved = coerce(config.attr("default_disposition"));
    }
    return py::make_tuple(token, resolved);
}

// ---- the one-call run -------------------------------------------------------------

Coro upload_file(py::object runner, py::object file) {
    py::object path = file.attr("path");
    py::object failure;
    try {
        co_await runner.attr("_sandbox").attr("write_file")(path, file.attr("data"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    if (failure) {
        logger().attr("warning")("Failed to upload file %s: %s", path, failure);
    } else {
        logger().attr("debug")("Uploaded file to sandbox: %s", path);
    }
    co_return py::none();
}

Coro task_ending(py::object runner, py::object paths, py::object event) {
    co_return co_await runner.attr("on_task_ending")(event, py::arg("retrieve_files") = paths);
}

// The run's clean-up: forget the task id, stop the agent, leave the session
// as a normal end (which snapshots under "snapshot" and destroys the
// desktop). Hands back the session's successor token, if any.
Coro run_cleanup(py::object manager, py::object session, py::object task_id, py::object agent_task, py::object queue) {
    co_await manager.attr("unregister_task")(task_id);
    std::exception_ptr own_cancel;
    if (!truthy(agent_task.attr("done")())) {
        agent_task.attr("cancel")();
        // Nobody reads this queue any more; room in it lets an agent that is
        // blocked putting an event (or putting its TASK_CANCELLED) finish.
        try {
            while (true) queue.attr("get_nowait")();
        } catch (py::error_already_set &e) {
            if (!e.matches(asyncio_queue_empty())) throw;
        }
        try {
            py::set pending;
            pending.add(agent_task);
            py::object waiting = asyncio_wait()(pending, py::arg("timeout") = module_attr("_AGENT_STOP_SECONDS"));
            co_await std::move(waiting);
        } catch (py::error_already_set &e) {
            // Only the consumer's own cancellation reaches here (the agent's
            // outcome is never raised by the wait): finish leaving first.
            if (!e.matches(asyncio_cancelled_error())) throw;
            own_cancel = std::current_exception();
        }
        if (!truthy(agent_task.attr("done")()))
            logger().attr("warning")("agent_task_not_stopped", py::arg("task_id") = task_id);
    }
    if (truthy(agent_task.attr("done")()) && !truthy(agent_task.attr("cancelled")())) {
        try {
            agent_task.attr("exception")();  // retrieved: the run is over either way
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }
    }
    co_await session.attr("__aexit__")(py::none(), py::none(), py::none());
    if (own_cancel) std::rethrow_exception(own_cancel);
    co_return py::object(session.attr("resume_token"));
}

Coro takeover_handler(py::object callback, py::object task_id, py::object manager, py::object event) {
    co_await manager.attr("takeover_mark_paused")(task_id);
    py::object reason = event.attr("reason");
    py::object url = event.attr("stream_url");
    py::object message = event.attr("message");
    py::object context = takeover_context()(task_id, is_empty_text(reason) ? py::str("POLICY_TRIGGERED") : reason,
                                            is_empty_text(url) ? py::str("") : url, is_empty_text(message) ? py::str("") : message);
    py::object answer;
    py::object failure;
    try {
        answer = callback(context);
        if (truthy(inspect_isawaitable()(answer))) {
            py::object pending = std::move(answer);
            answer = co_await std::move(pending);
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    if (failure)
        raise_from(failure, errors::get("TakeoverRequiredError"), "on_takeover_needed callback raised an exception: " + text_of(failure));
    if (!truthy(answer.attr("resume")))
        raise(errors::get("TakeoverRequiredError"), "on_takeover_needed callback returned resume=False \u2014 task cancelled");
    co_await manager.attr("takeover_resume")(task_id, py::arg("message") = answer.attr("message"));
    co_return py::none();
}

py::object make_takeover_handler(py::object self, py::object callback, py::object task_id, py::object session_manager) {
    py::object manager = truthy(session_manager) ? session_manager : py::object(self.attr("_session_manager"));
    return partial("_takeover_handler", py::make_tuple(callback, task_id, manager));
}

// Steps from entering the session to the start of the agent; the caller
// leaves the session when they fail. Returns the stream.
Coro start_run(py::object self, py::object session, py::object manager, py::object config, py::object prompt, py::object timeout,
               py::object files, py::object retrieve_files, py::object on_takeover_needed, py::object token, py::object disposition) {
    co_await session.attr("__aenter__")();
    py::object runner = session.attr("runner");
    session.attr("disposition") = disposition;
    runner.attr("set_disposition")(disposition);
    py::object stream_url = co_await runner.attr("prepare")(token);
    session.attr("state") = transition_fn()(session.attr("state"), session_state().attr("RUNNING"));

    py::object task_id = runner.attr("new_task_id")();
    py::object agent_session = runner.attr("create_agent_session")(task_id, prompt);
    co_await manager.attr("register_task")(session.attr("session_id"), task_id);

    if (!files.is_none() && truthy(files)) {
        py::list uploads;
        for (py::handle file : files) uploads.append(module_attr("_upload")(runner, file));
        py::object all = asyncio_gather()(*uploads);
        co_await std::move(all);
    }

    py::object queue = asyncio_queue()(py::arg("maxsize") = config.attr("stream_queue_size"));
    py::object run_ctx = runner.attr("create_run_context")(agent_session, queue, retrieve_files);
    session.attr("_active_run_ctx") = run_ctx;
    queue.attr("put_nowait")(task_event()(py::arg("event_type") = "SANDBOX_READY", py::arg("task_id") = task_id,
                                          py::arg("timestamp") = imp::datetime_datetime().attr("now")(imp::datetime_utc()),
                                          py::arg("stream_url") = stream_url));
    py::object agent_task = runner.attr("start_agent_task")(run_ctx);
    // Owned by the session, so that leaving it always stops the agent.
    py::object owned = session.attr("_agent_tasks");
    owned.attr("add")(agent_task);
    agent_task.attr("add_done_callback")(owned.attr("discard"));

    py::object cleanup = partial("_run_cleanup", py::make_tuple(manager, session, task_id, agent_task, queue));
    py::object takeover_hook = on_takeover_needed.is_none()
                                   ? py::object(py::none())
                                   : self.attr("_make_takeover_handler")(on_takeover_needed, task_id, manager);
    py::list paths;
    if (!retrieve_files.is_none() && truthy(retrieve_files)) paths = py::list(retrieve_files);
    py::object ending = partial("_task_ending", py::make_tuple(runner, paths));
    co_return stream_client_class()(queue, agent_task, cleanup, timeout, py::arg("stream_url") = stream_url,
                                    py::arg("task_id") = task_id, py::arg("on_step_completed") = runner.attr("_save_screenshot"),
                                    py::arg("on_task_ending") = ending, py::arg("on_takeover_event") = takeover_hook);
}

Coro client_run(py::object self, py::object prompt, py::object config, py::object timeout, py::object files, py::object retrieve_files,
                py::object on_takeover_needed, py::object resume_from, py::object disposition) {
    self.attr("_ensure_signal_handlers")();
    py::object effective = config.is_none() ? py::object(self.attr("_config")) : config;
    py::object manager = effective.is(self.attr("_config")) ? py::object(self.attr("_session_manager"))
                                                            : session_manager_class()(effective);
    py::tuple resolved = self.attr("_resolve_resume")(resume_from, disposition, effective);
    py::object session = co_await manager.attr("create")();

    std::exception_ptr failure;
    py::object error;
    py::object stream;
    try {
        stream = co_await start_run(self, session, manager, effective, prompt, timeout, files, retrieve_files, on_takeover_needed,
                                    resolved[0], resolved[1]);
    } catch (py::error_already_set &e) {
        // Ordinary errors and a cancellation of this call alike: the session
        // is left with them, which stops the agent if it started and
        // destroys the desktop.
        failure = std::current_exception();
        error = e.value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (error) {
            co_await session.attr("__aexit__")(py::type::handle_of(error), error, error.attr("__traceback__"));
        } else {
            co_await session.attr("__aexit__")(py::none(), py::none(), py::none());
        }
        std::rethrow_exception(failure);
    }
    co_return stream;
}

// ---- run to completion --------------------------------------------------------------

py::object auto_resume(py::object context) {
    logger().attr("warning")("auto_resume_takeover", py::arg("task_id") = context.attr("task_id"),
                             py::arg("reason") = context.attr("reason"));
    return takeover_response()(py::arg("resume") = true, py::arg("message") = py::none());
}

py::object task_error(const char *name, const std::string &message, py::handle token) {
    py::object cls = py::reinterpret_borrow<py::object>(errors::get(name));
    return cls(message, py::arg("resume_token") = token);
}

Coro client_run_once(py::object self, py::object prompt, py::object config, py::object timeout, py::object files,
                     py::object retrieve_files, py::object on_takeover_needed, py::object auto_resume_on_takeover, py::object resume_from,
                     py::object disposition) {
    py::object callback = on_takeover_needed;
    if (callback.is_none() && truthy(auto_resume_on_takeover)) callback = self.attr("_auto_resume");
    py::object per_event = timeout.is_none() ? py::object(self.attr("_config").attr("task_timeout")) : timeout;
    py::object running = self.attr("run")(prompt, py::arg("config") = config, py::arg("timeout") = per_event, py::arg("files") = files,
                                          py::arg("retrieve_files") = retrieve_files, py::arg("on_takeover_needed") = callback,
                                          py::arg("resume_from") = resume_from, py::arg("disposition") = disposition);
    py::object stream = co_await std::move(running);

    py::object last = py::none();
    std::exception_ptr failure;
    try {
        while (true) {
            bool ended = false;
            py::object event;
            try {
                event = co_await stream.attr("__anext__")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_StopAsyncIteration)) throw;
                ended = true;
            }
            if (ended) break;
            last = event;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed on every way out; an error of the close wins.
    co_await stream.attr("aclose")();
    if (failure) std::rethrow_exception(failure);

    if (last.is_none()) rethrow(task_error("TaskFailedError", "Stream closed without producing a terminal event.", py::none()));
    py::object type = last.attr("event_type");
    py::object result = last.attr("result");
    py::object token = result.is_none() ? py::object(py::none()) : py::object(result.attr("resume_token"));
    if (equals(type, py::str("TASK_COMPLETED"))) {
        if (result.is_none()) rethrow(task_error("TaskFailedError", "TASK_COMPLETED event carried no TaskResult.", py::none()));
        co_return result;
    }
    if (equals(type, py::str("TASK_FAILED"))) {
        py::object error = last.attr("error");
        rethrow(task_error("TaskFailedError", is_empty_text(error) ? "Task failed with no error message." : text_of(error), token));
    }
    if (equals(type, py::str("TASK_CANCELLED")))
        rethrow(task_error("TaskCancelledError", "Task was cancelled before completion.", token));
    rethrow(task_error("TaskFailedError", "Stream ended with unexpected terminal event: " + text_of(type), py::none()));
}

py::object client_run_sync(py::object self, py::object prompt, py::object config, py::object timeout, py::object files,
                           py::object retrieve_files, py::object on_takeover_needed, py::object auto_resume_on_takeover,
                           py::object resume_from, py::object disposition) {
    py::object operation = self.attr("run_once")(
        prompt, py::arg("config") = config, py::arg("timeout") = timeout, py::arg("files") = files,
        py::arg("retrieve_files") = retrieve_files, py::arg("on_takeover_needed") = on_takeover_needed,
        py::arg("auto_resume_on_takeover") = auto_resume_on_takeover, py::arg("resume_from") = resume_from,
        py::arg("disposition") = disposition);
    py::object loop = py::none();
    try {
        loop = imp::asyncio_get_running_loop()();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    if (loop.is_none() || !truthy(loop.attr("is_running")())) return asyncio_run()(operation);
    // The calling thread runs a loop of its own: the request runs on a new
    // loop in one worker thread while this thread waits for it.
    py::object pool = imp::concurrent_thread_pool_executor()(py::arg("max_workers") = 1);
    py::object result;
    std::exception_ptr failure;
    try {
        result = pool.attr("submit")(asyncio_run(), operation).attr("result")();
    } catch (...) {
        failure = std::current_exception();
    }
    pool.attr("shutdown")(py::arg("wait") = true);
    if (failure) std::rethrow_exception(failure);
    return result;
}

// ---- takeovers by task id ---------------------------------------------------------------

Coro client_takeover_start(py::object self, py::object task_id) {
    co_return co_await self.attr("_session_manager").attr("takeover_start")(task_id);
}

Coro client_takeover_resume(py::object self, py::object task_id, py::object message) {
    py::object manager = self.attr("_session_manager");
    co_await manager.attr("takeover_mark_paused")(task_id);
    co_await manager.attr("takeover_resume")(task_id, py::arg("message") = message);
    co_return py::none();
}

// ---- Layer 2 session entry --------------------------------------------------------------

py::object client_session(py::object self, py::object resume_from, py::object disposition) {
    return module_attr("_SessionScope")(self, resume_from, disposition);
}

py::object scope_init(py::object self, py::object client, py::object resume_from, py::object disposition) {
    self.attr("_client") = client;
    self.attr("_resume_from") = resume_from;
    self.attr("_disposition") = disposition;
    self.attr("_session") = py::none();
    self.attr("_used") = py::bool_(false);
    return py::none();
}

Coro prepare_session(py::object session, py::object token) {
    if (!token.is_none()) co_await session.attr("runner").attr("prepare")(token);
    session.attr("state") = transition_fn()(session.attr("state"), session_state().attr("RUNNING"));
    co_return py::none();
}

Coro scope_aenter(py::object self) {
    if (truthy(self.attr("_used"))) raise(PyExc_RuntimeError, "a session() scope can be entered only once");
    self.attr("_used") = py::bool_(true);
    py::object client = self.attr("_client");
    client.attr("_ensure_signal_handlers")();
    py::tuple resolved = client.attr("_resolve_resume")(self.attr("_resume_from"), self.attr("_disposition"), client.attr("_config"));
    py::object session = co_await client.attr("_session_manager").attr("create")();
    session.attr("disposition") = resolved[1];
    session.attr("runner").attr("set_disposition")(resolved[1]);
    co_await session.attr("__aenter__")();
    self.attr("_session") = session;

    std::exception_ptr failure;
    py::object error;
    try {
        co_await prepare_session(session, resolved[0]);
    } catch (py::error_already_set &e) {
        failure = std::current_exception();
        error = e.value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self.attr("_session") = py::none();
        if (error) {
            co_await session.attr("__aexit__")(py::type::handle_of(error), error, error.attr("__traceback__"));
        } else {
            co_await session.attr("__aexit__")(py::none(), py::none(), py::none());
        }
        std::rethrow_exception(failure);
    }
    co_return session;
}

Coro scope_aexit(py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object session = self.attr("_session");
    self.attr("_session") = py::none();
    if (!session.is_none()) co_await session.attr("__aexit__")(exc_type, exc, tb);
    co_return py::bool_(false);
}

// ---- release of resume tokens -------------------------------------------------------------

Coro client_release(py::object self, py::object token) {
    py::object config = self.attr("_config");
    token = resume_token_class().attr("coerce")(token);
    refuse_other_provider(token, config, "; cannot release.");
    py::object registry = get_registry()();
    py::object sandbox = registry.attr("resolve_sandbox")(config.attr("sandbox"), config);

    // The provider object is destroyed on every way out, whatever the
    // token holds: it may own resources (the E2B worker pool) of its own.
    std::exception_ptr interrupted;
    py::object ref = token.attr("sandbox_ref");
    if (!is_empty_text(ref)) {
        py::object failure;
        try {
            co_await sandbox.attr("release_ref")(ref, token.attr("ref_kind"));
        } catch (py::error_already_set &e) {
            if (is_ordinary(e)) {
                failure = e.value();
            } else {
                interrupted = std::current_exception();
            }
        }
        if (failure) logger().attr("warning")("release_snapshot_failed", py::arg("ref") = ref, py::arg("error") = text_of(failure));
    }
    try {
        co_await sandbox.attr("destroy")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    if (interrupted) std::rethrow_exception(interrupted);

    py::object history = token.attr("history_ref");
    if (!is_empty_text(history)) {
        py::object store = registry.attr("resolve_artifact")(config.attr("artifact"), config);
        py::object failure;
        try {
            co_await store.attr("delete_history")(history);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            failure = e.value();
        }
        if (failure) logger().attr("warning")("release_history_failed", py::arg("ref") = history, py::arg("error") = text_of(failure));
    }
    co_return py::none();
}

Coro client_delete_resume_token(py::object self, py::object token) {
    co_await self.attr("release")(token);
    co_return py::none();
}

// ---- shut-down release ----------------------------------------------------------------------

py::object ensure_signal_handlers(py::object self) {
    if (truthy(self.attr("_signals_registered"))) return py::none();
    if (!threading_current_thread()().is(threading_main_thread()())) return py::none();
    // No handler is installed: the normal end of every run and session
    // tears its desktop down, and the host keeps its own signal handling.
    return py::none();
}

py::object on_shutdown_done(py::object client, py::object task) {
    if (client.attr("_shutdown_task").ptr() == task.ptr()) client.attr("_shutdown_task") = py::none();
    if (truthy(task.attr("cancelled")())) return py::none();
    py::object error = task.attr("exception")();
    if (!error.is_none() && PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1)
        logger().attr("exception")("signal_shutdown_release_failed", py::arg("exc_info") = error);
    return py::none();
}

py::object schedule_shutdown_release(py::object self, py::object loop) {
    py::object current = self.attr("_shutdown_task");
    if (!current.is_none() && !truthy(current.attr("done")())) return py::none();
    py::object task = loop.attr("create_task")(self.attr("_session_manager").attr("release_all")());
    self.attr("_shutdown_task") = task;
    task.attr("add_done_callback")(partial("_on_shutdown_done", py::make_tuple(self)));
    return py::none();
}

// ---- module -----------------------------------------------------------------------------------

void init_module(py::module_ &m) {
    g_module = m.inc_ref().ptr();
    m.doc() = "The public client: one-call streaming runs and explicit sessions.";
    m.attr("logger") = imp::mrcu_get_logger()("client");
    // How long a run's clean-up waits for its cancelled agent task.
    m.attr("_AGENT_STOP_SECONDS") = 5.0;

    auto fn = [&](const char *name, std::vector<Param> params, auto impl) {
        m.attr(name) = make_async_function(FunctionSpec{name, name, kModule, "", std::move(params)}, async_impl(impl));
    };
    fn("_upload", {arg("runner"), arg("file")}, &upload_file);
    fn("_task_ending", {arg("runner"), arg("paths"), arg("event")}, &task_ending);
    fn("_run_cleanup", {arg("manager"), arg("session"), arg("task_id"), arg("agent_task"), arg("queue")}, &run_cleanup);
    fn("_takeover_handler", {arg("callback"), arg("task_id"), arg("session_manager"), arg("event")}, &takeover_handler);
    m.attr("_on_shutdown_done") =
        make_sync_function(FunctionSpec{"_on_shutdown_done", "_on_shutdown_done", kModule, "", {arg("client"), arg("task")}},
                           sync_impl(&on_shutdown_done));

    ClassBuilder(m, "_SessionScope")
        .doc("The async context manager returned by MirelComputerUseClient.session().")
        .def("__init__", {arg("self"), arg("client"), arg("resume_from"), arg("disposition")}, sync_impl(&scope_init))
        .def_async("__aenter__", {arg("self")}, async_impl(&scope_aenter))
        .def_async("__aexit__", {arg("self"), arg("exc_type"), arg("exc"), arg("tb")}, async_impl(&scope_aexit))
        .build();

    const std::vector<Param> run_params = {arg("self"),
                                           arg("prompt"),
                                           arg("config", py::none()),
                                           arg("timeout", 300.0),
                                           arg("files", py::none()),
                                           arg("retrieve_files", py::none()),
                                           arg("on_takeover_needed", py::none()),
                                           arg("resume_from", py::none()),
                                           arg("disposition", py::none())};
    const std::vector<Param> once_params = {arg("self"),
                                            arg("prompt"),
                                            arg("config", py::none()),
                                            arg("timeout", py::none()),
                                            arg("files", py::none()),
                                            arg("retrieve_files", py::none()),
                                            arg("on_takeover_needed", py::none()),
                                            arg("auto_resume_on_takeover", true),
                                            arg("resume_from", py::none()),
                                            arg("disposition", py::none())};

    ClassBuilder(m, "MirelComputerUseClient")
        .doc("The entry point of the SDK.\n\n"
             "Built from a MirelComputerUseConfig, or from MRCU_ environment variables and ./.env when\n"
             "none is given. Layer 1: `await client.run(prompt)` returns a StreamClient of the task's\n"
             "events; run_once() awaits the final TaskResult, run_sync() does so from blocking code.\n"
             "Layer 2: `async with client.session() as session:` leases one desktop driven through\n"
             "session.task, .desktop, .sandbox, .stream and .takeover. release() deletes what a\n"
             "ResumeToken keeps alive.")
        .def("__init__", {arg("self"), arg("config", py::none())}, sync_impl(&client_init))
        .staticmethod("_is_blank_resume", {arg("resume_from")}, sync_impl(&is_blank_resume),
                      "True for None, '', 'null', 'none', '{}' (any case, blanks around) and an empty dict.")
        .classmethod("_resolve_resume", {arg("cls"), arg("resume_from"), arg("disposition"), arg("config")}, sync_impl(&resolve_resume),
                     "(ResumeToken or None, SandboxDisposition) for the resume input and disposition of a call.")
        .def_async("run", run_params, async_impl(&client_run),
                   "Provisions (or restores) a desktop, starts the agent on `prompt` and returns the\n"
                   "StreamClient of its events; each event must arrive within `timeout` seconds.")
        .def_async("run_once", once_params, async_impl(&client_run_once),
                   "Runs `prompt` to its end and returns the TaskResult; TaskFailedError or\n"
                   "TaskCancelledError (with the resume token, if any) otherwise. Takeovers are resumed\n"
                   "at once unless a callback is given or auto_resume_on_takeover is false.")
        .def("run_sync", once_params, sync_impl(&client_run_sync), "run_once() from blocking code.")
        .staticmethod("_auto_resume", {arg("context")}, sync_impl(&auto_resume), "The takeover callback that always resumes.")
        .def("_make_takeover_handler", {arg("self"), arg("callback"), arg("task_id"), arg("session_manager", py::none())},
             sync_impl(&make_takeover_handler))
        .def_async("takeover_start", {arg("self"), arg("task_id")}, async_impl(&client_takeover_start),
                   "Pauses the task's agent for a person and returns the TakeoverContext.")
        .def_async("takeover_resume", {arg("self"), arg("task_id"), arg("message", py::none())}, async_impl(&client_takeover_resume),
                   "Hands the desktop back to the task's agent, with optional guidance.")
        .def("session", {arg("self"), arg("resume_from", py::none()), arg("disposition", py::none())}, sync_impl(&client_session),
             "An async context manager yielding a Session (Layer 2); the desktop is freed when the block ends.")
        .def_async("release", {arg("self"), arg("token")}, async_impl(&client_release),
                   "Deletes the snapshot and the saved history that a ResumeToken keeps alive.")
        .def_async("delete_resume_token", {arg("self"), arg("token")}, async_impl(&client_delete_resume_token), "Same as release().")
        .def("_ensure_signal_handlers", {arg("self")}, sync_impl(&ensure_signal_handlers))
        .def("_schedule_shutdown_release", {arg("self"), arg("loop")}, sync_impl(&schedule_shutdown_release),
             "Starts SessionManager.release_all() on `loop`, at most one at a time.")
        .build();
}

}  // namespace

MRCU_MODULE("mirel_computer_use.client", init_module);
