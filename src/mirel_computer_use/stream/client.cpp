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
// No event is lost and no run ends silently: a read waits as the queue's
// own get() does (for asyncio.Queue itself, in place: see waits_in_place),
// in the reading task itself, so a read that is cancelled or closed leaves
// the event it did not receive in the queue for the next read; an agent
// task that ends without putting its terminal event is noticed while the
// stream waits, and the consumer gets TASK_FAILED (TASK_CANCELLED when the
// task was cancelled) at once instead of a time-out; a queue item that is
// not an event is an error to the consumer.
//
// A waiting read costs the getter future `await queue.get()` waits on, and
// nothing of get()'s own, plus a number: the stream keeps one deadline,
// moved forward by every read, and its place among its loop's deadlines,
// which share one timer (see TimerKey); a stream found due early is put
// back for its moved deadline. What interrupts a waiting read (the deadline, the agent task's end, a
// close from another task) cancels the reading task and takes that
// cancellation back in the read, as asyncio.timeout does; a cancellation of
// the task from elsewhere in the same turn still reaches the caller.
//
// A stream is also an async context manager, closed when the block ends.
// One that is dropped unclosed warns (ResourceWarning) and has its clean-up
// scheduled on its loop; one still open when its loop shuts its async
// generators down (asyncio.run does so before it closes the loop) is
// closed then: the stream registers with the loop as async generators do.
#include "mirel_computer_use/stream/client.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include "binding/callbacks.hpp"
#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/loop_end.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/members.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/observability/logging.hpp"

namespace mrcu::stream {
using namespace mrcu::names;
namespace client {
namespace {

constexpr const char *kModule = "mirel_computer_use.stream.client";

constinit Name n_get{"get"};
constinit Name n_getters{"_getters"};
constinit Name n_get_loop{"_get_loop"};
constinit Name n_is_shutdown{"_is_shutdown"};
constinit Name n_queue_loop{"_loop"};
constinit Name n_append{"append"};
constinit Name n_remove{"remove"};
constinit Name n_dunder_name{"__name__"};
constinit Name n_close_to_end{"_close_to_end"};
constinit Name n_step_index{"step_index"};

struct State {
    // The timer's callback (see arm_deadline) and the agent task's done
    // callback (see watch_agent). They only interrupt a read: both run in
    // the shared quiet context (binding/callbacks.hpp).
    py::object deadline_passed, agent_ended;
};
ModuleState<State> state{kModule};

py::object logger() { return state.attr("logger"); }

// Logging never fails the consumer's read.
template <typename... A>
void log(const char *level, A &&...args) {
    observability::log_quietly(logger(), level, std::forward<A>(args)...);
}

// The streams whose read waits (or hooks) with a deadline, by a number of
// their own (borrowed pointers: an entry goes with the stream's members,
// before the stream's memory does), and per loop their deadlines, with one
// timer for the loop armed at the earliest of them. The streams of a loop
// share that timer: a stream waiting for its next event costs the
// collector no timer handle of its own, and the loop's list of scheduled
// callbacks holds one entry however many streams wait.
std::unordered_map<unsigned long long, PyObject *> &timed_streams() {
    static auto *map = new std::unordered_map<unsigned long long, PyObject *>();  // never destroyed: outlives the interpreter's objects
    return *map;
}

struct LoopDeadlines {
    std::set<std::pair<double, unsigned long long>> due;  // (deadline armed for, stream number)
    py::object timer;                                     // the loop's timer; null when none is armed
    double timer_at = 0;                                  // when it fires
};

// By loop (borrowed key: the armed timer holds the loop, and the entry
// goes with the loop's last deadline). Never destroyed: outlives the
// interpreter's objects.
std::unordered_map<PyObject *, LoopDeadlines> &loop_deadlines() {
    static auto *map = new std::unordered_map<PyObject *, LoopDeadlines>();
    return *map;
}

// Arms the loop's timer for `when` unless it fires no later already.
void arm_loop_timer(py::handle loop, LoopDeadlines &d, double when);

// A stream's place among its loop's deadlines.
struct TimerKey {
    unsigned long long id = 0;  // 0: not registered
    PyObject *loop = nullptr;   // while armed: the loop whose deadlines hold it
    double at = 0;              // while armed: the deadline it is armed for
    TimerKey() = default;
    TimerKey(const TimerKey &) = delete;
    TimerKey &operator=(const TimerKey &) = delete;
    ~TimerKey() {
        disarm();
        if (id) timed_streams().erase(id);
    }
    bool armed() const { return loop != nullptr; }
    void arm(py::handle stream, py::handle on, double when) {
        static unsigned long long next = 0;
        if (!id) {
            id = ++next;
            timed_streams().emplace(id, stream.ptr());
        }
        LoopDeadlines &d = loop_deadlines()[on.ptr()];
        d.due.emplace(when, id);
        loop = on.ptr();
        at = when;
        arm_loop_timer(on, d, when);
    }
    // Leaves the loop's deadlines; the last to leave cancels the loop's
    // timer, which lets go of the loop. Also from the stream's
    // deallocation: keeps an error that is pending then as it was.
    void disarm() noexcept {
        PyObject *on = std::exchange(loop, nullptr);
        if (!on) return;
        auto found = loop_deadlines().find(on);
        if (found == loop_deadlines().end()) return;
        found->second.due.erase({at, id});
        if (!found->second.due.empty()) return;
        py::object timer = std::move(found->second.timer);
        loop_deadlines().erase(found);
        if (!timer || Py_IsInitialized() == 0) {
            timer.release();  // nothing to cancel, or too late to touch it
            return;
        }
        PyObject *pending = fetch_exception();
        if (PyObject *r = PyObject_CallMethodNoArgs(timer.ptr(), n_cancel.ptr())) {
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
        if (pending) restore_exception(pending);
    }
};

// Why the stream cancelled the task that waits in a read; a later reason
// outranks an earlier one (a close wins over the agent's end, which wins
// over the deadline).
enum class Interrupt : unsigned char { None, Deadline, AgentEnded, Closed };

struct StreamMembers : MembersOf<StreamMembers> {
    // As given to the constructor.
    py::object queue, agent_task, cleanup, timeout, on_step_completed, on_task_ending, on_takeover_event;
    py::object stream_url, task_id;
    // The successor token the clean-up made, and the end of the clean-up
    // (a future that a second close waits for).
    py::object resume_token, closing;
    // The loop the stream belongs to: its clean-up runs there, at the
    // latest when the loop ends (binding/loop_end.hpp). The registration
    // leaves with the members, which go only with the stream itself.
    py::object loop;
    LoopEndEntry loop_end;
    // The task waiting in a read of the queue (null when no read waits).
    py::object reader;
    TimerKey timer_key;  // the stream's deadline among its loop's
    // The run that made the stream, when it made it (client.run).
    std::unique_ptr<Run> run;

