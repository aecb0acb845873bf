// mirel_computer_use: the extension's entry point, the package itself. It
// installs the submodule finder and loads the modules that load with it.
#include "binding/coro.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/members.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu {
namespace {

// Becomes the package's `__doc__` through m.doc(). The raw literal ends only at `)doc"`, so
// quotes, parentheses and backslashes need no escaping. pybind11 decodes the text as UTF-8, and
// the dash in the first line is not ASCII, so the file must stay saved as UTF-8.
constexpr const char *kDoc = R"doc(Mirel Computer Use SDK — desktop automation via natural-language prompts.

A two-layer asynchronous interface for running computer-use tasks against
remote Linux desktop sandboxes.

Layer 1 (streaming): ``await client.run(prompt)`` returns the stream of the
task's events, an async context manager that frees the desktop when left.

Layer 2 (explicit control)::

    async with client.session() as session:
        await session.sandbox.prepare()
        await session.desktop.click(100, 200)
        task = await session.task.create("Now open the terminal")
        result = await session.task.wait(task.task_id)

Quick start::

    import asyncio

    from mirel_computer_use import MirelComputerUseClient


    async def main() -> None:
        client = MirelComputerUseClient()  # settings from MRCU_* variables and ./.env
        async with await client.run("Open the file manager") as stream:
            async for event in stream:
                if event.event_type == "SANDBOX_READY":
                    print("watch live:", event.stream_url)
                elif event.event_type == "STEP_COMPLETED" and event.action is not None:
                    print("step", event.step_index, event.action.type)
                elif event.event_type == "TASK_COMPLETED" and event.result is not None:
                    print("done:", event.result.output)
                elif event.event_type == "TASK_FAILED":
                    print("failed:", event.error)


    asyncio.run(main())
)doc";

// Modules that load with the package, in load order: the client's own
// dependencies (configuration, errors, observability, registry, sessions
// with the agent runtime, the event stream), the registry's built-in
// providers among them. The Agent-S agent, its usage accounting, the
// OpenSandbox provider, the Layer 2 accessors and the setup command load
// when first imported.
constexpr const char *kEagerModules[] = {
    "mirel_computer_use._urls",
    "mirel_computer_use.errors",
    "mirel_computer_use.observability",
    "mirel_computer_use.observability.logging",
    "mirel_computer_use.config",
    "mirel_computer_use.observability.metrics",
    "mirel_computer_use.observability.tracing",
    "mirel_computer_use.types",
    "mirel_computer_use.agent",
    "mirel_computer_use.agent.base",
    "mirel_computer_use.agent._takeover",
    "mirel_computer_use.agent.cua",
    "mirel_computer_use.artifact",
    "mirel_computer_use.artifact.base",
    "mirel_computer_use.observability.retries",
    "mirel_computer_use.artifact.local",
    "mirel_computer_use.artifact.minio",
    "mirel_computer_use.sandbox",
    "mirel_computer_use.sandbox.base",
    "mirel_computer_use.sandbox.e2b",
    "mirel_computer_use.registry",
    "mirel_computer_use.recording",
    "mirel_computer_use.agent.runner",
    "mirel_computer_use.session",
    "mirel_computer_use.session.state",
    "mirel_computer_use.session.session",
    "mirel_computer_use.session.manager",
    "mirel_computer_use.stream",
    "mirel_computer_use.stream.client",
    "mirel_computer_use.client",
};

// Read as attributes of mirel_computer_use.types. A name that module lacks raises AttributeError
// while the package loads, so an entry here and its definition there have to change together.
constexpr const char *kTypeNames[] = {
    "TaskResult", "TaskEvent",       "ActionDetail",     "EventType",     "RunContext",  "SessionState",       "File",
    "Task",       "TakeoverContext", "TakeoverResponse", "TakeoverState", "ResumeToken", "SandboxDisposition",
};

// Looked up on the registry module in the same way.
constexpr const char *kRegisterNames[] = {"register_agent", "register_sandbox", "register_artifact"};

// The order matters: binding set-up, then the finder, then the eager modules, then the public
// names copied from them. An exception at any step leaves through the module entry point below, so
// the package import fails as a whole.
void init_package(py::module_ &m) {
    m.doc() = kDoc;
    // Comes before any submodule is imported, because submodule initialisers define functions and
    // classes as they run.
    bridge::init_types();
    bridge::init_function_type();
    bridge::init_native();
    // Has to precede the first import_module below, which relies on it to find the submodules.
    install_module_finder(m);

    // Parent packages stand before their children in the table, for example `agent` before
    // `agent.base`.
    for (const char *name : kEagerModules) import_module(name);

    py::list all;
    // Binds the very object the source module holds and lists its name, so `__all__` follows the
    // order of the calls: the client is at index 0, the config at 1, the 13 types at 2 to 14, the
    // three register functions at 15 to 17, and the error classes start at 18.
    auto bind = [&](py::module_ &from, const char *name) {
        m.attr(name) = from.attr(name);
        all.append(name);
    };
    // All five modules are in kEagerModules, so the loop above has already loaded them.
    py::module_ client = import_module("mirel_computer_use.client");
    py::module_ config = import_module("mirel_computer_use.config");
    py::module_ types = import_module("mirel_computer_use.types");
    py::module_ registry = import_module("mirel_computer_use.registry");
    py::module_ errors_module = import_module("mirel_computer_use.errors");
    bind(client, "MirelComputerUseClient");
    bind(config, "MirelComputerUseConfig");
    for (const char *name : kTypeNames) bind(types, name);
    for (const char *name : kRegisterNames) bind(registry, name);
    // Every class of the error table, in the table's order.
    for (const auto &e : errors::kTable) bind(errors_module, e.name);
    m.attr("__all__") = all;
    // Set directly rather than through bind, so it stays out of `__all__` and a star import does
    // not bring it in.
    m.attr("__version__") = MRCU_VERSION;
}

}  // namespace
}  // namespace mrcu

// The name given here forms the exported symbol PyInit_mirel_computer_use, which Python derives
// from the package's name, so the two must match. pybind11 turns an exception from init_package
// into an ImportError.
PYBIND11_MODULE(mirel_computer_use, m) { mrcu::init_package(m); }
