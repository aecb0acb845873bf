#include "binding/task_wait.hpp"

#include <unordered_map>

#include "binding/callbacks.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"

namespace mrcu {
namespace {

constinit Name n_done{"done"};
constinit Name n_time{"time"};
constinit Name n_cancel{"cancel"};
constinit Name n_set_result{"set_result"};
constinit Name n_create_future{"create_future"};
constinit Name n_remove_done_callback{"remove_done_callback"};

// The future each waited task wakes when it ends (owned references to the
// waiters; the tasks are held by their waits).
std::unordered_map<PyObject *, PyObject *> &waiters() {
    static auto *map = new std::unordered_map<PyObject *, PyObject *>();  // never destroyed: outlives the interpreter's objects
    return *map;
}

void wake(py::handle waiter, bool done) {
    if (!truthy(call_method(waiter, n_done))) call_method(waiter, n_set_result, py::bool_(done));
}

void task_ended(py::object task) {
    auto it = waiters().find(task.ptr());
    if (it == waiters().end()) return;
    py::object waiter = py::reinterpret_steal<py::object>(it->second);
    waiters().erase(it);
    wake(waiter, true);
}

void deadline_reached(py::object waiter) { wake(waiter, false); }

// The two callbacks, made once and kept for the life of the interpreter.
py::handle callback(PyObject *&slot, const char *name, void (*body)(py::object)) {
    if (!slot) {
        FunctionSpec spec{name, name, "", "", {"arg"}};
        slot = make_sync_function(std::move(spec), [body](Args &a) -> py::object {
                   body(a[0]);
                   return py::none();
               }).release().ptr();
    }
    return slot;
}

PyObject *task_ended_slot = nullptr;
PyObject *deadline_slot = nullptr;
py::handle task_ended_fn() { return callback(task_ended_slot, "_task_ended", task_ended); }
py::handle deadline_fn() { return callback(deadline_slot, "_deadline_reached", deadline_reached); }

}  // namespace

Coro wait_through(py::object task, double deadline) {
    // One waiter per task: a second would take the task's wake-up from the
    // first, which would then sleep until its deadline.
    if (waiters().count(task.ptr())) raise(PyExc_RuntimeError, "wait_through: this task is already being waited for");
    py::object loop = imp::asyncio_get_running_loop()();
    py::object interrupted = py::none();
    bool watching = false;
    // However this wait ends: the task no longer wakes it.
    ScopeExit unwatch([&] {
        if (!watching) return;
        auto it = waiters().find(task.ptr());
        if (it != waiters().end()) {
            Py_DECREF(it->second);
            waiters().erase(it);
        }
        if (!truthy(call_method(task, n_done))) call_method(task, n_remove_done_callback, task_ended_fn());
    });
    // One loop turn first: a task made just now takes its first step in
    // that turn, and one that ends there (a destroy with nothing left to
    // wait for) needs no waiter, no callback and no timer.
    if (!truthy(call_method(task, n_done))) {
        Outcome turned = co_await settle(imp::asyncio_sleep()(0));
        if (!turned) interrupted = turned.error();
    }
    while (!truthy(call_method(task, n_done))) {
        if (call_method(loop, n_time).cast<double>() >= deadline) break;
        py::object waiter = call_method(loop, n_create_future);
        auto it = waiters().find(task.ptr());
        if (it != waiters().end()) {
            Py_SETREF(it->second, Py_NewRef(waiter.ptr()));
        } else {
            waiters().emplace(task.ptr(), Py_NewRef(waiter.ptr()));
        }
        if (!watching) {
            add_done_callback_quietly(task, task_ended_fn());
            watching = true;
        }
        py::object timer = call_at_quietly(loop, deadline, deadline_fn(), waiter);
        Outcome woke = co_await settle(waiter);
        call_method(timer, n_cancel);
        if (!woke && interrupted.is_none()) interrupted = woke.error();
        if (woke && woke.value().ptr() == Py_False) break;  // the deadline
    }
    co_return py::make_tuple(py::bool_(truthy(call_method(task, n_done))), interrupted);
}

}  // namespace mrcu