    double seconds = std::numeric_limits<double>::infinity();  // the time-out; infinite for None
    double deadline = 0;                                       // loop time at which the waiting read times out
    Interrupt interrupt = Interrupt::None;
    bool agent_is_future = false;
    bool done = false;       // no event is delivered any more
    bool cleaned = false;    // the clean-up began
    bool dropped = false;    // collected unclosed: nobody holds the stream
    bool hands_over = true;  // the stream hands the successor token over (else its caller does)

    auto held_objects() {
        return std::tie(queue, agent_task, cleanup, timeout, on_step_completed, on_task_ending, on_takeover_event, stream_url, task_id,
                        resume_token, closing, loop, reader, run);
    }
};

StreamMembers &members_of(py::handle self) { return members<StreamMembers>(self); }

// asyncio.isfuture(obj): its class declares the asyncio future protocol's
// marker and the object's value of it is not None.
bool is_future(py::handle obj) {
    if (obj.is_none()) return false;
    PyObject *marker = nullptr;
    if (get_optional_attr(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), n_asyncio_future_blocking.ptr(), &marker) < 0)
        throw py::error_already_set();
    if (!marker) return false;
    Py_DECREF(marker);
    return !getattr(obj, n_asyncio_future_blocking).is_none();
}

void stream_init(py::object self, py::object queue, py::object agent_task, py::object cleanup, py::object timeout, py::object stream_url,
                 py::object task_id, py::object on_step_completed, py::object on_task_ending, py::object on_takeover_event) {
    StreamMembers &s = members_of(self);
    timeout = types::checked_seconds(timeout, "timeout");
    if (!timeout.is_none()) s.seconds = PyFloat_AsDouble(timeout.ptr());
    s.queue = queue;
    s.agent_task = agent_task;
    s.agent_is_future = is_future(agent_task);
    s.cleanup = cleanup;
    s.timeout = timeout;
    s.on_step_completed = on_step_completed;
    s.on_task_ending = on_task_ending;
    s.on_takeover_event = on_takeover_event;
    s.stream_url = stream_url;
    s.task_id = task_id;
    s.resume_token = py::none();
    s.loop = running_loop_or_none();
    s.loop_end.join(s.loop, self);
}

// ---- interrupting a waiting read ----------------------------------------------------

// Cancels the task waiting in a read, once; the read takes the
// cancellation back and acts on the reason.
void interrupt(StreamMembers &s, Interrupt why) {
    if (!s.reader) return;
    if (s.interrupt == Interrupt::None) {
        s.interrupt = why;
        call_method(s.reader, n_cancel);
    } else if (why > s.interrupt) {
        s.interrupt = why;
    }
}

// The deadline of a read: `timeout` seconds from its start (and again from
// each SCREENSHOT event it takes, which it does not deliver). It bounds the
// wait for the next event and the work on it too (storing a step's
// screenshot, the artifacts of the task's end), so the event the read
// delivers arrives within the time-out.
void start_wait(StreamMembers &s, py::handle loop) {
    if (!std::isinf(s.seconds)) s.deadline = loop_time(loop) + s.seconds;
}

// A stream is among its loop's deadlines at most once, armed by the first
// read that waits (or hooks) for the deadline of the read then; every read
// moves the deadline forward (a number), and a stream found due early is
// armed again for its moved deadline. The loop's timer finds the stream by
// its number (TimerKey), so a stream dropped while armed is still
// collected.
void arm_deadline(py::handle self, StreamMembers &s, py::handle loop) {
    if (std::isinf(s.seconds)) return;
    if (s.timer_key.armed()) return;
    s.timer_key.arm(self, loop, s.deadline);
}

void cancel_timer(StreamMembers &s) { s.timer_key.disarm(); }

void arm_loop_timer(py::handle loop, LoopDeadlines &d, double when) {
    if (d.timer && d.timer_at <= when) return;
    if (py::object earlier = std::move(d.timer)) call_method(earlier, n_cancel);
    d.timer = call_at_quietly(loop, when, state->deadline_passed, py::none());
    d.timer_at = when;
}

// The loop's timer: every stream due by now either waits no more (the next
// read arms it again), or had its deadline moved on (armed again for it),
// or has its read interrupted.
void deadline_passed(py::object) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    auto found = loop_deadlines().find(loop.ptr());
    if (found == loop_deadlines().end()) return;
    found->second.timer = py::object();
    double now = loop_time(loop);
    std::vector<unsigned long long> due;
    auto &entries = found->second.due;
    while (!entries.empty() && entries.begin()->first <= now) {
        due.push_back(entries.begin()->second);
        entries.erase(entries.begin());
    }
    for (unsigned long long id : due) {
        auto stream = timed_streams().find(id);
        if (stream == timed_streams().end()) continue;
        StreamMembers &s = members_of(stream->second);
        s.timer_key.loop = nullptr;  // taken off above
        if (s.done || !s.reader) continue;
        if (now < s.deadline) {
            s.timer_key.arm(stream->second, loop, s.deadline);
        } else {
            interrupt(s, Interrupt::Deadline);
        }
    }
    // Python ran meanwhile (a cancelled reader's task): look the loop up anew.
    found = loop_deadlines().find(loop.ptr());
    if (found == loop_deadlines().end()) return;
    if (found->second.due.empty()) {
        loop_deadlines().erase(found);
        return;
    }
    arm_loop_timer(loop, found->second, found->second.due.begin()->first);
}

// The streams whose read waits while an agent task runs, by task: the agent
// task's done callback interrupts them. Borrowed pointers, each removed
// when its read ends (the read holds the stream and the stream the task).
std::unordered_multimap<PyObject *, PyObject *> &watchers() {
    static auto *map = new std::unordered_multimap<PyObject *, PyObject *>();  // never destroyed: outlives the interpreter's objects
    return *map;
}

void agent_ended(py::object task) {
    auto range = watchers().equal_range(task.ptr());
    std::vector<PyObject *> streams;
    for (auto it = range.first; it != range.second; ++it) streams.push_back(it->second);
    for (PyObject *stream : streams) interrupt(members_of(stream), Interrupt::AgentEnded);
}

// Whether the stream's run tells it when its agent task ends, so that no
// done callback of its own is needed.
bool told_of_agent_end(StreamMembers &s) { return s.run && s.run->reports_agent_end(); }

void watch_agent(py::handle self, StreamMembers &s) {
    if (!s.agent_is_future) return;
    bool first = watchers().count(s.agent_task.ptr()) == 0;
    watchers().emplace(s.agent_task.ptr(), self.ptr());
    if (first && !told_of_agent_end(s)) {
        try {
            add_done_callback_quietly(s.agent_task, state->agent_ended);
        } catch (...) {
            watchers().erase(s.agent_task.ptr());
            throw;
        }
    }
}

void unwatch_agent(py::handle self, StreamMembers &s) {
    if (!s.agent_is_future || !s.agent_task) return;
    auto range = watchers().equal_range(s.agent_task.ptr());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == self.ptr()) {
            watchers().erase(it);
            break;
        }
    }
    if (watchers().count(s.agent_task.ptr()) == 0 && !told_of_agent_end(s))
        call_method(s.agent_task, n_remove_done_callback, state->agent_ended);
}

