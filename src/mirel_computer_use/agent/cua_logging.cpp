// mirel_computer_use.agent.cua, litellm's logging worker across event loops.
#include <utility>

#include "binding/optional_import.hpp"
#include "mirel_computer_use/agent/cua_parts.hpp"

namespace mrcu::agent::cua {
namespace {

// litellm hands the logging of each model call to one worker for the whole
// process, whose queue and task belong to the loop that started it last.
// Runs on loops in several threads (run_sync from a thread pool) took it
// from each other: a loop's worker task then read another loop's queue and
// died ("bound to a different event loop"), dropping what was queued. In its
// place each logging coroutine runs as a task of the loop whose call queued
// it, within litellm's time limit per coroutine.
//
// The replacement serves the runs of this agent only: the first run to start
// puts it in, the last one to end puts litellm's own worker back, so the
// user's own litellm calls outside the runs are logged (and flushed) the way
// litellm does it. A run whose loop was closed under it (a loop driven by
// hand) never ends: it stops counting once its loop is seen closed, at the
// next run's start or the next call handed over. While the replacement is
// in, the user's calls go through it too: its flush(), clear_queue() and
// stop() wait for (or cancel) the coroutines it runs on the caller's loop,
// and the tasks of loops that closed before they ran are let go.
constinit ImportedName litellm_logging_worker{"litellm.litellm_core_utils.logging_worker"};
constinit ImportedName asyncio_running_loop{"asyncio", "_get_running_loop"};
constinit Name n_global_logging_worker{"GLOBAL_LOGGING_WORKER"};
constinit Name n_original{"_original"};
constinit Name n_logging_tasks{"_tasks"};
constinit Name n_ensure_initialized_and_enqueue{"ensure_initialized_and_enqueue"};

Coro run_logging(py::object coroutine, py::object timeout) {
    Outcome done = co_await try_await(imp::asyncio_wait_for()(coroutine, timeout));
    // A failing or slow logging callback is dropped, as litellm's worker
    // drops it; cancellation (the loop shutting down) goes on.
    if (!done && !done.matches(py::handle(PyExc_Exception))) done.rethrow();
    co_return none();
}

void logging_init(py::object self, py::object original) {
    self.attr(n_original) = original;
    PyObject *raw = nullptr;
    int found = get_optional_attr(original.ptr(), "timeout", &raw);
    if (found < 0) throw py::error_already_set();
    self.attr("_timeout") = found ? py::reinterpret_steal<py::object>(raw) : py::object(py::float_(20.0));
    // loop -> {task: the logging coroutine it runs}
    self.attr(n_logging_tasks) = py::dict();
}

// Removes `key` from `dict` and returns its value, or a null object when it
// is not there (any more).
py::object take_item(py::handle dict, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object kept = py::reinterpret_borrow<py::object>(value);
    if (PyDict_DelItem(dict.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return kept;
}

// A closed loop never runs its tasks again: they are let go, and their
// coroutines closed (never awaited, they would each warn when collected).
void drop_closed_loops(py::object tasks) {
    for (py::handle loop : py::list(tasks)) {
        if (!truthy(call_method(loop, n_is_closed))) continue;
        // is_closed() is Python code: another thread's run may have let this
        // loop go meanwhile.
        py::object of_loop = take_item(tasks, loop);
        if (!of_loop) continue;
        for (py::handle coroutine : py::list(of_loop.attr("values")())) {
            try {
                coroutine.attr("close")();
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;  // a coroutine that will not close is left to the collector
            }
        }
    }
}

// The running loop's tasks as a list (empty when it has none).
py::list tasks_of(py::handle self, py::handle loop) {
    PyObject *of_loop = PyDict_GetItemWithError(self.attr(n_logging_tasks).ptr(), loop.ptr());
    if (!of_loop) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::list();
    }
    PyObject *listed = PySequence_List(of_loop);
    if (!listed) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(listed);
}

bool prune_logging_runs(State &s);

void logging_enqueue(py::object self, py::object async_coroutine) {
    State &s = *state;
    if (self.is(s.logging_replacement) && !s.logging_original.is_none()) {
        // The runs it served may all have had their loops closed under them:
        // litellm's own worker is back then, and takes this call's logging.
        py::object original = s.logging_original;
        if (prune_logging_runs(s) && py::object(litellm_logging_worker().attr(n_global_logging_worker)).is(original)) {
            call_method(original, n_ensure_initialized_and_enqueue, async_coroutine);
            return;
        }
    }
    py::object loop = asyncio_running_loop()();
    if (loop.is_none()) {
        async_coroutine.attr("close")();  // nowhere to run it, as for litellm's worker
        return;
    }
    py::object tasks = self.attr(n_logging_tasks);
    drop_closed_loops(tasks);
    // The loop keeps only weak references to its tasks.
    py::object task = loop.attr(n_create_task)(run_logging(async_coroutine, self.attr("_timeout")).into_python());
    py::object of_loop = tasks.attr("setdefault")(loop, py::dict());
    of_loop[task] = async_coroutine;
    task.attr(n_add_done_callback)(imp::functools_partial()(state.module().attr("_logging_done"), tasks, loop, async_coroutine));
}

// A finished logging task is forgotten, and its coroutine closed: a task
// cancelled before it ever ran (its loop shutting down) never awaited it.
void logging_done(py::object tasks, py::object loop, py::object coroutine, py::object task) {
    PyObject *of_loop = PyDict_GetItemWithError(tasks.ptr(), loop.ptr());
    if (!of_loop && PyErr_Occurred()) throw py::error_already_set();
    if (of_loop) {
        if (PyDict_DelItem(of_loop, task.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        if (PyDict_Size(of_loop) == 0 && PyDict_DelItem(tasks.ptr(), loop.ptr()) < 0) throw py::error_already_set();
    }
    coroutine.attr("close")();
}

// Waits until the logging this worker runs on the caller's loop is done,
// what is handed over meanwhile included, as litellm's flush() waits for its
// queue. Each coroutine is bounded by the worker's time limit.
Coro logging_flush(py::object self) {
    // A model call that just returned hands its logging over in its next
    // step: one loop turn lets it.
    Outcome turned = co_await loop_turn();
    if (!turned) turned.rethrow();
    py::object loop = call_function(imp::asyncio_get_running_loop());
    for (;;) {
        py::list pending = tasks_of(self, loop);
        if (py::len(pending) == 0) break;
        py::object all_done = imp::asyncio_wait()(pending);
        co_await all_done;
    }
    co_return none();
}

// Cancels the logging this worker runs on the caller's loop and waits until
// it has ended.
Coro logging_stop(py::object self) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    py::list pending = tasks_of(self, loop);
    if (py::len(pending) == 0) co_return none();
    for (py::handle task : pending) call_method(task, n_cancel);
    py::object all_done = imp::asyncio_wait()(pending);
    co_await all_done;
    co_return none();
}

py::object logging_getattr(py::object self, py::str name) {
    if (str_of(name) == n_original.text()) raise(PyExc_AttributeError, n_original.text());
    return self.attr(n_original).attr(name);
}

// A run's loop as the runs' record holds it: weakly where the loop allows
// it, so that a loop left stopped and dropped is not kept alive by it.
py::object held_loop(py::object loop) {
    try {
        return imp::weakref_ref()(loop);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return loop;
    }
}

// Whether a run's loop will never run it again: closed, or collected.
bool loop_gone(py::handle held) {
    py::object loop = PyWeakref_CheckRef(held.ptr()) ? held() : py::reinterpret_borrow<py::object>(held);
    return loop.is_none() || truthy(call_method(loop, n_is_closed));
}

py::dict logging_runs(State &s) {
    if (s.logging_runs.is_none()) s.logging_runs = py::dict();
    return s.logging_runs;
}

// Forgets the runs whose loop is gone (they never end, or end whenever the
// collector finds them), and once no run counts on the replacement any
// more puts litellm's worker back, unless someone else replaced it
// meanwhile. Whether no run counts on it.
bool prune_logging_runs(State &s) {
    py::dict runs = logging_runs(s);
    // Runs of other threads start and end while loop_gone() runs Python
    // code: a key listed here may be gone by the time it is read.
    for (py::handle run : py::list(runs.attr("keys")())) {
        PyObject *held = PyDict_GetItemWithError(runs.ptr(), run.ptr());
        if (!held) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (loop_gone(py::reinterpret_borrow<py::object>(held))) take_item(runs, run);
    }
    if (py::len(runs) > 0) return false;
    if (s.logging_original.is_none()) return true;
    py::object original = std::exchange(s.logging_original, py::none());
    py::handle module = litellm_logging_worker();
    PyObject *raw = nullptr;
    int found = get_optional_attr(module.ptr(), n_global_logging_worker.ptr(), &raw);
    if (found < 0) throw py::error_already_set();
    py::object current = found ? py::reinterpret_steal<py::object>(raw) : py::object(py::none());
    if (current.is(s.logging_replacement)) module.attr(n_global_logging_worker) = original;
    drop_closed_loops(s.logging_replacement.attr(n_logging_tasks));
    return true;
}

}  // namespace

// Puts the replacement in for a run starting now.
long long keep_litellm_logging_per_loop() {
    if (!try_import(litellm_logging_worker)) return 0;
    py::object loop = asyncio_running_loop()();
    if (loop.is_none()) return 0;  // a run is a task of a loop; nothing here to serve
    State &s = *state;
    if (!prune_logging_runs(s)) {
        logging_runs(s)[py::int_(++s.logging_run_numbers)] = held_loop(loop);
        return s.logging_run_numbers;
    }
    py::handle module = litellm_logging_worker();
    PyObject *raw = nullptr;
    int found = get_optional_attr(module.ptr(), n_global_logging_worker.ptr(), &raw);
    if (found < 0) throw py::error_already_set();
    if (!found) return 0;
    py::object current = py::reinterpret_steal<py::object>(raw);
    py::object ours = state.module().attr("_LoopLoggingWorker");
    if (py::isinstance(current, ours)) return 0;  // someone else's: not ours to put back
    // The same replacement as last time while it replaces the same worker:
    // the tasks it still runs stay in its hands.
    if (s.logging_replacement.is_none() || s.logging_replacement.attr(n_original).ptr() != current.ptr())
        s.logging_replacement = ours(current);
    module.attr(n_global_logging_worker) = s.logging_replacement;
    s.logging_original = current;
    logging_runs(s)[py::int_(++s.logging_run_numbers)] = held_loop(loop);
    return s.logging_run_numbers;
}

namespace {

// The end of a run that counted: the last one puts litellm's worker back.
void put_litellm_logging_back(long long run) {
    State &s = *state;
    if (s.logging_runs.is_none()) return;
    py::int_ number(run);
    if (PyDict_DelItem(s.logging_runs.ptr(), number.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();  // forgotten already: its loop was closed under it
    }
    prune_logging_runs(s);
}

}  // namespace

// The end of a run that counted on the replacement. litellm hands the
// logging of a model call over from a task of its own, which takes its first
// step after the call returned: the run's last calls may not have handed
// theirs over yet. The replacement stays one more turn of the run's loop,
// so they find it and not the worker of another loop. (A loop closed before
// that turn leaves the replacement in until the runs are next looked at.)
void litellm_logging_run_ended(long long run) {
    py::object loop = asyncio_running_loop()();
    if (loop.is_none() || truthy(call_method(loop, n_is_closed))) {
        put_litellm_logging_back(run);
        return;
    }
    call_method(loop, n_call_soon, state.module().attr("_put_logging_back"), py::int_(run));
}

void init_logging_worker(py::module_ &m) {
    def(m, "_put_logging_back", put_litellm_logging_back, {"run"},
        "The end of run number `run`: the last one puts litellm's logging worker back.");
    def(m, "_logging_done", logging_done, {"tasks", "loop", "coroutine", "task"},
        "Forgets a finished logging task and closes its coroutine.");
    ClassBuilder(m, "_LoopLoggingWorker")
        .doc("litellm's logging worker for several event loops, in place while CUA runs are: each logging\n"
             "coroutine runs as a task of the loop that queued it. Other attributes are the replaced worker's.")
        .def("__init__", logging_init, {"self", "original"})
        .def("ensure_initialized_and_enqueue", logging_enqueue, {"self", "async_coroutine"},
             "Runs the coroutine as a task of the running loop (closes it when no loop runs).")
        .def("enqueue", logging_enqueue, {"self", "coroutine"}, "As ensure_initialized_and_enqueue.")
        .def("flush", logging_flush, {"self"}, "Waits until the logging coroutines of the running loop are done.")
        .def("clear_queue", logging_flush, {"self"}, "As flush: nothing waits in a queue here.")
        .def("stop", logging_stop, {"self"}, "Cancels the logging coroutines of the running loop and waits for them.")
        .def("__getattr__", logging_getattr, {"self", "name"})
        .build();
}

}  // namespace mrcu::agent::cua
