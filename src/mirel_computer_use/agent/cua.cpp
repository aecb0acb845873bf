// mirel_computer_use.agent.cua: the default agent, driving the cua-agent
// framework's ComputerAgent with the desktop actions of the run's sandbox as
// its computer tool and turning every result of the framework into task
// events.
//
// Loading this module stays cheap and offline: the framework (which pulls in
// litellm, takes seconds and reaches for the network at import) is imported
// when the first CUAAgent is built, the callback base class included; the
// runner has it imported in a thread first (`_load_framework`). The
// two module attributes that depend on it, `_AsyncCallbackHandler` and
// `_MirelHistoryCaptureCallback`, are made on first use (module __getattr__).
//
// One framework run copies its input list when it starts, so a hand-off
// message typed during a takeover cannot be appended to it. Instead the run
// is ended at the framework's next turn boundary (the `_HandoffGate`
// callback stops it right before the next model call, after the actions the
// model already asked for have run) and a new run continues with the whole
// conversation and the hand-off as a user message. Steps, token totals, the
// captured history and the event numbering carry on as one task.
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/agent/_takeover.hpp"
#include "mirel_computer_use/agent/base.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/observability/tracing.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/types.hpp"

namespace mrcu::agent::cua {
using namespace mrcu::names;
namespace {

constexpr const char *kModule = "mirel_computer_use.agent.cua";

constexpr const char *kTypeReasoning = "reasoning";
constexpr const char *kTypeMessage = "message";
constexpr const char *kTypeComputerCall = "computer_call";
constexpr const char *kTypeFunctionCall = "function_call";
constexpr const char *kTypeComputerCallOutput = "computer_call_output";
constexpr const char *kPngDataPrefix = "data:image/png;base64,";
constexpr std::size_t kMinCoordLen = 2;
// The most actions one model answer carries out (see _ActionCap).
constexpr long kMaxActionsPerAnswer = 32;
// How long a cancelled run waits for room in a full event queue before it
// drops its TASK_CANCELLED event: a consumer that stopped reading must not
// keep a cancelled agent task alive.
constexpr double kCancelPutSeconds = 1.0;

constexpr const char *kFrameworkMissing = "cua-agent package is required for agent='cua'. ";
constexpr const char *kPresidioHint = "install Presidio (presidio-analyzer, presidio-anonymizer) to enable trajectory PII anonymization";

// The framework's parts, looked up when first needed (never at module load).
constinit ImportedName computer_agent{"cua_agent", "ComputerAgent"};
// What the framework reports to the model as the tool's error.
constinit ImportedName framework_argument_error{"cua_agent.types", "IllegalArgumentError"};
constinit ImportedName framework_tool_error{"cua_agent.types", "ToolError"};
constinit ImportedName callbacks_base_module{"cua_agent.callbacks.base"};
constinit ImportedName callback_base{"cua_agent.callbacks.base", "AsyncCallbackHandler"};
constinit ImportedName image_retention{"cua_agent.callbacks.image_retention", "ImageRetentionCallback"};
constinit ImportedName pii_anonymization{"cua_agent.callbacks.pii_anonymization", "PIIAnonymizationCallback"};
constinit ImportedName mapping_abc{"collections.abc", "Mapping"};
constinit ImportedName threading_thread{"threading", "Thread"};
constinit Name n_set_running_or_notify_cancel{"set_running_or_notify_cancel"};
constinit ImportedName inspect_signature{"inspect", "Signature"};

struct State {
    py::object noop_action_types;  // frozenset
    py::object handoff_gate;       // the _HandoffGate class
    py::object action_cap;         // the _ActionCap class
    py::object finite_conversation;  // the _FiniteConversation class
    py::object desktop_computer;   // the _DesktopComputer class
    bool callback_class_made = false;
    // The framework's import in a thread of its own: a concurrent Future
    // while it runs or once it succeeded (None before, and again after a
    // failure), its target, and whether it is done.
    py::object framework_import = py::none();
    py::object import_framework;
    bool framework_loaded = false;
    // litellm's logging worker while runs replace it: the runs that count on
    // the replacement, the worker it replaced, and the replacement (kept
    // after it was taken out, with the tasks it still runs).
    long long logging_runs = 0;
    py::object logging_original = py::none();
    py::object logging_replacement = py::none();
};
ModuleState<State> state{kModule};

// -- small helpers ------------------------------------------------------------

py::object none() { return py::none(); }

py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_map(py::handle obj) {
    return PyDict_Check(obj.ptr()) || py::isinstance(obj, mapping_abc());
}

// map.get(key, default) for any mapping.
py::object get(py::handle map, const char *key, py::object def = py::none()) {
    if (PyDict_Check(map.ptr())) {
        PyObject *v = PyDict_GetItemString(map.ptr(), key);  // borrowed; never raises for a str key
        return v ? py::reinterpret_borrow<py::object>(v) : def;
    }
    return map.attr("get")(key, def);
}

py::object require_map(py::handle obj, const char *what) {
    if (!is_map(obj)) raise(PyExc_TypeError, std::string(what) + " must be a map, got " + type_name(obj));
    return py::reinterpret_borrow<py::object>(obj);
}

bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }
bool nonempty_str(py::handle obj) { return is_str(obj) && PyUnicode_GetLength(obj.ptr()) > 0; }

py::object logger() { return state.attr("logger"); }

template <typename... K>
void log(const char *level, const char *event, K &&...fields) {
    logger().attr(level)(event, std::forward<K>(fields)...);
}

py::object new_event(const char *event_type, py::handle task_id) {
    return types::task_event()(py::arg("event_type") = event_type, py::arg("task_id") = task_id,
                               py::arg("timestamp") = agent::event_now()());
}

// -- translation of the framework's results -------------------------------------

// Text of a "content" that is a text or a list of parts, keeping the parts
// whose "type" is one of `kinds`; None when nothing is left.
py::object content_text(py::handle item, std::initializer_list<const char *> kinds) {
    py::object content = get(item, "content", py::list());
    if (is_str(content)) {
        py::object stripped = content.attr("strip")();
        return PyUnicode_GetLength(stripped.ptr()) ? stripped : none();
    }
    if (!PyList_Check(content.ptr())) return none();
    py::list kept;
    for (py::handle part : content) {
        if (!is_map(part)) continue;
        py::object kind = get(part, "type");
        bool wanted = false;
        for (const char *k : kinds) wanted = wanted || equals(kind, k);
        if (!wanted) continue;
        py::object text = get(part, "text", py::str(""));
        if (!is_str(text)) raise(PyExc_TypeError, "the text of a content part must be a str, got " + type_name(text));
        py::object stripped = text.attr("strip")();
        if (PyUnicode_GetLength(stripped.ptr())) kept.append(stripped);
    }
    if (py::len(kept) == 0) return none();
    return py::str(" ").attr("join")(kept);
}

py::object extract_reasoning(py::object item) { return content_text(item, {"thinking"}); }

py::object extract_message(py::object item) {
    if (!equals(get(item, "role"), "assistant")) return none();
    return content_text(item, {"output_text", "text"});
}

bool is_number(py::handle v) { return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr()); }

