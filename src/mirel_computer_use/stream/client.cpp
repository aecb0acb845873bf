// mirel_computer_use.stream.client: the event stream of a one-call run, an
// async iterator over one task's event queue with a per-event time-out and
// the run's hooks.
//
// The stream owns nothing it is given. It runs the run's clean-up exactly
// once (its own flag, whichever of the terminal event, a time-out, a close,
// the collection of an unclosed stream or the end of its event loop gets
// there first), and a close issued from another task while a read is
// pending ends that read at once, without running hooks on a run that is
// being torn down.
//
// No event is lost and no run ends silently: an event whose read was
// interrupted after the queue handed it over (a cancelled or closed read)
// is kept and delivered by the next read; an agent task that ends without
// putting its terminal event is noticed while the stream waits, and the
// consumer gets TASK_FAILED (TASK_CANCELLED when the task was cancelled) at
// once instead of a time-out; a queue item that is not an event is an error
// to the consumer.
//
// A stream is also an async context manager, closed when the block ends.
// One that is dropped unclosed warns (ResourceWarning) and has its clean-up
// scheduled on its loop; one still open when its loop shuts its async
// generators down (asyncio.run does so before it closes the loop) is
// closed then: the stream registers with the loop as async generators do.
#include <string>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/loop_end.hpp"
#include "binding/modules.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/observability/logging.hpp"

