// The Agent-S agent: drives the gui-agents library's AgentS3 in a loop of
// screenshot, prediction, parsing and execution.
//
// The library answers every prediction with pyautogui-style code. That code
// is never run here: it is parsed with Python's own parser into a syntax
// tree, one call is picked by a fixed order of rules, its arguments are read
// as Python literals, and the resulting action dict is carried out through
// the sandbox interface. Nothing of the library is imported when this module
// loads; the constructor checks for it and each run builds its own agent.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu::agent_s {

namespace {
constexpr const char *kModule = "mirel_computer_use.agent.agent_s";

// Python's parser and literal reader, used by the action-code parser.
inline ImportedName ast_parse{"ast", "parse"};
inline ImportedName ast_walk{"ast", "walk"};
inline ImportedName ast_literal_eval{"ast", "literal_eval"};
inline ImportedName ast_call{"ast", "Call"};
inline ImportedName ast_attribute{"ast", "Attribute"};
inline ImportedName ast_name{"ast", "Name"};
inline ImportedName ast_starred{"ast", "Starred"};
inline ImportedName builtins_round{"builtins", "round"};
inline ImportedName builtins_abs{"builtins", "abs"};

bool isinstance(py::handle obj, const ImportedName &type) {
    int r = PyObject_IsInstance(obj.ptr(), type().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string text_of(py::handle s) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------
// Action-code parser
// ---------------------------------------------------------------------------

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
            call.name = text_of(func.attr("attr"));
            py::object value = func.attr("value");
            if (isinstance(value, ast_name)) call.owner = text_of(value.attr("id"));
        } else if (isinstance(func, ast_name)) {
            call.name = text_of(func.attr("id"));
        } else {
            continue;
        }
        call.node = py::reinterpret_borrow<py::object>(node);
        call.line = node.attr("lineno").cast<long>();
        call.column = node.attr("col_offset").cast<long>();
        calls.push_back(std::move(call));
    }
    std::stable_sort(calls.begin(), calls.end(), [](const Call &a, const Call &b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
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
        std::string text = text_of(name);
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

bool is_int(py::handle v) { return v && PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }
bool is_text(py::handle v) { return v && PyUnicode_Check(v.ptr()); }

// A screen position: a whole number at or above 0, or a finite fraction
// rounded to the nearest one.
py::object coordinate(py::handle node) {
    py::object v = literal(node);
    if (!v) return v;
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        if (!std::isfinite(d)) return py::object();
        v = builtins_round()(v);
    }
    if (!is_int(v)) return py::object();
    int negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    return negative ? py::object() : v;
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
            if (!is_int(clicks)) return false;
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
        if (first("copy", kCopy, [&](const Bound &b) { return is_text(text = literal(b.node("text"))); }, "pyperclip")) return text;
        return py::object();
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
            std::string k = text_of(key);
            return std::any_of(names.begin(), names.end(), [&](const char *n) { return k == n; });
        }));
    }
    bool select_all() const {
        return bool(first("hotkey", kHotkey, [&](const Bound &b) {
            if (b.rest.size() != 2) return false;
            py::object a = literal(b.rest[0]), z = literal(b.rest[1]);
            if (!is_text(a) || !is_text(z)) return false;
            std::string mod = text_of(a);
            return (mod == "ctrl" || mod == "command") && text_of(z) == "a";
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
        if (py::object text = code.write()) return typing(text);
    }

    if (py::object text = code.clipboard()) return typing(text);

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
            std::string name = text_of(button);
            return name == "left" || name == "primary" || name == "right" || name == "secondary" || name == "middle";
        },
        "pyautogui"));
    if (found) {
        std::string name = text_of(button);
        if (clicks.equal(py::int_(2))) return at("double_click", *clicked);
        if (name == "right" || name == "secondary") return at("right_click", *clicked);
        if (py::object text = code.write()) {
            py::dict d = typing(with_line_break(code, text));
            d["_focus"] = point_dict(*clicked);
            return d;
        }
        py::dict d = at("click", *clicked);
        d["button"] = name == "middle" ? "middle" : "left";
        return d;
    }

    if (py::object text = code.write()) return typing(with_line_break(code, text));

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

py::object parse_pyautogui(py::object code) {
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
        tree = ast_parse()(stripped);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();  // not Python: no action
    }
    return parse_rules(Code(calls_of(tree)));
}