// One coordinate as an int, or None for a value that int() cannot read (nan,
// inf, text that is no number, a list): the desktop refuses such an action
// back to the model, and the step reporting it shows no position instead of
// ending the task.
py::object coordinate_value(py::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        throw py::error_already_set();
    PyErr_Clear();
    return none();
}

py::object coordinate_pair(py::handle x, py::handle y) {
    py::object cx = coordinate_value(x);
    py::object cy = cx.is_none() ? none() : coordinate_value(y);
    return cy.is_none() ? none() : py::object(py::make_tuple(cx, cy));
}

// The position of an action: the Part's "coordinate" (a list or tuple of at
// least two), else the framework's own "x" and "y".
py::object coordinate_of(py::handle action) {
    py::object c = get(action, "coordinate");
    if ((PyList_Check(c.ptr()) || PyTuple_Check(c.ptr())) && py::len(c) >= kMinCoordLen)
        return coordinate_pair(py::object(c[py::int_(0)]), py::object(c[py::int_(1)]));
    py::object x = get(action, "x");
    py::object y = get(action, "y");
    if (!x.is_none() && !y.is_none()) return coordinate_pair(x, y);
    return none();
}

// "keys" of the framework's keypress: a list of key names, shown as one
// combination ("ctrl+s").
py::object key_of(py::handle action) {
    py::object key = get(action, "key");
    if (!key.is_none()) return key;
    py::object keys = get(action, "keys");
    if (is_str(keys)) return keys;
    if ((PyList_Check(keys.ptr()) || PyTuple_Check(keys.ptr())) && py::len(keys) > 0) {
        py::list names;
        for (py::handle k : keys) names.append(py::str(k));
        return py::str("+").attr("join")(names);
    }
    return none();
}

// Direction and amount of the framework's scroll deltas, in the sandbox's
// terms: positive scroll_y is up, positive scroll_x is to the right.
std::pair<py::object, py::object> scroll_of(py::handle action) {
    struct Axis {
        const char *key, *positive, *negative;
    };
    static constexpr Axis axes[] = {{"scroll_y", "up", "down"}, {"scroll_x", "right", "left"}};
    py::object zero = py::int_(0);
    for (const Axis &axis : axes) {
        py::object v = get(action, axis.key);
        if (!is_number(v) || compare(v, zero, Py_EQ)) continue;
        PyObject *magnitude = PyNumber_Absolute(v.ptr());
        if (!magnitude) throw py::error_already_set();
        return {py::str(compare(v, zero, Py_GT) ? axis.positive : axis.negative), py::reinterpret_steal<py::object>(magnitude)};
    }
    return {none(), none()};
}

py::object extract_action(py::object item) {
    if (equals(get(item, "type"), kTypeFunctionCall)) {
        return types::action_detail()(py::arg("type") = "tool_call", py::arg("text") = get(item, "name"), py::arg("raw") = item);
    }
    py::object action = require_map(get(item, "action", py::dict()), "a computer call's 'action'");
    py::object direction = get(action, "direction");
    py::object amount = get(action, "amount");
    if (direction.is_none() || amount.is_none()) {
        auto [d, a] = scroll_of(action);
        if (direction.is_none()) direction = d;
        if (amount.is_none()) amount = a;
    }
    return types::action_detail()(py::arg("type") = get(action, "type", py::str("unknown")), py::arg("coordinate") = coordinate_of(action),
                                  py::arg("text") = get(action, "text"), py::arg("key") = key_of(action), py::arg("direction") = direction,
                                  py::arg("amount") = amount, py::arg("raw") = action);
}

py::object extract_screenshot(py::object item) {
    py::object output = get(item, "output", py::dict());
    if (!is_map(output)) return none();
    if (!equals(get(output, "type"), "input_image")) return none();
    py::object url = get(output, "image_url", py::str(""));
    if (!is_str(url)) return none();
    static const std::size_t prefix_len = std::char_traits<char>::length(kPngDataPrefix);
    if (truthy(url.attr("startswith")(kPngDataPrefix))) return url[py::slice(prefix_len, PyUnicode_GetLength(url.ptr()), 1)];
    return PyUnicode_GetLength(url.ptr()) ? url : none();
}

py::object parse_step(py::object task_id, py::object step_index, py::object result) {
    require_map(result, "an iteration result");
    py::object reasoning = none(), message = none(), action = none(), screenshot = none();
    for (py::handle raw_item : get(result, "output", py::list())) {
        py::object item = require_map(raw_item, "an output item");
        py::object kind = get(item, "type", py::str(""));
        if (equals(kind, kTypeReasoning) && reasoning.is_none()) {
            reasoning = extract_reasoning(item);
        } else if (equals(kind, kTypeMessage) && message.is_none()) {
            message = extract_message(item);
        } else if ((equals(kind, kTypeComputerCall) || equals(kind, kTypeFunctionCall)) && action.is_none()) {
            action = extract_action(item);
        } else if (equals(kind, kTypeComputerCallOutput) && screenshot.is_none()) {
            screenshot = extract_screenshot(item);
        }
    }
    return types::task_event()(py::arg("event_type") = types::kStepCompleted, py::arg("task_id") = task_id, py::arg("timestamp") = agent::event_now()(),
                               py::arg("step_index") = step_index, py::arg("action") = action, py::arg("reasoning") = reasoning,
                               py::arg("message") = message, py::arg("screenshot_b64") = screenshot);
}

bool is_noop(py::object action) {
    if (action.is_none()) return true;
    return truthy(state->noop_action_types.attr("__contains__")(action.attr("type")));
}

py::object usage_field(py::handle usage, bool map, const char *name) {
    if (map) return get(usage, name);
    PyObject *v = nullptr;
    if (get_optional_attr(usage.ptr(), name, &v) < 0) throw py::error_already_set();
    return v ? py::reinterpret_steal<py::object>(v) : none();
}

py::object tokens(py::handle usage, bool map, const char *first, const char *second) {
    for (const char *name : {first, second}) {
        py::object v = usage_field(usage, map, name);
        if (truthy(v)) return to_int(v);
    }
    return py::int_(0);
}

py::tuple usage_tokens_and_cost(py::object usage) {
    if (usage.is_none()) return py::make_tuple(0, 0, none());
    bool map = is_map(usage);
    py::object cost = usage_field(usage, map, "response_cost");
    if (!cost.is_none()) cost = py::float_(cost);
    return py::make_tuple(tokens(usage, map, "input_tokens", "prompt_tokens"), tokens(usage, map, "output_tokens", "completion_tokens"),
                          cost);
}

// -- the framework's callbacks ------------------------------------------------------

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

