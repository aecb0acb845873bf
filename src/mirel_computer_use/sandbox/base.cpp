// mirel_computer_use.sandbox.base: the desktop sandbox interface every
// provider implements, the wording of back-end failures, and for the shell
// commands the providers run in the desktop the quoting of their words and
// the checks of the values they carry; also the start and end of the
// built-in providers' classes, their destroy's retries and their hooks of the
// exit pass (sandbox/provider.hpp). What the desktop sends
// back (files, captures, command output) is read and checked in
// base_reads.cpp.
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
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/ledger.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/retries.hpp"
#include "mirel_computer_use/sandbox/provider.hpp"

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

std::string qualified_type(py::handle exc) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    std::string module = attr_text(type, "__module__");
    std::string qualname = attr_text(type, "__qualname__");
    if (qualname.empty()) qualname = Py_TYPE(exc.ptr())->tp_name;
    return module.empty() ? qualname : module + "." + qualname;
}

// The error `exc` was raised from, as a traceback shows it: its __cause__,
// else its __context__ unless that is suppressed; null when none.
py::object raised_from(py::handle exc) {
    if (!PyExceptionInstance_Check(exc.ptr())) return {};
    py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(exc.ptr()));
    if (cause) return cause;
    if (reinterpret_cast<PyBaseExceptionObject *>(exc.ptr())->suppress_context) return {};
    return py::reinterpret_steal<py::object>(PyException_GetContext(exc.ptr()));
}
}  // namespace

std::string failure_detail(py::handle exc) {
    std::string previous = text_of(exc);
    std::string detail = previous.empty() ? std::string("no detail") : previous;
    // An SDK that wraps a transport failure words it with the transport
    // error's text, which is empty for a connection reset (httpx.ReadError):
    // the types and texts of the errors beneath tell an outage from a
    // refusal. Their texts come from outside (a server's words, a URL with
    // its credentials), so URLs in them lose their secrets.
    std::string causes;
    std::vector<py::object> seen{py::reinterpret_borrow<py::object>(exc)};
    for (py::object cause = raised_from(exc); cause; cause = raised_from(cause)) {
        if (std::any_of(seen.begin(), seen.end(), [&](const py::object &s) { return s.is(cause); })) break;
        if (seen.size() > kMaxCauses) {
            causes += "; ...";
            break;
        }
        seen.push_back(cause);
        std::string text = text_of(cause);
        causes += (causes.empty() ? "" : "; ") + qualified_type(cause);
        // A text the error above ends with (an SDK's message quotes its
        // cause's) is not repeated: the type is what it adds.
        bool quoted = !text.empty() && previous.size() >= text.size() &&
                      previous.compare(previous.size() - text.size(), text.size(), text) == 0;
        if (text.empty()) {
            causes += ": no detail";
        } else if (!quoted) {
            causes += ": " + str_of(urls::without_secrets(py::str(text)));
        }
        previous = std::move(text);
    }
    return causes.empty() ? detail : detail + " (caused by " + causes + ")";
}

std::string describe_exception(py::handle exc, const std::string &op, py::handle url) {
    std::string message = op + " failed: " + qualified_type(exc) + ": " + failure_detail(exc);
    if (!url.is_none()) {
        std::string target = str_of(url);
        if (!target.empty()) message += " [" + target + "]";
    }
    return message;
}