// ---- the clean-up -----------------------------------------------------------------

Coro nothing() { co_return py::none(); }

// Runs the clean-up unless it ran already (a later call waits until the
// running one has ended); keeps the successor token it hands back. `early`:
// the run ends without its terminal event (time-out or close), so a
// snapshot taken now is one the caller did not see coming.
Coro run_cleanup(py::object self, bool early) {
    StreamMembers &s = members_of(self);
    if (s.cleaned) {
        py::object closing = s.closing;
        if (closing && !truthy(call_method(closing, n_done))) {
            Outcome waited = co_await outcome_of(imp::asyncio_shield()(closing));
            if (!waited && !waited.matches(PyExc_Exception)) waited.rethrow();
        }
        co_return py::none();
    }
    s.cleaned = true;
    cancel_timer(s);
    py::object closing = call_method(call_function(imp::asyncio_get_running_loop()), n_create_future);
    s.closing = closing;
    ScopeExit ended([&] {
        if (s.run) s.run->cleanup_ended();
        if (!truthy(call_method(closing, n_done))) call_method(closing, n_set_result, py::none());
        call_method(state.attr("_UNCLOSED"), n_discard, self);
    });
    py::object token = py::none();
    if (s.run) {
        token = co_await s.run->cleanup();
    } else if (s.cleanup && !s.cleanup.is_none()) {
        token = co_await s.cleanup();
    }
    if (!token.is_none() && py::isinstance(token, types::resume_token())) {
        s.resume_token = token;
        if (s.dropped) {
            // Nobody holds the stream any more, so nobody gets the token: it
            // goes, and the token it would have replaced stays the caller's.
            if (s.run) co_await s.run->release_unreturned(token);
            co_return py::none();
        }
        // From here the caller holds the successor: the token it replaces
        // goes before the read or the close that ends the run returns.
        py::object deletion = s.run && s.hands_over ? s.run->hand_over() : py::object();
        if (early)
            // The whole token, as the hand-over's own warning writes it: a
            // caller whose code raised inside the block may have lost it.
            log("warning", "stream_ended_with_snapshot", py::arg("task_id") = s.task_id, py::arg("sandbox_ref") = token.attr(n_sandbox_ref),
                py::arg("resume_token") = call_method(token, n_to_json));
        if (deletion) co_await std::move(deletion);
    }
    co_return py::none();
}