py::object module_getattr(std::string name) {
    if (name == "_AsyncCallbackHandler" || name == "_MirelHistoryCaptureCallback") {
        make_callback_class();
        return state.module().attr(name.c_str());
    }
    raise(PyExc_AttributeError, "module '" + std::string(kModule) + "' has no attribute '" + name + "'");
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

// -- the framework's computer ---------------------------------------------------------
//
// The framework carries out a model's computer action by looking the
// action's name up on its computer object and calling what it finds with the
// model's arguments. Handed the sandbox itself, a model could name any of the
// sandbox's members: run a shell command, snapshot, delete another session's
// snapshot, destroy the desktop, boot an image of its choice. The framework
// is therefore given a `_DesktopComputer`: the desktop actions of its
// computer protocol and nothing else, each forwarding to the sandbox through
// attribute lookup (so a Python subclass of BaseSandbox is what runs). Any
// other name, private and special ones included, is missing to attribute
// lookup from outside, and the framework reports it to the model as an
// unknown action. The sandbox is kept where only the forwarding reaches it.

bool is_computer_action(const std::string &name) {
    for (const sandbox::desktop::Member *member : sandbox::desktop::kInterface)
        if (member->role == sandbox::desktop::Role::Action && name == member->name) return true;
    return false;
}

// The object's own attribute lookup, past the restricted one.
py::object own_attr(py::handle self, py::handle name) {
    PyObject *v = PyObject_GenericGetAttr(self.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// `__class__` stays visible: isinstance checks (the framework's protocol
// check among them) read it. Calling the class is refused by its signature.
py::object computer_getattribute(py::object self, py::object name) {
    if (PyUnicode_Check(name.ptr())) {
        std::string text = str_of(name);
        if (is_computer_action(text) || text == "__class__") return own_attr(self, name);
    }
    raise(PyExc_AttributeError, "'" + type_name(self) + "' object has no attribute " + repr_of(name) +
                                    " (the agent's computer offers only its desktop actions)");
}

void computer_init(py::object self, py::object sandbox) {
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_sandbox").ptr(), sandbox.ptr()) < 0) throw py::error_already_set();
}

// The model's values are checked here, against the sandbox's own screen,
// before the sandbox sees them (a user's provider included). A refused value
// goes back to the model as the tool's error, as the framework reports an
// unknown action, so the model can correct itself; the step budget still
// bounds a model that keeps sending such values.
Coro forward(py::object self, std::string name, py::tuple args) {
    py::object sandbox = own_attr(self, py::str("_sandbox"));
    Outcome checked = co_await try_await(sandbox::checked_action_args(sandbox, name, args));
    if (!checked) {
        if (!checked.matches(errors::DesktopError)) checked.rethrow();
        // A screen size no screen can have is the desktop's failure, which
        // ends the run, not the model's to correct (the framework takes a
        // failing get_dimensions() for a default size and goes on).
        Outcome screen = co_await try_await(sandbox::checked_dimensions(sandbox));
        if (!screen && screen.matches(errors::DesktopError)) screen.rethrow();
        checked.raise_from(framework_argument_error(), str_of(checked.error()));
    }
    // The desktop's answers about its screen reach the framework, which
    // sizes its coordinates by one and decodes (and scales) the other in
    // this process, only checked: a size X could have, a PNG image no
    // larger than twice that size, checked from its header.
    if (name == "get_dimensions") co_return co_await sandbox::checked_dimensions(sandbox);
    py::object method = sandbox.attr(name.c_str());
    py::object result = co_await method(*py::reinterpret_borrow<py::tuple>(checked.value()));
    if (name == "screenshot") co_return co_await sandbox::checked_screenshot(sandbox, result);
    co_return result;
}

py::object make_desktop_computer_class(py::module_ &m) {
    // `_DesktopComputer(sandbox, /)`: no keyword binds to it, so the class
    // met as an action (through `__class__`) is refused before any call.
    py::handle parameter = imp::inspect_parameter();
    py::list params;
    params.append(parameter("sandbox", parameter.attr("POSITIONAL_ONLY")));
    py::object signature = inspect_signature()(params);
    ClassBuilder cls(m, "_DesktopComputer");
    cls.doc("The computer handed to the cua-agent framework: the desktop actions of a sandbox and nothing else.\n\n"
            "Each action forwards to the sandbox's method of the same name; every other attribute is missing.")
        .attr("__signature__", signature)
        .def("__init__", computer_init, {"self", "sandbox"})
        .def("__getattribute__", computer_getattribute, {"self", "name"});
    // Each action as the interface declares it, so the framework binds the
    // model's arguments exactly as the sandbox's own method would.
    for (const sandbox::desktop::Member *member : sandbox::desktop::kInterface) {
        if (member->role != sandbox::desktop::Role::Action) continue;
        std::string name = member->name;
        FunctionSpec spec{name, cls.qualname() + "." + name, kModule, member->doc, member->param_list(true)};
        cls.attr(name, make_async_function(std::move(spec), [name](Args &a) {
                     py::tuple args(a.size() - 1);
                     for (std::size_t i = 1; i < a.size(); ++i) args[i - 1] = a[i];
                     return forward(a[0], name, std::move(args));
                 }));
    }
    return cls.build();
}

// -- the framework's import, off the loop --------------------------------------------
//
// Importing the framework (litellm under it) takes seconds of CPU, during
// which the importing thread holds the interpreter: done inside a loop, it
// stalls every other task there. The runner awaits `_load_framework()`
// before it builds the agent; the import then runs in a thread of its own,
// once for the whole process however many loops ask at the same time, and
// the constructor finds the modules loaded. Python's import locks keep any
// other thread that imports the framework meanwhile waiting until it is
// whole.

void import_framework(py::object future) {
    try {
        imp::importlib_import_module()("cua_agent");
        try {
            imp::importlib_import_module()("cua_agent.callbacks.base");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;  // no callback base: the constructor copes
        }
        call_method(future, n_set_result, none());
    } catch (py::error_already_set &e) {
        call_method(future, n_set_exception, e.value());
    }
}

Coro load_framework() {
    State &s = *state;
    if (s.framework_loaded) co_return none();
    py::object pending = s.framework_import;
    if (pending.is_none()) {
        // The framework reads its telemetry switch as it loads.
        quiet_framework_telemetry();
        pending = imp::concurrent_future()();
        // Running: a cancelled waiter cannot cancel the import for the others.
        call_method(pending, n_set_running_or_notify_cancel);
        s.framework_import = pending;
        py::object thread = threading_thread()(py::arg("target") = s.import_framework, py::arg("args") = py::make_tuple(pending),
                                               py::arg("name") = "mirel_computer_use: import cua-agent", py::arg("daemon") = true);
        call_method(thread, n_start);
    }
    Outcome imported = co_await try_await(imp::asyncio_wrap_future()(pending));
    if (imported) {
        s.framework_loaded = true;
    } else if (s.framework_import.is(pending)) {
        // The constructor imports again and reports the failure in its own
        // words; a later run tries the thread again.
        s.framework_import = none();
    }
    co_return none();
}

// -- CUAAgent ----------------------------------------------------------------------

void agent_init(py::object self, py::object config) {
    self.attr("_config") = config;
    quiet_framework_telemetry();
    py::object cls;
    try {
        cls = py::reinterpret_borrow<py::object>(computer_agent());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, PyExc_ImportError, std::string(kFrameworkMissing) + install_hint("cua"));
    }
    make_callback_class();
    self.attr("_ComputerAgent") = cls;
}

// An optional framework callback, or None (with the warning) when it cannot
// be imported or built for want of a package.
template <typename Build>
py::object optional_callback(const ImportedName &name, Build build, const std::function<void()> &warn) {
    try {
        return build(py::reinterpret_borrow<py::object>(name()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    warn();
    return none();
}

py::list make_redaction_callbacks(py::object self) {
    py::object config = self.attr("_config");
    py::list callbacks;
    py::object max_images = config.attr("trajectory_max_images");
    if (!max_images.is_none()) {
        py::object cb = optional_callback(
            image_retention, [&](py::object cls) { return cls(py::arg("only_n_most_recent_images") = max_images); },
            [] { log("warning", "image_retention_callback_unavailable"); });
        if (!cb.is_none()) callbacks.append(cb);
    }
    if (truthy(config.attr("trajectory_pii_anonymization"))) {
        py::object cb = optional_callback(
            pii_anonymization, [](py::object cls) { return cls(); },
            [] { log("warning", "pii_anonymization_unavailable", py::arg("hint") = kPresidioHint); });
        if (!cb.is_none()) callbacks.append(cb);
    }
    return callbacks;
}

py::object make_history_callback(py::object self, py::object ctx) {
    make_callback_class();
    if (state.module().attr("_AsyncCallbackHandler").is_none()) return none();
    return state.module().attr("_MirelHistoryCaptureCallback")(ctx);
}

Coro delegate_takeover(py::object self, py::object ctx, py::object reason) {
    co_await agent::handle_takeover()(ctx, reason);
    co_return none();
}

// The configured key of the model's provider ("anthropic/..." or
// "openai/..."), handed to the framework so that each client's runs use
// its own key whatever the process environment holds; None leaves the
// framework to its environment.
py::object provider_key(py::handle config, py::handle model) {
    if (!is_str(model)) return none();
    std::string text = str_of(model);
    std::string provider = text.substr(0, text.find('/'));
    if (provider == text) return none();
    const char *field = provider == "anthropic" ? "anthropic_api_key" : provider == "openai" ? "openai_api_key" : nullptr;
    if (!field) return none();
    py::object key = config.attr(field);
    return nonempty_str(key) ? key : none();
}

// What one run keeps between framework results.
struct Counters {
    long step_index = 1;
    long screenshot_seq = 0;
    long budget_takeovers = 0;
    py::object tokens_in = py::int_(0);
    py::object tokens_out = py::int_(0);
    py::object cost_sum = py::float_(0.0);
    bool any_cost = false;
    // A real step whose action's screenshot comes in a later result (the
    // framework yields a computer call and its output separately): held
    // back until that output arrives, or the next result shows it will not.
    py::object held = py::none();
    py::object held_call = py::none();  // the call_id of the held step's action
    // The calls of the last model answer after its first, by call_id, whose
    // outputs are still to come (see settle_extra).
    py::dict extra_calls;
};
// The helper coroutines share the run's counters: each keeps them alive
// for as long as its frame lives, whoever awaits it.
using SharedCounters = std::shared_ptr<Counters>;

Coro put(py::object queue, py::object event) {
    co_await queue.attr("put")(event);
    co_return none();
}

// Applies the hand-off of a takeover that just ended: a non-empty message
// waits at the gate for the next framework run.
void take_handoff(py::handle ctx, py::handle gate) {
    py::object handoff = ctx.attr("handoff_message");
    if (!nonempty_str(handoff)) return;
    gate.attr("_pending").attr("append")(handoff);
    ctx.attr("handoff_message") = none();
}

// Where nobody can take over (every takeover is resumed at once), reaching
// the step budget a second time ends the task instead of another takeover:
// otherwise a model that never finishes would run on for good.
void refuse_second_budget(py::handle ctx, py::handle max_steps, const Counters *c) {
    if (!truthy(ctx.attr(types::run_context_fields::auto_resume)) || c->budget_takeovers < 1) return;
    raise(errors::AgentError,
          "step budget of " + str_of(max_steps) + " steps (max_steps) reached a second time with nobody to take over; the task ends here");
}

// The takeover chain after one step or result; at most one trigger fires.
// Returns True when the run was cancelled (through its cancel signal) during
// the takeover: TASK_CANCELLED is then queued and the run ends.
Coro takeover_chain(py::object self, py::object ctx, py::object policy, py::object gate, py::object event, SharedCounters c) {
    py::object config = self.attr("_config");
    py::object task_id = ctx.attr("session").attr(n_task_id);
    py::object max_steps = config.attr("max_steps");
    const char *reason = nullptr;
    bool new_epoch = false;
    if (compare(policy.attr("steps_in_epoch"), max_steps, Py_GE)) {
        log("info", "max_steps_reached", py::arg("task_id") = task_id, py::arg("max_steps") = max_steps);
        refuse_second_budget(ctx, max_steps, c.get());
        ++c->budget_takeovers;
        reason = "POLICY_TRIGGERED";
        new_epoch = true;
    } else {
        py::object threshold = config.attr("repeated_noop_threshold");
        py::object message = event.attr("message");
        py::object noop_count = ctx.attr("noop_count");
        if (compare(threshold, py::int_(0), Py_GT) && compare(noop_count, threshold, Py_GE)) {
            log("info", "repeated_noop_takeover", py::arg("task_id") = task_id, py::arg("noop_count") = noop_count);
            reason = "POLICY_TRIGGERED";
        } else if (truthy(policy.attr("is_stuck")(message.is_none() ? py::object(py::str("")) : message))) {
            log("info", "stuck_pattern_detected", py::arg("task_id") = task_id);
            reason = "AGENT_REQUESTED";
        } else if (!truthy(ctx.attr("resume_event").attr("is_set")())) {
            log("info", "caller_initiated_takeover", py::arg("task_id") = task_id);
            reason = "CALLER_INITIATED";
        }
    }
    if (!reason) co_return py::bool_(false);
    co_await self.attr("_handle_takeover")(ctx, py::str(reason));
    if (truthy(ctx.attr("cancel_event").attr("is_set")())) {
        co_await put(ctx.attr("event_queue"), new_event(types::kTaskCancelled, task_id));
        co_return py::bool_(true);
    }
    take_handoff(ctx, gate);
    if (new_epoch) policy.attr("steps_in_epoch") = py::int_(0);
    co_return py::bool_(false);
}

// Adds one result's usage to the totals and to `event`'s counts (to the
// totals alone when `event` is None).
void count_usage(py::handle ctx, py::handle event, py::handle result, Counters *c) {
    py::tuple counted = usage_tokens_and_cost(get(result, "usage"));
    py::object tokens_in = counted[0], tokens_out = counted[1], cost = counted[2];
    if (!event.is_none()) {
        py::object event_cost = event.attr("cost");
        event.attr("tokens_in") =
            add(event.attr("tokens_in").is_none() ? py::object(py::int_(0)) : py::object(event.attr("tokens_in")), tokens_in);
        event.attr("tokens_out") =
            add(event.attr("tokens_out").is_none() ? py::object(py::int_(0)) : py::object(event.attr("tokens_out")), tokens_out);
        if (!cost.is_none()) event.attr("cost") = event_cost.is_none() ? cost : add(event_cost, cost);
    }
    c->tokens_in = add(c->tokens_in, tokens_in);
    c->tokens_out = add(c->tokens_out, tokens_out);
    if (!cost.is_none()) {
        c->cost_sum = add(c->cost_sum, cost);
        c->any_cost = true;
    }
    py::object index = event.is_none() ? py::object(py::int_(c->step_index)) : py::object(event.attr("step_index"));
    log("debug", "step_tokens", py::arg("task_id") = ctx.attr("session").attr(n_task_id), py::arg("step_index") = index,
        py::arg("tokens_in") = tokens_in, py::arg("tokens_out") = tokens_out, py::arg("cost") = cost);
}

// The call_id of the computer call that gave a real step its action, when
// the screenshot after that action is still to come in a later result;
// None otherwise.
py::object awaited_call(py::handle result) {
    py::object call = none();
    py::list outputs;
    for (py::handle item : get(result, "output", py::list())) {
        py::object kind = get(item, "type", py::str(""));
        if (call.is_none() && (equals(kind, kTypeComputerCall) || equals(kind, kTypeFunctionCall))) {
            if (!equals(kind, kTypeComputerCall)) return none();
            call = get(item, "call_id");
            if (!nonempty_str(call)) return none();
        } else if (equals(kind, kTypeComputerCallOutput)) {
            outputs.append(get(item, "call_id"));
        }
    }
    if (call.is_none() || truthy(outputs.attr("__contains__")(call))) return none();
    return call;
}

// The output item of `call_id` in `result`, or None.
py::object output_of(py::handle result, py::handle call_id) {
    for (py::handle item : get(result, "output", py::list())) {
        if (is_map(item) && equals(get(item, "type", py::str("")), kTypeComputerCallOutput) && equals(get(item, "call_id"), call_id))
            return py::reinterpret_borrow<py::object>(item);
    }
    return none();
}

// `result` without `item` and without its usage (already counted): the rest
// of the result to handle as one of its own, or None when nothing is left.
py::object rest_of(py::handle result, py::handle item) {
    py::list kept;
    for (py::handle other : get(result, "output", py::list()))
        if (!other.is(item)) kept.append(other);
    if (py::len(kept) == 0) return none();
    py::dict rest = imp::builtins_dict()(result);
    rest["output"] = kept;
    if (rest.contains("usage")) PyDict_DelItemString(rest.ptr(), "usage");
    return rest;
}

// Puts a real step (raising the counters as it goes on the queue).
Coro emit_step(py::object ctx, py::object policy, py::object event, SharedCounters c) {
    if (nonempty_str(event.attr("screenshot_b64"))) ++c->screenshot_seq;
    co_await put(ctx.attr("event_queue"), event);
    ++c->step_index;
    policy.attr("steps_in_epoch") = add(policy.attr("steps_in_epoch"), py::int_(1));
    py::object action = event.attr("action");
    log("debug", "step_completed", py::arg("task_id") = ctx.attr("session").attr(n_task_id),
        py::arg("step_index") = py::int_(c->step_index - 1), py::arg("action_kind") = action.attr("type"));
    co_return none();
}

// Puts the held step, then runs the takeover chain for it. True when the
// run was cancelled during a takeover.
Coro release_held(py::object self, py::object ctx, py::object policy, py::object gate, SharedCounters c) {
    py::object event = c->held;
    c->held = none();
    c->held_call = none();
    co_await emit_step(ctx, policy, event, c);
    co_return co_await takeover_chain(self, ctx, policy, gate, event, c);
}

bool is_call(py::handle kind) { return equals(kind, kTypeComputerCall) || equals(kind, kTypeFunctionCall); }
bool is_output(py::handle kind) { return equals(kind, kTypeComputerCallOutput) || equals(kind, "function_call_output"); }

// A model's answer: the framework carries its calls out one after the
// other and yields each one's output as a result of its own. The answer's
// step shows its first call (the first-item rule); the later calls whose
// outputs are still to come are kept, so that each of them carried out is
// reported as a step of its own. A result without calls changes nothing.
void note_extra_calls(py::handle result, Counters *c) {
    py::list items = get(result, "output", py::list());
    py::set answered;
    bool any = false;
    for (py::handle item : items) {
        py::object kind = get(item, "type", py::str(""));
        if (is_output(kind)) {
            py::object call_id = get(item, "call_id");
            if (is_str(call_id)) answered.add(call_id);
        }
        any = any || is_call(kind);
    }
    if (!any) return;
    py::dict calls;
    bool first = true;
    for (py::handle item : items) {
        if (!is_call(get(item, "type", py::str("")))) continue;
        py::object call_id = get(item, "call_id");
        if (!first && nonempty_str(call_id) && !answered.contains(call_id)) calls[call_id] = item;
        first = false;
    }
    c->extra_calls = calls;
}

// The next result while later calls of an answer wait for their outputs:
// each output of one of them is settled here. A call carried out (its
// output holds the screenshot after it) is a step of its own, shown by its
// call and that output as _parse_step shows a result; one refused (its
// tool's error) is no step. Neither is a step without an action: they
// belong to an answer whose first call was its step, so the no-op count is
// left alone, and a look or a wait among them puts only its SCREENSHOT.
// Returns what is left of the result to handle as one of its own (None for
// nothing), or True when the run was cancelled during a takeover.
Coro settle_extra(py::object self, py::object ctx, py::object result, py::object policy, py::object gate, SharedCounters c) {
    py::list mine, rest;
    for (py::handle item : get(result, "output", py::list())) {
        py::object call_id = is_map(item) && is_output(get(item, "type", py::str(""))) ? get(item, "call_id") : none();
        (is_str(call_id) && c->extra_calls.contains(call_id) ? mine : rest).append(item);
    }
    if (py::len(mine) == 0) co_return result;
    py::object task_id = ctx.attr("session").attr(n_task_id);
    bool counted = false;
    for (py::handle output : mine) {
        py::object call = c->extra_calls.attr("pop")(get(output, "call_id"));
        if (!equals(get(output, "type"), kTypeComputerCallOutput)) continue;
        py::dict pair;
        pair["output"] = py::make_tuple(call, output);
        py::object index = py::int_(c->step_index);
        py::dict span_attrs;
        span_attrs["step_index"] = index;
        py::object event = sync_with(observability::start_span()("mrcu.agent.step", **span_attrs),
                                     [&] { return parse_step(task_id, index, pair); });
        if (counted) {
            // The result's usage went with its first step.
            event.attr("tokens_in") = py::int_(0);
            event.attr("tokens_out") = py::int_(0);
        } else {
            count_usage(ctx, event, result, c.get());
            counted = true;
        }
        if (is_noop(event.attr("action"))) {
            if (!nonempty_str(event.attr("screenshot_b64"))) continue;
            py::object shot = new_event(types::kScreenshot, task_id);
            shot.attr("step_index") = py::int_(c->screenshot_seq);
            shot.attr("screenshot_b64") = event.attr("screenshot_b64");
            co_await put(ctx.attr("event_queue"), shot);
            ++c->screenshot_seq;
        } else {
            ctx.attr("noop_count") = py::int_(0);
            co_await emit_step(ctx, policy, event, c);
        }
        py::object cancelled = co_await takeover_chain(self, ctx, policy, gate, event, c);
        if (truthy(cancelled)) co_return py::bool_(true);
    }
    if (!counted) count_usage(ctx, none(), result, c.get());
    if (py::len(rest) == 0) co_return none();
    py::dict left = imp::builtins_dict()(result);
    left["output"] = rest;
    if (left.contains("usage")) PyDict_DelItemString(left.ptr(), "usage");
    co_return left;
}

// One framework result: events, tokens, no-op bookkeeping. Returns the step
// event for the takeover chain, or None for a real step held back for its
// screenshot (its chain runs when it is released).
Coro handle_result(py::object self, py::object ctx, py::object result, py::object policy, SharedCounters c) {
    py::object task_id = ctx.attr("session").attr(n_task_id);
    py::object queue = ctx.attr("event_queue");
    py::object index = py::int_(c->step_index);
    py::dict span_attrs;
    span_attrs["step_index"] = index;
    py::object event = sync_with(observability::start_span()("mrcu.agent.step", **span_attrs),
                                 [&] { return parse_step(task_id, index, result); });
    count_usage(ctx, event, result, c.get());
    note_extra_calls(result, c.get());

    py::object message = event.attr("message");
    if (nonempty_str(message)) ctx.attr(types::run_context_fields::last_message) = message;

    py::object action = event.attr("action");
    bool has_screenshot = nonempty_str(event.attr("screenshot_b64"));
    if (is_noop(action)) {
        ctx.attr("noop_count") = add(ctx.attr("noop_count"), py::int_(1));
        if (has_screenshot) {
            py::object shot = new_event(types::kScreenshot, task_id);
            shot.attr("step_index") = py::int_(c->screenshot_seq);
            shot.attr("screenshot_b64") = event.attr("screenshot_b64");
            co_await put(queue, shot);
            ++c->screenshot_seq;
        }
        co_return event;
    }
    ctx.attr("noop_count") = py::int_(0);
    py::object awaited = has_screenshot ? none() : awaited_call(result);
    if (!awaited.is_none()) {
        c->held = event;
        c->held_call = awaited;
        co_return none();
    }
    co_await emit_step(ctx, policy, event, c);
    co_return event;
}

// The next result while a step is held: its action's output completes the
// step (screenshot and usage), and whatever else the result holds is
// handled as a result of its own; any other result releases the step as it
// is first. Returns what is left to handle (None for nothing), or True when
// the run was cancelled during the held step's takeover.
Coro settle_held(py::object self, py::object ctx, py::object result, py::object policy, py::object gate, SharedCounters c) {
    py::object output = output_of(result, c->held_call);
    py::object rest = result;
    if (!output.is_none()) {
        py::object screenshot = extract_screenshot(output);
        if (nonempty_str(screenshot)) c->held.attr("screenshot_b64") = screenshot;
        count_usage(ctx, c->held, result, c.get());
        rest = rest_of(result, output);
    }
    py::object cancelled = co_await release_held(self, ctx, policy, gate, c);
    if (truthy(cancelled)) co_return py::bool_(true);
    co_return rest;
}

py::object user_message(py::handle text) {
    py::dict msg;
    msg["role"] = py::str("user");
    msg["content"] = text;
    return msg;
}

// The guarded part of a run: everything from the tool list to the terminal
// event of a run that ends normally or on the cancel signal. Errors and
// cancellation leave it for run()'s handlers.
Coro guarded_run(py::object self, py::object ctx, py::object policy, py::object gate) {
    py::object config = self.attr("_config");
    py::object session = ctx.attr("session");
    py::object task_id = session.attr(n_task_id);
    py::object queue = ctx.attr("event_queue");
    py::object sandbox = ctx.attr(n_sandbox);

    py::list tools;
    tools.append(state->desktop_computer(sandbox));
    for (py::handle t : sandbox.attr("extra_tools")()) tools.append(t);

    py::list callbacks;
    for (py::handle cb : self.attr("_make_redaction_callbacks")()) callbacks.append(cb);
    py::object history = self.attr("_make_history_callback")(ctx);
    if (!history.is_none()) callbacks.append(history);
    callbacks.append(gate);
    callbacks.append(state->action_cap());
    callbacks.append(state->finite_conversation());

    py::dict kwargs;
    kwargs["model"] = session.attr("model");
    kwargs["tools"] = tools;
    kwargs["telemetry_enabled"] = py::bool_(false);
    kwargs["use_prompt_caching"] = py::bool_(true);
    kwargs["callbacks"] = callbacks;
    py::object key = provider_key(config, session.attr("model"));
    if (!key.is_none()) kwargs["api_key"] = key;
    py::object framework = self.attr("_ComputerAgent")(**kwargs);

    py::list messages;
    py::object seed = ctx.attr(types::run_context_fields::resume_history);
    if (!seed.is_none()) {
        for (py::handle item : seed) messages.append(item);
    }
    if (py::len(messages) > 0)
        log("info", "agent_history_resumed", py::arg("task_id") = task_id, py::arg("seed_items") = py::len(messages));
    messages.append(user_message(session.attr("prompt")));

    SharedCounters shared = std::make_shared<Counters>();
    Counters &counters = *shared;
    py::object stop_iteration = py::reinterpret_borrow<py::object>(PyExc_StopAsyncIteration);
    while (true) {
        py::object stream = framework.attr(n_run)(messages).attr("__aiter__")();
        while (true) {
            Outcome next = co_await try_await(stream.attr("__anext__")());
            if (!next) {
                if (next.matches(stop_iteration)) break;
                next.rethrow();
            }
            if (truthy(ctx.attr("cancel_event").attr("is_set")())) {
                // The held step's action was carried out: it is reported.
                if (!counters.held.is_none()) co_await emit_step(ctx, policy, counters.held, shared);
                co_await put(queue, new_event(types::kTaskCancelled, task_id));
                co_return none();
            }
            py::object result = next.value();
            if (!counters.held.is_none()) {
                result = co_await settle_held(self, ctx, result, policy, gate, shared);
                if (PyBool_Check(result.ptr())) co_return none();  // cancelled during a takeover
                if (result.is_none()) continue;
            }
            if (py::len(counters.extra_calls) > 0) {
                result = co_await settle_extra(self, ctx, result, policy, gate, shared);
                if (PyBool_Check(result.ptr())) co_return none();  // cancelled during a takeover
                if (result.is_none()) continue;
            }
            py::object event = co_await handle_result(self, ctx, result, policy, shared);
            if (event.is_none()) continue;
            py::object cancelled = co_await takeover_chain(self, ctx, policy, gate, event, shared);
            if (truthy(cancelled)) co_return none();
        }
        if (!counters.held.is_none()) {
            py::object cancelled = co_await release_held(self, ctx, policy, gate, shared);
            if (truthy(cancelled)) co_return none();
        }
        // The run ended. With hand-offs waiting, it was the gate that ended
        // it: go on in a new run with the conversation so far and them.
        py::list pending = gate.attr("_pending");
        if (py::len(pending) == 0) break;
        py::list next_messages;
        py::object conversation = gate.attr("_conversation");
        for (py::handle item : conversation.is_none() ? py::object(messages) : conversation) next_messages.append(item);
        for (py::handle text : pending) next_messages.append(user_message(text));
        pending.attr(n_clear)();
        messages = next_messages;
    }

    py::object tokens_total = add(counters.tokens_in, counters.tokens_out);
    py::object cost_total = counters.any_cost ? counters.cost_sum : none();
    py::dict metadata;
    metadata["model"] = session.attr("model");
    metadata["steps"] = py::int_(counters.step_index);
    metadata["tokens_in"] = counters.tokens_in;
    metadata["tokens_out"] = counters.tokens_out;
    metadata["tokens_total"] = tokens_total;
    metadata["cost_total"] = cost_total;
    py::object result = types::task_result()(py::arg("task_id") = task_id, py::arg("status") = "COMPLETED",
                                             py::arg("output") = ctx.attr(types::run_context_fields::last_message), py::arg("steps") = py::list(),
                                             py::arg("error") = none(), py::arg("metadata") = metadata);
    py::object completed = new_event(types::kTaskCompleted, task_id);
    completed.attr(n_result) = result;
    co_await put(queue, completed);
    log("info", "task_completed", py::arg("task_id") = task_id, py::arg("steps") = py::int_(counters.step_index));
    log("info", "task_tokens_summary", py::arg("task_id") = task_id, py::arg("tokens_in") = counters.tokens_in,
        py::arg("tokens_out") = counters.tokens_out, py::arg("tokens_total") = tokens_total, py::arg("cost_total") = cost_total);
    co_return none();
}

Coro spanned_run(py::object self, py::object ctx, py::object policy, py::object gate) {
    py::dict attrs;
    attrs["task_id"] = ctx.attr("session").attr(n_task_id);
    co_return co_await with_scope(observability::start_span()("mrcu.task", **attrs), guarded_run(self, ctx, policy, gate));
}

// TASK_CANCELLED on the way out of a cancelled task, without blocking: when
// the queue is full it waits a short while for room, then drops the event.
Coro put_cancelled(py::object queue, py::object task_id) {
    py::object event = new_event(types::kTaskCancelled, task_id);
    bool full = false;
    try {
        queue.attr(n_put_nowait)(event);
    } catch (py::error_already_set &e) {
        if (!e.matches(imp::asyncio_queue_full())) throw;
        full = true;
    }
    if (!full) co_return none();
    // A second cancellation while waiting drops it as well; the caller
    // raises the first one on either way.
    Outcome waited = co_await settle(imp::asyncio_wait_for()(queue.attr("put")(event), kCancelPutSeconds));
    if (!waited)
        log("warning", "task_cancelled_event_dropped", py::arg("task_id") = task_id, py::arg("queue_size") = queue.attr("maxsize"));
    co_return none();
}

// The text of a failed task: the sandbox's own account of its failure when
// it has one (it logs what it recognised), else the error's text.
std::string failure_text(py::handle sandbox, py::handle error, py::handle task_id) {
    std::string own = str_of(error);
    PyObject *describe = nullptr;
    int found = get_optional_attr(sandbox.ptr(), "describe_failure", &describe);
    if (found < 0) PyErr_Clear();
    if (found > 0) {
        py::object method = py::reinterpret_steal<py::object>(describe);
        try {
            py::object described = method(error);
            if (!described.is_none()) return str_of(described);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            log("warning", "failure_description_failed", py::arg("task_id") = task_id, py::arg("error") = str_of(e.value()));
        }
    }
    log("exception", "task_failed", py::arg("task_id") = task_id, py::arg("error") = own, py::arg("exc_info") = error);
    return own;
}

// -- litellm's logging across event loops ------------------------------------------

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
// litellm does it. While it is in, the user's calls go through it too: its
// flush(), clear_queue() and stop() wait for (or cancel) the coroutines it
// runs on the caller's loop, and the tasks of loops that closed before they
// ran are let go.
constinit ImportedName litellm_logging_worker{"litellm.litellm_core_utils.logging_worker"};
constinit ImportedName asyncio_running_loop{"asyncio", "_get_running_loop"};
constinit Name n_global_logging_worker{"GLOBAL_LOGGING_WORKER"};
constinit Name n_original{"_original"};
constinit Name n_logging_tasks{"_tasks"};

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

// A closed loop never runs its tasks again: they are let go, and their
// coroutines closed (never awaited, they would each warn when collected).
void drop_closed_loops(py::object tasks) {
    for (py::handle loop : py::list(tasks)) {
        if (!truthy(call_method(loop, n_is_closed))) continue;
        py::object of_loop = tasks[loop];
        if (PyDict_DelItem(tasks.ptr(), loop.ptr()) < 0) throw py::error_already_set();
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

void logging_enqueue(py::object self, py::object async_coroutine) {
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
    py::object loop = imp::asyncio_get_running_loop()();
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
    py::object loop = imp::asyncio_get_running_loop()();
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

// Puts the replacement in for a run starting now. Returns whether the run
// counts among its users (and hands it back at its end).
bool keep_litellm_logging_per_loop() {
    if (!try_import(litellm_logging_worker)) return false;
    State &s = *state;
    if (s.logging_runs > 0) {
        ++s.logging_runs;
        return true;
    }
    py::handle module = litellm_logging_worker();
    PyObject *raw = nullptr;
    int found = get_optional_attr(module.ptr(), n_global_logging_worker.text(), &raw);
    if (found < 0) throw py::error_already_set();
    if (!found) return false;
    py::object current = py::reinterpret_steal<py::object>(raw);
    py::object ours = state.module().attr("_LoopLoggingWorker");
    if (py::isinstance(current, ours)) return false;  // someone else's: not ours to put back
    // The same replacement as last time while it replaces the same worker:
    // the tasks it still runs stay in its hands.
    if (s.logging_replacement.is_none() || s.logging_replacement.attr(n_original).ptr() != current.ptr())
        s.logging_replacement = ours(current);
    module.attr(n_global_logging_worker) = s.logging_replacement;
    s.logging_original = current;
    s.logging_runs = 1;
    return true;
}

// The end of a run that counted: the last one puts litellm's worker back,
// unless someone else replaced it meanwhile.
void put_litellm_logging_back() {
    State &s = *state;
    if (s.logging_runs == 0 || --s.logging_runs > 0) return;
    py::object original = std::exchange(s.logging_original, py::none());
    py::handle module = litellm_logging_worker();
    PyObject *raw = nullptr;
    int found = get_optional_attr(module.ptr(), n_global_logging_worker.text(), &raw);
    if (found < 0) throw py::error_already_set();
    py::object current = found ? py::reinterpret_steal<py::object>(raw) : py::object(py::none());
    if (current.is(s.logging_replacement)) module.attr(n_global_logging_worker) = original;
    drop_closed_loops(s.logging_replacement.attr(n_logging_tasks));
}

// The end of a run that counted on the replacement. litellm hands the
// logging of a model call over from a task of its own, which takes its first
// step after the call returned: the run's last calls may not have handed
// theirs over yet. The replacement stays one more turn of the run's loop,
// so they find it and not the worker of another loop. (A loop closed before
// that turn leaves the replacement in: it still serves every loop.)
void litellm_logging_run_ended() {
    py::object loop = asyncio_running_loop()();
    if (loop.is_none() || truthy(call_method(loop, n_is_closed))) {
        put_litellm_logging_back();
        return;
    }
    call_method(loop, n_call_soon, state.module().attr("_put_logging_back"));
}

Coro run(py::object self, py::object ctx) {
    bool logging_kept = keep_litellm_logging_per_loop();
    ScopeExit logging_back([logging_kept] {
        if (logging_kept) litellm_logging_run_ended();
    });
    py::object session = ctx.attr("session");
    py::object task_id = session.attr(n_task_id);
    py::object queue = ctx.attr("event_queue");

    // Every log line of this task, in any component, carries its ids.
    py::object bind = try_import(observability::structlog_contextvars, observability::bind_contextvars);
    if (bind) bind(py::arg("session_id") = session.attr(n_session_id), py::arg("task_id") = task_id);

    py::object started = new_event(types::kTaskStarted, task_id);
    started.attr("prompt") = session.attr("prompt");
    co_await put(queue, started);
    py::object policy = agent::takeover_policy()(self.attr("_config").attr("stuck_patterns")());
    py::object gate = state->handoff_gate();

    Outcome out = co_await settle(spanned_run(self, ctx, policy, gate));
    // A hand-off reaches the model only with the framework's next run; one
    // still waiting when the task ends never did, whatever TAKEOVER_RESUMED
    // said when it was given.
    py::list undelivered = gate.attr("_pending");
    if (py::len(undelivered) > 0)
        log("warning", "handoff_not_delivered", py::arg("task_id") = task_id, py::arg("messages") = py::len(undelivered));
    if (out) co_return none();
    if (out.matches(imp::asyncio_cancelled_error())) {
        co_await put_cancelled(queue, task_id);
        out.rethrow();
    }
    if (!out.matches(py::handle(PyExc_Exception))) out.rethrow();  // KeyboardInterrupt, SystemExit
    py::object failed = new_event(types::kTaskFailed, task_id);
    failed.attr("error") = py::str(failure_text(ctx.attr(n_sandbox), out.error(), task_id));
    // The event carries text only; the error itself stays with the run, for
    // whoever raises the task's failure to chain it.
    types::run_context_fields::failure.set(ctx, out.error());
    co_await put(queue, failed);
    co_return none();
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "The CUA agent on the cua-agent framework.";
    m.attr("logger") = observability::get_logger()("agent");

    m.attr("_TYPE_REASONING") = kTypeReasoning;
    m.attr("_TYPE_MESSAGE") = kTypeMessage;
    m.attr("_TYPE_COMPUTER_CALL") = kTypeComputerCall;
    m.attr("_TYPE_FUNCTION_CALL") = kTypeFunctionCall;
    m.attr("_TYPE_COMPUTER_CALL_OUTPUT") = kTypeComputerCallOutput;
    m.attr("_STEP_COMPLETED") = types::kStepCompleted;
    m.attr("_TASK_STARTED") = types::kTaskStarted;
    m.attr("_TASK_COMPLETED") = types::kTaskCompleted;
    m.attr("_TASK_FAILED") = types::kTaskFailed;
    m.attr("_TASK_CANCELLED") = types::kTaskCancelled;
    m.attr("_MIN_COORD_LEN") = py::int_(kMinCoordLen);
    s.noop_action_types = py::reinterpret_steal<py::object>(PyFrozenSet_New(py::make_tuple("cursor_position", "screenshot", "wait").ptr()));
    if (!s.noop_action_types) throw py::error_already_set();
    m.attr("_NOOP_ACTION_TYPES") = s.noop_action_types;

    def(m, "_parse_step", parse_step, {"task_id", "step_index", "result"},
        "The STEP_COMPLETED event of one framework result: its action, reasoning, message and screenshot.");
    def(m, "_extract_reasoning", extract_reasoning, {"item"}, "The text of a reasoning item, or None.");
    def(m, "_extract_message", extract_message, {"item"}, "The text of an assistant message item, or None.");
    def(m, "_extract_action", extract_action, {"item"}, "The ActionDetail of a computer_call or function_call item.");
    def(m, "_extract_screenshot", extract_screenshot, {"item"}, "The base64 PNG (or other link) of a computer_call_output item, or None.");
    def(m, "_is_noop", is_noop, {"action"}, "Whether a step performed no real desktop action.");
    def(m, "_usage_tokens_and_cost", usage_tokens_and_cost, {"usage"}, "(tokens in, tokens out, cost or None) of a result's usage.");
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
    m.attr("_MAX_ACTIONS_PER_ANSWER") = py::int_(kMaxActionsPerAnswer);
    s.action_cap = ClassBuilder(m, "_ActionCap")
                       .doc("Refuses, as the tool's error, the calls of one model answer after its first _MAX_ACTIONS_PER_ANSWER.")
                       .def("__init__", init_cap, {"self"})
                       .def("on_llm_end", cap_on_llm_end, {"self", "output"})
                       .def("on_computer_call_start", cap_on_call_start, {"self", "item"})
                       .def("on_function_call_start", cap_on_call_start, {"self", "item"})
                       .build();

    s.desktop_computer = make_desktop_computer_class(m);
    s.import_framework = make_function(m, "_import_framework", import_framework, {"future"});

    def(m, "_put_logging_back", put_litellm_logging_back, {},
        "The end of a run: the last one puts litellm's logging worker back.");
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

    ClassBuilder(m, "CUAAgent")
        .base(base_agent())
        .doc("The default agent: runs the cua-agent framework's ComputerAgent with the run's sandbox\n"
             "as its computer tool and reports every step as a task event.\n\n"
             "Building it needs the cua-agent package (the 'cua' extra).")
        .def("__init__", agent_init, {"self", "config"})
        .staticmethod("_load_framework", load_framework, {},
                      "Imports the framework in a thread of its own (once per process), so no event loop waits for it.")
        .def("run", run, {"self", "ctx"}, "Runs one task; ends with exactly one terminal event on ctx.event_queue.")
        .def("_make_redaction_callbacks", make_redaction_callbacks, {"self"},
             "The image retention and PII anonymisation callbacks the configuration asks for.")
        .def("_make_history_callback", make_history_callback, {"self", "ctx"},
             "The history-capture callback for a run, or None without the framework's callback base.")
        .def("_handle_takeover", delegate_takeover, {"self", "ctx", "reason"}, "Pauses the run for a human takeover.")
        .build();
}

}  // namespace
}  // namespace mrcu::agent::cua

MRCU_MODULE(mrcu::agent::cua::kModule, mrcu::agent::cua::init_module);
