// mirel_computer_use.session.accessor: the five Layer 2 accessors of a
// session: tasks, event streams, direct desktop actions, the sandbox's
// lifecycle and takeovers.
//
// The accessors keep no state of their own beyond the screenshot counter:
// task bookkeeping lives in the session (`_active_run_ctx`, `_task_queues`,
// `_task_objects`, `_agent_tasks`), the desktop in the session's runner. They
// pass the errors of the sandbox, the runner, the store and the manager to
// the caller unchanged.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/agent/runner.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/session/session.hpp"
#include "mirel_computer_use/session/state.hpp"
#include "mirel_computer_use/types.hpp"

namespace mrcu::session::accessor {
namespace {

constexpr const char *kModule = "mirel_computer_use.session.accessor";

// The desktop operations are declared beside the interface they reach.
namespace desktop = sandbox::desktop::accessor;

constinit ImportedName shlex_quote{"shlex", "quote"};

struct State {
    py::object task_events;  // the class of a stream accessor's iterations
};
ModuleState<State> state{kModule};

py::object logger() { return state.attr("logger"); }

bool is_terminal(py::handle event) { return types::is_terminal(event.attr("event_type")); }

[[noreturn]] void not_ready(const std::string &message) { raise(errors::SessionNotReadyError, message); }

// The next event of a task's queue: one already queued is taken at once,
// whatever the time-out (a time-out of 0 still takes it); otherwise the wait
// is bounded by `timeout` seconds and ends with TimeoutError.
Coro get_from(py::object queue) { co_return co_await queue.attr("get")(); }

// asyncio.wait_for of 3.11 returns an item that arrived in the same loop turn
// as its caller's cancellation and drops the cancellation (a host that
// cancels every task cancels the agent's too, which puts its terminal event
// then): asyncio.timeout lets it through, and a cancelled get leaves the item
// in the queue. Driven by hand outside any task, asyncio.timeout has nothing
// to interrupt: wait_for then.
Coro next_event(py::object queue, py::object timeout) {
    if (py::object event = take_nowait(queue)) co_return event;
    if (current_task().is_none()) co_return co_await imp::asyncio_wait_for()(queue.attr("get")(), timeout);
    co_return co_await async_with(imp::asyncio_timeout()(timeout), get_from, queue);
}

// -- TaskAccessor ----------------------------------------------------------------

void keep_session(py::object self, py::object session) { self.attr("_session") = session; }

// A desktop made after the session ended would outlive its lease: nothing
// would ever destroy it. A session whose state is terminal while its block
// still runs (FAILED once cleanup() or release_all() cut a task's work
// short) takes no new work either: its state could never move again, so a
// new task's takeover or end would find no way out of it.
void refuse_after_end(py::handle self, const char *operation) {
    py::object session = self.attr("_session");
    if (has_ended(session)) not_ready(std::string(operation) + " cannot be used once the session has ended");
    py::object current = session_fields::state.get(session);
    for (py::handle terminal : {types::state_completed(), types::state_failed(), types::state_cancelled()})
        if (equals(current, terminal))
            not_ready(std::string(operation) + " cannot be used once the session is " + py::str(current.attr("value")).cast<std::string>() +
                      "; open a new session for more work");
}

Coro task_create(py::object self, py::object prompt) {
    refuse_after_end(self, "task.create()");
    py::object session = self.attr("_session");
    py::object runner = session.attr("runner");
    if (agent::runner_fields::sandbox.get(runner).is_none())
        not_ready("sandbox.prepare() must be called before task.create(). Call await session.sandbox.prepare() first.");

    py::dict objects = task_objects(session);
    py::dict queues = task_queues(session);
    py::object previous = active_run_ctx(session);
    if (!previous.is_none()) {
        py::object active_id = previous.attr("session").attr("task_id");
        if (objects.contains(active_id) && equals(objects[active_id].attr("status"), py::str("RUNNING")))
            raise(errors::SessionBusyError, "Session already has an active task (task_id=" + repr_of(active_id) +
                                                "). Wait for it to complete or cancel it before creating a new task.");
    }

    py::object task_id = runner.attr("new_task_id")();
    py::object agent_session = runner.attr("create_agent_session")(task_id, prompt);
    py::object queue = imp::asyncio_queue()(py::arg("maxsize") = agent::runner_fields::config.get(runner).attr("stream_queue_size"));
    py::object run_ctx = runner.attr("create_run_context")(agent_session, queue);
    py::object handle = types::task()(py::arg("task_id") = task_id, py::arg("prompt") = prompt, py::arg("status") = "RUNNING");
    set_active_run_ctx(session, run_ctx);
    queues[task_id] = queue;
    objects[task_id] = handle;
    // A task the caller never got must not keep the session busy: the
    // records are undone on every way out that does not hand the task over,
    // a close() of this coroutine included.
    bool decided = false;
    auto unrecord = [&] {
        decided = true;
        queues.attr("pop")(task_id, py::none());
        objects.attr("pop")(task_id, py::none());
        if (active_run_ctx(session).ptr() == run_ctx.ptr()) set_active_run_ctx(session, previous);
    };
    ScopeExit unrecorded([&] {
        if (!decided) unrecord();
    });

    py::object manager = manager_of(session);
    Outcome registered = co_await outcome_of(manager.attr("register_task")(session.attr("session_id"), task_id));
    py::object agent_task;
    std::exception_ptr start_error;
    if (registered) {
        try {
            agent_task = runner.attr("start_agent_task")(run_ctx);
        } catch (...) {
            start_error = std::current_exception();
        }
    }
    if (!registered || start_error) {
        // Nor stay routable.
        unrecord();
        co_await try_await(manager.attr("unregister_task")(task_id));
        if (!registered) registered.rethrow();
        std::rethrow_exception(start_error);
    }
    decided = true;
    // The session owns the agent task until it ends (see session.cpp).
    own_agent_task(session, agent_task);

    logger().attr("debug")("TaskAccessor.create: task_id=%s", task_id);
    co_return handle;
}

// Whether the task's run is the session's active one and its agent sits in
// its pause routine, waiting for a resume.
bool agent_waits_in_pause(py::handle session, py::handle task_id) {
    py::object run = active_run_ctx(session);
    if (run.is_none() || !equals(run.attr("session").attr("task_id"), task_id)) return false;
    return truthy(run.attr(types::run_context_fields::paused_event).attr("is_set")()) &&
           !truthy(run.attr(types::run_context_fields::resume_event).attr("is_set")());
}

// A takeover the agent asked for holds the session as any other does: once
// its TAKEOVER_STARTED is read, the session is PAUSED (as a one-call run's
// stream marks it) and takeover.resume() ends it. A stale event (the agent
// resumed since) marks nothing.
Coro mark_agent_pause(py::object session, py::object task_id, py::object event) {
    if (!equals(event.attr("event_type"), types::event_takeover_started) || has_ended(session)) co_return py::none();
    if (!equals(session_fields::state.get(session), types::state_running()) || !agent_waits_in_pause(session, task_id))
        co_return py::none();
    co_await manager_of(session).attr("takeover_mark_paused")(task_id);
    co_return py::none();
}

Coro end_task(py::object runner, py::object event, py::object retrieve_files) {
    co_return co_await runner.attr("on_task_ending")(event, py::arg("retrieve_files") = retrieve_files);
}

// The task's end (its recording, files and snapshot stored) within what is
// left of the time-out of the read that took its terminal event, as a
// one-call run bounds it: a store or recorder stop that stalls holds the
// caller no longer than the time-out. Past it the runner gives the work up
// ("task_end_abandoned") and the wait raises TimeoutError.
Coro bounded_task_end(py::object runner, py::object event, py::object retrieve_files, py::object timeout, double read_started,
                      py::object loop) {
    if (timeout.is_none() || std::isinf(timeout.cast<double>())) co_return co_await end_task(runner, event, retrieve_files);
    double left = std::max(0.0, timeout.cast<double>() - (loop_time(loop) - read_started));
    // Driven by hand outside any task, asyncio.timeout has nothing to
    // interrupt: the end runs as a task of its own then.
    if (current_task().is_none()) co_return co_await imp::asyncio_wait_for()(end_task(runner, event, retrieve_files).into_python(), left);
    co_return co_await async_with(imp::asyncio_timeout()(left), end_task, runner, event, retrieve_files);
}

Coro drain(py::object session, py::object task_id, py::object queue, py::object timeout, py::object retrieve_files) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    py::object event;
    double read_started;
    while (true) {
        read_started = loop_time(loop);
        event = co_await next_event(queue, timeout);
        if (is_terminal(event)) break;
        co_await mark_agent_pause(session, task_id, event);
    }
    event = co_await bounded_task_end(session.attr("runner"), event, retrieve_files, timeout, read_started, loop);
    py::object result = event.attr("result");
    if (!result.is_none()) co_return result;