// ---- reading ----------------------------------------------------------------------

// The terminal event of an agent task that ended without putting one: its
// error (logged with its traceback), the end of a task that just returned,
// or its cancellation.
py::object event_for_ended_agent(StreamMembers &s, py::handle agent) {
    const char *type = types::kTaskFailed;
    py::object error;
    if (truthy(call_method(agent, n_cancelled))) {
        type = types::kTaskCancelled;
        error = py::str("The agent task was cancelled before it reported the end of the task.");
        log("warning", "agent_task_ended_without_terminal_event", py::arg("task_id") = s.task_id, py::arg("outcome") = "cancelled");
    } else {
        py::object exc = call_method(agent, n_exception);
        if (exc.is_none()) {
            error = py::str("The agent ended without reporting the end of the task.");
            log("warning", "agent_task_ended_without_terminal_event", py::arg("task_id") = s.task_id, py::arg("outcome") = "returned");
        } else {
            error = py::str(exc);
            if (!truthy(error)) error = py::type::of(exc).attr(n_dunder_name);
            log("error", "agent_task_failed", py::arg("task_id") = s.task_id, py::arg("error") = error, py::arg("exc_info") = exc);
        }
    }
    return types::task_event()(py::arg("event_type") = type, py::arg("task_id") = s.task_id, py::arg("timestamp") = types::utc_now(),
                               py::arg("error") = error);
}

bool agent_has_ended(StreamMembers &s) { return s.agent_is_future && truthy(call_method(s.agent_task, n_done)); }

// A future for a read to wait on, made by the queue's loop as get() makes
// its getter; the queue's binding to the running loop (and its check) is
// skipped once the queue is bound to it.
py::object new_getter(py::handle queue, py::handle loop) {
    py::object bound = getattr(queue, n_queue_loop);
    if (bound.is(loop)) return call_method(loop, n_create_future);
    return call_method(call_method(queue, n_get_loop), n_create_future);
}

// An event that needs no wait: one already queued, else the end of an agent
// that ended without its terminal event. Null when the read must wait.
py::object ready_event(StreamMembers &s) {
    if (py::object item = take_nowait(s.queue)) return item;
    if (agent_has_ended(s)) return event_for_ended_agent(s, s.agent_task);
    return py::object();
}