py::object unquote(py::object s) {
    py::str stripped = s.attr("strip")();
    std::string text = text_of(stripped);
    if (text.size() >= 2) {
        char first = text.front();
        if ((first == '\'' || first == '"') && text.back() == first) return stripped[py::slice(1, -1, 1)];
    }
    return stripped;
}

// ---------------------------------------------------------------------------
// Action execution and action details
// ---------------------------------------------------------------------------

// pyautogui's key names (multi-letter names are case-insensitive there) and
// the name each has on the sandbox interface. The sandbox names are those
// that every provider turns into the right X key: common names where the
// providers share one, X keysym names otherwise. There is no name for one
// side's modifier on every provider, so both sides press the modifier.
struct KeyName {
    const char *pyautogui;
    const char *sandbox;
};
constexpr KeyName kKeyNames[] = {
    {"enter", "enter"}, {"return", "enter"}, {"\n", "enter"}, {"\r", "enter"},
    {"esc", "escape"}, {"escape", "escape"},
    {"tab", "tab"}, {"\t", "tab"},
    {"backspace", "backspace"}, {"delete", "delete"}, {"del", "delete"},
    {"space", "space"}, {" ", "space"},
    {"up", "up"}, {"down", "down"}, {"left", "left"}, {"right", "right"},
    {"home", "home"}, {"end", "end"},
    {"pageup", "Page_Up"}, {"pgup", "Page_Up"}, {"pagedown", "Page_Down"}, {"pgdn", "Page_Down"},
    {"insert", "Insert"},
    {"printscreen", "Print"}, {"prntscrn", "Print"}, {"prtsc", "Print"}, {"prtscr", "Print"}, {"print", "Print"},
    {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"}, {"scrolllock", "Scroll_Lock"}, {"pause", "Pause"}, {"apps", "Menu"},
    {"f1", "f1"}, {"f2", "f2"}, {"f3", "f3"}, {"f4", "f4"}, {"f5", "f5"}, {"f6", "f6"},
    {"f7", "f7"}, {"f8", "f8"}, {"f9", "f9"}, {"f10", "f10"}, {"f11", "f11"}, {"f12", "f12"},
    {"ctrl", "ctrl"}, {"ctrlleft", "ctrl"}, {"ctrlright", "ctrl"}, {"control", "ctrl"},
    {"shift", "shift"}, {"shiftleft", "shift"}, {"shiftright", "shift"},
    {"alt", "alt"}, {"altleft", "alt"}, {"altright", "alt"},
    {"option", "alt"}, {"optionleft", "alt"}, {"optionright", "alt"},
    {"win", "super"}, {"winleft", "super"}, {"winright", "super"},
    {"command", "super"}, {"cmd", "super"}, {"super", "super"}, {"meta", "super"},
    {"!", "exclam"}, {"\"", "quotedbl"}, {"#", "numbersign"}, {"$", "dollar"}, {"%", "percent"}, {"&", "ampersand"},
    {"'", "apostrophe"}, {"(", "parenleft"}, {")", "parenright"}, {"*", "asterisk"}, {"+", "plus"}, {",", "comma"},
    {"-", "minus"}, {".", "period"}, {"/", "slash"}, {":", "colon"}, {";", "semicolon"}, {"<", "less"},
    {"=", "equal"}, {">", "greater"}, {"?", "question"}, {"@", "at"}, {"[", "bracketleft"}, {"\\", "backslash"},
    {"]", "bracketright"}, {"^", "asciicircum"}, {"_", "underscore"}, {"`", "grave"}, {"{", "braceleft"},
    {"|", "bar"}, {"}", "braceright"}, {"~", "asciitilde"},
};

// The sandbox's name of one predicted key; a name without one is refused
// before anything is pressed, so a combination is never pressed in part.
py::object sandbox_key(py::handle name, py::handle keys) {
    auto refuse = [&]() {
        std::string message = "Agent-S predicted the key " + py::repr(name).cast<std::string>() +
                              ", which has no sandbox key name; none of the keys " + py::repr(keys).cast<std::string>() +
                              " was pressed";
        raise(errors::get("AgentError"), message);
    };
    if (!is_text(name)) refuse();
    std::string text = text_of(name);
    if (text.size() == 1 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= '0' && text[0] <= '9')))
        return py::reinterpret_borrow<py::object>(name);
    if (py::len(name) > 1) text = text_of(py::reinterpret_borrow<py::object>(name).attr("lower")());
    for (const KeyName &k : kKeyNames)
        if (text == k.pyautogui) return py::str(k.sandbox);
    refuse();
    return py::none();
}

