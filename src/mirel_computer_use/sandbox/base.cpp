// mirel_computer_use.sandbox.base: the desktop sandbox interface every
// provider implements, the wording of back-end failures, and for the shell
// commands the providers run in the desktop the quoting of their words and
// the checks of the values they carry.
//
// `BaseSandbox` is an ordinary abstract Python class (its base is abc.ABC):
// providers subclass it in C++ or in Python. Its default members reach the
// object's other members through attribute lookup, so a Python override is
// what runs. The agent framework reaches the desktop actions by name through
// the CUA agent's computer object and binds `inspect.signature(method)`
// before every action, so every member declares its real parameters.
#include "mirel_computer_use/sandbox/base.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/scope_exit.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/config.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu::sandbox {
using namespace mrcu::names;

namespace {
std::string text_of(py::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s) {
        PyErr_Clear();
        return {};
    }
    py::object owned = py::reinterpret_steal<py::object>(s);
    PyObject *stripped = PyObject_CallMethod(s, "strip", nullptr);
    if (!stripped) {
        PyErr_Clear();
        return {};
    }
    py::object st = py::reinterpret_steal<py::object>(stripped);
    try {
        return utf8_of(st);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    return {};
}

std::string attr_text(py::handle obj, const char *name) {
    PyObject *value = nullptr;
    if (get_optional_attr(obj.ptr(), name, &value) <= 0) {
        PyErr_Clear();
        return {};
    }
    py::object owned = py::reinterpret_steal<py::object>(value);
    if (!PyUnicode_Check(value)) return {};
    return utf8_of(owned);
}
}  // namespace

std::string describe_exception(py::handle exc, const std::string &op, py::handle url) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    std::string module = attr_text(type, "__module__");
    std::string qualname = attr_text(type, "__qualname__");
    if (qualname.empty()) qualname = Py_TYPE(exc.ptr())->tp_name;
    std::string qualified = module.empty() ? qualname : module + "." + qualname;

    std::string detail = text_of(exc);
    if (detail.empty()) detail = "no detail";

    std::string message = op + " failed: " + qualified + ": " + detail;
    if (!url.is_none()) {
        std::string target = str_of(url);
        if (!target.empty()) message += " [" + target + "]";
    }
    return message;
}

std::string shell_quote(const std::string &s) {
    if (s.empty()) return "''";
    bool bare = std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos);
    });
    if (bare) return s;
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string shell_single_quote(const std::string &s) {
    std::string quoted = shell_quote(s);
    return quoted.front() == '\'' ? quoted : "'" + quoted + "'";
}

long long max_file_bytes(py::handle config) {
    PyObject *value = nullptr;
    if (get_optional_attr(config.ptr(), "max_retrieved_file_bytes", &value) < 0) throw py::error_already_set();
    py::object limit = py::reinterpret_steal<py::object>(value);
    if (!limit || limit.is_none()) return config::kDefaultMaxRetrievedFileBytes;
    return limit.cast<long long>();
}

std::optional<std::string> file_size_command(py::handle path) {
    if (!PyUnicode_Check(path.ptr()) || !has_utf8_form(path)) return std::nullopt;
    std::string text = utf8_of(path);
    // A relative path is resolved by the files service and by a command
    // each from its own directory, which need not be the same one.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
    return "stat -L -c %s -- " + shell_single_quote(text);
}

std::optional<long long> file_size_of(py::handle output) {
    if (!PyUnicode_Check(output.ptr()) || !has_utf8_form(output)) return std::nullopt;
    std::string text = utf8_of(output);
    auto first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    std::string_view digits(text.data() + first, last - first + 1);
    long long size = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // A size beyond what a file can have is too large all the same.
        size = size > (LLONG_MAX - 9) / 10 ? LLONG_MAX : size * 10 + (c - '0');
    }
    return size;
}

void refuse_large_file(py::handle path, const std::string &size, long long limit) {
    raise(errors::DesktopError, "read_file refused " + repr_of(path) + ": " + size + ", over max_retrieved_file_bytes (" +
                                    std::to_string(limit) + ")");
}

