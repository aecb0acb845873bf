// mirel_computer_use.client: the public client. One-call streaming runs
// (Layer 1), runs to completion, explicit sessions (Layer 2), takeovers by
// task id and the release of resume tokens.
//
// Ownership: the client owns its configuration and one SessionManager for
// its whole life. Every run and every explicit session makes its own Session
// through a manager; a run's session owns the run's agent task, and the
// run's clean-up (which the stream calls exactly once) stops that task and
// leaves the session, which tears the desktop down. Whatever interrupts a
// run before its stream exists, a cancellation included, leaves the session
// at once, so no desktop is left running behind the caller's back.
#include <array>
#include <exception>
#include <memory>
#include <string>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/agent/runner.hpp"
#include "mirel_computer_use/config.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/observability/metrics.hpp"
#include "mirel_computer_use/observability/tracing.hpp"
#include "mirel_computer_use/session/manager.hpp"
#include "mirel_computer_use/session/session.hpp"
#include "mirel_computer_use/session/state.hpp"
#include "mirel_computer_use/stream/client.hpp"

namespace mrcu::client {
using namespace mrcu::names;
namespace {

constexpr const char *kModule = "mirel_computer_use.client";

constinit ImportedName load_dotenv{"dotenv", "load_dotenv"};
constinit ImportedName os_getcwd{"os", "getcwd"};
constinit ImportedName os_path_join{"os.path", "join"};
constinit ImportedName asyncio_run{"asyncio", "run"};
constinit ImportedName concurrent_wait{"concurrent.futures", "wait"};

struct State {
    // The routines bound to their values with functools.partial: an upload
    // of a run's file, a takeover handler for callers who ask for one, the
    // shut-down release's done callback.
    py::object upload, takeover_handler, on_shutdown_done;
    py::object session_scope;  // the class of what session() returns
};
ModuleState<State> state{kModule};

constinit Name n_session_manager{"_session_manager"};
constinit Name n_auto_resume{"_auto_resume"};
constinit Name n_on_task_ending{"on_task_ending"};
constinit Name n_unregister_task{"unregister_task"};
constinit Name n_register_task{"register_task"};
constinit Name n_get_session_by_task{"_get_session_by_task"};
constinit Name n_create{"create"};
constinit Name n_aenter{"__aenter__"};
constinit Name n_aexit{"__aexit__"};
constinit Name n_prepare{"prepare"};
constinit Name n_set_disposition{"set_disposition"};
constinit Name n_new_task_id{"new_task_id"};
constinit Name n_create_agent_session{"create_agent_session"};
constinit Name n_create_run_context{"create_run_context"};
constinit Name n_start_agent_task{"start_agent_task"};
constinit Name n_validate_for_model{"validate_for_model"};
constinit Name n_resolve_resume{"_resolve_resume"};
constinit Name n_ensure_signal_handlers{"_ensure_signal_handlers"};
constinit Name n_stream_queue_size{"stream_queue_size"};
constinit Name n_validate_for_sandbox{"validate_for_sandbox"};
constinit Name n_apply{"apply"};
constinit Name n_signals_registered{"_signals_registered"};
constinit Name n_shutdown_task{"_shutdown_task"};
constinit Name n_strip{"strip"};
constinit Name n_lower{"lower"};
constinit Name n_provider{"provider"};
constinit Name n_default_disposition{"default_disposition"};
constinit Name n_path{"path"};
constinit Name n_write_file{"write_file"};
constinit Name n_data{"data"};
constinit Name n_ensure_future{"ensure_future"};
constinit Name n_FIRST_EXCEPTION{"FIRST_EXCEPTION"};
constinit Name n_takeover_mark_paused{"takeover_mark_paused"};
constinit Name n_reason{"reason"};
constinit Name n_message{"message"};
constinit Name n_resume{"resume"};
constinit Name n_takeover_resume{"takeover_resume"};
constinit Name n_traceback{"__traceback__"};
constinit Name n_anext{"__anext__"};
constinit Name n_task_timeout{"task_timeout"};
constinit Name n_run_once{"run_once"};
constinit Name n_is_running{"is_running"};
constinit Name n_shutdown{"shutdown"};
constinit Name n_close{"close"};
constinit Name n_takeover_start{"takeover_start"};
constinit Name n_client{"_client"};
constinit Name n_resume_from{"_resume_from"};
constinit Name n_session{"_session"};
constinit Name n_used{"_used"};
constinit Name n_release_all{"release_all"};
constinit Keywords kw_maxsize{"maxsize"};
constinit Keywords kw_ready_event{"event_type", "task_id", "timestamp", "stream_url"};
constinit Keywords kw_stream{"stream_url", "task_id"};
constinit Keywords kw_retrieve_files{"retrieve_files"};

py::object logger() { return state.attr("logger"); }

// A log call never fails a run (observability::log_quietly).
template <typename... A>
void log(const char *level, A &&...args) {
    observability::log_quietly(logger(), level, std::forward<A>(args)...);
}

// The error's text as it may be logged: URLs in it lose their user info,
// query and fragment (passwords, presigned signatures).
py::object error_text(py::handle error) { return urls::without_secrets(py::str(error)); }

py::object bind(py::handle fn, py::tuple bound) { return imp::functools_partial()(fn, *bound); }

bool is_empty_text(py::handle value) { return value.is_none() || !truthy(value); }

// ---- construction and resume input ----------------------------------------------

void client_init(py::object self, py::object config) {
    if (config.is_none()) {
        // Only the working directory's .env, the file the settings read
        // too: a .env of some parent directory is not this program's.
        load_dotenv()(py::arg("dotenv_path") = os_path_join()(os_getcwd()(), ".env"));
        config = config::config_class()();
    }
    config.attr(n_validate_for_sandbox)();
    self.attr(n_config) = config;
    config.attr(n_apply)(py::arg("mutate_env") = true);
    observability::configure_logging()(config);
    observability::init_tracing()(config);
    observability::init_metrics()(config);
    self.attr(n_session_manager) = session::session_manager()(config);
    self.attr(n_signals_registered) = py::bool_(false);
    self.attr(n_shutdown_task) = py::none();
}

bool is_blank_resume(py::object resume_from) {
    if (resume_from.is_none()) return true;
    if (PyUnicode_Check(resume_from.ptr())) {
        std::string text = str_of(resume_from.attr(n_strip)().attr(n_lower)());
        return text.empty() || text == "null" || text == "none" || text == "{}";
    }
    if (PyDict_Check(resume_from.ptr())) return PyDict_Size(resume_from.ptr()) == 0;
    return false;
}

void refuse_other_provider(py::handle token, py::handle config, const char *ending) {
    py::object provider = token.attr(n_provider);
    py::object sandbox = config.attr(n_sandbox);
    if (!equals(provider, sandbox))
        raise(errors::ProviderMismatchError,
              "ResumeToken provider " + repr_of(provider) + " does not match configured sandbox " + repr_of(sandbox) + ending);
}

py::object resolve_resume(py::object cls, py::object resume_from, py::object disposition, py::object config) {
    py::object token = py::none();
    if (!is_blank_resume(resume_from)) token = types::resume_token().attr(n_coerce)(resume_from);
    if (!token.is_none()) refuse_other_provider(token, config, "; resume must use the same provider.");
    py::object coerce = types::sandbox_disposition().attr(n_coerce);
    py::object resolved;
    if (!disposition.is_none()) {
        resolved = coerce(disposition);
    } else if (!token.is_none()) {
        resolved = py::reinterpret_borrow<py::object>(types::disposition_snapshot());
    } else {
        resolved = coerce(config.attr(n_default_disposition));
    }
    return py::make_tuple(token, resolved);
}

// ---- the one-call run -------------------------------------------------------------

Coro upload_file(py::object runner, py::object file) {
    py::object path = file.attr(n_path);
    Outcome written = co_await try_await(agent::runner_fields::sandbox.get(runner).attr(n_write_file)(path, file.attr(n_data)));
    if (written) {
        log("debug", "Uploaded file to sandbox: %s", path);
    } else {
        log("warning", "Failed to upload file %s: %s", path, error_text(written.error()));
    }
    co_return py::none();
}

// Cancels the tasks and waits until every one has ended, also through
// cancellations of the caller (the first of which is raised afterwards).
Coro stop_all(py::list tasks) {
    for (py::handle task : tasks) task.attr(n_cancel)();
    py::object interrupted = py::none();
    while (true) {
        py::set pending;
        for (py::handle task : tasks)
            if (!truthy(task.attr(n_done)())) pending.add(task);
        if (py::len(pending) == 0) break;
        Outcome waited = co_await outcome_of(imp::asyncio_wait()(pending));
        if (!waited && interrupted.is_none()) interrupted = waited.error();
    }
    if (!interrupted.is_none()) rethrow(interrupted);
    co_return py::none();
}

// The uploads of a run, all at once. When one fails beyond what it handles
// itself, or the run is interrupted, the others are cancelled and waited
// for before the failure goes on: the run then leaves its session, and no
// upload may go on writing into a desktop that is being destroyed.
Coro upload_all(py::list jobs) {
    py::list tasks;
    for (py::handle job : jobs) tasks.append(imp::asyncio().attr(n_ensure_future)(job));
    ScopeExit unfinished([&] {
        for (py::handle task : tasks)
            if (!truthy(task.attr(n_done)())) task.attr(n_cancel)();
    });
    Outcome waited = co_await outcome_of(imp::asyncio_wait()(tasks, py::arg("return_when") = imp::asyncio().attr(n_FIRST_EXCEPTION)));
    py::object failure = waited ? py::object(py::none()) : waited.error();
    if (failure.is_none()) {
        for (py::handle task : tasks) {
            if (!truthy(task.attr(n_done)()) || truthy(task.attr(n_cancelled)())) continue;
            py::object error = task.attr(n_exception)();
            if (!error.is_none()) {
                failure = error;
                break;
            }
        }
    }
    if (failure.is_none()) co_return py::none();
    co_await stop_all(tasks);
    // Retrieved: only the first failure goes on.
    for (py::handle task : tasks)
        if (!truthy(task.attr(n_cancelled)())) task.attr(n_exception)();
    rethrow(failure);
}

void drain_queue(py::handle queue) {
    while (take_nowait(queue)) {
    }
}

Coro release_with(py::object config, py::object token);

// Releases a token that was minted for a caller who will never receive it
// (its run failed or was cancelled on the way out): otherwise its snapshot
// and history would be kept, and paid for, with nothing left to name them.
// The run's own configuration names the provider and the store that hold
// them. The token it would have replaced was never handed over, so it
// stays: it is what the caller holds.
Coro release_unreturned(py::object config, py::object token) {
    log("warning", "unreturned_resume_token_released", py::arg("sandbox_ref") = token.attr(n_sandbox_ref));
    Outcome released = co_await try_await(release_with(config, token));
    if (!released)
        log("warning", "unreturned_resume_token_release_failed", py::arg("sandbox_ref") = token.attr(n_sandbox_ref),
            py::arg("error") = error_text(released.error()));
    co_return py::none();
}

// The run's clean-up: forget the task id, stop the agent, leave the session
// as a normal end (which snapshots under "snapshot" and destroys the
// desktop). Hands back the session's successor token, if any. When leaving
// fails (a cancellation while the desktop is destroyed, say), the terminal
// event that carries the token is never delivered and the stream learns no
// token: a token the runner minted is released before the failure goes on.
Coro run_cleanup(py::object manager, py::object session, py::object task_id, py::object agent_task, py::object queue) {
    co_await call_method(manager, n_unregister_task, task_id);
    Outcome stopped = Outcome::none();
    if (!truthy(call_method(agent_task, n_done))) {
        call_method(agent_task, n_cancel);
        // Nobody reads this queue any more; room in it lets an agent that is
        // blocked putting an event (or its TASK_CANCELLED) finish.
        drain_queue(queue);
        py::set pending;
        pending.add(agent_task);
        // The wait never raises the agent's own outcome: only a cancellation
        // of the consumer gets here, and it waits until the session is left.
        stopped = co_await outcome_of(imp::asyncio_wait()(pending, py::arg("timeout") = state.attr("_AGENT_STOP_SECONDS")));
        if (!truthy(call_method(agent_task, n_done))) log("warning", "agent_task_not_stopped", py::arg("task_id") = task_id);
    }
    if (truthy(call_method(agent_task, n_done)) && !truthy(call_method(agent_task, n_cancelled))) {
        try {
            call_method(agent_task, n_exception);  // retrieved: the run is over either way
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }
    }
    py::object none = py::none();
    Outcome left = co_await outcome_of(call_method(session, n_aexit, none, none, none));
    if (!left) {
        py::object runner = session::session_fields::runner.get(session);
        py::object minted = agent::runner_fields::snapshot_token.get(runner);
        if (!minted.is_none() && !left.matches(PyExc_GeneratorExit))
            co_await release_unreturned(agent::runner_fields::config.get(runner), minted);
        left.rethrow();
    }
    if (!stopped) stopped.rethrow();
    co_return session::session_fields::resume_token.get(session);
}

Coro ask_callback(py::object callback, py::object context) {
    py::object answer = callback(context);
    if (truthy(imp::inspect_isawaitable()(answer))) answer = co_await std::move(answer);
    co_return answer;
}

Coro takeover_handler(py::object callback, py::object task_id, py::object manager, py::object event) {
    co_await manager.attr(n_takeover_mark_paused)(task_id);
    py::object reason = event.attr(n_reason);
    py::object url = event.attr(n_stream_url);
    py::object message = event.attr(n_message);
    py::object context = types::takeover_context()(task_id, is_empty_text(reason) ? py::str("POLICY_TRIGGERED") : reason,
                                                   is_empty_text(url) ? py::str("") : url, is_empty_text(message) ? py::str("") : message);
    Outcome answered = co_await try_await(ask_callback(callback, context));
    if (!answered)
        answered.raise_from(errors::TakeoverRequiredError, "on_takeover_needed callback raised an exception: " + str_of(answered.error()));
    py::object answer = answered.value();
    if (!truthy(answer.attr(n_resume)))
        raise(errors::TakeoverRequiredError, "on_takeover_needed callback returned resume=False \u2014 task cancelled");
    Outcome resumed = co_await try_await(manager.attr(n_takeover_resume)(task_id, py::arg("message") = answer.attr(n_message)));
    if (!resumed) {
        // Answered twice (client.takeover_resume() came first, from the
        // callback or beside it): the agent is back at work already, and
        // this answer changes nothing.
        if (!resumed.matches(errors::TakeoverNotActiveError)) resumed.rethrow();
        log("debug", "takeover of task %s was resumed before the callback answered; its answer changes nothing", task_id);
    }
    co_return py::none();
}

py::object make_takeover_handler(py::object self, py::object callback, py::object task_id, py::object session_manager) {
    py::object manager = truthy(session_manager) ? session_manager : getattr(self, n_session_manager);
    return bind(state->takeover_handler, py::make_tuple(callback, task_id, manager));
}

// Everything the one-call run's hooks need, held in C++ inside the stream.
struct OneCallHeld : MembersOf<OneCallHeld> {
    py::object manager, session, runner, task_id, agent_task, queue, config, run_ctx;
    py::object retrieve_files;  // a list of paths, or None
    py::object takeover;        // the caller's on_takeover_needed, or None