py::list sandbox_keys(py::handle keys) {
    py::list out;
    for (py::handle name : keys) out.append(sandbox_key(name, keys));
    return out;
}

py::object item(py::handle action, const char *key) { return action[py::str(key)]; }

Coro execute_action(py::object sandbox, py::object action) {
    std::string type = text_of(py::str(item(action, "type")));
    py::object call;
    if (type == "click") {
        call = sandbox.attr("click")(item(action, "x"), item(action, "y"), action.attr("get")("button", "left"));
    } else if (type == "double_click") {
        call = sandbox.attr("double_click")(item(action, "x"), item(action, "y"));
    } else if (type == "right_click") {
        call = sandbox.attr("right_click")(item(action, "x"), item(action, "y"));
    } else if (type == "type") {
        call = sandbox.attr("type")(item(action, "text"));
    } else if (type == "key") {
        call = sandbox.attr("keypress")(sandbox_keys(item(action, "keys")));
    } else if (type == "scroll") {
        call = sandbox.attr("scroll")(item(action, "x"), item(action, "y"), item(action, "scroll_x"), item(action, "scroll_y"));
    } else if (type == "move") {
        call = sandbox.attr("move")(item(action, "x"), item(action, "y"));
    } else if (type == "drag") {
        call = sandbox.attr("drag")(item(action, "path"));
    } else {
        co_return py::none();
    }
    co_await std::move(call);
    co_return py::none();
}

py::object action_detail_type() { return import_module("mirel_computer_use.types").attr("ActionDetail"); }

py::object action_to_detail(py::object action) {
    py::object type = item(action, "type");
    std::string t = PyUnicode_Check(type.ptr()) ? text_of(type) : std::string();
    py::dict kw;
    kw["type"] = type;
    auto pair = [](py::handle x, py::handle y) { return py::make_tuple(x, y); };
    if (t == "click" || t == "double_click" || t == "right_click" || t == "move") {
        kw["coordinate"] = pair(item(action, "x"), item(action, "y"));
        kw["raw"] = action;
    } else if (t == "type") {
        kw["text"] = item(action, "text");
        kw["raw"] = action;
    } else if (t == "key") {
        kw["key"] = py::str("+").attr("join")(item(action, "keys"));
        kw["raw"] = action;
    } else if (t == "scroll") {
        kw["coordinate"] = pair(item(action, "x"), item(action, "y"));
        py::object sx = action.attr("get")("scroll_x", 0), sy = action.attr("get")("scroll_y", 0);
        py::int_ zero(0);
        auto cmp = [](py::handle a, py::handle b, int op) {
            int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        py::handle abs = builtins_abs();
        if (cmp(sy, zero, Py_GT)) {
            kw["direction"] = "up";
            kw["amount"] = sy;
        } else if (cmp(sy, zero, Py_LT)) {
            kw["direction"] = "down";
            kw["amount"] = abs(sy);
        } else if (cmp(sx, zero, Py_GT)) {
            kw["direction"] = "right";
            kw["amount"] = sx;
        } else {
            kw["direction"] = "left";
            kw["amount"] = abs(sx);
        }
        kw["raw"] = action;
    } else if (t == "drag") {
        py::object path = action.attr("get")("path", py::list());
        if (py::len(path)) {
            py::object first = path[py::int_(0)];
            kw["coordinate"] = pair(item(first, "x"), item(first, "y"));
        }
        py::dict raw;
        raw["path"] = path;
        kw["raw"] = raw;
    } else {
        kw["raw"] = action;
    }
    return action_detail_type()(**kw);
}

// ---------------------------------------------------------------------------
// Construction of the library's agent
// ---------------------------------------------------------------------------

constexpr const char *kInstallHint = "Install with: pip install mirel-computer-use[agents]";

inline ImportedName gui_agents_agent_s3{"gui_agents.s3.agents.agent_s", "AgentS3"};
inline ImportedName gui_agents_osworld_aci{"gui_agents.s3.agents.grounding", "OSWorldACI"};

py::object split_model(py::object model) {
    if (truthy(model.attr("__contains__")("/"))) {
        py::object parts = model.attr("split")("/", 1);
        return py::make_tuple(parts[py::int_(0)], parts[py::int_(1)]);
    }
    return py::make_tuple("anthropic", model);
}

// The library knows its platforms as "linux", "darwin" and "windows"; the
// configuration's names would make its open and switch actions fail.
py::object library_platform(py::object platform) {
    if (platform.equal(py::str("ubuntu"))) return py::str("linux");
    if (platform.equal(py::str("macos"))) return py::str("darwin");
    return platform;
}

py::dict engine_params(py::object model) {
    py::object parts = split_model(model);
    py::dict d;
    d["engine_type"] = parts[py::int_(0)];
    d["model"] = parts[py::int_(1)];
    return d;
}

py::object build_agent(py::object model, py::object config) {
    py::dict engine = engine_params(model);
    py::object grounding_model = config.attr("agents_grounding_model");
    py::dict grounding = truthy(grounding_model) ? engine_params(grounding_model) : py::dict(engine.attr("copy")());
    grounding["grounding_width"] = 1920;
    grounding["grounding_height"] = 1080;

    py::object agent_s3, osworld_aci;
    try {
        agent_s3 = py::reinterpret_borrow<py::object>(gui_agents_agent_s3());
        osworld_aci = py::reinterpret_borrow<py::object>(gui_agents_osworld_aci());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, PyExc_ImportError, std::string("AgentS3 (gui-agents>=0.3.0) is required for agent='agents'. ") + kInstallHint);
    }
    py::object platform = library_platform(config.attr("agents_platform"));
    py::object aci = osworld_aci(py::arg("env") = py::none(), py::arg("platform") = platform,
                                 py::arg("engine_params_for_generation") = engine, py::arg("engine_params_for_grounding") = grounding,
                                 py::arg("width") = 1920, py::arg("height") = 1080);
    return agent_s3(engine, aci, py::arg("platform") = platform, py::arg("max_trajectory_length") = 8,
                    py::arg("enable_reflection") = config.attr("agents_enable_reflection"));
}