    py::object type = event.attr("event_type");
    py::object error = event.attr("error");
    const char *status = "CANCELLED";
    if (equals(type, types::kTaskFailed)) {
        status = "FAILED";
    } else if (equals(type, types::kTaskCompleted)) {
        // A completion that reports nothing is no success.
        status = "FAILED";
        error = py::str("TASK_COMPLETED event carried no TaskResult.");
    }
    co_return types::task_result()(py::arg("task_id") = task_id, py::arg("status") = status, py::arg("output") = py::none(),
                                   py::arg("steps") = py::list(), py::arg("error") = error);
}

// A takeover of this task, or of its run (None: not known), ends with it:
// nobody is left to resume it, and the session's next task must not find
// it in force.
void end_takeover_of(py::handle session, py::handle task_id, py::handle run) {
    auto [holder, paused_run] = takeover_holder(session);
    bool held = (!holder.is_none() && equals(holder, task_id)) || (!run.is_none() && paused_run.ptr() == run.ptr());
    if (held && equals(session_fields::state.get(session), types::state_paused())) {
        session_fields::state.set(session, transition()(types::state_paused(), types::state_running()));
        set_takeover_holder(session, py::none(), py::none());
    }
}

Coro task_wait(py::object self, py::object task_id, py::object timeout, py::object retrieve_files) {
    timeout = types::checked_seconds(timeout, "timeout");
    py::object session = self.attr("_session");
    py::dict queues = task_queues(session);
    if (!queues.contains(task_id)) raise(PyExc_KeyError, "No queue found for task_id=" + repr_of(task_id));
    py::object queue = queues[task_id];
    py::object per_event = timeout.is_none() ? agent::runner_fields::config.get(session.attr("runner")).attr("task_timeout") : timeout;

    std::exception_ptr failure;
    bool gave_up = false;
    py::object result;
    try {
        result = co_await drain(session, task_id, queue, per_event, retrieve_files);
    } catch (py::error_already_set &e) {
        // Waiting ended without the terminal event: by the time-out, or by
        // the cancellation (or close) of this wait itself.
        gave_up = e.matches(PyExc_TimeoutError) || !is_ordinary(e);
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    queues.attr("pop")(task_id, py::none());
    task_objects(session).attr("pop")(task_id, py::none());
    py::object active = active_run_ctx(session);
    if (!active.is_none() && equals(active.attr("session").attr("task_id"), task_id)) {
        // Nobody will read this run's events any more: its agent is asked to
        // stop instead of acting on the desktop unobserved, and a takeover of
        // it ends with it.
        if (gave_up) {
            active.attr("cancel_event").attr("set")();
            end_takeover_of(session, task_id, active);
        }
        set_active_run_ctx(session, py::none());
    }
    if (failure) std::rethrow_exception(failure);
    // A successor token in the result is the caller's as this returns: the
    // token the session was restored from goes first.
    if (!result.attr("resume_token").is_none()) co_await agent::hand_over_successor(session.attr("runner"));
    co_return result;
}

Coro task_run(py::object self, py::object prompt, py::object timeout, py::object retrieve_files) {
    // Checked before the task starts: a wait() refusing it would leave the
    // agent running with nobody reading its events.
    timeout = types::checked_seconds(timeout, "timeout");
    py::object handle = co_await self.attr("create")(prompt);
    co_return co_await self.attr("wait")(handle.attr("task_id"), py::arg("timeout") = timeout, py::arg("retrieve_files") = retrieve_files);
}

py::object lookup_task(py::handle self, py::handle task_id) {
    py::dict objects = task_objects(self.attr("_session"));
    if (!objects.contains(task_id)) raise(PyExc_KeyError, "No task found for task_id=" + repr_of(task_id));
    return objects[task_id];
}

Coro task_get(py::object self, py::object task_id) { co_return lookup_task(self, task_id); }

Coro task_cancel(py::object self, py::object task_id) {
    py::object handle = lookup_task(self, task_id);
    py::object session = self.attr("_session");
    py::object active = active_run_ctx(session);
    bool its_run = !active.is_none() && equals(active.attr("session").attr("task_id"), task_id);
    if (its_run) {
        active.attr("cancel_event").attr("set")();
        // Wake a paused agent too: one whose pause waits only for the
        // resume signal then sees the cancel signal and ends with
        // TASK_CANCELLED instead of waiting until the session ends.
        active.attr("resume_event").attr("set")();
        set_active_run_ctx(session, py::none());
    }
    end_takeover_of(session, task_id, its_run ? active : py::object(py::none()));
    handle.attr("status") = "CANCELLED";
    logger().attr("debug")("TaskAccessor.cancel: task_id=%s", task_id);
    co_return py::none();
}

// -- StreamAccessor --------------------------------------------------------------

py::object stream_task(py::object self, py::object task_id) { return state->task_events(self.attr("_session"), task_id); }

void events_init(py::object self, py::object session, py::object task_id) {
    self.attr("_session") = session;
    self.attr("_task_id") = task_id;
    self.attr("_queue") = py::none();
    self.attr("_timeout") = py::none();
    self.attr("_last") = py::none();
    self.attr("_finished") = py::bool_(false);
}

[[noreturn]] void end_iteration(py::handle self) {
    self.attr("_finished") = py::bool_(true);
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
}

Coro events_anext(py::object self) {
    if (truthy(self.attr("_finished"))) end_iteration(self);
    if (self.attr("_queue").is_none()) {
        py::dict queues = task_queues(self.attr("_session"));
        py::object task_id = self.attr("_task_id");
        if (!queues.contains(task_id)) {
            self.attr("_finished") = py::bool_(true);
            raise(PyExc_KeyError, "No queue found for task_id=" + repr_of(task_id));
        }
        self.attr("_queue") = queues[task_id];
        self.attr("_timeout") = agent::runner_fields::config.get(self.attr("_session").attr("runner")).attr("task_timeout");
    }
    py::object last = self.attr("_last");
    if (!last.is_none() && is_terminal(last)) end_iteration(self);
    Outcome next = co_await try_await(next_event(self.attr("_queue"), self.attr("_timeout")));
    if (!next) {
        if (!next.matches(PyExc_TimeoutError)) next.rethrow();
        end_iteration(self);  // no event in time: the iteration just ends
    }
    self.attr("_last") = next.value();
    co_await mark_agent_pause(self.attr("_session"), self.attr("_task_id"), next.value());
    co_return next.value();
}

Coro events_aclose(py::object self) {
    self.attr("_finished") = py::bool_(true);
    co_return py::none();
}

// -- DesktopAccessor -------------------------------------------------------------

py::object live_sandbox(py::handle self) {
    py::object sandbox = agent::runner_fields::sandbox.get(self.attr("_session").attr("runner"));
    if (sandbox.is_none())
        not_ready("sandbox.prepare() must be called before using desktop methods. Call await session.sandbox.prepare() first.");
    return sandbox;
}

// One desktop operation of the provider. Its failures reach the caller as
// the package's DesktopError with the provider's error as the cause (a
// provider SDK's own classes are no part of this API); the package's own
// errors, the host's errors for malformed arguments and the "does not
// support" error of a provider pass unchanged.
[[noreturn]] void desktop_failure(const Outcome &done, const std::string &operation) {
    py::object unchanged = py::make_tuple(py::handle(errors::MirelComputerUseError.get()), py::handle(PyExc_TypeError),
                                          py::handle(PyExc_ValueError), py::handle(PyExc_LookupError),
                                          py::handle(PyExc_NotImplementedError));
    if (done.matches(unchanged)) done.rethrow();
    done.raise_from(errors::DesktopError, sandbox::describe_exception(done.error(), "desktop." + operation));
}

Coro on_desktop(std::string operation, py::object awaitable) {
    Outcome done = co_await try_await(std::move(awaitable));
    if (done) co_return done.value();
    desktop_failure(done, operation);
}

// The arguments of a sandbox action as the checks of sandbox/base.hpp give
// them: the caller's values reach the provider, a user's own included, only
// checked (coordinates against the provider's own get_dimensions()). A
// refused value is the package's DesktopError, before any action.
Coro checked_args(std::string operation, py::object sandbox, std::string action, py::tuple args) {
    Outcome checked = co_await try_await(sandbox::checked_action_args(sandbox, action, args));
    if (checked) co_return checked.value();
    // A failing get_dimensions() is the provider's failure like any other.
    desktop_failure(checked, operation);
}

Coro desktop_move(py::object self, py::object x, py::object y) {
    py::object sandbox = live_sandbox(self);
    py::tuple a = co_await checked_args("move", sandbox, "move", py::make_tuple(x, y));
    co_await on_desktop("move", sandbox.attr("move")(a[0], a[1]));
    co_return py::none();
}

Coro desktop_click(py::object self, py::object x, py::object y, py::object button, py::object count) {
    py::object sandbox = live_sandbox(self);
    sandbox::whole_number(count, "count");
    if (equals(count, py::int_(2))) {
        py::tuple a = co_await checked_args("click", sandbox, "double_click", py::make_tuple(x, y));
        co_await on_desktop("click", sandbox.attr("double_click")(a[0], a[1]));
    } else {
        py::tuple a = co_await checked_args("click", sandbox, "click", py::make_tuple(x, y, button));
        co_await on_desktop("click", sandbox.attr("click")(a[0], a[1], py::arg("button") = a[2]));
    }
    co_return py::none();
}

py::dict waypoint(py::handle pair) {
    py::dict point;
    point["x"] = pair[py::int_(0)];
    point["y"] = pair[py::int_(1)];
    return point;
}

Coro desktop_drag(py::object self, py::object from, py::object to) {
    py::list path;
    path.append(waypoint(from));
    path.append(waypoint(to));
    py::object sandbox = live_sandbox(self);
    py::tuple a = co_await checked_args("drag", sandbox, "drag", py::make_tuple(path));
    co_await on_desktop("drag", sandbox.attr("drag")(a[0]));
    co_return py::none();
}

Coro desktop_scroll(py::object self, py::object direction, py::object count, py::object at) {
    py::object sandbox = live_sandbox(self);
    py::object x = py::int_(0), y = py::int_(0);
    if (!at.is_none() && truthy(at)) {
        py::tuple pair = py::tuple(at);
        if (pair.size() != 2) raise(PyExc_ValueError, "at must be an (x, y) pair, got " + std::to_string(pair.size()) + " items");
        x = pair[0];
        y = pair[1];
    }
    // The count is cut to its bound before the direction turns its sign.
    long notches = sandbox::scroll_notches(count, "count");
    if (!(PyUnicode_Check(direction.ptr()) && equals(direction, py::str("up")))) notches = -notches;
    py::tuple a = co_await checked_args("scroll", sandbox, "scroll", py::make_tuple(x, y, 0, notches));
    co_await on_desktop("scroll", sandbox.attr("scroll")(a[0], a[1], py::arg("scroll_x") = a[2], py::arg("scroll_y") = a[3]));
    co_return py::none();
}

Coro desktop_type(py::object self, py::object text) {
    py::object sandbox = live_sandbox(self);
    py::tuple a = co_await checked_args("type", sandbox, "type", py::make_tuple(text));
    co_await on_desktop("type", sandbox.attr("type")(a[0]));
    co_return py::none();
}

Coro desktop_keys(py::object self, py::object key_combo) {
    py::object sandbox = live_sandbox(self);
    py::tuple a = co_await checked_args("keys", sandbox, "keypress", py::make_tuple(key_combo));
    co_await on_desktop("keys", sandbox.attr("keypress")(a[0]));
    co_return py::none();
}

// The provider's answer decoded: base64 text of the image (as bytes too,
// when every byte is base64). Any other answer (None, the raw image, which
// a lenient decoder would turn into garbage) is the provider's failure.
// Text is decoded strictly too: a lenient decoder skips every character
// outside the alphabet, so a provider's error text would come back as a few
// bytes of garbage in place of the image.
//
// The image is checked from its PNG header against the sandbox's own
// screen size and chunk by chunk to its end (sandbox/base.hpp), and what is
// returned is decoded from exactly the text that check read: a PNG image no
// larger than twice that size each way, or DesktopError naming what it is.
// Text outside the base64 alphabet keeps its own error below.
Coro decoded_screenshot(py::object sandbox) {
    py::object encoded = co_await sandbox.attr("screenshot")();
    const bool text = PyUnicode_Check(encoded.ptr());
    std::string got = encoded.is_none() ? std::string("None") : "a value of type " + type_name(encoded);
    if (text || PyBytes_Check(encoded.ptr()) || PyByteArray_Check(encoded.ptr())) {
        py::object image = co_await sandbox::screenshot_image(sandbox, encoded);
        if (!PyTuple_Check(image.ptr())) co_return image;
        if (image[py::int_(0)].cast<int>() != sandbox::ScreenshotProblem::not_base64)
            raise(errors::DesktopError, "desktop.screenshot failed: " + str_of(image[py::int_(1)]));
        if (text) {
            const Py_ssize_t shown_chars = 100;
            std::string shown = repr_of(encoded[py::slice(0, shown_chars, 1)]);
            if (PyUnicode_GET_LENGTH(encoded.ptr()) > shown_chars) shown += "...";
            raise(PyExc_ValueError, "desktop.screenshot failed: the sandbox returned text that is no base64: " + shown);
        }
        got = "bytes that are no base64 text";
    }
    raise(errors::DesktopError, "desktop.screenshot failed: the sandbox returned " + got + " instead of base64 text of an image");
}

Coro desktop_screenshot(py::object self) {
    co_return co_await on_desktop("screenshot", decoded_screenshot(live_sandbox(self)).into_python());
}

Coro desktop_cursor(py::object self) { co_return co_await on_desktop("cursor", live_sandbox(self).attr("get_cursor_position")()); }

// Held to max_retrieved_file_bytes also when the provider is the user's own
// (the built-in ones refuse a larger file before reading it).
Coro desktop_read_file(py::object self, py::object path) {
    py::object data = co_await on_desktop("read_file", live_sandbox(self).attr("read_file")(path));
    py::object config = agent::runner_fields::config.get(self.attr("_session").attr("runner"));
    sandbox::check_file_size(path, data, sandbox::max_file_bytes(config));
    co_return data;
}

Coro desktop_write_file(py::object self, py::object path, py::object data) {
    co_await on_desktop("write_file", live_sandbox(self).attr("write_file")(path, data));
    co_return py::none();
}

Coro desktop_wait(py::object self, py::object duration_ms) {
    py::object sandbox = live_sandbox(self);
    py::tuple a = co_await checked_args("wait", sandbox, "wait", py::make_tuple(duration_ms));
    co_await on_desktop("wait", sandbox.attr("wait")(a[0]));
    co_return py::none();
}

// -- SandboxAccessor -------------------------------------------------------------

void sandbox_init(py::object self, py::object session) {
    self.attr("_session") = session;
    self.attr("_screenshot_seq") = 0;
}

py::object runner_of(py::handle self) { return self.attr("_session").attr("runner"); }

py::object checked_sandbox(py::handle self) {
    py::object sandbox = agent::runner_fields::sandbox.get(runner_of(self));
    if (sandbox.is_none()) not_ready("sandbox.prepare() must be called first");
    return sandbox;
}

py::object sandbox_degraded(py::object self) {
    py::object sandbox = agent::runner_fields::sandbox.get(runner_of(self));
    if (sandbox.is_none()) return py::bool_(false);
    return py::bool_(truthy(py::getattr(sandbox, "steady_state_degraded", py::bool_(false))));
}

Coro sandbox_prepare(py::object self) {
    refuse_after_end(self, "sandbox.prepare()");
    co_await runner_of(self).attr("prepare")();
    co_return py::none();
}

Coro sandbox_snapshot(py::object self) {
    checked_sandbox(self);
    py::object runner = runner_of(self);
    py::object token = co_await runner.attr(agent::runner_fields::capture_snapshot_token)();
    // Handed over with no await in between: the token the session was
    // restored from goes before the caller holds this one.
    co_await agent::hand_over_successor(runner);
    co_return token;
}

void deprecated(const char *message) {
    // No Python frame of our own: level 1 is the caller's line.
    imp::warnings_warn()(message, py::handle(PyExc_DeprecationWarning), py::arg("stacklevel") = 1);
}

// The marker file of a label. A label is one path component: "/" would
// reach outside the checkpoint directory and NUL cannot be in a path. A
// label with a lone surrogate has no exact UTF-8 form, so it could only
// name some other file.
std::string marker_path(py::handle label) {
    std::string text = require_str(label, "checkpoint label");
    if (!has_utf8_form(label))
        raise(errors::DesktopError,
              "checkpoint label " + repr_of(label) + " holds a lone surrogate: it has no UTF-8 form and cannot name a marker file");
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "checkpoint label must not contain '/' or NUL characters: " + repr_of(label));
    return "/tmp/mirel-checkpoint-" + text + ".txt";
}

std::string quoted(const std::string &word) { return shlex_quote()(py::str(word)).cast<std::string>(); }

Coro sandbox_checkpoint(py::object self, py::object label) {
    deprecated("SandboxAccessor.checkpoint() is deprecated and does not persist across sandbox teardown; "
               "use sandbox.snapshot() to obtain a resumable ResumeToken instead.");
    std::string path = marker_path(label);
    py::object sandbox = checked_sandbox(self);
    // Both the line and the path are single words for the shell, and printf
    // writes the line as it is (echo would read backslash escapes).
    std::string cmd = "printf '%s\\n' " + quoted("checkpoint:" + require_str(label, "checkpoint label")) + " > " + quoted(path);
    Outcome ran = co_await try_await(sandbox.attr("run_command")(cmd));
    if (!ran) {
        if (!ran.matches(PyExc_NotImplementedError)) ran.rethrow();
        logger().attr("debug")("checkpoint: provider does not support run_command, skipping");
    }
    co_return py::none();
}

Coro sandbox_get_checkpoint(py::object self, py::object label) {
    deprecated("SandboxAccessor.get_checkpoint() is deprecated; use sandbox.snapshot() / client.run(resume_from=...) instead.");
    std::string path = marker_path(label);
    py::object sandbox = checked_sandbox(self);
    Outcome read = co_await try_await(sandbox.attr("read_file")(path));
    co_return read ? read.value() : py::none();
}

Coro sandbox_upload_screenshot(py::object self, py::object data, py::object label) {
    // The number is taken before the first suspension, so concurrent uploads
    // get distinct numbers; a failed upload uses its number up.
    py::object seq = self.attr("_screenshot_seq");
    self.attr("_screenshot_seq") = seq + py::int_(1);
    py::object session = self.attr("_session");
    co_return co_await session.attr("artifact_store").attr("save_screenshot")(session.attr("session_id"), seq, data);
}

// A task still running on the desktop ends first, with an error saying
// its desktop was released (session.cpp's release_desktop).
Coro sandbox_reset(py::object self) {
    refuse_after_end(self, "sandbox.reset()");
    co_await release_desktop(self.attr("_session"), "session.sandbox.reset()", true);
    co_await runner_of(self).attr("prepare")();
    co_return py::none();
}

Coro sandbox_cleanup(py::object self) {
    co_await release_desktop(self.attr("_session"), "session.sandbox.cleanup()");
    co_return py::none();
}

// -- TakeoverAccessor ------------------------------------------------------------

py::object takeover_vnc_url(py::object self) { return agent::runner_fields::stream_url.get(runner_of(self)); }

py::object takeover_state_of(py::object self) {
    bool paused = equals(self.attr("_session").attr("state"), types::state_paused());
    return types::takeover_state().attr(paused ? "PAUSED" : "RUNNING");
}

Coro takeover_start(py::object self, py::object task_id) {
    co_return co_await manager_of(self.attr("_session")).attr("takeover_start")(task_id);
}

// A takeover the agent asked for whose event nobody has read yet is marked
// first, as the client's resume does: the agent waits for this resume.
Coro takeover_resume(py::object self, py::object task_id, py::object message) {
    py::object session = self.attr("_session");
    py::object manager = manager_of(session);
    if (equals(session_fields::state.get(session), types::state_running()) && agent_waits_in_pause(session, task_id))
        co_await manager.attr("takeover_mark_paused")(task_id);
    co_await manager.attr("takeover_resume")(task_id, py::arg("message") = message);
    co_return py::none();
}

// -- module ----------------------------------------------------------------------

py::object itself(py::object self) { return self; }
py::object sandbox_stream_url(py::object self) { return agent::runner_fields::stream_url.get(runner_of(self)); }
py::object checked_live_sandbox(py::object self) { return live_sandbox(self); }

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "Layer 2 accessors of a session: task, stream, desktop, sandbox and takeover.";
    m.attr("logger") = imp::logging_get_logger()(kModule);
    m.attr("_TERMINAL_EVENTS") = types::terminal_event_types();