// The queue's own waiting get() is taken over for asyncio.Queue itself, not
// for a subclass (whose get() may do more) nor for a queue shut down
// (Python 3.13), whose get() raises: the read waits on a getter future that
// it puts in the queue's list of getters, exactly as get() would, without
// get()'s coroutine and the iterator it awaits the getter through. Those
// two were objects the collector walks for every stream waiting for its
// next event, and made anew for every event.
bool waits_in_place(py::handle queue) {
    if (!is_plain_asyncio_queue(queue)) return false;
#if PY_VERSION_HEX < 0x030D0000
    return true;  // a queue is shut down only from Python 3.13 on
#else
    PyObject *shut = nullptr;
    if (get_optional_attr(queue.ptr(), n_is_shutdown.ptr(), &shut) < 0) throw py::error_already_set();
    if (!shut) return true;
    py::object flag = py::reinterpret_steal<py::object>(shut);
    return !truthy(flag);
#endif
}

// The getter a waiting read gave up (cancelled, failed): as get() does, it
// leaves the queue's list, and an item it was woken for wakes the next
// getter instead of staying unseen.
void give_up_getter(py::handle queue, py::handle getter) {
    call_method(getter, n_cancel);
    try {
        call_method(getattr(queue, n_getters), n_remove, getter);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // a put already took it off the list
    }
    if (!truthy(call_method(queue, n_empty)) && !truthy(call_method(getter, n_cancelled)))
        call_method(queue, n_wakeup_next, getattr(queue, n_getters));
}

[[noreturn]] void time_out(StreamMembers &s) {
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)();
    raise_from(cause, errors::MirelTimeoutError,
               "No event received within " + str_of(s.timeout) + "s \u2014 task timed out and was cancelled");
}

// How a part of a read ended: done (with the event it took, or what a hook
// returned), closed from another task (the read ends), or, for a wait, at
// the read's deadline.
enum ReadEnd : long { kDone, kClosed, kTimedOut };

py::tuple read_end(ReadEnd end, py::object value = py::none()) {
    return py::make_tuple(py::int_(static_cast<long>(end)), std::move(value));
}

// The read's deadline passed, while it waited or while a hook ran: the
// work still pending is given up and the run ends with the time-out.
Coro end_with_time_out(py::object self) {
    StreamMembers &s = members_of(self);
    s.done = true;
    co_await run_cleanup(self, true);
    time_out(s);
    co_return py::none();
}

// `StopAsyncIteration`, for `co_return iteration_over();`: the stream is
// over, or closed.
RaisedNow iteration_over() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return raised_now();
}

// The wait of a read driven by hand outside any task: nothing can interrupt
// it, so only the time-out bounds it. Gives (how it ended, the item).
Coro wait_by_hand(py::object self) {
    StreamMembers &s = members_of(self);
    Outcome got = co_await try_await(imp::asyncio_wait_for()(call_method(s.queue, n_get), s.timeout));
    if (got) co_return read_end(kDone, got.value());
    if (!got.matches(PyExc_TimeoutError)) got.rethrow();
    co_return read_end(kTimedOut);
}

// How a wait in the reading task came to its end, `why` being what of
// ours interrupted it: our cancellation is taken back and one from
// elsewhere goes on, as do the wait's own errors. Gives (how it ended, the
// event).
py::tuple wait_ended(StreamMembers &s, py::handle task, const Outcome &got, Interrupt why) {
    if (why != Interrupt::None) {
        bool others = call_method(task, n_uncancel).cast<long long>() > 0;
        if (!got && got.matches(imp::asyncio_cancelled_error()) && others) got.rethrow();
    } else if (!got) {
        got.rethrow();
    }
    if (got) return read_end(kDone, got.value());
    if (why == Interrupt::Closed) return read_end(kClosed);
    if (!got.matches(imp::asyncio_cancelled_error())) got.rethrow();
    // The agent's last put, or an event that came with the deadline, may
    // have landed in this same turn.
    py::object event = take_nowait(s.queue);
    if (!event && why == Interrupt::AgentEnded) event = event_for_ended_agent(s, s.agent_task);
    if (!event) return read_end(kTimedOut);
    return read_end(kDone, event);
}

// The wait of a read in `task`, the task that reads: the deadline, the
// agent task's end and a close from another task interrupt it by
// cancelling that task (see interrupt), and wait_ended takes the
// cancellation back. Gives (how it ended, the event).
Coro wait_in_task(py::object self, py::object task) {
    StreamMembers &s = members_of(self);
    py::object loop = call_function(imp::asyncio_get_running_loop());
    s.reader = task;
    s.interrupt = Interrupt::None;
    // Also when the read is closed (close() of this coroutine): no read may
    // stay marked as waiting.
    ScopeExit unmark([&] {
        s.reader = py::object();
        unwatch_agent(self, s);
    });
    arm_deadline(self, s, loop);
    watch_agent(self, s);
    Outcome got;
    // The queue's own get(), taken over in place (see waits_in_place). It
    // is no step of its own: each awaited step is one more coroutine object
    // made for every read that waits.
    if (waits_in_place(s.queue)) {
        while (true) {
            py::object getter = new_getter(s.queue, loop);
            call_method(getattr(s.queue, n_getters), n_append, getter);
            got = co_await outcome_of(getter);
            if (!got) {
                give_up_getter(s.queue, getter);
                break;
            }
            if (py::object item = take_nowait(s.queue)) {
                got = Outcome::of_value(item);
                break;
            }
            // Woken for an item another getter took, or the queue shut down.
            if (!waits_in_place(s.queue)) {
                got = co_await outcome_of(call_method(s.queue, n_get));
                break;
            }
        }
    } else {
        got = co_await outcome_of(call_method(s.queue, n_get));
    }
    Interrupt why = std::exchange(s.interrupt, Interrupt::None);
    co_return wait_ended(s, task, got, why);
}

