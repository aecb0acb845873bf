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
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu::sandbox {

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

std::string checked_key_name(py::handle name, py::handle keys) {
    if (!PyUnicode_Check(name.ptr()))
        raise(errors::DesktopError, "key names must be text, not " + type_name(name) + " (keys " + shown(keys) + "); nothing was pressed");
    std::string text = str_of(name);
    if (text.empty()) raise(errors::DesktopError, "empty key name in " + shown(keys) + "; nothing was pressed");
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        raise(errors::DesktopError, "key name " + shown(name) + " holds a control character; nothing was pressed");
    return text;
}

double wait_seconds(py::handle ms) {
    refuse_non_numbers(ms, "ms");
    std::optional<long long> i = index_of(ms);
    double d = i ? static_cast<double>(*i) : float_of(ms, "ms");
    if (std::isnan(d)) not_a_number(ms, "ms");
    return std::clamp(d, 0.0, kMaxWaitMs) / 1000.0;
}

namespace base {
namespace {

constexpr const char *kModule = "mirel_computer_use.sandbox.base";

py::str describe(py::object exc, std::string op, py::object url) { return py::str(describe_exception(exc, op, url)); }

py::dict model_dump(py::object self) {
    py::dict d;
    d["type"] = py::type::of(self).attr("__name__");
    return d;
}

// The kind is the provider's business; the base knows only snapshots.
Coro release_ref(py::object self, py::object ref, py::object /*kind*/) {
    co_await self.attr("delete_snapshot")(ref);
    co_return py::none();
}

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

    // The members with a body here; the others have none of their own.
    // Reached through super(), an abstract member returns None, as an empty
    // Python method would.
    using Declare = void (*)(ClassBuilder &);
    const std::pair<const desktop::Member *, Declare> bodies[] = {
        {&desktop::model_dump, [](ClassBuilder &c) { c.def<desktop::model_dump>(model_dump); }},
        {&desktop::supports_persistence, [](ClassBuilder &c) { c.property<desktop::supports_persistence>(no_persistence); }},
        {&desktop::sandbox_id, [](ClassBuilder &c) { c.property<desktop::sandbox_id>(no_sandbox_id); }},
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