    auto held_objects() {
        return std::tie(manager, session, runner, task_id, agent_task, queue, config, run_ctx, retrieve_files, takeover);
    }
};

// The one-call run, as the stream it makes ends it.
//
// Until the run's clean-up ends, its session, runner and run context are
// left out of the collector's lists: the stream holds each of them so long,
// and nothing they hold leads back to the stream, so no collection could
// free one before the stream itself goes (which its own finalizer or
// tp_clear notices); walking them was a quarter of each full collection
// with thousands of runs alive. They are tracked again when the clean-up
// ends or the stream lets go of the run, whichever comes first, so a cycle
// through one of them is collected as usual from then on. Only what this
// run untracked is tracked again (a record may keep itself untracked).
struct OneCallRun final : Holding<OneCallHeld, stream::Run> {
    unsigned untracked = 0;  // bit i: the i-th of kept_out() left the lists here

    std::array<PyObject *, 3> kept_out() const { return {session.ptr(), runner.ptr(), run_ctx.ptr()}; }
    void keep_out_of_collector() {
        auto objects = kept_out();
        for (unsigned i = 0; i < objects.size(); ++i) {
            if (objects[i] && PyObject_GC_IsTracked(objects[i])) {
                PyObject_GC_UnTrack(objects[i]);
                untracked |= 1u << i;
            }
        }
    }
    void track_again() noexcept {
        auto objects = kept_out();
        for (unsigned i = 0; i < objects.size(); ++i) {
            if ((untracked & (1u << i)) && objects[i] && !PyObject_GC_IsTracked(objects[i])) PyObject_GC_Track(objects[i]);
        }
        untracked = 0;
    }
    ~OneCallRun() override { track_again(); }
    void clear() override {
        track_again();
        Holding::clear();
    }
    void cleanup_ended() override { track_again(); }