void check_snapshot_id(py::handle ref, const std::string &provider) {
    if (PyUnicode_Check(ref.ptr()) && PyUnicode_GET_LENGTH(ref.ptr()) > 0) return;
    raise(errors::ResumeError, provider + " resume_from needs a snapshot id (non-empty text), got " + repr_of(ref));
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
        raise(errors::DesktopError,
              std::string(what) + "=" + shown(value) + " is outside the screen (0 to " + std::to_string(extent - 1) + ")");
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

// Other names of those keys, one row per name (lower case; a name of one
// character as it is) with the key it names, and the keys a provider presses
// by a name of its own: one column per provider, empty where it presses the
// key itself. E2B's column holds the E2B SDK's names (its press() has always
// sent "ctrl" as Control_L, "meta" as Meta_L); E2B looks a name up after its
// own normalisation (lower case, "ctrl" written "control"), so it meets
// "ctrlleft" as "controlleft" and "Break" as "break". OpenSandbox's column
// holds its key map's names ("meta" is super there) and pyautogui's sided
// modifiers. xdotool's own ctrl, alt, shift and super are the left-hand
// keys, so the columns differ in the key pressed only for "meta" and the
// sided names. A provider's name is a key of kKeys too: the table stays the
// one gatekeeper of what a desktop is sent.
struct KeyName {
    const char *name;
    const char *key;
    const char *e2b = nullptr;
    const char *opensandbox = nullptr;
};
constexpr KeyName kKeyNames[] = {
    // name            key                 E2B                 OpenSandbox
    {"ctrl",          "ctrl",             "Control_L"},
    {"control",       "ctrl",             "Control_L"},
    {"alt",           "alt",              "Alt_L"},
    {"shift",         "shift",            "Shift_L"},
    {"super",         "super",            "Super_L"},
    {"meta",          "meta",             "Meta_L",           "super"},
    {"cmd",           "super",            "Super_L"},
    {"command",       "super",            "Super_L"},
    {"win",           "super",            "Super_L"},
    {"windows",       "super",            "Super_L"},
    {"ctrlleft",      "ctrl",             nullptr,            "Control_L"},
    {"ctrlright",     "ctrl",             nullptr,            "Control_R"},
    {"altleft",       "alt",              nullptr,            "Alt_L"},
    {"altright",      "alt",              nullptr,            "Alt_R"},
    {"shiftleft",     "shift",            nullptr,            "Shift_L"},
    {"shiftright",    "shift",            nullptr,            "Shift_R"},
    {"winleft",       "super",            nullptr,            "Super_L"},
    {"winright",      "super",            nullptr,            "Super_R"},
    {"controlleft", "ctrl"}, {"controlright", "ctrl"}, {"optionleft", "alt"}, {"optionright", "alt"},
    {"option", "alt"},
    {"control_left", "Control_L"}, {"control_right", "Control_R"}, {"ctrl_l", "Control_L"}, {"ctrl_r", "Control_R"},
    {"shift_left", "Shift_L"}, {"shift_right", "Shift_R"}, {"alt_left", "Alt_L"}, {"alt_right", "Alt_R"},
    {"super_left", "Super_L"}, {"super_right", "Super_R"},
    {"enter", "Return"}, {"\n", "Return"}, {"\r", "Return"}, {"esc", "Escape"}, {"\t", "Tab"}, {" ", "space"},
    {"del", "Delete"}, {"ins", "Insert"}, {"bksp", "BackSpace"},
    {"pageup", "Page_Up"}, {"pgup", "Page_Up"}, {"pagedown", "Page_Down"}, {"pgdn", "Page_Down"},
    {"printscreen", "Print"}, {"prntscrn", "Print"}, {"prtsc", "Print"}, {"prtscr", "Print"},
    {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"}, {"scrolllock", "Scroll_Lock"}, {"break", "Pause"},
    {"apps", "Menu"}, {"volumeup", "XF86AudioRaiseVolume"}, {"volumedown", "XF86AudioLowerVolume"}, {"volumemute", "XF86AudioMute"},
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

// One character is one key as written: "A" is not "a", and "!" is a name of
// its own; longer names are matched without regard to case.
std::string folded(const std::string &name) { return name.size() == 1 ? name : ascii_lower(name); }

const KeyName *key_row(const std::string &folded_name) {
    for (const KeyName &row : kKeyNames)
        if (folded_name == row.name) return &row;
    return nullptr;
}

// The key of the table itself: a key as written, then a row's, then a key
// written in other letter case ("Break" is a key of its own, "break" names
// Pause).
std::optional<std::string> table_key(const std::string &name) {
    if (name.empty()) return std::nullopt;
    for (const char *key : kKeys)
        if (name == key) return name;
    const std::string lower = folded(name);
    if (const KeyName *row = key_row(lower)) return std::string(row->key);
    if (name.size() == 1) return std::nullopt;
    for (const char *key : kKeys)
        if (lower == ascii_lower(key)) return std::string(key);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> desktop_key(const std::string &name, KeyNames names) {
    std::optional<std::string> key = table_key(name);
    if (!key || names == KeyNames::desktop) return key;
    const KeyName *row = key_row(folded(name));
    const char *own = !row ? nullptr : names == KeyNames::e2b ? row->e2b : row->opensandbox;
    return own ? std::optional<std::string>(own) : key;
}

std::string checked_key_name(py::handle name, py::handle keys, KeyNames names) {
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
        if (first != std::string_view::npos)
            key = desktop_key(std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1)), names);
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
        raise(errors::DesktopError,
              "keys must be a key name or a list of key names, not " + type_name(keys) + " " + shown(keys) + "; nothing was pressed");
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
        raise(errors::DesktopError,
              "get_dimensions() gave " + shown(size) + ", beyond the " + std::to_string(kMaxScreenSide) + " pixels a screen side may have");
    if (out.width * out.height > kMaxScreenPixels)
        raise(errors::DesktopError,
              "get_dimensions() gave " + shown(size) + ", more than the " + std::to_string(kMaxScreenPixels) + " pixels a screen may have");
    return out;
}

py::tuple screen_tuple(ScreenSize size) { return py::make_tuple(py::int_(size.width), py::int_(size.height)); }

ScreenSize screenshot_bound(std::optional<ScreenSize> screen) {
    if (!screen) return {kMaxScreenSide, kMaxScreenSide};
    return {std::min(2 * screen->width, kMaxScreenSide), std::min(2 * screen->height, kMaxScreenSide)};
}

// -- the built-in providers' classes ------------------------------------------------

namespace provider {
namespace {
py::object max_file_bytes_of(py::object self) { return py::int_(settings_of(self).max_file_bytes); }
void set_max_file_bytes(py::object self, py::object value) { settings_of(self).max_file_bytes = value.cast<long long>(); }
bool persistent(py::object) { return true; }
}  // namespace

ClassBuilder &detail::begin_class(ClassBuilder &cls) {
    return cls.base(base_sandbox())
        .native()
        .property("_max_file_bytes", max_file_bytes_of, set_max_file_bytes, "The most bytes read_file reads (max_retrieved_file_bytes).")
        .property<desktop::supports_persistence>(persistent);
}

ClassBuilder &declare_exit_pass(ClassBuilder &cls, ExitPass pass) {
    cls.def<desktop::destroy_at_exit>(pass.destroy, "At the interpreter's exit: kills the desktop with the SDK's blocking call.")
        .def<desktop::delete_snapshot_at_exit>(
            pass.delete_snapshot, "At the interpreter's exit: deletes a snapshot this process took (or a replaced token's that a "
                                  "release\nconfirmed as the provider's) with the SDK's blocking call.");
    if (pass.abandon)
        cls.def(desktop::kAbandonCreations, pass.abandon, {"self"},
                "The loop waiting for this object's creations ended: what they make is ended as they return; a\n"
                "desktop made already becomes the object's own, and the ids of the snapshots made already are returned.");
    return cls;
}

namespace {
// The module itself, read at each destroy: its window may be set at run time.
constinit ImportedName base_module{"mirel_computer_use.sandbox.base"};
}  // namespace

Coro end_with_retries(py::object attempt) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    const double window = base_module().attr("_DESTROY_RETRY_SECONDS").cast<double>();
    const double first = loop_time(loop);
    double pause = 0.5;
    while (true) {
        Outcome ended = co_await try_await(attempt());
        if (ended) co_return py::none();
        if (loop_time(loop) + pause - first > window) co_return urls::without_secrets(py::str(failure_detail(ended.error())));
        co_await imp::asyncio_sleep()(pause);
        pause = std::min(pause * 2, 4.0);
    }
}

ClassBuilder &end_class(ClassBuilder &cls) {
    py::object retry = observability::retry_provision()();
    return cls.decorate("provision", retry).decorate("resume_from", retry);
}
}  // namespace provider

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
    // What the exit may delete once more should this deletion fail or be
    // cut short: nothing before this point.
    ledger::confirm_ref(ref);
    co_await self.attr("delete_snapshot")(ref);
    co_return py::none();
}

