// The desktop sandbox interface every provider implements, and the wording
// of back-end failures.
//
// `BaseSandbox` is an ordinary abstract Python class (its base is abc.ABC):
// providers subclass it in C++ or in Python. Its default members reach the
// object's other members through attribute lookup, so a Python override is
// what runs. The agent framework receives provider objects as its computer
// tool and binds `inspect.signature(method)` before every action, so every
// member declares its real parameters.
#include "mirel_computer_use/sandbox/base.hpp"

#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu::sandbox {

namespace {
constexpr const char *kModule = "mirel_computer_use.sandbox.base";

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
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(stripped, &size);
    if (!utf8) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string attr_text(py::handle obj, const char *name) {
    PyObject *value = nullptr;
    if (get_optional_attr(obj.ptr(), name, &value) <= 0) {
        PyErr_Clear();
        return {};
    }
    py::object owned = py::reinterpret_steal<py::object>(value);
    if (!PyUnicode_Check(value)) return {};
    return py::str(owned).cast<std::string>();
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
        std::string target = py::str(url).cast<std::string>();
        if (!target.empty()) message += " [" + target + "]";
    }
    return message;
}

namespace {

// The kind is the provider's business; the base knows only snapshots.
Coro release_ref(py::object self, py::object ref, py::object /*kind*/) {
    co_await self.attr("delete_snapshot")(ref);
    co_return py::none();
}

Coro stream_ready_at_once(py::object, py::object) { co_return py::bool_(true); }

// The body of the abstract members: a provider that reaches one through
// super() gets None, as from an empty Python method.
Coro abstract_body() { co_return py::none(); }

void init_module(py::module_ &m) {
    m.doc() = "The desktop sandbox interface and the wording of back-end failures.";

    m.attr("describe_exception") = make_sync_function(
        FunctionSpec{"describe_exception", "describe_exception", kModule,
                     "Renders a back-end failure as one line: '<op> failed: <module>.<type>: <detail>', followed by\n"
                     "' [<url>]' when a non-empty url is given. The detail is the error's text stripped at both ends,\n"
                     "or 'no detail' when that is empty.",
                     {arg("exc"), kwonly("op"), kwonly("url", py::none())}},
        [](Args &a) -> py::object {
            return py::str(describe_exception(a[0], py::str(a[1]).cast<std::string>(), a[2]));
        });

    const AsyncImpl does_nothing = [](Args &) { return abstract_body(); };
    const Param x = arg("x"), y = arg("y");
    ClassBuilder(m, "BaseSandbox")
        .base(imp::abc_abc())
        .doc("A remote Linux desktop: lifecycle, snapshots, screen and input actions, files, shell commands and the\n"
             "live stream.\n\n"
             "Providers implement the abstract members; the others have working defaults or raise\n"
             "NotImplementedError naming the provider's class. The object also serves as the computer tool of\n"
             "the cua-agent framework, whose action calls it answers.")
        .attr("deletes_snapshots", py::bool_(true))
        .def("model_dump", {arg("self")},
             [](Args &a) -> py::object {
                 py::dict d;
                 d["type"] = py::type::handle_of(a[0]).attr("__name__");
                 return d;
             },
             "A one-entry map naming the object's class under 'type'.")
        .abstract_async("provision", {arg("self")},
                        "Allocates and starts the remote desktop, including its live stream.", does_nothing)
        .abstract_async("destroy", {arg("self")}, "Terminates and releases the remote desktop.", does_nothing)
        .property("supports_persistence", [](Args &) -> py::object { return py::bool_(false); },
                  "True for providers that implement snapshot() and resume_from().")
        .property("sandbox_id", [](Args &) -> py::object { return py::none(); },
                  "The provider's id of the live sandbox while provisioned, otherwise None.")
        .optional_async("snapshot", {arg("self")},
                        "Captures a durable snapshot and returns its id, which resume_from() accepts later.")
        .optional_async("resume_from", {arg("self"), arg("ref"), arg("kind", "snapshot")},
                        "Provisions this not yet provisioned object from an existing reference instead of fresh.")
        .optional_async("delete_snapshot", {arg("self"), arg("ref")},
                        "Deletes a snapshot; one that no longer exists counts as deleted.")
        .def_async("release_ref", {arg("self"), arg("ref"), arg("kind", "snapshot")}, async_impl(&release_ref),
                   "Permanently releases a durable reference: awaits delete_snapshot(ref), whatever the kind.")
        .abstract_async("get_environment", {arg("self")},
                        "The sandbox's operating system: 'windows', 'mac', 'linux' or 'browser'.", does_nothing)
        .abstract_async("get_dimensions", {arg("self")}, "The display size as (width, height) in pixels.", does_nothing)
        .abstract_async("screenshot", {arg("self"), arg("text", py::none())},
                        "The current screen as base64 text of a PNG image; text is an optional annotation.", does_nothing)
        .abstract_async("click", {arg("self"), x, y, arg("button", "left")},
                        "Clicks a mouse button ('left', 'right' or 'middle') at (x, y).", does_nothing)
        .abstract_async("double_click", {arg("self"), x, y}, "Double-clicks the left button at (x, y).", does_nothing)
        .abstract_async("right_click", {arg("self"), x, y}, "Right-clicks at (x, y).", does_nothing)
        .abstract_async("scroll", {arg("self"), x, y, arg("scroll_x"), arg("scroll_y")},
                        "Scrolls with the pointer at (x, y): scroll_x positive to the right, scroll_y positive upward.",
                        does_nothing)
        .abstract_async("type", {arg("self"), arg("text")}, "Types the text through the keyboard.", does_nothing)
        .abstract_async("keypress", {arg("self"), arg("keys")},
                        "Presses keys together: a list is one combination (['ctrl', 'c']), a text one key ('enter').",
                        does_nothing)
        .abstract_async("move", {arg("self"), x, y}, "Moves the pointer to (x, y) without clicking.", does_nothing)
        .abstract_async("drag", {arg("self"), arg("path")},
                        "Drags the mouse along the waypoints, a list of maps with integer 'x' and 'y'.", does_nothing)
        .abstract_async("wait", {arg("self"), arg("ms", 1000)}, "Pauses for ms milliseconds.", does_nothing)
        .abstract_async("left_mouse_down", {arg("self"), arg("x", py::none()), arg("y", py::none())},
                        "Presses and holds the left button, first moving to (x, y) when both are given.", does_nothing)
        .abstract_async("left_mouse_up", {arg("self"), arg("x", py::none()), arg("y", py::none())},
                        "Releases the left button, first moving to (x, y) when both are given.", does_nothing)
        .abstract_async("get_current_url", {arg("self")},
                        "The current URL of a browser sandbox; empty text for a desktop.", does_nothing)
        .abstract_property("stream_url", "The VNC or noVNC URL for watching the live desktop, or None when unavailable.",
                           [](Args &) -> py::object { return py::none(); })
        .def_async("wait_for_stream_ready", {arg("self"), arg("poll_timeout", 15.0)}, async_impl(&stream_ready_at_once),
                   "Waits at most poll_timeout seconds until the live stream accepts connections; True when it did.")
        .optional_async("read_file", {arg("self"), arg("path")}, "The raw bytes of a file inside the sandbox.")
        .optional_async("write_file", {arg("self"), arg("path"), arg("data")}, "Writes raw bytes to a file inside the sandbox.")
        .optional_async("run_command", {arg("self"), arg("cmd")},
                        "Runs a shell command inside the sandbox and returns text describing its output.")
        .optional_async("get_cursor_position", {arg("self")}, "The pointer position as (x, y).")
        .def("extra_tools", {arg("self")}, [](Args &) -> py::object { return py::list(); },
             "Provider-specific tools handed to the agent framework next to the sandbox (a new list each call).")
        .build();
}

}  // namespace

}  // namespace mrcu::sandbox

MRCU_MODULE("mirel_computer_use.sandbox.base", mrcu::sandbox::init_module);