    py::object cleanup() override { return run_cleanup(manager, session, task_id, agent_task, queue).into_python(); }
    py::object step_completed(py::object event) override {
        return call_method(runner, agent::runner_fields::save_screenshot.name(), event);
    }
    py::object task_ending(py::object event) override {
        return call_method_keywords(runner, n_on_task_ending, kw_retrieve_files, event, retrieve_files);
    }
    py::object takeover_started(py::object event) override {
        if (!takeover || takeover.is_none()) return py::none();
        return takeover_handler(takeover, task_id, manager, event).into_python();
    }
    py::object hand_over() override { return agent::hand_over_successor(runner); }
    // The session that owns the agent task tells the stream when it ends.
    bool reports_agent_end() const override { return true; }
    // Read leniently: a run context a runner of the caller's made may lack it.
    py::object failure() override {
        PyObject *kept = nullptr;
        if (!run_ctx || get_optional_attr(run_ctx.ptr(), types::run_context_fields::failure.name().ptr(), &kept) <= 0) {
            PyErr_Clear();
            return py::none();
        }
        return py::reinterpret_steal<py::object>(kept);
    }
    py::object release_unreturned(py::object token) override { return client::release_unreturned(config, token).into_python(); }
};

// Steps from entering the session to the start of the agent; the caller
// leaves the session when they fail. Returns the stream.
Coro start_run(py::object self, py::object session, py::object manager, py::object config, py::object prompt, py::object timeout,
               py::object files, py::object retrieve_files, py::object on_takeover_needed, py::object token, py::object disposition) {
    co_await call_method(session, n_aenter);
    py::object runner = session::session_fields::runner.get(session);
    session::session_fields::disposition.set(session, disposition);
    call_method(runner, n_set_disposition, disposition);
    py::object stream_url = co_await call_method(runner, n_prepare, token);
    session::session_fields::state.set(session, session::transition()(session::session_fields::state.get(session), types::state_running()));

    py::object task_id = call_method(runner, n_new_task_id);
    py::object agent_session = call_method(runner, n_create_agent_session, task_id, prompt);
    co_await call_method(manager, n_register_task, session::session_fields::id.get(session), task_id);

    if (!files.is_none() && truthy(files)) {
        py::list uploads;
        for (py::handle file : files) uploads.append(state->upload(runner, file));
        co_await upload_all(uploads);
    }

    py::object queue = call_keywords(imp::asyncio_queue(), kw_maxsize, getattr(config, n_stream_queue_size));
    py::object paths = py::none();
    if (!retrieve_files.is_none() && truthy(retrieve_files)) paths = py::list(retrieve_files);
    py::object run_ctx = call_method(runner, n_create_run_context, agent_session, queue, paths);
    // With run_once's auto-resume nobody can take over: the agent then ends
    // the task itself where it would otherwise wait for a person for good.
    if (on_takeover_needed.is(getattr(self, n_auto_resume))) types::run_context_fields::auto_resume.set(run_ctx, py::bool_(true));
    session::set_active_run_ctx(session, run_ctx);
    py::object ready = call_keywords(types::task_event(), kw_ready_event, types::event_sandbox_ready, task_id, types::utc_now(),
                                     stream_url);
    call_method(queue, n_put_nowait, ready);
    py::object agent_task = call_method(runner, n_start_agent_task, run_ctx);
    // Owned by the session, so that leaving it always stops the agent.
    session::own_agent_task(session, agent_task, stream::agent_task_ended);

    py::object none = py::none();
    py::object stream = call_keywords(stream::stream_client(), kw_stream, queue, agent_task, none, timeout, stream_url, task_id);
    auto run = std::make_unique<OneCallRun>();
    run->manager = manager;
    run->session = session;
    run->runner = runner;
    run->task_id = task_id;
    run->agent_task = agent_task;
    run->run_ctx = run_ctx;
    run->queue = queue;
    run->config = config;
    run->retrieve_files = paths;
    run->takeover = on_takeover_needed;
    run->keep_out_of_collector();
    // The stream is the caller's: a successor token it ends with is in the
    // caller's hands, and the token it replaces may go.
    stream::attach_run(stream, std::move(run));
    co_return stream;
}

// Leaves `session` with the way `outcome` failed (a cancellation included)
// and raises that failure, unless leaving raises first.
Coro leave_with(py::object session, Outcome outcome) {
    py::object error = outcome.error();
    co_await session.attr(n_aexit)(py::type::handle_of(error), error, error.attr(n_traceback));
    outcome.rethrow();
    co_return py::none();
}

Coro client_run(py::object self, py::object prompt, py::object config, py::object timeout, py::object files, py::object retrieve_files,
                py::object on_takeover_needed, py::object resume_from, py::object disposition) {
    timeout = types::checked_seconds(timeout, "timeout");
    call_method(self, n_ensure_signal_handlers);
    py::object own = getattr(self, n_config);
    py::object effective = config.is_none() ? own : config;
    call_method(effective, n_validate_for_model);
    py::object manager = effective.is(own) ? getattr(self, n_session_manager) : session::session_manager()(effective);
    py::tuple resolved = call_method(self, n_resolve_resume, resume_from, disposition, effective);
    py::object session = co_await call_method(manager, n_create);

    // Ordinary errors and a cancellation of this call alike leave the
    // session, which stops the agent if it started and destroys the desktop.
    Outcome started = co_await outcome_of(
        start_run(self, session, manager, effective, prompt, timeout, files, retrieve_files, on_takeover_needed, resolved[0], resolved[1]));
    if (!started) co_await leave_with(session, std::move(started));
    co_return started.value();
}

// ---- run to completion --------------------------------------------------------------

py::object auto_resume(py::object context) {
    log("warning", "auto_resume_takeover", py::arg("task_id") = context.attr(n_task_id), py::arg("reason") = context.attr(n_reason));
    return types::takeover_response()(py::arg("resume") = true, py::arg("message") = py::none());
}

// `cause`, when it is an error, is chained as by `raise ... from cause`.
[[noreturn]] void raise_task_error(const errors::ErrorClass &cls, const std::string &message, py::handle token,
                                   py::handle cause = py::none()) {
    py::object error = py::reinterpret_borrow<py::object>(cls.get())(message, py::arg("resume_token") = token);
    if (PyExceptionInstance_Check(cause.ptr()))
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    rethrow(error);
}

// Iterates the stream to its end; the last event delivered, or None.
Coro drain_stream(py::object stream) {
    py::object last = py::none();
    while (true) {
        Outcome next = co_await try_await(stream.attr(n_anext)());
        if (!next) {
            if (next.matches(PyExc_StopAsyncIteration)) co_return last;
            next.rethrow();
        }
        last = next.value();
    }
}

Coro client_run_once(py::object self, py::object prompt, py::object config, py::object timeout, py::object files, py::object retrieve_files,
                     py::object on_takeover_needed, py::object auto_resume_on_takeover, py::object resume_from, py::object disposition) {
    timeout = types::checked_seconds(timeout, "timeout");
    py::object callback = on_takeover_needed;
    if (callback.is_none() && truthy(auto_resume_on_takeover)) callback = self.attr(n_auto_resume);
    py::object per_event = timeout.is_none() ? py::object(self.attr(n_config).attr(n_task_timeout)) : timeout;
    py::object stream = co_await self.attr(n_run)(prompt, py::arg("config") = config, py::arg("timeout") = per_event,
                                                  py::arg("files") = files, py::arg("retrieve_files") = retrieve_files,
                                                  py::arg("on_takeover_needed") = callback, py::arg("resume_from") = resume_from,
                                                  py::arg("disposition") = disposition);
    // The stream is this call's, not the caller's: a successor token is in
    // the caller's hands only once this call returns it (in the result or
    // the task error), and only then may the token it replaces go.
    stream::keep_hand_over(stream);
    py::object run_config = config.is_none() ? py::object(self.attr(n_config)) : config;
    Outcome drained = co_await outcome_of(drain_stream(stream));
    // Closed on every way out; an error of the close wins.
    Outcome closed = co_await outcome_of(stream.attr(n_aclose)());
    // The successor token the run's clean-up minted (on a time-out, a close,
    // a cancellation, or a snapshot on leaving that the task end did not
    // take). This call is the caller's only way to it: it goes into the
    // result or the task error, or, when the caller gets neither, it is
    // released (and the token it would have replaced stays the caller's).
    py::object minted = stream::resume_token_of(stream);
    if (!drained || !closed) {
        py::object error = (!closed ? closed : drained).error();
        bool carried = py::isinstance(error, errors::TaskError) && !error.attr(n_resume_token).is_none();
        if (!minted.is_none() && !carried) {
            if (py::isinstance(error, errors::TaskError)) {
                error.attr(n_resume_token) = minted;
                carried = true;
            } else if (!py::isinstance(error, PyExc_GeneratorExit)) {
                co_await release_unreturned(run_config, minted);
            }
        }
        if (carried) co_await stream::hand_over(stream);
        (!closed ? closed : drained).rethrow();
    }
    py::object last = drained.value();

    if (last.is_none()) {
        if (!minted.is_none()) co_await stream::hand_over(stream);
        raise_task_error(errors::TaskFailedError, "Stream closed without producing a terminal event.", minted);
    }
    py::object type = last.attr(n_event_type);
    py::object result = last.attr(n_result);
    py::object token = result.is_none() ? py::object(py::none()) : py::object(result.attr(n_resume_token));
    if (token.is_none() && !minted.is_none()) {
        token = minted;
        if (!result.is_none()) {
            result.attr(n_resume_token) = minted;
            py::object metadata = result.attr(n_metadata);
            if (PyDict_Check(metadata.ptr())) metadata[py::str("resume_token")] = minted.attr(n_to_json)();
        }
    }
    // Returned or raised once the token it replaces is gone.
    if (!token.is_none()) co_await stream::hand_over(stream);
    if (equals(type, types::kTaskCompleted)) {
        if (result.is_none()) raise_task_error(errors::TaskFailedError, "TASK_COMPLETED event carried no TaskResult.", token);
        co_return result;
    }
    if (equals(type, types::kTaskFailed)) {
        py::object error = last.attr(n_error);
        raise_task_error(errors::TaskFailedError, is_empty_text(error) ? "Task failed with no error message." : str_of(error), token,
                         stream::failure_of(stream));
    }
    if (equals(type, types::kTaskCancelled)) raise_task_error(errors::TaskCancelledError, "Task was cancelled before completion.", token);
    raise_task_error(errors::TaskFailedError, "Stream ended with unexpected terminal event: " + str_of(type), token);
}

// ---- run_sync ------------------------------------------------------------------------

// run_once as run_sync runs it on a loop of its own, its result also kept
// in `kept`, for an interruption that comes after it (while the loop shuts
// down, or in the caller's wait). An interruption while run_once hands a
// successor token over ends run_once with it (the token named in a
// WARNING): asyncio.run turns the cancellation its Ctrl-C handler made into
// KeyboardInterrupt, and the worker's loop into the interruption its caller
// raises.
Coro keeping_result(py::object operation, std::shared_ptr<py::object> kept) {
    py::object result = co_await std::move(operation);
    *kept = result;
    co_return result;
}

// A result that does not reach run_sync's caller, who was interrupted: its
// successor token, if any, is named.
void name_dropped_result(py::handle result) {
    if (!result || result.is_none()) return;
    PyObject *token = nullptr;
    if (get_optional_attr(result.ptr(), n_resume_token.ptr(), &token) <= 0) {
        PyErr_Clear();
        return;
    }
    agent::name_successor(py::reinterpret_steal<py::object>(token));
}

// ---- run_sync from a thread whose loop runs -------------------------------------------

// How often the waiting caller looks whether its own task was cancelled
// meanwhile (asyncio.run's handler of Ctrl-C cancels the main task instead
// of raising, and the blocked loop can never deliver that).
constexpr double kCallerPollSeconds = 0.1;

// The run in the worker, as the waiting caller sees it. Only touched with
// the GIL held, in C++ that runs no Python between the test and the set, so
// the caller's stop and the worker's start cannot cross: either the worker
// sees `stopped` before it starts the request, or the caller sees `started`
// and cancels the request's task on the worker's loop.
struct WorkerRun {
    py::object loop, task;  // while the request runs
    // The request's result, once it has one (see keeping_result).
    std::shared_ptr<py::object> result = std::make_shared<py::object>();
    bool started = false;
    bool stopped = false;
};

Coro run_in_worker(std::shared_ptr<WorkerRun> run, py::object operation) {
    py::object task = current_task();
    py::object loop = call_function(imp::asyncio_get_running_loop());
    if (run->stopped) {
        operation.attr(n_close)();
        rethrow(imp::asyncio_cancelled_error()());
    }
    run->started = true;
    run->loop = loop;
    run->task = task;
    ScopeExit forget([&] {
        run->loop = py::object();
        run->task = py::object();
    });
    co_return co_await keeping_result(std::move(operation), run->result);
}

// The worker's request is cancelled on its own loop; its clean-up (the
// agent stopped, the desktop destroyed) runs there, and what removes things
// outside (a replaced token's deletion) goes on while that loop shuts down.
// Returns once the worker's loop has ended or the destroy bound has passed,
// whichever is first; a further interrupt stops the wait. What is still
// running then ends on its own: the pool's worker is joined when the
// interpreter exits. A request the worker has not started yet never starts.
void stop_worker_run(const std::shared_ptr<WorkerRun> &run, py::handle future) {
    run->stopped = true;
    if (!run->started) return;
    if (run->loop) {
        py::object loop = run->loop, task = run->task;
        try {
            call_method(loop, n_call_soon_threadsafe, task.attr(n_cancel));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;  // the loop closed: the request is over
        }
    }
    double bound = agent::runner_fields::destroy_timeout.get(agent::agent_runner()).cast<double>();
    try {
        concurrent_wait()(py::make_tuple(future), py::arg("timeout") = py::float_(bound));
    } catch (py::error_already_set &) {
        // A second interrupt: the caller insists on having control back now.
    }
}

long long cancellations_of(py::handle task) { return task.is_none() ? 0 : call_method(task, n_cancelling).cast<long long>(); }

py::object client_run_sync(py::object self, py::object prompt, py::object config, py::object timeout, py::object files,
                           py::object retrieve_files, py::object on_takeover_needed, py::object auto_resume_on_takeover,
                           py::object resume_from, py::object disposition) {
    // Refused here, before a loop or a worker thread is made for the call.
    timeout = types::checked_seconds(timeout, "timeout");
    py::object operation = self.attr(n_run_once)(prompt, py::arg("config") = config, py::arg("timeout") = timeout, py::arg("files") = files,
                                                 py::arg("retrieve_files") = retrieve_files,
                                                 py::arg("on_takeover_needed") = on_takeover_needed,
                                                 py::arg("auto_resume_on_takeover") = auto_resume_on_takeover,
                                                 py::arg("resume_from") = resume_from, py::arg("disposition") = disposition);
    py::object loop = py::none();
    try {
        loop = call_function(imp::asyncio_get_running_loop());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    if (loop.is_none() || !truthy(loop.attr(n_is_running)())) {
        auto kept = std::make_shared<py::object>();
        try {
            return asyncio_run()(keeping_result(operation, kept).into_python());
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyboardInterrupt)) name_dropped_result(*kept);
            throw;
        }
    }

