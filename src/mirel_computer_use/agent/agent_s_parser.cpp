// mirel_computer_use.agent.agent_s: the action-code parser. The library's
// pyautogui-style code is read with Python's parser into a syntax tree and
// never run: one call is picked by a fixed order of rules, its arguments
// are read as Python literals, and the result is an action dict for
// agent_s.cpp to carry out.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel_computer_use/agent/agent_s_parts.hpp"

#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu::agent::agent_s {

namespace {

constinit ImportedName ast_walk{"ast", "walk"};
constinit ImportedName ast_literal_eval{"ast", "literal_eval"};
constinit ImportedName builtins_round{"builtins", "round"};

// One call of the code: `owner.name(...)` or `name(...)`, with its place in
// the text so that "the first call of a kind" means the first in reading order.
struct Call {
    std::string name;
    std::string owner;
    py::object node;
    long line = 0;
    long column = 0;
};

// Every call of the tree, in reading order.
std::vector<Call> calls_of(py::handle tree) {
    std::vector<Call> calls;
    for (py::handle node : ast_walk()(tree)) {
        if (!isinstance(node, ast_call)) continue;
        py::object func = node.attr("func");
        Call call;
        if (isinstance(func, ast_attribute)) {
            call.name = str_of(func.attr("attr"));
            py::object value = func.attr("value");
            if (isinstance(value, ast_name)) call.owner = str_of(value.attr("id"));
        } else if (isinstance(func, ast_name)) {
            call.name = str_of(func.attr("id"));
        } else {
            continue;
        }
        call.node = py::reinterpret_borrow<py::object>(node);
        call.line = node.attr("lineno").cast<long>();
        call.column = node.attr("col_offset").cast<long>();
        calls.push_back(std::move(call));
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call &a, const Call &b) { return a.line != b.line ? a.line < b.line : a.column < b.column; });
    return calls;
}

// The pyautogui (and pyperclip) parameters of the calls the rules read, so
// that arguments bind by position or keyword exactly as the call would.
struct Signature {
    std::vector<std::string_view> positional;
    bool var_positional = false;  // hotkey(*keys)
    std::vector<std::string_view> keyword_only;
};

const Signature kClick{{"x", "y", "clicks", "interval", "button", "duration", "tween", "logScreenshot", "_pause"}};
const Signature kMoveTo{{"x", "y", "duration", "tween", "logScreenshot", "_pause"}};
const Signature kDragTo{{"x", "y", "duration", "tween", "button", "logScreenshot", "_pause", "mouseDownUp"}};
const Signature kScroll{{"clicks", "x", "y", "logScreenshot", "_pause"}};
const Signature kWrite{{"message", "interval", "logScreenshot", "_pause"}};
const Signature kPress{{"keys", "presses", "interval", "logScreenshot", "_pause"}};
const Signature kHotkey{{}, true, {"interval", "logScreenshot", "_pause"}};
const Signature kCopy{{"text"}};

// Arguments of one call bound to its signature; values are syntax nodes until
// a rule reads them as literals.
struct Bound {
    std::vector<std::pair<std::string_view, py::object>> named;
    std::vector<py::object> rest;  // positional arguments past the named ones

    py::object node(std::string_view name) const {
        for (const auto &[n, v] : named)
            if (n == name) return v;
        return py::object();
    }
};

std::optional<Bound> bind(const Call &call, const Signature &sig) {
    Bound bound;
    std::size_t i = 0;
    for (py::handle arg : call.node.attr("args")) {
        if (isinstance(arg, ast_starred)) return std::nullopt;
        if (i < sig.positional.size()) {
            bound.named.emplace_back(sig.positional[i], py::reinterpret_borrow<py::object>(arg));
        } else if (sig.var_positional) {
            bound.rest.push_back(py::reinterpret_borrow<py::object>(arg));
        } else {
            return std::nullopt;
        }
        ++i;
    }
    for (py::handle kw : call.node.attr("keywords")) {
        py::object name = kw.attr("arg");
        if (name.is_none()) return std::nullopt;  // **mapping
        std::string text = str_of(name);
        auto known = [&](const std::vector<std::string_view> &names) -> std::optional<std::string_view> {
            for (std::string_view n : names)
                if (n == text) return n;
            return std::nullopt;
        };
        std::optional<std::string_view> param = known(sig.positional);
        if (!param) param = known(sig.keyword_only);
        if (!param || bound.node(*param)) return std::nullopt;
        bound.named.emplace_back(*param, kw.attr("value"));
    }
    return bound;
}