namespace mrcu::stream::client {
namespace {

constexpr const char *kModule = "mirel_computer_use.stream.client";

constinit ImportedName asyncio_ensure_future{"asyncio", "ensure_future"};
constinit ImportedName asyncio_isfuture{"asyncio", "isfuture"};
constinit ImportedName asyncio_shield{"asyncio", "shield"};
constinit ImportedName warnings_warn{"warnings", "warn"};

ModuleState<> state{kModule};

py::object logger() { return state.attr("logger"); }

// What a read returns when the stream was closed meanwhile (None may be a
// queue item: the item of a broken agent).
py::object closed_marker() { return state.attr("_CLOSED"); }

// Logging never fails the consumer's read.
template <typename... A>
void log(const char *level, A &&...args) {
    try {
        logger().attr(level)(std::forward<A>(args)...);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
}

[[noreturn]] void stop_iteration() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
}

void stream_init(py::object self, py::object queue, py::object agent_task, py::object cleanup, py::object timeout,
                       py::object stream_url, py::object task_id, py::object on_step_completed, py::object on_task_ending,
                       py::object on_takeover_event) {
    self.attr("_queue") = queue;
    self.attr("_agent_task") = agent_task;
    self.attr("_cleanup") = cleanup;
    self.attr("_timeout") = timeout;
    self.attr("_on_step_completed") = on_step_completed;
    self.attr("_on_task_ending") = on_task_ending;
    self.attr("_on_takeover_event") = on_takeover_event;
    self.attr("_done") = py::bool_(false);
    self.attr("stream_url") = stream_url;
    self.attr("task_id") = task_id;
    // The clean-up's own once-flag and its end (a future that a second close
    // waits for), the read in progress (so that a close can end it), an
    // event taken from the queue whose read was interrupted (delivered
    // next), the successor token the clean-up made, if any, who learns
    // that the caller holds that token, and who releases it when the caller
    // dropped the stream unread (both set by the run that made the stream).
    self.attr("_cleaned") = py::bool_(false);
    self.attr("_closing") = py::none();
    self.attr("_pending_get") = py::none();
    self.attr("_held") = py::list();
    self.attr("resume_token") = py::none();
    self.attr("_hand_over") = py::none();
    self.attr("_release_unreturned") = py::none();
    self.attr("_dropped") = py::bool_(false);
    // The loop the stream belongs to: its clean-up runs there, at the
    // latest when the loop ends (binding/loop_end.hpp).
    py::object loop = running_loop_or_none();
    self.attr("_loop") = loop;
    close_at_loop_end(loop, self);
}

// Runs the clean-up unless it ran already (a later call waits until the
// running one has ended); keeps the successor token it hands back. `early`:
// the run ends without its terminal event (time-out or close), so a
// snapshot taken now is one the caller did not see coming.
Coro run_cleanup(py::object self, bool early) {
    if (truthy(self.attr("_cleaned"))) {
        py::object closing = self.attr("_closing");
        if (!closing.is_none() && !truthy(closing.attr("done")())) {
            Outcome waited = co_await settle(asyncio_shield()(closing));
            if (!waited && !waited.matches(PyExc_Exception)) waited.rethrow();
        }
        co_return py::none();
    }
    self.attr("_cleaned") = py::bool_(true);
    py::object closing = imp::asyncio_get_running_loop()().attr("create_future")();
    self.attr("_closing") = closing;
    ScopeExit ended([&] {
        if (!truthy(closing.attr("done")())) closing.attr("set_result")(py::none());
        state.attr("_UNCLOSED").attr("discard")(self);
    });
    py::object token = co_await self.attr("_cleanup")();
    if (!token.is_none() && py::isinstance(token, types::resume_token())) {
        self.attr("resume_token") = token;
        if (truthy(self.attr("_dropped"))) {
            // Nobody holds the stream any more, so nobody gets the token: it
            // goes, and the token it would have replaced stays the caller's.
            py::object release = self.attr("_release_unreturned");
            if (!release.is_none()) co_await release(token);
            co_return py::none();
        }
        // From here the caller holds the successor: the token it replaces
        // may go.
        py::object hand_over = self.attr("_hand_over");
        if (!hand_over.is_none()) hand_over();
        if (early) log("warning", "stream_ended_with_snapshot", py::arg("task_id") = self.attr("task_id"),
                       py::arg("sandbox_ref") = token.attr("sandbox_ref"));
    }
    co_return py::none();
}

// The terminal event of an agent task that ended without putting one: its
// error (logged with its traceback), the end of a task that just returned,
// or its cancellation.
py::object event_for_ended_agent(py::handle self, py::handle agent) {
    const char *type = types::kTaskFailed;
    py::object error;
    if (truthy(agent.attr("cancelled")())) {
        type = types::kTaskCancelled;
        error = py::str("The agent task was cancelled before it reported the end of the task.");
        log("warning", "agent_task_ended_without_terminal_event", py::arg("task_id") = self.attr("task_id"), py::arg("outcome") = "cancelled");
    } else {
        py::object exc = agent.attr("exception")();
        if (exc.is_none()) {
            error = py::str("The agent ended without reporting the end of the task.");
            log("warning", "agent_task_ended_without_terminal_event", py::arg("task_id") = self.attr("task_id"),
                py::arg("outcome") = "returned");
        } else {
            error = py::str(exc);
            if (!truthy(error)) error = py::type::of(exc).attr("__name__");
            log("error", "agent_task_failed", py::arg("task_id") = self.attr("task_id"), py::arg("error") = error,
                py::arg("exc_info") = exc);
        }
    }
    return types::task_event()(py::arg("event_type") = type, py::arg("task_id") = self.attr("task_id"),
                               py::arg("timestamp") = imp::datetime_datetime().attr("now")(imp::datetime_utc()),
                               py::arg("error") = error);
}

py::object ended_agent(py::handle self) {
    py::object agent = self.attr("_agent_task");
    if (agent.is_none() || !truthy(asyncio_isfuture()(agent)) || !truthy(agent.attr("done")())) return py::none();
    return agent;
}

// One read of the queue, bounded by the time-out. Returns the item, or the
// closed marker when the stream was closed meanwhile; raises TimeoutError
// on time-out.
Coro read_one(py::object self) {
    py::list held = self.attr("_held");
    if (py::len(held) > 0) co_return held.attr("pop")(0);
    // An event already queued is taken at once: the task, wait and timer of
    // a bounded read cost more than the rest of an event's delivery.
    if (py::object item = take_nowait(self.attr("_queue"))) co_return item;
    if (py::object agent = ended_agent(self); !agent.is_none()) co_return event_for_ended_agent(self, agent);

    py::object getter = asyncio_ensure_future()(self.attr("_queue").attr("get")());
    self.attr("_pending_get") = getter;
    bool taken = false;
    // On every way out, a close() of this read included: a get still
    // waiting is cancelled (its item, if any arrives, stays queued for the
    // next read), and an item the get already took but nobody received is
    // kept for the next read.
    ScopeExit finish([&] {
        if (py::object(self.attr("_pending_get")).is(getter)) self.attr("_pending_get") = py::none();
        if (!truthy(getter.attr("done")())) {
            getter.attr("cancel")();
        } else if (!taken && !truthy(getter.attr("cancelled")()) && getter.attr("exception")().is_none()) {
            self.attr("_held").attr("append")(getter.attr("result")());
        }
    });
    py::set pending;
    pending.add(getter);
    py::object agent = self.attr("_agent_task");
    bool watch_agent = !agent.is_none() && truthy(asyncio_isfuture()(agent));
    if (watch_agent) pending.add(agent);
    Outcome waited = co_await settle(imp::asyncio_wait()(pending, py::arg("timeout") = self.attr("_timeout"),
                                                         py::arg("return_when") = imp::asyncio().attr("FIRST_COMPLETED")));
    if (!waited) waited.rethrow();
    if (truthy(self.attr("_done"))) co_return closed_marker();
    if (truthy(getter.attr("done")()) && !truthy(getter.attr("cancelled")())) {
        taken = true;
        co_return getter.attr("result")();
    }
    if (watch_agent && truthy(agent.attr("done")())) {
        // The agent's last put may have landed in this same turn.
        getter.attr("cancel")();
        if (py::object item = take_nowait(self.attr("_queue"))) co_return item;
        co_return event_for_ended_agent(self, agent);
    }
    raise(PyExc_TimeoutError, "");
}

Coro stream_anext(py::object self) {
    if (truthy(self.attr("_done"))) stop_iteration();
    while (true) {
        Outcome read = co_await try_await(read_one(self));
        if (!read) {
            if (!read.matches(PyExc_TimeoutError)) read.rethrow();
            self.attr("_done") = py::bool_(true);
            co_await run_cleanup(self, true);
            read.raise_from(errors::MirelTimeoutError,
                            "No event received within " + str_of(self.attr("_timeout")) + "s \u2014 task timed out and was cancelled");
        }
        py::object event = read.value();
        if (event.is(closed_marker())) stop_iteration();  // closed from elsewhere
        if (!py::isinstance(event, types::task_event()))
            raise(errors::AgentError, "The agent put " + (event.is_none() ? std::string("None") : "a value of type " + type_name(event)) +
                                          " on the event queue; only TaskEvent objects belong there.");

        py::object type = event.attr("event_type");
        py::object on_step = self.attr("_on_step_completed");
        if (equals(type, types::kScreenshot)) {
            if (!on_step.is_none()) co_await on_step(event);
            continue;
        }
        if (equals(type, types::kStepCompleted) && !on_step.is_none()) co_await on_step(event);
        py::object on_takeover = self.attr("_on_takeover_event");
        if (equals(type, types::kTakeoverStarted) && !on_takeover.is_none()) co_await on_takeover(event);
        if (types::is_terminal(type)) {
            py::object on_ending = self.attr("_on_task_ending");
            if (!on_ending.is_none()) event = co_await on_ending(event);
            self.attr("_done") = py::bool_(true);
            co_await run_cleanup(self, false);
        }
        co_return event;
    }
}

Coro stream_aclose(py::object self) {
    self.attr("_done") = py::bool_(true);
    py::object pending = self.attr("_pending_get");
    if (!pending.is_none()) pending.attr("cancel")();
    co_await run_cleanup(self, true);
    co_return py::none();
}

Coro stream_aenter(py::object self) { co_return self; }

Coro stream_aexit(py::object self, py::object, py::object, py::object) {
    co_await self.attr("aclose")();
    co_return py::bool_(false);
}

// A stream collected before its clean-up ran: the run it holds would keep
// its desktop for good. Warns, and has the loop run the clean-up when the
// loop still runs. The stream is kept alive (`_UNCLOSED`) and registered
// with the loop until its clean-up has run: a loop that ends cancels its
// tasks first, the one scheduled here perhaps before it started, and then
// closes what is registered.
void stream_del(py::object self) {
    if (truthy(self.attr("_cleaned"))) return;
    warnings_warn()(py::str("unclosed StreamClient of task {!r}: its run is cleaned up now; close streams with "
                            "'async with' or aclose()").attr("format")(self.attr("task_id")),
                    py::handle(PyExc_ResourceWarning), py::arg("source") = self);
    self.attr("_dropped") = py::bool_(true);
    py::object loop = self.attr("_loop");
    if (loop.is_none() || truthy(loop.attr("is_closed")())) return;
    state.attr("_UNCLOSED").attr("add")(self);
    close_at_loop_end(loop, self);
    loop.attr("call_soon_threadsafe")(loop.attr("create_task"), self.attr("_close_to_end")());
}

// aclose() carried to its end through cancellations: a loop that ends
// cancels the tasks it still has, this one included.
Coro close_to_end(py::object self) {
    co_return co_await run_to_end(self.attr("aclose")());
}

py::object try_put_screenshot(py::object queue, py::object event) {
    try {
        queue.attr("put_nowait")(event);
    } catch (py::error_already_set &e) {
        if (!e.matches(imp::asyncio_queue_full())) throw;
        logger().attr("warning")("screenshot_dropped", py::arg("step_index") = event.attr("step_index"),
                                 py::arg("task_id") = event.attr("task_id"));
    }
    return py::none();
}

py::object itself(py::object self) { return self; }

void init_module(py::module_ &m) {
    state.init(m);
    m.doc() = "The stream of one task's events (Layer 1).";
    m.attr("logger") = observability::get_logger()("stream");
    m.attr("_TERMINAL_EVENTS") = types::terminal_event_types();
    m.attr("_SCREENSHOT_EVENT") = types::kScreenshot;
    m.attr("_TAKEOVER_STARTED") = types::kTakeoverStarted;
    m.attr("_CLOSED") = imp::builtins_object()();
    // Streams collected unclosed, kept until their clean-up has run.
    m.attr("_UNCLOSED") = py::set();
    ClassBuilder(m, "StreamClient")
        .doc("The events of one task, as returned by MirelComputerUseClient.run().\n\n"
             "An async iterator: each event must arrive within `timeout` seconds (else MirelTimeoutError).\n"
             "SCREENSHOT events are stored, never delivered; the terminal event (TASK_COMPLETED,\n"
             "TASK_FAILED or TASK_CANCELLED) is delivered after the run's artifacts are stored and its\n"
             "desktop is torn down, and ends the iteration. aclose() ends the run early; so does leaving\n"
             "`async with stream:`.\n"
             "resume_token holds the successor token when the run ended under the snapshot disposition.")
        .def("__init__", stream_init,
             {"self", "queue", "agent_task", "cleanup", "timeout", arg("stream_url", py::none()), arg("task_id", py::none()),
              arg("on_step_completed", py::none()), arg("on_task_ending", py::none()), arg("on_takeover_event", py::none())})
        .def("__aiter__", itself, {"self"})
        .def("__anext__", stream_anext, {"self"}, "The next event; StopAsyncIteration once the run is over.")
        .def("aclose", stream_aclose, {"self"}, "Ends the run early: cancels the agent and tears the desktop down (once).")
        .def("__aenter__", stream_aenter, {"self"}, "The stream itself; leaving the block closes it.")
        .def("__aexit__", stream_aexit, {"self", "exc_type", "exc", "tb"}, "Closes the stream (aclose()); never suppresses.")
        .def("__del__", stream_del, {"self"})
        .def("_close_to_end", close_to_end, {"self"})
        .staticmethod("try_put_screenshot", try_put_screenshot, {"queue", "event"},
                      "Puts a screenshot event without waiting; a full queue drops it with a warning.")
        .build();
}

}  // namespace
}  // namespace mrcu::stream::client

MRCU_MODULE(mrcu::stream::client::kModule, mrcu::stream::client::init_module);