    // The calling thread runs a loop of its own: the request runs on a new
    // loop in one worker thread while this thread waits for it. An interrupt
    // that reaches this wait (KeyboardInterrupt, or asyncio.run's Ctrl-C
    // handler cancelling the caller's task) stops the request in the worker
    // before it goes on.
    auto run = std::make_shared<WorkerRun>();
    // The caller's cancellations are counted before anything starts: an
    // interrupt may land at any bytecode from here on, the submit included.
    py::object caller = imp::asyncio_current_task()(loop);
    long long cancellations = cancellations_of(caller);
    py::object pool = imp::concurrent_thread_pool_executor()(py::arg("max_workers") = 1);
    py::object future, interrupt;
    try {
        future = call_method(pool, n_submit, asyncio_run(), run_in_worker(run, operation).into_python());
        py::object wait_timeout = caller.is_none() ? py::object(py::none()) : py::object(py::float_(kCallerPollSeconds));
        while (!truthy(call_method(future, n_done))) {
            concurrent_wait()(py::make_tuple(future), py::arg("timeout") = wait_timeout);
            if (!truthy(call_method(future, n_done)) && cancellations_of(caller) > cancellations) {
                interrupt = imp::asyncio_cancelled_error()();
                break;
            }
        }
    } catch (py::error_already_set &e) {
        interrupt = py::reinterpret_borrow<py::object>(e.value());
    }
    if (interrupt) {
        if (future) stop_worker_run(run, future);
        else run->stopped = true;
        // Not started, never to start: the request's coroutine is closed
        // here (closing it again in the worker is harmless).
        if (!run->started) operation.attr(n_close)();
        call_method(pool, n_shutdown, py::bool_(false));
        name_dropped_result(*run->result);
        rethrow(interrupt);
    }
    call_method(pool, n_shutdown);
    return call_method(future, n_result);
}

// ---- takeovers by task id ---------------------------------------------------------------

Coro client_takeover_start(py::object self, py::object task_id) {
    co_return co_await self.attr(n_session_manager).attr(n_takeover_start)(task_id);
}

Coro client_takeover_resume(py::object self, py::object task_id, py::object message) {
    py::object manager = self.attr(n_session_manager);
    py::object session = manager.attr(n_get_session_by_task)(task_id);
    bool was_paused = equals(session::session_fields::state.get(session), types::state_paused());
    co_await manager.attr(n_takeover_mark_paused)(task_id);
    Outcome resumed = co_await try_await(manager.attr(n_takeover_resume)(task_id, py::arg("message") = message));
    if (!resumed) {
        // A refused resume (a message for an agent that has not paused)
        // leaves no takeover that this call's marking made.
        if (!was_paused && resumed.matches(errors::TakeoverNotActiveError) &&
            equals(session::session_fields::state.get(session), types::state_paused())) {
            session::session_fields::state.set(session, session::transition()(types::state_paused(), types::state_running()));
            session::set_takeover_holder(session, py::none(), py::none());
        }
        resumed.rethrow();
    }
    co_return py::none();
}

// ---- Layer 2 session entry --------------------------------------------------------------

py::object client_session(py::object self, py::object resume_from, py::object disposition) {
    return state->session_scope(self, resume_from, disposition);
}

void scope_init(py::object self, py::object client, py::object resume_from, py::object disposition) {
    self.attr(n_client) = client;
    self.attr(n_resume_from) = resume_from;
    self.attr(n_disposition) = disposition;
    self.attr(n_session) = py::none();
    self.attr(n_used) = py::bool_(false);
}

Coro prepare_session(py::object session, py::object token) {
    if (!token.is_none()) co_await session.attr(n_runner).attr(n_prepare)(token);
    session::session_fields::state.set(session, session::transition()(session::session_fields::state.get(session), types::state_running()));
    co_return py::none();
}

Coro scope_aenter(py::object self) {
    if (truthy(self.attr(n_used))) raise(PyExc_RuntimeError, "a session() scope can be entered only once");
    py::object client = self.attr(n_client);
    client.attr(n_config).attr(n_validate_for_model)();
    self.attr(n_used) = py::bool_(true);
    client.attr(n_ensure_signal_handlers)();
    py::tuple resolved = client.attr(n_resolve_resume)(self.attr(n_resume_from), self.attr(n_disposition), client.attr(n_config));
    py::object session = co_await client.attr(n_session_manager).attr(n_create)();
    session::session_fields::disposition.set(session, py::object(resolved[1]));
    session.attr(n_runner).attr(n_set_disposition)(resolved[1]);
    co_await session.attr(n_aenter)();
    // From here on whatever ends the entering leaves the session.
    Outcome ready = co_await outcome_of(prepare_session(session, resolved[0]));
    if (!ready) co_await leave_with(session, std::move(ready));
    self.attr(n_session) = session;
    co_return session;
}

Coro scope_aexit(py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object session = self.attr(n_session);
    self.attr(n_session) = py::none();
    if (session.is_none()) co_return py::bool_(false);
    Outcome left = co_await outcome_of(session.attr(n_aexit)(exc_type, exc, tb));
    // The session's successor token is the caller's now (also when leaving
    // failed after it was made): the token it replaces goes first.
    if (!session.attr(n_resume_token).is_none()) co_await agent::hand_over_successor(session.attr(n_runner));
    if (!left) left.rethrow();
    co_return py::bool_(false);
}

// ---- release of resume tokens -------------------------------------------------------------

// Deletes what the token keeps alive, through the providers that
// `config` names: the snapshot through a provider object made for it alone
// (destroyed afterwards, within the runner's destroy bound) and the
// history through the configured store. Failures are logged, never raised.
Coro release_with(py::object config, py::object token) {
    token = types::resume_token().attr(n_coerce)(token);
    refuse_other_provider(token, config, "; cannot release.");
    co_await agent::release_token()(config, token, py::none(), "release");
    co_return py::none();
}

Coro client_release(py::object self, py::object token) {
    co_await release_with(self.attr(n_config), token);
    co_return py::none();
}

Coro client_delete_resume_token(py::object self, py::object token) {
    co_await self.attr(n_release)(token);
    co_return py::none();
}

// ---- shut-down release ----------------------------------------------------------------------

// No handler is installed: the normal end of every run and session tears
// its desktop down, and the host keeps its own signal handling.
void ensure_signal_handlers(py::object) {}

void on_shutdown_done(py::object client, py::object task) {
    if (client.attr(n_shutdown_task).ptr() == task.ptr()) client.attr(n_shutdown_task) = py::none();
    if (truthy(task.attr(n_cancelled)())) return;
    py::object error = task.attr(n_exception)();
    if (!error.is_none() && py::isinstance(error, PyExc_Exception))
        log("exception", "signal_shutdown_release_failed", py::arg("exc_info") = error);
}

void schedule_shutdown_release(py::object self, py::object loop) {
    py::object current = self.attr(n_shutdown_task);
    if (!current.is_none() && !truthy(current.attr(n_done)())) return;
    py::object task = loop.attr(n_create_task)(self.attr(n_session_manager).attr(n_release_all)());
    self.attr(n_shutdown_task) = task;
    task.attr(n_add_done_callback)(bind(state->on_shutdown_done, py::make_tuple(self)));
}

// ---- module -----------------------------------------------------------------------------------

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "The public client: one-call streaming runs and explicit sessions.";
    m.attr("logger") = observability::get_logger()("client");
    // How long a run's clean-up waits for its cancelled agent task.
    m.attr("_AGENT_STOP_SECONDS") = 5.0;
    s.upload = make_function(m, "_upload", upload_file, {"runner", "file"});
    s.takeover_handler = make_function(m, "_handler", takeover_handler, {"callback", "task_id", "session_manager", "event"});
    s.on_shutdown_done = make_function(m, "_on_shutdown_done", on_shutdown_done, {"client", "task"});