// Only events belong on the queue.
void check_is_event(py::handle event) {
    if (!py::isinstance(event, types::task_event()))
        raise(errors::AgentError, "The agent put " + (event.is_none() ? std::string("None") : "a value of type " + type_name(event)) +
                                      " on the event queue; only TaskEvent objects belong there.");
}

// ---- the step hook ------------------------------------------------------------------

// The step hook's call for a step or screenshot event; null when the stream
// has none.
py::object step_hook_call(StreamMembers &s, py::handle event) {
    py::object ev = py::reinterpret_borrow<py::object>(event);
    if (s.run) return s.run->step_completed(ev);
    if (!s.on_step_completed.is_none()) return s.on_step_completed(ev);
    return py::object();
}

// Awaits a hook on the event a read took (storing a step's screenshot, the
// task's end) within the read's deadline: a store that stalls holds the
// consumer no longer than the time-out, and the event (or the time-out)
// arrives within it. The hook is interrupted as a waiting read is (the
// deadline, a close from another task), and its work is then given up; the
// agent's end does not interrupt it. Gives (how it ended, what the hook
// returned); raises MirelTimeoutError at the deadline; the hook's own errors
// go on.
Coro bounded_hook(py::object self, py::object call) {
    StreamMembers &s = members_of(self);
    py::object task = current_task();
    py::object loop = call_function(imp::asyncio_get_running_loop());
    if (task.is_none()) {
        // Driven by hand outside any task: nothing to interrupt.
        py::object left = py::none();
        if (!std::isinf(s.seconds)) left = py::float_(std::max(0.0, s.deadline - loop_time(loop)));
        Outcome got = co_await try_await(imp::asyncio_wait_for()(std::move(call), left));
        if (got) co_return read_end(kDone, got.value());
        if (!got.matches(PyExc_TimeoutError)) got.rethrow();
        co_await end_with_time_out(self);
        co_return py::none();
    }
    s.reader = task;
    s.interrupt = Interrupt::None;
    ScopeExit unmark([&] { s.reader = py::object(); });
    arm_deadline(self, s, loop);
    Outcome got = co_await outcome_of(std::move(call));
    Interrupt why = std::exchange(s.interrupt, Interrupt::None);
    if (why == Interrupt::None) {
        if (!got) got.rethrow();
        // Closed from elsewhere meanwhile: the event is not delivered.
        co_return read_end(s.done ? kClosed : kDone, got.value());
    }
    // Our cancellation is taken back; one from elsewhere goes on.
    bool others = call_method(task, n_uncancel).cast<long long>() > 0;
    bool cancelled = !got && got.matches(imp::asyncio_cancelled_error());
    if (cancelled && others) got.rethrow();
    if (!got && !cancelled) got.rethrow();
    if (why == Interrupt::Closed) co_return read_end(kClosed);
    // Done in the very turn the deadline passed: the work is not lost.
    if (got) co_return read_end(kDone, got.value());
    co_await end_with_time_out(self);
    co_return py::none();
}

// The task-ending hook's call for a terminal event; null when the stream
// has none.
py::object task_ending_call(StreamMembers &s, py::handle event) {
    py::object ev = py::reinterpret_borrow<py::object>(event);
    if (s.run) return s.run->task_ending(ev);
    if (!s.on_task_ending.is_none()) return s.on_task_ending(ev);
    return py::object();
}

// A TAKEOVER_STARTED event's handler call; null when the stream has none.
py::object takeover_call(StreamMembers &s, py::handle event) {
    py::object ev = py::reinterpret_borrow<py::object>(event);
    if (s.run) {
        py::object handled = s.run->takeover_started(ev);
        if (handled.is_none()) return py::object();
        return handled;
    }
    if (!s.on_takeover_event.is_none()) return s.on_takeover_event(ev);
    return py::object();
}

