// The package's exception classes, named at compile time.
//
// MRCU_ERRORS is the one table of the hierarchy: the module
// `mirel_computer_use.errors` builds its classes from it (in this order, each
// after its base), the package exports every name in it, and each entry is
// also a C++ constant, so a misspelt name is a compile error:
//
//     raise(errors::SnapshotError, "Cannot snapshot: not provisioned.");
//     outcome.raise_from(errors::ResumeError, describe_exception(...));
//     if (outcome.matches(errors::SandboxProvisionError)) outcome.rethrow();
//
// The constants convert to the class (py::handle) where a handle is expected;
// write `.get()` where a template takes any value (py::make_tuple, calls).
#pragma once

#include <cstddef>

#include "binding/capi.hpp"

// X(name, base, doc): `base` is another entry, or Exception for the root.
// The order is that of the package's public surface (each class after its
// base).
#define MRCU_ERRORS(X)                                                                                                          \
    X(MirelComputerUseError, Exception, "Base class for all mirel_computer_use errors.")                                        \
    X(ConfigError, MirelComputerUseError, "Configuration is missing, invalid or out of range.")                                 \
    X(SandboxError, MirelComputerUseError, "Base class for sandbox errors.")                                                    \
    X(SandboxProvisionError, SandboxError, "The remote desktop sandbox could not be allocated.")                                \
    X(SnapshotError, SandboxError, "Capturing a durable sandbox snapshot failed.")                                              \
    X(ResumeError, SandboxError, "Restoring a sandbox from a resume token failed.")                                             \
    X(ProviderMismatchError, SandboxError,                                                                                      \
      "A ResumeToken names another sandbox provider than the active configuration.\n\n"                                         \
      "A snapshot reference means something only to the provider that made it.")                                                \
    X(AgentError, MirelComputerUseError, "The computer-use agent met an error it cannot recover from.")                         \
    X(DesktopError, MirelComputerUseError, "A desktop interaction failed.")                                                     \
    X(TaskError, MirelComputerUseError,                                                                                         \
      "Base class for task lifecycle errors.\n\n"                                                                               \
      "``resume_token`` holds the ResumeToken captured before the sandbox was torn\n"                                           \
      "down, when the task ran under the snapshot disposition, else None.")                                                     \
    X(TaskFailedError, TaskError, "The agent loop ended with a failure status.")                                                \
    X(TaskCancelledError, TaskError, "The task was cancelled before completion.")                                               \
    X(TakeoverRequiredError, TaskError, "A takeover condition occurred and no on_takeover_needed callback carried it through.") \
    X(TakeoverError, MirelComputerUseError, "Base class for takeover lifecycle errors.")                                        \
    X(TakeoverInProgressError, TakeoverError, "A takeover was requested while one is already active for the task.")             \
    X(TakeoverNotActiveError, TakeoverError, "A takeover that is not active was resumed.")                                      \
    X(SessionError, MirelComputerUseError, "Base class for session lifecycle errors.")                                          \
    X(SessionBusyError, SessionError, "The session is already executing a task.")                                               \
    X(SessionNotReadyError, SessionError, "The operation needs sandbox.prepare() to have been called first.")                   \
    X(ArtifactStoreError, MirelComputerUseError, "An artifact storage operation failed.")                                       \
    X(MirelConnectionError, MirelComputerUseError, "The sandbox back end or the object store cannot be reached.")               \
    X(MirelTimeoutError, MirelComputerUseError, "A task exceeded its configured time-out.")

namespace mrcu::errors {

enum class Id : std::size_t {
#define MRCU_ERROR_ID(name, base, doc) name,
    MRCU_ERRORS(MRCU_ERROR_ID)
#undef MRCU_ERROR_ID
};

struct ErrorDef {
    const char *name;
    const char *base;  // "Exception" for the root
    const char *doc;
};

// The table as data, in definition order.
inline constexpr ErrorDef kTable[] = {
#define MRCU_ERROR_DEF(name, base, doc) {#name, #base, doc},
    MRCU_ERRORS(MRCU_ERROR_DEF)
#undef MRCU_ERROR_DEF
};

// The class of one entry. The errors module is imported on first use, so a
// raise from a module that loads before it still finds the class.
class ErrorClass {
public:
    constexpr explicit ErrorClass(Id id) : id_(id) {}
    py::handle get() const;  // borrowed, valid for the life of the interpreter
    operator py::handle() const { return get(); }
    constexpr const char *name() const { return kTable[static_cast<std::size_t>(id_)].name; }

private:
    Id id_;
};

#define MRCU_ERROR_CONST(name, base, doc) inline constexpr ErrorClass name{Id::name};
MRCU_ERRORS(MRCU_ERROR_CONST)
#undef MRCU_ERROR_CONST

}  // namespace mrcu::errors
