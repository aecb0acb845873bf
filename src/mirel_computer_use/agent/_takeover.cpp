// mirel_computer_use.agent._takeover: the human-takeover routine and policy
// shared by the agents, and the clock of their event timestamps.
//
// The routine runs inside the agent's own task and meets the other parties
// (the session manager's takeover start and resume, the stream's takeover
// hook, a caller's cancel) only through the run context's queue and its three
// signals. Two orderings make it race-free on one event loop:
// - the resume signal is cleared before the start event is put, so a resume
//   given while the put still waits for room in a full queue is kept, never
//   cleared afterwards;
// - between the completed put and setting the paused signal there is no
//   suspension, so whoever takes the start event from the queue already sees
//   the agent paused.
// The wait ends on resume or on the run's cancel signal; after a cancel no
// resume event is put and the agent ends the run with TASK_CANCELLED.
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/observability/metrics.hpp"
#include "mirel_computer_use/types.hpp"

namespace mrcu::agent::takeover {
namespace {

constexpr const char *kModule = "mirel_computer_use.agent._takeover";

constinit ImportedName re_escape{"re", "escape"};

double clock() { return imp::time_monotonic()().cast<double>(); }

// ---- TakeoverPolicy ---------------------------------------------------------------

void policy_init(py::object self, py::object stuck_patterns) {
    self.attr("steps_in_epoch") = py::int_(0);
    if (stuck_patterns.is_none() || !truthy(stuck_patterns)) {
        self.attr("stuck_re") = py::none();
        return;
    }
    py::list escaped;
    for (py::handle phrase : stuck_patterns) escaped.append(re_escape()(phrase));
    // re's IGNORECASE on a str pattern folds case for all Unicode letters.
    self.attr("stuck_re") = imp::re_compile()(py::str("|").attr("join")(escaped), imp::re_ignorecase());
}

bool policy_is_stuck(py::object self, py::object text) {
    if (text.is_none() || !truthy(text)) return false;
    py::object pattern = self.attr("stuck_re");
    if (pattern.is_none()) return false;
    return !pattern.attr("search")(text).is_none();
}

// ---- handle_takeover ----------------------------------------------------------------

Coro wait_for_either(py::object first, py::object second) {
    py::object asyncio = py::reinterpret_borrow<py::object>(imp::asyncio());
    py::object a = asyncio.attr("ensure_future")(first.attr("wait")());
    py::object b = asyncio.attr("ensure_future")(second.attr("wait")());
    py::set both;
    both.add(a);
    both.add(b);
    Outcome waited = co_await outcome_of(asyncio.attr("wait")(both, py::arg("return_when") = asyncio.attr("FIRST_COMPLETED")));
    // Neither helper outlives the wait, whatever ended it.
    a.attr("cancel")();
    b.attr("cancel")();
    if (!waited) waited.rethrow();
    co_return py::none();
}

Coro handle_takeover(py::object ctx, py::object reason) {
    py::object task_id = ctx.attr("session").attr("task_id");
    ctx.attr(types::run_context_fields::pending_takeover_reason) = reason;
    py::object started = types::task_event()(py::arg("event_type") = types::kTakeoverStarted, py::arg("task_id") = task_id,
                                             py::arg("timestamp") = types::utc_now(), py::arg("reason") = reason,
                                             py::arg("stream_url") = ctx.attr("sandbox").attr("stream_url"),
                                             py::arg("message") = ctx.attr(types::run_context_fields::last_message));
    py::object resume = ctx.attr("resume_event"), cancel = ctx.attr("cancel_event"), paused = ctx.attr("paused_event");
    resume.attr("clear")();
    co_await ctx.attr("event_queue").attr("put")(started);
    paused.attr("set")();

    double t0 = clock();
    if (!truthy(resume.attr("is_set")()) && !truthy(cancel.attr("is_set")())) co_await wait_for_either(resume, cancel);
    observability::record_takeover_duration()(clock() - t0, reason);
    paused.attr("clear")();
    ctx.attr(types::run_context_fields::pending_takeover_reason) = py::none();
    if (truthy(cancel.attr("is_set")())) co_return py::none();

    ctx.attr("noop_count") = py::int_(0);
    py::object resumed = types::task_event()(py::arg("event_type") = types::kTakeoverResumed, py::arg("task_id") = task_id,
                                             py::arg("timestamp") = types::utc_now(), py::arg("message") = ctx.attr("handoff_message"));
    co_await ctx.attr("event_queue").attr("put")(resumed);
    co_return py::none();
}

void init_module(py::module_ &m) {
    m.doc() = "Human takeover: the pause-and-resume routine and the policy shared by the agents.";
    m.attr("_TAKEOVER_STARTED") = py::str(types::kTakeoverStarted);
    m.attr("_TAKEOVER_RESUMED") = py::str(types::kTakeoverResumed);
    def(m, "_now", types::utc_now, {}, "The current wall-clock time, aware, in UTC.");
    def(m, "handle_takeover", handle_takeover, {"ctx", "reason"},
        "Pauses the agent for a human: puts TAKEOVER_STARTED (with the reason, the live stream URL and the\n"
        "agent's last message), marks the run paused and waits until it is resumed or cancelled. On resume it\n"
        "resets the no-op counter and puts TAKEOVER_RESUMED with the hand-off message, which it leaves in\n"
        "ctx.handoff_message for the agent. After a cancel it returns without a resume event: the agent then\n"
        "ends the run with TASK_CANCELLED.");
    ClassBuilder(m, "TakeoverPolicy")
        .doc("The per-run state of the takeover triggers: the steps since the last step-ceiling takeover\n"
             "(steps_in_epoch, counted by the agent) and the stuck-phrase matcher (stuck_re, None without phrases).")
        .def("__init__", policy_init, {"self", "stuck_patterns"})
        .def("is_stuck", policy_is_stuck, {"self", "text"},
             "True when the text contains one of the phrases, ignoring case; False for empty text or no phrases.")
        .build();
}

}  // namespace
}  // namespace mrcu::agent::takeover

MRCU_MODULE(mrcu::agent::takeover::kModule, mrcu::agent::takeover::init_module);
