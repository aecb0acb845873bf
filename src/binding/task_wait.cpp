#include "binding/task_wait.hpp"

#include "binding/callbacks.hpp"
#include "binding/common_names.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"

namespace mrcu {
using namespace mrcu::names;
namespace {

void wake(py::handle waiter, bool done) {
    if (!truthy(call_method(waiter, n_done))) call_method(waiter, n_set_result, py::bool_(done));
}

// The task's done callback, bound to the waiter of one wait
// (functools.partial: the collector sees the waiter it holds).
void task_ended(py::object waiter, py::object task) { wake(waiter, true); }
void deadline_reached(py::object waiter) { wake(waiter, false); }

// The two bodies as functions, made once and kept for the life of the
// interpreter.
py::handle callback(PyObject *&slot, FunctionSpec spec, SyncImpl body) {
    if (!slot) slot = make_sync_function(std::move(spec), std::move(body)).release().ptr();
    return slot;
}

// The task's cancellation, raised again (see cancel_at_next_await). The
// task still waits to be cancelled while it counts more cancellations than
// it did before the wait (`before`): whoever took one back in the step
// (asyncio.timeout, a TaskGroup) took back their own, and any left over are
// others' (an outer cancel() that came in the same loop turn), still to be
// raised. The count stays as it is: the one raised stands for them.
void cancel_again(py::object task, py::object before, py::object message) {
    if (truthy(call_method(task, n_done))) return;
    if (call_method(task, n_cancelling).cast<long long>() <= before.cast<long long>()) return;
    call_method(task, n_uncancel);
    call_method(task, n_cancel, message);
}

PyObject *task_ended_slot = nullptr;
PyObject *deadline_slot = nullptr;
py::handle task_ended_fn() {
    return callback(task_ended_slot, FunctionSpec{"_task_ended", "_task_ended", "", "", {"waiter", "task"}}, [](Args &a) -> py::object {
        task_ended(a[0], a[1]);
        return py::none();
    });
}
py::handle deadline_fn() {
    return callback(deadline_slot, FunctionSpec{"_deadline_reached", "_deadline_reached", "", "", {"waiter"}}, [](Args &a) -> py::object {
        deadline_reached(a[0]);
        return py::none();
    });
}

PyObject *cancel_again_slot = nullptr;
py::handle cancel_again_fn() {
    return callback(cancel_again_slot, FunctionSpec{"_cancel_again", "_cancel_again", "", "", {"task", "before", "message"}},
                    [](Args &a) -> py::object {
                        cancel_again(a[0], a[1], a[2]);
                        return py::none();
                    });
}

}  // namespace

long long cancellations_before() {
    py::object task = current_task();
    return task.is_none() ? 0 : call_method(task, n_cancelling).cast<long long>();
}

void cancel_at_next_await(py::handle cancelled, long long before) {
    py::object task = current_task();
    if (task.is_none()) return;
    // asyncio counts a cancellation until its taker says it is done with it:
    // none asked for during the wait, none to raise (the future waited for
    // was cancelled by itself).
    if (call_method(task, n_cancelling).cast<long long>() <= before) return;
    py::tuple args = py::reinterpret_borrow<py::object>(cancelled).attr(n_args);
    py::object message = py::len(args) > 0 ? py::object(args[0]) : py::object(py::none());
    py::object loop = call_function(imp::asyncio_get_running_loop());
    loop.attr(n_call_soon)(cancel_again_fn(), task, py::int_(before), message, py::arg("context") = quiet_context());
}

Coro wait_through(py::object task, double deadline) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    py::object interrupted = py::none();
    // The done callback this wait has on the task (null when none): it
    // holds this wait's present waiter, so other waits on the same task
    // keep theirs.
    py::object watch;
    auto stop_watching = [&] {
        py::object callback = std::move(watch);
        if (callback && !truthy(call_method(task, n_done))) call_method(task, n_remove_done_callback, callback);
    };
    // However this wait ends: the task no longer wakes it.
    ScopeExit unwatch(stop_watching);
    // One loop turn first: a task made just now takes its first step in
    // that turn, and one that ends there (a destroy with nothing left to
    // wait for) needs no waiter, no callback and no timer.
    if (!truthy(call_method(task, n_done))) {
        Outcome turned = co_await loop_turn();
        if (!turned) interrupted = turned.error();
    }
    while (!truthy(call_method(task, n_done))) {
        if (loop_time(loop) >= deadline) break;
        // A cancellation cancels the waiter it reaches: each round has its own.
        py::object waiter = call_method(loop, n_create_future);
        watch = imp::functools_partial()(task_ended_fn(), waiter);
        add_done_callback_quietly(task, watch);
        py::object timer = call_at_quietly(loop, deadline, deadline_fn(), waiter);
        Outcome woke = co_await settle(waiter);
        call_method(timer, n_cancel);
        stop_watching();
        if (!woke && interrupted.is_none()) interrupted = woke.error();
        if (woke && woke.value().ptr() == Py_False) break;  // the deadline
    }
    co_return py::make_tuple(py::bool_(truthy(call_method(task, n_done))), interrupted);
}

}  // namespace mrcu