void check_file_size(py::handle path, py::handle data, long long limit) {
    Py_ssize_t size = PyObject_Size(data.ptr());
    if (size < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    if (static_cast<long long>(size) > limit) refuse_large_file(path, std::to_string(size) + " bytes", limit);
}

namespace {

// A value as a message shows it: its repr, shortened (a model may send a
// number of thousands of digits).
std::string shown(py::handle value) {
    constexpr std::size_t kMax = 40;
    std::string text;
    try {
        text = repr_of(value);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        text = "<" + type_name(value) + ">";
    }
    return text.size() > kMax ? text.substr(0, kMax) + "..." : text;
}

[[noreturn]] void not_a_number(py::handle value, const char *what) {
    raise(errors::DesktopError, std::string(what) + " must be a number, not " + type_name(value) + " " + shown(value));
}

// An int-like value exactly, saturated to the 64-bit range; nothing for
// other values.
std::optional<long long> index_of(py::handle value) {
    if (!PyIndex_Check(value.ptr())) return std::nullopt;
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return out;
}

// Any other real number through float() (which may give inf or nan).
double float_of(py::handle value, const char *what) {
    PyObject *f = PyNumber_Float(value.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        not_a_number(value, what);
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

void refuse_non_numbers(py::handle value, const char *what) {
    PyObject *v = value.ptr();
    // float() reads text and bytes, and bool is an int: none of them is a
    // number a caller means here.
    if (v == Py_None || PyBool_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) not_a_number(value, what);
}

}  // namespace

long long whole_number(py::handle value, const char *what) {
    refuse_non_numbers(value, what);
    if (std::optional<long long> i = index_of(value)) return *i;
    double d = float_of(value, what);
    if (!std::isfinite(d)) raise(errors::DesktopError, std::string(what) + " must be a finite number, not " + shown(value));
    // Far beyond any bound; the rounding then stays within 64 bits.
    return std::llround(std::clamp(d, -1e18, 1e18));
}

long long screen_coordinate(py::handle value, const char *what, long long extent) {
    long long v = whole_number(value, what);
    if (v < 0 || v >= extent)
        raise(errors::DesktopError, std::string(what) + "=" + shown(value) + " is outside the screen (0 to " + std::to_string(extent - 1) + ")");
    return v;
}

long scroll_notches(py::handle value, const char *what) {
    long long v = whole_number(value, what);
    return static_cast<long>(std::clamp<long long>(v, -kMaxScrollNotches, kMaxScrollNotches));
}

// -- the key table -----------------------------------------------------------

namespace {

// The keys a desktop may be sent, by the name xdotool takes (X keysym names,
// and xdotool's own names of the modifiers). Nothing here is a keysym that
// controls the X server (Terminate_Server, XF86Switch_VT_*, XF86Ungrab, ...),
// the accessibility features (the AccessX keys, Pointer_* mouse keys), the
// power of the machine, nor a name that xdotool reads as one of its commands
// (its command names are matched without regard to case: "Help" is left
// out).
// clang-format off
constexpr const char *kKeys[] = {
    // xdotool's modifier names
    "ctrl", "alt", "shift", "super", "meta",
    // letters and digits
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w",
    "x", "y", "z",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W",
    "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    // punctuation
    "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "apostrophe", "parenleft",
    "parenright", "asterisk", "plus", "comma", "minus", "period", "slash", "colon", "semicolon", "less", "equal",
    "greater", "question", "at", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore", "grave",
    "braceleft", "bar", "braceright", "asciitilde",
    // modifiers and locks
    "Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Meta_L", "Meta_R", "Super_L", "Super_R",
    "Hyper_L", "Hyper_R", "ISO_Level3_Shift", "Caps_Lock", "Num_Lock", "Scroll_Lock",
    // function keys
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17",
    "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    // navigation and editing
    "Left", "Right", "Up", "Down", "Home", "End", "Page_Up", "Page_Down", "Prior", "Next", "Begin",
    "Return", "BackSpace", "Tab", "ISO_Left_Tab", "Escape", "Delete", "Insert", "Print", "Pause", "Break", "Menu",
    "Undo", "Redo", "Find", "Cancel",
    // keypad
    "KP_0", "KP_1", "KP_2", "KP_3", "KP_4", "KP_5", "KP_6", "KP_7", "KP_8", "KP_9", "KP_Enter", "KP_Add",
    "KP_Subtract", "KP_Multiply", "KP_Divide", "KP_Decimal", "KP_Separator", "KP_Equal", "KP_Space", "KP_Tab",
    "KP_Home", "KP_End", "KP_Left", "KP_Right", "KP_Up", "KP_Down", "KP_Page_Up", "KP_Page_Down", "KP_Prior",
    "KP_Next", "KP_Begin", "KP_Insert", "KP_Delete",
    // media and browser keys
    "XF86AudioPlay", "XF86AudioPause", "XF86AudioStop", "XF86AudioNext", "XF86AudioPrev", "XF86AudioMute",
    "XF86AudioLowerVolume", "XF86AudioRaiseVolume", "XF86AudioMicMute", "XF86MonBrightnessUp",
    "XF86MonBrightnessDown", "XF86Back", "XF86Forward", "XF86Refresh", "XF86Stop", "XF86HomePage", "XF86Search",
    "XF86Favorites", "XF86Mail", "XF86Calculator", "XF86Copy", "XF86Cut", "XF86Paste",
};

// Other names of those keys: the E2B SDK's, the providers' and pyautogui's
// (lower case; a name of one character as it is).
constexpr std::pair<const char *, const char *> kKeyAliases[] = {
    {"enter", "Return"}, {"\n", "Return"}, {"\r", "Return"}, {"esc", "Escape"}, {"\t", "Tab"}, {" ", "space"},
    {"del", "Delete"}, {"ins", "Insert"}, {"bksp", "BackSpace"},
    {"pageup", "Page_Up"}, {"pgup", "Page_Up"}, {"pagedown", "Page_Down"}, {"pgdn", "Page_Down"},
    {"printscreen", "Print"}, {"prntscrn", "Print"}, {"prtsc", "Print"}, {"prtscr", "Print"},
    {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"}, {"scrolllock", "Scroll_Lock"}, {"break", "Pause"},
    {"apps", "Menu"}, {"volumeup", "XF86AudioRaiseVolume"}, {"volumedown", "XF86AudioLowerVolume"}, {"volumemute", "XF86AudioMute"},
    {"control", "ctrl"}, {"ctrlleft", "ctrl"}, {"ctrlright", "ctrl"}, {"controlleft", "ctrl"}, {"controlright", "ctrl"},
    {"control_left", "Control_L"}, {"control_right", "Control_R"}, {"ctrl_l", "Control_L"}, {"ctrl_r", "Control_R"},
    {"shiftleft", "shift"}, {"shiftright", "shift"}, {"shift_left", "Shift_L"}, {"shift_right", "Shift_R"},
    {"altleft", "alt"}, {"altright", "alt"}, {"alt_left", "Alt_L"}, {"alt_right", "Alt_R"},
    {"option", "alt"}, {"optionleft", "alt"}, {"optionright", "alt"},
    {"win", "super"}, {"winleft", "super"}, {"winright", "super"}, {"windows", "super"},
    {"command", "super"}, {"cmd", "super"}, {"super_left", "Super_L"}, {"super_right", "Super_R"},
    {"!", "exclam"}, {"\"", "quotedbl"}, {"#", "numbersign"}, {"$", "dollar"}, {"%", "percent"}, {"&", "ampersand"},
    {"'", "apostrophe"}, {"(", "parenleft"}, {")", "parenright"}, {"*", "asterisk"}, {"+", "plus"}, {",", "comma"},
    {"-", "minus"}, {".", "period"}, {"/", "slash"}, {":", "colon"}, {";", "semicolon"}, {"<", "less"},
    {"=", "equal"}, {">", "greater"}, {"?", "question"}, {"@", "at"}, {"[", "bracketleft"}, {"\\", "backslash"},
    {"]", "bracketright"}, {"^", "asciicircum"}, {"_", "underscore"}, {"`", "grave"}, {"{", "braceleft"},
    {"|", "bar"}, {"}", "braceright"}, {"~", "asciitilde"},
};
// clang-format on

std::string ascii_lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<std::string> desktop_key(const std::string &name) {
    if (name.empty()) return std::nullopt;
    for (const char *key : kKeys)
        if (name == key) return name;
    // One character is one key as written: "A" is not "a", and "!" is a name
    // of its own.
    const std::string lower = name.size() == 1 ? name : ascii_lower(name);
    for (const auto &[alias, key] : kKeyAliases)
        if (lower == alias) return std::string(key);
    if (name.size() == 1) return std::nullopt;
    for (const char *key : kKeys)
        if (lower == ascii_lower(key)) return std::string(key);
    return std::nullopt;
}

std::string checked_key_name(py::handle name, py::handle keys) {
    if (!PyUnicode_Check(name.ptr()))
        raise(errors::DesktopError, "key names must be text, not " + type_name(name) + " (keys " + shown(keys) + "); nothing was pressed");
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) raise(errors::DesktopError, "empty key name in " + shown(keys) + "; nothing was pressed");
    // A lone surrogate has no UTF-8 form; it names no key either. The
    // providers take a name without the blanks around it.
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) PyErr_Clear();
    std::optional<std::string> key;
    if (utf8) {
        std::string_view text(utf8, static_cast<std::size_t>(size));
        const std::size_t first = text.find_first_not_of(" \t");
        if (first != std::string_view::npos) key = desktop_key(std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1)));
    }
    if (!key)
        raise(errors::DesktopError,
              "key name " + shown(name) + " names no key of the desktop (keys " + shown(keys) + "); nothing was pressed");
    return *key;
}

py::list key_names_of(py::handle keys) {
    py::list names;
    PyObject *k = keys.ptr();
    if (PyUnicode_Check(k)) {
        // Bounded before any splitting: a combination longer than this has
        // too many keys whatever its names.
        constexpr Py_ssize_t kLongestCombination = 400;
        if (PyUnicode_GET_LENGTH(k) > kLongestCombination)
            raise(errors::DesktopError, "keys " + shown(keys) + " is too long for a combination of at most " +
                                            std::to_string(kMaxKeysPerCombination) + " keys; nothing was pressed");
        py::object whole = py::reinterpret_borrow<py::object>(keys).attr("strip")();
        bool one_key = py::len(whole) == 1;
        if (!one_key) {
            const char *utf8 = PyUnicode_AsUTF8(whole.ptr());
            if (!utf8) PyErr_Clear();
            one_key = utf8 && desktop_key(utf8).has_value();
        }
        if (one_key) {
            names.append(whole);
        } else {
            names = py::reinterpret_borrow<py::list>(py::reinterpret_borrow<py::object>(keys).attr("replace")("-", "+").attr("split")("+"));
        }
    } else if (PyList_Check(k) || PyTuple_Check(k)) {
        for (py::handle name : keys) names.append(name);
    } else {
        raise(errors::DesktopError, "keys must be a key name or a list of key names, not " + type_name(keys) + " " + shown(keys) +
                                        "; nothing was pressed");
    }
    if (names.empty()) raise(errors::DesktopError, "keys " + shown(keys) + " names no key; nothing was pressed");
    if (names.size() > kMaxKeysPerCombination)
        raise(errors::DesktopError, "keys " + shown(keys) + " presses " + std::to_string(names.size()) + " keys together, at most " +
                                        std::to_string(kMaxKeysPerCombination) + " are allowed; nothing was pressed");
    return names;
}

void check_typed_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(errors::DesktopError, "text must be text, not " + type_name(text) + " " + shown(text) + "; nothing was typed");
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        raise(errors::DesktopError, "text holds a lone surrogate, which no keyboard can type; nothing was typed");
    }
    if (std::string_view(utf8, static_cast<std::size_t>(size)).find('\0') != std::string_view::npos)
        raise(errors::DesktopError, "text holds a NUL character, which no keyboard can type; nothing was typed");
}

