// The exception hierarchy. Classes are made with `type(...)` so they are
// ordinary Python exception classes: picklable, subclassable, and raised from
// C++ with `mrcu::raise(errors::get("DesktopError"), ...)`.
#include "mirel_computer_use/errors.hpp"

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu::errors {
namespace {

struct ErrorDef {
    const char *name;
    const char *base;  // null: Exception
    const char *doc;
};

constexpr ErrorDef kErrors[] = {
    {"MirelComputerUseError", nullptr, "Base class for all mirel_computer_use errors."},
    {"ConfigError", "MirelComputerUseError", "Configuration is missing, invalid or out of range."},
    {"MirelConnectionError", "MirelComputerUseError", "The sandbox back end or the object store cannot be reached."},
    {"SandboxError", "MirelComputerUseError", "Base class for sandbox errors."},
    {"SandboxProvisionError", "SandboxError", "The remote desktop sandbox could not be allocated."},
    {"SnapshotError", "SandboxError", "Capturing a durable sandbox snapshot failed."},
    {"ResumeError", "SandboxError", "Restoring a sandbox from a resume token failed."},
    {"ProviderMismatchError", "SandboxError",
     "A ResumeToken names another sandbox provider than the active configuration.\n\n"
     "A snapshot reference means something only to the provider that made it."},
    {"AgentError", "MirelComputerUseError", "The computer-use agent met an error it cannot recover from."},
    {"DesktopError", "MirelComputerUseError", "A desktop interaction failed."},
    {"TaskError", "MirelComputerUseError",
     "Base class for task lifecycle errors.\n\n"
     "``resume_token`` holds the ResumeToken captured before the sandbox was torn\n"
     "down, when the task ran under the snapshot disposition, else None."},
    {"TaskFailedError", "TaskError", "The agent loop ended with a failure status."},
    {"TaskCancelledError", "TaskError", "The task was cancelled before completion."},
    {"TakeoverRequiredError", "TaskError",
     "A takeover condition occurred and no on_takeover_needed callback carried it through."},
    {"TakeoverError", "MirelComputerUseError", "Base class for takeover lifecycle errors."},
    {"TakeoverInProgressError", "TakeoverError", "A takeover was requested while one is already active for the task."},
    {"TakeoverNotActiveError", "TakeoverError", "A takeover that is not active was resumed."},
    {"SessionError", "MirelComputerUseError", "Base class for session lifecycle errors."},
    {"SessionBusyError", "SessionError", "The session is already executing a task."},
    {"SessionNotReadyError", "SessionError", "The operation needs sandbox.prepare() to have been called first."},
    {"ArtifactStoreError", "MirelComputerUseError", "An artifact storage operation failed."},
    {"MirelTimeoutError", "MirelComputerUseError", "A task exceeded its configured time-out."},
};

PyObject *g_classes[std::size(kErrors)] = {};

void init_module(py::module_ &m) {
    m.doc() = "Exception hierarchy of mirel_computer_use.";
    py::dict made;
    for (std::size_t i = 0; i < std::size(kErrors); ++i) {
        const ErrorDef &def = kErrors[i];
        py::object base = def.base ? made[def.base] : py::reinterpret_borrow<py::object>(PyExc_Exception);
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = def.name;
        ns["__doc__"] = def.doc;
        if (std::string(def.name) == "TaskError") {
            ns["__init__"] = make_sync_function(
                FunctionSpec{"__init__", "TaskError.__init__", "mirel_computer_use.errors", "",
                             {arg("self"), varargs("args"), kwonly("resume_token", py::none())}},
                // The base gets exactly the positional arguments, so a second
                // positional argument never becomes the token. The base is
                // reached through super() so subclasses that mix in another
                // exception type keep its initialisation.
                [](Args &a) -> py::object {
                    py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type));
                    super(get("TaskError"), a[0]).attr("__init__")(*a[1]);
                    a[0].attr("resume_token") = a[2];
                    return py::none();
                });
        }
        py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(def.name, py::make_tuple(base), ns);
        made[def.name] = cls;
        m.attr(def.name) = cls;
        g_classes[i] = cls.inc_ref().ptr();  // kept for the life of the interpreter
    }
}

}  // namespace

py::handle get(const char *name) {
    for (std::size_t i = 0; i < std::size(kErrors); ++i) {
        if (std::string_view(kErrors[i].name) == name) {
            if (!g_classes[i]) import_module("mirel_computer_use.errors");
            return g_classes[i];
        }
    }
    throw std::logic_error(std::string("unknown error class ") + name);
}

}  // namespace mrcu::errors

MRCU_MODULE("mirel_computer_use.errors", mrcu::errors::init_module);