// A terminal event: the task end's work (the recording, the files, a
// snapshot) is bounded by the read's deadline too, past which the work is
// given up and the run ends with the time-out, its desktop destroyed; then
// the run's clean-up. Gives (how it ended, the event to deliver).
Coro end_task(py::object self, py::object event) {
    StreamMembers &s = members_of(self);
    if (py::object call = task_ending_call(s, event)) {
        py::tuple hooked = co_await bounded_hook(self, std::move(call));
        if (hooked[0].cast<long>() == kClosed) co_return hooked;
        event = hooked[1];
    }
    s.done = true;
    co_await run_cleanup(self, false);
    co_return read_end(kDone, event);
}

Coro stream_anext(py::object self) {
    // The members outlive this body: the body holds the stream.
    StreamMembers &s = members_of(self);
    while (true) {
        // Over (a terminal event, a time-out), or closed, also from
        // elsewhere while a hook ran: nothing more is taken from the queue.
        if (s.done) co_return iteration_over();
        if (py::object loop = running_loop_or_none(); !loop.is_none()) start_wait(s, loop);
        py::object event = ready_event(s);
        long end = kDone;
        if (!event) {
            py::object task = current_task();
            py::tuple waited;
            if (task.is_none()) waited = co_await wait_by_hand(self);
            else waited = co_await wait_in_task(self, task);
            end = waited[0].cast<long>();
            event = waited[1];
        }
        // Closed, also from elsewhere while this read waited.
        if (end == kClosed || s.done) co_return iteration_over();
        if (end == kTimedOut) co_await end_with_time_out(self);
        check_is_event(event);

        py::object type = getattr(event, n_event_type);
        bool screenshot = equals(type, types::event_screenshot);
        if (screenshot || equals(type, types::event_step_completed)) {
            if (py::object call = step_hook_call(s, event)) {
                py::tuple hooked = co_await bounded_hook(self, std::move(call));
                if (hooked[0].cast<long>() == kClosed) co_return iteration_over();
            }
            if (screenshot) continue;
        } else if (equals(type, types::event_takeover_started)) {
            if (py::object call = takeover_call(s, event)) co_await std::move(call);
        } else if (types::is_terminal(type)) {
            py::tuple ended = co_await end_task(self, event);
            if (ended[0].cast<long>() == kClosed) co_return iteration_over();
            event = ended[1];
        }
        co_return event;
    }
}

Coro stream_aclose(py::object self) {
    StreamMembers &s = members_of(self);
    s.done = true;
    interrupt(s, Interrupt::Closed);
    co_await run_cleanup(self, true);
    co_return py::none();
}

Coro stream_aenter(py::object self) { co_return self; }

Coro stream_aexit(py::object self, py::object, py::object, py::object) {
    co_await self.attr(n_aclose)();
    co_return py::bool_(false);
}

// A stream collected before its clean-up ran: the run it holds would keep
// its desktop for good. Warns, and has the loop run the clean-up when the
// loop still runs. The stream is kept alive (`_UNCLOSED`) and registered
// with the loop until its clean-up has run: a loop that ends cancels its
// tasks first, the one scheduled here perhaps before it started, and then
// closes what is registered.
void stream_del(py::object self) {
    StreamMembers &s = members_of(self);
    if (s.cleaned) return;
    imp::warnings_warn()(py::str("unclosed StreamClient of task {!r}: its run is cleaned up now; close streams with "
                                 "'async with' or aclose()")
                             .attr(n_format)(s.task_id ? s.task_id : py::none()),
                         py::handle(PyExc_ResourceWarning), py::arg("source") = self);
    s.dropped = true;
    py::object loop = s.loop;
    if (!loop || loop.is_none() || truthy(loop.attr(n_is_closed)())) return;
    state.attr("_UNCLOSED").attr(n_add)(self);
    s.loop_end.join(loop, self);
    loop.attr(n_call_soon_threadsafe)(loop.attr(n_create_task), self.attr(n_close_to_end)());
}

// The stream's loop closed without shutting its async generators down
// (a loop driven by hand) before the run's clean-up ended: nothing can run
// it any more, so the run's agent and desktop stay. Says so, and lets go.
void stream_left_at_loop_end(py::object self) {
    StreamMembers &s = members_of(self);
    bool unfinished = s.cleaned && s.closing && !truthy(call_method(s.closing, n_done));
    if (s.cleaned && !unfinished) return;
    log("warning", "loop_closed_with_stream_open", py::arg("task_id") = s.task_id ? s.task_id : py::none(),
        py::arg("clean_up") = unfinished ? "unfinished" : "not started");
    state.attr("_UNCLOSED").attr(n_discard)(self);
}

// aclose() carried to its end through cancellations: a loop that ends
// cancels the tasks it still has, this one included.
Coro close_to_end(py::object self) { co_return co_await run_to_end(self.attr(n_aclose)()); }