void check_typed_length(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length > kMaxTypedChars)
        raise(errors::DesktopError, "text is " + std::to_string(length) + " characters long, and one type action types at most " +
                                        std::to_string(kMaxTypedChars) + "; nothing was typed (type longer text in parts)");
}

void check_button(py::handle button) {
    if (!PyUnicode_Check(button.ptr()))
        raise(errors::DesktopError, "button must be 'left', 'right' or 'middle', not " + type_name(button) + " " + shown(button));
}

namespace {
py::object point_value(py::handle point, const char *axis, py::handle path) {
    if (!PyDict_Check(point.ptr()))
        raise(errors::DesktopError, "drag path points must be maps with 'x' and 'y', not " + type_name(point) + " " + shown(point) +
                                        " (path " + shown(path) + ")");
    PyObject *v = PyDict_GetItemString(point.ptr(), axis);  // borrowed
    if (!v) raise(errors::DesktopError, "drag path point " + shown(point) + " has no '" + axis + "'");
    return py::reinterpret_borrow<py::object>(v);
}
}  // namespace

std::optional<std::pair<py::object, py::object>> drag_ends(py::handle path) {
    if (!PyList_Check(path.ptr()) && !PyTuple_Check(path.ptr()))
        raise(errors::DesktopError, "drag path must be a list of maps with 'x' and 'y', not " + type_name(path) + " " + shown(path));
    py::sequence points = py::reinterpret_borrow<py::sequence>(path);
    for (py::handle point : points) {
        point_value(point, "x", path);
        point_value(point, "y", path);
    }
    if (points.size() < 2) return std::nullopt;
    return std::make_pair(py::reinterpret_borrow<py::object>(points[0]), py::reinterpret_borrow<py::object>(points[points.size() - 1]));
}

