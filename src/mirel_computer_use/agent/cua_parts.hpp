// What the sources of mirel_computer_use.agent.cua share: cua.cpp (the
// agent, its computer, the framework's import, the run loop and the
// module), cua_items.cpp (the framework's results as task events),
// cua_callbacks.cpp (the callbacks the agent hands the framework),
// cua_logging.cpp (litellm's logging worker across event loops) and
// cua_clients.cpp (litellm's cached clients of a loop at the loop's end).
// Private to them.
#pragma once

#include <string>
#include <utility>

#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/agent/_takeover.hpp"
#include "mirel_computer_use/agent/base.hpp"
#include "mirel_computer_use/types.hpp"

namespace mrcu::agent::cua {

using namespace mrcu::names;

constexpr const char *kTypeReasoning = "reasoning";
constexpr const char *kTypeMessage = "message";
constexpr const char *kTypeComputerCall = "computer_call";
constexpr const char *kTypeFunctionCall = "function_call";
constexpr const char *kTypeComputerCallOutput = "computer_call_output";

inline constinit ImportedName mapping_abc{"collections.abc", "Mapping"};
// What the framework reports to the model as the tool's error when a call's
// arguments are refused.
inline constinit ImportedName framework_argument_error{"cua_agent.types", "IllegalArgumentError"};

struct State {
    py::object noop_action_types;    // frozenset
    py::object handoff_gate;         // the _HandoffGate class
    py::object action_cap;           // the _ActionCap class
    py::object framework_refusals;   // the _FrameworkRefusals class
    py::object finite_conversation;  // the _FiniteConversation class
    py::object desktop_computer;     // the _DesktopComputer class
    bool callback_class_made = false;
    // The framework's import in a thread of its own: a concurrent Future
    // while it runs or once it succeeded (None before, and again after a
    // failure), its target, and whether it is done.
    py::object framework_import = py::none();
    py::object import_framework;
    bool framework_loaded = false;
    // litellm's logging worker while runs replace it: the runs that count on
    // the replacement (a dict of run number -> its loop, weakly where the
    // loop allows it; None before the first), the last run number given,
    // the worker it replaced, and the replacement (kept after it was taken
    // out, with the tasks it still runs).
    py::object logging_runs = py::none();
    long long logging_run_numbers = 0;
    py::object logging_original = py::none();
    py::object logging_replacement = py::none();
    // The loops whose litellm clients leave the cache at their end (a
    // WeakKeyDictionary of loop -> its _LoopClients; None before the first),
    // and the _LoopClients class.
    py::object loop_clients = py::none();
    py::object loop_clients_class;
};
// Defined with the module, in cua.cpp.
extern ModuleState<State> state;

// -- small helpers ------------------------------------------------------------

inline py::object none() { return py::none(); }

inline py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_map(py::handle obj) { return PyDict_Check(obj.ptr()) || py::isinstance(obj, mapping_abc()); }

// map.get(key, default) for any mapping.
inline py::object get(py::handle map, const char *key, py::object def = py::none()) {
    if (PyDict_Check(map.ptr())) {
        PyObject *v = PyDict_GetItemString(map.ptr(), key);  // borrowed; never raises for a str key
        return v ? py::reinterpret_borrow<py::object>(v) : def;
    }
    return map.attr("get")(key, def);
}

inline py::object require_map(py::handle obj, const char *what) {
    if (!is_map(obj)) raise(PyExc_TypeError, std::string(what) + " must be a map, got " + type_name(obj));
    return py::reinterpret_borrow<py::object>(obj);
}

inline bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }
inline bool nonempty_str(py::handle obj) { return is_str(obj) && PyUnicode_GetLength(obj.ptr()) > 0; }

inline py::object logger() { return state.attr("logger"); }

template <typename... K>
void log(const char *level, const char *event, K &&...fields) {
    logger().attr(level)(event, std::forward<K>(fields)...);
}

// -- cua_items.cpp: the framework's results as task events ---------------------

// The STEP_COMPLETED event of one framework result.
py::object parse_step(py::object task_id, py::object step_index, py::object result);
// The base64 PNG (or other link) of a computer_call_output item, or None.
py::object extract_screenshot(py::object item);
// Whether a step performed no real desktop action.
bool is_noop(py::object action);
// (tokens in, tokens out, cost or None) of a result's usage.
py::tuple usage_tokens_and_cost(py::object usage);
// The module's functions and constants of the translation.
void init_items(py::module_ &m, State &s);

// -- cua_callbacks.cpp: the callbacks the agent hands the framework -------------

// Keeps the framework's analytics quiet unless the user chose otherwise.
void quiet_framework_telemetry();
// Makes `_AsyncCallbackHandler` and `_MirelHistoryCaptureCallback`, once.
void make_callback_class();
// The module's callback classes (_HandoffGate, _FiniteConversation,
// _ActionCap, _FrameworkRefusals) and its __getattr__.
void init_callbacks(py::module_ &m, State &s);

// -- cua_logging.cpp: litellm's logging worker across event loops ---------------

// Puts the replacement in for a run starting now on the running loop; the
// run's number among its users, or 0 when it does not count (it hands the
// number back through litellm_logging_run_ended).
long long keep_litellm_logging_per_loop();
// The end of a run that counted on the replacement.
void litellm_logging_run_ended(long long run);
// The module's `_LoopLoggingWorker` and its helpers.
void init_logging_worker(py::module_ &m);

// -- cua_clients.cpp: litellm's cached clients of a loop at the loop's end -------

// Has the running loop, once per loop, take the entries of litellm's client
// cache keyed to it out of the cache and close them when it shuts its async
// generators down.
void drop_litellm_clients_at_loop_end();
// The module's `_LoopClients`.
void init_loop_clients(py::module_ &m, State &s);

}  // namespace mrcu::agent::cua
