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

}  // namespace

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
        Outcome woke = co_await outcome_of(waiter);
        call_method(timer, n_cancel);
        stop_watching();
        if (!woke && interrupted.is_none()) interrupted = woke.error();
        if (woke && woke.value().ptr() == Py_False) break;  // the deadline
    }
    co_return py::make_tuple(py::bool_(truthy(call_method(task, n_done))), interrupted);
}

}  // namespace mrcu