    ClassBuilder(m, "TaskAccessor")
        .doc("session.task: start agent tasks on the session's desktop (one at a time), wait for their\n"
             "results, look them up and cancel them.")
        .def("__init__", keep_session, {"self", "session"})
        .def("create", task_create, {"self", "prompt"},
             "Starts the agent on `prompt` and returns its Task handle; the session must be prepared and free.")
        .def("run", task_run, {"self", "prompt", arg("timeout", py::none()), arg("retrieve_files", py::none())},
             "create() and wait() in one call.")
        .def("wait", task_wait, {"self", "task_id", arg("timeout", py::none()), arg("retrieve_files", py::none())},
             "Reads the task's events up to its terminal one (each within `timeout` seconds, default\n"
             "task_timeout) and returns its TaskResult; TimeoutError when an event does not come.")
        .def("get", task_get, {"self", "task_id"}, "The task's handle.")
        .def("cancel", task_cancel, {"self", "task_id"}, "Asks the task's agent to stop; it ends with TASK_CANCELLED. Does not wait.")
        .build();

    s.task_events = ClassBuilder(m, "_TaskEvents")
                        .doc("The events of one Layer 2 task, up to and including its terminal event.")
                        .def("__init__", events_init, {"self", "session", "task_id"})
                        .def("__aiter__", itself, {"self"})
                        .def("__anext__", events_anext, {"self"})
                        .def("aclose", events_aclose, {"self"}, "Ends the iteration; unread events stay queued.")
                        .build();

