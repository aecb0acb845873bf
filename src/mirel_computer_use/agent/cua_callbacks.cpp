// mirel_computer_use.agent.cua, the callbacks the agent hands the
// framework: the capture of its conversation for resume, the gate that ends
// a framework run for a hand-off, what is sent with non-finite numbers as
// text, the cap on the actions of one answer, and the wording of calls the
// framework failed itself on values the computer refuses. The framework
// calls them by name, within its own run, on the run's loop.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/optional_import.hpp"
#include "mirel_computer_use/agent/cua_parts.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/sandbox/base.hpp"

namespace mrcu::agent::cua {
namespace {

// The most actions one model answer carries out (see _ActionCap).
constexpr long kMaxActionsPerAnswer = 32;

// What the framework reports to the model as the tool's error.
constinit ImportedName framework_tool_error{"cua_agent.types", "ToolError"};
constinit ImportedName callbacks_base_module{"cua_agent.callbacks.base"};
constinit ImportedName callback_base{"cua_agent.callbacks.base", "AsyncCallbackHandler"};

void init_history_callback(py::object self, py::object run_ctx) { self.attr("_ctx") = run_ctx; }

py::list finite_items(py::handle items);

Coro history_on_run_end(py::object self, py::object kwargs, py::object old_items, py::object new_items) {
    py::list items = finite_items(old_items);
    for (py::handle i : finite_items(new_items)) items.append(i);
    self.attr("_ctx").attr(types::run_context_fields::captured_history) = items;
    co_return none();
}

// The framework deep-copies its whole conversation (through JSON) for every
// callback that has a hook, before calling the hook, on every turn: one
// callback with the base's inherited no-op hooks doubled the framework's own
// time per step, and more so as the conversation grew. The capture needs
// only on_run_end, so the base's other hooks are hidden from it: reading one
// from an instance raises AttributeError, and the framework's hasattr check
// skips the callback for that hook.
void hide_unused_hooks(ClassBuilder &builder, py::handle base) {
    py::dict members = base.attr("__dict__");
    for (auto item : members) {
        std::string name = py::str(item.first);
        if (name.rfind("on_", 0) != 0 || name == "on_run_end" || !PyCallable_Check(item.second.ptr())) continue;
        builder.property(
            name,
            [name](py::object self) -> py::object {
                raise(PyExc_AttributeError, "'" + type_name(self) + "' object has no attribute '" + name + "'");
            },
            "Not handled by this callback (the framework skips it).");
    }
}

}  // namespace

// The framework sends an analytics event when its package is imported, and
// reads its switches anew at every event. Its agents are built with their
// telemetry off; the package itself is kept quiet the same way unless the
// user chose otherwise (CUA_TELEMETRY_ENABLED, or the framework's newer
// CUA_TELEMETRY).
void quiet_framework_telemetry() {
    py::handle environ = imp::os_environ();
    for (const char *name : {"CUA_TELEMETRY_ENABLED", "CUA_TELEMETRY"})
        if (truthy(environ.attr("__contains__")(name))) return;
    environ[py::str("CUA_TELEMETRY_ENABLED")] = py::str("false");
}

// Makes `_AsyncCallbackHandler` and `_MirelHistoryCaptureCallback`, once: the
// capture callback derives from the framework's callback base when that can
// be imported, else from nothing.
void make_callback_class() {
    State &s = *state;
    if (s.callback_class_made) return;
    quiet_framework_telemetry();
    py::module_ m = state.module();
    py::object base = try_import(callbacks_base_module, callback_base);
    m.attr("_AsyncCallbackHandler") = base ? base : none();
    ClassBuilder builder(m, "_MirelHistoryCaptureCallback");
    builder.base(base ? base : py::reinterpret_borrow<py::object>(imp::builtins_object()))
        .doc("Keeps the framework's whole conversation (the items its run started from, then the\n"
             "items it produced) in the run context when the framework's run ends, for resume.")
        .def("__init__", init_history_callback, {"self", "run_ctx"})
        .def("on_run_end", history_on_run_end, {"self", "kwargs", "old_items", "new_items"},
             "Called by the framework at the normal end of its run.");
    if (base) hide_unused_hooks(builder, base);
    builder.build();
    s.callback_class_made = true;
}

namespace {

py::object module_getattr(std::string name) {
    if (name == "_AsyncCallbackHandler" || name == "_MirelHistoryCaptureCallback") {
        make_callback_class();
        return state.module().attr(name.c_str());
    }
    raise(PyExc_AttributeError, "module '" + std::string(state.name()) + "' has no attribute '" + name + "'");
}

// -- numbers JSON cannot carry -------------------------------------------------------
//
// A model's answer may hold NaN or Infinity: the JSON reader under the
// framework takes them, and the framework keeps the answer, as its call's
// action or as the JSON text of a failed call's arguments, in the
// conversation it sends with every later request, where the HTTP client
// refuses them: every later request of the task would fail. What is sent to
// the model and what is kept of the conversation carry such a number as the
// text the model wrote ("NaN", "Infinity", "-Infinity") instead.

py::object non_finite_text(double d) { return py::str(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity"); }

bool is_arguments(py::handle key, py::handle value) { return is_str(value) && is_str(key) && equals(key, "arguments"); }

// Python's recursion guard around each level of the walks below: nesting as
// deep as a model can make it raises RecursionError instead of overflowing
// the C stack.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while looking for non-finite numbers")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

bool holds_non_finite(py::handle value);

// The parsed JSON of a call's arguments when it holds a non-finite number,
// else None (text that is no JSON stays as it is).
py::object non_finite_arguments(py::handle text) {
    bool spelt = truthy(text.attr("__contains__")("NaN")) || truthy(text.attr("__contains__")("Infinity"));
    if (!spelt) return none();
    py::object parsed;
    try {
        parsed = imp::json_loads()(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return none();
    }
    return holds_non_finite(parsed) ? parsed : none();
}

bool holds_non_finite(py::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_Check(v)) return !std::isfinite(PyFloat_AS_DOUBLE(v));
    if (PyDict_Check(v)) {
        RecursionGuard guard;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            if (is_arguments(key, item) ? !non_finite_arguments(item).is_none() : holds_non_finite(item)) return true;
        }
        return false;
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        RecursionGuard guard;
        for (py::handle item : value)
            if (holds_non_finite(item)) return true;
    }
    return false;
}

// A copy of `value` (maps, lists and tuples copied) with its non-finite
// numbers as text.
py::object finite_copy(py::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return std::isfinite(d) ? py::reinterpret_borrow<py::object>(value) : non_finite_text(d);
    }
    if (PyDict_Check(v)) {
        RecursionGuard guard;
        py::dict out;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            py::object parsed = is_arguments(key, item) ? non_finite_arguments(item) : none();
            out[key] = parsed.is_none() ? finite_copy(item) : py::object(imp::json_dumps()(finite_copy(parsed)));
        }
        return out;
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        RecursionGuard guard;
        py::list out;
        for (py::handle item : value) out.append(finite_copy(item));
        return PyTuple_Check(v) ? py::object(py::tuple(out)) : py::object(out);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The items of a conversation, each one that holds a non-finite number
// replaced by its finite copy; the others are the items themselves.
py::list finite_items(py::handle items) {
    py::list out;
    for (py::handle item : items) out.append(holds_non_finite(item) ? finite_copy(item) : py::reinterpret_borrow<py::object>(item));
    return out;
}

// The framework hands each callback's on_llm_start the messages of the next
// request and sends what the last one returns.
Coro finite_on_llm_start(py::object self, py::object messages) { co_return finite_items(messages); }

// -- what one answer carries out -------------------------------------------------------
//
// The framework carries out every call of a model's answer, one after the
// other, before it asks the model again: an answer of a thousand clicks
// would click a thousand times, whatever the step budget, which is looked
// at only between the framework's results. One answer carries out at most
// kMaxActionsPerAnswer actions; each further call is refused back to the
// model as its tool's error, so the model can ask again after it has seen
// the screen. The framework announces each call to the callbacks before it
// carries it out, inside the region where a tool's error becomes the call's
// output, and passes each answer through on_llm_end before carrying any of
// its calls out, which starts a new count.

void init_cap(py::object self) { self.attr("_carried") = py::int_(0); }

Coro cap_on_llm_end(py::object self, py::object output) {
    self.attr("_carried") = py::int_(0);
    co_return output;
}

Coro cap_on_call_start(py::object self, py::object item) {
    long carried = py::cast<long>(self.attr("_carried")) + 1;
    self.attr("_carried") = py::int_(carried);
    if (carried > kMaxActionsPerAnswer) {
        if (carried == kMaxActionsPerAnswer + 1)
            log("warning", "answer_actions_capped", py::arg("max_actions_per_answer") = kMaxActionsPerAnswer);
        raise(framework_tool_error(), "not carried out: one answer may carry out at most " + std::to_string(kMaxActionsPerAnswer) +
                                          " actions, and this was action " + std::to_string(carried) +
                                          " of this answer; ask for it again after seeing the screen");
    }
    co_return none();
}

// -- values the framework computes with before the computer sees them ------------------
//
// The framework's loop for Anthropic's models scales every position of a
// call from the screenshot the model saw to the screen (a multiplication),
// and turns the amount of a scroll one way negative, before the call
// reaches the computer and its checks. A value that is no number fails
// there ("can't multiply sequence by non-int of type 'float'"), and so does
// one too large to scale (OverflowError); the framework then answers the
// call itself, with that failure as the call's error. Such an answer is
// given the words the computer's checks have for the same value, in the
// form of the computer's own refusals, so the model learns what to correct,
// as it does for every other refused value. A failure the checks would not
// refuse (an action the framework does not know) keeps the framework's own
// words.

constexpr const char *kPositionKeys[] = {"coordinate", "start_coordinate", "end_coordinate"};

// The computer's refusal of what `check` is given, or nothing when it
// passes.
template <typename Check>
std::optional<std::string> refusal(Check check) {
    try {
        check();
    } catch (py::error_already_set &e) {
        if (!e.matches(errors::DesktopError)) throw;
        return str_of(e.value());
    }
    return std::nullopt;
}

struct Position {
    py::object value;
    const char *axis;
};

// Each x and y of the call's positions, as the framework reads them: a
// missing one is none of the model's (the framework puts 0 in its place),
// and a null one stands for no position only where the computer takes none
// (pressing or releasing the button where the pointer is).
std::vector<Position> positions_of(py::handle arguments) {
    py::object action = get(arguments, "action");
    const bool may_be_null = is_str(action) && (equals(action, "left_mouse_down") || equals(action, "left_mouse_up"));
    std::vector<Position> out;
    for (const char *key : kPositionKeys) {
        py::object pair = get(arguments, key);
        if (!PyList_Check(pair.ptr()) && !PyTuple_Check(pair.ptr())) continue;
        py::sequence items = py::reinterpret_borrow<py::sequence>(pair);
        for (std::size_t i = 0; i < 2 && i < items.size(); ++i) {
            py::object v = items[i];
            if (!v.is_none() || !may_be_null) out.push_back({v, i == 0 ? "x" : "y"});
        }
    }
    return out;
}

// What the computer's checks say of the values of a call the framework
// failed (its arguments as the JSON text the framework kept), or None.
Coro refusal_of_call(py::object sandbox, py::object arguments_text) {
    py::object arguments;
    try {
        arguments = imp::json_loads()(arguments_text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        co_return none();
    }
    if (!PyDict_Check(arguments.ptr())) co_return none();
    std::vector<Position> positions = positions_of(arguments);
    std::optional<std::string> refused;
    for (const Position &p : positions) {
        if (!refused) refused = refusal([&p] { sandbox::whole_number(p.value, p.axis); });
    }
    // Absent, the framework scrolls its default amount; null is the model's.
    PyObject *amount_item = PyDict_GetItemString(arguments.ptr(), "scroll_amount");  // borrowed
    py::object amount = py::reinterpret_borrow<py::object>(amount_item ? amount_item : Py_None);
    if (!refused && amount_item) {
        py::object direction = get(arguments, "scroll_direction");
        const bool sideways = is_str(direction) && (equals(direction, "left") || equals(direction, "right"));
        refused = refusal([&amount, sideways] { sandbox::scroll_notches(amount, sideways ? "scroll_x" : "scroll_y"); });
    }
    if (!refused && !positions.empty()) {
        py::object size = co_await sandbox::checked_dimensions(sandbox);
        for (const Position &p : positions) {
            const long long extent = py::cast<long long>(size[py::int_(p.axis[0] == 'x' ? 0 : 1)]);
            if (!refused) refused = refusal([&p, extent] { sandbox::screen_coordinate(p.value, p.axis, extent); });
        }
    }
    if (!refused) co_return none();
    py::dict error;
    error["error"] = py::repr(framework_argument_error()(py::str(*refused)));
    co_return imp::json_dumps()(error);
}

void init_refusals(py::object self, py::object sandbox) { self.attr("_sandbox") = sandbox; }

// The output of one model answer, each call the framework answered itself
// with a failure on values the computer refuses answered with the
// computer's refusal instead.
Coro refusals_on_llm_end(py::object self, py::object output) {
    py::dict failed;  // call_id -> the arguments of a computer call the framework answered
    for (py::handle item : output) {
        if (!PyDict_Check(item.ptr()) || !equals(get(item, "type"), kTypeFunctionCall) || !equals(get(item, "name"), "computer")) continue;
        py::object arguments = get(item, "arguments"), call_id = get(item, "call_id");
        if (is_str(arguments) && is_str(call_id)) failed[call_id] = arguments;
    }
    if (py::len(failed) == 0) co_return output;
    py::object sandbox = self.attr("_sandbox");
    py::list out;
    for (py::handle item : output) {
        py::object kept = py::reinterpret_borrow<py::object>(item);
        const bool answer = PyDict_Check(item.ptr()) && equals(get(item, "type"), "function_call_output");
        py::object call_id = answer ? get(item, "call_id") : none();
        if (answer && is_str(call_id) && failed.contains(call_id)) {
            py::object worded = co_await refusal_of_call(sandbox, failed[call_id]);
            if (!worded.is_none()) {
                py::dict replaced = py::dict(kept);
                replaced["output"] = worded;
                kept = replaced;
            }
        }
        out.append(kept);
    }
    co_return out;
}

// The gate between framework runs: while hand-off messages wait to be
// delivered, it answers the framework's "continue?" with no, so the run ends
// right before its next model call; it keeps the conversation of the run
// that ended, from which the next run goes on.
void init_gate(py::object self) {
    self.attr("_pending") = py::list();
    self.attr("_conversation") = none();
}

Coro gate_on_run_continue(py::object self, py::object kwargs, py::object old_items, py::object new_items) {
    bool stop = py::len(self.attr("_pending")) > 0 && py::len(new_items) > 0;
    co_return py::bool_(!stop);
}

Coro gate_on_run_end(py::object self, py::object kwargs, py::object old_items, py::object new_items) {
    py::list items;
    for (py::handle i : old_items) items.append(i);
    for (py::handle i : new_items) items.append(i);
    self.attr("_conversation") = items;
    co_return none();
}

}  // namespace

void init_callbacks(py::module_ &m, State &s) {
    def(m, "__getattr__", module_getattr, {"name"});

    s.handoff_gate = ClassBuilder(m, "_HandoffGate")
                         .doc("Ends a framework run at its next turn boundary while hand-off messages wait.")
                         .def("__init__", init_gate, {"self"})
                         .def("on_run_continue", gate_on_run_continue, {"self", "kwargs", "old_items", "new_items"})
                         .def("on_run_end", gate_on_run_end, {"self", "kwargs", "old_items", "new_items"})
                         .build();

    s.finite_conversation = ClassBuilder(m, "_FiniteConversation")
                                .doc("Sends the model its conversation with non-finite numbers as their text.")
                                .def("on_llm_start", finite_on_llm_start, {"self", "messages"})
                                .build();
    s.framework_refusals = ClassBuilder(m, "_FrameworkRefusals")
                               .doc("Words a computer call the framework failed on values the computer refuses as the computer's\n"
                                    "own refusal of them.")
                               .def("__init__", init_refusals, {"self", "sandbox"})
                               .def("on_llm_end", refusals_on_llm_end, {"self", "output"})
                               .build();
    m.attr("_MAX_ACTIONS_PER_ANSWER") = py::int_(kMaxActionsPerAnswer);
    s.action_cap = ClassBuilder(m, "_ActionCap")
                       .doc("Refuses, as the tool's error, the calls of one model answer after its first _MAX_ACTIONS_PER_ANSWER.")
                       .def("__init__", init_cap, {"self"})
                       .def("on_llm_end", cap_on_llm_end, {"self", "output"})
                       .def("on_computer_call_start", cap_on_call_start, {"self", "item"})
                       .def("on_function_call_start", cap_on_call_start, {"self", "item"})
                       .build();
}

}  // namespace mrcu::agent::cua