double wait_seconds(py::handle ms) {
    refuse_non_numbers(ms, "ms");
    std::optional<long long> i = index_of(ms);
    double d = i ? static_cast<double>(*i) : float_of(ms, "ms");
    if (std::isnan(d)) not_a_number(ms, "ms");
    return std::clamp(d, 0.0, kMaxWaitMs) / 1000.0;
}

// -- checks where values enter -----------------------------------------------------

namespace {

long long extent_of(py::handle size, int axis) { return py::cast<long long>(size[py::int_(axis)]); }

// The sandbox's own screen size as two positive ints.
Coro screen_of(py::object sandbox) {
    py::object size = co_await call_method(sandbox, n_get_dimensions);
    co_return screen_tuple(checked_screen_size(size));
}

py::int_ coordinate(py::handle value, const char *what, py::handle size) {
    return py::int_(screen_coordinate(value, what, extent_of(size, what[0] == 'x' ? 0 : 1)));
}

bool has_coordinates(const std::string &action) {
    for (const char *name : {"click", "double_click", "right_click", "move", "scroll", "drag", "left_mouse_down", "left_mouse_up"})
        if (action == name) return true;
    return false;
}

}  // namespace

Coro checked_action_args(py::object sandbox, std::string action, py::tuple args) {
    if (action == "type") {
        check_typed_text(args[0]);
        check_typed_length(args[0]);
        co_return args;
    }
    if (action == "keypress") {
        py::object keys = args[0];
        for (py::handle name : key_names_of(keys)) checked_key_name(name, keys);
        // A list goes on as a list of its own, so nothing changes it after the check.
        co_return py::make_tuple(PyUnicode_Check(keys.ptr()) ? keys : py::object(py::list(keys)));
    }
    if (action == "wait") {
        co_return py::make_tuple(py::int_(std::llround(wait_seconds(args[0]) * 1000.0)));
    }
    if (!has_coordinates(action)) co_return args;

    // Values that are no numbers cost no call of get_dimensions().
    py::list points;
    if (action == "drag") {
        drag_ends(args[0]);
        for (py::handle point : args[0]) {
            whole_number(point[py::str("x")], "x");
            whole_number(point[py::str("y")], "y");
        }
    } else {
        for (std::size_t i = 0; i < 2; ++i)
            if (!args[i].is_none() || (action != "left_mouse_down" && action != "left_mouse_up")) whole_number(args[i], i == 0 ? "x" : "y");
    }
    if (action == "click") {
        py::object button = args[2];
        check_button(button);
        const std::string b = str_of(button);
        if (b != "left" && b != "right" && b != "middle")
            raise(errors::DesktopError, "button must be 'left', 'right' or 'middle', not " + shown(button));
    }
    if (action == "scroll") {
        scroll_notches(args[2], "scroll_x");
        scroll_notches(args[3], "scroll_y");
    }
    if ((action == "left_mouse_down" || action == "left_mouse_up") && args[0].is_none() && args[1].is_none()) co_return args;

    py::object size = co_await screen_of(sandbox);
    if (action == "drag") {
        py::list path;
        for (py::handle point : args[0]) {
            py::dict p;
            p["x"] = coordinate(point[py::str("x")], "x", size);
            p["y"] = coordinate(point[py::str("y")], "y", size);
            path.append(p);
        }
        co_return py::make_tuple(path);
    }
    py::list out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        py::object v = args[i];
        if (i < 2) {
            out.append(v.is_none() ? v : py::object(coordinate(v, i == 0 ? "x" : "y", size)));
        } else if (action == "scroll") {
            out.append(py::int_(scroll_notches(v, i == 2 ? "scroll_x" : "scroll_y")));
        } else {
            out.append(v);
        }
    }
    co_return py::tuple(out);
}