void init_module(py::module_ &m) {
    m.doc() = "The Agent-S agent on the gui-agents framework.";

    m.attr("_unquote") = make_sync_function(
        FunctionSpec{"_unquote", "_unquote", kModule, "The text stripped of surrounding whitespace and of one pair of matching quotes.",
                     {arg("s")}},
        sync_impl(&unquote));
    m.attr("_parse_pyautogui") = make_sync_function(
        FunctionSpec{"_parse_pyautogui", "_parse_pyautogui", kModule,
                     "Reads Agent-S action code into one action dict, the terminal form {'terminal': 'DONE'|'FAIL'},\n"
                     "or None. The code is parsed, never run; call arguments are read as Python literals.",
                     {arg("code")}},
        sync_impl(&parse_pyautogui));
    m.attr("_execute_action") = make_async_function(
        FunctionSpec{"_execute_action", "_execute_action", kModule,
                     "Carries out one action dict through exactly one sandbox operation (none for an unknown type).\n"
                     "Key names are translated to the sandbox's; an unknown one raises AgentError before any key is pressed.",
                     {arg("sandbox"), arg("action")}},
        async_impl(&execute_action));
    m.attr("_action_to_detail") = make_sync_function(
        FunctionSpec{"_action_to_detail", "_action_to_detail", kModule, "The ActionDetail describing one action dict.", {arg("action")}},
        sync_impl(&action_to_detail));
    m.attr("_split_model") = make_sync_function(
        FunctionSpec{"_split_model", "_split_model", kModule,
                     "(engine type, model id) of a 'provider/name' model string; 'anthropic' when it has no '/'.", {arg("model")}},
        sync_impl(&split_model));
    m.attr("_build_agent") = make_sync_function(
        FunctionSpec{"_build_agent", "_build_agent", kModule, "A new AgentS3 with its OSWorldACI grounding for one task.",
                     {arg("model"), arg("config")}},
        sync_impl(&build_agent));
}

}  // namespace

}  // namespace mrcu::agent_s

MRCU_MODULE("mirel_computer_use.agent.agent_s", mrcu::agent_s::init_module);