bool is_int(py::handle v) { return v && PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// The largest number read from action code: no screen is wider or taller
// (X11 positions are 16-bit), and no sensible scroll is longer. A literal
// beyond it (a model may write thousands of digits) makes the call unreadable,
// like any other argument that is no screen position.
constexpr long kMaxLiteral = 32767;

bool within(py::handle v, long low, long high) {
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && n >= low && n <= high;
}

// A screen position: a whole number from 0 to kMaxLiteral, or a finite
// fraction rounded to the nearest one.
py::object coordinate(py::handle node) {
    py::object v = literal(node);
    if (!v) return v;
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        if (!std::isfinite(d) || std::fabs(d) > kMaxLiteral) return py::object();
        v = builtins_round()(v);
    }
    if (!is_int(v) || !within(v, 0, kMaxLiteral)) return py::object();
    return v;
}

struct Point {
    py::object x, y;
};

std::optional<Point> point_of(const Bound &b) {
    py::object x = coordinate(b.node("x")), y = coordinate(b.node("y"));
    if (!x || !y) return std::nullopt;
    return Point{x, y};
}

py::dict point_dict(const Point &p) {
    py::dict d;
    d["x"] = p.x;
    d["y"] = p.y;
    return d;
}

// The calls of one code text, with the lookups the rules make.
class Code {
public:
    explicit Code(std::vector<Call> calls) : calls_(std::move(calls)) {}

    // The first call named `name` (with `owner` before the dot when given)
    // whose arguments bind and satisfy `accept`.
    template <typename Accept>
    std::optional<Bound> first(std::string_view name, const Signature &sig, Accept accept, std::string_view owner = {}) const {
        for (const Call &call : calls_) {
            if (call.name != name || (!owner.empty() && call.owner != owner)) continue;
            std::optional<Bound> b = bind(call, sig);
            if (b && accept(*b)) return b;
        }
        return std::nullopt;
    }

    std::optional<Point> move() const {
        std::optional<Point> p;
        first("moveTo", kMoveTo, [&](const Bound &b) { return bool(p = point_of(b)); });
        return p;
    }
    std::optional<Point> drag_to() const {
        std::optional<Point> p;
        first("dragTo", kDragTo, [&](const Bound &b) { return bool(p = point_of(b)); });
        return p;
    }
    // The first vscroll or hscroll with a whole amount: (amount, its own position).
    std::optional<std::pair<py::object, std::optional<Point>>> scroll(std::string_view name) const {
        std::optional<std::pair<py::object, std::optional<Point>>> out;
        first(name, kScroll, [&](const Bound &b) {
            py::object clicks = literal(b.node("clicks"));
            if (!is_int(clicks) || !within(clicks, -kMaxLiteral, kMaxLiteral)) return false;
            std::optional<Point> at;
            if (b.node("x") && b.node("y")) at = point_of(b);
            out.emplace(clicks, at);
            return true;
        });
        return out;
    }
    // The text of the first write (or typewrite) of a literal text.
    py::object write() const {
        py::object text;
        auto accept = [&](const Bound &b) {
            text = literal(b.node("message"));
            return is_text(text);
        };
        if (first_of({"write", "typewrite"}, kWrite, accept)) return text;
        return py::object();
    }
    py::object clipboard() const {
        py::object text;
        if (first(
                "copy", kCopy, [&](const Bound &b) { return is_text(text = literal(b.node("text"))); }, "pyperclip"))
            return text;
        return py::object();
    }
    // The text the code types: written, or (for text beyond ASCII, which the
    // library pastes) copied to the clipboard; the paste that goes with the
    // copy is part of the typing, not a key action of its own.
    py::object typed() const {
        if (py::object text = write()) return text;
        return clipboard();
    }
    // The key names of the first hotkey whose keys are all literal texts.
    py::object hotkey() const {
        py::list keys;
        bool found = bool(first("hotkey", kHotkey, [&](const Bound &b) {
            keys = py::list();
            if (b.rest.empty()) return false;
            for (const py::object &node : b.rest) {
                py::object key = literal(node);
                if (!is_text(key)) return false;
                keys.append(key);
            }
            return true;
        }));
        return found ? py::object(keys) : py::object();
    }
    // The key of the first single press of one literal key name.
    py::object press() const {
        py::object key;
        bool found = bool(first("press", kPress, [&](const Bound &b) {
            key = literal(b.node("keys"));
            if (!is_text(key)) return false;
            if (py::object presses = b.node("presses")) {
                py::object n = literal(presses);
                if (!is_int(n) || !n.equal(py::int_(1))) return false;
            }
            return true;
        }));
        return found ? key : py::object();
    }
    bool presses(std::initializer_list<const char *> names) const {
        return bool(first("press", kPress, [&](const Bound &b) {
            py::object key = literal(b.node("keys"));
            if (!is_text(key)) return false;
            std::string k = str_of(key);
            return std::any_of(names.begin(), names.end(), [&](const char *n) { return k == n; });
        }));
    }
    bool select_all() const {
        return bool(first("hotkey", kHotkey, [&](const Bound &b) {
            if (b.rest.size() != 2) return false;
            py::object a = literal(b.rest[0]), z = literal(b.rest[1]);
            if (!is_text(a) || !is_text(z)) return false;
            std::string mod = str_of(a);
            return (mod == "ctrl" || mod == "command") && str_of(z) == "a";
        }));
    }
    const std::vector<Call> &calls() const { return calls_; }

private:
    template <typename Accept>
    std::optional<Bound> first_of(std::initializer_list<std::string_view> names, const Signature &sig, Accept accept) const {
        for (const Call &call : calls_) {
            if (std::find(names.begin(), names.end(), call.name) == names.end()) continue;
            std::optional<Bound> b = bind(call, sig);
            if (b && accept(*b)) return b;
        }
        return std::nullopt;
    }

