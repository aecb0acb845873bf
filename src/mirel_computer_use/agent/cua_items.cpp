// mirel_computer_use.agent.cua, the framework's results as task events: what
// one result of the framework's run shows (its reasoning, message, action and
// screenshot) and what it cost. The framework's items are maps of its own
// making from the model's answer: a value of the wrong kind is a TypeError
// that fails the task, never a crash.
#include <initializer_list>
#include <string>
#include <utility>

#include "mirel_computer_use/agent/cua_parts.hpp"

namespace mrcu::agent::cua {
namespace {

constexpr const char *kPngDataPrefix = "data:image/png;base64,";
constexpr std::size_t kMinCoordLen = 2;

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

}  // namespace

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
    return types::task_event()(py::arg("event_type") = types::kStepCompleted, py::arg("task_id") = task_id,
                               py::arg("timestamp") = agent::event_now()(), py::arg("step_index") = step_index, py::arg("action") = action,
                               py::arg("reasoning") = reasoning, py::arg("message") = message, py::arg("screenshot_b64") = screenshot);
}

bool is_noop(py::object action) {
    if (action.is_none()) return true;
    return truthy(state->noop_action_types.attr("__contains__")(action.attr("type")));
}

namespace {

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

}  // namespace

py::tuple usage_tokens_and_cost(py::object usage) {
    if (usage.is_none()) return py::make_tuple(0, 0, none());
    bool map = is_map(usage);
    py::object cost = usage_field(usage, map, "response_cost");
    if (!cost.is_none()) cost = py::float_(cost);
    return py::make_tuple(tokens(usage, map, "input_tokens", "prompt_tokens"), tokens(usage, map, "output_tokens", "completion_tokens"),
                          cost);
}

void init_items(py::module_ &m, State &s) {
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
}

}  // namespace mrcu::agent::cua