Coro cannot_tell(py::object, py::object) { co_return py::none(); }

Coro stream_ready_at_once(py::object, py::object) { co_return py::bool_(true); }

bool no_persistence(py::object) { return false; }
py::object no_sandbox_id(py::object) { return py::none(); }
py::list no_extra_tools(py::object) { return py::list(); }
py::object nothing_to_add(py::object, py::object) { return py::none(); }

[[noreturn]] void no_blocking_call(py::handle self, const char *hook) {
    raise(PyExc_NotImplementedError, type_name(self) + " has no blocking " + hook + "()");
}
py::object cannot_destroy_at_exit(py::object self, py::object) { no_blocking_call(self, desktop::destroy_at_exit.name); }
py::object cannot_delete_at_exit(py::object self, py::object, py::object) { no_blocking_call(self, desktop::delete_snapshot_at_exit.name); }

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
    // The other names, (name, key, E2B's name of the key, OpenSandbox's),
    // None where a provider presses the key by the table's name.
    py::list names;
    for (const KeyName &row : kKeyNames) {
        auto own = [](const char *name) { return name ? py::object(py::str(name)) : py::object(py::none()); };
        names.append(py::make_tuple(row.name, row.key, own(row.e2b), own(row.opensandbox)));
    }
    m.attr("_KEY_NAMES") = py::tuple(names);
    m.attr("_SCREENS") = imp::weakref_weak_key_dictionary()();
    m.attr("_MAX_TYPED_CHARS") = py::int_(kMaxTypedChars);
    m.attr("_DESTROY_RETRY_SECONDS") = py::float_(20.0);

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
        {&desktop::destroy_at_exit, [](ClassBuilder &c) { c.def<desktop::destroy_at_exit>(cannot_destroy_at_exit); }},
        {&desktop::delete_snapshot_at_exit, [](ClassBuilder &c) { c.def<desktop::delete_snapshot_at_exit>(cannot_delete_at_exit); }},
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