    ClassBuilder(m, "StreamAccessor")
        .doc("session.stream: iterate the events of a task started with session.task.create().")
        .def("__init__", keep_session, {"self", "session"})
        .def("task", stream_task, {"self", "task_id"},
             "An async iterator over the task's events, ending after the terminal event or when no\n"
             "event arrives within task_timeout. Reads the same queue as task.wait().")
        .build();

    ClassBuilder(m, "DesktopAccessor")
        .doc("session.desktop: direct mouse, keyboard, screenshot and file actions on the live desktop.")
        .def("__init__", keep_session, {"self", "session"})
        .def("_sandbox", checked_live_sandbox, {"self"}, "The live sandbox, or SessionNotReadyError.")
        .def<desktop::move>(desktop_move)
        .def<desktop::click>(desktop_click)
        .def<desktop::drag>(desktop_drag)
        .def<desktop::scroll>(desktop_scroll)
        .def<desktop::type>(desktop_type)
        .def<desktop::keys>(desktop_keys)
        .def<desktop::screenshot>(desktop_screenshot)
        .def<desktop::cursor>(desktop_cursor)
        .def<desktop::read_file>(desktop_read_file)
        .def<desktop::write_file>(desktop_write_file)
        .def<desktop::wait>(desktop_wait)
        .build();