// -- screen sizes and screenshots ---------------------------------------------------

ScreenSize checked_screen_size(py::handle size) {
    bool pair = (PyTuple_Check(size.ptr()) || PyList_Check(size.ptr())) && py::len(size) == 2;
    bool within = true;
    ScreenSize out;
    if (pair) {
        for (int axis = 0; axis < 2; ++axis) {
            py::object v = size[py::int_(axis)];
            const bool positive_int = PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()) &&
                                      PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT) == 1;
            if (!positive_int) {
                pair = false;
                break;
            }
            int overflow = 0;
            long long side = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (side == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow || side > kMaxScreenSide) within = false;
            (axis == 0 ? out.width : out.height) = side;
        }
    }
    if (!pair) raise(errors::DesktopError, "get_dimensions() gave " + shown(size) + ", not a (width, height) pair of positive ints");
    if (!within)
        raise(errors::DesktopError, "get_dimensions() gave " + shown(size) + ", beyond the " + std::to_string(kMaxScreenSide) +
                                        " pixels X allows a screen side");
    return out;
}

py::tuple screen_tuple(ScreenSize size) { return py::make_tuple(py::int_(size.width), py::int_(size.height)); }

ScreenSize screenshot_bound(std::optional<ScreenSize> screen) {
    if (!screen) return {kUnknownScreenSide, kUnknownScreenSide};
    return {2 * screen->width, 2 * screen->height};
}

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kIendChunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
// Signature, then the IHDR chunk: length, type, 13 bytes of data, CRC.
constexpr std::size_t kPngHead = 8 + 4 + 4 + 13 + 4;
constexpr std::size_t kSmallestPng = kPngHead + sizeof kIendChunk;