    std::vector<Call> calls_;
};

py::dict action(const char *type) {
    py::dict d;
    d["type"] = type;
    return d;
}

py::dict at(const char *type, const Point &p) {
    py::dict d = action(type);
    d["x"] = p.x;
    d["y"] = p.y;
    return d;
}

py::dict typing(py::object text) {
    py::dict d = action("type");
    d["text"] = std::move(text);
    return d;
}

py::object with_line_break(const Code &code, py::object text) {
    if (code.presses({"enter", "return"})) return text + py::str("\n");
    return text;
}

// The first rule that applies decides; see the module comment.
py::object parse_rules(const Code &code) {
    std::optional<Point> move = code.move();

    if (move) {
        if (std::optional<Point> end = code.drag_to()) {
            py::dict d = action("drag");
            py::list path;
            path.append(point_dict(*move));
            path.append(point_dict(*end));
            d["path"] = path;
            return d;
        }
    }

    auto vertical = code.scroll("vscroll");
    auto horizontal = code.scroll("hscroll");
    if (vertical || horizontal) {
        std::optional<Point> where = move;
        if (!where) where = vertical ? vertical->second : horizontal->second;
        if (where) {
            py::dict d = at("scroll", *where);
            d["scroll_x"] = horizontal ? horizontal->first : py::int_(0);
            d["scroll_y"] = vertical ? vertical->first : py::int_(0);
            return d;
        }
    }

    if (code.select_all() && code.presses({"backspace"})) {
        if (py::object text = code.typed()) return typing(text);
    }

    std::optional<Point> clicked;
    py::object clicks, button;
    bool found = bool(code.first(
        "click", kClick,
        [&](const Bound &b) {
            clicked = point_of(b);
            if (!clicked) return false;
            clicks = b.node("clicks") ? literal(b.node("clicks")) : py::object(py::int_(1));
            button = b.node("button") ? literal(b.node("button")) : py::object(py::str("left"));
            if (!is_int(clicks) || !is_text(button)) return false;
            std::string name = str_of(button);
            return name == "left" || name == "primary" || name == "right" || name == "secondary" || name == "middle";
        },
        "pyautogui"));
    if (found) {
        std::string name = str_of(button);
        if (clicks.equal(py::int_(2))) return at("double_click", *clicked);
        if (name == "right" || name == "secondary") return at("right_click", *clicked);
        if (py::object text = code.typed()) {
            py::dict d = typing(with_line_break(code, text));
            d["_focus"] = point_dict(*clicked);
            return d;
        }
        py::dict d = at("click", *clicked);
        d["button"] = name == "middle" ? "middle" : "left";
        return d;
    }

    if (py::object text = code.typed()) return typing(with_line_break(code, text));

    if (py::object keys = code.hotkey()) {
        py::dict d = action("key");
        d["keys"] = keys;
        return d;
    }
    if (py::object key = code.press()) {
        py::dict d = action("key");
        py::list keys;
        keys.append(key);
        d["keys"] = keys;
        return d;
    }

    if (move) return at("move", *move);
    return py::none();
}

}  // namespace

// The value of a literal node, or a null object when the node is not a
// literal (a name, a call, an operation): such code is not read further.
py::object literal(py::handle node) {
    if (!node) return py::object();
    try {
        return ast_literal_eval()(node);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::object();
    }
}

py::object parse_pyautogui(py::object code) {
    // Python's parser reads bytes as well; action code that is not text is
    // refused before any of it could become an action.
    if (!PyUnicode_Check(code.ptr()))
        raise(errors::AgentError, "Agent-S action code must be text, got " + type_name(code) + "; nothing was executed");
    py::object stripped = code.attr("strip")();
    for (const char *word : {"DONE", "FAIL"}) {
        if (stripped.equal(py::str(word))) {
            py::dict d;
            d["terminal"] = word;
            return d;
        }
    }
    py::object tree;
    try {
        tree = parse_code(stripped, "exec");
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();  // not Python: no action
    }
    return parse_rules(Code(calls_of(tree)));
}

py::object unquote(py::object s) {
    py::str stripped = s.attr("strip")();
    std::string text = str_of(stripped);
    if (text.size() >= 2) {
        char first = text.front();
        if ((first == '\'' || first == '"') && text.back() == first) return stripped[py::slice(1, -1, 1)];
    }
    return stripped;
}

}  // namespace mrcu::agent::agent_s