    ClassBuilder(m, "SandboxAccessor")
        .doc("session.sandbox: provision, snapshot, reset and clean up the session's desktop.")
        .def("__init__", sandbox_init, {"self", "session"})
        .property("stream_url", sandbox_stream_url, "The live view URL recorded by the last prepare(), or None.")
        .property("degraded", sandbox_degraded, "True when the provider kept its long provisioning time-out for every call.")
        .def("prepare", sandbox_prepare, {"self"}, "Provisions a fresh desktop; does nothing when one is live.")
        .def("snapshot", sandbox_snapshot, {"self"}, "Captures a ResumeToken of the live desktop, which stays running.")
        .def("checkpoint", sandbox_checkpoint, {"self", "label"}, "Deprecated: writes a marker file into the desktop; use snapshot().")
        .def("get_checkpoint", sandbox_get_checkpoint, {"self", "label"}, "Deprecated: the marker file's bytes, or None; use snapshot().")
        .def("upload_screenshot", sandbox_upload_screenshot, {"self", "data", arg("label", py::none())},
             "Stores PNG bytes as the session's next screenshot and returns its URI.")
        .def("reset", sandbox_reset, {"self"}, "Destroys the desktop and provisions a fresh one.")
        .def("cleanup", sandbox_cleanup, {"self"}, "Destroys the desktop.")
        .build();

    ClassBuilder(m, "TakeoverAccessor")
        .doc("session.takeover: hand the desktop to a person during a task and back.")
        .def("__init__", keep_session, {"self", "session"})
        .property("vnc_url", takeover_vnc_url, "The live view URL, or None.")
        .property("state", takeover_state_of, "TakeoverState.PAUSED while the session is paused.")
        .def("start", takeover_start, {"self", "task_id"}, "Pauses the task's agent for a person; returns the TakeoverContext.")
        .def("resume", takeover_resume, {"self", "task_id", arg("message", py::none())},
             "Hands the desktop back to the agent with optional guidance.")
        .build();
}

}  // namespace
}  // namespace mrcu::session::accessor

MRCU_MODULE(mrcu::session::accessor::kModule, mrcu::session::accessor::init_module);