    s.session_scope = ClassBuilder(m, "_SessionScope")
                          .doc("The async context manager returned by MirelComputerUseClient.session().")
                          .def("__init__", scope_init, {"self", "client", "resume_from", "disposition"})
                          .def("__aenter__", scope_aenter, {"self"})
                          .def("__aexit__", scope_aexit, {"self", "exc_type", "exc", "tb"})
                          .build();

    ClassBuilder(m, "MirelComputerUseClient")
        .doc("The entry point of the SDK.\n\n"
             "Built from a MirelComputerUseConfig, or from MRCU_ environment variables and ./.env when\n"
             "none is given. Layer 1: `await client.run(prompt)` returns a StreamClient of the task's\n"
             "events; run_once() awaits the final TaskResult, run_sync() does so from blocking code.\n"
             "Layer 2: `async with client.session() as session:` leases one desktop driven through\n"
             "session.task, .desktop, .sandbox, .stream and .takeover. release() deletes what a\n"
             "ResumeToken keeps alive.")
        .def("__init__", client_init, {"self", arg("config", py::none())})
        .staticmethod("_is_blank_resume", is_blank_resume, {"resume_from"},
                      "True for None, '', 'null', 'none', '{}' (any case, blanks around) and an empty dict.")
        .classmethod("_resolve_resume", resolve_resume, {"cls", "resume_from", "disposition", "config"},
                     "(ResumeToken or None, SandboxDisposition) for the resume input and disposition of a call.")
        .def("run", client_run,
             {"self", "prompt", arg("config", py::none()), arg("timeout", 300.0), arg("files", py::none()),
              arg("retrieve_files", py::none()), arg("on_takeover_needed", py::none()), arg("resume_from", py::none()),
              arg("disposition", py::none())},
             "Provisions (or restores) a desktop, starts the agent on `prompt` and returns the\n"
             "StreamClient of its events; each event must arrive within `timeout` seconds.")
        .def("run_once", client_run_once,
             {"self", "prompt", arg("config", py::none()), arg("timeout", py::none()), arg("files", py::none()),
              arg("retrieve_files", py::none()), arg("on_takeover_needed", py::none()), arg("auto_resume_on_takeover", true),
              arg("resume_from", py::none()), arg("disposition", py::none())},
             "Runs `prompt` to its end and returns the TaskResult; TaskFailedError or\n"
             "TaskCancelledError (with the resume token, if any) otherwise. Takeovers are resumed\n"
             "at once unless a callback is given or auto_resume_on_takeover is false.")
        .def("run_sync", client_run_sync,
             {"self", "prompt", arg("config", py::none()), arg("timeout", py::none()), arg("files", py::none()),
              arg("retrieve_files", py::none()), arg("on_takeover_needed", py::none()), arg("auto_resume_on_takeover", true),
              arg("resume_from", py::none()), arg("disposition", py::none())},
             "run_once() from blocking code.")
        .staticmethod("_auto_resume", auto_resume, {"context"}, "The takeover callback that always resumes.")
        .def("_make_takeover_handler", make_takeover_handler, {"self", "callback", "task_id", arg("session_manager", py::none())})
        .def("takeover_start", client_takeover_start, {"self", "task_id"},
             "Pauses the task's agent for a person and returns the TakeoverContext.")
        .def("takeover_resume", client_takeover_resume, {"self", "task_id", arg("message", py::none())},
             "Hands the desktop back to the task's agent, with optional guidance.")
        .def("session", client_session, {"self", arg("resume_from", py::none()), arg("disposition", py::none())},
             "An async context manager yielding a Session (Layer 2); the desktop is freed when the block ends.")
        .def("release", client_release, {"self", "token"}, "Deletes the snapshot and the saved history that a ResumeToken keeps alive.")
        .def("delete_resume_token", client_delete_resume_token, {"self", "token"}, "Same as release().")
        .def("_ensure_signal_handlers", ensure_signal_handlers, {"self"})
        .def("_schedule_shutdown_release", schedule_shutdown_release, {"self", "loop"},
             "Starts SessionManager.release_all() on `loop`, at most one at a time.")
        .build();
}

}  // namespace
}  // namespace mrcu::client

MRCU_MODULE(mrcu::client::kModule, mrcu::client::init_module);