py::object try_put_screenshot(py::object queue, py::object event) {
    try {
        queue.attr(n_put_nowait)(event);
    } catch (py::error_already_set &e) {
        if (!e.matches(imp::asyncio_queue_full())) throw;
        logger().attr(n_warning)("screenshot_dropped", py::arg("step_index") = event.attr(n_step_index),
                                 py::arg("task_id") = event.attr(n_task_id));
    }
    return py::none();
}

py::object itself(py::object self) { return self; }

// ---- members Python reads ------------------------------------------------------------

py::object none_if_unset(const py::object &o) { return o ? o : py::object(py::none()); }

py::object get_stream_url(py::object self) { return none_if_unset(members_of(self).stream_url); }
void set_stream_url(py::object self, py::object value) { members_of(self).stream_url = value; }
py::object get_task_id(py::object self) { return none_if_unset(members_of(self).task_id); }
void set_task_id(py::object self, py::object value) { members_of(self).task_id = value; }
py::object get_resume_token(py::object self) { return none_if_unset(members_of(self).resume_token); }
void set_resume_token(py::object self, py::object value) { members_of(self).resume_token = value; }
py::object get_done(py::object self) { return py::bool_(members_of(self).done); }
py::object get_agent_task(py::object self) { return none_if_unset(members_of(self).agent_task); }
py::object get_reader(py::object self) { return none_if_unset(members_of(self).reader); }

void init_module(py::module_ &m) {
    State &st = state.init(m);
    m.doc() = "The stream of one task's events (Layer 1).";
    m.attr("logger") = observability::get_logger()("stream");
    m.attr("_TERMINAL_EVENTS") = types::terminal_event_types();
    m.attr("_SCREENSHOT_EVENT") = types::kScreenshot;
    m.attr("_TAKEOVER_STARTED") = types::kTakeoverStarted;
    // Streams collected unclosed, kept until their clean-up has run.
    m.attr("_UNCLOSED") = py::set();
    st.deadline_passed = make_function(m, "_deadline_passed", deadline_passed, {"unused"});
    st.agent_ended = make_function(m, "_agent_ended", agent_ended, {"task"});
    ClassBuilder(m, "StreamClient")
        .native()
        .doc("The events of one task, as returned by MirelComputerUseClient.run().\n\n"
             "An async iterator: each event must arrive within `timeout` seconds of the read that asks for it\n"
             "(else MirelTimeoutError), the work on it included: storing a step's screenshot and, for the\n"
             "terminal event, storing the task's artifacts (work still pending then is given up).\n"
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
        .def("_left_at_loop_end", stream_left_at_loop_end, {"self"})
        .property("stream_url", get_stream_url, set_stream_url, "The URL of the desktop's live view, or None.")
        .property("task_id", get_task_id, set_task_id, "The id of the task whose events these are.")
        .property("resume_token", get_resume_token, set_resume_token,
                  "The successor token the run's end made under the snapshot disposition, or None.")
        .property("_done", get_done)
        .property("_agent_task", get_agent_task)
        .property("_reader", get_reader)
        .staticmethod("try_put_screenshot", try_put_screenshot, {"queue", "event"},
                      "Puts a screenshot event without waiting; a full queue drops it with a warning.")
        .build();
}

}  // namespace
}  // namespace client

// ---- what the client uses --------------------------------------------------------------

void attach_run(py::handle stream, std::unique_ptr<Run> run) { client::members_of(stream).run = std::move(run); }

// A stream of another kind (a subclass of the client that makes its own)
// has no run of ours to hand over.
void keep_hand_over(py::handle stream) {
    if (auto *s = members_if<client::StreamMembers>(stream)) s->hands_over = false;
}

py::object hand_over(py::handle stream) {
    auto *s = members_if<client::StreamMembers>(stream);
    if (Run *run = s ? s->run.get() : nullptr) return run->hand_over();
    return client::nothing().into_python();
}

void agent_task_ended(py::handle task) { client::agent_ended(py::reinterpret_borrow<py::object>(task)); }

py::object resume_token_of(py::handle stream) {
    if (auto *s = members_if<client::StreamMembers>(stream)) return client::none_if_unset(s->resume_token);
    return getattr(stream, n_resume_token);
}

py::object failure_of(py::handle stream) {
    auto *s = members_if<client::StreamMembers>(stream);
    if (!s) return py::none();
    if (s->run) {
        py::object kept = s->run->failure();
        if (!kept.is_none()) return kept;
    }
    if (!client::agent_has_ended(*s) || truthy(call_method(s->agent_task, n_cancelled))) return py::none();
    return call_method(s->agent_task, n_exception);
}

}  // namespace mrcu::stream

MRCU_MODULE(mrcu::stream::client::kModule, mrcu::stream::client::init_module);