std::uint32_t big_endian(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t crc32_of(const unsigned char *p, std::size_t n) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

std::string pixels(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

ScreenshotProblem no_png(const std::string &why, std::uint64_t size, const char *unit) {
    return {ScreenshotProblem::not_png, "screenshot produced no PNG image (" + why + "; " + std::to_string(size) + " " + unit + ")"};
}

// The signature and the IHDR chunk (kPngHead bytes), for an image of `size`
// bytes in all.
std::optional<ScreenshotProblem> head_problem(const unsigned char *head, std::uint64_t size, ScreenSize bound, const char *unit) {
    if (std::memcmp(head, kPngSignature, sizeof kPngSignature) != 0) return no_png("no PNG signature", size, unit);
    const unsigned char *chunk = head + 8;
    if (big_endian(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) return no_png("no IHDR chunk first", size, unit);
    if (crc32_of(chunk + 4, 17) != big_endian(chunk + 21)) return no_png("a damaged IHDR chunk", size, unit);
    const std::uint64_t w = big_endian(chunk + 8), h = big_endian(chunk + 12);
    const unsigned depth = chunk[16], color = chunk[17];
    unsigned channels = 0;
    bool depth_ok = false;
    switch (color) {
    case 0: channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 2: channels = 3, depth_ok = depth == 8 || depth == 16; break;
    case 3: channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 4: channels = 2, depth_ok = depth == 8 || depth == 16; break;
    case 6: channels = 4, depth_ok = depth == 8 || depth == 16; break;
    default: break;
    }
    if (w == 0 || h == 0 || !depth_ok || chunk[18] != 0 || chunk[19] != 0 || chunk[20] > 1)
        return no_png("an IHDR chunk no PNG decoder takes", size, unit);
    if (w > static_cast<std::uint64_t>(bound.width) || h > static_cast<std::uint64_t>(bound.height))
        return ScreenshotProblem{ScreenshotProblem::too_large, "screenshot of " + pixels(w, h) + " pixels is larger than the " +
                                                                   pixels(bound.width, bound.height) +
                                                                   " pixels this screen can show; it was not decoded"};
    // The image data stored without compression, filter bytes, chunk
    // headers and a megabyte of other chunks: no encoder writes more.
    const std::uint64_t raw = ((w * channels * depth + 7) / 8 + 1) * h;
    const std::uint64_t most = raw + raw / 8 + (std::uint64_t{1} << 20);
    if (size > most)
        return ScreenshotProblem{ScreenshotProblem::too_large, "screenshot of " + std::to_string(size) + " " + unit +
                                                                   " is larger than a PNG image of " + pixels(w, h) +
                                                                   " pixels can be; it was not decoded"};
    return std::nullopt;
}

std::optional<ScreenshotProblem> tail_problem(const unsigned char *tail, std::uint64_t size, const char *unit) {
    if (std::memcmp(tail, kIendChunk, sizeof kIendChunk) != 0) return no_png("no IEND chunk at its end: cut short", size, unit);
    return std::nullopt;
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes whole groups of four characters; `in` holds only alphabet
// characters and padding at its very end.
std::string base64_decoded(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
        std::uint32_t v = 0;
        int pads = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int d = in[i + j] == '=' ? (++pads, 0) : base64_value(static_cast<unsigned char>(in[i + j]));
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pads < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pads < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

// The characters of `text` are base64 of whole groups: its alphabet, and,
// when it is the whole text (not only its start), at most two '=' at its
// very end.
bool base64_text(std::string_view text, bool whole) {
    if (text.size() % 4 != 0) return false;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (base64_value(c) >= 0) continue;
        if (whole && c == '=' && i + 2 >= n && (i + 1 == n || text[n - 1] == '=')) continue;
        return false;
    }
    return true;
}

const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

}  // namespace

std::optional<ScreenshotProblem> png_problem(std::string_view data, ScreenSize bound) {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    if (data.size() < kSmallestPng) return no_png(data.empty() ? "nothing" : "too short", data.size(), "bytes");
    if (auto problem = head_problem(p, data.size(), bound, "bytes")) return problem;
    return tail_problem(p + data.size() - sizeof kIendChunk, data.size(), "bytes");
}

std::optional<ScreenshotProblem> png_base64_problem(py::handle text, ScreenSize bound) {
    std::string_view chars;
    Py_buffer view{};
    bool have_view = false;
    if (PyUnicode_Check(text.ptr())) {
        if (!PyUnicode_IS_ASCII(text.ptr()))
            return ScreenshotProblem{ScreenshotProblem::not_base64, "screenshot gave text that is no base64"};
        chars = std::string_view(static_cast<const char *>(PyUnicode_DATA(text.ptr())),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    } else if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr())) {
        if (PyObject_GetBuffer(text.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        have_view = true;
        chars = std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
    } else {
        std::string got = text.is_none() ? std::string("None") : "a value of type " + type_name(text);
        return ScreenshotProblem{ScreenshotProblem::not_base64, "screenshot gave " + got + ", not base64 text of a PNG image"};
    }
    ScopeExit released([&] {
        if (have_view) PyBuffer_Release(&view);
    });
    const char *unit = "bytes once decoded";
    if (chars.empty()) return no_png("nothing", 0, unit);
    constexpr std::size_t kHeadChars = (kPngHead + 2) / 3 * 4;  // 44: whole groups holding the head
    const ScreenshotProblem no_base64{ScreenshotProblem::not_base64, "screenshot gave text that is no base64 (" +
                                                                        std::to_string(chars.size()) + " characters)"};
    if (chars.size() % 4 != 0 || !base64_text(chars.substr(0, std::min(chars.size(), kHeadChars)), chars.size() <= kHeadChars))
        return no_base64;
    const std::size_t pads = (chars.back() == '=') + (chars.size() > 1 && chars[chars.size() - 2] == '=');
    const std::uint64_t size = chars.size() / 4 * 3 - pads;
    if (size < kSmallestPng) {
        if (!base64_text(chars, true)) return no_base64;
        return no_png("too short", size, unit);
    }
    std::string head = base64_decoded(chars.substr(0, kHeadChars));
    if (auto problem = head_problem(bytes_of(head), size, bound, unit)) return problem;
    // Only now the whole text, whose length the head has bounded.
    if (!base64_text(chars, true)) return no_base64;
    std::string tail = base64_decoded(chars.substr(chars.size() - 20));
    return tail_problem(bytes_of(tail) + tail.size() - sizeof kIendChunk, size, unit);
}

void check_png(std::string_view data, ScreenSize bound) {
    if (auto problem = png_problem(data, bound)) raise(errors::DesktopError, problem->message);
}

void check_png_base64(py::handle text, ScreenSize bound) {
    if (auto problem = png_base64_problem(text, bound)) raise(errors::DesktopError, problem->message);
}

namespace {

// The screen sizes of the sandboxes whose screenshots were checked, kept
// with the sandbox object (weakly: the entry goes with it).
constinit ImportedName known_screens{"mirel_computer_use.sandbox.base", "_SCREENS"};
constinit ImportedName weak_key_dictionary{"weakref", "WeakKeyDictionary"};

std::optional<ScreenSize> kept_screen(py::handle sandbox) {
    try {
        py::object kept = known_screens().attr("get")(sandbox);
        if (kept.is_none()) return std::nullopt;
        return ScreenSize{kept[py::int_(0)].cast<long long>(), kept[py::int_(1)].cast<long long>()};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // an object that cannot be referred to weakly: nothing kept
    }
    return std::nullopt;
}

void keep_screen(py::handle sandbox, ScreenSize size) {
    try {
        known_screens()[sandbox] = screen_tuple(size);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
}

// The sandbox's screen, measured now; none when get_dimensions() failed
// with anything but DesktopError (which goes to the caller, as does a size
// that is none).
Coro measured_screen(py::object sandbox) {
    Outcome asked = co_await try_await(call_method(sandbox, n_get_dimensions));
    if (!asked) {
        if (!asked.matches(PyExc_Exception) || asked.matches(errors::DesktopError)) asked.rethrow();
        co_return py::none();
    }
    ScreenSize size = checked_screen_size(asked.value());
    keep_screen(sandbox, size);
    co_return screen_tuple(size);
}

std::optional<ScreenSize> screen_from(py::handle measured) {
    if (measured.is_none()) return std::nullopt;
    return ScreenSize{measured[py::int_(0)].cast<long long>(), measured[py::int_(1)].cast<long long>()};
}

Coro problem_of(py::object sandbox, py::object text) {
    std::optional<ScreenSize> screen = kept_screen(sandbox);
    const bool kept = screen.has_value();
    if (!kept) {
        py::object measured = co_await measured_screen(sandbox);
        screen = screen_from(measured);
    }
    std::optional<ScreenshotProblem> problem = png_base64_problem(text, screenshot_bound(screen));
    if (problem && problem->kind == ScreenshotProblem::too_large && kept) {
        py::object measured = co_await measured_screen(sandbox);
        screen = screen_from(measured);
        problem = png_base64_problem(text, screenshot_bound(screen));
    }
    if (!problem) co_return py::none();
    co_return py::make_tuple(py::int_(static_cast<int>(problem->kind)), py::str(problem->message));
}

}  // namespace

Coro checked_dimensions(py::object sandbox) {
    py::object size = co_await call_method(sandbox, n_get_dimensions);
    ScreenSize checked = checked_screen_size(size);
    keep_screen(sandbox, checked);
    co_return screen_tuple(checked);
}

Coro screenshot_problem(py::object sandbox, py::object text) { co_return co_await problem_of(std::move(sandbox), std::move(text)); }

Coro checked_screenshot(py::object sandbox, py::object text) {
    py::object problem = co_await problem_of(sandbox, text);
    if (!problem.is_none()) raise(errors::DesktopError, str_of(problem[py::int_(1)]));
    co_return text;
}

namespace base {
namespace {

constexpr const char *kModule = "mirel_computer_use.sandbox.base";

py::str describe(py::object exc, std::string op, py::object url) { return py::str(describe_exception(exc, op, url)); }

py::object key_of(py::object name) {
    if (!PyUnicode_Check(name.ptr())) return py::none();
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return py::none();
    }
    std::optional<std::string> key = desktop_key(std::string(utf8, static_cast<std::size_t>(size)));
    return key ? py::object(py::str(*key)) : py::object(py::none());
}

py::dict model_dump(py::object self) {
    py::dict d;
    d["type"] = py::type::of(self).attr("__name__");
    return d;
}

// A reference reaches this from a resume token, which anyone can write (a
// tool argument a steered model passes on): the base deletes only what is
// a snapshot by kind and what the provider does not deny being one of its
// snapshots, so a token naming a template or the image new desktops start
// from deletes nothing. A provider that cannot tell (None, the base's own
// answer) keeps the deletion it always had; the runner's release still
// refuses the configured sandbox_image for it.
Coro release_ref(py::object self, py::object ref, py::object kind) {
    if (!PyUnicode_Check(kind.ptr()) || !equals(kind, "snapshot"))
        raise(errors::SnapshotError,
              type_name(self) + " releases only snapshots: " + repr_of(ref) + " is of kind " + repr_of(kind) + "; nothing was deleted.");
    py::object confirmed = co_await self.attr("is_snapshot")(ref);
    if (!confirmed.is_none() && !truthy(confirmed))
        raise(errors::SnapshotError,
              type_name(self) + " does not confirm " + repr_of(ref) + " as one of its snapshots; nothing was deleted.");
    co_await self.attr("delete_snapshot")(ref);
    co_return py::none();
}

Coro cannot_tell(py::object, py::object) { co_return py::none(); }

Coro stream_ready_at_once(py::object, py::object) { co_return py::bool_(true); }

bool no_persistence(py::object) { return false; }
py::object no_sandbox_id(py::object) { return py::none(); }
py::list no_extra_tools(py::object) { return py::list(); }
py::object nothing_to_add(py::object, py::object) { return py::none(); }

void init_module(py::module_ &m) {
    m.doc() = "The desktop sandbox interface and the wording of back-end failures.";

    def(m, "describe_exception", describe, {"exc", kwonly("op"), kwonly("url", py::none())},
        "Renders a back-end failure as one line: '<op> failed: <module>.<type>: <detail>', followed by\n"
        "' [<url>]' when a non-empty url is given. The detail is the error's text stripped at both ends,\n"
        "or 'no detail' when that is empty.");

    def(m, "_desktop_key", key_of, {"name"}, "The key a key name names in the desktop key table, or None.");
    py::list keys;
    for (const char *key : kKeys) keys.append(py::str(key));
    m.attr("_DESKTOP_KEYS") = py::tuple(keys);
    m.attr("_SCREENS") = weak_key_dictionary()();
    m.attr("_MAX_TYPED_CHARS") = py::int_(kMaxTypedChars);

    // The members with a body here; the others have none of their own.
    // Reached through super(), an abstract member returns None, as an empty
    // Python method would.
    using Declare = void (*)(ClassBuilder &);
    const std::pair<const desktop::Member *, Declare> bodies[] = {
        {&desktop::model_dump, [](ClassBuilder &c) { c.def<desktop::model_dump>(model_dump); }},
        {&desktop::supports_persistence, [](ClassBuilder &c) { c.property<desktop::supports_persistence>(no_persistence); }},
        {&desktop::sandbox_id, [](ClassBuilder &c) { c.property<desktop::sandbox_id>(no_sandbox_id); }},
        {&desktop::is_snapshot, [](ClassBuilder &c) { c.def<desktop::is_snapshot>(cannot_tell); }},
        {&desktop::release_ref, [](ClassBuilder &c) { c.def<desktop::release_ref>(release_ref); }},
        {&desktop::wait_for_stream_ready, [](ClassBuilder &c) { c.def<desktop::wait_for_stream_ready>(stream_ready_at_once); }},
        {&desktop::extra_tools, [](ClassBuilder &c) { c.def<desktop::extra_tools>(no_extra_tools); }},
        {&desktop::describe_failure, [](ClassBuilder &c) { c.def<desktop::describe_failure>(nothing_to_add); }},
    };
    ClassBuilder cls(m, "BaseSandbox");
    cls.base(imp::abc_abc())
        .doc("A remote Linux desktop: lifecycle, snapshots, screen and input actions, files, shell commands and the\n"
             "live stream.\n\n"
             "Providers implement the abstract members; the others have working defaults or raise\n"
             "NotImplementedError naming the provider's class. The object also serves as the computer tool of\n"
             "the cua-agent framework, whose action calls it answers.")
        .attr("deletes_snapshots", py::bool_(true));
    for (const desktop::Member *member : desktop::kInterface) {
        switch (member->role) {
        case desktop::Role::Action:
        case desktop::Role::Abstract:
            cls.abstract_async(member->name, member->param_list(true), member->doc, returns_none);
            break;
        case desktop::Role::Optional:
            cls.optional_async(member->name, member->param_list(true), member->doc);
            break;
        case desktop::Role::AbstractProperty:
            cls.abstract_property(member->name, member->doc, returns_none);
            break;
        case desktop::Role::Provided:
        case desktop::Role::Property: {
            auto body = std::find_if(std::begin(bodies), std::end(bodies), [member](const auto &b) { return b.first == member; });
            if (body == std::end(bodies)) throw std::logic_error(std::string("BaseSandbox has no body for ") + member->name);
            body->second(cls);
            break;
        }
        }
    }
    cls.build();
}

}  // namespace
}  // namespace base

}  // namespace mrcu::sandbox

MRCU_MODULE(mrcu::sandbox::base::kModule, mrcu::sandbox::base::init_module);
