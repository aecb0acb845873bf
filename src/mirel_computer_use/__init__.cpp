// mirel_computer_use: the extension's entry point, the package itself. It
// installs the submodule finder and loads the modules that load with it.
#include "binding/coro.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu {
namespace {

constexpr const char *kDoc = R"doc(Mirel Computer Use SDK — desktop automation via natural-language prompts.

An asynchronous interface for running computer-use tasks against remote
Linux desktop sandboxes. Built so far: the configuration, the error classes
and shared records, the desktop sandbox interface with its E2B Desktop
provider, the local and S3-compatible artifact stores, session recording,
logging, retries, metrics and tracing.

Quick start::

    import asyncio
    import base64

    from mirel_computer_use import MirelComputerUseConfig
    from mirel_computer_use.artifact.local import LocalArtifact
    from mirel_computer_use.sandbox.e2b import E2BSandbox

    async def main():
        config = MirelComputerUseConfig(e2b_api_key="e2b_...", local_artifact_dir="artifacts")
        sandbox, store = E2BSandbox(config), LocalArtifact(config)
        await sandbox.provision()
        try:
            print("watch live:", sandbox.stream_url)
            await sandbox.click(100, 200)
            png = base64.b64decode(await sandbox.screenshot())
            print("saved:", await store.save_screenshot("demo", 0, png))
        finally:
            await sandbox.destroy()

    asyncio.run(main())
)doc";

// Modules that load with the package, in load order. The Agent-S agent, its
// usage accounting and the OpenSandbox provider are left out: they load when
// first imported.
constexpr const char *kEagerModules[] = {
    "mirel_computer_use.errors",
    "mirel_computer_use._urls",
    "mirel_computer_use.types",
    "mirel_computer_use.observability",
    "mirel_computer_use.observability.logging",
    "mirel_computer_use.config",
    "mirel_computer_use.observability.metrics",
    "mirel_computer_use.observability.tracing",
    "mirel_computer_use.observability.retries",
    "mirel_computer_use.sandbox",
    "mirel_computer_use.sandbox.base",
    "mirel_computer_use.sandbox.e2b",
    "mirel_computer_use.artifact",
    "mirel_computer_use.artifact.base",
    "mirel_computer_use.artifact.local",
    "mirel_computer_use.artifact.minio",
    "mirel_computer_use.recording",
    "mirel_computer_use.agent",
    "mirel_computer_use.agent.base",
    "mirel_computer_use.agent._takeover",
    "mirel_computer_use.agent.cua",
    "mirel_computer_use.agent.runner",
    "mirel_computer_use.registry",
    "mirel_computer_use.session",
    "mirel_computer_use.session.state",
    "mirel_computer_use.session.session",
    "mirel_computer_use.session.accessor",
    "mirel_computer_use.session.manager",
    "mirel_computer_use.stream",
    "mirel_computer_use.stream.client",
    "mirel_computer_use.client",
    "mirel_computer_use._setup",
};

constexpr const char *kTypeNames[] = {
    "TaskResult", "TaskEvent", "ActionDetail", "EventType", "RunContext", "SessionState", "File",
    "Task", "TakeoverContext", "TakeoverResponse", "TakeoverState", "ResumeToken", "SandboxDisposition",
};

void init_package(py::module_ &m) {
    m.doc() = kDoc;
    bridge::init_types();
    bridge::init_function_type();
    install_module_finder(m);

    for (const char *name : kEagerModules) import_module(name);

    m.attr("MirelComputerUseConfig") = import_module("mirel_computer_use.config").attr("MirelComputerUseConfig");
    py::module_ errors_module = import_module("mirel_computer_use.errors");
    py::list all;
    all.append("MirelComputerUseConfig");
    // Every class of the error table is exported, in the table's order.
    for (const auto &e : errors::kTable) m.attr(e.name) = errors_module.attr(e.name);
    py::module_ types = import_module("mirel_computer_use.types");
    for (const char *name : kTypeNames) m.attr(name) = types.attr(name);
    // The full public surface is bound as the client, configuration and
    // registry land.
    for (const auto &e : errors::kTable) all.append(e.name);
    for (const char *name : kTypeNames) all.append(name);
    m.attr("__all__") = all;
    m.attr("__version__") = "0.0.0";
}

}  // namespace
}  // namespace mrcu

PYBIND11_MODULE(mirel_computer_use, m) { mrcu::init_package(m); }
