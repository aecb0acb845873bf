// mirel_computer_use.stream.client: the event stream of a one-call run, an
// async iterator over one task's event queue with a per-event time-out and
// the run's hooks.
//
// The stream owns nothing it is given. It runs the run's clean-up exactly
// once (its own flag, whichever of the terminal event, a time-out or a close
// gets there first), and a close issued from another task while a read is
// pending ends that read at once, without running hooks on a run that is
// being torn down.
#include <string>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/observability/logging.hpp"

namespace mrcu::stream::client {
namespace {

constexpr const char *kModule = "mirel_computer_use.stream.client";

constinit ImportedName asyncio_ensure_future{"asyncio", "ensure_future"};

ModuleState<> state{kModule};

py::object logger() { return state.attr("logger"); }

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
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
    // The clean-up's own once-flag, the read in progress (so that a close
    // can end it), and the successor token the clean-up made, if any.
    self.attr("_cleaned") = py::bool_(false);
    self.attr("_pending_get") = py::none();
    self.attr("resume_token") = py::none();
}

// Runs the clean-up unless it ran already; keeps the successor token it
// hands back. `early`: the run ends without its terminal event (time-out or
// close), so a snapshot taken now is one the caller did not see coming.
Coro run_cleanup(py::object self, bool early) {
    if (truthy(self.attr("_cleaned"))) co_return py::none();
    self.attr("_cleaned") = py::bool_(true);
    py::object token = co_await self.attr("_cleanup")();
    if (!token.is_none() && py::isinstance(token, types::resume_token())) {
        self.attr("resume_token") = token;
        if (early)
            logger().attr("warning")("stream_ended_with_snapshot", py::arg("task_id") = self.attr("task_id"),
                                     py::arg("sandbox_ref") = token.attr("sandbox_ref"));
    }
    co_return py::none();
}

// One read of the queue, bounded by the time-out. Returns the event, or
// None when the stream was closed meanwhile; raises TimeoutError on time-out.
Coro read_one(py::object self) {
    // An event already queued is taken at once: the task, wait and timer of
    // a bounded read cost more than the rest of an event's delivery.
    if (py::object event = take_nowait(self.attr("_queue"))) co_return event;
    py::object getter = asyncio_ensure_future()(self.attr("_queue").attr("get")());
    self.attr("_pending_get") = getter;
    py::set pending;
    pending.add(getter);
    Outcome waited = co_await settle(imp::asyncio_wait()(pending, py::arg("timeout") = self.attr("_timeout")));
    self.attr("_pending_get") = py::none();
    if (!waited) {
        // The consumer is being cancelled: the read must not outlive it (a
        // cancelled get leaves its item in the queue).
        getter.attr("cancel")();
        waited.rethrow();
    }
    if (truthy(self.attr("_done"))) {
        getter.attr("cancel")();
        co_return py::none();
    }
    if (!contains(waited.value()[py::int_(0)], getter)) {
        getter.attr("cancel")();
        raise(PyExc_TimeoutError, "");
    }
    co_return getter.attr("result")();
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
        if (event.is_none()) stop_iteration();  // closed from elsewhere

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
    if (truthy(self.attr("_done")) && truthy(self.attr("_cleaned"))) co_return py::none();
    self.attr("_done") = py::bool_(true);
    py::object pending = self.attr("_pending_get");
    if (!pending.is_none()) pending.attr("cancel")();
    co_await run_cleanup(self, true);
    co_return py::none();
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
    ClassBuilder(m, "StreamClient")
        .doc("The events of one task, as returned by MirelComputerUseClient.run().\n\n"
             "An async iterator: each event must arrive within `timeout` seconds (else MirelTimeoutError).\n"
             "SCREENSHOT events are stored, never delivered; the terminal event (TASK_COMPLETED,\n"
             "TASK_FAILED or TASK_CANCELLED) is delivered after the run's artifacts are stored and its\n"
             "desktop is torn down, and ends the iteration. aclose() ends the run early.\n"
             "resume_token holds the successor token when the run ended under the snapshot disposition.")
        .def("__init__", stream_init,
             {"self", "queue", "agent_task", "cleanup", "timeout", arg("stream_url", py::none()), arg("task_id", py::none()),
              arg("on_step_completed", py::none()), arg("on_task_ending", py::none()), arg("on_takeover_event", py::none())})
        .def("__aiter__", itself, {"self"})
        .def("__anext__", stream_anext, {"self"}, "The next event; StopAsyncIteration once the run is over.")
        .def("aclose", stream_aclose, {"self"}, "Ends the run early: cancels the agent and tears the desktop down (once).")
        .staticmethod("try_put_screenshot", try_put_screenshot, {"queue", "event"},
                      "Puts a screenshot event without waiting; a full queue drops it with a warning.")
        .build();
}

}  // namespace
}  // namespace mrcu::stream::client

MRCU_MODULE(mrcu::stream::client::kModule, mrcu::stream::client::init_module);
